// Runs a function on a thread beside the caller's, and waits for it. The
// threads are kept between runs: a caller that starts one such function per
// request (a segment build per batch) pays for the hand-over to a waiting
// thread instead of creating a thread, with its stack, each time.
#ifndef VESKO_BASE_BESIDE_H_
#define VESKO_BASE_BESIDE_H_

#include <condition_variable>
#include <functional>
#include <mutex>

namespace vesko {

class Beside {
 public:
  Beside() = default;
  // Waits for the function started, if any.
  ~Beside();
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;

  // Runs `fn` on a kept thread that waits for work, or on a new one. False
  // when no thread could be had; `fn` is then not run. One function at a
  // time: Start again only after Wait.
  bool Start(std::function<void()> fn);
  // Returns once the started function has returned (at once if none runs).
  void Wait();

 private:
  friend struct BesideHelper;
  void Finish();

  std::mutex mu_;
  std::condition_variable done_;
  bool running_ = false;
};

}  // namespace vesko

#endif  // VESKO_BASE_BESIDE_H_
