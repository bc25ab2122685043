# Every outside library the tree uses, found once here under one target name;
# the packages below only name the targets. (Imported targets made in this
# directory are visible in every sub-directory.)

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)  # generated sources, the layering check

find_package(fmt REQUIRED)                 # fmt::fmt
find_package(nlohmann_json REQUIRED)       # nlohmann_json::nlohmann_json
find_package(yaml-cpp REQUIRED)            # yaml-cpp
find_package(Boost 1.81 REQUIRED COMPONENTS url)  # Boost::url, Boost::headers
find_package(ZLIB REQUIRED)                # ZLIB::ZLIB
find_package(roaring REQUIRED)             # roaring::roaring
find_package(OpenSSL REQUIRED)             # OpenSSL::SSL, OpenSSL::Crypto
find_package(SQLite3 REQUIRED)             # SQLite::SQLite3
find_package(PostgreSQL REQUIRED)          # PostgreSQL::PostgreSQL
find_package(CURL REQUIRED)                # CURL::libcurl

find_library(VESKO_SNAPPY_LIB snappy REQUIRED)   # ${VESKO_SNAPPY_LIB}
find_path(LMDB_INCLUDE_DIR lmdb.h REQUIRED)     # ${LMDB_INCLUDE_DIR}, ${LMDB_LIB}
find_library(LMDB_LIB lmdb REQUIRED)

pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)                # PkgConfig::ICU
pkg_check_modules(ICU_I18N REQUIRED IMPORTED_TARGET icu-uc icu-i18n)  # PkgConfig::ICU_I18N
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)                   # PkgConfig::RE2
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)             # PkgConfig::LIBZIP
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)     # PkgConfig::LIBARCHIVE
pkg_check_modules(LIBZIM REQUIRED IMPORTED_TARGET libzim)             # PkgConfig::LIBZIM
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)           # PkgConfig::PUGIXML
pkg_check_modules(MD4C REQUIRED IMPORTED_TARGET md4c)                 # PkgConfig::MD4C
pkg_check_modules(GMP REQUIRED IMPORTED_TARGET gmpxx gmp)             # PkgConfig::GMP
pkg_check_modules(MPFR REQUIRED IMPORTED_TARGET mpfr)                 # PkgConfig::MPFR
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)               # PkgConfig::GUMBO
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)               # PkgConfig::EXPAT
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)      # PkgConfig::UTF8PROC
pkg_check_modules(VTERM REQUIRED IMPORTED_TARGET vterm)                # PkgConfig::VTERM
pkg_check_modules(PROFILER REQUIRED IMPORTED_TARGET libprofiler)       # PkgConfig::PROFILER (the CPU profile route)

if(VESKO_BUILD_TESTS)
  find_package(GTest REQUIRED)             # GTest::gtest, GTest::gmock, GTest::gtest_main
endif()
if(VESKO_BUILD_BENCH)
  find_package(benchmark REQUIRED)         # benchmark::benchmark, benchmark::benchmark_main
endif()

# S2 geometry ships no CMake or pkg-config file: its header, its library and
# the Abseil libraries it was built against, as one target S2::s2.
find_path(S2_INCLUDE_DIR s2/s2cell_id.h REQUIRED)
find_library(S2_LIB s2 REQUIRED)
set(_s2_absl)
foreach(_absl base city hash int128 low_level_hash raw_hash_set raw_logging_internal spinlock_wait strings
        strings_internal str_format_internal synchronization throw_delegate time time_zone stacktrace symbolize
        debugging_internal demangle_internal malloc_internal graphcycles_internal)
  find_library(ABSL_${_absl}_LIB absl_${_absl} REQUIRED)
  list(APPEND _s2_absl ${ABSL_${_absl}_LIB})
endforeach()
add_library(S2::s2 INTERFACE IMPORTED)
set_target_properties(S2::s2 PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${S2_INCLUDE_DIR}"
  INTERFACE_LINK_LIBRARIES "${S2_LIB};${_s2_absl}")
