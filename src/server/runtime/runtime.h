// The server runtime of `vesko listen`: it binds the listener, builds one
// runtime generation per configuration (the configuration, indexer,
// database handle, endpoint handler and metrics that belong together),
// admits each request into the current generation and counts it, and
// stops cleanly on cancellation or when serving fails. A reload (reload.cc)
// checks a new configuration while serving, pauses admission, drains the
// current generation, and installs a generation for the new configuration
// or reopens the previous one; when that fails too, the server stops.
//
// Locks: reloadMu_ (replacing or confirming configurations, stopping) is
// always taken before mu_ (admission, pause flag, current generation, active
// counts); nothing waits while holding mu_ except on its own condition.
#ifndef VESKO_SERVER_RUNTIME_RUNTIME_H_
#define VESKO_SERVER_RUNTIME_RUNTIME_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "config/config.h"
#include "config/drafts.h"
#include "config/field_error.h"
#include "platform/httpd/httpd.h"
#include "server/model/db.h"
#include "server/session/session.h"
#include "server/webserver/webserver.h"

namespace vesko::platform::sql {
class Database;
}
namespace vesko::files {
class Watcher;
}
namespace vesko::server::indexer {
class Indexer;
class FileIndexQueue;
}
namespace vesko::server::metrics {
class Metrics;
}
namespace vesko::server::extractor {
class Registry;
}
namespace vesko::config {
class ManagedWrite;
}

namespace vesko::server::runtime {

namespace httpd = ::vesko::platform::httpd;

// The program's version text as the `listen` command hands it over;
// "unknown" until then.
void SetVersion(std::string version);
const std::string& Version();

// What opening the relational store takes from a configuration.
model::Settings DatabaseSettings(const config::Config& cfg);

class ServerRuntime;

// Everything that belongs to one configuration.
class RuntimeGeneration {
 public:
  ~RuntimeGeneration();
  // Releases everything the generation owns; only the first call acts.
  void close();

  const std::string& authID() const { return authID_; }
  const config::Config& cfg() const { return cfg_; }
  indexer::Indexer* idx() const { return idx_.get(); }
  // Ends when long-lived connections of this generation must close.
  CancelToken sockets() const { return sockets_.token(); }
  // The generation's session store; published while it is current.
  const std::shared_ptr<session::DatabaseSessionStore>& sessionStore() const { return sessions_; }

 private:
  friend class ServerRuntime;
  RuntimeGeneration() = default;

