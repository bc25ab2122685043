
// per-n-gram-length and per-language tasks.
#ifndef VESKO_LEXOTA_TASK_POOL_H_
#define VESKO_LEXOTA_TASK_POOL_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <span>

namespace lexota {

class TaskPool {
 public:
  // The pool shared by every detector; its threads live until the process
  // ends.
  static TaskPool& Default();

  // Runs every task, the first on the calling thread and the others on the
  // pool (the caller helps with queued tasks while it waits), and returns
  // when all have ended. The first exception a task threw is rethrown.
  void RunAll(std::span<const std::function<void()>> tasks);

 private:
  explicit TaskPool(unsigned threads);
  void Work();
  bool TryRunOne();

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
};

}  // namespace lexota

#endif  // VESKO_LEXOTA_TASK_POOL_H_
