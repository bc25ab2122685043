// A loopback port for a test's own server or a program it starts.
#ifndef VESKO_BASE_TESTING_PORT_H_
#define VESKO_BASE_TESTING_PORT_H_

namespace vesko::testing {

// A TCP port of 127.0.0.1 that was free a moment ago: the kernel picks it
// for a socket that is closed again at once, so a program started next can
// listen on it. (Another process may take it in between; the kernel hands
// recently used ports out last, which keeps that rare.)
int FreeLoopbackPort();

}  // namespace vesko::testing

#endif  // VESKO_BASE_TESTING_PORT_H_
