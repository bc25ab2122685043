// The connection loop and the page monitor: attaching to every page of the
// browser, turning its events and the in-page change signals into per-page
// timers, and running one extraction per page whenever its timer fires.
#include <openssl/rand.h>

#include <fmt/format.h>

#include "base/duration.h"
#include "cmd/companion/internal.h"
#include "logging/log.h"

namespace vesko::cmd::companion {

namespace {

constexpr std::string_view kWorldName = "vesko-companion";
constexpr std::size_t kQueueCapacity = 256;

std::string JSONText(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct TargetInfo {
  std::string targetId, type, url;
};

std::optional<TargetInfo> ReadTargetInfo(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  for (const char* key : {"targetId", "type", "url"}) {
    auto it = j.find(key);
    if (it != j.end() && !it->is_null() && !it->is_string()) return std::nullopt;
  }
  return TargetInfo{JSONText(j, "targetId"), JSONText(j, "type"), JSONText(j, "url")};
}

// Reads `key` of an event's params as a string; false (logged) when the
// params are not an object or the field is of another type.
bool DecodeEvent(const RPCMessage& event, std::initializer_list<const char*> keys,
                 std::map<std::string, std::string>& out) {
  const auto fail = [&](std::string why) {
    logging::Warn().Err(Error(std::move(why))).Str("event", event.method).Msg("Cannot decode DevTools event");
    return false;
  };
  if (!event.params.is_object()) return fail("event parameters are not an object");
  for (const char* key : keys) {
    auto it = event.params.find(key);
    if (it == event.params.end() || it->is_null()) continue;
    if (!it->is_string()) return fail(fmt::format("field \"{}\" is not a string", key));
    out[key] = it->get<std::string>();
  }
  return true;
}

}  // namespace

std::string MutationObserverSource(std::string_view bindingName) {
  const std::string name = nlohmann::json(std::string(bindingName)).dump();
  return fmt::format(R"JS((function () {{
  const name = {0};
  const key = name + "Observer";
  if (Object.prototype.hasOwnProperty.call(globalThis, key)) return;
  let quiet = false;
  const signal = function () {{
    if (quiet) return;
    quiet = true;
    setTimeout(function () {{ quiet = false; }}, 1000);
    try {{ globalThis[name]("changed"); }} catch (e) {{}}
  }};
  if (typeof MutationObserver === "function") {{
    const observer = new MutationObserver(function () {{ signal(); }});
    observer.observe(document, {{attributes: true, characterData: true, childList: true, subtree: true}});
    globalThis[key] = observer;
  }}
  addEventListener("load", signal, {{once: true}});
  addEventListener("hashchange", signal);
  addEventListener("popstate", signal);
  signal();
}})();)JS",
                     name);
}

// ---- connection loop -------------------------------------------------------

Companion::Companion(NormalizedOptions options, DocumentSubmitter* submitter)
    : options_(std::move(options)), submitter_(submitter) {
  platform::http::ClientOptions copts;
  copts.timeout = std::max(std::chrono::milliseconds(1),
                           std::chrono::ceil<std::chrono::milliseconds>(options_.requestTimeout));
  copts.user_agent = options_.userAgent;
  auto c = platform::http::Client::New(copts);
  if (c) {
    faviconClient_ = std::move(*c);
  } else {
    faviconClientError_ = std::move(c).error();
  }
}

Status Companion::RunLoop(const CancelToken& ctx) {
  for (;;) {
    Error why = RunConnection(ctx);
    if (ctx.Done()) return Fail(*ctx.Err());
    logging::Warn()
        .Err(why)
        .Str("reconnect_delay", FormatDuration(options_.reconnectDelay))
        .Msg("DevTools connection ended, reconnecting");
    if (ctx.WaitFor(options_.reconnectDelay)) return Fail(*ctx.Err());
  }
}

