# Shared build helpers.
#
# ks_library(NAME [DEPS ...]) builds every .cpp of the calling folder except main.cpp into the
# static library ks_NAME, with the project root as include root ("common/identity.h").
# ks_program(NAME [DEPS ...]) builds main.cpp of the calling folder into the program NAME (target
# NAME, or NAME_program when a library of that name exists).
# ks_test(AREA [DEPS ...]) builds every .cpp of tests/AREA into test_AREA and registers each
# GoogleTest case with CTest; every case runs in a loopback-only network namespace of its own.

function(ks_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(NOT sources)
    # A folder whose code has not arrived yet still yields a library others can link.
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/ks_${name}_empty.cpp "")
    set(sources ${CMAKE_CURRENT_BINARY_DIR}/ks_${name}_empty.cpp)
  endif()
  add_library(ks_${name} STATIC ${sources})
  target_include_directories(ks_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(ks_${name} PUBLIC Threads::Threads ${ARG_DEPS})
endfunction()

function(ks_program name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
    return()
  endif()
  # A program may share its name with its folder's library (ks_sender); the target then gets
  # another name while the file keeps the program's.
  set(target ${name})
  if(TARGET ${name})
    set(target ${name}_program)
  endif()
  add_executable(${target} ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
endfunction()

function(ks_test area)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${area} ${sources})
  target_link_libraries(test_${area} PRIVATE ks_test_support GTest::gtest_main ${ARG_DEPS})
  set_target_properties(test_${area} PROPERTIES CROSSCOMPILING_EMULATOR ${KS_NETNS_RUN})
  gtest_discover_tests(test_${area} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
endfunction()
