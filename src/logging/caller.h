// How log events name the source file of their logging call.
#ifndef VESKO_LOGGING_CALLER_H_
#define VESKO_LOGGING_CALLER_H_

#include <string_view>

namespace vesko::logging {

// The source file of a logging call as its events name it: the file's parent
// directory and name ("webserver/request_log.cc"), not the path the build
// handed the compiler, which would show the build machine's directories.
std::string_view CallerFile(std::string_view path);

}  // namespace vesko::logging

#endif  // VESKO_LOGGING_CALLER_H_
