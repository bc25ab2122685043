// What a test can see of this process's own TCP connections.
#ifndef VESKO_BASE_TESTING_SOCKET_H_
#define VESKO_BASE_TESTING_SOCKET_H_

#include <vector>

namespace vesko::testing {

struct TCPConnection {
  int local_port = 0;
  int peer_port = 0;
  bool no_delay = false;  // small writes go out at once (TCP_NODELAY)
};

// Every connected TCP socket (IPv4 or IPv6) this process holds open.
std::vector<TCPConnection> OwnTCPConnections();

}  // namespace vesko::testing

#endif  // VESKO_BASE_TESTING_SOCKET_H_
