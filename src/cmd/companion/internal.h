// The pieces of the companion: its small DevTools client, the validated
// options, the per-connection page monitor and the extraction of one page.
// Shared by the package's files and its tests.
#ifndef VESKO_CMD_COMPANION_INTERNAL_H_
#define VESKO_CMD_COMPANION_INTERNAL_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "base/cancel.h"
#include "base/error.h"
#include "cmd/companion/companion.h"
#include "platform/http/client.h"
#include "platform/wsclient/wsclient.h"

namespace vesko::cmd::companion {

using Clock = std::chrono::steady_clock;

// ---- DevTools client -------------------------------------------------------

// One message from the browser: a response (id non-zero) or an event.
struct RPCMessage {
  std::int64_t id = 0;
  std::string method;
  nlohmann::json params;  // null when absent
  nlohmann::json result;  // null when absent
  bool hasError = false;
  std::int64_t errorCode = 0;
  std::string errorMessage;
  std::string sessionId;
};

// Reads one message; fails when it is not JSON of that shape.
Result<RPCMessage> DecodeRPCMessage(std::string_view text);
// The ten events the companion handles.
bool IsMonitoredEvent(std::string_view method);

// Events for one consumer, in arrival order, never dropped once queued;
// pushing never waits. `notify` (set before the first push) is called after
// every push, so that a consumer waiting on several sources wakes up.
class EventQueue {
 public:
  void SetNotify(std::function<void()> notify);
  void Push(RPCMessage message);
  std::optional<RPCMessage> TryPop();

 private:
  std::mutex mu_;
  std::deque<RPCMessage> pending_;
  std::function<void()> notify_;
};

// "404 Not Found": the status and its usual reason.
std::string HTTPStatusLine(int status);

// The browser-level WebSocket address from the endpoint's discovery
// document, dialled at the endpoint's own host and port.
Result<std::string> BrowserWebSocketURL(const CancelToken& ctx, const boost::urls::url& endpoint,
                                        nanoseconds requestTimeout);
// The reported address with the endpoint's host and port, and "wss" when
// the endpoint uses https.
Result<std::string> NormalizeWebSocketURL(std::string_view reported, const boost::urls::url& endpoint);

// One DevTools connection. Any failure ends it for good.
class CDPClient {
 public:
  static Result<std::shared_ptr<CDPClient>> Dial(const CancelToken& ctx, const boost::urls::url& endpoint,
                                                 nanoseconds requestTimeout);
  ~CDPClient();
  CDPClient(const CDPClient&) = delete;
  CDPClient& operator=(const CDPClient&) = delete;

  // Sends `method` (with `params` unless null) to the browser (empty
  // `session`) or to an attached target and waits for its answer, whose
  // result is decoded into `result` when given. Safe from several threads.
  Status Call(const CancelToken& ctx, std::string_view method, const nlohmann::json& params,
              std::string_view session, nlohmann::json* result = nullptr);
  // Ends the connection with "devtools connection closed".
  void Close();
  // The first recorded failure, or "devtools connection closed".
  Error ConnectionError();
  // Cancelled once the connection is over.
  CancelToken Done() const { return done_.token(); }
  EventQueue& events() { return events_; }

 private:
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<RPCMessage> response;
  };
  CDPClient() = default;
  void Fail(Error cause);
  void OnMessage(std::string message);

  std::unique_ptr<platform::wsclient::Conn> conn_;
  std::atomic<std::int64_t> nextID_{0};
  std::mutex pendingMu_;
  std::map<std::int64_t, std::shared_ptr<Slot>> pending_;
  EventQueue events_;
  CancelSource done_;
  std::once_flag closeOnce_;
  std::mutex errMu_;
  std::optional<Error> err_;
};

// ---- options ---------------------------------------------------------------

struct NormalizedOptions {
  boost::urls::url devToolsURL;
  boost::urls::url veskoURL;  // path ends in "/", no query, no fragment
  std::string label;
  nanoseconds initialDelay{}, debounce{}, maxWait{}, retryDelay{}, reconnectDelay{}, commandTimeout{},
      requestTimeout{};
  std::int64_t maxFaviconBytes = 0;
  std::string userAgent;
};

Result<NormalizedOptions> NormalizeOptions(const Options& o);
Result<boost::urls::url> ParseHTTPURL(std::string_view kind, std::string_view text);
bool IsLoopbackHost(std::string_view host);

// ---- pages -----------------------------------------------------------------

// Same scheme and host (any letter case) and the same effective port.
bool SameOrigin(const boost::urls::url_view_base& a, const boost::urls::url_view_base& b);
std::string EffectivePort(const boost::urls::url_view_base& u);

