// The server over Boost.Beast and Asio.
//
// Each connection lives on its own strand of the I/O context. The I/O
// threads only move bytes; a request's handler runs on a task of its own
// and talks to its connection by posting operations to the strand and
// waiting for their completion, so a handler may block (reading a large
// body, waiting for a lock) without stalling any socket or any other
// request. What a slow peer can drag out holds no thread at all: a small
// body is read before the handler starts, a WebSocket waits for its next
// message and writes its answers asynchronously, and writes that stall end
// their connection.
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/budget.h"
#include "base/heap.h"
#include "platform/httpd/httpd.h"

namespace vesko::platform::httpd {

const Error ErrServerClosed = Error::Sentinel("http: Server closed");
const Error ErrWebSocketWrite = Error::Sentinel("websocket write failed");

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

}  // namespace

// Named outside the anonymous namespace: the server's state, which the
// header declares, holds the pool.
//
// The handlers' threads. Every request's work runs on a task of its own: a
// few threads wait for work, and when none is free another one starts, so a
// handler that blocks (on a large body, a lock, a long search) never keeps
// another request waiting. Threads beyond the resting few end after a while
// without work.
class WorkerPool {
 public:
  WorkerPool(int resting, std::function<void(std::string_view)> on_fault)
      : resting_(resting), on_fault_(std::move(on_fault)) {}
  ~WorkerPool() { Stop(); }

  void Post(std::function<void()> fn) {
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      queue_.push_back(std::move(fn));
      // Every waiting thread takes one task; what they cannot take gets a
      // thread of its own.
      if (queue_.size() > idle_) {
        ++count_;
        threads_.emplace_front();
        threads_.front() = std::thread([this, it = threads_.begin()] { run(it); });
      }
      ended.swap(ended_);
    }
    cv_.notify_one();
    for (auto& t : ended) t.join();
  }

  // Runs what is queued, then ends the threads.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_all();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return count_ == 0; });
    std::list<std::thread> threads = std::move(threads_);
    std::vector<std::thread> ended = std::move(ended_);
    lock.unlock();
    for (auto& t : threads) t.join();
    for (auto& t : ended) t.join();
  }

 private:
  // How long a thread beyond the resting ones waits for work before it ends.
  static constexpr std::chrono::seconds kLinger{10};

  void run(std::list<std::thread>::iterator self) {
    std::unique_lock lock(mu_);
    for (;;) {
      while (queue_.empty() && !stopping_) {
        ++idle_;
        const bool spare = count_ > resting_;
        bool woken = true;
        if (spare) {
          woken = cv_.wait_for(lock, kLinger, [this] { return stopping_ || !queue_.empty(); });
        } else {
          cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        }
        --idle_;
        if (!woken && count_ > resting_) {
          retire(self);
          return;
        }
      }
      if (queue_.empty()) {  // stopping, nothing left to run
        --count_;
        cv_.notify_all();
        return;
      }
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        fn();
      } catch (const std::exception& e) {
        on_fault_(std::string("handler task: ") + e.what());
      } catch (...) {
        on_fault_("handler task: unknown exception");
      }
      fn = nullptr;
      lock.lock();
    }
  }

  // A spare thread leaves: the next Post (or Stop) joins it.
  void retire(std::list<std::thread>::iterator self) {
    ended_.push_back(std::move(*self));
    threads_.erase(self);
    --count_;
    cv_.notify_all();
  }

  const std::size_t resting_;
  const std::function<void(std::string_view)> on_fault_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;   // threads waiting for work
  std::size_t count_ = 0;  // threads running
  bool stopping_ = false;
  std::list<std::thread> threads_;
  std::vector<std::thread> ended_;  // retired, not yet joined
};

namespace {

std::string httpDate() {
  char buf[64];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  const std::size_t n = std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Splits a request target into its decoded path and its raw query; false
// for a malformed escape. A target in absolute form ("http://host/path")
// also gives its authority, which names the host the request is for in
// place of any Host header; one without a host, or with user information,
// is malformed.
bool splitTarget(std::string_view target, std::string& path, std::string& query, std::optional<std::string>& authority) {
  authority.reset();
  if (startsWithFold(target, "http://") || startsWithFold(target, "https://")) {
    const std::size_t scheme_end = target.find("://") + 3;
    const std::size_t end = target.find_first_of("/?#", scheme_end);
    const std::string_view host =
        target.substr(scheme_end, end == std::string_view::npos ? std::string_view::npos : end - scheme_end);
    if (host.empty() || host.find('@') != std::string_view::npos) return false;
    authority.emplace(host);
    target = end == std::string_view::npos ? std::string_view("/") : target.substr(end);
  }
  const std::size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  path.clear();
  path.reserve(raw_path.size());
  for (std::size_t i = 0; i < raw_path.size(); ++i) {
    if (raw_path[i] != '%') {
      path.push_back(raw_path[i]);
      continue;
    }
    if (i + 2 >= raw_path.size()) return false;
    const int hi = hexValue(raw_path[i + 1]);
    const int lo = hexValue(raw_path[i + 2]);
    if (hi < 0 || lo < 0) return false;
    path.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (path.empty()) path = "/";
  return true;
}

std::string endpointText(const asio::ip::tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}
std::string endpointText(const asio::local::stream_protocol::endpoint&) { return {}; }
std::string hostText(const asio::ip::tcp::endpoint& ep) { return ep.address().to_string(); }
std::string hostText(const asio::local::stream_protocol::endpoint&) { return {}; }

// Runs what was handed to it when the last holder lets go: whichever way a
// write ends (done, failed, or its handler dropped unrun when the server
// stops), its waiters hear of it exactly once.
class RunOnDrop {
 public:
  explicit RunOnDrop(std::vector<std::function<void()>> fns) : fns_(std::move(fns)) {}
  ~RunOnDrop() {
    for (auto& fn : fns_) {
      if (fn) fn();
    }
  }
  RunOnDrop(const RunOnDrop&) = delete;
  RunOnDrop& operator=(const RunOnDrop&) = delete;

 private:
  std::vector<std::function<void()>> fns_;
};

}  // namespace

// Something the server must be able to close: a connection or a WebSocket.
struct Closable {
  virtual ~Closable() = default;
  // Closes when no request is in progress (a connection waiting for its
  // next request); runs on the object's strand.
  virtual void closeIfIdle() = 0;
  virtual void closeNow() = 0;
  // Lets go of the application's callbacks; only once nothing runs any more.
  virtual void dropCallbacks() {}

  // The connection caps' bookkeeping, under the server's `mu`: the peer's
  // address without its port (empty for a Unix socket), whether it counts
  // against the caps, and its place among the connections waiting for a
  // header, the first to be closed when a newcomer needs room.
  std::string peer_host;
  bool counted = false;
  bool evicted = false;
  bool waiting_for_header = false;
  std::list<Closable*>::iterator waiting_at;
};

// Members are declared so that the I/O context and the pool are destroyed
// first: what they still hold (connections) unregisters itself under `mu`.
struct Server::Impl {
  Impl(Handler h, Options o)
      : header_budget(o.max_header_bytes_total), handler(std::move(h)), opts(std::move(o)),
        guard(asio::make_work_guard(ioc)) {
    pool.emplace(opts.workers > 0 ? opts.workers : 16, [this](std::string_view what) { fault(what); });
    const int n = opts.io_threads > 0 ? opts.io_threads : 2;
    for (int i = 0; i < n; ++i) io_threads.emplace_back([this] { runIO(); });
  }

  // An exception that escapes a completion handler ends only the operation
  // it came from (and the connection it held): the loop runs on.
  void runIO() {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        fault(std::string("i/o loop: ") + e.what());
      } catch (...) {
        fault("i/o loop: unknown exception");
      }
    }
  }

