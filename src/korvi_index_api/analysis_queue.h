// A fixed pool of workers that run analysis work items; index types queue one
// item per document so documents are analysed in parallel.
#ifndef KORVI_INDEX_API_ANALYSIS_QUEUE_H_
#define KORVI_INDEX_API_ANALYSIS_QUEUE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mailbox.h"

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
  // until it has run). Fails with ErrAnalysisQueueClosed once the queue is
  // closed, also when it closes while waiting; the item is then not run.
  vesko::Status Queue(AnalysisWork work);
  // Raises the stop signal: idle workers return, running items finish.
  void Close();

 private:
  void AnalysisWorker();

  vesko::Mailbox<AnalysisWork> queue_{0};
  std::function<void()> on_idle_;
  std::chrono::milliseconds idle_after_;
  std::vector<std::jthread> workers_;
};

inline std::unique_ptr<AnalysisQueue> NewAnalysisQueue(int workers, std::function<void()> on_idle = nullptr) {
  return std::make_unique<AnalysisQueue>(workers, std::move(on_idle));
}

}  // namespace korvi

#endif  // KORVI_INDEX_API_ANALYSIS_QUEUE_H_