// What the extraction script returns.
struct PageData {
  std::string title, text, url, html, faviconURL, favicon, label;
};
// SHA-256 over URL, a zero byte and HTML, as 64 lower-case hex digits.
std::string PageFingerprint(const PageData& page);
// The media type of favicon bytes by their signature, else the generic
// binary or text type.
std::string SniffFaviconType(std::string_view bytes);

struct ExtractionResult {
  std::string sessionID;
  std::string url;
  std::string fingerprint;
  int statusCode = 0;
  bool unchanged = false;
  bool ignored = false;
  std::optional<Error> err;
};

// The page observer script for a binding name; the extraction script.
std::string MutationObserverSource(std::string_view bindingName);
extern const std::string_view kExtractionScript;

class Monitor;

// The companion: options, the favicon client and the submitter; runs the
// connection loop.
class Companion {
 public:
  Companion(NormalizedOptions options, DocumentSubmitter* submitter);

  // Connects again and again until `ctx` ends; returns its error.
  Status RunLoop(const CancelToken& ctx);
  // One connection, from dialling to its end: why it ended.
  Error RunConnection(const CancelToken& ctx);

  ExtractionResult ExtractAndSubmit(const CancelToken& ctx, Monitor& monitor, const std::string& sessionID,
                                    const std::string& lastFingerprint);
  bool IsVeskoPage(const boost::urls::url_view_base& u) const;
  // The status and the error of handing `page` to the server.
  std::pair<int, std::optional<Error>> Submit(const PageData& page);
  Result<std::string> DownloadFavicon(const CancelToken& ctx, const boost::urls::url_view_base& pageURL,
                                      std::string_view faviconURL);

  const NormalizedOptions& options() const { return options_; }

 private:
  NormalizedOptions options_;
  std::optional<platform::http::Client> faviconClient_;
  std::optional<Error> faviconClientError_;
  DocumentSubmitter* submitter_;
};

// ---- page monitor ----------------------------------------------------------

struct PageState {
  std::string targetID, sessionID, url;
  bool timer = false;  // a timer is pending
  std::uint64_t timerGeneration = 0;
  Clock::time_point timerDue{};
  bool timerPriority = false;
  Clock::time_point updateStarted{};  // epoch: none
  bool extracting = false;
  bool pending = false;
  std::string lastFingerprint;
};

// One per connection: attaches to every page target, schedules each page's
// reads and runs them. Only the event loop's thread touches the pages; the
// timers are deadlines the loop waits for.
class Monitor {
 public:
  Monitor(Companion& companion, std::shared_ptr<CDPClient> client, std::string bindingName, CancelToken connCtx);
  ~Monitor();

  Status Initialize();
  // Until the client or the connection context ends: its error.
  Error EventLoop();
  void Stop();

  // The client's Call with the command time-out.
  Status Call(const CancelToken& ctx, std::string_view method, const nlohmann::json& params,
              std::string_view session, nlohmann::json* result = nullptr);
  Result<std::int64_t> IsolatedExecutionContext(const CancelToken& ctx, const std::string& sessionID);

  // Scheduling, public for the tests.
  void HandleEvent(const RPCMessage& event);
  void HandleExtractionDue(const std::string& sessionID, std::uint64_t generation);
  void HandleExtractionResult(ExtractionResult result);
  PageState* Page(const std::string& sessionID);
  const std::string& bindingName() const { return bindingName_; }

 private:
  Status Attach(const std::string& targetID, const std::string& type, const std::string& url);
  Status ConfigurePage(PageState& page);
  void ScheduleInitial(PageState& page);
  void ScheduleUpdate(PageState& page);
  void ScheduleAfter(PageState& page, nanoseconds d);
  void ScheduleAt(PageState& page, Clock::time_point due, bool priority);
  void RemoveTarget(const std::string& targetID);
  void FireDueTimers();
  void ReapTasks(bool all);
  void Wake();

  Companion& companion_;
  std::shared_ptr<CDPClient> client_;
  std::string bindingName_;
  CancelToken connCtx_;
  std::map<std::string, PageState> pages_;
  std::map<std::string, std::string> targets_;

  // Where the extraction tasks report, and what wakes the loop.
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t wakes_ = 0;
  std::deque<ExtractionResult> results_;
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<Task> tasks_;
  CancelRegistration doneReg_, ctxReg_;
};

}  // namespace vesko::cmd::companion

#endif  // VESKO_CMD_COMPANION_INTERNAL_H_
