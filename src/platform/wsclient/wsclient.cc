/*
 * Opens a WebSocket over plain TCP or TLS and then carries messages both ways. Dial parses the
 * URL, picks the stream type by its scheme and runs the whole handshake on the caller's thread;
 * Start then hands the I/O context to a reading thread. From there on Write and Close post their
 * stream work to that thread and wait for the outcome through a promise. closing_ tells that Close
 * was called, ended_ that reading is over, and Close returns from its full shutdown only after
 * both.
 */
#include "platform/wsclient/wsclient.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <fmt/format.h>

#include "base/quote.h"

namespace vesko::platform::wsclient {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// How long Close waits for the peer to answer the close frame.
constexpr auto kCloseWait = std::chrono::seconds(2);

struct Target {
  bool tls = false;
  std::string host;  // for resolving: without IPv6 brackets
  std::string port;
  // Host and port as the URL spells them, IPv6 brackets included; it also names the peer in error
  // messages.
  std::string hostHeader;
  std::string path;  // path and query, "/" at least
};

Result<Target> ParseTarget(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return Fail(fmt::format("websocket: invalid URL {}: {}", Quote(text), u.error().message()));
  Target t;
  std::string scheme(u->scheme());
  // Schemes compare without regard to case. The cast to unsigned char is needed because tolower is
  // undefined for negative values.
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    return Fail(fmt::format("websocket: unsupported scheme {}", Quote(scheme)));
  }
  t.host = std::string(u->host_address());
  if (t.host.empty()) return Fail(fmt::format("websocket: invalid URL {}: missing host", Quote(text)));
  // A URL may have a colon with no digits after it; that counts as no port.
  t.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : (t.tls ? "443" : "80");
  t.hostHeader = std::string(u->encoded_host_and_port());
  // Path and query stay percent-encoded, since they go into the request line as they are.
  t.path = std::string(u->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  return t;
}

std::string CodeText(const beast::error_code& ec) { return ec.message(); }

// What the members of one connection need before its stream: the I/O
// context and, for wss, the TLS settings.
struct IOBase {
  asio::io_context ioc{1};
  asio::ssl::context tls{asio::ssl::context::tls_client};
};

// Stream is beast::tcp_stream for ws and an ssl_stream around it for wss. Bases are built before
// members and destroyed after them, so ioc and tls outlive ws_ and everything else that refers to
// them.
template <class Stream>
class ConnImpl final : private IOBase, public Conn {
 public:
  ConnImpl() : ws_(MakeStream()) {}

  // The reading thread uses the members, so Close has to join it before they are destroyed.
  ~ConnImpl() override { (void)Close(); }

