#include "server/runtime/runtime.h"

#include "config/managed.h"
#include "server/runtime/settings.h"
#include "files/files.h"
#include "files/watcher/watcher.h"
#include "logging/log.h"
#include "server/indexer/file_queue.h"
#include "server/indexer/indexer.h"
#include "server/metrics/metrics.h"
#include "server/model/user.h"
#include "server/webserver/endpoints/endpoints.h"
#include "server/webserver/extension.h"
#include "server/webserver/search/search.h"

namespace vesko::server::runtime {

namespace {

const char kRuntimeRequestKey = 0;

std::string& versionText() {
  static std::string v = "unknown";
  return v;
}

// Closes the store's process-wide handle; the pool closes with its last
// holder.
void closeRuntimeDatabase() { model::ResetDB(); }

// Routes a confirmation that admission recognised under the previous base
// path of a trial as the trial's own confirmation path; the request log
// in front of it has noted the path as it was sent.
httpd::Handler withTrialConfirmation(httpd::Handler next) {
  return [next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
    if (std::shared_ptr<RuntimeRequest> record = RuntimeRequestOf(r); record && !record->confirmAs.empty()) {
      r.path = record->confirmAs;
      r.target = r.raw_query.empty() ? record->confirmAs : record->confirmAs + "?" + r.raw_query;
    }
    next(w, r);
  };
}

}  // namespace

void SetVersion(std::string version) {
  webserver::SetProgramVersion(version);
  versionText() = std::move(version);
}
const std::string& Version() { return versionText(); }

model::Settings DatabaseSettings(const config::Config& cfg) {
  model::Settings s;
  const config::DatabaseConnectionInfo conn = cfg.DatabaseConnection();
  s.kind = conn.kind == config::DatabaseKind::kPostgreSQL ? model::DatabaseKind::kPostgreSQL : model::DatabaseKind::kSQLite;
  s.target = conn.target;
  s.debug_sql = cfg.app.debug_sql;
  s.user_handling = cfg.app.user_handling;
  s.oauth_only = cfg.server.oauth_only;
  s.proxy_auth_header = cfg.server.proxy_auth_header;
  if (auto it = cfg.server.oauth.find("oidc"); it != cfg.server.oauth.end()) {
    s.oidc_admin_groups = !it->second.admin_groups.empty();
  }
  return s;
}

std::shared_ptr<RuntimeRequest> RuntimeRequestOf(const httpd::Request& r) {
  return std::static_pointer_cast<RuntimeRequest>(r.Value(&kRuntimeRequestKey));
}

void serveUnavailable(httpd::ResponseWriter& w) {
  w.Header().Set("Retry-After", "1");
  webserver::writePlainText(w, 503, "server is reloading");
}

// --- generations ---

RuntimeGeneration::~RuntimeGeneration() { close(); }

void RuntimeGeneration::close() {
  std::call_once(closeOnce_, [this] {
    sockets_.Cancel();
    stop_.Cancel();
    // The directory scan, the watcher loop and the file-index queue end
    // with stop_ (the watcher when closed) and are joined before the
    // indexer closes.
    if (watcher_) watcher_->Close();
    for (std::thread& t : localTasks_) {
      if (t.joinable()) t.join();
    }
    localTasks_.clear();
    watcher_.reset();
    fileQueue_.reset();
    if (metrics_) metrics_->Stop();
    if (idx_) {
      if (metrics_) idx_->SetMetrics(nullptr);
      idx_->Close();
    }
    metrics_.reset();
    // The pool closes when its last holder lets go.
    db_.reset();
  });
}

// --- the runtime ---

ServerRuntime::ServerRuntime(CancelToken ctx, std::vector<config::Override> overrides)
    : ctx_(std::move(ctx)), overrides_(std::move(overrides)) {
  ctxWake_ = ctx_.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
}

ServerRuntime::~ServerRuntime() {
  {
    std::lock_guard reload(reloadMu_);
    discardPendingLocked();
  }
  // Outside reloadMu_: the timers' worker may be waiting for it, and finds
  // no trial once it has it.
  trialTimers_.reset();
  ctxWake_ = CancelRegistration();
  if (serving_ && serving_->task.joinable()) {
    serving_->server->Close();
    serving_->task.join();
  }
  for (std::thread& t : retiring_) {
    if (t.joinable()) t.join();
  }
}

void ServerRuntime::setServing(std::unique_ptr<RuntimeListener> listener) {
  std::lock_guard lock(reloadMu_);
  serving_ = std::move(listener);
}

void ServerRuntime::ServeHTTP(httpd::ResponseWriter& w, httpd::Request& r) {
  std::shared_ptr<RuntimeGeneration> g;
  CancelToken sockets;
  std::string confirmAs;
  {
    std::lock_guard lock(mu_);
    if (paused_ || !current_ || ctx_.Done()) {
      g = nullptr;
    } else {
      g = current_;
      ++g->active_;
      // A resumed generation gets fresh sockets under mu_.
      sockets = g->sockets_.token();
      if (!g->trialConfirmFrom_.empty() && r.method == "POST" && r.path == g->trialConfirmFrom_) {
        confirmAs = g->trialConfirmTo_;
      }
    }
  }
  if (!g) {
    serveUnavailable(w);
    return;
  }
  auto record = std::make_shared<RuntimeRequest>();
  record->runtime = this;
  record->generation = g;
  record->sockets = sockets;
  record->request = &r;
  record->path = r.path;
  record->connection = r.connection_value;
  record->confirmAs = std::move(confirmAs);
  auto finished = std::make_shared<std::once_flag>();
  record->finish = [this, g, finished] { std::call_once(*finished, [&] { finishRequest(g); }); };
  r.SetValue(&kRuntimeRequestKey, record);
  // Logins record which generation served them; the pointer shares the
  // generation's lifetime.
  webserver::SetServingGeneration(r, std::shared_ptr<const std::string>(g, &g->authID_));
  // A search WebSocket outlives its request: it closes with the
  // generation's sockets and counts as admitted until it has ended, so a
  // drain or a close waits for it before the generation's indexer goes.
  webserver::SetRequestSockets(r, sockets, [this, g]() -> std::shared_ptr<void> {
    {
      std::lock_guard lock(mu_);
      ++g->active_;
    }
    return std::shared_ptr<void>(nullptr, [this, g](void*) { finishRequest(g); });
  });
  try {
    g->handler_(w, r);
  } catch (...) {
    record->finish();
    throw;
  }
  record->finish();
}

void ServerRuntime::finishRequest(const std::shared_ptr<RuntimeGeneration>& g) {
  std::lock_guard lock(mu_);
  if (--g->active_ == 0) cv_.notify_all();
}

Result<std::shared_ptr<RuntimeGeneration>> ServerRuntime::generation(const config::Config& cfg,
                                                                     std::shared_ptr<indexer::Indexer> idx) {
  VESKO_ASSIGN_OR_RETURN(std::string warning, model::CheckAdministratorAvailability(DatabaseSettings(cfg)));
  if (!warning.empty()) logging::Warn().Msg(warning);
  std::shared_ptr<platform::sql::Database> db = model::DB();
  if (!db) return Fail("database is not initialized");
  VESKO_RETURN_IF_ERROR(webserver::parseStaticFiles(webserver::embeddedApp(), cfg.BasePathPrefix()));

  std::shared_ptr<RuntimeGeneration> g(new RuntimeGeneration());
  g->stop_ = CancelSource(ctx_);
  g->sockets_ = CancelSource(ctx_);
  g->authID_ = webserver::randomText();
  g->cfg_ = cfg;
  g->idx_ = std::move(idx);
  g->db_ = std::move(db);
  g->sessions_ = session::newSessionStore(cfg.SecretKey(), cfg.BaseURL(""), session::kMaxAgeSeconds);
  // The reload endpoint needs the runtime, which sits above the endpoint
  // table: it is joined here.
  std::vector<webserver::Endpoint> table = table_ != nullptr ? *table_ : webserver::ServingEndpoints();
  webserver::SetHandler(table, "POST", "/api/reload", serveReload);
  webserver::SetHandler(table, "GET", "/api/settings", serveSettings);
  webserver::SetHandler(table, "POST", "/api/settings/validate", serveValidateSettings);
  webserver::SetHandler(table, "POST", "/api/settings/apply", serveApplySettings);
  webserver::SetHandler(table, "POST", "/api/settings/confirm", serveConfirmSettings);
  webserver::SetHandler(table, "POST", "/api/settings/cancel", serveCancelSettings);
  webserver::Generation handlers = webserver::registerEndpoints(cfg, g->idx_.get(), overrides_, table);
  g->handler_ = webserver::withLogging(withTrialConfirmation(std::move(handlers.handler)), cfg.BasePathPrefix());
  webserver::SetSearchLimit(cfg.server.max_concurrent_searches);
  webserver::SetAnalysisLimit(cfg.server.max_analysis_size << 20);
  // Before the generation serves: its first searches would otherwise all
  // wait for what the engine builds on first use.
  if (g->idx_) webserver::WarmSearch(*g->idx_);
  if (!cfg.indexer.directories.empty() && g->idx_) startLocalFiles(*g);
  if (cfg.server.metrics && g->idx_) {
    g->metrics_ = metrics::Metrics::New(g->stop_.token(), g->idx_.get());
    g->idx_->SetMetrics(g->metrics_.get());
  }
  return g;
}

void ServerRuntime::startLocalFiles(RuntimeGeneration& g) {
  // One queue per generation: its worker indexes what the start-up scan and
  // the watcher put in, one file at a time.
  g.fileQueue_ = g.idx_->NewFileIndexQueue();
  indexer::FileIndexQueue* queue = g.fileQueue_.get();
  const CancelToken stop = g.stop_.token();
  g.localTasks_.emplace_back([queue, stop] { (void)queue->Run(stop); });
  const std::vector<config::Directory> dirs = g.cfg_.indexer.directories;
  // The scan stops with the generation: on a large tree the first scan may
  // still be walking when the server is told to stop.
  g.localTasks_.emplace_back([queue, dirs, stop] { queue->EnqueueAll(dirs, stop); });

  auto watcher = files::NewDirectoryWatcher(dirs);
  if (!watcher) {
    logging::Error().Err(watcher.error()).Msg("Failed to start file watcher");
    return;
  }
  g.watcher_ = *std::move(watcher);
  files::Watcher* w = g.watcher_.get();
  g.localTasks_.emplace_back([w, queue, dirs, stop] {
    const files::UserLookup lookup = [](std::string_view name) -> Result<std::uint64_t> {
      VESKO_ASSIGN_OR_RETURN(model::User user, model::GetUser(name));
      return user.common.id;
    };
    auto on_change = [&](const std::string& path) {
      if (files::IsCompressedFile(path)) return;  // never indexed, as in the scan
      auto owner = files::FindDirUser(dirs, path, lookup);
      if (!owner) {
        logging::Debug().Err(owner.error()).Str("path", path).Msg("Failed to resolve directory owner");
        return;
      }
      queue->EnqueueIndex(path, *owner);
    };
    auto on_remove = [&](const std::string& path) { queue->EnqueueDelete(path); };
    if (auto st = w->Run(stop, on_change, on_remove); !st && !stop.Done()) {
      logging::Error().Err(st.error()).Msg("File watcher stopped");
    }
  });
}

std::unique_ptr<RuntimeListener> ServerRuntime::startListener(std::unique_ptr<httpd::Listener> listener) {
  auto rl = std::make_unique<RuntimeListener>();
  rl->address = listener->address();
  httpd::Options opts;
  opts.read_header_timeout = std::chrono::seconds(10);
  opts.read_timeout = std::chrono::seconds(120);
  opts.idle_timeout = std::chrono::seconds(60);
  // The search socket's queries are small; a longer message is refused as
  // it arrives instead of being buffered first.
  opts.websocket_message_max = webserver::kSearchSocketMessageLimit;
  // Handlers read their own bodies: a request refused on its headers (a
  // foreign origin, a missing token) is answered before any body byte is
  // read. A slow body holds only its own task, since the handler pool grows
  // when every worker is busy.
  opts.buffered_body_bytes = 0;
  opts.base_context = connections_.token();
  opts.on_fault = [](std::string_view what) {
    logging::Error().Str("fault", what).Msg("request failed on a fault of the server");
  };
  rl->identity = std::make_shared<int>(0);
  opts.connection_value = rl->identity;
  rl->server = std::make_unique<httpd::Server>([this](httpd::ResponseWriter& w, httpd::Request& r) { ServeHTTP(w, r); },
                                               opts);
  httpd::Server* server = rl->server.get();
  rl->task = std::thread([this, server, l = std::move(listener)]() mutable {
    Status st = server->Serve(std::move(l));
    // Shutting down or closing is the normal end.
    if (!st && !st.error().Is(httpd::ErrServerClosed)) offerFailure(st.error());
  });
  return rl;
}

std::string ServerRuntime::listenAddress() {
  std::lock_guard lock(reloadMu_);
  return serving_ ? serving_->address : std::string();
}

bool ServerRuntime::isCurrent(const RuntimeRequest& req) {
  std::lock_guard lock(mu_);
  return !paused_ && req.generation == current_ && !ctx_.Done();
}

void ServerRuntime::offerFailure(Error err) {
  std::lock_guard lock(mu_);
  if (failure_) return;
  failure_ = std::move(err);
  cv_.notify_all();
}

void ServerRuntime::pause() {
  std::lock_guard lock(mu_);
  paused_ = true;
}

void ServerRuntime::resume() {
  std::lock_guard lock(mu_);
  paused_ = false;
}

void ServerRuntime::setCurrent(std::shared_ptr<RuntimeGeneration> g) {
  std::lock_guard lock(mu_);
  session::SetCurrentStore(g ? g->sessions_ : nullptr);
  current_ = std::move(g);
}

Status ServerRuntime::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return failure_.has_value() || ctx_.Done(); });
  if (failure_) return Fail(Error::Wrap("webserver failed", *failure_));
  return Ok();
}