  std::string authID_;
  config::Config cfg_;
  std::shared_ptr<indexer::Indexer> idx_;
  std::shared_ptr<platform::sql::Database> db_;
  httpd::Handler handler_;
  std::shared_ptr<session::DatabaseSessionStore> sessions_;
  std::int64_t active_ = 0;  // guarded by the runtime's mu_
  std::once_flag closeOnce_;
  CancelSource stop_;
  CancelSource sockets_;
  std::unique_ptr<metrics::Metrics> metrics_;
  // Watched directories: the file-index queue with its worker, the
  // start-up scan and the watcher loop, all ended by stop_.
  std::unique_ptr<indexer::FileIndexQueue> fileQueue_;
  std::unique_ptr<files::Watcher> watcher_;
  std::vector<std::thread> localTasks_;
  // The JSON of the access change on trial in this generation (guarded by
  // the runtime's mu_), without its confirmation token; empty when none.
  std::string pendingAccess_;
  // While a trial moves the base path (guarded by the runtime's mu_): the
  // confirmation path under the previous base path and the path it is
  // routed as, so that a confirmation sent to the old address is refused by
  // the destination check rather than lost in the base-path layer's 404.
  // No other route of the old base path is served.
  std::string trialConfirmFrom_;
  std::string trialConfirmTo_;
};

// The runtime's record of one admitted request.
struct RuntimeRequest {
  ServerRuntime* runtime = nullptr;
  std::shared_ptr<RuntimeGeneration> generation;
  CancelToken sockets;
  // Marks the request finished; acts once however often it is called.
  std::function<void()> finish;
  webserver::ConfigurationActor actor;
  std::string confirmationToken;
  std::string confirmationSession;
  httpd::Request* request = nullptr;
  // The path as the request reached the runtime, and the identity of the
  // listener that accepted its connection.
  std::string path;
  std::shared_ptr<void> connection;
  // Non-empty for a confirmation sent under the previous base path during a
  // trial: the path the generation's router sees instead.
  std::string confirmAs;
};

// The record of a request admitted by the runtime, or null for a request
// that did not come through it.
std::shared_ptr<RuntimeRequest> RuntimeRequestOf(const httpd::Request& r);

// What a bound listener is served with.
struct RuntimeListener {
  std::unique_ptr<httpd::Server> server;
  std::thread task;
  std::string address;  // as bound
  // Carried by every connection this listener accepted.
  std::shared_ptr<void> identity;
};

// The error of a reload that its callers must tell apart: a stable code
// (empty for the plain refusals), the message (the error's text) and, for
// "invalid_settings", the field errors.
struct RuntimeApplyError {
  std::string code;
  std::string message;
  std::vector<config::FieldError> fields;
};

// The outcome of a reload: an HTTP status and, unless it is 200, the error.
struct ApplyResult {
  int status = 200;
  std::optional<RuntimeApplyError> error;
  bool ok() const { return !error.has_value(); }
};

// What a replacement carries besides the candidate: the staged settings
// write (none for a reload and a rollback), whether an access change is
// being activated (the write stays staged) and whether an access change is
// being rolled back (no authority check, no second restoration).
struct ApplyOptions {
  config::ManagedWrite* write = nullptr;
  bool access = false;
  bool restore = false;
};

// What the caller and the settings endpoint see of an access change on
// trial.
struct PendingAccessStatus {
  std::string revision;
  std::string deadline;  // RFC 3339 with fractional seconds, local offset
  std::string destination_url;
  std::string confirmation_token;  // only in the initiating answer
  std::string authentication;      // "oauth", "password", "credentials" or empty
  std::string oauth_provider;
};
std::string ToJSON(const PendingAccessStatus& status);

class PendingAccessChange;
struct ReviewGrant;
// The confirmation windows' timers with their own small I/O loop, and the
// worker that rolls an expired trial back (access.cc).
class TrialTimers;
struct TrialTimersDeleter {
  void operator()(TrialTimers* timers) const;
};

// How long a drain waits for the admitted requests, and the clock it reads.
struct DrainTiming {
  std::chrono::nanoseconds limit = std::chrono::seconds(30);
  // Steady time; none: the real clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// Whether the caller still holds administrative authority under `cfg`,
// evaluated afresh from the stored sessions and users.
bool authorized(const webserver::ConfigurationActor& actor, const config::Config& cfg);
// The administrator requirement of a candidate configuration: no error, or
// the reason the candidate leaves nobody who could administer it.
Status checkConfigurationReviewAdministrator(const config::Config& candidate);

// POST /api/reload.
void serveReload(webserver::WebContext& ctx);
// The settings API: GET /api/settings, POST /api/settings/validate and
// /api/settings/apply, and the confirmation of access changes, POST
// /api/settings/confirm and /api/settings/cancel.
void serveSettings(webserver::WebContext& ctx);
void serveValidateSettings(webserver::WebContext& ctx);
void serveApplySettings(webserver::WebContext& ctx);
void serveConfirmSettings(webserver::WebContext& ctx);
void serveCancelSettings(webserver::WebContext& ctx);

// Seams for tests and later start-up code.
struct ListenOptions {
  // The endpoint table; null: the served table with every built handler.
  const std::vector<webserver::Endpoint>* table = nullptr;
  // Called once serving has begun.
  std::function<void(ServerRuntime&)> started;
  DrainTiming drain;
  // The confirmation window of access changes; zero: 120 seconds.
  std::chrono::nanoseconds confirmationTimeout{0};
  // Called with every staged settings write before it is used (tests make
  // its commit fail through it).
  std::function<void(config::ManagedWrite&)> stagedWrite;
  // Called when the stop has cut the requests still running at its time
  // limit and some of them are still at work a second later (a page deep
  // in analysis notices its end only between steps). It must not return:
  // the process ends at once, which loses nothing acknowledged (what was
  // answered is on disk). None: the stop waits for them.
  std::function<void()> abandon;
};

class ServerRuntime {
 public:
  ServerRuntime(CancelToken ctx, std::vector<config::Override> overrides);
  ~ServerRuntime();