  void fault(std::string_view what) {
    if (!opts.on_fault) return;
    try {
      opts.on_fault(what);
    } catch (...) {  // nothing more can be told
    }
  }

  // Registers a new connection and counts it against the caps; false when
  // it must be refused. A connection past a cap closes the longest waiting
  // for a header (of its own address, past that address's cap) to make
  // room.
  bool track(Closable* c, std::weak_ptr<Closable> w) {
    std::shared_ptr<Closable> victim;
    {
      std::lock_guard lock(mu);
      const bool over_address = !c->peer_host.empty() && per_address[c->peer_host] >= opts.max_connections_per_address;
      const bool over_all = connections >= opts.max_connections;
      if (over_address || over_all) {
        auto it = waiting.begin();
        if (over_address) {
          while (it != waiting.end() && (*it)->peer_host != c->peer_host) ++it;
        }
        if (it == waiting.end()) {
          if (!c->peer_host.empty() && per_address[c->peer_host] == 0) per_address.erase(c->peer_host);
          return false;
        }
        Closable* v = *it;
        v->evicted = true;
        uncountLocked(v);
        if (auto found = live.find(v); found != live.end()) victim = found->second.lock();
      }
      live.emplace(c, std::move(w));
      c->counted = true;
      ++connections;
      if (!c->peer_host.empty()) ++per_address[c->peer_host];
    }
    if (victim) victim->closeNow();
    return true;
  }
  void untrack(Closable* c) {
    std::lock_guard lock(mu);
    uncountLocked(c);
    live.erase(c);
    if (live.empty()) cv.notify_all();
  }
  void uncountLocked(Closable* c) {
    if (c->waiting_for_header) {
      waiting.erase(c->waiting_at);
      c->waiting_for_header = false;
    }
    if (!c->counted) return;
    c->counted = false;
    --connections;
    if (!c->peer_host.empty()) {
      auto it = per_address.find(c->peer_host);
      if (it != per_address.end() && --it->second == 0) per_address.erase(it);
    }
  }
  // A connection starts waiting for a request's header; false when it has
  // been closed to make room.
  bool awaitHeader(Closable* c) {
    std::lock_guard lock(mu);
    if (c->evicted) return false;
    if (!c->waiting_for_header) {
      c->waiting_at = waiting.insert(waiting.end(), c);
      c->waiting_for_header = true;
    }
    return true;
  }
  // Its header is in: it is busy now. False when it was closed to make room
  // first.
  bool headerArrived(Closable* c) {
    std::lock_guard lock(mu);
    if (c->evicted) return false;
    if (c->waiting_for_header) {
      waiting.erase(c->waiting_at);
      c->waiting_for_header = false;
    }
    return true;
  }
  std::vector<std::shared_ptr<Closable>> liveObjects() {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<Closable>> out;
    for (auto& [_, w] : live) {
      if (auto s = w.lock()) out.push_back(std::move(s));
    }
    return out;
  }
  bool isClosing() {
    std::lock_guard lock(mu);
    return closing;
  }

  std::mutex mu;  // guards everything down to `listener`
  std::condition_variable cv;
  std::unordered_map<Closable*, std::weak_ptr<Closable>> live;     // connections
  std::size_t connections = 0;                                     // counted against the caps
  std::unordered_map<std::string, std::size_t> per_address;
  std::list<Closable*> waiting;  // waiting for a header, longest first
  std::unordered_map<Closable*, std::weak_ptr<Closable>> sockets;  // taken-over WebSockets
  bool closing = false;
  bool accept_done = false;
  std::optional<Error> accept_error;
  std::function<void()> close_acceptor;
  std::unique_ptr<Listener> listener;

  // What unfinished headers hold beyond each connection's allowance.
  Budget header_budget;
  Handler handler;
  Options opts;
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::vector<std::thread> io_threads;
  std::optional<WorkerPool> pool;
};