void ServerRuntime::close(const std::function<void()>& abandon) {
  std::lock_guard reload(reloadMu_);
  // An access change on trial is discarded: nothing is committed and the
  // next start reads the settings file as it was before the trial.
  discardPendingLocked();
  std::shared_ptr<RuntimeGeneration> g;
  {
    std::lock_guard lock(mu_);
    paused_ = true;
    g = current_;
  }
  if (g) g->sockets_.Cancel();
  bool cut = false;
  if (serving_) {
    if (!serving_->server->Shutdown(std::chrono::seconds(5))) {
      // The requests still running are cut: their work stops with their
      // context, and nobody hears their answers.
      cut = true;
      connections_.Cancel();
      serving_->server->Close();
    }
    if (serving_->task.joinable()) serving_->task.join();
  }
  connections_.Cancel();
  if (g) {
    {
      std::unique_lock lock(mu_);
      const auto done = [&] { return g->active_ == 0; };
      if (cut && abandon && !cv_.wait_for(lock, std::chrono::seconds(1), done)) {
        logging::Warn()
            .Int("requests", g->active_)
            .Msg("stopping while requests cut by the stop are still at work; what they had not finished is dropped");
        lock.unlock();
        abandon();
        lock.lock();
      }
      cv_.wait(lock, done);
    }
    g->close();
  }
  // The server goes only once no handler of it runs any more.
  serving_.reset();
  for (std::thread& t : retiring_) {
    if (t.joinable()) t.join();
  }
  retiring_.clear();
}

