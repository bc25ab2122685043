# vesko_package(<name> [DEPS libs...] [TEST_DEPS libs...])
#
# Declares the package in the current directory: every *.cc except *_test.cc
# and main.cc becomes the static library <name> (an INTERFACE library when the
# directory has headers only), and every *_test.cc becomes one GoogleTest
# executable <name>_test registered with CTest. Sub-directories are packages of
# their own; src/CMakeLists.txt finds them all.
function(vesko_package name)
  cmake_parse_arguments(P "" "" "DEPS;TEST_DEPS;SOURCES" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  file(GLOB _tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc")
  set(_srcs ${_all})
  if(_tests)
    list(REMOVE_ITEM _srcs ${_tests})
  endif()
  list(FILTER _srcs EXCLUDE REGEX "/main\\.cc$")
  list(APPEND _srcs ${P_SOURCES})

  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src" "${PROJECT_BINARY_DIR}/generated")
    target_link_libraries(${name} PUBLIC ${P_DEPS})
    if(VESKO_UNITY_BUILD)
      set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_BINARY_DIR}/generated")
    target_link_libraries(${name} INTERFACE ${P_DEPS})
  endif()

  if(VESKO_BUILD_TESTS AND _tests)
    add_executable(${name}_test ${_tests})
    vesko_use_test_pch(${name}_test)
    target_link_libraries(${name}_test PRIVATE ${name} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_test PRIVATE
      VESKO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      VESKO_BINARY_DIR="${PROJECT_BINARY_DIR}")
    add_test(NAME ${name} COMMAND ${name}_test)
    set_tests_properties(${name} PROPERTIES
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
      ENVIRONMENT "VESKO_SOURCE_DIR=${PROJECT_SOURCE_DIR};UBSAN_OPTIONS=print_stacktrace=1;ASAN_OPTIONS=detect_leaks=1")
  endif()
endfunction()

# One precompiled header of the test framework, built once and reused by every
# test executable (they all share the same flags), so each test file does not
# parse gtest and gmock again.
function(vesko_use_test_pch target)
  if(NOT TARGET vesko_test_pch)
    add_library(vesko_test_pch OBJECT "${PROJECT_SOURCE_DIR}/cmake/test_pch.cc")
    target_link_libraries(vesko_test_pch PRIVATE GTest::gmock GTest::gtest)
    target_compile_definitions(vesko_test_pch PRIVATE
      VESKO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      VESKO_BINARY_DIR="${PROJECT_BINARY_DIR}")
    target_precompile_headers(vesko_test_pch PRIVATE
      <gmock/gmock.h> <gtest/gtest.h> <string> <string_view> <vector> <memory> <map> <functional>)
  endif()
  target_precompile_headers(${target} REUSE_FROM vesko_test_pch)
endfunction()

# vesko_bench(<name> DEPS libs...): one Google Benchmark program from bench/<name>.cc.
function(vesko_bench name)
  cmake_parse_arguments(B "" "" "DEPS" ${ARGN})
  add_executable(${name} "${CMAKE_CURRENT_SOURCE_DIR}/${name}.cc")
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark_main)
endfunction()