Error Companion::RunConnection(const CancelToken& ctx) {
  auto client = CDPClient::Dial(ctx, options_.devToolsURL, options_.requestTimeout);
  if (!client) return std::move(client).error();
  CancelSource conn(ctx);
  std::shared_ptr<CDPClient> c = std::move(*client);
  unsigned char random[8];
  std::optional<Error> result;
  if (RAND_bytes(random, sizeof random) != 1) {
    result = Error("create observer binding name: the random source failed");
    conn.Cancel();
    c->Close();
    return *result;
  }
  std::string binding = "__veskoCompanionChanged_";
  for (unsigned char b : random) binding += fmt::format("{:02x}", b);
  {
    Monitor m(*this, c, std::move(binding), conn.token());
    if (auto s = m.Initialize(); !s) {
      result = std::move(s).error();
    } else {
      logging::Info().Str("devtools_url", std::string(options_.devToolsURL.buffer())).Msg(
          "Connected to qutebrowser DevTools");
      result = m.EventLoop();
    }
    m.Stop();
    conn.Cancel();
    c->Close();
    // The monitor joins its extraction tasks as it goes.
  }
  return *result;
}

// ---- monitor ---------------------------------------------------------------

Monitor::Monitor(Companion& companion, std::shared_ptr<CDPClient> client, std::string bindingName,
                 CancelToken connCtx)
    : companion_(companion), client_(std::move(client)), bindingName_(std::move(bindingName)),
      connCtx_(std::move(connCtx)) {
  client_->events().SetNotify([this] { Wake(); });
  doneReg_ = client_->Done().OnCancel([this] { Wake(); });
  ctxReg_ = connCtx_.OnCancel([this] { Wake(); });
}

Monitor::~Monitor() {
  client_->events().SetNotify(nullptr);
  doneReg_ = CancelRegistration();
  ctxReg_ = CancelRegistration();
  ReapTasks(true);
}

void Monitor::Wake() {
  std::lock_guard lock(mu_);
  ++wakes_;
  cv_.notify_all();
}

Status Monitor::Call(const CancelToken& ctx, std::string_view method, const nlohmann::json& params,
                     std::string_view session, nlohmann::json* result) {
  CancelSource limited = CancelSource::WithTimeout(ctx, companion_.options().commandTimeout);
  return client_->Call(limited.token(), method, params, session, result);
}

Result<std::int64_t> Monitor::IsolatedExecutionContext(const CancelToken& ctx, const std::string& sessionID) {
  nlohmann::json tree;
  VESKO_RETURN_IF_ERROR(Call(ctx, "Page.getFrameTree", nullptr, sessionID, &tree));
  std::string frameID;
  if (auto ft = tree.find("frameTree"); ft != tree.end() && ft->is_object()) {
    if (auto fr = ft->find("frame"); fr != ft->end() && fr->is_object()) frameID = JSONText(*fr, "id");
  }
  if (frameID.empty()) return Fail("devtools returned an empty main frame ID");
  nlohmann::json world;
  VESKO_RETURN_IF_ERROR(Call(ctx, "Page.createIsolatedWorld",
                             {{"frameId", frameID}, {"worldName", std::string(kWorldName)}}, sessionID, &world));
  std::int64_t id = 0;
  if (auto it = world.find("executionContextId"); it != world.end() && it->is_number_integer()) {
    id = it->get<std::int64_t>();
  }
  if (id == 0) return Fail("devtools returned an empty execution context ID");
  return id;
}

Status Monitor::Initialize() {
  VESKO_RETURN_IF_ERROR_WRAP(Call(connCtx_, "Target.setDiscoverTargets", {{"discover", true}}, ""),
                             "enable target discovery");
  nlohmann::json list;
  VESKO_RETURN_IF_ERROR_WRAP(Call(connCtx_, "Target.getTargets", nullptr, "", &list), "list browser targets");
  if (auto infos = list.find("targetInfos"); infos != list.end() && infos->is_array()) {
    for (const nlohmann::json& j : *infos) {
      auto info = ReadTargetInfo(j);
      if (!info) continue;
      if (auto s = Attach(info->targetId, info->type, info->url); !s) {
        logging::Warn().Err(s.error()).Str("url", info->url).Msg("Cannot inspect browser target");
      }
    }
  }
  return Ok();
}

