# vesko_package(<name> [FAMILY] [NO_UNITY | NO_UNITY_TESTS] [SHARDS n] [COST c]
#               [ALONE tests...] [DEPS libs...] [TEST_DEPS libs...])
#
# Declares the package in the current directory: every *.cc except *_test.cc
# and main.cc becomes the static library <name> (an INTERFACE library when the
# directory has headers only), and every *_test.cc becomes one GoogleTest
# executable <name>_test registered with CTest. Sub-directories are packages of
# their own; src/CMakeLists.txt finds them all. With FAMILY, sub-directories
# without a CMakeLists.txt belong to this package (see vesko_family_sources).
# SHARDS n runs the test program as n CTest tests of a share each; COST c
# (seconds, roughly) starts the longest tests first on a fresh build, which
# has no timings of earlier runs to order them by. ALONE names tests
# (GoogleTest filter patterns, "Suite.Name") that run as CTest tests of their
# own, each in a fresh process, and that the rest of the program leaves out:
# tests that fork or restart processes slow down with every earlier test's
# memory in the same process, and a long one alone spreads over the cores.
# NO_UNITY_TESTS compiles the test files one by one even in a unity build
# (for test files that each define their own fixtures under the same names);
# NO_UNITY does so for the library too.
function(vesko_package name)
  cmake_parse_arguments(P "FAMILY;NO_UNITY;NO_UNITY_TESTS" "SHARDS;COST" "ALONE;DEPS;TEST_DEPS;SOURCES" ${ARGN})
  if(P_NO_UNITY)
    set(P_NO_UNITY_TESTS TRUE)
  endif()
  if(P_FAMILY)
    vesko_family_sources(_all "*.cc")
    vesko_family_sources(_tests "*_test.cc")
  else()
    file(GLOB _all CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
    file(GLOB _tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc")
  endif()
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
    if(NOT P_NO_UNITY)
      vesko_unity(${name})
    endif()
    get_filename_component(_leaf "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
    if(_leaf STREQUAL "testing" AND VESKO_BUILD_TESTS)
      # A testing package (fake servers, fixtures, reference models) is the
      # tests' own code, compiled as their files are.
      vesko_test_code(${name})
      vesko_use_test_pch(${name})
      target_compile_definitions(${name} PRIVATE
        VESKO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        VESKO_BINARY_DIR="${PROJECT_BINARY_DIR}")
    else()
      vesko_plain_package(${name} _plain)
      vesko_use_library_pch(${name} ${_plain})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_BINARY_DIR}/generated")
    target_link_libraries(${name} INTERFACE ${P_DEPS})
  endif()

  if(VESKO_BUILD_TESTS AND _tests)
    add_executable(${name}_test ${_tests})
    vesko_test_code(${name}_test)
    vesko_use_test_pch(${name}_test)
    if(NOT P_NO_UNITY_TESTS)
      vesko_unity(${name}_test ${VESKO_UNITY_TEST_BATCH})
    endif()
    target_link_libraries(${name}_test PRIVATE ${name} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_test PRIVATE
      VESKO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      VESKO_BINARY_DIR="${PROJECT_BINARY_DIR}")
    set(_env "VESKO_SOURCE_DIR=${PROJECT_SOURCE_DIR};UBSAN_OPTIONS=print_stacktrace=1;ASAN_OPTIONS=detect_leaks=1")
    if(NOT P_COST)
      set(P_COST 0)
    endif()
    if(P_ALONE)
      set(_n 0)
      foreach(_pattern IN LISTS P_ALONE)
        add_test(NAME ${name}_alone_${_n} COMMAND ${name}_test)
        set_tests_properties(${name}_alone_${_n} PROPERTIES
          WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" COST ${P_COST}
          ENVIRONMENT "${_env};GTEST_FILTER=${_pattern}")
        math(EXPR _n "${_n} + 1")
      endforeach()
      list(JOIN P_ALONE ":" _rest)
      set(_env "${_env};GTEST_FILTER=-${_rest}")
    endif()
    if(P_SHARDS)
      # A long test program runs as several CTest tests, each a share of its
      # tests (GoogleTest's sharding), so they spread over the cores.
      math(EXPR _last "${P_SHARDS} - 1")
      foreach(_i RANGE ${_last})
        add_test(NAME ${name}_${_i} COMMAND ${name}_test)
        set_tests_properties(${name}_${_i} PROPERTIES
          WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" COST ${P_COST}
          ENVIRONMENT "${_env};GTEST_TOTAL_SHARDS=${P_SHARDS};GTEST_SHARD_INDEX=${_i}")
      endforeach()
    else()
      add_test(NAME ${name} COMMAND ${name}_test)
      set_tests_properties(${name} PROPERTIES
        WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" COST ${P_COST} ENVIRONMENT "${_env}")
    endif()
  endif()
endfunction()

# A family is one package spread over sub-directories (one per language, say)
# that have no CMakeLists.txt of their own: its library and its test program
# take the matching files of all of them. Sub-directories with their own
# CMakeLists.txt (fuzz targets) stay apart.
function(vesko_family_sources out pattern)
  file(GLOB_RECURSE _found CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${pattern}")
  set(_keep)
  foreach(_f IN LISTS _found)
    get_filename_component(_d "${_f}" DIRECTORY)
    set(_own FALSE)
    while(NOT _d STREQUAL CMAKE_CURRENT_SOURCE_DIR)
      if(EXISTS "${_d}/CMakeLists.txt")
        set(_own TRUE)
        break()
      endif()
      get_filename_component(_d "${_d}" DIRECTORY)
    endwhile()
    if(NOT _own)
      list(APPEND _keep "${_f}")
    endif()
  endforeach()
  set(${out} ${_keep} PARENT_SCOPE)
endfunction()

# Unity builds compile a package's files in batches as one unit each, so the
# shared headers (the standard library, Boost, JSON, GoogleTest) are parsed once
# per batch instead of once per file. File-local names must therefore be unique
# within a package.
#
# Fewer, larger batches compile faster in all: each unit instantiates again
# the templates its files share (batches of 32 instead of 16 take a tenth
# less time in the larger packages, and a test program's files in one unit a
# quarter less). vesko_unity(target [batch]) uses VESKO_UNITY_BATCH unless
# given a batch size.
function(vesko_unity target)
  if(VESKO_UNITY_BUILD)
    set(_batch ${VESKO_UNITY_BATCH})
    if(ARGC GREATER 1)
      set(_batch ${ARGV1})
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${_batch})
  endif()
endfunction()

# The test configuration compiles code that the tests pass through, rather
# than spend their time in, without optimisation: optimised with both
# sanitizers a unit takes far longer to compile than at -O0. It keeps both
# sanitizers' checks (the request parsers and protocol code among it meet
# hostile input), the address checks' scope markers included; at -O0 the
# undefined-behaviour checks add about a tenth to these units' compile time
# and nothing measurable to their tests' run time.
function(vesko_plain_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-O0>)
  if(VESKO_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize-address-use-after-scope)
  endif()
endfunction()

# The tests' own files (fixtures, expectations, the framework's templates) are
# about 40% of the whole build. They are compiled at -O0 and without the
# sanitizers' instrumentation: the checks are for the code under test, which
# keeps both, and they cost a third (undefined behaviour) and a further fifth
# (addresses) of a test file's compile time. The programs are still linked
# with the sanitizers' run time, so every allocation, including the tests'
# own, goes through the checked allocator.
function(vesko_test_code target)
  vesko_plain_code(${target})
  # Without line tables: a failed expectation names its file and line
  # itself, and the sanitizers' reports point into the code under test.
  target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-g0>)
  if(VESKO_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined,address)
  endif()
endfunction()

# Packages the tests pass through without spending their time in (request
# handling, the command line, configuration, the crawler and the extractors'
# site rules, protocol plumbing) are compiled the same way in the test
# configuration. Beast and Asio make the web server and WebSocket units the
# most expensive of the tree when optimised with the sanitizers; the engine, the
# index formats, the indexer, the HTML parser and everything else a test
# drives hard keep -Og.
set(VESKO_PLAIN_IN_TESTS
  src/client src/cmd src/config
  src/platform/cli src/platform/http src/platform/httpd src/platform/mcp
  src/platform/process src/platform/terminal src/platform/wsclient
  src/server/crawler src/server/diagnostics src/server/errors src/server/extractor
  src/server/mcp src/server/metrics src/server/runtime src/server/session
  src/server/timeline src/server/types src/server/webapp src/server/webserver)

function(vesko_plain_package target out)
  set(${out} FALSE PARENT_SCOPE)
  file(RELATIVE_PATH _rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  foreach(_prefix IN LISTS VESKO_PLAIN_IN_TESTS)
    if(_rel STREQUAL _prefix OR _rel MATCHES "^${_prefix}/")
      vesko_plain_code(${target})
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# The outside headers that most library files include (the standard library,
# fmt, JSON): a third or more of a library unit's compile time in the test
# configuration is spent parsing them. They are precompiled once per set of
# flags (GCC uses a precompiled header only when the optimisation level and the
# sanitizers match) and every library reuses the one that matches its flags.
# Only the test configuration uses them by default: the release build still
# compiles every file against its own includes, so a missing include shows
# there. Our own headers stay out, so that editing one does not rebuild
# everything.
set(VESKO_LIBRARY_PCH_HEADERS
  <algorithm> <array> <atomic> <cerrno> <charconv> <chrono> <cmath> <condition_variable>
  <cstdint> <cstdlib> <cstring> <filesystem> <functional> <limits> <map> <memory>
  <mutex> <optional> <set> <span> <string> <string_view> <system_error> <thread>
  <unordered_map> <unordered_set> <utility> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)

function(vesko_use_library_pch target plain)
  if(NOT VESKO_LIBRARY_PCH)
    return()
  endif()
  if(plain)
    set(_pch vesko_library_pch_plain)
  else()
    set(_pch vesko_library_pch)
  endif()
  if(NOT TARGET ${_pch})
    add_library(${_pch} OBJECT "${PROJECT_SOURCE_DIR}/cmake/library_pch.cc")
    if(plain)
      vesko_plain_code(${_pch})
    endif()
    target_link_libraries(${_pch} PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
    target_precompile_headers(${_pch} PRIVATE ${VESKO_LIBRARY_PCH_HEADERS})
  endif()
  # fmt's headers read FMT_SHARED, which its target defines: a unit without
  # it could not use the precompiled header.
  target_link_libraries(${target} PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
  target_precompile_headers(${target} REUSE_FROM ${_pch})
endfunction()

# One precompiled header of the test framework and the outside headers most
# test files include (the standard library, fmt, JSON), built once and reused
# by every test executable (they all share the same flags), so each test file
# does not parse them again.
function(vesko_use_test_pch target)
  if(NOT TARGET vesko_test_pch)
    add_library(vesko_test_pch OBJECT "${PROJECT_SOURCE_DIR}/cmake/test_pch.cc")
    vesko_test_code(vesko_test_pch)
    target_link_libraries(vesko_test_pch PRIVATE GTest::gmock GTest::gtest fmt::fmt nlohmann_json::nlohmann_json)
    target_compile_definitions(vesko_test_pch PRIVATE
      VESKO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      VESKO_BINARY_DIR="${PROJECT_BINARY_DIR}")
    target_precompile_headers(vesko_test_pch PRIVATE
      <gmock/gmock.h> <gtest/gtest.h> <string> <string_view> <vector> <memory> <map> <functional>
      <algorithm> <atomic> <chrono> <filesystem> <fstream> <random> <set> <sstream> <thread>
      <fmt/format.h> <nlohmann/json.hpp>)
  endif()
  # fmt's headers read FMT_SHARED and GoogleTest's GTEST_HAS_PTHREAD, which
  # their targets define (see above).
  target_link_libraries(${target} PRIVATE GTest::gtest fmt::fmt nlohmann_json::nlohmann_json)
  target_precompile_headers(${target} REUSE_FROM vesko_test_pch)
endfunction()

# A test program that runs the built `vesko` as a child process needs the
# program before it runs, not before it compiles: a target-level dependency
# would hold back the compilation of its test files until the program is
# linked, at the very end of the build. The program file is a link input
# instead, so only the test program's link waits for it.
function(vesko_test_runs_program target)
  if(TARGET ${target})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${PROJECT_BINARY_DIR}/vesko")
  endif()
endfunction()

# vesko_bench(<name> DEPS libs...): one Google Benchmark program from bench/<name>.cc.
function(vesko_bench name)
  cmake_parse_arguments(B "" "" "DEPS" ${ARGN})
  add_executable(${name} "${CMAKE_CURRENT_SOURCE_DIR}/${name}.cc")
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark_main)
endfunction()

# vesko_fuzzer(<name> SOURCES files... INSTRUMENTED files... DEPS libs...)
#
# One libFuzzer program, built only with -DVESKO_BUILD_FUZZERS=ON (not a test):
#   cmake -S . -B <dir> -DCMAKE_BUILD_TYPE=Debug -DVESKO_SANITIZE=ON -DVESKO_BUILD_FUZZERS=ON
#   cmake --build <dir> --target <name> && <dir>/.../<name> -max_total_time=300
# GCC compiles the INSTRUMENTED files (the code under test, compiled again for
# this program) with -fsanitize-coverage=trace-pc,trace-cmp and the program is
# linked against clang's libFuzzer runtime (Debian package libclang-rt-14-dev);
# a coverage shim among the SOURCES turns the trace-pc calls into libFuzzer's
# counters. Instrumented copies take precedence over the same functions in
# the DEPS libraries.
function(vesko_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;INSTRUMENTED;DEPS" ${ARGN})
  if(NOT VESKO_BUILD_FUZZERS)
    return()
  endif()
  if(NOT VESKO_LIBFUZZER_RUNTIME)
    file(GLOB _rt "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a")
    if(NOT _rt)
      message(FATAL_ERROR "${name} needs libclang_rt.fuzzer-x86_64.a (Debian package libclang-rt-14-dev)")
    endif()
    list(GET _rt 0 _rt)
    set(VESKO_LIBFUZZER_RUNTIME "${_rt}" CACHE FILEPATH "clang's libFuzzer runtime" FORCE)
  endif()
  add_executable(${name} ${F_SOURCES} ${F_INSTRUMENTED})
  set_source_files_properties(${F_INSTRUMENTED} PROPERTIES COMPILE_OPTIONS "-fsanitize-coverage=trace-pc,trace-cmp")
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_BINARY_DIR}/generated")
  target_link_libraries(${name} PRIVATE ${F_DEPS} "${VESKO_LIBFUZZER_RUNTIME}" "-Wl,-z,muldefs" dl Threads::Threads)
endfunction()