namespace {

// The longest an opening or closing WebSocket handshake may take.
constexpr std::chrono::seconds kWebSocketHandshakeTimeout{5};

// A request body from which the free heap is handed back once its handler
// is done.
constexpr std::size_t kReleaseHeapAfterBodyBytes = std::size_t{1} << 20;

// Connections and WebSockets must not outlive their server.
using ImplPtr = Server::Impl*;

// One taken-over WebSocket. Reading and writing are both asynchronous: a
// message is read only after the answers to the previous one are written,
// and a write that does not finish within the write time-out ends the
// connection, so a peer that stops reading holds no thread and no socket
// for long.
template <class Socket>
class WebSocketImpl final : public WebSocket, public Closable, public std::enable_shared_from_this<WebSocketImpl<Socket>> {
 public:
  WebSocketImpl(ImplPtr srv, Socket sock) : srv_(std::move(srv)), ws_(std::move(sock)), write_timer_(ws_.get_executor()) {
    // A close frame from the peer makes whatever follows (our answering
    // close frame failing, a reset) part of an ordinary goodbye.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) peer_closed_ = true;
    });
  }
  ~WebSocketImpl() override {
    std::lock_guard lock(srv_->mu);
    srv_->sockets.erase(this);
  }

  websocket::stream<Socket>& stream() { return ws_; }

  void Start(std::function<void(std::string)> on_message, std::function<void(std::optional<Error>)> on_close) override {
    on_message_ = std::move(on_message);
    on_close_ = std::move(on_close);
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->readNext(); });
  }

  Status Send(std::string_view text) override { return Send(text, nullptr); }

  Status Send(std::string_view text, std::function<void()> done) override {
    std::shared_ptr<RunOnDrop> guard;
    if (done) guard = std::make_shared<RunOnDrop>(std::vector<std::function<void()>>{std::move(done)});
    if (finished_.load()) return Fail("websocket: connection closed");
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), msg = std::string(text), guard]() mutable {
      self->outbox_.push_back(Outgoing{std::move(msg), std::move(guard)});
      if (!self->writing_) self->writeNext();
    });
    return Ok();
  }

  CancelToken Gone() const override { return gone_.token(); }

  void Close() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->closeOnStrand(); });
  }

  void closeIfIdle() override { Close(); }
  void dropCallbacks() override {
    auto on_message = std::move(on_message_);
    auto on_close = std::move(on_close_);
    on_message_ = nullptr;
    on_close_ = nullptr;
  }
  void closeNow() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
      error_code ignored;
      beast::get_lowest_layer(self->ws_).close(ignored);
    });
  }

 private:
  void closeOnStrand() {
    if (close_started_) return;
    close_started_ = true;
    // A peer that is not taking our messages gets no closing handshake,
    // which would only queue behind them.
    if (!ws_.is_open() || writing_) {
      error_code ignored;
      beast::get_lowest_layer(ws_).close(ignored);
      return;
    }
    ws_.async_close(websocket::close_code::normal, [self = this->shared_from_this()](error_code ec) {
      // The pending read ends with the peer's answer (or the failure); when
      // none is pending, the connection ends here.
      if (!self->reading_) self->finish(ec, false);
    });
  }

  // While a message is handled nothing is read, so a peer that leaves would
  // go unnoticed until the answer is written: the socket is watched for its
  // end meanwhile. The end of the stream, a reset, or a close frame as the
  // next bytes mean the peer has gone; the next message arriving ends the
  // watch (it is read once the handling is done).
  void watchPeer() {
    watch_wanted_ = true;
    if (wait_pending_ || finished_.load()) return;
    wait_pending_ = true;
    beast::get_lowest_layer(ws_).async_wait(Socket::wait_read, [self = this->shared_from_this()](error_code ec) {
      self->wait_pending_ = false;
      if (ec || !self->watch_wanted_ || self->finished_.load()) return;
      unsigned char first = 0;
      const ssize_t n = ::recv(beast::get_lowest_layer(self->ws_).native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        self->watchPeer();  // spurious wake-up: watch on
        return;
      }
      self->watch_wanted_ = false;
      if (n <= 0 || (first & 0x0f) == 0x8) self->gone_.Cancel();
    });
  }

  void readNext() {
    if (finished_.load()) return;
    watch_wanted_ = false;
    if (writing_) {
      read_waiting_ = true;
      return;
    }
    reading_ = true;
    ws_.async_read(buf_, [self = this->shared_from_this()](error_code ec, std::size_t) {
      self->reading_ = false;
      if (ec) {
        self->finish(ec, false);
        return;
      }
      std::string msg = beast::buffers_to_string(self->buf_.data());
      self->buf_.consume(self->buf_.size());
      self->watchPeer();
      self->srv_->pool->Post([self, msg = std::move(msg)]() mutable {
        try {
          if (self->on_message_) self->on_message_(std::move(msg));
        } catch (const std::exception& e) {
          // The session's state is unknown after this: it ends.
          self->srv_->fault(std::string("websocket message: ") + e.what());
          self->Close();
          return;
        }
        // Posted after the answers the handler sent: they are written
        // before the next message is read.
        asio::post(self->ws_.get_executor(), [self] { self->readNext(); });
      });
    });
  }

  void writeNext() {
    if (finished_.load()) outbox_.clear();  // nothing more is written
    if (outbox_.empty()) {
      writing_ = false;
      if (read_waiting_) {
        read_waiting_ = false;
        readNext();
      }
      return;
    }
    writing_ = true;
    write_timer_.expires_after(srv_->opts.write_timeout);
    write_timer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (ec) return;  // the write finished first
      self->write_timed_out_ = true;
      error_code ignored;
      beast::get_lowest_layer(self->ws_).close(ignored);
    });
    ws_.text(true);
    ws_.async_write(asio::buffer(outbox_.front().text), [self = this->shared_from_this()](error_code ec, std::size_t) {
      self->write_timer_.cancel();
      self->outbox_.pop_front();
      if (ec) {
        self->writing_ = false;
        self->outbox_.clear();
        self->finish(self->write_timed_out_ ? error_code(asio::error::timed_out) : ec, true);
        return;
      }
      self->writeNext();
    });
  }

  // Ends the connection and reports it once.
  void finish(error_code ec, bool writing) {
    if (finished_.exchange(true)) return;
    gone_.Cancel();
    error_code ignored;
    write_timer_.cancel();
    beast::get_lowest_layer(ws_).close(ignored);
    std::optional<Error> err;
    if (writing && !close_started_) {
      err = Error::WithCause("websocket write: " + ec.message(), ErrWebSocketWrite);
    } else if (ec && ec != websocket::error::closed && ec != asio::error::operation_aborted && ec != asio::error::eof &&
               !close_started_ && !peer_closed_) {
      err = Error("websocket read: " + ec.message());
    }
    srv_->pool->Post([self = this->shared_from_this(), err] {
      if (self->on_close_) self->on_close_(err);
    });
  }

  ImplPtr srv_;
  websocket::stream<Socket> ws_;
  asio::steady_timer write_timer_;
  beast::flat_buffer buf_;
  std::function<void(std::string)> on_message_;
  std::function<void(std::optional<Error>)> on_close_;
  // Ends with the connection, or when the peer leaves while a message is
  // being handled.
  CancelSource gone_;
  // A message waiting to be written, and who hears when it is done with.
  struct Outgoing {
    std::string text;
    std::shared_ptr<RunOnDrop> done;
  };
  // The rest is the strand's, but for `finished_`.
  std::deque<Outgoing> outbox_;
  bool watch_wanted_ = false;
  bool wait_pending_ = false;
  bool writing_ = false;
  bool reading_ = false;
  bool read_waiting_ = false;
  bool write_timed_out_ = false;
  bool close_started_ = false;
  bool peer_closed_ = false;
  std::atomic<bool> finished_{false};
};