Status Monitor::Attach(const std::string& targetID, const std::string& type, const std::string& url) {
  if (type != "page" || targetID.empty() || targets_.contains(targetID)) return Ok();
  nlohmann::json attached;
  VESKO_RETURN_IF_ERROR(
      Call(connCtx_, "Target.attachToTarget", {{"targetId", targetID}, {"flatten", true}}, "", &attached));
  const std::string session = JSONText(attached, "sessionId");
  if (session.empty()) return Fail("devtools returned an empty page session ID");
  PageState& page = pages_[session];
  page = PageState{};
  page.targetID = targetID;
  page.sessionID = session;
  page.url = url;
  targets_[targetID] = session;
  if (auto s = ConfigurePage(page); !s) {
    RemoveTarget(targetID);
    return s;
  }
  ScheduleInitial(page);
  logging::Debug().Str("url", url).Msg("Watching browser page");
  return Ok();
}

Status Monitor::ConfigurePage(PageState& page) {
  const std::string& s = page.sessionID;
  for (const char* method : {"Page.enable", "Runtime.enable"}) {
    if (auto r = Call(connCtx_, method, nullptr, s); !r) return FailWrap(method, std::move(r).error());
  }
  VESKO_RETURN_IF_ERROR_WRAP(
      Call(connCtx_, "Runtime.addBinding",
           {{"name", bindingName_}, {"executionContextName", std::string(kWorldName)}}, s),
      "install page change binding");
  const std::string observer = MutationObserverSource(bindingName_);
  VESKO_RETURN_IF_ERROR_WRAP(Call(connCtx_, "Page.addScriptToEvaluateOnNewDocument",
                                  {{"source", observer}, {"worldName", std::string(kWorldName)}}, s),
                             "install page observer for navigation");
  (void)Call(connCtx_, "Page.setLifecycleEventsEnabled", {{"enabled", true}}, s);
  auto context = IsolatedExecutionContext(connCtx_, s);
  if (!context) return FailWrap("create isolated page observer", std::move(context).error());
  VESKO_RETURN_IF_ERROR_WRAP(
      Call(connCtx_, "Runtime.evaluate", {{"expression", observer}, {"contextId", *context}}, s),
      "install current page observer");
  return Ok();
}

PageState* Monitor::Page(const std::string& sessionID) {
  auto it = pages_.find(sessionID);
  return it == pages_.end() ? nullptr : &it->second;
}

