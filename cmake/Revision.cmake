# Run at build time: records the source revision in vcs_revision.h, rewriting
# the file only when the revision changed so nothing rebuilds needlessly.
set(_rev "")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse HEAD
    WORKING_DIRECTORY "${SOURCE_DIR}"
    OUTPUT_VARIABLE _rev OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _rc ERROR_QUIET)
  if(NOT _rc EQUAL 0)
    set(_rev "")
  endif()
endif()
set(_content "// Generated at build time; do not edit.\n#define VESKO_VCS_REVISION \"${_rev}\"\n")
set(_out "${OUTPUT}")
if(EXISTS "${_out}")
  file(READ "${_out}" _old)
  if(_old STREQUAL _content)
    return()
  endif()
endif()
file(WRITE "${_out}" "${_content}")
