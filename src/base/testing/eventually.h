// Waiting in a test for something another thread or process makes happen.
#ifndef VESKO_BASE_TESTING_EVENTUALLY_H_
#define VESKO_BASE_TESTING_EVENTUALLY_H_

#include <chrono>
#include <thread>

namespace vesko::testing {

// How long a test waits for an event it expects before it gives up: long
// enough for a busy two-core machine running the sanitizer build, where a
// server start or a child process can take many seconds. A passing test
// never waits this long; only a failing one does.
inline constexpr std::chrono::seconds kEventTimeout{60};

// Polls `ok` until it returns true (then true) or `timeout` has passed
// (then false, after one last look). Use it instead of sleeping a fixed
// time and hoping the event has happened meanwhile.
template <typename Pred>
bool Eventually(Pred&& ok, std::chrono::steady_clock::duration timeout = kEventTimeout,
                std::chrono::steady_clock::duration poll = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ok()) {
    if (std::chrono::steady_clock::now() >= deadline) return ok();
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace vesko::testing

#endif  // VESKO_BASE_TESTING_EVENTUALLY_H_