template <class Protocol>
class Connection final : public Closable, public std::enable_shared_from_this<Connection<Protocol>> {
 public:
  using Socket = typename Protocol::socket;

  Connection(ImplPtr srv, Socket sock) : srv_(std::move(srv)), sock_(std::move(sock)), timer_(sock_.get_executor()) {
    error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) {
      remote_ = endpointText(ep);
      peer_host = hostText(ep);
    }
  }
  ~Connection() override { srv_->untrack(this); }

  void start() {
    if (!srv_->track(this, this->weak_from_this())) {
      // Every connection is busy with a request: this one cannot be served.
      closeSocket();
      return;
    }
    asio::post(sock_.get_executor(), [self = this->shared_from_this()] {
      if (self->srv_->isClosing() && !self->requestBegun()) {
        self->closeSocket();
        return;
      }
      self->waitRequest();
    });
  }

  // A connection whose client has already sent the start of a request is
  // not idle, even if this thread has not yet seen it readable (or not yet
  // started it at all): closing it would drop a request sent before the
  // stop began. The stop looks again shortly, by which time the request is
  // being read.
  void closeIfIdle() override {
    asio::post(sock_.get_executor(), [self = this->shared_from_this()] {
      if (self->idle_ && !self->requestBegun()) self->closeSocket();
    });
  }
  bool requestBegun() {
    error_code ec;
    return buf_.size() > 0 || (sock_.available(ec) > 0 && !ec);
  }
  void closeNow() override {
    asio::post(sock_.get_executor(), [self = this->shared_from_this()] { self->closeSocket(); });
  }

  // --- called from the handler's worker ---

  Result<std::size_t> readBody(char* p, std::size_t n) {
    if (n == 0) return std::size_t{0};
    if (early_pos_ < early_.size()) {
      const std::size_t k = std::min(n, early_.size() - early_pos_);
      std::memcpy(p, early_.data() + early_pos_, k);
      early_pos_ += k;
      return k;
    }
    if (body_done_) return std::size_t{0};
    if (taken_over_) return Fail("http: read on hijacked connection");
    std::promise<Result<std::size_t>> done;
    auto fut = done.get_future();
    asio::post(sock_.get_executor(), [&, self = this->shared_from_this()] { readBodyOnStrand(p, n, done); });
    return fut.get();
  }

  Result<std::shared_ptr<WebSocket>> takeOver(const Headers& extra) {
    if (!websocket::is_upgrade(parser_->get())) return Fail("websocket: the client is not using the websocket protocol");
    std::promise<Result<std::shared_ptr<WebSocket>>> done;
    auto fut = done.get_future();
    asio::post(sock_.get_executor(), [&, self = this->shared_from_this()] {
      timer_.cancel();
      stopWatch();
      taken_over_ = true;
      auto ws = std::make_shared<WebSocketImpl<Socket>>(srv_, std::move(sock_));
      ws->stream().set_option(websocket::stream_base::decorator([extra](websocket::response_type& res) {
        for (const auto& [k, v] : extra.fields()) res.set(k, v);
      }));
      // Bounded handshakes (the closing one too, so a peer that never
      // answers our close frame cannot keep the socket, and whoever waits
      // for it, forever) and pings on an idle connection.
      auto limits = websocket::stream_base::timeout::suggested(beast::role_type::server);
      limits.handshake_timeout = kWebSocketHandshakeTimeout;
      ws->stream().set_option(limits);
      ws->stream().read_message_max(srv_->opts.websocket_message_max);
      ws->stream().async_accept(parser_->get(), [ws, &done](error_code ec) {
        if (ec) {
          done.set_value(Fail("websocket accept: " + ec.message()));
          return;
        }
        done.set_value(std::shared_ptr<WebSocket>(ws));
      });
    });
    auto r = fut.get();
    if (r) {
      auto ws = std::static_pointer_cast<WebSocketImpl<Socket>>(*r);
      std::lock_guard lock(srv_->mu);
      srv_->sockets.emplace(ws.get(), ws);
    }
    return r;
  }

 private:
  class BodyReader final : public Body {
   public:
    explicit BodyReader(Connection* c) : c_(c) {}
    Result<std::size_t> Read(char* buf, std::size_t n) override { return c_->readBody(buf, n); }

   private:
    Connection* c_;
  };

  class Writer final : public ResponseWriter {
   public:
    explicit Writer(Connection* c) : c_(c) {}
    Headers& Header() override { return headers_; }
    void WriteHeader(int status) override {
      if (status_ == 0) status_ = status;
    }
    Status Write(std::string_view data) override {
      if (taken_) return Fail("http: response.Write on hijacked connection");
      if (status_ == 0) status_ = 200;
      body_.append(data);
      return Ok();
    }
    Status WriteOwned(std::string data) override {
      if (!body_.empty() || taken_) return Write(data);
      if (status_ == 0) status_ = 200;
      body_ = std::move(data);
      return Ok();
    }
    Result<std::shared_ptr<WebSocket>> TakeOverWebSocket() override {
      if (taken_) return Fail("http: connection has been hijacked");
      if (status_ != 0 || !body_.empty()) return Fail("websocket: response already written");
      auto ws = c_->takeOver(headers_);
      if (ws) taken_ = true;
      return ws;
    }
    void AfterWrite(std::function<void()> fn) override {
      if (fn) after_.push_back(std::move(fn));
    }

    Connection* c_;
    Headers headers_;
    int status_ = 0;
    std::string body_;
    bool taken_ = false;
    std::vector<std::function<void()>> after_;
  };

  void closeSocket() {
    error_code ignored;
    timer_.cancel();
    if (sock_.is_open()) {
      sock_.shutdown(Socket::shutdown_both, ignored);
      sock_.close(ignored);
    }
  }

  // Ends the connection when the timer runs out before the operation.
  void armTimer(SteadyClock::time_point deadline) {
    timer_.expires_at(deadline);
    timer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (!ec) self->closeSocket();
    });
  }

  void waitRequest() {
    idle_ = true;
    if (!srv_->awaitHeader(this)) {
      closeSocket();
      return;
    }
    if (buf_.size() > 0) {
      readHeader();
      return;
    }
    armTimer(SteadyClock::now() + (first_ ? srv_->opts.read_header_timeout : srv_->opts.idle_timeout));
    sock_.async_wait(Socket::wait_read, [self = this->shared_from_this()](error_code ec) {
      if (ec) {
        self->closeSocket();
        return;
      }
      self->readHeader();
    });
  }

  void readHeader() {
    idle_ = false;
    first_ = false;
    start_ = SteadyClock::now();
    armTimer(start_ + srv_->opts.read_header_timeout);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(headerLimit()));
    parser_->body_limit(boost::none);
    header_bytes_ = 0;
    // A buffer grown by an earlier body goes back to the allowance.
    if (buf_.capacity() > kHeaderAllowance && buf_.size() <= kHeaderAllowance) buf_.shrink_to_fit();
    continueHeader();
  }

  std::size_t headerLimit() const { return std::min(srv_->opts.max_header_bytes, kMaxHeaderBytes); }

  // Parses what is buffered of the header and reads more, piece by piece.
  // The parser keeps the fields it has taken (they leave the buffer), so
  // what the header holds is what was taken plus what is buffered; before
  // each read that sum, grown by the piece, must fit in the connection's
  // allowance and its share of the header budget.
  void continueHeader() {
    if (buf_.size() > 0) {
      error_code ec;
      const std::size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      header_bytes_ += used;
      // The parser's own count of the limit leaves out a few bytes of the
      // header's framing: the limit is held to exactly here.
      if (header_bytes_ + (ec ? buf_.size() : 0) > headerLimit()) ec = http::error::header_limit;
      if (!ec && parser_->is_header_done()) {
        headerDone();
        return;
      }
      if (ec && ec != http::error::need_more) {
        headerFailed(ec);
        return;
      }
    }
    static constexpr std::size_t kPiece = 8 * 1024;
    const std::size_t held = header_bytes_ + buf_.size();
    const std::size_t limit = headerLimit();
    // One byte past the limit is enough for the parser to refuse it.
    const std::size_t piece = std::min(kPiece, limit + 1 - std::min(held, limit));
    const std::size_t room = kHeaderAllowance + header_share_.units();
    if (held + piece > room && !srv_->header_budget.TryGrow(header_share_, held + piece - room)) {
      headerFailed(http::error::buffer_overflow);
      return;
    }
    sock_.async_read_some(buf_.prepare(piece), [self = this->shared_from_this()](error_code ec, std::size_t n) {
      self->buf_.commit(n);
      if (ec == asio::error::eof && self->parser_->got_some()) {
        self->parser_->put_eof(ec);
        if (!ec) ec = http::error::partial_message;
      }
      if (ec) {
        self->headerFailed(ec);
        return;
      }
      self->continueHeader();
    });
  }

  void headerFailed(error_code ec) {
    timer_.cancel();
    header_share_.Release();
    if (ec == http::error::header_limit) {
      writeErrorAndClose(431);
    } else if (ec == http::error::buffer_overflow) {
      // The unfinished headers of all connections hold what they may.
      writeErrorAndClose(503);
    } else if (ec != asio::error::eof && ec != asio::error::operation_aborted && ec != asio::error::connection_reset &&
               ec != http::error::end_of_stream) {
      writeErrorAndClose(400);
    } else {
      closeSocket();
    }
  }

  void headerDone() {
    timer_.cancel();
    header_share_.Release();
    if (!srv_->headerArrived(this)) {
      closeSocket();  // closed to make room for another
      return;
    }
    try {
      onHeader();
    } catch (const std::exception& e) {
      srv_->fault(std::string("read request: ") + e.what());
      writeErrorAndClose(500);
    }
  }

  void writeErrorAndClose(int status) {
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set(http::field::connection, "close");
    if (status == 503) res->set(http::field::retry_after, "1");
    res->body() = std::to_string(status) + " " + std::string(StatusText(status));
    res->prepare_payload();
    armTimer(SteadyClock::now() + srv_->opts.write_timeout);
    http::async_write(sock_, *res, [self = this->shared_from_this(), res](error_code ec, std::size_t) {
      if (ec) {
        self->closeSocket();
        return;
      }
      self->lingerAndClose();
    });
  }

  // Closing a socket with unread bytes resets it, and a reset can reach the
  // client before it has read the answer: the rest of what it sends is read
  // and dropped for a little while first (a bounded amount, for a bounded
  // time), with our side already shut.
  void lingerAndClose() {
    static constexpr std::size_t kLingerBytes = 256 * 1024;
    static constexpr std::chrono::seconds kLingerTime{2};
    error_code ignored;
    sock_.shutdown(Socket::shutdown_send, ignored);
    buf_.consume(buf_.size());
    armTimer(SteadyClock::now() + kLingerTime);
    drain(kLingerBytes);
  }
  void drain(std::size_t left) {
    static constexpr std::size_t kPiece = 4096;
    sock_.async_read_some(buf_.prepare(kPiece), [self = this->shared_from_this(), left](error_code ec, std::size_t n) {
      self->buf_.consume(self->buf_.size());
      if (ec || n >= left) {
        self->closeSocket();
        return;
      }
      self->drain(left - n);
    });
  }

  void onHeader() {
    auto& h = parser_->get();
    auto req = std::make_shared<Request>();
    req->method = std::string(h.method_string());
    req->target = std::string(h.target());
    std::optional<std::string> authority;
    if (!splitTarget(req->target, req->path, req->raw_query, authority)) {
      writeErrorAndClose(400);
      return;
    }
    for (const auto& f : h) req->headers.Add(std::string(f.name_string()), std::string(f.value()));
    // The target's authority wins over the Host header, so whatever checks
    // the host sees the one the request is really for.
    if (authority) req->headers.Set("Host", *authority);
    body_done_ = parser_->is_done();
    if (parser_->chunked()) {
      req->content_length.reset();
    } else {
      req->content_length = parser_->content_length().value_or(0);
    }
    req->remote_address = remote_;
    req->context = srv_->opts.base_context;
    request_cancel_ = std::make_shared<CancelSource>(srv_->opts.base_context);
    req->request_context = request_cancel_->token();
    req->connection_value = srv_->opts.connection_value;
    keep_alive_ = parser_->keep_alive();
    head_ = h.method() == http::verb::head;
    version_ = h.version();
    const auto expect = h[http::field::expect];
    expect_continue_ = !body_done_ && version_ >= 11 && beast::iequals(expect, "100-continue");
    continue_sent_ = false;
    early_.clear();
    early_pos_ = 0;
    const std::size_t buffered = srv_->opts.buffered_body_bytes;
    if (!body_done_ && !expect_continue_ && buffered > 0 &&
        (!req->content_length || *req->content_length <= buffered)) {
      readEarlyBody(std::move(req));
      return;
    }
    dispatch(std::move(req));
  }

  void dispatch(std::shared_ptr<Request> req) {
    srv_->pool->Post([self = this->shared_from_this(), req] { self->runHandler(*req); });
    if (body_done_) watchPeer();
  }

  // Reads a small body (or the start of a chunked one) into memory before
  // the handler runs: a peer that sends it slowly holds no thread. The
  // buffer grows with what arrives, not with what was declared.
  void readEarlyBody(std::shared_ptr<Request> req) {
    const std::size_t cap = srv_->opts.buffered_body_bytes;
    if (early_.size() >= cap) {
      timer_.cancel();
      dispatch(std::move(req));
      return;
    }
    static constexpr std::size_t kStep = 64 * 1024;
    std::size_t want = std::min(cap - early_.size(), kStep);
    if (req->content_length) want = std::min<std::size_t>(want, *req->content_length - early_.size());
    const std::size_t old = early_.size();
    early_.resize(old + want);
    armTimer(start_ + srv_->opts.read_timeout);
    auto& b = parser_->get().body();
    b.data = early_.data() + old;
    b.size = want;
    b.more = true;
    http::async_read(sock_, buf_, *parser_, [self = this->shared_from_this(), req, old, want](error_code ec, std::size_t) mutable {
      const std::size_t got = want - self->parser_->get().body().size;
      self->early_.resize(old + got);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        // Cut off or too slow: there is no request to answer.
        self->closeSocket();
        return;
      }
      if (self->parser_->is_done()) {
        self->timer_.cancel();
        self->body_done_ = true;
        self->dispatch(std::move(req));
        return;
      }
      self->readEarlyBody(std::move(req));
    });
  }

  // While a handler runs and nothing more is to be read for its request,
  // watches the socket: the peer closing or resetting it cancels the
  // request's context. Bytes of a pipelined next request end the watch
  // (they stay unread for the next request).
  void watchPeer() {
    if (watching_ || taken_over_ || !request_cancel_ || buf_.size() > 0 || !sock_.is_open()) return;
    watching_ = true;
    const std::uint64_t round = ++watch_round_;
    sock_.async_wait(Socket::wait_read, [self = this->shared_from_this(), round](error_code ec) {
      if (round != self->watch_round_ || !self->watching_) return;
      self->watching_ = false;
      if (ec) return;  // cancelled or closed by us
      char c;
      const ssize_t n = ::recv(self->sock_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        if (self->request_cancel_) self->request_cancel_->Cancel();
        return;
      }
      if (n < 0) self->watchPeer();  // spurious wake-up: watch on
    });
  }

  // Ends the watch before the socket is used for anything else.
  void stopWatch() {
    if (!watching_) return;
    watching_ = false;
    ++watch_round_;
    error_code ignored;
    sock_.cancel(ignored);
  }

  void runHandler(Request& req) {
    BodyReader body(this);
    req.body = &body;
    Writer w(this);
    try {
      srv_->handler(w, req);
    } catch (const std::exception& e) {
      srv_->fault("handler of " + req.method + " " + req.path + ": " + e.what());
      handlerFailed(w);
    } catch (...) {
      srv_->fault("handler of " + req.method + " " + req.path + ": unknown exception");
      handlerFailed(w);
    }
    // The handler has let go of a large body and of what it built from it
    // (a document, its analysis): hand those pages back now, or the
    // resident size stays near the request's peak.
    if (req.content_length && *req.content_length >= kReleaseHeapAfterBodyBytes) {
      ReleaseFreeHeapMemory();
    } else {
      // Many small requests (searches with their result pages) free as
      // much in sum: hand it back now and then while they stream in.
      ReleaseFreeHeapMemoryAtMostEvery(std::chrono::seconds(2));
    }
    // Held by the write of the response; whoever waits for it hears when
    // the write is over, however it ends.
    auto after = std::make_shared<RunOnDrop>(std::move(w.after_));
    if (w.taken_) return;
    auto res = std::make_shared<http::response<http::string_body>>();
    int status = w.status_ == 0 ? 200 : w.status_;
    try {
      fillResponse(*res, w, status);
    } catch (const std::exception& e) {
      // A header the response cannot carry (a field past what one field
      // may hold) is the server's own fault.
      srv_->fault("response of " + req.method + " " + req.path + ": " + e.what());
      w.headers_.Clear();
      w.body_.clear();
      w.status_ = status = 500;
      keep_alive_ = false;
      *res = http::response<http::string_body>();
      fillResponse(*res, w, status);
    }
    const bool no_body = status < 200 || status == 204 || status == 304;
    if (no_body) {
      res->erase(http::field::content_length);
    } else if (head_) {
      if (!res->count(http::field::content_length) && !w.body_.empty()) {
        res->set(http::field::content_length, std::to_string(w.body_.size()));
      } else if (!res->count(http::field::content_length)) {
        res->set(http::field::content_length, "0");
      }
    } else {
      res->body() = std::move(w.body_);
      res->erase(http::field::content_length);
      res->content_length(res->body().size());
    }
    asio::post(sock_.get_executor(), [self = this->shared_from_this(), res, no_body, after = std::move(after)] {
      self->stopWatch();
      // A body the handler left unread is not drained: the connection ends
      // with this response, so a refused upload costs no further reading.
      const bool close = !self->keep_alive_ || !self->body_done_ || self->srv_->isClosing();
      if (close) res->set(http::field::connection, "close");
      else if (self->version_ < 11) res->set(http::field::connection, "keep-alive");
      auto on_written = [self, res, close, after](error_code ec, std::size_t) {
        if (ec || close) {
          self->closeSocket();
          return;
        }
        self->waitRequest();
      };
      auto sr = std::make_shared<http::response_serializer<http::string_body>>(*res);
      const bool header_only = self->head_ || no_body;
      if (header_only) sr->split(true);
      self->writeResponse(std::move(sr), header_only, std::move(on_written));
    });
  }

  // After a handler's failure: 500 unless it had started its answer, and
  // the connection ends with the response.
  void handlerFailed(Writer& w) {
    if (w.status_ == 0 && w.body_.empty()) {
      w.status_ = 500;
      w.headers_.Clear();
    }
    keep_alive_ = false;
  }

  void fillResponse(http::response<http::string_body>& res, const Writer& w, int status) {
    res.result(static_cast<unsigned>(status));
    res.reason(StatusText(status));
    res.version(version_ >= 11 ? 11 : 10);
    for (const auto& [k, v] : w.headers_.fields()) res.insert(k, v);
    if (!res.count(http::field::date)) res.set(http::field::date, httpDate());
  }

  // Writes a response piece by piece; a peer that takes nothing for the
  // write time-out loses the connection.
  template <class Serializer, class Done>
  void writeResponse(std::shared_ptr<Serializer> sr, bool header_only, Done done) {
    armTimer(SteadyClock::now() + srv_->opts.write_timeout);
    http::async_write_some(sock_, *sr, [self = this->shared_from_this(), sr, header_only, done = std::move(done)](
                                           error_code ec, std::size_t n) mutable {
      self->timer_.cancel();
      if (ec || (header_only ? sr->is_header_done() : sr->is_done())) {
        done(ec, n);
        return;
      }
      self->writeResponse(std::move(sr), header_only, std::move(done));
    });
  }

  void readBodyOnStrand(char* p, std::size_t n, std::promise<Result<std::size_t>>& done) {
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(sock_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = this->shared_from_this(), p, n, &done](error_code ec, std::size_t) {
                          if (ec) {
                            done.set_value(Fail("http: write continue: " + ec.message()));
                            return;
                          }
                          self->readBodyOnStrand(p, n, done);
                        });
      return;
    }
    armTimer(start_ + srv_->opts.read_timeout);
    auto& b = parser_->get().body();
    b.data = p;
    b.size = n;
    b.more = true;
    http::async_read(sock_, buf_, *parser_, [self = this->shared_from_this(), n, &done](error_code ec, std::size_t) {
      self->timer_.cancel();
      auto& body = self->parser_->get().body();
      const std::size_t got = n - body.size;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        self->keep_alive_ = false;
        done.set_value(Fail("http: read body: " + ec.message()));
        return;
      }
      if (self->parser_->is_done()) {
        self->body_done_ = true;
        self->watchPeer();
      }
      done.set_value(got);
    });
  }

  ImplPtr srv_;
  Socket sock_;
  asio::steady_timer timer_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  // What the unfinished header holds of the server's header budget, and
  // the bytes of it the parser has taken.
  Budget::Share header_share_;
  std::size_t header_bytes_ = 0;
  std::string remote_;
  SteadyClock::time_point start_;
  bool first_ = true;
  bool idle_ = false;
  bool keep_alive_ = true;
  bool head_ = false;
  bool body_done_ = true;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool taken_over_ = false;
  unsigned version_ = 11;
  // The part of the body read before the handler ran, and how much of it
  // the handler has taken.
  std::string early_;
  std::size_t early_pos_ = 0;
  // The running request's cancellation and the watch of its peer.
  std::shared_ptr<CancelSource> request_cancel_;
  bool watching_ = false;
  std::uint64_t watch_round_ = 0;
};

