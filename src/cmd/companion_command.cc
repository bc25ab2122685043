#include "cmd/companion_command.h"

#include "client/client.h"
#include "cmd/listen.h"
#include "cmd/resources.h"
#include "cmd/root.h"

namespace vesko::cmd {

namespace {

namespace cli = platform::cli;

// The API client as the companion's way to the server.
class CompanionClientSubmitter final : public companion::DocumentSubmitter {
 public:
  explicit CompanionClientSubmitter(client::Client c) : client_(std::move(c)) {}
  Status AddDocumentJSON(client::Document& doc) override { return client_.AddDocumentJSON(doc); }

 private:
  client::Client client_;
};

}  // namespace

companion::Options QutebrowserCompanionOptions(const cli::Command& cmd) {
  companion::Options o = companion::DefaultOptions();
  o.devToolsURL = cmd.FlagText("devtools-url");
  o.label = cmd.FlagText("label");
  const auto duration = [&](std::string_view name, companion::nanoseconds& out) {
    if (const cli::Flag* f = cmd.LookupFlag(name)) out = f->duration();
  };
  duration("initial-delay", o.initialDelay);
  duration("debounce", o.debounce);
  duration("max-wait", o.maxWait);
  duration("retry-delay", o.retryDelay);
  duration("reconnect-delay", o.reconnectDelay);
  duration("command-timeout", o.commandTimeout);
  duration("request-timeout", o.requestTimeout);
  if (const cli::Flag* f = cmd.LookupFlag("max-favicon-bytes")) o.maxFaviconBytes = f->integer();
  o.veskoURL = ProcessConfig().BaseURL("");
  o.userAgent = UserAgent();
  return o;
}

cli::Hook RunQutebrowserCompanion() {
  return [](cli::Command& cmd, cli::Args) -> Status {
    cmd.set_usage_off(true);
    // Set before any thread starts, so that every thread leaves the
    // interrupt to it.
    SignalWatch signals;
    const companion::Options options = QutebrowserCompanionOptions(cmd);
    CompanionClientSubmitter submitter(NewClientForConfig(ProcessConfig(), cmd));
    Status s = companion::Run(signals.token(), &submitter, options);
    if (!s && !s.error().Is(ErrCanceled)) Exit(1, "Qutebrowser companion error: " + s.error().text());
    return Ok();
  };
}

}  // namespace vesko::cmd
