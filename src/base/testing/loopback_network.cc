/*
 * Detaches the calling thread into a new network namespace, then raises loopback through a
 * short-lived socket.
 */
#include "base/testing/loopback_network.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace vesko::testing {

bool EnterLoopbackOnlyNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  // Opened after unshare because a socket belongs to the namespace it was created in.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return up;
}

}  // namespace vesko::testing
