// The HTTP/1.1 and WebSocket server layer: listeners on TCP or Unix
// sockets, asynchronous socket I/O on a few I/O threads, each request's
// handler on a task of its own, the read and write time-outs, request
// bodies read before the handler runs when they are small (larger ones,
// and those sent after "Expect: 100-continue", only when the handler reads,
// so that it can refuse them before any byte is read), WebSocket takeover,
// and graceful shutdown.
//
// Handlers see only the types of this header; the transport library stays
// inside the package's .cc files.
#ifndef VESKO_PLATFORM_HTTPD_HTTPD_H_
#define VESKO_PLATFORM_HTTPD_HTTPD_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace vesko::platform::httpd {

// Header fields in the order they were given; names compare without regard
// to letter case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or empty text.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every field of `name` by one field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }

  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// The body of a request. A body of at most Options::buffered_body_bytes
// has been read (asynchronously, holding no thread) before the handler runs,
// and reading it costs no waiting; the rest of a larger one is read when the
// handler asks, blocking the handler's own task only.
class Body {
 public:
  virtual ~Body() = default;
  // Reads up to `n` bytes into `buf`; 0 at the end of the body. Fails when
  // the connection fails or the read time-out passes.
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

// One incoming request.
struct Request {
  std::string method;
  // The request target exactly as the client sent it.
  std::string target;
  // The target's path, percent-decoded, and its query without the "?".
  std::string path;
  std::string raw_query;
  Headers headers;
  // The declared Content-Length; none for a chunked body or no declaration.
  std::optional<std::uint64_t> content_length;
  // The address of the peer ("127.0.0.1:53412"; empty for Unix sockets).
  std::string remote_address;
  // The body; never null. A request without a body reads 0 at once.
  Body* body = nullptr;
  // The connection's base context (Options::base_context).
  CancelToken context;
  // The request's own cancellation: ends with the base context, and when
  // the client closes the connection (or resets it) while the request is
  // being handled and its body has been read. Work that only makes sense
  // while someone waits for the answer follows this one.
  CancelToken request_context;
  // The value the listener's server carries for every connection
  // (Options::connection_value).
  std::shared_ptr<void> connection_value;

  // Values attached to the request by the layers it passes, under the
  // address of a key object of the layer that defines them.
  void SetValue(const void* key, std::shared_ptr<void> value);
  std::shared_ptr<void> Value(const void* key) const;

 private:
  std::vector<std::pair<const void*, std::shared_ptr<void>>> values_;
};

// A WebSocket connection taken over from an HTTP request. Messages arrive
// and leave asynchronously: no thread waits while the peer is silent or
// slow to read.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Starts reading. `on_message` runs on a handler task, one message at a
  // time in order; the next message is read once the messages sent while
  // handling this one are written. `on_close` runs once when the connection
  // has ended (the peer closed, a failure, or Close), with the failure if
  // there was one; a peer's close frame, and the connection failing after
  // it, is no failure. A failed write is reported as ErrWebSocketWrite.
  virtual void Start(std::function<void(std::string message)> on_message,
                     std::function<void(std::optional<Error>)> on_close) = 0;
  // Queues one text message and returns at once; fails only when the
  // connection has already ended. A message that cannot be written within
  // Options::write_timeout (the peer stopped reading) ends the connection.
  virtual Status Send(std::string_view text) = 0;
  // Send, and `done` runs once the message has been written, or will never
  // be (the connection ended first, or Send failed): what the sender keeps
  // for the message's sake can go then.
  virtual Status Send(std::string_view text, std::function<void()> done) = 0;
  // Starts the closing handshake (or ends the connection); idempotent.
  virtual void Close() = 0;
  // Ends once the connection has ended, or its peer has left: closed or
  // reset its side, or sent its close frame, while a message was being
  // handled. Work for the peer's messages can stop then.
  virtual CancelToken Gone() const = 0;
};

// Writes the response of one request. The body is sent when the handler
// returns, with its length.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Records the status; the first call counts. Without a call the status is
  // 200.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body (after WriteHeader(200) when no status was chosen).
  virtual Status Write(std::string_view data) = 0;
  // Write, taking `data` over: a whole body written at once is kept as it
  // is instead of copied.
  virtual Status WriteOwned(std::string data) { return Write(data); }
  // Takes the connection over as a WebSocket: answers the upgrade handshake
  // and hands the connection to the returned object. Fails when the request
  // is no WebSocket upgrade, when the writer does not support takeover
  // ("hijacking not supported"), or when something was already written.
  virtual Result<std::shared_ptr<WebSocket>> TakeOverWebSocket() = 0;
  // Runs `fn` once the response has been written out to the peer, or will
  // never be (the connection failed or ended first; a connection taken over
  // as a WebSocket counts as written): what the handler keeps for the
  // response's sake can go then. A writer without a connection runs it at
  // once.
  virtual void AfterWrite(std::function<void()> fn) { fn(); }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The text of a status code ("Not Found"); empty for unknown codes.
