// A network of loopback alone for tests that start real browsers: the
// process moves into a network namespace of its own whose only interface is
// loopback, so neither the test nor any child it starts can reach another
// address.
#ifndef VESKO_BASE_TESTING_LOOPBACK_NETWORK_H_
#define VESKO_BASE_TESTING_LOOPBACK_NETWORK_H_

namespace vesko::testing {

// Moves the calling thread into a new network namespace and brings its
// loopback interface up; false when the system refuses either step (no
// privilege, say). A namespace belongs to a thread and is inherited by the
// threads and children it starts later, so call it before main, while the
// process has one thread:
//   [[maybe_unused]] const bool kIsolated = vesko::testing::EnterLoopbackOnlyNetwork();
bool EnterLoopbackOnlyNetwork();

}  // namespace vesko::testing

#endif  // VESKO_BASE_TESTING_LOOPBACK_NETWORK_H_
