// A fixed pool of workers that run analysis work items; index types queue one
// item per document so documents are analysed in parallel.
#ifndef KORVI_INDEX_API_ANALYSIS_QUEUE_H_
#define KORVI_INDEX_API_ANALYSIS_QUEUE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace korvi {

// One unit of work; it reports its own outcome to whoever queued it.
using AnalysisWork = std::function<void()>;

// "analysis queue is closed"
extern const vesko::Error ErrAnalysisQueueClosed;

class AnalysisQueue {
 public:
  static constexpr std::chrono::milliseconds kIdleAfter{2000};

  // Starts `workers` worker threads (none for 0 or less). `on_idle`, when
  // set, runs on a worker's own thread once that worker, having run items,
  // finds none for `idle_after` (to give back what the work left in the
  // thread); a worker that stays idle does not wake again for it.
  explicit AnalysisQueue(int workers, std::function<void()> on_idle = nullptr,
                         std::chrono::milliseconds idle_after = kIdleAfter);
  // Closes the queue and waits for the workers to finish their items.
  ~AnalysisQueue();
  AnalysisQueue(const AnalysisQueue&) = delete;
  AnalysisQueue& operator=(const AnalysisQueue&) = delete;

  // Hands one item to the pool and waits until a worker has taken it (not
  // until it has run). A worker that waits for work takes it at once, and
  // the call returns without waiting. Fails with ErrAnalysisQueueClosed once
  // the queue is closed, also when it closes while waiting; the item is then
  // not run. An item taken before the queue closed runs, also while closing.
  vesko::Status Queue(AnalysisWork work);
  // Raises the stop signal: idle workers return, running items finish.
  void Close();

 private:
  // A worker's own place for an item handed to it while it waits.
  struct Worker {
    std::condition_variable wake;
    std::optional<AnalysisWork> slot;
  };

  void AnalysisWorker(Worker& self);

  std::function<void()> on_idle_;
  std::chrono::milliseconds idle_after_;
  std::mutex mu_;
  // The workers waiting for an item, the last to start waiting on top.
  std::vector<Worker*> idle_;
  // Items queued while no worker waited, in order, with their numbers.
  std::deque<std::pair<std::uint64_t, AnalysisWork>> backlog_;
  std::condition_variable taken_;  // a backlog item was taken, or closed
  std::uint64_t pushed_ = 0;
  std::uint64_t taken_upto_ = 0;
  bool closed_ = false;
  std::vector<std::unique_ptr<Worker>> states_;
  std::vector<std::jthread> workers_;
};

inline std::unique_ptr<AnalysisQueue> NewAnalysisQueue(int workers, std::function<void()> on_idle = nullptr) {
  return std::make_unique<AnalysisQueue>(workers, std::move(on_idle));
}

}  // namespace korvi

#endif  // KORVI_INDEX_API_ANALYSIS_QUEUE_H_
