// Access changes on trial: a settings change that could lock everyone out
// runs in a new generation while config.web.yml stays staged; it is
// committed only when an administrator confirms it through the new
// configuration, and cancel, expiry or a failure restores the previous one.
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/mailbox.h"
#include "base/rfc3339.h"
#include "config/managed.h"
#include "logging/log.h"
#include "server/model/web_session.h"
#include "server/runtime/runtime.h"
#include "server/runtime/settings.h"
#include "server/session/session.h"
#include "server/webserver/reloader.h"

namespace vesko::server::runtime {

namespace {

// Used when confirmationTimeout_ is zero or negative.
const std::chrono::seconds kAccessDefaultWindow(120);
// The longest revision or confirmation token, in bytes, accepted from a request body.
constexpr std::size_t kAccessMaxOpaque = 128;

// An empty code is allowed; the endpoint then reports "confirmation_failed" in its place.
ApplyResult accessRefusal(int status, std::string message, std::string code = {}) {
  return ApplyResult{status, RuntimeApplyError{std::move(code), std::move(message), {}}};
}

std::array<std::uint8_t, 32> accessSHA256(std::string_view text) {
  std::array<std::uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

// The offset in seconds east of UTC at time t, not at the present moment, so a deadline beyond a
// daylight saving change is still written correctly.
int accessLocalOffset(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return static_cast<int>(local.tm_gmtoff);
}

std::string accessDefaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

// Splits "host[:port]" (IPv6 literals in brackets); false when the text
// carries anything an authority must not.
bool accessSplitAuthority(std::string_view text, std::string& host, std::string& port) {
  if (text.empty() || text.find_first_of("/?#@ ") != std::string_view::npos) return false;
  // The colons inside an IPv6 literal are not port separators, so the closing bracket decides:
  // "[::1]:8443" gives host "::1" and port "8443". After the bracket only a colon or the end may
  // follow.
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (rest.empty()) {
      port.clear();
      return true;
    }
    if (rest.front() != ':') return false;
    port = std::string(rest.substr(1));
    return true;
  }
  // "a.example:8080" splits into name and port, and ":8080" fails for lack of a host. An empty
  // port is left for the caller, which treats it as the scheme's default.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    host = std::string(text);
    port.clear();
    return true;
  }
  host = std::string(text.substr(0, colon));
  port = std::string(text.substr(colon + 1));
  return !host.empty();
}

bool accessSameHostName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

// The optional members are left out when empty, so a client can tell by presence whether a token
// or a new sign-in is needed. The ordered type keeps the members in the order they are set here.
std::string ToJSON(const PendingAccessStatus& s) {
  nlohmann::ordered_json j;
  j["revision"] = s.revision;
  j["deadline"] = s.deadline;
  j["destination_url"] = s.destination_url;
  if (!s.confirmation_token.empty()) j["confirmation_token"] = s.confirmation_token;
  if (!s.authentication.empty()) j["authentication"] = s.authentication;
  if (!s.oauth_provider.empty()) j["oauth_provider"] = s.oauth_provider;
  return j.dump();
}

// Whether `host` (a Host header) names the same authority as the URL.
bool sameConfigurationAuthority(std::string_view host, const config::ParsedURL& url) {
  std::string name, port;
  if (!accessSplitAuthority(host, name, port)) return false;
  if (!accessSameHostName(name, url.host)) return false;
  // Missing ports are filled in on both sides before comparing. For an https URL without a port,
  // "new.example" and "new.example:443" both match; for a URL with port 8443, a bare "new.example"
  // does not.
  const std::string want = url.port.empty() ? accessDefaultPort(url.scheme) : url.port;
  return (port.empty() ? accessDefaultPort(url.scheme) : port) == want;
}

// --- the confirmation window ---

// One I/O thread runs the timers; an expiry only queues the trial's
// revision for the worker, which does the slow part (taking reloadMu_ and
// rolling back) so that no timer waits behind a rollback. The timers are
// only touched on the I/O thread.
class TrialTimers {
 public:
  explicit TrialTimers(std::function<void(const std::string&)> expired)
      : work_(boost::asio::make_work_guard(io_)), expired_(std::move(expired)) {
    // Both threads start in the constructor body, when the context, map and queue they use already
    // exist. The work guard keeps run() from returning while no timer is armed.
    ioThread_ = std::thread([this] { io_.run(); });
    worker_ = std::thread([this] {
      while (std::optional<std::string> revision = queue_.Pop()) expired_(*revision);
    });
  }
  TrialTimers(const TrialTimers&) = delete;
  TrialTimers& operator=(const TrialTimers&) = delete;

