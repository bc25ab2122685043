// The companion's own DevTools client: discovery over HTTP, one WebSocket,
// numbered commands answered through one-slot mailboxes, and a queue of the
// events the page monitor handles.
#include <algorithm>
#include <sstream>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/json.h"
#include "cmd/companion/internal.h"

namespace vesko::cmd::companion {

namespace {

// The discovery document is small; anything larger is not one.
constexpr std::int64_t kDiscoveryLimit = 1048576;
// Browsers send whole documents' worth of JSON in one message.
constexpr std::uint64_t kMessageLimit = 64ull << 20;

// Gives "404 Not Found" for 404, and the bare number for a status the table lacks, such as "418".
std::string StatusLine(int status) {
  static const std::map<int, std::string_view> kTexts = {
      {200, "OK"},          {201, "Created"},           {204, "No Content"},         {301, "Moved Permanently"},
      {302, "Found"},       {303, "See Other"},         {304, "Not Modified"},       {307, "Temporary Redirect"},
      {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},      {403, "Forbidden"},
      {404, "Not Found"},   {405, "Method Not Allowed"}, {406, "Not Acceptable"},    {408, "Request Timeout"},
      {410, "Gone"},        {413, "Request Entity Too Large"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"},   {504, "Gateway Timeout"}};
  const auto it = kTexts.find(status);
  return it == kTexts.end() ? std::to_string(status) : fmt::format("{} {}", status, it->second);
}

// Rounds up and never goes below 1 ms, so a short timeout does not turn into zero: 200 µs gives 1
// ms, 1.5 ms gives 2 ms, and zero or a negative duration gives 1 ms.
std::chrono::milliseconds Millis(nanoseconds d) {
  return std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(d));
}

}  // namespace

std::string HTTPStatusLine(int status) { return StatusLine(status); }

// CDPClient::OnMessage drops each event whose name is not matched here exactly, so a handler for a
// further event needs its name in this list first.
bool IsMonitoredEvent(std::string_view method) {
  static constexpr std::string_view kEvents[] = {
      "Page.frameNavigated",     "Page.lifecycleEvent",     "Page.loadEventFired",
      "Page.navigatedWithinDocument", "Runtime.bindingCalled", "Target.targetCreated",
      "Target.targetInfoChanged", "Target.targetCrashed",   "Target.targetDestroyed",
      "Target.detachedFromTarget"};
  for (std::string_view e : kEvents) {
    if (e == method) return true;
  }
  return false;
}

// Decodes answers and events alike. An absent or null field leaves the member at its initial value
// and unknown fields are ignored, but a known field of the wrong type fails the whole message,
// which OnMessage treats as the end of the connection.
Result<RPCMessage> DecodeRPCMessage(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return Fail(std::move(parsed).error());
  nlohmann::json& j = *parsed;
  if (!j.is_object()) return Fail(fmt::format("cannot read {} as a message object", std::string(j.type_name())));
  RPCMessage m;
  const auto field = [&](const char* key) -> nlohmann::json* {
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? nullptr : &*it;
  };
  if (auto* id = field("id")) {
    // A number written as 1.0 is a float to the parser and is refused too.
    if (!id->is_number_integer()) return Fail("field \"id\" is not an integer");
    m.id = id->get<std::int64_t>();
  }
  if (auto* method = field("method")) {
    if (!method->is_string()) return Fail("field \"method\" is not a string");
    m.method = method->get<std::string>();
  }
  if (auto* session = field("sessionId")) {
    if (!session->is_string()) return Fail("field \"sessionId\" is not a string");
    m.sessionId = session->get<std::string>();
  }
  // Moved out of the parsed tree, since params and results can be large; nothing reads these two
  // keys afterwards.
  if (auto* params = field("params")) m.params = std::move(*params);
  if (auto* result = field("result")) m.result = std::move(*result);
  if (auto* error = field("error")) {
    if (!error->is_object()) return Fail("field \"error\" is not an object");
    // The presence of the object decides, so an empty error object still counts as a failed
    // command.
    m.hasError = true;
    if (auto it = error->find("code"); it != error->end() && !it->is_null()) {
      if (!it->is_number_integer()) return Fail("field \"error.code\" is not an integer");
      m.errorCode = it->get<std::int64_t>();
    }
    if (auto it = error->find("message"); it != error->end() && !it->is_null()) {
      if (!it->is_string()) return Fail("field \"error.message\" is not a string");
      m.errorMessage = it->get<std::string>();
    }
  }
  return m;
}

// Does not announce messages already queued; they wait for the next Push or for a caller of
// TryPop.
void EventQueue::SetNotify(std::function<void()> notify) {
  std::lock_guard lock(mu_);
  notify_ = std::move(notify);
}

void EventQueue::Push(RPCMessage message) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(message));
    // Copied under the lock and called after it is released, so the callback may use the queue
    // itself without a deadlock. A callback that has just been replaced can therefore still run
    // once more.
    notify = notify_;
  }
  if (notify) notify();
}

