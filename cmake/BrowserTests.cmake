# Browser tests of the embedded web application: web/tests/run.mjs drives
# Debian's chromium through playwright-core (pinned by web/package-lock.json)
# against real `vesko listen` servers on loopback ports.
#
# Included from the top CMakeLists.txt. Run as a script
# (cmake -DWEB=<web dir> -DNPM_CACHE=<dir> -P BrowserTests.cmake) it makes
# sure web/node_modules holds the locked packages, running `npm ci` only when
# they are missing or differ from the lock file.

if(CMAKE_SCRIPT_MODE_FILE)
  # The packages are current when the installed playwright-core is the locked
  # one (the web build's own `npm ci` installs the same tree).
  file(READ "${WEB}/package-lock.json" _lock)
  string(JSON _want GET "${_lock}" packages node_modules/playwright-core version)
  set(_have "")
  if(EXISTS "${WEB}/node_modules/playwright-core/package.json")
    file(READ "${WEB}/node_modules/playwright-core/package.json" _pkg)
    string(JSON _have GET "${_pkg}" version)
  endif()
  if(NOT _have STREQUAL _want)
    find_program(_npm npm REQUIRED)
    set(ENV{npm_config_cache} "${NPM_CACHE}")
    execute_process(COMMAND "${_npm}" ci --no-audit --no-fund --loglevel=error
                    WORKING_DIRECTORY "${WEB}" RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "npm ci in ${WEB} failed: ${_rc}")
    endif()
  endif()
  return()
endif()

# The browser tests drive the built program: a tree configured with only some
# packages (VESKO_ONLY) and without the program has none to drive.
if(NOT VESKO_BUILD_TESTS OR NOT TARGET vesko OR NOT EXISTS "${PROJECT_SOURCE_DIR}/web/package.json")
  return()
endif()

find_program(VESKO_NODE node)
find_program(VESKO_CHROMIUM NAMES chromium chromium-browser PATHS /usr/bin)
if(NOT VESKO_NODE OR NOT VESKO_CHROMIUM)
  message(FATAL_ERROR "the browser tests need node and chromium: run scripts/install-deps")
endif()

add_test(NAME web_browser_install
         COMMAND "${CMAKE_COMMAND}" -DWEB=${PROJECT_SOURCE_DIR}/web -DNPM_CACHE=${CMAKE_BINARY_DIR}/webapp/npm-cache
                 -P "${CMAKE_CURRENT_LIST_FILE}")
set_tests_properties(web_browser_install PROPERTIES FIXTURES_SETUP web_browser_packages)

# One browser and a few servers: a few minutes at most, more on a small, busy machine.
add_test(NAME web_browser COMMAND "${VESKO_NODE}" tests/run.mjs
         WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}/web")
set_tests_properties(web_browser PROPERTIES
  FIXTURES_REQUIRED web_browser_packages
  TIMEOUT 900
  ENVIRONMENT "VESKO_BIN=$<TARGET_FILE:vesko>;CHROMIUM=${VESKO_CHROMIUM};VESKO_SCREENSHOTS=${CMAKE_BINARY_DIR}/web-screenshots;ASAN_OPTIONS=detect_leaks=0")