  // Each step starts the next from its completion handler: resolve, connect, TLS handshake for
  // wss, WebSocket handshake. The last step, or the first that fails, sets `result`, which ends
  // the loop below; `stage` names the current step for the error text. The handlers refer to local
  // variables, so this method must not return while one of them is still pending.
  Status Connect(const CancelToken& cancel, const Target& t, const DialOptions& options) {
    if (cancel.Done()) return Fail(fmt::format("websocket: dial {}: {}", t.hostHeader, cancel.Err()->text()));
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    std::optional<beast::error_code> result;
    std::string stage = "resolve";
    // The server's answer to the upgrade request, kept for its status when
    // the upgrade is declined.
    websocket::response_type answer;
    tcp::resolver resolver(ioc);
    auto& lowest = beast::get_lowest_layer(ws_);

    auto fail = [&](const beast::error_code& ec) { result = ec; };
    auto onWSHandshake = [&](const beast::error_code& ec) { result = ec; };
    auto startWS = [&] {
      stage = "handshake";
      // The TCP stream's own time limit is switched off because the WebSocket stream's timeouts,
      // set next, take over.
      lowest.expires_never();
      ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
      // The headers are copied into the decorator, so it does not depend on the caller's options.
      // They are added with insert, which keeps repeated names, while set would replace an earlier
      // value.
      ws_.set_option(websocket::stream_base::decorator(
          [headers = options.headers](websocket::request_type& req) {
            req.set(beast::http::field::user_agent, "vesko");
            for (const auto& [name, value] : headers) req.insert(name, value);
          }));
      ws_.async_handshake(answer, t.hostHeader, t.path, onWSHandshake);
    };
    auto onConnect = [&](const beast::error_code& ec, const tcp::endpoint&) {
      if (ec) return fail(ec);
      // Messages go out in more than one write (a frame's header, masked
      // pieces); none may wait for the acknowledgement of the one before.
      beast::error_code ignored;
      lowest.socket().set_option(tcp::no_delay(true), ignored);
      if constexpr (kTLS) {
        stage = "tls handshake";
        // Tells the server which host is wanted before it chooses a certificate; one that serves
        // several names could otherwise present the wrong one.
        if (!SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), t.host.c_str())) {
          return fail(beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
        }
        // verify_peer alone checks the certificate chain; this also requires the certificate to be
        // issued for this host.
        ws_.next_layer().set_verify_callback(asio::ssl::host_name_verification(t.host));
        ws_.next_layer().async_handshake(asio::ssl::stream_base::client, [&](const beast::error_code& e) {
          if (e) return fail(e);
          startWS();
        });
      } else {
        startWS();
      }
    };
    resolver.async_resolve(t.host, t.port, [&](const beast::error_code& ec, const tcp::resolver::results_type& r) {
      if (ec) return fail(ec);
      stage = "connect";
      // Tries the resolved addresses in turn until one connects.
      lowest.async_connect(r, onConnect);
    });

    // Runs the handshake here, on the caller's thread, watching the caller's
    // token and the time limit.
    std::optional<Error> stopped;
    while (!result) {
      // The token and the deadline cannot wake the context, so it runs in slices of 20 ms and both
      // are looked at in between.
      ioc.run_for(std::chrono::milliseconds(20));
      if (ioc.stopped()) ioc.restart();
      if (result) break;
      if (!stopped) {
        if (cancel.Done()) {
          stopped = *cancel.Err();
        } else if (std::chrono::steady_clock::now() >= deadline) {
          stopped = Error("i/o timeout");
        }
        // Cancelling the lookup and closing the socket makes the pending step complete with an
        // error. The loop goes on until that error has set `result`, because the handler still
        // uses this frame.
        if (stopped) {
          resolver.cancel();
          beast::error_code ignored;
          lowest.socket().close(ignored);
        }
      }
    }
    // Leaves the context ready for the run in Start.
    ioc.restart();
    const std::string where = t.hostHeader;
    // Looked at before `result`, which in this case holds only the error caused by the
    // cancellation.
    if (stopped) return Fail(fmt::format("websocket: dial {}: {}", where, stopped->text()));
    // The status line travels in the error's code, as in "websocket_refused_404 Not Found", where
    // RefusedStatus and RefusedStatusLine find it.
    if (*result == websocket::error::upgrade_declined && answer.result_int() != 0) {
      const int status = static_cast<int>(answer.result_int());
      const std::string line = fmt::format("{} {}", status, std::string(answer.reason()));
      return Fail(Error(fmt::format("websocket: dial {}: handshake: the server answered {}", where, line),
                        std::string(kRefusedCodePrefix) + line));
    }
    if (*result) return Fail(fmt::format("websocket: dial {}: {}: {}", where, stage, CodeText(*result)));
    return Ok();
  }

  void SetReadLimit(std::uint64_t bytes) override { ws_.read_message_max(bytes); }

  // started_ is a plain bool, so Start must have returned before other threads call Write or
  // Close.
  void Start(OnMessage on_message, OnClose on_close) override {
    on_message_ = std::move(on_message);
    on_close_ = std::move(on_close);
    // Posted so that the first read, like all later ones, begins on the reading thread.
    asio::post(ioc, [this] { ReadNext(); });
    reader_ = std::jthread([this] { ioc.run(); });
    started_ = true;
  }