  // The HTTP handler of every listener: admission.
  void ServeHTTP(httpd::ResponseWriter& w, httpd::Request& r);

  // Builds a generation around an open indexer and the store's current
  // handle; the first failure is returned unchanged.
  Result<std::shared_ptr<RuntimeGeneration>> generation(const config::Config& cfg,
                                                        std::shared_ptr<indexer::Indexer> idx);
  // Opens a generation for a new configuration: the database, the
  // extractor registry, the indexer; logs the index checks that fail.
  Result<std::shared_ptr<RuntimeGeneration>> open(const config::Config& cfg,
                                                  std::unique_ptr<extractor::Registry> registry);
  // Starts serving a bound listener.
  std::unique_ptr<RuntimeListener> startListener(std::unique_ptr<httpd::Listener> listener);

  // The checks of a reload, then apply. Marks `req` finished first.
  ApplyResult reload(const httpd::Request& r, RuntimeRequest& req, config::Config candidate);
  // Replaces `req`'s generation by one for `candidate`, or keeps or
  // restores the previous configuration. Callers hold reloadMu_. The drain
  // follows `drain_ctx`.
  ApplyResult apply(const CancelToken& drain_ctx, RuntimeRequest& req, config::Config candidate,
                    const ApplyOptions& options = {});

  // The settings API's two locked steps (settings.cc): a review hands out a
  // single-use acknowledgment; a save replaces the generation or starts an
  // access change on trial. Both mark `req` finished first.
  struct JSONAnswer {
    int status = 200;
    std::string body;  // one compact JSON value
  };
  JSONAnswer review(RuntimeRequest& req, const std::vector<config::SettingEdit>& edits, const std::string& revision);
  JSONAnswer save(RuntimeRequest& req, const std::vector<config::SettingEdit>& edits, const std::string& revision,
                  const std::string& acknowledgment);
  // The access change on trial (access.cc).
  ApplyResult confirmPending(RuntimeRequest& req, const std::string& revision);
  ApplyResult cancelPending(RuntimeRequest& req, const std::string& revision);
  // The status JSON of `g`'s trial, empty when none.
  std::string pendingAccessOf(const RuntimeGeneration& g);
  void setConfirmationTimeout(std::chrono::nanoseconds timeout) { confirmationTimeout_ = timeout; }
  void setStagedWriteHook(std::function<void(config::ManagedWrite&)> hook) { stagedWriteHook_ = std::move(hook); }
  // Pauses admission and waits for `g`'s requests (see DrainTiming).
  ApplyResult drain(const CancelToken& ctx, const std::shared_ptr<RuntimeGeneration>& g);
  // Gives `g` fresh sockets and lifts the pause.
  void resume(const std::shared_ptr<RuntimeGeneration>& g);
  // Pauses admission for good, ends the current generation's sockets and
  // queues `err` as the fatal failure.
  void failRecovery(Error err);
  void setDrainTiming(DrainTiming timing) { drainTiming_ = std::move(timing); }
  // Makes `listener` the one served (start-up).
  void setServing(std::unique_ptr<RuntimeListener> listener);
  // True while admission is open, `req`'s generation is current and the
  // runtime's context lives.
  bool isCurrent(const RuntimeRequest& req);
  // Queues a fatal failure without blocking; one that arrives while another
  // waits is dropped.
  void offerFailure(Error err);
  // Stops serving: pauses admission, shuts the server down (5 seconds,
  // then closed), waits for the current generation's requests and closes it.
  // When it had to cut requests and `abandon` is set, it waits a second for
  // them and then calls `abandon` instead of waiting on.
  void close(const std::function<void()>& abandon = {});

