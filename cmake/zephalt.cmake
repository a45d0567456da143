# Shared helpers for the libraries' build files.

# zephalt_add_tests(<library target> [EXTRA_LIBS ...] [ALONE <file name>...])
# The tests/*_test.cpp of the calling folder are compiled a few at a time: each batch is a file
# generated in the build folder that includes several test files, compiled as the object library
# <lib>_test_batch<N>, since most of a test file's compile time goes to parsing the same headers
# (JSON, formatting, GoogleTest). The files keep their sorted order and are spread evenly over
# batches of about ZEPHALT_TEST_BATCH files, so a change to one file recompiles only its batch.
# A batch includes its files by paths relative to itself and is written only when its content
# changes: the build folder lies in the checkout, so it reads the same in every clone and a compiler
# cache shared by clones in other folders serves it. The files named by ALONE (without .cpp) are
# compiled on their own, as the object library <lib>_<file name>, so each can be given its own
# definitions and dependencies by that name. Files that share a batch share one translation unit:
# their file-local helpers need names of their own.
# All of them are linked into one test program per library, <lib>_tests, linked with the library
# and GoogleTest; CTest knows each of its cases. One program per library rather than one per file
# keeps the linking (three builds: plain, ASan + UBSan, TSan) within what a small machine does in
# time. Test programs know their data files through ZEPHALT_TEST_DATA_DIR and the shared fixtures
# through ZEPHALT_FIXTURES_DIR.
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

# Batches of about ten files: measured on the permissions and threads tests, they take 40% of the
# processor time of compiling each file alone (five files: 55%), and the twenty-odd compiles in all
# still keep eight cores busy.
set(ZEPHALT_TEST_BATCH 10)

function(zephalt_add_tests lib)
  if(NOT ZEPHALT_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "EXTRA_LIBS;ALONE" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  list(SORT test_sources)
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

  set(objects "")
  set(batched "")
  foreach(src IN LISTS test_sources)
    get_filename_component(name ${src} NAME_WE)
    if(name IN_LIST ARG_ALONE)
      list(REMOVE_ITEM ARG_ALONE ${name})
      set(obj ${lib}_${name})
      add_library(${obj} OBJECT ${src})
      list(APPEND objects ${obj})
    else()
      list(APPEND batched ${src})
    endif()
  endforeach()
  if(ARG_ALONE)
    message(FATAL_ERROR "zephalt_add_tests(${lib}): no tests/<name>.cpp for ALONE ${ARG_ALONE}")
  endif()

  list(LENGTH batched count)
  if(count GREATER 0)
    math(EXPR batches "(${count} + ${ZEPHALT_TEST_BATCH} - 1) / ${ZEPHALT_TEST_BATCH}")
    set(batch_dir ${CMAKE_CURRENT_BINARY_DIR}/test_batches)
    math(EXPR last "${batches} - 1")
    foreach(batch RANGE ${last})
      # Files [batch * count / batches, (batch + 1) * count / batches): sizes differ by one at most.
      math(EXPR first "${batch} * ${count} / ${batches}")
      math(EXPR end "(${batch} + 1) * ${count} / ${batches}")
      set(content "// Generated by zephalt_add_tests: these test files are compiled as one.\n")
      set(index ${first})
      while(index LESS end)
        list(GET batched ${index} src)
        file(RELATIVE_PATH rel ${batch_dir} ${src})
        string(APPEND content "#include \"${rel}\"\n")
        math(EXPR index "${index} + 1")
      endwhile()
      set(batch_file ${batch_dir}/${lib}_${batch}.cpp)
      # Rewritten only when the content differs, so its time stamp rebuilds nothing.
      file(CONFIGURE OUTPUT ${batch_file} CONTENT "${content}" @ONLY)
      set(obj ${lib}_test_batch${batch})
      add_library(${obj} OBJECT ${batch_file})
      # The warning is for a header whose classes reach into a file-local namespace from every file
      # that includes it; a batch is the one file that includes its test files.
      target_compile_options(${obj} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
      list(APPEND objects ${obj})
    endforeach()
  endif()

  foreach(obj IN LISTS objects)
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
