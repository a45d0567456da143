# include(cxx_sources.cmake) with SOURCE_DIR set: `cxx_sources` becomes the checkout's own C++
# files under libs/, apps/ and bench/ (paths relative to SOURCE_DIR, page packages left out), the
# list the format and layer checks walk. No file there is an error.

file(GLOB_RECURSE cxx_sources RELATIVE ${SOURCE_DIR}
  ${SOURCE_DIR}/libs/*.cpp ${SOURCE_DIR}/libs/*.hpp ${SOURCE_DIR}/libs/*.h
  ${SOURCE_DIR}/apps/*.cpp ${SOURCE_DIR}/apps/*.hpp ${SOURCE_DIR}/apps/*.h
  ${SOURCE_DIR}/bench/*.cpp ${SOURCE_DIR}/bench/*.hpp ${SOURCE_DIR}/bench/*.h)
list(FILTER cxx_sources EXCLUDE REGEX "/node_modules/")
if(NOT cxx_sources)
  message(FATAL_ERROR "no C++ files found under ${SOURCE_DIR}/libs, apps or bench")
endif()
