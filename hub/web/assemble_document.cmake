# Assembles the dashboard document from its sources: the page with every line "@include <file>"
# replaced by that file's bytes, unchanged. The sources stay one file per view; the hub serves and
# embeds the one document this writes.
#
#   cmake -DPAGE=<folder>/page.html -DOUTPUT=<index.html> -P assemble_document.cmake
#
# Included files lie beside the page. Every other .html, .css and .js file there must be included
# exactly once, so a new view file cannot be left out of the document by mistake.
cmake_minimum_required(VERSION 3.25)
file(READ "${PAGE}" document)
get_filename_component(page "${PAGE}" ABSOLUTE)
get_filename_component(folder "${page}" DIRECTORY)
get_filename_component(page_name "${page}" NAME)

file(GLOB sources RELATIVE "${folder}" "${folder}/*.html" "${folder}/*.css" "${folder}/*.js")
list(REMOVE_ITEM sources "${page_name}")
string(REGEX MATCHALL "\n@include [^\n]*" lines "${document}")
set(included "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^\n@include " "" name "${line}")
  if(NOT name IN_LIST sources)
    message(FATAL_ERROR "${PAGE}: \"@include ${name}\" names no file in ${folder}")
  endif()
  if(name IN_LIST included)
    message(FATAL_ERROR "${PAGE}: ${name} is included twice")
  endif()
  list(APPEND included "${name}")
  file(READ "${folder}/${name}" content)
  string(REPLACE "\n@include ${name}\n" "\n${content}" document "${document}")
endforeach()
foreach(name IN LISTS sources)
  if(NOT name IN_LIST included)
    message(FATAL_ERROR "${folder}/${name} is not included by ${page_name}")
  endif()
endforeach()

# Rewrite only on change, so an unchanged document does not rebuild the program.
file(WRITE "${OUTPUT}.tmp" "${document}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
