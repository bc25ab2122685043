/*
 * Serves WebSocket connections to tests with blocking calls, one thread for each connection. The
 * constructor listens on a loopback port and starts AcceptLoop, which gives every accepted
 * descriptor to a new thread; that thread wraps it in a Conn, does the handshake and runs the
 * handler. mu_ guards the stop flag and the lists of threads and descriptors. Stop sets the flag,
 * shuts the listed sockets down so that blocked handlers wake up, and joins the threads.
 */
#include "platform/wsclient/testing/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace vesko::platform::wsclient::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

class Conn final : public ServerConn {
 public:
  // Takes ownership of `fd`: the stream's socket closes it at the latest when this object is
  // destroyed.
  Conn(asio::io_context& ioc, int fd) : ws_(ioc) {
    ws_.next_layer().assign(asio::ip::tcp::v4(), fd);
  }

  // True only after a completed WebSocket handshake. On false the handler is not called, and the
  // connection goes away with this object.
  bool Accept(const Server::PlainHandler& plain) {
    beast::error_code ec;
    beast::flat_buffer buf;
    beast::http::request<beast::http::string_body> req;
    beast::http::read(ws_.next_layer(), buf, req, ec);
    if (ec) return false;
    if (plain) {
      if (auto raw = plain(std::string(req.method_string()), std::string(req.target()), websocket::is_upgrade(req))) {
        // The response is sent byte for byte as the test wrote it, without any header being added.
        asio::write(ws_.next_layer(), asio::buffer(*raw), ec);
        ws_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        return false;
      }
    }
    if (!websocket::is_upgrade(req)) return false;
    target_ = std::string(req.target());
    ws_.read_message_max(0);  // unlimited: tests send what they like
    ws_.accept(req, ec);
    return !ec;
  }

  const std::string& target() const override { return target_; }

  std::optional<std::string> Read() override {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    // A close frame from the peer also arrives as an error, so a handler's read loop ends the same
    // way for every kind of ending.
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buf.data());
  }

  bool Write(std::string_view text) override {
    beast::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text.data(), text.size()), ec);
    return !ec;
  }

  void Close() override {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }

  void Abort() override {
    beast::error_code ec;
    ws_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  }

 private:
  websocket::stream<asio::ip::tcp::socket> ws_;
  std::string target_;
};

}  // namespace

Server::Server(Handler handler, PlainHandler plain) : handler_(std::move(handler)), plain_(std::move(plain)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, so servers can run side by side; getsockname below
  // tells which one it was.
  addr.sin_port = 0;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

Server::~Server() { Stop(); }

std::string Server::URL(std::string_view path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void Server::AcceptLoop() {
  for (;;) {
    // The wait is limited to 50 ms so that stopped_ is looked at regularly even when nobody
    // connects.
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) < 0) continue;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
    }
    if ((p.revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    conn_fds_.push_back(fd);
    conns_.emplace_back([this, fd] {
      // The context is never run: it only has to exist for the socket, as all calls in Conn are
      // synchronous.
      asio::io_context ioc;
      Conn c(ioc, fd);
      if (c.Accept(plain_)) handler_(c);
      {
        std::lock_guard l(mu_);
        // The number leaves the list before `c` is destroyed. In the opposite order Stop could
        // shut down a descriptor number that the system had already given to something else.
        std::erase(conn_fds_, fd);
      }
    });
  }
}

void Server::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    // Shut down but not closed, because the descriptors belong to the connection threads. A
    // blocked Read then returns nothing and the handler can finish.
    for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined outside the lock, which AcceptLoop needs to see the flag, and before the listening
  // socket is closed, which the loop still polls.
  if (accept_thread_.joinable()) accept_thread_.join();
  ::close(listen_fd_);
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    // No thread is added any more. The list is moved out so that the joins run without mu_, which
    // each connection thread takes once more at its end.
    conns.swap(conns_);
  }
  for (std::thread& t : conns) t.join();
}

}  // namespace vesko::platform::wsclient::testing