// The acceptor lives on a strand of its own: its accept handlers, the
// retry timer and the close the stop posts run one at a time, since an
// acceptor closed on one I/O thread while another starts the next accept on
// it crashes the reactor.
template <class Protocol>
void acceptLoop(ImplPtr srv, std::shared_ptr<typename Protocol::acceptor> acceptor) {
  acceptor->async_accept(asio::make_strand(srv->ioc), [srv, acceptor](error_code ec, typename Protocol::socket sock) {
    if (ec) {
      std::unique_lock lock(srv->mu);
      if (srv->closing || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        srv->accept_done = true;
        srv->cv.notify_all();
        return;
      }
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted) {
        lock.unlock();
        // Temporary: try again shortly.
        auto timer = std::make_shared<asio::steady_timer>(acceptor->get_executor(), std::chrono::milliseconds(20));
        timer->async_wait([srv, acceptor, timer](error_code) { acceptLoop<Protocol>(srv, acceptor); });
        return;
      }
      srv->accept_error = Error("accept: " + ec.message());
      srv->accept_done = true;
      srv->cv.notify_all();
      return;
    }
    if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
      // A reply written in more than one piece (a WebSocket message in
      // fragments, a header before its body) must not wait for the peer's
      // delayed acknowledgement of the first piece: that costs 40 ms.
      error_code ignored;
      sock.set_option(asio::ip::tcp::no_delay(true), ignored);
    }
    std::make_shared<Connection<Protocol>>(srv, std::move(sock))->start();
    acceptLoop<Protocol>(srv, acceptor);
  });
}

}  // namespace