  // The lock is held until the write has completed, as the stream allows only one pending
  // async_write. Waiting also keeps `text` and `done` alive for the posted handlers. It must not
  // be called from on_message or on_close: those run on the very thread that has to complete the
  // write.
  Status Write(std::string_view text) override {
    std::lock_guard lock(write_mu_);
    if (!started_ || ended_.load() || closing_.load()) return Fail("websocket: connection closed");
    std::promise<beast::error_code> done;
    auto fut = done.get_future();
    asio::post(ioc, [this, text, &done] {
      // Checked again here because reading may have ended since the first check. ended_ is set on
      // this same thread, so it cannot change before async_write starts.
      if (ended_.load()) {
        done.set_value(asio::error::not_connected);
        return;
      }
      ws_.text(true);
      ws_.async_write(asio::buffer(text.data(), text.size()),
                      [&done](const beast::error_code& ec, std::size_t) { done.set_value(ec); });
    });
    const beast::error_code ec = fut.get();
    if (ec == asio::error::not_connected && ended_.load()) return Fail("websocket: connection closed");
    if (ec) return Fail(fmt::format("websocket: write: {}", CodeText(ec)));
    return Ok();
  }

  // Like Write, it waits for the reading thread and so must not be called from the callbacks. With
  // a silent peer it waits up to 2 seconds for the close handshake and up to 2 more for reading to
  // end before it forces the socket shut.
  Status Close() override {
    // Only the first call does the work; a later one returns at once, perhaps before the first has
    // finished.
    if (closing_.exchange(true)) return Ok();
    // Without Start no thread runs the context, and a posted close would never complete. The
    // socket is closed directly, without a close frame.
    if (!started_) {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      return Ok();
    }
    // A write in progress ends with an error once the socket goes.
    std::promise<beast::error_code> closed;
    auto fut = closed.get_future();
    asio::steady_timer timer(ioc);
    asio::post(ioc, [this, &closed, &timer] {
      if (ended_.load()) {
        closed.set_value({});
        return;
      }
      timer.expires_after(kCloseWait);
      // If the peer does not answer in time, closing the socket makes async_close fail, which
      // fulfils the promise. An error here means that the timer was cancelled.
      timer.async_wait([this](const beast::error_code& ec) {
        if (ec) return;
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
      });
      ws_.async_close(websocket::close_code::normal,
                      [&closed](const beast::error_code& ec) { closed.set_value(ec); });
    });
    const beast::error_code ec = fut.get();
    {
      // The reading side ends with the close answer, or when the socket goes.
      std::unique_lock lock(end_mu_);
      if (!end_cv_.wait_for(lock, kCloseWait, [this] { return ended_.load(); })) {
        asio::post(ioc, [this] {
          beast::error_code ignored;
          beast::get_lowest_layer(ws_).socket().close(ignored);
        });
        // No limit is needed now: with the socket closed the pending read fails, and End sets
        // ended_.
        end_cv_.wait(lock, [this] { return ended_.load(); });
      }
    }
    // Posted because a timer must not be used from two threads at once.
    asio::post(ioc, [&timer] { timer.cancel(); });
    // Writes already past their check finish (with an error) before the
    // context stops; later ones see closing_ and fail at once.
    std::lock_guard writes(write_mu_);
    work_.reset();
    // Reading has ended and the close is answered: nothing still pending
    // matters. The stream's own close-handshake timer may stay armed for
    // its whole time limit after some peers' answers, and would hold the
    // reading thread that long.
    ioc.stop();
    // After the join no other thread touches the stream, so the socket can be closed from here.
    if (reader_.joinable()) reader_.join();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    // These two are ordinary endings: the peer had already closed, or the pending operation was
    // aborted when the socket was closed.
    if (ec && ec != websocket::error::closed && ec != asio::error::operation_aborted) {
      return Fail(fmt::format("websocket: close: {}", CodeText(ec)));
    }
    return Ok();
  }

 private:
  static constexpr bool kTLS = !std::is_same_v<Stream, beast::tcp_stream>;

  // Called while ws_ is being initialised, so it may use only the base's ioc and tls. The TLS
  // settings come before the stream is made, because a new SSL object copies them from its
  // context.
  websocket::stream<Stream> MakeStream() {
    if constexpr (kTLS) {
      tls.set_default_verify_paths();
      tls.set_verify_mode(asio::ssl::verify_peer);
      return websocket::stream<Stream>(ioc, tls);
    } else {
      return websocket::stream<Stream>(ioc);
    }
  }

