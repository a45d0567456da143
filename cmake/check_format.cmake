# cmake -DSOURCE_DIR=<checkout> -DCLANG_FORMAT=<program> -P check_format.cmake
# Fails when a C++ file under libs/, apps/ or bench/ is not as clang-format (with the
# checkout's .clang-format) writes it, and names every such file. `clang-format -i FILE` mends one.

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()
if(NOT CLANG_FORMAT)
  message(FATAL_ERROR "clang-format was not found (scripts/bootstrap installs it)")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/cxx_sources.cmake)

execute_process(COMMAND ${CLANG_FORMAT} --dry-run --Werror ${cxx_sources}
  WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE report)
set(faults "")
if(NOT status EQUAL 0)
  # One "file:line:column: error: code should be clang-formatted" line for each place.
  string(REGEX MATCHALL "[^\n]+:[0-9]+:[0-9]+: error:" places "${report}")
  foreach(place IN LISTS places)
    string(REGEX REPLACE ":[0-9]+:[0-9]+: error:$" "" file "${place}")
    list(APPEND faults ${file})
  endforeach()
  list(REMOVE_DUPLICATES faults)
  if(NOT faults)
    message(FATAL_ERROR "clang-format failed:\n${report}")
  endif()
endif()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Not formatted (clang-format -i mends them):\n  ${text}")
endif()
list(LENGTH cxx_sources count)
message(STATUS "Format holds in ${count} files")
