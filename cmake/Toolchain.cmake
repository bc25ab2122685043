# Compiler launcher, linker and warning/sanitizer flags shared by every target.

find_program(VESKO_CCACHE ccache)
if(VESKO_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER "${VESKO_CCACHE}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${VESKO_CCACHE}")
endif()

find_program(VESKO_MOLD mold)
if(VESKO_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
# Every translation unit is compiled as threaded code, so that the shared
# precompiled test header matches all of them.
add_compile_options(-pthread)

# The test configuration: optimised just enough to keep the sanitizers fast.
set(CMAKE_CXX_FLAGS_DEBUG "-O1 -g")
set(CMAKE_C_FLAGS_DEBUG "-O1 -g")

if(VESKO_SANITIZE)
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${_san})
  add_link_options(${_san})
endif()