std::string_view StatusText(int status);

// A bound, listening socket. Created before the server that serves it.
class Listener {
 public:
  // Binds "tcp" (a "host:port" address; the port may be a service name) or
  // "unix" (a socket path, removed again when the listener closes).
  static Result<std::unique_ptr<Listener>> Listen(std::string_view network, std::string_view address);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  const std::string& network() const { return network_; }
  // The bound address: "127.0.0.1:43121" (the actual port), or the path.
  const std::string& address() const { return address_; }
  // Gives up the socket: the descriptor is handed to the caller (a Unix
  // socket's path is still removed by Close).
  int Release();
  void Close();

 private:
  Listener(int fd, std::string network, std::string address)
      : fd_(fd), network_(std::move(network)), address_(std::move(address)) {}
  int fd_;
  std::string network_;
  std::string address_;
  bool unlinked_ = false;
};

// The largest request header the server can take: one field of the
// transport's header container holds at most 65,533 bytes, and a header of
// at most this size has no field that large.
inline constexpr std::size_t kMaxHeaderBytes = std::size_t{64} << 10;
// What every connection may buffer of an unfinished header without drawing
// on the shared budget (Options::max_header_bytes_total): a request from a
// browser or a client of this server fits, cookies and all.
inline constexpr std::size_t kHeaderAllowance = std::size_t{8} << 10;

struct Options {
  // From the start of waiting for a request's header (or the first byte
  // of a kept-alive connection's next request) until the header is in.
  std::chrono::milliseconds read_header_timeout{10'000};
  // From the start of a request until its body is read.
  std::chrono::milliseconds read_timeout{120'000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{60'000};
  // How long writing a response may make no progress, and how long writing
  // one WebSocket message may take, before the connection is closed.
  std::chrono::milliseconds write_timeout{30'000};
  // Request bodies up to this size (and the first this many bytes of a
  // chunked one) are read before the handler runs; 0 reads every body only
  // when the handler asks.
  std::size_t buffered_body_bytes = 0;
  // Largest request header accepted, the request line and every field
  // together (431 above it, and the connection ends). At most 64 KiB: no
  // field can then pass what one field may hold.
  std::size_t max_header_bytes = kMaxHeaderBytes;
  // What the unfinished headers of all connections may buffer together
  // beyond the first kHeaderAllowance bytes each connection may always
  // hold. A header that needs more when this is taken is answered 503 and
  // its connection ends.
  std::size_t max_header_bytes_total = std::size_t{32} << 20;
  // Connections open at once, in all and from one address (Unix sockets
  // count in all only). A connection past either cap closes the one that
  // has waited longest for its next request's header (of the same address,
  // for the cap of one address) to make room; when every connection is busy
  // with a request, the new one is closed at once.
  std::size_t max_connections = 4096;
  std::size_t max_connections_per_address = 1024;
  // Told once of each fault of the server's own that it survived (an
  // exception at a connection's edge), with its description; a request it
  // hit is answered 500 where an answer can still be given.
  std::function<void(std::string_view)> on_fault;
  // Largest WebSocket message read from a taken-over connection. A frame
  // that declares more is refused as its header arrives (close code 1009),
  // before any of it is buffered.
  std::size_t websocket_message_max = 16 << 20;
  // Threads that run the socket I/O; 0: 2.
  int io_threads = 0;
  // Handler threads kept waiting for work; 0: 16. More start whenever
  // every one is busy, and end again after a while without work.
  int workers = 0;
  // The base context of every connection, and a value carried with it.
  CancelToken base_context;
  std::shared_ptr<void> connection_value;
};

// "http: Server closed": Serve's result after Shutdown or Close.
extern const Error ErrServerClosed;
// What a WebSocket's on_close reports when a message could not be written.
extern const Error ErrWebSocketWrite;

class Server {
 public:
  Server(Handler handler, Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves `listener` until Shutdown or Close (ErrServerClosed) or a
  // failure of the listener; blocks the calling thread.
  Status Serve(std::unique_ptr<Listener> listener);
  // Stops accepting, closes idle connections and waits until every
  // connection has finished its request, up to `timeout`; fails with
  // "context deadline exceeded" when connections are left.
  Status Shutdown(std::chrono::milliseconds timeout);
  // Closes the listener and every connection at once.
  void Close();
  // How many connections wait for a request's header: the ones a newcomer
  // past a cap may close. For tests, which cannot tell from the client side
  // when a connection that answered has gone back to waiting.
  std::size_t WaitingForHeaderForTesting();

 public:
  struct Impl;  // of the implementation only

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesko::platform::httpd

#endif  // VESKO_PLATFORM_HTTPD_HTTPD_H_
