/*
 * Runs a small HTTP server inside the test process. One thread accepts connections and starts a
 * thread for each; that thread reads one request, records it, calls the handler and writes the
 * answer. The mutex guards the recorded requests, the connection threads, their descriptors and
 * the stop flag, but it is not held while a handler runs, so handlers can run at the same time and
 * may block. Stop wakes the threads by shutting down their sockets and then joins them, so it
 * waits for handlers still running.
 */
#include "platform/http/testing/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/ascii.h"

namespace vesko::platform::http::testing {

namespace {

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take just a part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error; otherwise SIGPIPE would end the test process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

int Listen(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below, so tests running
  // side by side do not collide.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  if (::listen(fd, 64) != 0) std::abort();
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

std::string ServerRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

// Without a '?' find gives npos, and substr then returns the whole target.
std::string ServerRequest::Path() const { return target.substr(0, target.find('?')); }

ServerResponse Reply(int status, std::string_view content_type, std::string body) {
  ServerResponse r;
  r.status = status;
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::string(content_type));
  r.body = std::move(body);
  return r;
}

ServerResponse Redirect(int status, std::string_view location) {
  ServerResponse r;
  r.status = status;
  r.headers.emplace_back("Location", std::string(location));
  return r;
}

Server::Server(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = Listen(&port_);
  // The thread starts last, when the socket listens and every member is constructed, including the
  // mutex declared after the thread.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

Server::~Server() { Stop(); }

std::string Server::URL(std::string_view path) const { return "http://" + HostPort() + std::string(path); }

std::string Server::HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<ServerRequest> Server::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> Server::Targets() const {
  std::vector<std::string> out;
  for (const ServerRequest& r : Requests()) out.push_back(r.target);
  return out;
}

void Server::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    // Wakes connection threads that are blocked in recv. The descriptors are closed by their own
    // threads, not here.
    for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The shutdown above makes accept fail and ends the loop. The descriptor is closed only after
  // the join, so its number cannot be reused while the loop still needs it.
  if (accept_thread_.joinable()) accept_thread_.join();
  ::close(listen_fd_);
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    // The threads are moved out and joined without the lock, because each takes it at its end and
    // would otherwise wait forever.
    conns.swap(conns_);
  }
  for (std::thread& t : conns) t.join();
}

void Server::AcceptLoop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mu_);
    // A connection accepted during Stop was not yet in the list that Stop shut down, so it is
    // closed here instead of being served.
    if (stopped_) {
      ::close(fd);
      return;
    }
    conn_fds_.push_back(fd);
    conns_.emplace_back([this, fd] { Serve(fd); });
  }
}

void Server::Serve(int fd) {
  std::string in;
  char buf[16384];
  std::size_t head_end = std::string::npos;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  ServerRequest req;
  req.at = std::chrono::steady_clock::now();
  bool ok = head_end != std::string::npos;
  if (ok) {
    std::string_view head(in.data(), head_end);
    std::size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    // The target lies between the first and the last blank: in "GET /a?b=1 HTTP/1.1" these are at
    // 3 and 10, which gives "/a?b=1". With a single blank both are equal and the request is
    // dropped without an answer.
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 <= sp1) {
      ok = false;
    } else {
      req.method = std::string(line.substr(0, sp1));
      req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    }
    // The head ends before its last line break, so the final field finds no further one; it is
    // still stored, and then the loop stops.
    while (ok && eol != std::string_view::npos) {
      head.remove_prefix(eol + 2);
      eol = head.find("\r\n");
      std::string_view field = head.substr(0, eol);
      const std::size_t colon = field.find(':');
      if (colon != std::string_view::npos) {
        req.headers.emplace_back(std::string(Trim(field.substr(0, colon))), std::string(Trim(field.substr(colon + 1))));
      }
    }
    const std::string len = req.Header("Content-Length");
    const std::size_t want = len.empty() ? 0 : std::strtoull(len.c_str(), nullptr, 10);
    // The reads for the head may already have brought in some of the body, so the loop below
    // fetches just what is missing.
    req.body = in.substr(head_end + 4);
    while (req.body.size() < want) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
  }
  if (ok) {
    {
      std::lock_guard lock(mu_);
      // Recorded before the handler runs, so a test sees a request even while its answer is held
      // back.
      requests_.push_back(req);
    }
    ServerResponse resp = handler_(req);
    if (!resp.raw.empty()) {
      SendAll(fd, resp.raw);
    } else {
      std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " X\r\n";
      for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
      if (resp.chunked) {
        out += "Transfer-Encoding: chunked\r\n";
      } else if (resp.status != 204 && resp.status != 304) {
        out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
      }
      out += "Connection: close\r\n\r\n";
      // A HEAD request gets the same headers, including the length, but no body.
      if (SendAll(fd, out) && req.method != "HEAD") {
        if (resp.chunked) {
          constexpr std::size_t kChunk = 1 << 20;
          bool sent = true;
          for (std::size_t i = 0; sent && i < resp.body.size(); i += kChunk) {
            const std::string_view part = std::string_view(resp.body).substr(i, kChunk);
            char size[32];
            // Chunk sizes are hexadecimal: a full chunk of 1048576 bytes is announced as "100000".
            // The closing "0" chunk is sent only if all the others went out, so a broken body does
            // not look complete.
            std::snprintf(size, sizeof size, "%zx\r\n", part.size());
            sent = SendAll(fd, size) && SendAll(fd, part) && SendAll(fd, "\r\n");
          }
          if (sent) SendAll(fd, "0\r\n\r\n");
        } else {
          SendAll(fd, resp.body);
        }
      }
    }
  }
  ::shutdown(fd, SHUT_WR);
  // Drain until the peer closes, so that the response is not cut off by a reset.
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  std::lock_guard lock(mu_);
  // Removed and closed under one lock, so that Stop cannot shut down a number that the system has
  // since given to another socket.
  std::erase(conn_fds_, fd);
  ::close(fd);
}

int ClosedPort() {
  int port = 0;
  // The kernel picks a free port and the socket is closed again at once, so a connection to it is
  // refused.
  const int fd = Listen(&port);
  ::close(fd);
  return port;
}

}  // namespace vesko::platform::http::testing