Status listenRuntime(const CancelToken& ctx, const config::Config& cfg, std::unique_ptr<indexer::Indexer> idx,
                     std::vector<config::Override> overrides, const ListenOptions& options) {
  auto rt = std::make_unique<ServerRuntime>(ctx, std::move(overrides));
  rt->setTable(options.table);
  rt->setDrainTiming(options.drain);
  rt->setConfirmationTimeout(options.confirmationTimeout);
  rt->setStagedWriteHook(options.stagedWrite);
  const auto closeIndexerAndDatabase = [&idx] {
    if (idx) idx->Close();
    closeRuntimeDatabase();
  };
  if (Status st = config::DiscardManagedStaging(cfg); !st) {
    closeIndexerAndDatabase();
    return Fail(Error::WithCause("cannot discard abandoned configuration staging files", st.error()));
  }
  auto endpoint = cfg.server.ListenEndpoint();
  if (!endpoint) {
    closeIndexerAndDatabase();
    return Fail(endpoint.error());
  }
  auto listener = httpd::Listener::Listen(endpoint->network, endpoint->address);
  if (!listener) {
    closeIndexerAndDatabase();
    return Fail(listener.error());
  }
  std::shared_ptr<indexer::Indexer> shared_idx(std::move(idx));
  auto gen = rt->generation(cfg, shared_idx);
  if (!gen) {
    (*listener)->Close();
    if (shared_idx) shared_idx->Close();
    closeRuntimeDatabase();
    return Fail(gen.error());
  }
  shared_idx.reset();  // the generation holds it now
  rt->setCurrent(*gen);
  gen->reset();
  {
    auto serving = rt->startListener(std::move(*listener));
    rt->setServing(std::move(serving));
  }
  logging::Info()
      .Str("Address", cfg.server.address)
      .Str("Version", Version())
      .Str("URL", cfg.BaseURL("/"))
      .Msg("Starting webserver");
  if (options.started) options.started(*rt);
  Status result = rt->wait();
  rt->close(options.abandon);
  rt->setCurrent(nullptr);
  closeRuntimeDatabase();
  return result;
}

}  // namespace vesko::server::runtime
