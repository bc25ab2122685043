#include "cmd/listen.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "cmd/resources.h"
#include "cmd/root.h"
#include "cmd/version.h"
#include "logging/log.h"
#include "server/indexer/indexer.h"
#include "server/runtime/runtime.h"

namespace vesko::cmd {

// The waiting thread takes the two watched signals and one private wake-up
// signal that ends the watch.
struct SignalWatch::State {
  sigset_t watched;
  sigset_t previous;
  std::thread waiter;
};

namespace {
int WakeSignal() { return SIGRTMIN; }
}  // namespace

SignalWatch::SignalWatch() : state_(new State()) {
  sigemptyset(&state_->watched);
  sigaddset(&state_->watched, SIGINT);
  sigaddset(&state_->watched, SIGTERM);
  sigaddset(&state_->watched, WakeSignal());
  pthread_sigmask(SIG_BLOCK, &state_->watched, &state_->previous);
  state_->waiter = std::thread([set = state_->watched, source = &source_] {
    int sig = 0;
    if (sigwait(&set, &sig) == 0 && sig != WakeSignal()) source->Cancel();
  });
}

SignalWatch::~SignalWatch() {
  if (!source_.token().Done()) pthread_kill(state_->waiter.native_handle(), WakeSignal());
  state_->waiter.join();
  // A wake-up signal that arrived for a watch already ended stays pending:
  // take it before the mask is restored.
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, WakeSignal());
  const struct timespec none = {0, 0};
  while (sigtimedwait(&wake, nullptr, &none) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &state_->previous, nullptr);
  delete state_;
}

bool PlainTextCredentials(const config::Config& cfg) {
  return (!cfg.app.access_token.empty() || cfg.app.user_handling) && cfg.BaseURL("").starts_with("http://");
}

platform::cli::Hook RunListen() {
  return [](platform::cli::Command& cmd, platform::cli::Args) -> Status {
    // Before the indexer starts any thread, so that every thread of the
    // process leaves the two signals to the watch.
    SignalWatch signals;
    const platform::cli::Flag* repair = cmd.LookupFlag(kRepairIndexFlag);
    std::unique_ptr<server::indexer::Indexer> idx = InitIndex(false, repair != nullptr && repair->boolean());
    const config::Config& cfg = ProcessConfig();
    if (PlainTextCredentials(cfg)) {
      logging::Warn().Msg(
          "Using authentication without https. Credentials and sessions are sent in plain text network requests.");
    }
    server::runtime::SetVersion(ProgramVersion());
    server::runtime::ListenOptions options;
    // A stop that gave up on requests still at work ends the process
    // without waiting for them: everything it answered is on disk already.
    options.abandon = [] { std::_Exit(0); };
    return server::runtime::listenRuntime(signals.token(), cfg, std::move(idx), ListenConfigOverrides(cmd), options);
  };
}

}  // namespace vesko::cmd
