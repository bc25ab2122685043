// Running an outside program as a child process with bounded waiting.
//
// The program is started directly with its argument list (no shell) in a
// process group of its own, so that it and everything it starts can be
// stopped together. Its standard input is fed from a separate thread, its
// standard output goes to a caller's sink, its standard error to a second
// sink or nowhere, and it inherits no other descriptor of this process.
#ifndef VESKO_PLATFORM_PROCESS_PROCESS_H_
#define VESKO_PLATFORM_PROCESS_PROCESS_H_

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace vesko::platform::process {

struct Command {
  // The program; looked up in PATH when it has no slash.
  std::string program;
  std::vector<std::string> args;
  // After the program has exited or been killed, its output pipe gets this
  // much longer to reach its end before it is closed (descendants may hold
  // it open).
  std::chrono::milliseconds wait_delay{1000};
  // Receives the program's standard error as it arrives; when unset,
  // standard error is discarded. It cannot stop the run: a caller that
  // wants only part of it keeps that part.
  std::function<void(std::string_view)> error_sink{};
};

// Receives the program's standard output as it arrives. An error stops the
// run: the process group is killed and Run returns that error.
using OutputSink = std::function<Status(std::string_view)>;

// Runs `cmd` with `input` on its standard input and waits for it. When
// `cancel` ends first, the whole process group is killed and reaped and the
// token's error is returned. Otherwise a start failure ("start <program>:
// ..."), an exit status other than 0 ("exit status N") or a deadly signal
// ("signal: N") is the error.
Status Run(const CancelToken& cancel, const Command& cmd, std::string_view input, const OutputSink& sink);

}  // namespace vesko::platform::process

#endif  // VESKO_PLATFORM_PROCESS_PROCESS_H_
