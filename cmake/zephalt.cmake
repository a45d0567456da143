# Shared helpers for the libraries' build files.

# zephalt_add_tests(<library target> [EXTRA_LIBS ...])
# Every tests/*_test.cpp of the calling folder becomes one test program,
# linked with the library and GoogleTest, its cases registered with CTest.
# Test programs run from the folder of their data files and know the
# shared fixtures through ZEPHALT_FIXTURES_DIR.
function(zephalt_add_tests lib)
  if(NOT ZEPHALT_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "EXTRA_LIBS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB support_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  foreach(src IN LISTS test_sources)
    get_filename_component(name ${src} NAME_WE)
    set(exe ${lib}_${name})
    add_executable(${exe} ${src} ${support_sources})
    target_link_libraries(${exe} PRIVATE ${lib} ${ARG_EXTRA_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_compile_definitions(${exe} PRIVATE
      ZEPHALT_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
      ZEPHALT_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/../shared/fixtures")
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()
