// Header fields, request values, status texts and listeners: the parts of
// the server layer that need no transport library.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/ascii.h"
#include "platform/httpd/httpd.h"

namespace vesko::platform::httpd {

namespace {

// Folds only the ASCII letters and does not depend on the locale. Other bytes must match exactly.
bool headerNameEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Error listenSysError(std::string_view network, std::string_view address, std::string_view op, int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return Error("listen " + std::string(network) + " " + std::string(address) + ": " + std::string(op) + ": " + text);
}

}  // namespace

// Returns the first match as a view into the stored field, so it must not be used after the fields
// change. A missing field and an empty one look the same here; Has tells them apart.
std::string_view Headers::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (headerNameEqual(f.first, name)) return f.second;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return headerNameEqual(f.first, name); });
}

// Keeps the order in which the fields are stored. The views have the same short life as the one
// from Get.
std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields_) {
    if (headerNameEqual(f.first, name)) out.push_back(f.second);
  }
  return out;
}

// The first match keeps its place and the spelling of its name, takes the new value, and later
// matches are removed. With A: 1, B: 2, a: 3, setting "a" to 9 leaves A: 9, B: 2. Without a match
// the field goes to the end.
void Headers::Set(std::string_view name, std::string_view value) {
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    if (!headerNameEqual(it->first, name)) continue;
    it->second.assign(value);
    fields_.erase(std::remove_if(it + 1, fields_.end(), [&](const Field& f) { return headerNameEqual(f.first, name); }),
                  fields_.end());
    return;
  }
  fields_.emplace_back(std::string(name), std::string(value));
}

// Does not look for fields of the same name, which headers that may repeat, such as Set-Cookie,
// rely on.
void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(std::string(name), std::string(value)); }

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return headerNameEqual(f.first, name); }),
                fields_.end());
}

// Keys are compared by address and not by content, so the setter and the reader must use the same
// object as key. Setting a key again replaces its value.
void Request::SetValue(const void* key, std::shared_ptr<void> value) {
  for (auto& [k, v] : values_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(key, std::move(value));
}

// A null result means either that the key was never set or that null was stored under it.
std::shared_ptr<void> Request::Value(const void* key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return v;
  }
  return nullptr;
}

// A code outside the table gives an empty text, so callers must be ready for that. The views point
// to string literals and stay valid.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return {};
  }
}

// Opens a listening socket for "unix" or "tcp" and hands its descriptor to the new Listener.
// Failures come back as errors that name the address and the step, and descriptors opened on the
// way are closed first.
Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view network, std::string_view address) {
  if (network == "unix") {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The path needs room for its ending zero, which the zeroed struct supplies, so a path as long
    // as the array is already refused.
    if (address.empty() || address.size() >= sizeof(sa.sun_path)) {
      return Fail("listen unix " + std::string(address) + ": bind: invalid argument");
    }
    std::memcpy(sa.sun_path, address.data(), address.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(listenSysError(network, address, "socket", errno));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      // Saved before close, which may overwrite errno.
      const int e = errno;
      ::close(fd);
      return Fail(listenSysError(network, address, "bind", e));
    }
    // bind has created the socket file by now, so a failure from here on must also remove it.
    if (::listen(fd, SOMAXCONN) != 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(std::string(address).c_str());
      return Fail(listenSysError(network, address, "listen", e));
    }
    return std::unique_ptr<Listener>(new Listener(fd, "unix", std::string(address)));
  }
  if (network != "tcp") return Fail("listen " + std::string(network) + ": unknown network");

  // host:port, the host possibly a bracketed IPv6 literal or empty.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail("listen tcp " + std::string(address) + ": missing port in address");
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Together with a null host this asks for the wildcard addresses. With a host given it has no
  // effect.
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  // An empty port becomes "0", which lets the kernel choose one. It also keeps the call valid for
  // an empty host, since host and port may not both be null.
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(), &hints, &res);
  if (rc != 0) return Fail("listen tcp " + std::string(address) + ": " + ::gai_strerror(rc));
  // Reported if there is no candidate to try; otherwise the error of the last failed attempt takes
  // its place.
  int last_err = EADDRNOTAVAIL;
  std::string last_op = "bind";
  int fd = -1;
  // An empty host listens on every interface: prefer the IPv6 wildcard,
  // which also takes IPv4 connections.
  std::vector<addrinfo*> candidates;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) candidates.push_back(ai);
  if (host.empty()) {
    // The sort is stable, so the resolver's order is kept within each family. For a named host the
    // order is left entirely to the resolver.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const addrinfo* a, const addrinfo* b) { return a->ai_family == AF_INET6 && b->ai_family != AF_INET6; });
  }
  // The first address that can be bound and listened on is used and the rest are not tried, so a
  // name with several addresses still gives one listener.
  for (addrinfo* ai : candidates) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_err = errno;
      last_op = "socket";
      continue;
    }
    // Allows binding again soon after a restart, while old connections on the port are still in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (ai->ai_family == AF_INET6 && host.empty()) {
      // Has to be set before bind. The system default may be IPv6 only, and the wildcard would
      // then miss IPv4 connections.
      int zero = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last_err = errno;
      last_op = "bind";
      ::close(fd);
      // Marks the attempt as failed: after the loop, a negative value means that no address
      // worked.
      fd = -1;
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      last_err = errno;
      last_op = "listen";
      ::close(fd);
      fd = -1;
      continue;
    }
    break;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return Fail(listenSysError(network, address, last_op, last_err));

  sockaddr_storage bound{};
  socklen_t len = sizeof(bound);
  std::string actual(address);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (bound.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&bound);
      ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
      actual = std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
    } else if (bound.ss_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&bound);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
      actual = "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
  }
  return std::unique_ptr<Listener>(new Listener(fd, "tcp", std::move(actual)));
}

Listener::~Listener() { Close(); }

// Passes ownership of the descriptor to the caller, who must close it. A later Close or the
// destructor leaves it alone but still removes the file of a unix socket, so the Listener should
// live as long as that path is needed.
int Listener::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void Listener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Happens at most once, so closing again, or the destructor after Close, cannot delete a socket
  // file that another listener has since created at the same path.
  if (network_ == "unix" && !unlinked_) ::unlink(address_.c_str());
  unlinked_ = true;
}

}  // namespace vesko::platform::httpd