void Monitor::HandleEvent(const RPCMessage& event) {
  logging::Trace().Str("event", event.method).Msg("Received DevTools event");
  const std::string& m = event.method;
  if (m == "Target.targetCreated" || m == "Target.targetInfoChanged") {
    if (!event.params.is_object()) {
      logging::Warn().Err(Error("event parameters are not an object")).Str("event", m).Msg(
          "Cannot decode DevTools event");
      return;
    }
    auto it = event.params.find("targetInfo");
    std::optional<TargetInfo> info;
    if (it != event.params.end()) info = ReadTargetInfo(*it);
    if (!info) {
      logging::Warn().Err(Error("field \"targetInfo\" is not a target")).Str("event", m).Msg(
          "Cannot decode DevTools event");
      return;
    }
    if (auto t = targets_.find(info->targetId); t != targets_.end()) {
      PageState* page = Page(t->second);
      if (page == nullptr) return;
      if (info->url != page->url) {
        page->url = info->url;
        ScheduleInitial(*page);
      } else {
        ScheduleUpdate(*page);
      }
      return;
    }
    if (auto s = Attach(info->targetId, info->type, info->url); !s) {
      logging::Warn().Err(s.error()).Str("url", info->url).Msg("Cannot inspect browser target");
    }
    return;
  }
  if (m == "Target.targetCrashed" || m == "Target.targetDestroyed") {
    std::map<std::string, std::string> f;
    if (!DecodeEvent(event, {"targetId"}, f)) return;
    RemoveTarget(f["targetId"]);
    return;
  }
  if (m == "Target.detachedFromTarget") {
    std::map<std::string, std::string> f;
    if (!DecodeEvent(event, {"sessionId"}, f)) return;
    if (PageState* page = Page(f["sessionId"])) RemoveTarget(std::string(page->targetID));
    return;
  }
  PageState* page = Page(event.sessionId);
  if (page == nullptr) return;
  if (m == "Page.frameNavigated") {
    if (!event.params.is_object()) {
      logging::Warn().Err(Error("event parameters are not an object")).Str("event", m).Msg(
          "Cannot decode DevTools event");
      return;
    }
    auto frame = event.params.find("frame");
    if (frame == event.params.end() || !frame->is_object()) {
      logging::Warn().Err(Error("field \"frame\" is not an object")).Str("event", m).Msg(
          "Cannot decode DevTools event");
      return;
    }
    if (!JSONText(*frame, "parentId").empty()) return;
    page->url = JSONText(*frame, "url");
    ScheduleInitial(*page);
  } else if (m == "Page.lifecycleEvent") {
    std::map<std::string, std::string> f;
    if (!DecodeEvent(event, {"name"}, f)) return;
    if (f["name"] == "load" || f["name"] == "DOMContentLoaded") {
      ScheduleInitial(*page);
    } else if (f["name"] == "networkIdle") {
      ScheduleUpdate(*page);
    }
  } else if (m == "Page.loadEventFired" || m == "Page.navigatedWithinDocument") {
    ScheduleInitial(*page);
  } else if (m == "Runtime.bindingCalled") {
    std::map<std::string, std::string> f;
    if (!DecodeEvent(event, {"name"}, f)) return;
    if (f["name"] == bindingName_) ScheduleUpdate(*page);
  }
}

void Monitor::ScheduleInitial(PageState& page) {
  page.updateStarted = {};
  ScheduleAt(page, Clock::now() + companion_.options().initialDelay, true);
}

void Monitor::ScheduleUpdate(PageState& page) {
  if (page.timer && page.timerPriority) return;
  const auto now = Clock::now();
  if (page.updateStarted == Clock::time_point{}) page.updateStarted = now;
  auto due = now + companion_.options().debounce;
  const nanoseconds maxWait = companion_.options().maxWait;
  if (maxWait > nanoseconds(0) && due > page.updateStarted + maxWait) due = page.updateStarted + maxWait;
  ScheduleAt(page, due, false);
}

void Monitor::ScheduleAfter(PageState& page, nanoseconds d) { ScheduleAt(page, Clock::now() + d, false); }

void Monitor::ScheduleAt(PageState& page, Clock::time_point due, bool priority) {
  if (page.timer && ((page.timerPriority && !priority) ||
                     (page.timerPriority == priority && page.timerDue == due))) {
    return;
  }
  ++page.timerGeneration;
  page.timer = true;
  page.timerDue = due;
  page.timerPriority = priority;
}

void Monitor::FireDueTimers() {
  const auto now = Clock::now();
  std::vector<std::pair<std::string, std::uint64_t>> due;
  for (const auto& [session, page] : pages_) {
    if (page.timer && page.timerDue <= now) due.emplace_back(session, page.timerGeneration);
  }
  for (const auto& [session, generation] : due) HandleExtractionDue(session, generation);
}

