# Installs the reference protocol client's packages from the committed lock
# file into a directory of the build tree, once per lock file:
#   cmake -DSOURCE=<testdata/mcp-client> -DTARGET=<build dir> -P npm_ci.cmake
file(MAKE_DIRECTORY "${TARGET}")
foreach(f package.json package-lock.json client.mjs search_snippets.mjs)
  configure_file("${SOURCE}/${f}" "${TARGET}/${f}" COPYONLY)
endforeach()
file(SHA256 "${SOURCE}/package-lock.json" lock_hash)
set(stamp "${TARGET}/node_modules/.vesko-lock-sha256")
set(installed "")
if(EXISTS "${stamp}")
  file(READ "${stamp}" installed)
endif()
if(NOT installed STREQUAL lock_hash)
  find_program(NPM npm REQUIRED)
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY "${TARGET}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci in ${TARGET} failed: ${rc}")
  endif()
  file(WRITE "${stamp}" "${lock_hash}")
endif()
