/*
 * Feeds tasks from one locked queue to a fixed set of worker threads. FanOut chooses between
 * queueing and running in place by two per-thread values: a flag that Work sets for the worker's
 * whole life, and a count that InlineFanOut raises and lowers.
 */
#include "korvi/alias/search_pool.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/cores.h"

namespace korvi {
namespace {
thread_local bool on_pool_thread = false;
// A count rather than a flag, so that the end of a nested InlineFanOut (2 to 1) leaves the outer
// one in force.
thread_local int inline_fan_outs = 0;
}  // namespace

InlineFanOut::InlineFanOut() { ++inline_fan_outs; }
InlineFanOut::~InlineFanOut() { --inline_fan_outs; }

SearchPool::SearchPool(std::size_t threads) {
  threads = std::max<std::size_t>(1, threads);
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
}

SearchPool::~SearchPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& w : workers_) w.join();
}

SearchPool& SearchPool::Shared() {
  static SearchPool pool(std::max(2u, vesko::UsableCores()));
  return pool;
}

bool SearchPool::OnPoolThread() { return on_pool_thread; }

void SearchPool::Submit(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void SearchPool::Work() {
  on_pool_thread = true;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      // The wait ends with an empty queue only when stopping, so tasks queued before that still
      // run.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs with the lock released, so other threads can submit and take tasks meanwhile.
    task();
  }
}

void FanOut(std::size_t n, const std::function<void(std::size_t)>& task) {
  if (n == 0) return;
  const bool inline_all = SearchPool::OnPoolThread() || inline_fan_outs > 0;
  // The pool's tasks may outlive this call; they share their own copy.
  std::shared_ptr<const std::function<void(std::size_t)>> shared;
  if (!inline_all && n > 1) shared = std::make_shared<const std::function<void(std::size_t)>>(task);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (inline_all) {
      task(i);
    } else {
      SearchPool::Shared().Submit([shared, i] { (*shared)(i); });
    }
  }
  task(n - 1);
}

}  // namespace korvi
