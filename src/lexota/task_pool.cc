/*
 * Spreads a batch of tasks over detached worker threads that take jobs from one locked queue.
 * RunAll queues wrappers for all but the first task, runs that one itself, then drains the queue
 * through TryRunOne before it sleeps. The batch state sits on the caller's stack, so RunAll
 * returns only after its last task has reported in.
 */
#include "lexota/task_pool.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "base/cores.h"

namespace lexota {

TaskPool& TaskPool::Default() {
  // Never deleted, because the detached threads use the pool until exit.
  static TaskPool* pool = new TaskPool(std::clamp(vesko::UsableCores(), 2u, 8u));
  return *pool;
}

TaskPool::TaskPool(unsigned threads) {
  for (unsigned i = 0; i < threads; ++i) std::thread([this] { Work(); }).detach();
}

void TaskPool::Work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [this] { return !queue_.empty(); });
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

bool TaskPool::TryRunOne() {
  std::function<void()> task;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return false;
    task = std::move(queue_.front());
    queue_.pop_front();
  }
  task();
  return true;
}

void TaskPool::RunAll(std::span<const std::function<void()>> tasks) {
  if (tasks.empty()) return;
  struct State {
    std::mutex mu;
    std::condition_variable done;
    std::size_t remaining;
    std::exception_ptr error;
  } state;
  state.remaining = tasks.size();
  auto run = [&state](const std::function<void()>& task) {
    std::exception_ptr error;
    try {
      task();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(state.mu);
    if (error && !state.error) state.error = error;
    // Notified under state.mu, so the caller can't see zero and destroy state while this thread
    // still uses it.
    if (--state.remaining == 0) state.done.notify_all();
  };
  if (tasks.size() > 1) {
    {
      std::lock_guard lock(mu_);
      for (std::size_t i = 1; i < tasks.size(); ++i) {
        queue_.emplace_back([&run, task = &tasks[i]] { run(*task); });
      }
    }
    ready_.notify_all();
  }
  run(tasks[0]);
  for (;;) {
    {
      std::lock_guard lock(state.mu);
      if (state.remaining == 0) break;
    }
    // The popped job may belong to another batch; once the queue is empty, this batch's tasks are
    // running or done.
    if (TryRunOne()) continue;
    std::unique_lock lock(state.mu);
    state.done.wait(lock, [&state] { return state.remaining == 0; });
    break;
  }
  if (state.error) std::rethrow_exception(state.error);
}

}  // namespace lexota
