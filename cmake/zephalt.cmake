# Shared helpers for the libraries' build files.

# zephalt_add_tests(<library target> [EXTRA_LIBS ...])
# Every tests/*_test.cpp of the calling folder becomes one test program,
# linked with the library and GoogleTest, its cases registered with CTest.
# Test programs run from the folder of their data files and know the
# shared fixtures through ZEPHALT_FIXTURES_DIR.
# Outside material the tests may read (command corpora, secret-shaped strings) lives in the
# shared folder beside the checkout; tests that need it skip when it is not there.
set(ZEPHALT_SHARED_DIR "${PROJECT_SOURCE_DIR}/../shared" CACHE PATH "Folder holding the shared test fixtures")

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
    target_compile_definitions(${support_lib} PRIVATE
      ZEPHALT_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
      ZEPHALT_FIXTURES_DIR="${ZEPHALT_SHARED_DIR}/fixtures")
  endif()
  foreach(src IN LISTS test_sources)
    get_filename_component(name ${src} NAME_WE)
    set(exe ${lib}_${name})
    add_executable(${exe} ${src})
    target_link_libraries(${exe} PRIVATE ${support_lib} ${lib} ${ARG_EXTRA_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    # support/table.hpp, the one reader of the tables of cases, serves the tests of every folder.
    target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
      ${PROJECT_SOURCE_DIR}/libs/native-core/tests)
    target_compile_definitions(${exe} PRIVATE
      ZEPHALT_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
      ZEPHALT_FIXTURES_DIR="${ZEPHALT_SHARED_DIR}/fixtures")
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()
