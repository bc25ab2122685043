# The embedded web application.
#
# The sources in web/ are built with npm into ${CMAKE_BINARY_DIR}/webapp/app/
# and every file of that tree is assembled into the program with .incbin,
# beside a generated table of the files' paths ("app/index.html", ...).
#
#   npm ci         runs when web/package-lock.json or web/package.json changed
#                  (a stamp in the build directory), or when web/node_modules
#                  has gone;
#   npm run build  runs when any file under web/ changed (node_modules, the
#                  browser tests and their results left out), so an unchanged
#                  web/ costs nothing; an unchanged build output does not even
#                  re-assemble the embedding.
#
# npm's cache is kept in the build directory; its packages in web/node_modules.
#
# Included from the top CMakeLists.txt, this file defines
# vesko_webapp_embed(<var>), which a package calls to get the generated
# assembly source (in <var>) and the directory of its table header. Run as a
# script (cmake -DVESKO_WEBAPP_ACTION=... -P WebApp.cmake) it does the build
# steps themselves.

if(CMAKE_SCRIPT_MODE_FILE)
  # --- build steps ---------------------------------------------------------

  # Writes `content` to `path` only when it differs, so that what depends on
  # the file is not rebuilt for nothing.
  function(_webapp_write_if_changed path content)
    if(EXISTS "${path}")
      file(READ "${path}" _old)
      if(_old STREQUAL content)
        return()
      endif()
    endif()
    file(WRITE "${path}.tmp" "${content}")
    file(RENAME "${path}.tmp" "${path}")
  endfunction()

  # The assembly that embeds every file under APP_DIR and the table of their
  # paths. Each file's digest is written beside its .incbin, so a file whose
  # name stays but whose bytes change is assembled again.
  function(_webapp_generate app_dir gen_dir)
    set(_files)
    if(app_dir AND IS_DIRECTORY "${app_dir}")
      file(GLOB_RECURSE _files LIST_DIRECTORIES false RELATIVE "${app_dir}" "${app_dir}/*")
      list(SORT _files)
    endif()
    set(_asm "/* Generated from the built web application; do not edit. */\n.section .rodata\n")
    set(_decls "")
    set(_rows "")
    set(_i 0)
    foreach(_rel IN LISTS _files)
      if(_rel MATCHES "[\"\\\\\n*]")
        message(FATAL_ERROR "web application file with an unusable name: ${_rel}")
      endif()
      file(SHA256 "${app_dir}/${_rel}" _sum)
      set(_sym "vesko_webapp_file_${_i}")
      string(APPEND _asm "/* ${_rel} sha256 ${_sum} */\n.balign 16\n.global ${_sym}_begin\n${_sym}_begin:\n"
                         ".incbin \"${app_dir}/${_rel}\"\n.global ${_sym}_end\n${_sym}_end:\n")
      string(APPEND _decls "extern \"C\" const unsigned char ${_sym}_begin[];\n"
                           "extern \"C\" const unsigned char ${_sym}_end[];\n")
      string(APPEND _rows "    {\"app/${_rel}\", ${_sym}_begin, ${_sym}_end},\n")
      math(EXPR _i "${_i} + 1")
    endforeach()
    string(APPEND _asm ".section .note.GNU-stack,\"\",@progbits\n")
    file(MAKE_DIRECTORY "${gen_dir}")
    _webapp_write_if_changed("${gen_dir}/embedded_app.S" "${_asm}")
    string(CONCAT _table "// Generated from the built web application; do not edit.\n${_decls}\n"
           "constexpr EmbeddedAppFile kEmbeddedAppFiles[] = {\n${_rows}    {nullptr, nullptr, nullptr},\n};\n")
    _webapp_write_if_changed("${gen_dir}/embedded_app_table.inc" "${_table}")
  endfunction()

  function(_webapp_run)
    execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${VESKO_WEBAPP_WEB}" RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      string(REPLACE ";" " " _cmd "${ARGN}")
      message(FATAL_ERROR "web application: `${_cmd}` failed (${_rc})")
    endif()
  endfunction()

  set(ENV{npm_config_cache} "${VESKO_WEBAPP_DIR}/npm-cache")
  set(ENV{npm_config_update_notifier} "false")
  set(ENV{npm_config_fund} "false")
  set(ENV{npm_config_audit} "false")
  if(VESKO_WEBAPP_ACTION STREQUAL "install")
    _webapp_run("${VESKO_WEBAPP_NPM}" ci --no-audit --no-fund --loglevel=error)
  elseif(VESKO_WEBAPP_ACTION STREQUAL "build")
    if(NOT EXISTS "${VESKO_WEBAPP_WEB}/node_modules/.package-lock.json")
      _webapp_run("${VESKO_WEBAPP_NPM}" ci --no-audit --no-fund --loglevel=error)
    endif()
    _webapp_run("${VESKO_WEBAPP_NPM}" run --silent build -- --outDir "${VESKO_WEBAPP_DIR}/app" --emptyOutDir)
    foreach(_required index.html favicon.ico logo.png _app/version.json)
      if(NOT EXISTS "${VESKO_WEBAPP_DIR}/app/${_required}")
        message(FATAL_ERROR "web application: the build made no ${_required}")
      endif()
    endforeach()
    _webapp_generate("${VESKO_WEBAPP_DIR}/app" "${VESKO_WEBAPP_GEN}")
  elseif(VESKO_WEBAPP_ACTION STREQUAL "empty")
    _webapp_generate("" "${VESKO_WEBAPP_GEN}")
  else()
    message(FATAL_ERROR "WebApp.cmake: unknown VESKO_WEBAPP_ACTION \"${VESKO_WEBAPP_ACTION}\"")
  endif()
  return()
