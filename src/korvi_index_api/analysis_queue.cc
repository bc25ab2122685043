#include "korvi_index_api/analysis_queue.h"

#include <optional>
#include <utility>

namespace korvi {

const vesko::Error ErrAnalysisQueueClosed = vesko::Error::Sentinel("analysis queue is closed");

AnalysisQueue::AnalysisQueue(int workers, std::function<void()> on_idle, std::chrono::milliseconds idle_after)
    : on_idle_(std::move(on_idle)), idle_after_(idle_after) {
  if (workers <= 0) return;
  workers_.reserve(static_cast<std::size_t>(workers));
  for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { AnalysisWorker(); });
}

AnalysisQueue::~AnalysisQueue() {
  Close();
  workers_.clear();  // joins
}

vesko::Status AnalysisQueue::Queue(AnalysisWork work) {
  if (!queue_.Push(std::move(work))) return vesko::Fail(ErrAnalysisQueueClosed);
  return vesko::Ok();
}

void AnalysisQueue::Close() { queue_.Close(); }

void AnalysisQueue::AnalysisWorker() {
  bool worked = false;
  for (;;) {
    std::optional<AnalysisWork> work;
    if (worked && on_idle_) {
      work = queue_.PopUntil(std::chrono::steady_clock::now() + idle_after_);
      if (!work) {
        if (queue_.closed()) return;
        on_idle_();
        worked = false;
        continue;
      }
    } else {
      work = queue_.Pop();
      if (!work) return;
    }
    (*work)();
    worked = true;
  }
}

}  // namespace korvi
