// A WebSocket client (ws:// and wss://) for talking to programs such as
// browsers over their remote-control sockets.
//
//   auto conn = wsclient::Conn::Dial(cancel, "ws://127.0.0.1:9222/session");
//   (*conn)->SetReadLimit(100 << 20);
//   (*conn)->Start([](std::string msg) { ... }, [](const Error& why) { ... });
//   (*conn)->Write(R"({"id":1})");
//   (*conn)->Close();
//
// Every connection has one thread of its own that reads messages and hands
// them to the caller's callback in order; writes may come from any thread
// and are sent one at a time.
#ifndef VESKO_PLATFORM_WSCLIENT_WSCLIENT_H_
#define VESKO_PLATFORM_WSCLIENT_WSCLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace vesko::platform::wsclient {

struct DialOptions {
  // The longest the connection and the opening handshake may take, besides
  // the caller's cancellation token.
  std::chrono::milliseconds timeout{30'000};
  // Extra header fields of the opening handshake ("Origin", a token, ...),
  // sent in this order after the User-Agent.
  std::vector<std::pair<std::string, std::string>> headers;
};

// The code prefix of a declined upgrade's error; the status follows.
inline constexpr std::string_view kRefusedCodePrefix = "websocket_refused_";

// The HTTP status with which the server declined the upgrade, or 0 when the
// error is of another kind.
int RefusedStatus(const Error& err);
// The status line of that answer without its protocol ("404 Not Found"),
// or empty when the error is of another kind.
std::string RefusedStatusLine(const Error& err);

class Conn {
 public:
  // Receives each whole message (text or binary), on the reading thread.
  using OnMessage = std::function<void(std::string message)>;
  // Called once, on the reading thread, when reading has ended; `why` says
  // how (a closed connection, a message over the limit, ...).
  using OnClose = std::function<void(const Error& why)>;

  // Connects to a "ws://" or "wss://" URL (TLS with the system's trusted
  // certificates and host-name checking) and completes the opening
  // handshake. Errors: "websocket: invalid URL <quoted>: <why>",
  // "websocket: unsupported scheme <quoted>", "websocket: dial <host:port>: <why>".
  // A server that answers the upgrade request with another status gives
  // "websocket: dial <host:port>: handshake: the server answered <status>
  // <reason>", whose status RefusedStatus and RefusedStatusLine read.
  static Result<std::unique_ptr<Conn>> Dial(const CancelToken& cancel, std::string_view url,
                                            const DialOptions& options = {});

  virtual ~Conn() = default;

  // The largest incoming message; a larger one ends the connection. Set it
  // before Start.
  virtual void SetReadLimit(std::uint64_t bytes) = 0;
  // Starts the reading thread; call once.
  virtual void Start(OnMessage on_message, OnClose on_close) = 0;
  // Sends one text message and waits until it is written. Errors:
  // "websocket: write: <why>", "websocket: connection closed".
  virtual Status Write(std::string_view text) = 0;
  // Sends a normal close, waits a short while for the peer's answer, then
  // drops the connection and joins the reading thread. Safe to call more
  // than once; only the first call reports an error.
  virtual Status Close() = 0;
};

}  // namespace vesko::platform::wsclient

#endif  // VESKO_PLATFORM_WSCLIENT_WSCLIENT_H_