endif()

# --- configuration ---------------------------------------------------------

set(VESKO_WEBAPP_SOURCE_DIR "${PROJECT_SOURCE_DIR}/web")
set(VESKO_WEBAPP_BUILD_DIR "${CMAKE_BINARY_DIR}/webapp")
set(_vesko_webapp_script "${CMAKE_CURRENT_LIST_FILE}")

# The files the web build reads: every file under web/ except the installed
# packages, the browser tests and anything a tool leaves behind. The top level
# is listed first so that node_modules is never walked (the globs are checked
# again at every build).
function(_vesko_webapp_inputs out)
  set(_skip node_modules tests dist test-results playwright-report .vite coverage)
  file(GLOB _top LIST_DIRECTORIES true CONFIGURE_DEPENDS "${VESKO_WEBAPP_SOURCE_DIR}/*" "${VESKO_WEBAPP_SOURCE_DIR}/.*")
  set(_inputs)
  foreach(_entry IN LISTS _top)
    get_filename_component(_name "${_entry}" NAME)
    if(_name IN_LIST _skip)
      continue()
    endif()
    if(IS_DIRECTORY "${_entry}")
      file(GLOB_RECURSE _below LIST_DIRECTORIES false CONFIGURE_DEPENDS "${_entry}/*")
      list(APPEND _inputs ${_below})
    else()
      list(APPEND _inputs "${_entry}")
    endif()
  endforeach()
  set(${out} ${_inputs} PARENT_SCOPE)
endfunction()

# Sets <var> to the generated assembly source that embeds the application and
# adds the directory of its table ("embedded_app_table.inc") to `target`'s
# private include path. Without web/package.json the embedded tree is empty.
function(vesko_webapp_embed target)
  set(_gen "${CMAKE_CURRENT_BINARY_DIR}/generated")
  set(_asm "${_gen}/embedded_app.S")
  set(_inc "${_gen}/embedded_app_table.inc")
  set(_script_args -DVESKO_WEBAPP_WEB=${VESKO_WEBAPP_SOURCE_DIR} -DVESKO_WEBAPP_DIR=${VESKO_WEBAPP_BUILD_DIR}
                   -DVESKO_WEBAPP_GEN=${_gen})
  if(NOT EXISTS "${VESKO_WEBAPP_SOURCE_DIR}/package.json")
    message(STATUS "web/package.json not found: the program embeds no web application")
    execute_process(COMMAND "${CMAKE_COMMAND}" -DVESKO_WEBAPP_ACTION=empty ${_script_args} -P "${_vesko_webapp_script}"
                    COMMAND_ERROR_IS_FATAL ANY)
  else()
    find_program(VESKO_NPM npm)
    if(NOT VESKO_NPM)
      message(FATAL_ERROR "npm not found: run scripts/install-deps (it installs nodejs and npm)")
    endif()
    list(APPEND _script_args -DVESKO_WEBAPP_NPM=${VESKO_NPM})
    _vesko_webapp_inputs(_inputs)
    set(_installed "${VESKO_WEBAPP_BUILD_DIR}/npm-ci.stamp")
    set(_built "${VESKO_WEBAPP_BUILD_DIR}/build.stamp")
    add_custom_command(OUTPUT "${_installed}"
      COMMAND "${CMAKE_COMMAND}" -DVESKO_WEBAPP_ACTION=install ${_script_args} -P "${_vesko_webapp_script}"
      COMMAND "${CMAKE_COMMAND}" -E touch "${_installed}"
      DEPENDS "${VESKO_WEBAPP_SOURCE_DIR}/package-lock.json" "${VESKO_WEBAPP_SOURCE_DIR}/package.json"
              "${_vesko_webapp_script}"
      COMMENT "Installing the web application's npm packages"
      VERBATIM)
    # The generated files are by-products: Ninja looks at them again after
    # the step and rebuilds nothing when the step left them unchanged.
    add_custom_command(OUTPUT "${_built}"
      BYPRODUCTS "${_asm}" "${_inc}"
      COMMAND "${CMAKE_COMMAND}" -DVESKO_WEBAPP_ACTION=build ${_script_args} -P "${_vesko_webapp_script}"
      COMMAND "${CMAKE_COMMAND}" -E touch "${_built}"
      DEPENDS "${_installed}" ${_inputs} "${_vesko_webapp_script}"
      COMMENT "Building the web application"
      VERBATIM)
    add_custom_target(${target}_webapp DEPENDS "${_built}")
    add_dependencies(${target} ${target}_webapp)
  endif()
  target_sources(${target} PRIVATE "${_asm}")
  set_source_files_properties("${_asm}" "${_inc}" PROPERTIES GENERATED TRUE)
  target_include_directories(${target} PRIVATE "${_gen}")
endfunction()
