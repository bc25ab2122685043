#include "cmd/listen.h"

#include <pthread.h>
#include <signal.h>

#include <memory>
#include <thread>

#include "cmd/root.h"
#include "cmd/version.h"
#include "server/extractor/registry.h"
#include "server/indexer/indexer.h"
#include "server/model/db.h"
#include "server/runtime/runtime.h"

namespace vesko::cmd {

namespace {

// A context that ends on the first interrupt or termination signal. The two
// signals are blocked in every thread (threads started later inherit the
// mask) and taken by one waiting thread.
CancelToken signalContext() {
  static CancelSource* source = new CancelSource();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    sigwait(&set, &sig);
    source->Cancel();
  }).detach();
  return source->token();
}

}  // namespace

platform::cli::Hook RunListen() {
  return [](platform::cli::Command& cmd, platform::cli::Args) -> Status {
    const CancelToken ctx = signalContext();
    const config::Config& cfg = ProcessConfig();
    if (Status st = server::model::Init(server::runtime::DatabaseSettings(cfg)); !st) {
      return FailWrap("cannot open database", st.error());
    }
    if (Status st = server::extractor::Init(server::extractor::SettingsFrom(cfg.extractors)); !st) {
      server::model::ResetDB();
      return FailWrap("cannot initialize extractors", st.error());
    }
    auto idx = server::indexer::Indexer::New(cfg);
    if (!idx) {
      server::model::ResetDB();
      return FailWrap("cannot open search index", idx.error());
    }
    server::runtime::SetVersion(ProgramVersion());
    return server::runtime::listenRuntime(ctx, cfg, std::move(*idx), ListenConfigOverrides(cmd));
  };
}

}  // namespace vesko::cmd