void Monitor::HandleExtractionDue(const std::string& sessionID, std::uint64_t generation) {
  PageState* page = Page(sessionID);
  if (page == nullptr || page->timerGeneration != generation) return;
  page->timer = false;
  page->timerDue = {};
  page->timerPriority = false;
  page->updateStarted = {};
  if (page->extracting) {
    page->pending = true;
    return;
  }
  page->extracting = true;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread t([this, finished, session = page->sessionID, last = page->lastFingerprint] {
    ExtractionResult r = companion_.ExtractAndSubmit(connCtx_, *this, session, last);
    {
      // Waits for room; gives up once the connection is over.
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return results_.size() < kQueueCapacity || connCtx_.Done(); });
      if (!connCtx_.Done()) {
        results_.push_back(std::move(r));
        ++wakes_;
        cv_.notify_all();
      }
    }
    finished->store(true);
  });
  tasks_.push_back(Task{std::move(t), std::move(finished)});
}

void Monitor::HandleExtractionResult(ExtractionResult r) {
  PageState* page = Page(r.sessionID);
  if (page == nullptr) return;
  page->extracting = false;
  // A refusal that asking again cannot change (any client error but a
  // time-out or a rate limit) is not retried: the same content is not sent
  // again until it changes. Transport failures, 408, 429 and 5xx are.
  const bool retryable = r.statusCode == 0 || r.statusCode == 408 || r.statusCode == 429 || r.statusCode >= 500;
  if (!r.err || !retryable) page->lastFingerprint = r.fingerprint;
  if (r.err) {
    logging::Error().Err(*r.err).Str("url", r.url).Msg("Failed to index browser page");
  } else if (r.ignored) {
    logging::Debug().Str("url", r.url).Msg("Ignored browser page");
  } else if (r.unchanged) {
    logging::Debug().Str("url", r.url).Msg("Browser page content is unchanged");
  } else if (r.statusCode == 406) {
    logging::Info().Str("url", r.url).Msg("Vesko skip rules rejected browser page");
  } else if (r.statusCode == 422) {
    logging::Info().Str("url", r.url).Msg("Vesko sensitive content checks rejected browser page");
  } else {
    logging::Info().Str("url", r.url).Msg("Indexed browser page");
  }
  if (page->pending) {
    page->pending = false;
    ScheduleAt(*page, Clock::now(), true);
  } else if (r.err && retryable && companion_.options().retryDelay > nanoseconds(0)) {
    ScheduleAfter(*page, companion_.options().retryDelay);
  }
}

void Monitor::RemoveTarget(const std::string& targetID) {
  auto t = targets_.find(targetID);
  if (t == targets_.end()) return;
  const std::string session = t->second;
  targets_.erase(t);
  pages_.erase(session);  // its timer goes with it
}

void Monitor::Stop() {
  for (auto& [session, page] : pages_) {
    page.timer = false;
    ++page.timerGeneration;
  }
}

void Monitor::ReapTasks(bool all) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (all || it->finished->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

Error Monitor::EventLoop() {
  const CancelToken done = client_->Done();
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(mu_);
      seen = wakes_;
    }
    if (done.Done()) return client_->ConnectionError();
    if (connCtx_.Done()) return *connCtx_.Err();
    std::optional<ExtractionResult> result;
    {
      std::lock_guard lock(mu_);
      if (!results_.empty()) {
        result = std::move(results_.front());
        results_.pop_front();
        cv_.notify_all();  // room for a waiting task
      }
    }
    if (result) {
      HandleExtractionResult(std::move(*result));
      ReapTasks(false);
      continue;
    }
    if (auto event = client_->events().TryPop()) {
      HandleEvent(*event);
      continue;
    }
    FireDueTimers();
    // Sleeps until something arrives or the earliest timer is due.
    std::optional<Clock::time_point> next;
    for (const auto& [session, page] : pages_) {
      if (page.timer && (!next || page.timerDue < *next)) next = page.timerDue;
    }
    std::unique_lock lock(mu_);
    const auto pred = [&] { return wakes_ != seen; };
    if (next) {
      if (*next > Clock::now()) cv_.wait_until(lock, *next, pred);
    } else {
      cv_.wait(lock, pred);
    }
  }
}

}  // namespace vesko::cmd::companion
