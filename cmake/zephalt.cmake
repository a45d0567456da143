# Shared helpers for the libraries' build files.

# zephalt_add_tests(<library target> [EXTRA_LIBS ...])
# Every tests/*_test.cpp of the calling folder is compiled on its own, as the object library
# <lib>_<file name> (so a file can be given its own definitions and dependencies by that name), and
# all of them are linked into one test program per library, <lib>_tests, linked with the library and
# GoogleTest; CTest knows each of its cases. One program per library rather than one per file keeps
# the linking (three builds: plain, ASan + UBSan, TSan) within what a small machine does in time.
# Test programs know their data files through ZEPHALT_TEST_DATA_DIR and the shared fixtures through
# ZEPHALT_FIXTURES_DIR.
# Outside material the tests may read (command corpora, secret-shaped strings) lives in the
# shared folder beside the checkout; tests that need it skip when it is not there.
set(ZEPHALT_SHARED_DIR "${PROJECT_SOURCE_DIR}/../shared" CACHE PATH "Folder holding the shared test fixtures")

# zephalt_test_paths(<target> <NAME> <path> [<NAME> <path>...]): each NAME becomes a definition
# naming the path for the target's sources. A path in the checkout or the build folder (or a
# $<TARGET_FILE:...>) reaches the compiler relative to it and is made whole when the test runs
# (cmake/test_paths), so the test files compile the same in every clone of the checkout.
if(ZEPHALT_BUILD_TESTS AND NOT TARGET zephalt_test_paths)
  add_library(zephalt_test_paths STATIC ${CMAKE_CURRENT_LIST_DIR}/test_paths/test_paths.cpp)
  target_compile_definitions(zephalt_test_paths PRIVATE
    ZEPHALT_SOURCE_ROOT="${PROJECT_SOURCE_DIR}" ZEPHALT_BINARY_ROOT="${PROJECT_BINARY_DIR}")
  target_compile_options(zephalt_test_paths INTERFACE
    "SHELL:-include \"${CMAKE_CURRENT_LIST_DIR}/test_paths/test_paths.hpp\"")
endif()
function(zephalt_test_paths target)
  set(args ${ARGN})
  set(defs "")
  while(args)
    list(POP_FRONT args name path)
    string(FIND "${path}" "${PROJECT_SOURCE_DIR}/" in_source)
    string(FIND "${path}" "${PROJECT_BINARY_DIR}/" in_build)
    string(FIND "${path}" "$<TARGET_FILE:" target_file)
    if(in_build EQUAL 0)
      file(RELATIVE_PATH rel "${PROJECT_BINARY_DIR}" "${path}")
      set(key "B/${rel}")
    elseif(in_source EQUAL 0)
      string(LENGTH "${PROJECT_SOURCE_DIR}/" skip)
      string(SUBSTRING "${path}" ${skip} -1 rel)
      set(key "S/${rel}")
    elseif(target_file EQUAL 0)
      set(key "B/$<PATH:RELATIVE_PATH,${path},${PROJECT_BINARY_DIR}>")
    else()
      set(key "${path}")
    endif()
    list(APPEND defs "${name}=zephalt_test_path(\"${key}\")")
  endwhile()
  target_compile_definitions(${target} PRIVATE ${defs})
  target_link_libraries(${target} PRIVATE zephalt_test_paths)
endfunction()

function(zephalt_add_tests lib)
  if(NOT ZEPHALT_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "EXTRA_LIBS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  # The helpers under tests/support are built once, as <lib>_test_support, and linked into every
  # test program of the folder (and may be linked by the tests of libraries above).
  file(GLOB support_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  set(support_lib "")
  if(support_sources)
    set(support_lib ${lib}_test_support)
    add_library(${support_lib} STATIC ${support_sources})
    target_include_directories(${support_lib} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${support_lib} PUBLIC ${lib} ${ARG_EXTRA_LIBS} GTest::gtest GTest::gmock)
    zephalt_test_paths(${support_lib}
      ZEPHALT_TEST_DATA_DIR "${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
      ZEPHALT_FIXTURES_DIR "${ZEPHALT_SHARED_DIR}/fixtures")
  endif()
  set(exe ${lib}_tests)
  add_executable(${exe})
  set(libs ${support_lib} ${lib} ${ARG_EXTRA_LIBS} GTest::gtest GTest::gmock)
  foreach(src IN LISTS test_sources)
    get_filename_component(name ${src} NAME_WE)
    set(obj ${lib}_${name})
    add_library(${obj} OBJECT ${src})
    target_link_libraries(${obj} PRIVATE ${libs})
    # support/table.hpp, the one reader of the tables of cases, serves the tests of every folder.
    target_include_directories(${obj} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
      ${PROJECT_SOURCE_DIR}/libs/native-core/tests)
    zephalt_test_paths(${obj}
      ZEPHALT_TEST_DATA_DIR "${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
      ZEPHALT_FIXTURES_DIR "${ZEPHALT_SHARED_DIR}/fixtures")
    target_link_libraries(${exe} PRIVATE ${obj})
  endforeach()
  target_link_libraries(${exe} PRIVATE ${libs} zephalt_test_paths GTest::gtest_main)
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
