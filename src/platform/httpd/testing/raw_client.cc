#include "platform/httpd/testing/raw_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vesko::platform::httpd::testing {

Result<RawConn> RawConn::Dial(std::string_view address, int receive_buffer) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail("dial: missing port");
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) return Fail(std::string("dial: ") + ::gai_strerror(rc));
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  if (fd < 0 || ::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    const int e = errno;
    ::freeaddrinfo(res);
    if (fd >= 0) ::close(fd);
    return Fail(std::string("dial: ") + std::strerror(e));
  }
  ::freeaddrinfo(res);
  return RawConn(fd);
}

Result<RawConn> RawConn::DialUnix(std::string_view path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof(sa.sun_path)) return Fail("dial: path too long");
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    const int e = errno;
    if (fd >= 0) ::close(fd);
    return Fail(std::string("dial: ") + std::strerror(e));
  }
  return RawConn(fd);
}

RawConn::RawConn(RawConn&& other) noexcept : fd_(other.fd_), buf_(std::move(other.buf_)) { other.fd_ = -1; }
RawConn& RawConn::operator=(RawConn&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    buf_ = std::move(other.buf_);
    other.fd_ = -1;
  }
  return *this;
}
RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

Status RawConn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("send: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

void RawConn::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

int RawConn::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void RawConn::Reset() {
  if (fd_ < 0) return;
  const linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  ::close(fd_);
  fd_ = -1;
}

Result<std::size_t> RawConn::fill(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  const int rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (rc == 0) return Fail("read: timeout");
  if (rc < 0) return Fail(std::string("poll: ") + std::strerror(errno));
  char tmp[65536];
  const ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
  if (n < 0) return Fail(std::string("recv: ") + std::strerror(errno));
  buf_.append(tmp, static_cast<std::size_t>(n));
  return static_cast<std::size_t>(n);
}

Result<std::string> RawConn::ReadBytes(std::size_t n, std::chrono::milliseconds timeout) {
  while (buf_.size() < n) {
    VESKO_ASSIGN_OR_RETURN(std::size_t got, fill(timeout));
    if (got == 0) break;
  }
  std::string out = buf_.substr(0, n);
  buf_.erase(0, out.size());
  return out;
}

bool RawConn::PeerClosed(std::chrono::milliseconds timeout) {
  if (!buf_.empty()) return false;
  auto n = fill(timeout);
  return n && *n == 0;
}

Result<RawResponse> RawConn::Read(bool head, std::chrono::milliseconds timeout) {
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    VESKO_ASSIGN_OR_RETURN(std::size_t n, fill(timeout));
    if (n == 0) return Fail("read: connection closed before a response");
  }
  RawResponse r;
  std::string_view head_text(buf_.data(), end);
  std::size_t line_end = head_text.find("\r\n");
  std::string_view status_line = head_text.substr(0, line_end);
  if (status_line.size() < 12) return Fail("read: bad status line");
  r.status = std::stoi(std::string(status_line.substr(9, 3)));
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 2;
    line_end = head_text.find("\r\n", start);
    std::string_view line = head_text.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.Add(line.substr(0, colon), value);
  }
  buf_.erase(0, end + 4);
  if (head || r.status < 200 || r.status == 204 || r.status == 304) return r;
  if (r.headers.Has("Content-Length")) {
    const std::size_t len = std::stoull(std::string(r.headers.Get("Content-Length")));
    while (buf_.size() < len) {
      VESKO_ASSIGN_OR_RETURN(std::size_t n, fill(timeout));
      if (n == 0) return Fail("read: connection closed inside the body");
    }
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return r;
  }
  for (;;) {
    VESKO_ASSIGN_OR_RETURN(std::size_t n, fill(timeout));
    if (n == 0) break;
  }
  r.body = std::move(buf_);
  buf_.clear();
  return r;
}

std::string WebSocketClientFrame(std::string_view payload, int opcode) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | (opcode & 0x0f)));
  const std::size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  const char mask[4] = {0x1b, 0x2c, 0x3d, 0x4e};
  f.append(mask, 4);
  for (std::size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

std::string WebSocketUpgradeRequest(std::string_view target, const std::vector<std::string>& headers) {
  std::string out = "GET " + std::string(target) +
                    " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  out += "\r\n";
  return out;
}

void SendUntilStalled(const std::vector<int>& fds, std::string_view frame, std::size_t cap,
                      std::chrono::milliseconds quiet) {
  using Clock = std::chrono::steady_clock;
  struct Peer {
    int fd;
    std::size_t sent = 0;
    std::size_t off = 0;
    Clock::time_point last;
  };
  std::vector<Peer> active;
  for (int fd : fds) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    active.push_back({fd, 0, 0, Clock::now()});
  }
  while (!active.empty()) {
    const Clock::time_point now = Clock::now();
    std::vector<Peer> next;
    for (Peer& p : active) {
      bool failed = false;
      while (p.sent < cap) {
        const ssize_t n = ::send(p.fd, frame.data() + p.off, frame.size() - p.off, MSG_NOSIGNAL);
        if (n > 0) {
          p.sent += static_cast<std::size_t>(n);
          p.off = (p.off + static_cast<std::size_t>(n)) % frame.size();
          p.last = now;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        failed = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
        break;
      }
      if (!failed && p.sent < cap && now - p.last < quiet) next.push_back(p);
    }
    active = std::move(next);
    if (active.empty()) break;
    std::vector<pollfd> polls;
    for (const Peer& p : active) polls.push_back({p.fd, POLLOUT, 0});
    ::poll(polls.data(), polls.size(), 50);
  }
}

std::string FormatRequest(std::string_view method, std::string_view target, const std::vector<std::string>& headers,
                          std::string_view body) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

namespace {
Result<RawResponse> doOn(Result<RawConn> conn, std::string_view method, std::string_view target,
                         const std::vector<std::string>& headers, std::string_view body,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  if (!conn) return Fail(conn.error());
  VESKO_RETURN_IF_ERROR(conn->Send(FormatRequest(method, target, headers, body)));
  return conn->Read(method == "HEAD", timeout);
}
}  // namespace

Result<RawResponse> Do(std::string_view address, std::string_view method, std::string_view target,
                       const std::vector<std::string>& headers, std::string_view body,
                       std::chrono::milliseconds timeout) {
  return doOn(RawConn::Dial(address), method, target, headers, body, timeout);
}

Result<RawResponse> DoUnix(std::string_view path, std::string_view method, std::string_view target,
                           const std::vector<std::string>& headers, std::string_view body) {
  return doOn(RawConn::DialUnix(path), method, target, headers, body);
}

}  // namespace vesko::platform::httpd::testing
