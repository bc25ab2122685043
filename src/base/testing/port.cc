/*
 * Lets the kernel choose a loopback TCP port, reads its number back and releases it.
 */
#include "base/testing/port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vesko::testing {

int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is still 0, which asks bind for any free port; getsockname then overwrites a with the
  // port chosen.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  // Saved first, since close may change errno.
  const int err = errno;
  ::close(fd);
  if (!ok) throw std::runtime_error(std::string("bind a loopback port: ") + std::strerror(err));
  return ntohs(a.sin_port);
}

}  // namespace vesko::testing
