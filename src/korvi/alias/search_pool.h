// The process-wide pool of threads that fan-out searches run their member
// searches on. A fan-out runs every member but the last on the pool and the
// last on the calling thread; a fan-out that itself runs on a pool thread
// (a nested alias) runs its members on its own thread, so a full pool never
// waits for itself.
#ifndef KORVI_ALIAS_SEARCH_POOL_H_
#define KORVI_ALIAS_SEARCH_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace korvi {

class SearchPool {
 public:
  // A pool of `threads` workers (at least 1).
  explicit SearchPool(std::size_t threads);
  // Finishes the queued tasks, then joins the workers.
  ~SearchPool();
  SearchPool(const SearchPool&) = delete;
  SearchPool& operator=(const SearchPool&) = delete;

  // The shared pool, one worker per hardware thread.
  static SearchPool& Shared();
  // Whether the calling thread is a worker of any pool.
  static bool OnPoolThread();

  // Runs `task` on a worker. Tasks must not throw.
  void Submit(std::function<void()> task);
  std::size_t size() const { return workers_.size(); }

 private:
  void Work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// Runs task(i) for every i in [0, n): all but the last on the shared pool
// (inline when the caller is a pool thread or holds an InlineFanOut), the
// last on the calling thread. Returns without waiting for the pool's tasks;
// the caller waits for their results itself.
void FanOut(std::size_t n, const std::function<void(std::size_t)>& task);

// While one lives, the fan-outs of this thread run every member inline. For
// point look-ups (one document by its id), whose member searches take a few
// microseconds: handing each to a pool thread and waking it costs more than
// the searches, and a scan that looks up every file would spend its time
// waking threads.
class InlineFanOut {
 public:
  InlineFanOut();
  ~InlineFanOut();
  InlineFanOut(const InlineFanOut&) = delete;
  InlineFanOut& operator=(const InlineFanOut&) = delete;
};

}  // namespace korvi

#endif  // KORVI_ALIAS_SEARCH_POOL_H_
