# Compiler launcher, linker and warning/sanitizer flags shared by every target.

find_program(VESKO_CCACHE ccache)
if(VESKO_CCACHE)
  # ccache caches a unit that uses a precompiled header only when told that
  # the header's macros and time stamps may be left out of its key (the
  # header itself is hashed); without this every test and library unit would
  # be compiled again on every clean build.
  set(_launcher env "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
                "${VESKO_CCACHE}")
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
endif()

find_program(VESKO_MOLD mold)
if(VESKO_MOLD)
  # mold 1.10 can place the read-only-after-relocation range so that it
  # starts on a page no segment maps; the loader's mprotect then fails and
  # the program does not start ("cannot apply additional memory protection
  # after relocation"). Page-aligned segments keep that range mapped.
  add_link_options(-fuse-ld=mold -Wl,-z,separate-loadable-segments)
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
# A new warning fails the build, in the test and the release configuration
# alike, so that the tree stays at none. Every target here is the project's
# own code; outside headers come from system include directories, whose
# warnings the compiler does not report. A packager whose newer compiler
# warns where this one does not can configure with -DVESKO_WERROR=OFF.
option(VESKO_WERROR "Treat compiler warnings as errors" ON)
if(VESKO_WERROR)
  add_compile_options(-Werror)
endif()
# GCC 12 warns, at -O2, of overlapping copies inside the standard library's
# own string code (std::char_traits::copy, inlined into string building)
# that cannot happen; GCC 13 no longer does.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-Wno-restrict>)
endif()
# Every translation unit is compiled as threaded code, so that the shared
# precompiled test header matches all of them.
add_compile_options(-pthread)

# The test configuration: optimised just enough to keep the sanitizers fast
# (-Og compiles a unit in about 30% less time than -O1, and the engine's
# tests run about as fast); line tables only, which is all their reports
# need and much less to compile.
set(CMAKE_CXX_FLAGS_DEBUG "-Og -g1")
set(CMAKE_C_FLAGS_DEBUG "-Og -g1")
# Test programs are linked at a fixed address: the sanitizers' check records
# hold millions of pointers, which a position-independent program relocates
# on every start (over a second for each run of `vesko` in the tests). The
# release binary stays position-independent.
string(APPEND CMAKE_EXE_LINKER_FLAGS_DEBUG " -no-pie")

if(VESKO_SANITIZE)
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${_san})
  add_link_options(${_san})
  # Three of the undefined-behaviour checks are left out: they guard every
  # member access, dereference and virtual call, and cost a fifth of an engine
  # unit's compile time under both sanitizers, for faults that the address
  # checks already stop (a null dereference ends the program with its stack; a
  # call through a freed object is a use after free) or that the code does not
  # risk (no typed loads from byte buffers: unaligned data is read with memcpy).
  add_compile_options(-fno-sanitize=null,alignment,vptr)
  # The address checks' scope markers (a local used after its block ended)
  # are left out of optimised units: with inlining every block of every
  # inlined call gets its own poisoning code, a fifth of an engine unit's
  # compile time. The units compiled without optimisation, where they cost
  # nothing measurable, keep them (see vesko_plain_code); uses after free,
  # after return from the function and out of bounds are checked everywhere.
  add_compile_options(-fno-sanitize-address-use-after-scope)
endif()
