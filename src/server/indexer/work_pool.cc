#include "server/indexer/work_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/cores.h"

namespace vesko::server::indexer {

namespace {

struct job {
  std::size_t n = 0;
  FunctionRef<void(std::size_t)>* fn = nullptr;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> left{0};
  std::mutex mu;
  std::condition_variable finished;

  // Runs claimed items until none is left to claim.
  void work() {
    for (;;) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      (*fn)(i);
      if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::lock_guard lock(mu);
        finished.notify_all();
      }
    }
  }
};

class pool {
 public:
  explicit pool(std::size_t threads) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
  }

  std::size_t width() const { return threads_.size() + 1; }

  void run(std::size_t n, FunctionRef<void(std::size_t)> fn) {
    auto j = std::make_shared<job>();
    j->n = n;
    j->fn = &fn;
    j->left.store(n, std::memory_order_relaxed);
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(j);
    }
    // One item stays with the caller.
    if (n - 1 >= threads_.size()) {
      wake_.notify_all();
    } else {
      for (std::size_t i = 0; i + 1 < n; ++i) wake_.notify_one();
    }
    j->work();
    {
      std::lock_guard lock(mu_);
      std::erase(jobs_, j);
    }
    std::unique_lock lock(j->mu);
    j->finished.wait(lock, [&] { return j->left.load(std::memory_order_acquire) == 0; });
  }

 private:
  void loop() {
    for (;;) {
      std::shared_ptr<job> j;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return !jobs_.empty(); });
        j = jobs_.front();
        // A job whose items are all claimed is done with the queue; its
        // last calls finish on the threads that claimed them.
        if (j->next.load(std::memory_order_relaxed) >= j->n) {
          jobs_.pop_front();
          continue;
        }
      }
      j->work();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<job>> jobs_;  // guarded by mu_
  std::vector<std::thread> threads_;
};

pool& sharedPool() {
  // Never destroyed: its threads wait for work until the process ends.
  static pool* p = new pool(std::min<std::size_t>(UsableCores(), 8) - 1);
  return *p;
}

}  // namespace

std::size_t ParallelWidth() { return sharedPool().width(); }

void ForEachParallel(std::size_t n, FunctionRef<void(std::size_t)> fn) {
  if (n == 0) return;
  if (n == 1 || ParallelWidth() == 1) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  sharedPool().run(n, fn);
}

}  // namespace vesko::server::indexer