  ~TrialTimers() {
    // Order matters: the I/O thread is the one that pushes to the queue, so it is stopped and
    // joined before the queue closes. Joining the worker waits for a running expiry callback, and
    // that callback takes reloadMu_, so this object must not be destroyed by a thread holding that
    // mutex.
    work_.reset();
    io_.stop();
    if (ioThread_.joinable()) ioThread_.join();
    // The I/O thread is gone: the timers go before their I/O context.
    timers_.clear();
    queue_.Close();
    if (worker_.joinable()) worker_.join();
  }

  // Arms the timer of trial `revision`; the result stops it.
  std::function<void()> arm(const std::string& revision, std::chrono::steady_clock::time_point deadline) {
    // Posted so that the map is touched on the I/O thread. The deadline is an absolute steady
    // time, so neither a delay in posting nor a change of the wall clock moves it.
    boost::asio::post(io_, [this, revision, deadline] {
      auto& timer = timers_[revision];
      timer = std::make_unique<boost::asio::steady_timer>(io_, deadline);
      timer->async_wait([this, revision](const boost::system::error_code& ec) {
        if (ec) return;  // stopped
        timers_.erase(revision);
        queue_.Push(revision);
      });
    });
    // A stop may come after the timer has fired. It then finds no entry, and the revision already
    // queued still reaches the callback, which has to recognise it as outdated. The function holds
    // a plain pointer to this object and must not be called after its destruction.
    return [this, revision] {
      boost::asio::post(io_, [this, revision] {
        if (auto it = timers_.find(revision); it != timers_.end()) {
          it->second->cancel();
          timers_.erase(it);
        }
      });
    };
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::function<void(const std::string&)> expired_;
  std::map<std::string, std::unique_ptr<boost::asio::steady_timer>> timers_;  // I/O thread only
  Mailbox<std::string> queue_;
  std::thread ioThread_;
  std::thread worker_;
};

// Defined here because deleting needs the complete type.
void TrialTimersDeleter::operator()(TrialTimers* timers) const { delete timers; }

// Runs on the timers' worker thread. The revision check keeps a late expiry from rolling back a
// newer trial. The result is dropped because no client waits for it; a failed restoration is
// logged by the rollback itself.
void ServerRuntime::expireTimer(const std::string& revision) {
  std::lock_guard reload(reloadMu_);
  // A confirmation or cancellation that won the race, or a stop, leaves
  // nothing to do.
  if (!pending_ || pending_->status.revision != revision || ctx_.Done()) return;
  (void)rollbackPendingLocked();
}

// Returns a copy taken under mu_, since activation, rollback and discard change this text while
// requests are being served.
std::string ServerRuntime::pendingAccessOf(const RuntimeGeneration& g) {
  std::lock_guard lock(mu_);
  return g.pendingAccess_;
}

// Ends the trial but leaves its generation running: used once the change is committed, and when
// recovery has failed and there is nothing to go back to. Runs with reloadMu_ held; mu_ guards
// just the fields that requests read.
void ServerRuntime::discardPendingLocked() {
  if (!pending_) return;
  std::unique_ptr<PendingAccessChange> trial = std::move(pending_);
  trial->close();
  std::lock_guard lock(mu_);
  if (RuntimeGeneration* g = trial->generation.get()) {
    g->pendingAccess_.clear();
    g->trialConfirmFrom_.clear();
    g->trialConfirmTo_.clear();
  }
}

// Puts a candidate on trial in this order: check the request and its authority, stage the file,
// apply the new generation, then record the trial and arm its timer. A refusal before the apply
// leaves the running configuration untouched. The caller must hold reloadMu_.
ApplyResult ServerRuntime::activatePendingLocked(RuntimeRequest& req, std::unique_ptr<config::Config> candidate,
                                                 PendingAccessStatus& status) {
  if (!isCurrent(req) || pending_) return accessRefusal(409, "configuration changed or is awaiting confirmation");
  // A copy, because it becomes the trial's rollback target after another generation has taken
  // over.
  const config::Config previous = req.generation->cfg();
  if (!authorized(req.actor, previous)) return accessRefusal(403, "administrative authority is no longer available");
  if (!previous.SourcesUnchanged(overrides_)) return accessRefusal(409, config::ErrSourcesChanged.text());
  if (Status st = checkConfigurationReviewAdministrator(*candidate); !st) return accessRefusal(422, st.error().text());
  auto staged = config::StageManaged(*candidate);
  if (!staged) {
    logging::Error().Err(staged.error()).Msg("Cannot stage managed configuration");
    return accessRefusal(500, "cannot stage managed configuration; active configuration retained",
                         "persistence_failed");
  }
  auto trial = std::make_unique<PendingAccessChange>();
  trial->candidate = std::move(candidate);
  trial->write = *std::move(staged);
  if (stagedWriteHook_) stagedWriteHook_(*trial->write);
  auto view = committedConfiguration(*trial->candidate);
  if (!view) {
    trial->close();
    logging::Error().Err(view.error()).Msg("Cannot stage managed configuration");
    return accessRefusal(500, "cannot stage managed configuration; active configuration retained",
                         "persistence_failed");
  }
  ApplyOptions options;
  options.write = trial->write.get();
  options.access = true;
  // pending_ is not set yet, so a failed apply needs no rollback here; closing the trial is
  // enough.
  if (ApplyResult applied = apply(ctx_, req, *std::move(view), options); !applied.ok()) {
    trial->close();
    return applied;
  }
  const auto window =
      confirmationTimeout_.count() > 0 ? confirmationTimeout_ : std::chrono::nanoseconds(kAccessDefaultWindow);
  // Two clocks: the steady one enforces the window, and the wall clock only gives the deadline
  // shown to people. With the default window, a trial started at 12:00:00 shows 12:02:00.
  const auto now = std::chrono::system_clock::now();
  trial->deadline = std::chrono::steady_clock::now() + window;
  const auto wallDeadline = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(window);
  status.revision = webserver::randomText();
  status.deadline =
      FormatRFC3339Nano(wallDeadline, accessLocalOffset(std::chrono::system_clock::to_time_t(wallDeadline)));
  // Taken from the candidate, so it leads to the address that has to be proved reachable.
  status.destination_url = trial->candidate->BaseURL("/settings");
  auto [authentication, provider] = configurationAccessVerification(previous, *trial->candidate);
  status.authentication = authentication;
  status.oauth_provider = provider;
  // The trial keeps just the hash of this token. The text itself can leave through the status at
  // the end of this function and cannot be recovered later.
  const std::string token = webserver::randomText();
  trial->confirmationHash = accessSHA256(token);
  trial->previous = previous;
  trial->previous.rules = webserver::cloneRules(previous.rules);
  {
    std::lock_guard lock(mu_);
    // The apply above has replaced the current generation, so this ties the trial to the new one.
    // Confirming and cancelling later compare against this pointer.
    trial->generation = current_;
    trial->status = status;
    if (current_) {
      // Serialized before the confirmation token is put into the status, so readers of the pending
      // text do not receive the token.
      current_->pendingAccess_ = ToJSON(status);
      // A confirmation sent under the previous base path must still reach
      // the destination check, which refuses it.
      std::string from = previous.BasePathPrefix() + "/api/settings/confirm";
      std::string to = current_->cfg_.BasePathPrefix() + "/api/settings/confirm";
      // With base paths "/old" and "/new", the first field becomes "/old/api/settings/confirm" and
      // the second "/new/api/settings/confirm". If the base path is unchanged, both stay empty.
      if (from != to) {
        current_->trialConfirmFrom_ = std::move(from);
        current_->trialConfirmTo_ = std::move(to);
      }
    }
  }
  // The two threads are started with the first trial and reused by later ones.
  if (!trialTimers_) {
    trialTimers_.reset(new TrialTimers([this](const std::string& revision) { expireTimer(revision); }));
  }
  // Armed before pending_ is set. Even a window that ends at once cannot slip through, because
  // expireTimer waits for reloadMu_.
  trial->stopTimer = trialTimers_->arm(status.revision, trial->deadline);
  pending_ = std::move(trial);
  // When the trial configuration has neither accounts nor an access token, nothing else tells the
  // initiator from other visitors, so the token is handed out here and demanded again later.
  if (!(pending_->candidate->app.user_handling || !pending_->candidate->app.access_token.empty())) {
    status.confirmation_token = token;
  }
  // 202 tells the caller that the change runs but still awaits confirmation.
  return ApplyResult{202, std::nullopt};
}

// Restores the configuration that ran before the trial. Without a trial it succeeds and does
// nothing. pending_ is emptied first, so the trial is over even if the restoration fails. The
// caller must hold reloadMu_.
ApplyResult ServerRuntime::rollbackPendingLocked() {
  std::unique_ptr<PendingAccessChange> trial = std::move(pending_);
  if (!trial) return ApplyResult{};
  trial->close();
  {
    // The trial generation no longer answers for the trial, whatever the
    // restoration below does.
    std::lock_guard lock(mu_);
    if (RuntimeGeneration* g = trial->generation.get()) {
      g->pendingAccess_.clear();
      g->trialConfirmFrom_.clear();
      g->trialConfirmTo_.clear();
    }
  }
  // apply expects a request, but none may exist here, as on expiry. This one stands for the server
  // itself and names the trial generation as the one to replace.
  RuntimeRequest record;
  record.runtime = this;
  record.generation = trial->generation;
  ApplyOptions options;
  options.restore = true;
  config::Config previous = trial->previous;
  previous.rules = webserver::cloneRules(trial->previous.rules);
  ApplyResult restored = apply(ctx_, record, std::move(previous), options);
  // Neither configuration can be relied on now, so the runtime is put into its failed state and
  // the client gets a 503 asking for a restart.
  if (!restored.ok()) {
    logging::Error().Str("error", restored.error->message).Msg("Cannot restore confirmed configuration");
    const std::string message = "cannot restore confirmed configuration; restart the server";
    failRecovery(Error(message));
    return accessRefusal(503, message, "recovery_failed");
  }
  return ApplyResult{};
}

// For a confirmation that arrives too late. A failed rollback takes precedence over the plain
// expiry message.
ApplyResult ServerRuntime::expirePendingLocked() {
  ApplyResult rolled = rollbackPendingLocked();
  if (!rolled.ok()) return rolled;
  return accessRefusal(409, "confirmation expired; previous configuration restored");
}

namespace {

// With accounts or an access token, the authority check made by the callers identifies the person,
// so no token is asked for. Otherwise the hashes are compared with CRYPTO_memcmp, whose running
// time does not depend on where they differ.
bool accessInitiatorVerified(const PendingAccessChange& trial, std::string_view token) {
  const config::Config& cfg = *trial.candidate;
  if (cfg.app.user_handling || !cfg.app.access_token.empty()) return true;
  if (token.empty()) return false;
  const auto hash = accessSHA256(token);
  return CRYPTO_memcmp(hash.data(), trial.confirmationHash.data(), hash.size()) == 0;
}

bool accessOriginAllowed(std::string_view origin, const config::ParsedURL& dest) {
  if (origin.empty() || origin == "vesko://" || origin == "marvik://" || origin == "same-origin") return true;
  const auto sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme(origin.substr(0, sep));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != dest.scheme) return false;
  return sameConfigurationAuthority(origin.substr(sep + 3), dest);
}

}  // namespace

// Confirms the trial in two rounds: matching, authority, destination and fresh sign-in are checked
// first, then the generation is drained and whatever may have changed meanwhile is checked again
// before the file is committed. Refusals from the first round leave the trial pending, so the user
// can try again until the deadline. finish() runs before reloadMu_ is taken and before the drain.
ApplyResult ServerRuntime::confirmPending(RuntimeRequest& req, const std::string& revision) {
  req.finish();
  std::lock_guard reload(reloadMu_);
  // The revision alone is not enough: the request must also have come in through the trial
  // generation, and that one must still be current.
  if (!pending_ || pending_->status.revision != revision || req.generation != pending_->generation || !isCurrent(req)) {
    return accessRefusal(409, "no matching pending configuration");
  }
  PendingAccessChange& trial = *pending_;
  const config::Config& cfg = trial.generation->cfg();
  if (!authorized(req.actor, cfg)) return accessRefusal(403, "administrative authority is no longer available");
  if (!accessInitiatorVerified(trial, req.confirmationToken)) {
    return accessRefusal(403, "the initiating operation's confirmation token is required");
  }
  // The destination: the new host, the new base path and, when the address
  // changed, a connection accepted by the new listener.
  bool destination = false;
  if (auto parsed = config::parseBaseURL(cfg.BaseURL("/api/settings/confirm")); parsed && req.request != nullptr) {
    const httpd::Request& r = *req.request;
    destination = sameConfigurationAuthority(r.headers.Get("Host"), *parsed) && req.path == parsed->path &&
                  accessOriginAllowed(r.headers.Get("Origin"), *parsed);
    // The right host and path could still arrive over a connection kept from the old listener.
    // Comparing the connection's identity with the serving listener proves that the new address
    // can be reached.
    if (destination && trial.previous.server.address != cfg.server.address) {
      destination = serving_ && req.connection != nullptr && req.connection == serving_->identity;
    }
  }
  if (!destination) {
    return accessRefusal(403, "Reconnect through the temporary configuration's destination before confirming access.",
                         "destination_required");
  }
  // Whether the actor has signed in the way the trial demands. Called before and after the drain,
  // since a session can expire or be deleted in between.
  const auto freshLogin = [&]() {
    const std::string& need = trial.status.authentication;
    if (need.empty()) return true;
    std::string sessionHash = req.actor.session;
    // An actor without a session passes "credentials" by token or proxy. For other demands just a
    // proxy actor can go on, and only with a browser session sent along, which must be authorized
    // in its own right.
    if (sessionHash.empty()) {
      if (need == "credentials") {
        const bool token = std::any_of(req.actor.token.begin(), req.actor.token.end(), [](auto b) { return b != 0; });
        return token || req.actor.proxy;
      }
      if (!req.actor.proxy || req.confirmationSession.empty()) return false;
      webserver::ConfigurationActor asSession = req.actor;
      asSession.proxy = false;
      asSession.session = req.confirmationSession;
      if (!authorized(asSession, cfg)) return false;
      sessionHash = req.confirmationSession;
    }
    auto row = model::GetWebSession(sessionHash);
    if (!row) return false;
    session::SessionValues values;
    if (!session::decodeSessionValues(row->data, values)) return false;
    const std::string* login = session::TextValue(values, session::kConfigurationLogin);
    // The session carries the id of the configuration it signed in under. A login made under a
    // different authentication id does not count, however recent it is.
    if (login == nullptr || *login != trial.generation->authID()) return false;
    const std::string* m = session::TextValue(values, session::kConfigurationLoginMethod);
    const std::string method = m ? *m : std::string();
    if (need == "password") return method == "password";
    if (need == "oauth") {
      // With provider "github" the recorded method must be exactly "oauth:github". If no provider
      // is named, a method starting with "oauth:" will do.
      if (!trial.status.oauth_provider.empty()) return method == "oauth:" + trial.status.oauth_provider;
      return method.starts_with("oauth:");
    }
    // For "credentials" with a session, a recorded method of whatever kind is enough.
    return !method.empty();
  };
  const auto freshRefusal = [] {
    return accessRefusal(403, "Sign in again using the temporary configuration before confirming access.",
                         "fresh_authentication_required");
  };
  if (!freshLogin()) return freshRefusal();
  // The timer may have fired already while its worker waits for reloadMu_, held here. Checking the
  // clock makes the deadline binding whichever gets the lock first.
  if (std::chrono::steady_clock::now() >= trial.deadline) return expirePendingLocked();

  // Holds the generation, and with it the cfg reference, alive after a rollback or discard has
  // destroyed the trial.
  std::shared_ptr<RuntimeGeneration> g = trial.generation;
  if (ApplyResult drained = drain(ctx_, g); !drained.ok()) return drained;
  // Draining can take time, so the deadline is tested once more.
  if (std::chrono::steady_clock::now() >= trial.deadline) return expirePendingLocked();
  if (!authorized(req.actor, cfg)) {
    // Refusals for authority or sign-in reopen the drained generation, and the trial goes on.
    resume(g);
    return accessRefusal(403, "administrative authority is no longer available");
  }
  if (!freshLogin()) {
    resume(g);
    return freshRefusal();
  }
  // From here on a failure ends the trial: a new attempt could not mend it, so the previous
  // configuration comes back. If that fails too, its 503 is the answer.
  if (Status st = checkConfigurationReviewAdministrator(cfg); !st) {
    if (ApplyResult rolled = rollbackPendingLocked(); !rolled.ok()) return rolled;
    return accessRefusal(422, st.error().text());
  }
  // The staged write was prepared against the sources as they were. If these were edited during
  // the trial, committing could overwrite the edit.
  if (!trial.previous.SourcesUnchanged(overrides_)) {
    if (ApplyResult rolled = rollbackPendingLocked(); !rolled.ok()) return rolled;
    return accessRefusal(409, "configuration sources changed; previous configuration restored", "sources_changed");
  }
  // The point where the staged change becomes permanent. On success the generation already running
  // is kept: the trial marks are cleared first, then requests are let in again.
  Status committed = trial.write->Commit();
  if (committed) {
    discardPendingLocked();
    resume(g);
    return ApplyResult{};
  }
  // The files on disk may be in neither state, so no rollback is tried: the trial is dropped and
  // the runtime marked as failed, for a person to inspect the files.
  if (committed.error().Is(config::ErrManagedRecoveryFailed)) {
    discardPendingLocked();
    const std::string message =
        "managed configuration recovery failed; inspect config.web.yml and .config.web-recovery files before "
        "restarting the server";
    failRecovery(Error(message));
    return accessRefusal(503, message, "recovery_failed");
  }
  const bool sourcesChanged = committed.error().Is(config::ErrSourcesChanged);
  logging::Error().Err(committed.error()).Msg("Cannot commit managed configuration");
  if (ApplyResult rolled = rollbackPendingLocked(); !rolled.ok()) return rolled;
  if (sourcesChanged) {
    return accessRefusal(409, "configuration sources changed; previous configuration restored", "sources_changed");
  }
  return accessRefusal(500, "cannot commit managed configuration; previous configuration restored",
                       "persistence_failed");
}

// Needs the same match, authority and initiator as confirming, but no destination, fresh sign-in
// or deadline check, because it only leads back to the previous configuration. Someone who cannot
// reach the new address can thus still cancel.
ApplyResult ServerRuntime::cancelPending(RuntimeRequest& req, const std::string& revision) {
  req.finish();
  std::lock_guard reload(reloadMu_);
  if (!pending_ || pending_->status.revision != revision || req.generation != pending_->generation || !isCurrent(req)) {
    return accessRefusal(409, "no matching pending configuration");
  }
  if (!authorized(req.actor, pending_->generation->cfg())) {
    return accessRefusal(403, "administrative authority is no longer available");
  }
  if (!accessInitiatorVerified(*pending_, req.confirmationToken)) {
    return accessRefusal(403, "the initiating operation's confirmation token is required");
  }
  return rollbackPendingLocked();
}

// --- the endpoints ---

namespace {

// The content type must be set before WriteHeader sends the headers. By the time the body fails
// the status is out, so the failure can only be logged.
void accessWrite(webserver::WebContext& ctx, int status, const std::string& body) {
  httpd::ResponseWriter& w = *ctx.Response;
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  if (Status st = w.Write(body + "\n"); !st) logging::Warn().Err(st.error()).Msg("Failed to write settings response");
}

void completePendingSettings(webserver::WebContext& ctx, bool cancel) {
  std::string body;
  {
    char buf[4096];
    for (;;) {
      // A read of 0 bytes ends the body. When requestBodyTooLarge reports true, nothing further is
      // written here.
      auto n = ctx.Request->body->Read(buf, sizeof(buf));
      if (!n) {
        if (!webserver::requestBodyTooLarge(ctx, n.error())) {
          accessWrite(ctx, 400, settingsErrorJSON("invalid_request", "Supply the pending configuration revision."));
        }
        return;
      }
      if (*n == 0) break;
      body.append(buf, *n);
    }
  }
  auto members = decodeSettingsObject(body, {"revision", "confirmation_token"});
  std::string revision;
  if (members) {
    if (auto it = members->find("revision"); it != members->end()) {
      if (auto r = decodeSettingsString(it->second)) revision = *r;
    }
  }
  // A body that does not decode, a missing or empty revision and one over 128 bytes get the same
  // answer.
  if (!members || revision.empty() || revision.size() > kAccessMaxOpaque) {
    accessWrite(ctx, 400, settingsErrorJSON("invalid_request", "Supply the pending configuration revision."));
    return;
  }
  std::string token;
  // Member values are still raw JSON text here, so a bare null means no token, while the quoted
  // string "null" would be decoded as one.
  if (auto it = members->find("confirmation_token"); it != members->end() && it->second != "null") {
    auto t = decodeSettingsString(it->second);
    if (!t || t->size() > kAccessMaxOpaque) {
      accessWrite(ctx, 400, settingsErrorJSON("invalid_request", "Supply a short opaque confirmation token."));
      return;
    }
    token = *t;
  }
  auto record = RuntimeRequestOf(*ctx.Request);
  if (!record) {
    accessWrite(ctx, 503, settingsErrorJSON("unavailable", "Server runtime is unavailable."));
    return;
  }
  // Someone signed in through a proxy has no session in the actor, so the browser's existing
  // session is passed on as its hash for the fresh sign-in check. A session just created for this
  // request proves nothing and is skipped.
  if (!cancel && ctx.settingsActor.proxy) {
    auto s = webserver::requestSession(ctx);
    if (s && !(*s)->isNew && !(*s)->id.empty()) record->confirmationSession = session::sessionTokenHash((*s)->id);
  }
  // Let go before the call below, which may drain or replace the configuration this request was
  // reading.
  if (ctx.releaseConfig) ctx.releaseConfig();
  record->actor = ctx.settingsActor;
  record->confirmationToken = token;
  ApplyResult result =
      cancel ? record->runtime->cancelPending(*record, revision) : record->runtime->confirmPending(*record, revision);
  if (!result.ok()) {
    const RuntimeApplyError& e = *result.error;
    accessWrite(ctx, result.status, settingsErrorJSON(e.code.empty() ? "confirmation_failed" : e.code, e.message));
    return;
  }
  accessWrite(ctx, 200, cancel ? R"({"confirmed":false,"cancelled":true})" : R"({"confirmed":true,"cancelled":false})");
}

}  // namespace

void serveConfirmSettings(webserver::WebContext& ctx) { completePendingSettings(ctx, false); }
void serveCancelSettings(webserver::WebContext& ctx) { completePendingSettings(ctx, true); }

}  // namespace vesko::server::runtime
