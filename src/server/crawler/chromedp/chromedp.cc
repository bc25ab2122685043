/*
 * Starts a headless browser with a throwaway profile and drives it over the DevTools protocol on a
 * WebSocket. Allocator::Start runs the process on its own thread, polls the profile for the port
 * the browser chose and dials a Conn; Browser::NewPage then attaches to a tab, and the resulting
 * Page sends its commands through Conn::Call under that tab's session id. Replies and events
 * arrive in Conn's callbacks, which fill waiting slots and event counters under one mutex and wake
 * the waiters. A Page only borrows the Browser's connection, so it must not be used after Stop or
 * after the Browser is gone.
 */
#include "server/crawler/chromedp/chromedp.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "logging/log.h"
#include "platform/process/process.h"

namespace vesko::server::crawler::chromedp {

namespace {

// The largest message read from the browser: it bounds the largest page.
constexpr std::uint64_t kDevtoolsMaxMessage = 100 * 1024 * 1024;
// How often the start-up and readiness waits look again.
constexpr auto kDevtoolsPoll = std::chrono::milliseconds(20);

// The newline keeps the two parts apart: session "S1" and "Page.loadEventFired" share no key with
// another split of the same characters. Events of the browser itself have an empty session, so
// their key starts with the newline.
std::string EventKey(std::string_view session, std::string_view method) {
  std::string k(session);
  k += '\n';
  k += method;
  return k;
}

// Parses with exceptions turned off, so bad input becomes an error result. Valid JSON of any type
// passes, not just objects.
Result<nlohmann::json> DevtoolsParse(std::string_view raw) {
  auto j = nlohmann::json::parse(raw, nullptr, false);
  if (j.is_discarded()) return Fail("chromedp: invalid JSON from the browser");
  return j;
}

// An empty TMPDIR counts as unset; otherwise the profile path would start at the file system root.
std::string TempRoot() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

}  // namespace

// Names carry no leading dashes, and an empty value means a bare switch; Allocator::Args does the
// formatting.
std::vector<Flag> DefaultFlags() {
  return {
      {"no-first-run", ""},
      {"no-default-browser-check", ""},
      {"headless", ""},
      {"hide-scrollbars", ""},
      {"mute-audio", ""},
      {"disable-background-networking", ""},
      {"enable-features", "NetworkService,NetworkServiceInProcess"},
      {"disable-background-timer-throttling", ""},
      {"disable-backgrounding-occluded-windows", ""},
      {"disable-breakpad", ""},
      {"disable-client-side-phishing-detection", ""},
      {"disable-default-apps", ""},
      {"disable-dev-shm-usage", ""},
      {"disable-extensions", ""},
      {"disable-features", "Translate,BlinkGenPropertyTrees"},
      {"disable-hang-monitor", ""},
      {"disable-ipc-flooding-protection", ""},
      {"disable-popup-blocking", ""},
      {"disable-prompt-on-repost", ""},
      {"disable-renderer-backgrounding", ""},
      {"disable-sync", ""},
      {"force-color-profile", "srgb"},
      {"metrics-recording-only", ""},
      {"safebrowsing-disable-auto-update", ""},
      {"enable-automation", ""},
      {"password-store", "basic"},
      {"use-mock-keychain", ""},
  };
}

// --- Conn ---

Result<std::unique_ptr<Conn>> Conn::Dial(const CancelToken& cancel, std::string_view url) {
  auto ws = platform::wsclient::Conn::Dial(cancel, url);
  if (!ws) return FailWrap("chromedp: connect", std::move(ws).error());
  std::unique_ptr<Conn> c(new Conn());
  c->ws_ = std::move(*ws);
  // Set before Start, so that the limit already holds for the first message.
  c->ws_->SetReadLimit(kDevtoolsMaxMessage);
  // The callbacks keep this raw pointer. It stays valid when the unique_ptr is moved to the
  // caller, because the object itself stays where it is on the heap.
  Conn* self = c.get();
  c->ws_->Start([self](std::string m) { self->OnMessage(std::move(m)); },
                [self](const Error& why) { self->OnClose(why); });
  return c;
}

Conn::~Conn() {
  if (ws_) (void)ws_->Close();
}

// Waits until ready() holds, the token is cancelled or the connection closes. The caller must hold
// the lock and holds it again on every return, but it is released in between, so anything read
// before the call may be stale afterwards. ready() always runs under the lock.
template <class Pred>
Status Conn::WaitLocked(std::unique_lock<std::mutex>& lock, const CancelToken& cancel, Pred ready) {
  CancelRegistration wake;
  {
    // The callback takes the lock itself: register it without holding it.
    lock.unlock();
    wake = cancel.OnCancel([this] {
      // Taking the lock keeps the notification from falling between the loop's look at
      // cancel.Done() and its wait, where it would be lost and the waiter would sleep on.
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    lock.lock();
  }
  const auto deadline = cancel.Deadline();
  Status outcome = Ok();
  for (;;) {
    // Checked first, so a reply that has already arrived is returned even if the token was
    // cancelled or the connection closed in the meantime.
    if (ready()) break;
    if (cancel.Done()) {
      outcome = Fail(*cancel.Err());
      break;
    }
    if (closed_) {
      outcome = FailWrap("chromedp: connection closed", *closed_);
      break;
    }
    if (deadline) {
      // The wake-up itself decides nothing. Whether it was a notification, a timeout or spurious,
      // the loop goes through all the checks again.
      cv_.wait_until(lock, *deadline);
    } else {
      cv_.wait(lock);
    }
  }
  // Dropping the registration waits for a callback that is running, and the
  // callback takes the lock: drop it without holding the lock, or a cancel
  // arriving just as the wait ends deadlocks both threads.
  lock.unlock();
  wake = CancelRegistration();
  lock.lock();
  return outcome;
}

// Sends one command and blocks until its reply, returning the result field as JSON text. An empty
// session addresses the browser itself. Several threads may wait here at once, since each call has
// its own id and slot.
Result<std::string> Conn::Call(const CancelToken& cancel, std::string_view session, std::string_view method,
                               std::string_view params) {
  if (cancel.Done()) return Fail(*cancel.Err());
  auto slot = std::make_shared<Slot>();
  std::int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return FailWrap("chromedp: connection closed", *closed_);
    id = ++nextID_;
    // Registered before the frame is written: the reply can arrive on the reader's side before
    // Write returns, and without a slot it would be dropped.
    pending_[id] = slot;
  }
  // Removes the slot on every way out, so a late reply to an abandoned call finds nothing and is
  // ignored. Its destructor takes mu_, so it has to be declared before the lock further down:
  // locals are destroyed in reverse order, and the lock is released first.
  struct Unregister {
    Conn* c;
    std::int64_t id;
    ~Unregister() {
      std::lock_guard lock(c->mu_);
      c->pending_.erase(id);
    }
  } unregister{this, id};

  std::string frame;
  {
    // Malformed parameters fail here without anything being sent. The id is used up all the same,
    // which leaves a harmless gap in the numbering.
    auto p = nlohmann::json::parse(params, nullptr, false);
    if (p.is_discarded()) return Fail(fmt::format("chromedp: {}: invalid parameters", method));
    // The ordered type writes the keys in the order they are set here; the plain one would sort
    // them by name.
    nlohmann::ordered_json cmd;
    cmd["id"] = id;
    if (!session.empty()) cmd["sessionId"] = session;
    cmd["method"] = method;
    cmd["params"] = std::move(p);
    frame = cmd.dump();
  }
  logging::Trace().Str("method", method).Int("id", id).Msg("chromedp: sending command");
  if (Status w = ws_->Write(frame); !w) {
    // If the connection has closed, the recorded reason says more than the write error that
    // followed from it.
    std::lock_guard lock(mu_);
    if (closed_) return FailWrap("chromedp: connection closed", *closed_);
    return FailWrap("chromedp: write", std::move(w).error());
  }
  std::unique_lock lock(mu_);
  VESKO_RETURN_IF_ERROR(WaitLocked(lock, cancel, [&] { return slot->done; }));
  return std::move(slot->result);
}

// Counts start with the connection and never go down. Read one before triggering an event, then
// hand it to WaitEvent.
std::uint64_t Conn::EventCount(std::string_view session, std::string_view method) {
  std::lock_guard lock(mu_);
  auto it = events_.find(EventKey(session, method));
  return it == events_.end() ? 0 : it->second;
}

// Returns once the count exceeds `seen`. With seen = 2 it returns at the third event, at once if
// that one came before this call, so an event between the two steps is not missed.
Status Conn::WaitEvent(const CancelToken& cancel, std::string_view session, std::string_view method,
                       std::uint64_t seen) {
  const std::string key = EventKey(session, method);
  std::unique_lock lock(mu_);
  return WaitLocked(lock, cancel, [&] {
    auto it = events_.find(key);
    return it != events_.end() && it->second > seen;
  });
}

// Sorts a message by its fields: an integer id makes it a reply, otherwise a method name makes it
// an event. Anything else that is an object is ignored.
void Conn::OnMessage(std::string raw) {
  auto j = nlohmann::json::parse(raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    logging::Warn().Str("data", raw).Msg("chromedp: failed to parse message");
    return;
  }
  std::lock_guard lock(mu_);
  if (auto id = j.find("id"); id != j.end() && id->is_number_integer()) {
    auto it = pending_.find(id->get<std::int64_t>());
    if (it == pending_.end()) return;
    Slot& slot = *it->second;
    // Set ahead of the result, but the waiter cannot see one without the other, since both change
    // under the same lock.
    slot.done = true;
    if (auto err = j.find("error"); err != j.end() && err->is_object()) {
      // An error of {"code": -32000, "message": "No target"} becomes "chromedp: No target
      // (-32000)". Missing fields fall back to "unknown error" and 0.
      const std::string msg = err->value("message", std::string("unknown error"));
      const std::int64_t code = err->value("code", std::int64_t{0});
      slot.result = Fail(fmt::format("chromedp: {} ({})", msg, code));
    } else if (auto res = j.find("result"); res != j.end()) {
      slot.result = res->dump();
    } else {
      // A reply with neither field still gives callers an object they can parse.
      slot.result = std::string("{}");
    }
    // All waiters share one condition variable, so all are woken and each tests its own condition;
    // waking just one could pick the wrong one.
    cv_.notify_all();
    return;
  }
  if (auto method = j.find("method"); method != j.end() && method->is_string()) {
    std::string session;
    if (auto s = j.find("sessionId"); s != j.end() && s->is_string()) session = s->get<std::string>();
    // Only the number of events is kept; their parameters are dropped.
    ++events_[EventKey(session, method->get<std::string>())];
    cv_.notify_all();
  }
}

// Pending slots are left as they are. Their waiters wake, see closed_ and fail with this reason,
// and later calls fail before sending.
void Conn::OnClose(const Error& why) {
  std::lock_guard lock(mu_);
  closed_ = why;
  cv_.notify_all();
}

// --- Allocator and Browser ---

std::vector<std::string> Allocator::Args(const std::string& profileDir) const {
  // {"headless", ""} becomes "--headless" and {"password-store", "basic"} becomes
  // "--password-store=basic".
  std::vector<std::string> args;
  for (const Flag& f : options_.flags) args.push_back(f.value.empty() ? "--" + f.name : "--" + f.name + "=" + f.value);
  args.push_back("--user-data-dir=" + profileDir);
  // Port 0 lets the browser pick a free port, so several can run side by side; Start learns the
  // number from the profile. The about:blank argument opens the tab that NewPage looks for first.
  args.push_back("--remote-debugging-port=0");
  args.push_back("about:blank");
  return args;
}

Result<std::unique_ptr<Browser>> Allocator::Start(const CancelToken& cancel) const {
  if (cancel.Done()) return Fail(*cancel.Err());
  std::string tmpl = TempRoot() + "/vesko-chromedp-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Fail(fmt::format("chromedp: start browser: create profile directory: {}", std::strerror(errno)));
  }
  // From here on every early return destroys the Browser, whose Stop ends the process, joins the
  // thread and removes the profile.
  std::unique_ptr<Browser> b(new Browser());
  b->profile_ = tmpl;

  // The browser keeps its temporary files (shared memory among them) in
  // the profile too, so that removing the profile leaves nothing behind even
  // after the browser was killed. `env` sets that up without a shell and
  // then becomes the browser, in the same process group.
  const std::string tmp = b->profile_ + "/tmp";
  if (::mkdir(tmp.c_str(), 0700) != 0) {
    return Fail(fmt::format("chromedp: start browser: create profile directory: {}", std::strerror(errno)));
  }
  platform::process::Command cmd;
  cmd.program = "env";
  cmd.args = {"TMPDIR=" + tmp, options_.execPath};
  for (std::string& a : Args(b->profile_)) cmd.args.push_back(std::move(a));
  cmd.wait_delay = std::chrono::milliseconds(500);
  // Process lifetime hangs on run_, not on the caller's token, which bounds the start-up alone.
  // The thread captures no pointer to the Browser and reports the end of the process through
  // exit_.
  b->runner_ = std::thread([cmd = std::move(cmd), token = b->run_.token(), exit = b->exit_] {
    Status s = platform::process::Run(token, cmd, "", [](std::string_view) { return Ok(); });
    std::lock_guard lock(exit->mu);
    exit->exited = true;
    exit->status = std::move(s);
  });

  // The browser writes its DevTools port and path into the profile once it
  // listens.
  const std::filesystem::path portFile = std::filesystem::path(b->profile_) / "DevToolsActivePort";
  std::string endpoint;
  while (endpoint.empty()) {
    {
      // Looked at in each round, so a browser that dies during start-up is reported at once
      // instead of being waited for until the token is cancelled.
      std::lock_guard lock(b->exit_->mu);
      if (b->exit_->exited) {
        const std::string why = b->exit_->status ? "exit status 0" : b->exit_->status.error().text();
        return Fail(fmt::format("chromedp: start browser: {}", why));
      }
    }
    std::ifstream in(portFile);
    std::string port, path;
    if (in && std::getline(in, port) && std::getline(in, path) && !port.empty() && path.starts_with("/")) {
      endpoint = "ws://127.0.0.1:" + port + path;
      break;
    }
    if (cancel.WaitFor(kDevtoolsPoll)) return Fail(*cancel.Err());
  }
  VESKO_ASSIGN_OR_RETURN(b->conn_, Conn::Dial(cancel, endpoint));
  return b;
}

Browser::~Browser() { Stop(); }

// The order matters: the process is ended and joined before its profile is removed, or it could go
// on writing there. A second call, such as the destructor's after an explicit one, finds no thread
// to join and no profile path.
void Browser::Stop() {
  run_.Cancel();
  if (runner_.joinable()) runner_.join();
  conn_.reset();
  if (!profile_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(profile_, ec);
    if (ec) {
      // A process of the group may still have been writing: once more.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::filesystem::remove_all(profile_, ec);
    }
    if (ec) logging::Warn().Err(Error(ec.message())).Str("path", profile_).Msg("chromedp: failed to remove browser profile");
    profile_.clear();
  }
}

Result<std::unique_ptr<Page>> Browser::NewPage(const CancelToken& cancel) {
  // The blank tab the browser opened at start serves; a new one only when
  // there is none, which saves starting another renderer.
  std::string targetID;
  VESKO_ASSIGN_OR_RETURN(std::string listed, conn_->Call(cancel, "", "Target.getTargets", "{}"));
  VESKO_ASSIGN_OR_RETURN(nlohmann::json l, DevtoolsParse(listed));
  if (auto infos = l.find("targetInfos"); infos != l.end() && infos->is_array()) {
    for (const nlohmann::json& t : *infos) {
      // A tab with a client attached is passed over, so a second NewPage does not share the tab
      // handed out by the first.
      if (t.is_object() && t.value("type", std::string()) == "page" && !t.value("attached", false)) {
        targetID = t.value("targetId", std::string());
        if (!targetID.empty()) break;
      }
    }
  }
  if (targetID.empty()) {
    VESKO_ASSIGN_OR_RETURN(std::string created, conn_->Call(cancel, "", "Target.createTarget", R"({"url":"about:blank"})"));
    VESKO_ASSIGN_OR_RETURN(nlohmann::json c, DevtoolsParse(created));
    targetID = c.value("targetId", std::string());
    if (targetID.empty()) return Fail("chromedp: Target.createTarget: no target id");
  }
  // With flatten, messages of the tab travel on this same socket and are marked by a sessionId
  // field, the one Call writes and OnMessage reads.
  nlohmann::json attach = {{"targetId", targetID}, {"flatten", true}};
  VESKO_ASSIGN_OR_RETURN(std::string attached, conn_->Call(cancel, "", "Target.attachToTarget", attach.dump()));
  VESKO_ASSIGN_OR_RETURN(nlohmann::json a, DevtoolsParse(attached));
  const std::string session = a.value("sessionId", std::string());
  if (session.empty()) return Fail("chromedp: Target.attachToTarget: no session id");
  std::unique_ptr<Page> p(new Page(conn_.get(), session));
  // Page events tell when a document has loaded; the network domain carries
  // the extra headers and cookies.
  VESKO_RETURN_IF_ERROR(conn_->Call(cancel, session, "Page.enable", "{}"));
  VESKO_RETURN_IF_ERROR(conn_->Call(cancel, session, "Network.enable", "{}"));
  return p;
}

// --- Page ---

Status Page::SetExtraHTTPHeaders(const CancelToken& cancel, const std::map<std::string, std::string>& headers) {
  // Starts as an explicit object so that an empty map is sent as {} and not as null.
  nlohmann::json h = nlohmann::json::object();
  for (const auto& [k, v] : headers) h[k] = v;
  nlohmann::json params = {{"headers", h}};
  VESKO_RETURN_IF_ERROR(conn_->Call(cancel, session_, "Network.setExtraHTTPHeaders", params.dump()));
  return Ok();
}

Status Page::SetCookie(const CancelToken& cancel, std::string_view name, std::string_view value,
                       std::string_view domain, std::string_view path, double expires) {
  nlohmann::ordered_json params;
  params["name"] = name;
  params["value"] = value;
  params["domain"] = domain;
  params["path"] = path;
  // The protocol takes this as seconds since the Unix epoch.
  params["expires"] = expires;
  VESKO_RETURN_IF_ERROR(conn_->Call(cancel, session_, "Network.setCookie", params.dump()));
  return Ok();
}

Status Page::Navigate(const CancelToken& cancel, std::string_view url) {
  // Taken before the command, because the load event may fire before WaitEvent is reached. If the
  // count is 1 here, the wait ends when it reaches 2, so an earlier page's load does not count.
  const std::uint64_t loads = conn_->EventCount(session_, "Page.loadEventFired");
  nlohmann::json params = {{"url", url}};
  VESKO_ASSIGN_OR_RETURN(std::string raw, conn_->Call(cancel, session_, "Page.navigate", params.dump()));
  VESKO_ASSIGN_OR_RETURN(nlohmann::json r, DevtoolsParse(raw));
  // A navigation that fails, say on an unknown host, still gets a successful reply and tells of
  // the failure only in errorText. No load is waited for then.
  if (auto err = r.find("errorText"); err != r.end() && err->is_string() && !err->get<std::string>().empty()) {
    return Fail(fmt::format("chromedp: page load error {}", err->get<std::string>()));
  }
  return conn_->WaitEvent(cancel, session_, "Page.loadEventFired", loads);
}

// Returns the value as JSON text, so a string comes back with its quotes. The console flag makes
// the DevTools console helpers, such as $x, available to the script.
Result<std::string> Page::Evaluate(const CancelToken& cancel, std::string_view script, bool console) {
  nlohmann::ordered_json params;
  params["expression"] = script;
  if (console) {
    params["objectGroup"] = "console";
    params["includeCommandLineAPI"] = true;
  }
  // Asks for the value itself; otherwise objects and arrays would come back as remote handles
  // without their contents.
  params["returnByValue"] = true;
  VESKO_ASSIGN_OR_RETURN(std::string raw, conn_->Call(cancel, session_, "Runtime.evaluate", params.dump()));
  VESKO_ASSIGN_OR_RETURN(nlohmann::json r, DevtoolsParse(raw));
  if (auto ex = r.find("exceptionDetails"); ex != r.end() && ex->is_object()) {
    std::string text = ex->value("text", std::string("exception"));
    // Text "Uncaught" with the description "TypeError: x is null" gives "Uncaught TypeError: x is
    // null".
    if (auto e = ex->find("exception"); e != ex->end() && e->is_object() && e->contains("description")) {
      const auto& d = (*e)["description"];
      if (d.is_string()) text += " " + d.get<std::string>();
    }
    return Fail(fmt::format("chromedp: script exception: {}", text));
  }
  auto res = r.find("result");
  if (res == r.end() || !res->is_object()) return Fail("chromedp: Runtime.evaluate: no result");
  auto value = res->find("value");
  // A script that yields undefined has no value field and is reported like null.
  if (value == res->end()) return std::string("null");
  return value->dump();
}

Result<std::string> Page::EvaluateString(const CancelToken& cancel, std::string_view script, bool console) {
  VESKO_ASSIGN_OR_RETURN(std::string raw, Evaluate(cancel, script, console));
  auto v = nlohmann::json::parse(raw, nullptr, false);
  // Null and undefined end up here too. The quoted result is cut to 100 bytes to keep the message
  // short.
  if (!v.is_string()) return Fail(fmt::format("chromedp: expected a string result, got {}", raw.substr(0, 100)));
  return v.get<std::string>();
}

Result<std::vector<std::string>> Page::EvaluateStrings(const CancelToken& cancel, std::string_view script) {
  VESKO_ASSIGN_OR_RETURN(std::string raw, Evaluate(cancel, script));
  auto v = nlohmann::json::parse(raw, nullptr, false);
  std::vector<std::string> out;
  // An empty array gives an empty list, while a single item that is not a string fails the whole
  // call.
  if (v.is_array()) {
    for (const auto& item : v) {
      if (!item.is_string()) return Fail("chromedp: expected a list of strings");
      out.push_back(item.get<std::string>());
    }
    return out;
  }
  return Fail(fmt::format("chromedp: expected a list of strings, got {}", raw.substr(0, 100)));
}

// Polls until the document is past loading and the selector matches, with no limit but the token.
// The JSON dump turns the selector into a quoted script literal, so quotes inside it do not end
// the string early. A selector with bad syntax makes the script throw, which ends the wait with an
// error.
Status Page::WaitReady(const CancelToken& cancel, std::string_view selector) {
  const std::string script =
      fmt::format("document.readyState !== 'loading' && document.querySelector({}) !== null",
                  nlohmann::json(selector).dump());
  for (;;) {
    VESKO_ASSIGN_OR_RETURN(std::string raw, Evaluate(cancel, script));
    if (raw == "true") return Ok();
    if (cancel.WaitFor(kDevtoolsPoll)) return Fail(*cancel.Err());
  }
}

Result<std::string> Page::ElementProperty(const CancelToken& cancel, std::string_view selector,
                                          std::string_view property) {
  // The script gives null only while no element matches. String() turns every property value into
  // text, even a missing one into "undefined", so the loop below repeats for a missing element and
  // not for a missing property. Doubled braces are how fmt writes single ones.
  const std::string script = fmt::format(
      "(() => {{ const e = document.querySelector({}); return e === null ? null : String(e[{}]); }})()",
      nlohmann::json(selector).dump(), nlohmann::json(property).dump());
  for (;;) {
    VESKO_ASSIGN_OR_RETURN(std::string raw, Evaluate(cancel, script));
    auto v = nlohmann::json::parse(raw, nullptr, false);
    if (v.is_string()) return v.get<std::string>();
    if (cancel.WaitFor(kDevtoolsPoll)) return Fail(*cancel.Err());
  }
}

}  // namespace vesko::server::crawler::chromedp