// Takes the oldest message and never waits; an empty queue gives nullopt.
std::optional<RPCMessage> EventQueue::TryPop() {
  std::lock_guard lock(mu_);
  if (pending_.empty()) return std::nullopt;
  RPCMessage m = std::move(pending_.front());
  pending_.pop_front();
  // A fresh deque gives back storage that a burst of events may have left behind; popping alone
  // need not do so.
  if (pending_.empty()) std::deque<RPCMessage>().swap(pending_);
  return m;
}

// Keeps path and query of the reported URL but takes scheme, host and port from the endpoint the
// caller reached, as the browser may know itself by another address. A reported ws URL on port
// 9222, with an https endpoint that names no port, becomes wss on the endpoint's host without a
// port.
Result<std::string> NormalizeWebSocketURL(std::string_view reported, const boost::urls::url& endpoint) {
  auto parsed = boost::urls::parse_uri_reference(reported);
  if (!parsed) return Fail(fmt::format("invalid DevTools WebSocket URL: {}", parsed.error().message()));
  boost::urls::url u(*parsed);
  std::string scheme(u.scheme());
  // The parser also accepts relative references; they have no scheme and end here.
  if (scheme != "ws" && scheme != "wss") return Fail("devtools WebSocket URL must use WS or WSS");
  std::string endpointScheme(endpoint.scheme());
  // Schemes ignore case, so "HTTPS" has to lead to wss as well. The cast is needed because tolower
  // is undefined for negative values.
  for (char& c : endpointScheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  u.set_scheme(endpointScheme == "https" ? "wss" : "ws");
  u.set_encoded_host(endpoint.encoded_host());
  if (endpoint.has_port()) {
    u.set_port(endpoint.port());
  } else {
    // Otherwise the browser's reported port would stay next to the endpoint's host.
    u.remove_port();
  }
  u.remove_userinfo();
  u.remove_fragment();
  return std::string(u.buffer());
}

Result<std::string> BrowserWebSocketURL(const CancelToken& ctx, const boost::urls::url& endpoint,
                                        nanoseconds requestTimeout) {
  boost::urls::url u = endpoint;
  // Replaces the endpoint's path and does not append to it.
  u.set_path("/json/version");
  u.remove_query();
  u.remove_fragment();
  platform::http::ClientOptions copts;
  copts.timeout = Millis(requestTimeout);
  auto http = platform::http::Client::New(copts);
  if (!http) return FailWrap("create DevTools discovery request", std::move(http).error());
  platform::http::Request req;
  req.url = std::string(u.buffer());
  // A redirect is reported as an error, such as "HTTP 302 Found", and not followed to another
  // place.
  req.follow_redirects = false;
  req.max_body = kDiscoveryLimit;
  req.max_error_body = 0;
  auto resp = http->Do(ctx, req);
  if (!resp) return FailWrap("read DevTools version", std::move(resp).error());
  if (resp->status != 200) return Fail("read DevTools version: HTTP " + StatusLine(resp->status));
  // The first JSON value of the (limited) body; anything after it is ignored.
  nlohmann::json doc;
  if (!JsonDepthWithin(resp->body)) return Fail(fmt::format("decode DevTools version: {}", kJsonTooDeep));
  try {
    // Reading from a stream stops after one value, where json::parse would reject the text behind
    // it.
    std::istringstream in(resp->body);
    in >> doc;
  } catch (const nlohmann::json::exception& e) {
    return Fail(fmt::format("decode DevTools version: {}", e.what()));
  }
  std::string reported;
  // A null document and a missing, null or empty URL all reach the "no browser WebSocket URL"
  // error below; other wrong types are decoding errors.
  if (doc.is_object()) {
    auto it = doc.find("webSocketDebuggerUrl");
    if (it != doc.end() && !it->is_null()) {
      if (!it->is_string()) return Fail("decode DevTools version: field \"webSocketDebuggerUrl\" is not a string");
      reported = it->get<std::string>();
    }
  } else if (!doc.is_null()) {
    return Fail(fmt::format("decode DevTools version: cannot read {} as the version document",
                            std::string(doc.type_name())));
  }
  if (reported.empty()) return Fail("devtools version response has no browser WebSocket URL");
  return NormalizeWebSocketURL(reported, endpoint);
}

// Discovery and the WebSocket handshake each get the full requestTimeout, so together they may
// take about twice as long; `ctx` covers both.
Result<std::shared_ptr<CDPClient>> CDPClient::Dial(const CancelToken& ctx, const boost::urls::url& endpoint,
                                                   nanoseconds requestTimeout) {
  VESKO_ASSIGN_OR_RETURN(const std::string wsURL, BrowserWebSocketURL(ctx, endpoint, requestTimeout));
  platform::wsclient::DialOptions dopts;
  dopts.timeout = Millis(requestTimeout);
  auto conn = platform::wsclient::Conn::Dial(ctx, wsURL, dopts);
  if (!conn) {
    // The line is non-empty when the server answered the handshake with an HTTP status, which then
    // goes into the message; the original error stays attached as the cause.
    const std::string line = platform::wsclient::RefusedStatusLine(conn.error());
    if (!line.empty()) {
      return vesko::Fail(Error::WithCause(
          fmt::format("connect to DevTools WebSocket: HTTP {}: {}", line, conn.error().text()), conn.error()));
    }
    return FailWrap("connect to DevTools WebSocket", std::move(conn).error());
  }
  std::shared_ptr<CDPClient> c(new CDPClient());
  c->conn_ = std::move(*conn);
  // Set before Start, so that the limit holds from the first message on.
  c->conn_->SetReadLimit(kMessageLimit);
  // The reading thread ends before the client does: its destructor closes
  // the connection, which joins the thread.
  CDPClient* self = c.get();
  // The callbacks hold a plain pointer: a shared_ptr kept by the connection, which the client
  // owns, would form a cycle and the destructor would never run.
  c->conn_->Start([self](std::string message) { self->OnMessage(std::move(message)); },
                  [self](const Error& why) { self->Fail(Error::Wrap("read DevTools message", why)); });
  return c;
}

// Closes in the destructor's body, while the mutexes and the queue still exist, because the
// reading thread may be using them until it is joined.
CDPClient::~CDPClient() {
  if (conn_) (void)conn_->Close();
}

// Runs on the reading thread. A non-zero id marks an answer and goes to the Call waiting for it;
// the rest are events. A message that cannot be decoded ends the connection for all callers.
void CDPClient::OnMessage(std::string message) {
  auto m = DecodeRPCMessage(message);
  if (!m) {
    Fail(Error::Wrap("decode DevTools message", std::move(m).error()));
    return;
  }
  if (m->id != 0) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(pendingMu_);
      auto it = pending_.find(m->id);
      if (it == pending_.end()) return;  // nobody waits for it any more
      // The shared slot outlives its map entry, so a Call that gives up right now does no harm.
      // pendingMu_ is released before the slot is locked.
      slot = it->second;
    }
    std::lock_guard lock(slot->mu);
    slot->response = std::move(*m);
    slot->cv.notify_all();
    return;
  }
  if (IsMonitoredEvent(m->method)) events_.Push(std::move(*m));
}

