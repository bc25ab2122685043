// The search channel of the screen: one WebSocket to the server's /search
// endpoint, a query frame written for every change of the query and one
// result frame read back for each. The connection's reading runs on the
// WebSocket client's own I/O thread and reaches the update loop only through
// a small event channel; frames are written by the connection's writer
// thread in the order the loop queued them.
#ifndef VESKO_CMD_TUI_SCREEN_NETWORK_H_
#define VESKO_CMD_TUI_SCREEN_NETWORK_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/cancel.h"
#include "base/error.h"
#include "cmd/tui/screen/model.h"

namespace vesko::platform::wsclient {
class Conn;
}

namespace vesko::cmd::tui::screen {

// A bounded queue of events from the reader threads to the update loop.
class EventChannel {
 public:
  explicit EventChannel(std::size_t capacity) : capacity_(capacity) {}
  // Waits for room; false (and nothing queued) when `done` ends first.
  bool Put(Msg m, const CancelToken& done);
  // Waits for an event; none when `done` ends first.
  std::optional<Msg> Take(const CancelToken& done);
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Msg> events_;
  std::size_t capacity_;
};

// One open search connection. Result frames become ResultsMsg events, the
// end of the connection one WsDisconnectedMsg; then the connection closes.
class SearchConn {
 public:
  ~SearchConn();
  SearchConn(const SearchConn&) = delete;
  SearchConn& operator=(const SearchConn&) = delete;

  // Queues one text frame; frames are written one at a time in queue order.
  void Send(std::string frame);
  // Ends the connection (also when `done` ends); idempotent.
  void Stop();

 private:
  friend Result<std::shared_ptr<SearchConn>> DialSearchConn(std::string_view, std::string_view, std::string_view,
                                                            const CancelToken&, std::shared_ptr<EventChannel>);
  SearchConn() = default;
  void WriterLoop();

  std::unique_ptr<platform::wsclient::Conn> conn_;
  CancelToken done_;
  std::shared_ptr<EventChannel> ch_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> frames_;
  bool stop_ = false;
  CancelRegistration on_done_;
  std::thread writer_;
};

// Dials `ws_url` with the handshake headers Origin (the base URL) and, when
// `token` is not empty, X-Access-Token, then starts reading into `ch`.
Result<std::shared_ptr<SearchConn>> DialSearchConn(std::string_view base_url, std::string_view token,
                                                   std::string_view ws_url, const CancelToken& done,
                                                   std::shared_ptr<EventChannel> ch);

// The command that dials and results in WsConnectedMsg or WsDisconnectedMsg.
Cmd ConnectWebSocket(std::string base_url, std::string token, std::string ws_url, CancelToken done,
                     std::shared_ptr<EventChannel> ch);
// The command whose message is the next event of `ch` (none once `done`).
Cmd ListenToWebSocket(std::shared_ptr<EventChannel> ch, CancelToken done);
// The command that queues `frame` on `conn` when `ready` and `conn` is set.
Cmd Search(bool ready, std::shared_ptr<SearchConn> conn, std::string frame);

// A result frame decoded into a new record.
Result<client::SearchResults> decodeResults(std::string_view bytes);

// The query frame of the model's current state for the trimmed `text`:
// {"text","highlight":"tui","limit"} and, when set, "sort",
// "semantic_enabled", "semantic_threshold", "semantic_weight".
std::string QueryFrame(std::string_view text, const Model& m);

}  // namespace vesko::cmd::tui::screen

#endif  // VESKO_CMD_TUI_SCREEN_NETWORK_H_
