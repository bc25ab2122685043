/*
 * Finds this process's connected TCP sockets by walking /proc/self/fd and questioning each
 * descriptor with socket calls. A descriptor is skipped at the first call that fails or gives an
 * answer that does not fit.
 */
#include "base/testing/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace vesko::testing {
namespace {

int portOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return 0;
}

}  // namespace

std::vector<TCPConnection> OwnTCPConnections() {
  std::vector<TCPConnection> out;
  std::error_code ec;
  // With ec, a directory that cannot be opened gives an empty list instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    int type = 0;
    socklen_t len = sizeof type;
    // getsockopt fails on files and pipes, which drops them here.
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_len = sizeof local;
    socklen_t peer_len = sizeof peer;
    // getpeername fails without a peer, so listening sockets are left out.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      continue;
    }
    // Unix-domain stream sockets get this far but have no port.
    if (local.ss_family != AF_INET && local.ss_family != AF_INET6) continue;
    int no_delay = 0;
    len = sizeof no_delay;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, &len) != 0) continue;
    out.push_back({portOf(local), portOf(peer), no_delay != 0});
  }
  return out;
}

}  // namespace vesko::testing