  // One read is pending at a time. The next begins only after the callback has returned, which
  // keeps messages in order and makes a slow callback hold back further reading.
  void ReadNext() {
    buffer_.clear();
    ws_.async_read(buffer_, [this](const beast::error_code& ec, std::size_t) {
      if (ec) return End(ec);
      std::string msg = beast::buffers_to_string(buffer_.data());
      buffer_.clear();
      if (on_message_) on_message_(std::move(msg));
      ReadNext();
    });
  }

  // Runs once, since no new read follows an error. on_close_ is called before ended_ is set, so
  // when a full Close returns, the callback has finished and what it refers to may be released.
  void End(const beast::error_code& ec) {
    std::string why;
    if (ec == websocket::error::closed) {
      // Gives "(code 1000)" without a reason text, or "(code 1001, going away)" with one.
      const auto& reason = ws_.reason();
      why = fmt::format("websocket: closed by peer (code {}{}{})", static_cast<int>(reason.code),
                        reason.reason.empty() ? "" : ", ", std::string(reason.reason.c_str()));
    } else {
      why = CodeText(ec);
    }
    if (on_close_) on_close_(Error(std::move(why)));
    {
      // Set under the mutex so that Close cannot test the flag, miss the notification and then go
      // to sleep.
      std::lock_guard lock(end_mu_);
      ended_.store(true);
    }
    end_cv_.notify_all();
  }

  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  // Keeps the reading thread's run from returning when nothing is pending, so that posted work
  // still gets done after reading has ended. Close lets go of it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(ioc)};
  OnMessage on_message_;
  OnClose on_close_;
  bool started_ = false;
  std::atomic<bool> ended_{false};
  std::atomic<bool> closing_{false};
  std::mutex write_mu_;  // one write at a time
  std::mutex end_mu_;    // with end_cv_: the end of reading
  std::condition_variable end_cv_;
  // Declared last, so it is destroyed, and thereby joined, before the members its thread uses.
  std::jthread reader_;
};

}  // namespace

// For the code "websocket_refused_404 Not Found" the line is cut at the blank to "404", which is
// read digit by digit.
int RefusedStatus(const Error& err) {
  const std::string& code = err.code();
  if (!code.starts_with(kRefusedCodePrefix)) return 0;
  int status = 0;
  // The code holds the status line: the status, then a blank and the reason.
  std::string_view line = std::string_view(code).substr(kRefusedCodePrefix.size());
  line = line.substr(0, line.find(' '));
  if (line.empty()) return 0;
  for (const char c : line) {
    // The bound is tested before multiplying, so the value stays at 9999 or below and a long run
    // of digits cannot overflow.
    if (c < '0' || c > '9' || status > 999) return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

std::string RefusedStatusLine(const Error& err) {
  if (RefusedStatus(err) == 0) return {};
  std::string line = err.code().substr(kRefusedCodePrefix.size());
  while (!line.empty() && line.back() == ' ') line.pop_back();
  // A status without a reason leaves a blank at its end: "404 " becomes "404".
  return line;
}

namespace {

// When Connect fails, the early return destroys `conn`, whose destructor closes the socket.
template <class Stream>
Result<std::unique_ptr<Conn>> DialWith(const CancelToken& cancel, const Target& t, const DialOptions& options) {
  auto conn = std::make_unique<ConnImpl<Stream>>();
  VESKO_RETURN_IF_ERROR(conn->Connect(cancel, t, options));
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace

Result<std::unique_ptr<Conn>> Conn::Dial(const CancelToken& cancel, std::string_view url, const DialOptions& options) {
  VESKO_ASSIGN_OR_RETURN(Target t, ParseTarget(url));
  if (t.tls) return DialWith<beast::ssl_stream<beast::tcp_stream>>(cancel, t, options);
  return DialWith<beast::tcp_stream>(cancel, t, options);
}

}  // namespace vesko::platform::wsclient
