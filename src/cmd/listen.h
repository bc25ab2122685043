// The `listen` command: opens the store, the extractor registry and the
// search indexes of the process configuration and runs the server runtime
// until an interrupt or termination signal or a serving failure.
#ifndef VESKO_CMD_LISTEN_H_
#define VESKO_CMD_LISTEN_H_

#include "base/cancel.h"
#include "config/config.h"
#include "platform/cli/command.h"

namespace vesko::cmd {

platform::cli::Hook RunListen();

// True when credentials would travel in plain text: an access token or user
// accounts, and a base URL that begins with "http://".
bool PlainTextCredentials(const config::Config& cfg);

// Watches SIGINT and SIGTERM while it lives: both are blocked in the
// creating thread (threads started later inherit the mask) and taken by one
// waiting thread, which cancels the token on the first one. Create it
// before any other thread starts; destroying it stops the watch and
// restores the signal mask.
class SignalWatch {
 public:
  SignalWatch();
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  CancelToken token() const { return source_.token(); }

 private:
  struct State;
  CancelSource source_;
  State* state_;
};

}  // namespace vesko::cmd

#endif  // VESKO_CMD_LISTEN_H_