Server::Server(Handler handler, Options options) : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() {
  Close();
  impl_->pool->Stop();
  impl_->guard.reset();
  // Connections still open hold the context: stop it once their sockets
  // are closed.
  {
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait_for(lock, std::chrono::seconds(2), [this] { return impl_->live.empty(); });
  }
  impl_->ioc.stop();
  for (auto& t : impl_->io_threads) t.join();
  impl_->pool.reset();  // drops tasks queued after the workers ended
  // The acceptor runs on a strand of the context: it goes before the
  // context does.
  {
    std::lock_guard lock(impl_->mu);
    impl_->close_acceptor = nullptr;
  }
  // A WebSocket whose close callback never ran (the server stopped first)
  // is still held by its callbacks, which hold the application's session,
  // which holds the socket. Nothing runs any more: the callbacks go.
  std::vector<std::shared_ptr<Closable>> left;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [_, w] : impl_->sockets) {
      if (auto s = w.lock()) left.push_back(std::move(s));
    }
  }
  for (auto& s : left) s->dropCallbacks();
}

Status Server::Serve(std::unique_ptr<Listener> listener) {
  Impl* srv = impl_.get();
  const int fd = listener->Release();
  error_code ec;
  std::unique_lock lock(srv->mu);
  if (srv->closing) {
    ::close(fd);
    return Fail(ErrServerClosed);
  }
  if (listener->network() == "unix") {
    auto acc = std::make_shared<asio::local::stream_protocol::acceptor>(asio::make_strand(srv->ioc));
    acc->assign(asio::local::stream_protocol(), fd, ec);
    if (ec) return Fail("serve: " + ec.message());
    srv->close_acceptor = [acc] { asio::post(acc->get_executor(), [acc] { error_code e; acc->close(e); }); };
    acceptLoop<asio::local::stream_protocol>(srv, acc);
  } else {
    auto acc = std::make_shared<asio::ip::tcp::acceptor>(asio::make_strand(srv->ioc));
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    acc->assign(ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
    if (ec) return Fail("serve: " + ec.message());
    srv->close_acceptor = [acc] { asio::post(acc->get_executor(), [acc] { error_code e; acc->close(e); }); };
    acceptLoop<asio::ip::tcp>(srv, acc);
  }
  srv->listener = std::move(listener);
  srv->cv.wait(lock, [&] { return srv->accept_done; });
  if (srv->listener) srv->listener->Close();  // removes a Unix socket's path
  if (srv->accept_error && !srv->closing) return Fail(*srv->accept_error);
  return Fail(ErrServerClosed);
}

Status Server::Shutdown(std::chrono::milliseconds timeout) {
  Impl* srv = impl_.get();
  {
    std::lock_guard lock(srv->mu);
    srv->closing = true;
    if (srv->close_acceptor) srv->close_acceptor();
  }
  const auto deadline = SteadyClock::now() + timeout;
  // Connections become idle as their requests end; look again now and then.
  for (;;) {
    for (auto& c : srv->liveObjects()) c->closeIfIdle();
    std::unique_lock lock(srv->mu);
    if (srv->live.empty()) return Ok();
    if (SteadyClock::now() >= deadline) return Fail(ErrDeadlineExceeded);
    srv->cv.wait_until(lock, std::min(deadline, SteadyClock::now() + std::chrono::milliseconds(50)),
                       [&] { return srv->live.empty(); });
  }
}

std::size_t Server::WaitingForHeaderForTesting() {
  std::lock_guard lock(impl_->mu);
  return impl_->waiting.size();
}

void Server::Close() {
  Impl* srv = impl_.get();
  std::vector<std::shared_ptr<Closable>> all;
  {
    std::lock_guard lock(srv->mu);
    srv->closing = true;
    if (srv->close_acceptor) srv->close_acceptor();
    for (auto& [_, w] : srv->live) {
      if (auto s = w.lock()) all.push_back(std::move(s));
    }
    for (auto& [_, w] : srv->sockets) {
      if (auto s = w.lock()) all.push_back(std::move(s));
    }
  }
  for (auto& c : all) c->closeNow();
}

}  // namespace vesko::platform::httpd