  // Holds or reopens admission (reloads; tests).
  void pause();
  void resume();

  // The address the listener was bound to.
  std::string listenAddress();

  void setCurrent(std::shared_ptr<RuntimeGeneration> g);
  void setTable(const std::vector<webserver::Endpoint>* table) { table_ = table; }

  // Waits until the context ends (no error) or a failure arrives.
  Status wait();

 private:
  // Starts the file-index queue, the start-up scan and the watcher of the
  // generation's directories.
  static void startLocalFiles(RuntimeGeneration& g);
  // With reloadMu_ held: the access change on trial.
  ApplyResult activatePendingLocked(RuntimeRequest& req, std::unique_ptr<config::Config> candidate,
                                    PendingAccessStatus& status);
  ApplyResult rollbackPendingLocked();
  ApplyResult expirePendingLocked();
  // Stops the trial's timer and discards its staged write.
  void discardPendingLocked();
  // The timer of trial `revision` ran out: with reloadMu_ taken, rolls the
  // trial back when it is still the pending one (the timers' worker).
  void expireTimer(const std::string& revision);
  void finishRequest(const std::shared_ptr<RuntimeGeneration>& g);

  std::mutex reloadMu_;
  std::mutex mu_;  // guards current_, paused_, failure_, every generation's active_
  std::condition_variable cv_;
  std::shared_ptr<RuntimeGeneration> current_;
  bool paused_ = false;
  CancelToken ctx_;
  CancelRegistration ctxWake_;
  // The base of every request's context. It ends only when the stop has
  // waited its time and closes the connections still busy: the work of the
  // requests it cuts then stops, while a request that finishes within the
  // time is carried out in full.
  CancelSource connections_;
  const std::vector<config::Override> overrides_;
  std::unique_ptr<RuntimeListener> serving_;
  // Replaced listeners being shut down in the background.
  std::vector<std::thread> retiring_;
  DrainTiming drainTiming_;
  std::optional<Error> failure_;
  const std::vector<webserver::Endpoint>* table_ = nullptr;
  // Settings reviews by caller and the access change on trial; both only
  // under reloadMu_.
  std::vector<std::pair<webserver::ConfigurationActor, std::shared_ptr<ReviewGrant>>> reviews_;
  std::unique_ptr<PendingAccessChange> pending_;
  std::chrono::nanoseconds confirmationTimeout_{0};
  std::function<void(config::ManagedWrite&)> stagedWriteHook_;
  // Made with the first trial, only under reloadMu_; stopped and joined
  // when the runtime goes, after the trial was discarded.
  std::unique_ptr<TrialTimers, TrialTimersDeleter> trialTimers_;
};

// "server is reloading" with Retry-After: 1 and status 503.
void serveUnavailable(httpd::ResponseWriter& w);

// Runs the server of `cfg` until `ctx` ends (no error) or a failure arrives
// ("webserver failed: <failure>"), or fails during start-up. Owns `idx` and
// the store's process-wide handle from the call on and closes both on
// every way out.
Status listenRuntime(const CancelToken& ctx, const config::Config& cfg, std::unique_ptr<indexer::Indexer> idx,
                     std::vector<config::Override> overrides, const ListenOptions& options = {});

}  // namespace vesko::server::runtime

#endif  // VESKO_SERVER_RUNTIME_RUNTIME_H_
