// Live reload: validate what can be validated while serving, pause and
// drain, open a generation for the new configuration, and install it or
// restore the previous one; when even that fails, stop for good.
#include <openssl/sha.h>

#include <algorithm>

#include "config/log_settings.h"
#include "config/managed.h"
#include "files/files.h"
#include "logging/log.h"
#include "logging/manager.h"
#include "server/diagnostics/diagnostics.h"
#include "server/extractor/registry.h"
#include "server/indexer/indexer.h"
#include "server/model/user.h"
#include "server/model/web_session.h"
#include "server/runtime/runtime.h"
#include "server/types/types.h"
#include "server/webserver/reloader.h"

namespace vesko::server::runtime {

namespace {

// Builds the failing form of ApplyResult: an HTTP status plus an error with an optional code, a
// message and no field errors. serveReload passes on only the status and the message, so the code
// matters only to callers that read the result itself.
ApplyResult reloadRefusal(int status, std::string message, std::string code = {}) {
  return ApplyResult{status, RuntimeApplyError{std::move(code), std::move(message), {}}};
}

// Gives the 32-byte digest in the form that actor.token carries, so that authorized() compares
// digests and not token texts.
std::array<std::uint8_t, 32> reloadSHA256(std::string_view text) {
  std::array<std::uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

// Releases what a reload prepared unless it was handed on: the listener of
// a new address and the prepared logging change.
struct ReloadPrepared {
  // Set only when server.address changes. Once the new generation runs, apply() moves it out,
  // which leaves null here and nothing for the destructor to close.
  std::unique_ptr<httpd::Listener> listener;
  // Reset by apply() after the change has taken effect, so that the destructor closes only a
  // change that was never applied.
  std::optional<logging::Change> logChange;
  // Runs on each return from apply(), so none of its refusals has to release these by hand. A
  // destructor cannot return a Status, hence a failed close is only logged.
  ~ReloadPrepared() {
    if (listener) listener->Close();
    if (logChange) {
      if (Status st = logChange->Close(); !st) {
        logging::Warn().Err(st.error()).Msg("Failed to close prepared log file");
      }
    }
  }
};

// A path as a header value: bytes outside printable ASCII, and "%", as
// percent escapes.
std::string reloadHeaderText(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    // The cast keeps bytes from 0x80 up positive for the comparisons and the table index. A line
    // feed becomes %0A, the UTF-8 pair C3 A9 becomes %C3%A9, a space stays as it is, and "%"
    // becomes %25 so that decoding is unambiguous.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F || b == '%') {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// --- authority ---

bool authorized(const webserver::ConfigurationActor& actor, const config::Config& cfg) {
  // Filled only when the actor names a session. The branches below test it to choose between proof
  // by session and proof by token. The session row must exist in either mode, even when no
  // authentication is configured.
  std::optional<session::SessionValues> values;
  if (!actor.session.empty()) {
    auto row = model::GetWebSession(actor.session);
    if (!row) return false;  // gone or expired
    values.emplace();
    if (!session::decodeSessionValues(row->data, *values)) return false;
  }
  // With user handling on, the account is read again from the database. A missing user, a lost
  // administrator flag or a revision other than the one seen when the actor was recorded each end
  // the authority.
  if (cfg.app.user_handling) {
    auto user = model::GetUserByID(actor.userID);
    if (actor.userID == 0 || !user || !user->is_admin || user->revision != actor.userRevision) return false;
    // A user named by the proxy counts only while a proxy header is configured. This returns
    // before any session or token is looked at.
    if (actor.proxy) return !cfg.server.proxy_auth_header.empty();
    if (values) {
      const auto id = session::UintValue(*values, session::kUserID);
      if (!id || *id != user->common.id) return false;
      // A session without a stored version counts as version 0, so it matches only a user whose
      // session_version is still 0. A stored value that is not an unsigned number is refused.
      std::uint64_t version = 0;
      if (auto it = values->find(session::kUserSessionVersion); it != values->end()) {
        const auto given = session::UintValue(*values, session::kUserSessionVersion);
        if (!given) return false;
        version = *given;
      }
      return version == user->session_version;
    }
    // Reached only without a session and without the proxy flag: the digest must then match the
    // token the user has now.
    return !user->token.empty() && actor.token == reloadSHA256(user->token);
  }
  if (!cfg.app.access_token.empty()) {
    if (values) {
      // The store is built from the key and base URL in cfg, and the login is checked against the
      // token in cfg. A login made with an earlier access token therefore fails once the token has
      // changed.
      session::DatabaseSessionStore store(cfg.SecretKey(), cfg.BaseURL(""), session::kMaxAgeSeconds);
      session::Session s;
      s.values = *values;
      return store.tokenAuthenticated(s, cfg.app.access_token);
    }
    return actor.token == reloadSHA256(cfg.app.access_token);
  }
  // With neither users nor an access token configured, the actor must carry no user, no token
  // digest and no proxy flag. A session it names has already been looked up above.
  const bool no_token = std::all_of(actor.token.begin(), actor.token.end(), [](std::uint8_t b) { return b == 0; });
  return actor.userID == 0 && no_token && !actor.proxy;
}

// Tells two failures apart: the query itself failing, and the query answering with a non-empty
// warning. apply() calls this after the drain for access changes and answers 422 with the text.
Status checkConfigurationReviewAdministrator(const config::Config& candidate) {
  if (!candidate.app.user_handling) return Ok();
  auto warning = model::CheckAdministratorAvailability(DatabaseSettings(candidate));
  if (!warning) {
    return Fail("cannot verify administrator availability; check database access before reviewing this change");
  }
  if (!warning->empty()) {
    return Fail(
        "a usable administrator is required, including an independent local administrator when OIDC manages roles; "
        "stop the server and use vesko user create --offline --admin USERNAME to create a recovery administrator");
  }
  return Ok();
}

// --- the endpoint ---

void serveReload(webserver::WebContext& ctx) {
  std::shared_ptr<RuntimeRequest> record = RuntimeRequestOf(*ctx.Request);
  if (!record) {
    webserver::writePlainText(*ctx.Response, 503, "server runtime is unavailable");
    return;
  }
  // Static, so that the reference below still points at a live list when the context has no
  // reloader.
  static const std::vector<config::Override> kNoOverrides;
  const std::vector<config::Override>& overrides = ctx.reloader ? ctx.reloader->overrides() : kNoOverrides;
  // Sources that cannot be read or parsed end here with 400, before anything is paused. Checks
  // that need more than the configuration itself follow in apply().
  auto candidate = ctx.Config->Reload(overrides);
  if (!candidate) {
    webserver::writePlainText(*ctx.Response, 400, candidate.error().text());
    return;
  }
  // What the caller is told besides the status: the file now in force and
  // whether anything of the sources changed, so that a command line that
  // reads another file can say that nothing of it was applied.
  const std::string file = candidate->fname;
  // Worked out now, because the candidate is moved into reload() below.
  const bool changed = !ctx.Config->SameSources(*candidate);
  // The holder stays free while its generation is replaced.
  if (ctx.releaseConfig) ctx.releaseConfig();
  // authorized() reads this actor from the record, once before the drain and once after it.
  record->actor = ctx.settingsActor;
  ApplyResult result = record->runtime->reload(*ctx.Request, *record, *std::move(candidate));
  if (!result.ok()) {
    webserver::writePlainText(*ctx.Response, result.status, result.error->message);
    return;
  }
  // Success has an empty body; the status and these two headers carry the whole answer.
  ctx.Response->Header().Set(std::string(types::kReloadFileHeader), reloadHeaderText(file));
  ctx.Response->Header().Set(std::string(types::kReloadChangedHeader), changed ? "true" : "false");
  ctx.Response->WriteHeader(200);
}

// --- the runtime's side ---

ApplyResult ServerRuntime::reload(const httpd::Request& r, RuntimeRequest& req, config::Config candidate) {
  // The drain must not wait for this very request.
  req.finish();
  // One reload runs at a time. The request was finished before this lock is taken: a reload
  // waiting here while still counted as active would hold up the drain of the one that owns the
  // lock.
  std::lock_guard reload(reloadMu_);
  if (pending_) return reloadRefusal(409, "confirm or cancel the pending configuration before reloading");
  // Of two reloads admitted by the same generation, the second gets here after the first has
  // installed another one. Its candidate came from the replaced configuration, so it is refused
  // and not applied.
  if (!isCurrent(req)) return reloadRefusal(409, "server configuration changed; retry reload");
  if (!authorized(req.actor, req.generation->cfg())) {
    return reloadRefusal(403, "administrative authority is no longer available");
  }
  // A client that goes away during the drain cancels the reload.
  return apply(r.request_context, req, std::move(candidate));
}

// Stops admission, then waits until the generation has no active request. On success and on
// shutdown paused_ stays set; only the canceled outcome resumes here. After success the caller
// must therefore either install a generation or call resume().
ApplyResult ServerRuntime::drain(const CancelToken& ctx, const std::shared_ptr<RuntimeGeneration>& g) {
  {
    // Pausing comes before the sockets are cancelled, so that no new socket is admitted after the
    // cancellation.
    std::lock_guard lock(mu_);
    paused_ = true;
  }
  // Long-lived connections (search sockets) close now; they count as
  // admitted until they have.
  g->sockets_.Cancel();
  const auto clock = drainTiming_.clock ? drainTiming_.clock : [] { return std::chrono::steady_clock::now(); };
  const auto deadline = clock() + drainTiming_.limit;
  // The callback takes mu_ before notifying, so a cancellation cannot slip in between the check in
  // the loop and the wait. The registration is made and dropped outside the locked blocks for the
  // same reason: its callback needs mu_.
  CancelRegistration wake = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  enum class Outcome { kDrained, kStopping, kCanceled };
  Outcome outcome;
  {
    std::unique_lock lock(mu_);
    for (;;) {
      // The order of the tests decides ties. Shutdown comes first, and an empty generation counts
      // as drained even if the deadline has passed or the client has left in the meantime.
      if (ctx_.Done()) {
        outcome = Outcome::kStopping;
        break;
      }
      if (g->active_ == 0) {
        outcome = Outcome::kDrained;
        break;
      }
      const auto now = clock();
      if (ctx.Done() || now >= deadline) {
        outcome = Outcome::kCanceled;
        break;
      }
      // The clock may be another than the one the wait reads: look again
      // at least every 50 ms.
      const auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(50));
      // The slice is above zero, since now is before the deadline here: with 20 ms left it is 20
      // ms, with 10 s left it is 50 ms.
      cv_.wait_for(lock, slice);
    }
  }
  wake = CancelRegistration();
  switch (outcome) {
    case Outcome::kDrained:
      return ApplyResult{};
    // No resume: the server is ending, so requests stay refused.
    case Outcome::kStopping:
      return reloadRefusal(503, "server is shutting down");
    case Outcome::kCanceled:
      break;
  }
  resume(g);
  return reloadRefusal(408, "reload canceled while draining requests; active configuration retained");
}

// A cancelled source stays cancelled, so the sockets need a new one, tied to ctx_ so that shutdown
// still reaches them. Both changes happen under one lock; otherwise a socket admitted in between
// would be closed at once.
void ServerRuntime::resume(const std::shared_ptr<RuntimeGeneration>& g) {
  std::lock_guard lock(mu_);
  g->sockets_ = CancelSource(ctx_);
  paused_ = false;
}

// Pauses for good and reports the error through offerFailure(). The generation is copied out under
// the lock, so its sockets can be cancelled without holding mu_.
void ServerRuntime::failRecovery(Error err) {
  std::shared_ptr<RuntimeGeneration> g;
  {
    std::lock_guard lock(mu_);
    paused_ = true;
    g = current_;
  }
  if (g) g->sockets_.Cancel();
  offerFailure(std::move(err));
}

// Opens the database, installs the extractors, opens the index and builds the generation, in that
// order. A failing step closes the index if it is open and resets the database, so another open()
// can follow. The extractor registry is not put back; the restore in apply() passes one built from
// the old configuration.
Result<std::shared_ptr<RuntimeGeneration>> ServerRuntime::open(const config::Config& cfg,
                                                               std::unique_ptr<extractor::Registry> registry) {
  if (Status st = model::Init(DatabaseSettings(cfg)); !st) {
    model::ResetDB();
    return Fail(Error::WithCause("cannot open database", st.error()));
  }
  if (registry) extractor::DefaultRegistry().Replace(*registry);
  auto idx = indexer::Indexer::New(cfg);
  if (!idx) {
    model::ResetDB();
    return Fail(Error::WithCause("cannot open search index", idx.error()));
  }
  std::shared_ptr<indexer::Indexer> shared_idx(*std::move(idx));
  // An indexer that opened without the semantic search the configuration asks for counts as a
  // failed open, not as a reduced service.
  if (cfg.semantic_search.enable && !shared_idx->SemanticSearchEnabled()) {
    shared_idx->Close();
    model::ResetDB();
    return Fail("cannot initialize semantic search");
  }
  auto source = diagnostics::IndexerMetadata(*shared_idx);
  // Findings about the index are only logged; a version that differs does not stop the reload.
  for (const auto& check : diagnostics::Index(cfg, *source)) {
    if (check.Status != "ok") logging::Warn().Msg(check.Message);
  }
  auto g = generation(cfg, shared_idx);
  if (!g) {
    shared_idx->Close();
    model::ResetDB();
    return g;
  }
  return g;
}

namespace {

// Compares position by position, so the same directories in another order count as a change. The
// size test keeps b[i] in range.
bool reloadSameDirectories(const std::vector<config::Directory>& a, const std::vector<config::Directory>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& x = a[i];
    const auto& y = b[i];
    if (std::tie(x.path, x.label, x.filetypes, x.patterns, x.excludes, x.include_hidden, x.delete_on_remove, x.user) !=
        std::tie(y.path, y.label, y.filetypes, y.patterns, y.excludes, y.include_hidden, y.delete_on_remove, y.user)) {
      return false;
    }
  }
  return true;
}

// Owner names are resolved through the open user database, so this must run before apply() closes
// the old generation.
std::vector<config::FieldError> reloadDirectoryErrors(const config::Config& cfg) {
  const files::UserLookup lookup = [](std::string_view name) -> Result<std::uint64_t> {
    VESKO_ASSIGN_OR_RETURN(model::User user, model::GetUser(name));
    return user.common.id;
  };
  return files::ValidateDirectorySettings(cfg, lookup);
}

}  // namespace

ApplyResult ServerRuntime::apply(const CancelToken& drain_ctx, RuntimeRequest& req, config::Config candidate,
                                 const ApplyOptions& options) {
  // This copy of the pointer keeps the old generation alive throughout, and the configuration is
  // copied because its rules are refreshed below and it may have to be opened again.
  const std::shared_ptr<RuntimeGeneration> g = req.generation;
  config::Config old = g->cfg();
  ReloadPrepared prepared;
  bool commitFailed = false;

  // While serving: everything that can be checked without stopping.
  auto registry = diagnostics::Extractors(candidate);
  // The registry is only built here. open() installs it, so a refusal up to that point leaves the
  // extractors in use untouched.
  if (!registry) {
    logging::Warn().Err(registry.error()).Msg("Reload refused: invalid extractor configuration");
    return reloadRefusal(400, "invalid extractor configuration; active configuration retained");
  }
  if (auto patterns = candidate.CompileSensitiveContentPatterns(); !patterns) {
    logging::Warn().Err(patterns.error()).Msg("Reload refused: invalid sensitive content patterns");
    return reloadRefusal(400, "invalid sensitive content patterns; active configuration retained");
  }
  if (candidate.app.directory != old.app.directory) {
    if (Status st = candidate.PrepareDataDirectory(); !st) {
      logging::Warn().Err(st.error()).Msg("Reload refused: cannot initialize new data directory");
      return reloadRefusal(400, "cannot initialize new data directory; active configuration retained");
    }
  }
  if (candidate.server.address != old.server.address) {
    auto endpoint = candidate.server.ListenEndpoint();
    Result<std::unique_ptr<httpd::Listener>> listener =
        endpoint ? httpd::Listener::Listen(endpoint->network, endpoint->address)
                 : Result<std::unique_ptr<httpd::Listener>>(Fail(endpoint.error()));
    if (!listener) {
      logging::Warn().Err(listener.error()).Msg("Reload refused: cannot bind new server.address");
      return reloadRefusal(400, "cannot bind new server.address; active configuration retained");
    }
    prepared.listener = *std::move(listener);
  }
  // Opens what the new log settings need without switching to it; the level and the file in use
  // change only with Apply() below.
  auto change = logging::DefaultManager().Prepare(config::LogSettingsOf(candidate.app));
  if (!change) {
    logging::Error().Err(change.error()).Msg("Failed to prepare logging for reload");
    return reloadRefusal(400, "cannot open app.log_file; active configuration retained");
  }
  prepared.logChange.emplace(*std::move(change));

  if (ApplyResult drained = drain(drain_ctx, g); !drained.ok()) return drained;

  // Paused: every refusal from here on resumes the old generation.
  if (!options.restore && !authorized(req.actor, old)) {
    // Authority is checked again because the account or the session may have changed while
    // requests drained. The old configuration decides, since the candidate is not in force yet.
    resume(g);
    return reloadRefusal(403, "administrative authority is no longer available", "admin_required");
  }
  if (options.access) {
    if (Status st = checkConfigurationReviewAdministrator(candidate); !st) {
      resume(g);
      return reloadRefusal(422, st.error().text(), "admin_required");
    }
  } else if (candidate.app.directory == old.app.directory && candidate.server.database == old.server.database) {
    // Here only a failing query refuses the reload; a warning text does not. The access branch
    // above refuses both.
    if (auto st = model::CheckAdministratorAvailability(DatabaseSettings(candidate)); !st) {
      resume(g);
      return reloadRefusal(400, st.error().text());
    }
  }
  if (options.write != nullptr && (candidate.app.user_handling != old.app.user_handling ||
                                  !reloadSameDirectories(candidate.indexer.directories, old.indexer.directories))) {
    if (auto errors = reloadDirectoryErrors(candidate); !errors.empty()) {
      resume(g);
      return ApplyResult{422, RuntimeApplyError{"invalid_settings", "Watched directories changed during apply.",
                                                std::move(errors)}};
    }
  }
  // Read after the drain, when no admitted request is still running.
  if (Status st = candidate.ReadRules(); !st) {
    logging::Warn().Err(st.error()).Msg("Reload refused: cannot reload rules.json");
    resume(g);
    return reloadRefusal(400, "cannot reload rules.json; active configuration retained");
  }
  // A restored generation serves the rules as they are on disk now.
  if (candidate.app.directory == old.app.directory) {
    // One data directory means one rules file, so the old configuration takes a copy of what was
    // just read.
    old.rules = webserver::cloneRules(candidate.rules);
  } else if (Status st = old.ReadRules(); !st) {
    logging::Warn().Err(st.error()).Msg("Reload refused: cannot read previous rules.json");
    resume(g);
    return reloadRefusal(400, "cannot read previous rules.json; active configuration retained");
  }
  if (options.write != nullptr && !old.SourcesUnchanged(overrides_)) {
    resume(g);
    return reloadRefusal(409, "configuration sources changed; active configuration retained", "sources_changed");
  }

  // From here on resume() is no longer enough: the old generation is closed, and every way out has
  // to install a generation or report that none runs.
  g->close();
  auto opened = open(candidate, *std::move(registry));
  // A saved draft is committed once its generation runs; an access change
  // stays staged until it is confirmed.
  if (opened && options.write != nullptr && !options.access) {
    // The sources are compared once more, because they may have been edited while the new
    // generation was opening.
    Status committed =
        old.SourcesUnchanged(overrides_) ? options.write->Commit() : Status(Fail(config::ErrSourcesChanged));
    if (!committed) {
      (*opened)->close();
      // Turning opened into a failure sends a failed commit down the same restore path as a failed
      // open. These two errors are passed on unwrapped, since Is() looks for them again below.
      if (committed.error().Is(config::ErrSourcesChanged) || committed.error().Is(config::ErrManagedRecoveryFailed)) {
        opened = Fail(committed.error());
      } else {
        opened = Fail(Error::Wrap("cannot commit managed configuration", committed.error()));
        commitFailed = true;
      }
    }
  }
  if (opened) {
    if (prepared.listener) {
      std::unique_ptr<RuntimeListener> previous = std::move(serving_);
      // paused_ is still set, so the new listener may accept before the new generation is
      // installed.
      serving_ = startListener(std::move(prepared.listener));
      if (previous) {
        // The old listener stops accepting at once; its connections get
        // 5 seconds to finish in the background.
        retiring_.emplace_back([previous = std::move(previous)]() mutable {
          // This waits on a thread of its own because the reload request may itself be using a
          // connection of the old listener. The serving task is joined before the listener object
          // is destroyed.
          if (!previous->server->Shutdown(std::chrono::seconds(5))) previous->server->Close();
          if (previous->task.joinable()) previous->task.join();
          previous.reset();
        });
      }
    }
    if (Status st = prepared.logChange->Apply(); !st) {
      logging::Warn().Err(st.error()).Msg("Failed to close previous log file");
    }
    prepared.logChange.reset();
    {
      // Session store, generation and pause flag change under one lock, so a request admitted
      // afterwards finds all three matching.
      std::lock_guard lock(mu_);
      session::SetCurrentStore((*opened)->sessions_);
      current_ = *opened;
      paused_ = false;
    }
    logging::Info().Msg("Server, database, and indexer reloaded");
    return ApplyResult{};
  }

  // A rollback that fails here is answered by its caller, which stops the
  // server.
  if (options.restore) return reloadRefusal(503, opened.error().text(), "apply_failed");
  logging::Error().Err(opened.error()).Msg("Runtime reload failed; restoring previous configuration");
  // When the managed files could not be recovered, no restore is tried and the error placed in
  // restored below stands.
  const bool recoveryLost = opened.error().Is(config::ErrManagedRecoveryFailed);
  Result<std::shared_ptr<RuntimeGeneration>> restored = Fail("restore not attempted");
  if (!recoveryLost) {
    if (auto old_registry = diagnostics::Extractors(old)) {
      // Opens a new generation from the old configuration; listener and logging were never
      // switched. Requests recorded under the closed generation do not belong to this one.
      restored = open(old, *std::move(old_registry));
    } else {
      restored = Fail(old_registry.error());
    }
  }
  if (!restored) {
    if (!recoveryLost) logging::Error().Err(restored.error()).Msg("Failed to restore previous configuration");
    {
      // With no generation left, requests stay paused and offerFailure() below brings the server
      // to an end.
      std::lock_guard lock(mu_);
      session::SetCurrentStore(nullptr);
      current_ = nullptr;
      paused_ = true;
    }
    const std::string message =
        recoveryLost ? "managed configuration recovery failed; inspect config.web.yml and .config.web-recovery files "
                       "before restarting the server"
                     : "reload and recovery failed; restart the server";
    offerFailure(Error(message));
    return reloadRefusal(503, message, "recovery_failed");
  }
  {
    std::lock_guard lock(mu_);
    session::SetCurrentStore((*restored)->sessions_);
    current_ = *restored;
    paused_ = false;
  }
  // The runtime is back in each of these cases; the answers differ only in the cause: edited
  // sources, a failed commit, or a failed open.
  if (opened.error().Is(config::ErrSourcesChanged)) {
    return reloadRefusal(
        409, "configuration sources changed; previous runtime restored; reload and read settings again",
        "sources_changed");
  }
  if (commitFailed) {
    return reloadRefusal(500, "cannot save managed configuration; previous configuration restored",
                         "persistence_failed");
  }
  return reloadRefusal(500, "reload failed; previous configuration restored", "apply_failed");
}

}  // namespace vesko::server::runtime
