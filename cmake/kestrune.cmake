# Shared build helpers.
#
# ks_library(NAME [JSON_PCH] [DEPS ...]) builds every .cpp of the calling folder except main.cpp
# into the static library ks_NAME, with the project root as include root
# ("common/node/identity.h"), in unity batches as the tests below (so no two sources of a library
# may define the same file-local name). A subfolder is a library of its own, with its own
# CMakeLists.txt.
# JSON_PCH: most of its sources parse nlohmann-json, so they use the precompiled json header.
# ks_program(NAME [JSON_PCH] [DEPS ...]) builds main.cpp of the calling folder into the program
# NAME (target NAME, or NAME_program when a library of that name exists).
# ks_test(AREA [DEPS ...] [SEPARATE FILE ...]) builds every .cpp of tests/AREA into test_AREA and
# registers each GoogleTest case with CTest, labelled AREA; every case runs in a loopback-only
# network namespace of its own. The sources are compiled in unity batches (up to eight files in one
# translation unit), which halves what building the tests costs: the json and GoogleTest code that
# every source instantiates is then compiled once per batch. A source that defines a file-local
# name which another source of the same program defines too is named after SEPARATE and compiled
# on its own.
# ks_json_pch(TARGET) gives a target the precompiled nlohmann-json header.
# ks_add_subfolders() adds every subfolder of the calling folder that has a CMakeLists.txt.
# ks_check_every_source_built() stops the configuration when a .cpp under the source tree belongs
# to no target, so a file in a folder the build does not know is never silently left out.

# Every source file a target of the project compiles.
function(ks_note_sources)
  set_property(GLOBAL APPEND PROPERTY KS_BUILT_SOURCES ${ARGN})
endfunction()

function(ks_add_subfolders)
  file(GLOB entries LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(entry ${entries})
    if(IS_DIRECTORY ${entry} AND EXISTS ${entry}/CMakeLists.txt)
      add_subdirectory(${entry})
    endif()
  endforeach()
endfunction()

function(ks_check_every_source_built)
  # Build folders inside the checkout ("build", "build-asan", ...) and hidden folders are not source.
  file(GLOB tops LIST_DIRECTORIES true RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/*)
  set(all_sources "")
  foreach(top ${tops})
    if((top STREQUAL "tests" AND NOT (KS_BUILD_TESTS AND KS_TEST_PROGRAMS)) OR (top STREQUAL "bench" AND NOT KS_BUILD_BENCH) OR
       (top STREQUAL "fuzz" AND NOT KS_FUZZ))
      continue()
    endif()
    if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${top} AND NOT top MATCHES "^(build|\\.)"
       AND NOT ${PROJECT_SOURCE_DIR}/${top} STREQUAL ${PROJECT_BINARY_DIR})
      file(GLOB_RECURSE found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${top}/*.cpp)
      list(APPEND all_sources ${found})
    endif()
  endforeach()
  get_property(built GLOBAL PROPERTY KS_BUILT_SOURCES)
  set(missing "")
  foreach(src ${all_sources})
    list(FIND built ${src} found)
    if(found EQUAL -1)
      list(APPEND missing ${src})
    endif()
  endforeach()
  if(missing)
    list(JOIN missing "\n  " text)
    message(FATAL_ERROR "These sources belong to no target (add a CMakeLists.txt to their folder):\n  ${text}")
  endif()
endfunction()

# nlohmann-json and the standard headers most sources use, compiled once per build for the targets
# that parse json in most of their sources (for the others, loading it costs more than it saves).
# The tests have their own, with GoogleTest (tests/CMakeLists.txt), the benchmarks theirs too.
function(ks_json_pch target)
  if(NOT TARGET ks_json_pch)
    file(WRITE ${PROJECT_BINARY_DIR}/ks_json_pch.cpp "")
    add_library(ks_json_pch STATIC ${PROJECT_BINARY_DIR}/ks_json_pch.cpp)
    target_link_libraries(ks_json_pch PRIVATE nlohmann_json::nlohmann_json)
    target_precompile_headers(ks_json_pch PRIVATE
      <nlohmann/json.hpp> <algorithm> <atomic> <chrono> <cstdint> <functional> <map> <memory> <mutex>
      <optional> <string> <vector>)
  endif()
  target_precompile_headers(${target} REUSE_FROM ks_json_pch)
endfunction()

function(ks_library name)
  cmake_parse_arguments(ARG "JSON_PCH" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(NOT sources)
    # A folder whose code has not arrived yet still yields a library others can link.
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/ks_${name}_empty.cpp "")
    set(sources ${CMAKE_CURRENT_BINARY_DIR}/ks_${name}_empty.cpp)
  endif()
  ks_note_sources(${sources})
  add_library(ks_${name} STATIC ${sources})
  # In unity batches, as the tests: the json and standard library code its sources share is then
  # compiled once a batch instead of once a source, which more than halves what the libraries cost
  # to build.
  set_target_properties(ks_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_include_directories(ks_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(ks_${name} PUBLIC Threads::Threads ${ARG_DEPS})
  if(ARG_JSON_PCH)
    ks_json_pch(ks_${name})
  endif()
endfunction()

function(ks_program name)
  cmake_parse_arguments(ARG "JSON_PCH" "" "DEPS" ${ARGN})
  if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
    return()
  endif()
  # A program may share its name with its folder's library (ks_sender); the target then gets
  # another name while the file keeps the program's.
  set(target ${name})
  if(TARGET ${name})
    set(target ${name}_program)
  endif()
  ks_note_sources(${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  add_executable(${target} ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  if(ARG_JSON_PCH)
    ks_json_pch(${target})
  endif()
endfunction()

function(ks_test area)
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS;SEPARATE" ${ARGN})
  # The seconds a case may take before it counts as hung; TIMEOUT for an area whose cases run whole
  # programs, which the sanitizer build on a busy machine slows several times over.
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  ks_note_sources(${sources})
  add_executable(test_${area} ${sources})
  set_target_properties(test_${area} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  foreach(file ${ARG_SEPARATE})
    set_source_files_properties(${file} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
  target_link_libraries(test_${area} PRIVATE ks_test_support GTest::gtest_main ${ARG_DEPS})
  # As ks_test_support's, whose precompiled headers it reuses (tests/CMakeLists.txt).
  target_compile_options(test_${area} PRIVATE ${KS_TEST_CODE_OPTIONS})
  target_precompile_headers(test_${area} REUSE_FROM ks_test_support)
  set_target_properties(test_${area} PROPERTIES CROSSCOMPILING_EMULATOR ${KS_NETNS_RUN})
  # The label lets a run pick the cases of some test programs (ctest -L), as the race check does.
  gtest_discover_tests(test_${area} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS ${area})
endfunction()