// The first cause wins and later ones are dropped: a Close after a read error leaves the read
// error in place.
void CDPClient::Fail(Error cause) {
  std::call_once(closeOnce_, [&] {
    {
      std::lock_guard lock(errMu_);
      // Stored before done_ is cancelled, so that whoever sees the end also finds its cause in
      // ConnectionError.
      err_ = std::move(cause);
    }
    done_.Cancel();
    // Closing from the reading thread itself would wait for that thread:
    // the connection is closed by whoever drops or closes the client.
    std::lock_guard lock(pendingMu_);
    // Wakes the waiting calls but erases nothing, as each Call removes its own entry. The slot's
    // lock keeps the wake-up from falling between a waiter's check and its wait.
    for (auto& [id, slot] : pending_) {
      std::lock_guard l(slot->mu);
      slot->cv.notify_all();
    }
  });
}

// Records the cause first, so waiting calls report the close and not the read error it may bring
// about. Not for the reading thread, which this would wait for.
void CDPClient::Close() {
  Fail(Error("devtools connection closed"));
  if (conn_) (void)conn_->Close();
}

Error CDPClient::ConnectionError() {
  std::lock_guard lock(errMu_);
  return err_ ? *err_ : Error("devtools connection closed");
}

// Sends one command and blocks until its answer, the end of `ctx` or the end of the connection.
// `*result` is written only on success with a non-empty object; otherwise it keeps what the caller
// put there.
Status CDPClient::Call(const CancelToken& ctx, std::string_view method, const nlohmann::json& params,
                       std::string_view session, nlohmann::json* result) {
  // Must not be 0, which OnMessage takes for an event.
  const std::int64_t id = ++nextID_;
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(pendingMu_);
    // Registered before the write, because the answer can arrive on the reading thread before
    // Write returns and would be dropped without an entry.
    pending_[id] = slot;
  }
  // Removes the entry on every way out, so a late answer finds nobody. Being declared before the
  // slot's lock, it is destroyed after it; taking pendingMu_ with the slot locked would reverse
  // the order used in Fail and could deadlock.
  struct Unregister {
    CDPClient* c;
    std::int64_t id;
    ~Unregister() {
      std::lock_guard lock(c->pendingMu_);
      c->pending_.erase(id);
    }
  } unregister{this, id};

  nlohmann::ordered_json req;
  req["id"] = id;
  req["method"] = std::string(method);
  if (!params.is_null()) req["params"] = params;
  if (!session.empty()) req["sessionId"] = std::string(session);
  std::string text;
  // dump throws on strings that are not valid UTF-8.
  try {
    text = req.dump();
  } catch (const nlohmann::json::exception& e) {
    return vesko::Fail(fmt::format("encode {} request: {}", method, e.what()));
  }
  if (Done().Done()) return vesko::Fail(ConnectionError());
  // A failed write ends the connection for all calls. If it had already ended for another reason,
  // that earlier cause is returned.
  if (auto w = conn_->Write(text); !w) {
    Fail(Error::Wrap(fmt::format("write {} request", method), std::move(w).error()));
    return vesko::Fail(ConnectionError());
  }

  // Waits for the answer, the caller's end or the connection's end.
  const CancelToken done = Done();
  auto wake = [&slot] {
    std::lock_guard l(slot->mu);
    slot->cv.notify_all();
  };
  // Both registrations come before this thread locks the slot, since `wake` takes the same lock.
  auto ctxReg = ctx.OnCancel(wake);
  auto doneReg = done.OnCancel(wake);
  std::unique_lock lock(slot->mu);
  for (;;) {
    // Looked at first, so an answer that has arrived counts even if the caller or the connection
    // ended at the same moment.
    if (slot->response) break;
    if (ctx.Done()) return vesko::Fail(*ctx.Err());
    if (done.Done()) {
      lock.unlock();
      return vesko::Fail(ConnectionError());
    }
    // Deadlines fire no callbacks: look at the clock now and then.
    if (auto deadline = ctx.Deadline()) {
      // With 50 ms left it waits at most 50 ms, with 5 s left 200 ms at a time. A timeout or a
      // spurious wake-up simply repeats the checks.
      slot->cv.wait_until(lock, std::min(*deadline, Clock::now() + std::chrono::milliseconds(200)));
    } else {
      slot->cv.wait_for(lock, std::chrono::milliseconds(200));
    }
  }
  RPCMessage m = std::move(*slot->response);
  lock.unlock();
  // An error takes precedence over a result in the same message; code 5 with message "gone" gives
  // "devtools error 5: gone".
  if (m.hasError) {
    return vesko::Fail(Error(fmt::format("devtools error {}: {}", m.errorCode, m.errorMessage)));
  }
  // Null and {} both mean there is nothing to hand over. An array or a number is an error, but
  // only when the caller asked for a result.
  if (result != nullptr && !m.result.is_null() && !(m.result.is_object() && m.result.empty())) {
    if (!m.result.is_object()) {
      return vesko::Fail(fmt::format("decode {} response: cannot read {} as the result object", method,
                                     std::string(m.result.type_name())));
    }
    *result = std::move(m.result);
  }
  return Ok();
}

}  // namespace vesko::cmd::companion
