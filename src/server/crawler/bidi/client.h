// A WebDriver BiDi connection: commands go out with ids from 1, replies
// meet their commands by id, events go to the owner's handler.
//
// One reading thread (the WebSocket connection's) delivers replies and
// events; commands may be sent from any thread.
#ifndef VESKO_SERVER_CRAWLER_BIDI_CLIENT_H_
#define VESKO_SERVER_CRAWLER_BIDI_CLIENT_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "platform/wsclient/wsclient.h"

namespace vesko::server::crawler::bidi {

// The largest message read from the browser: it bounds the largest page.
inline constexpr std::uint64_t kMaxMessageBytes = 100 * 1024 * 1024;

class Client {
 public:
  // Receives each event's method and the whole raw message, on the reading
  // thread.
  using EventHandler = std::function<void(std::string_view method, std::string_view message)>;

  // Connects to the browser's socket and starts reading. The error is the
  // WebSocket client's.
  static Result<std::unique_ptr<Client>> Dial(std::string_view url, EventHandler on_event);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `method` with `params` (a JSON object's text) and waits for the
  // reply; returns the raw JSON of its "result" member. Errors: "bidi:
  // <error>: <message>" from the browser, "bidi: marshal command: ...",
  // "bidi: write: ...", "bidi: read error: ..." when the connection fails
  // while waiting, "bidi: connection closed while waiting for response"
  // after it failed, or the token's error.
  Result<std::string> Call(const CancelToken& cancel, std::string_view method, std::string_view params);

  // Closes the connection (which ends the reading thread).
  Status Close();

 private:
  struct Slot {
    std::optional<Result<std::string>> result;
  };

  explicit Client(EventHandler on_event) : on_event_(std::move(on_event)) {}
  void OnMessage(std::string message);
  void OnClose(const Error& why);

  EventHandler on_event_;
  std::unique_ptr<platform::wsclient::Conn> conn_;
  std::mutex mu_;  // guards next_id_, pending_ and done_
  std::condition_variable cv_;
  std::int64_t next_id_ = 0;
  std::map<std::int64_t, std::shared_ptr<Slot>> pending_;
  bool done_ = false;  // reading has ended
};

}  // namespace vesko::server::crawler::bidi

#endif  // VESKO_SERVER_CRAWLER_BIDI_CLIENT_H_
