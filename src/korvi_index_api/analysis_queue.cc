#include "korvi_index_api/analysis_queue.h"

namespace korvi {

const vesko::Error ErrAnalysisQueueClosed = vesko::Error::Sentinel("analysis queue is closed");

AnalysisQueue::AnalysisQueue(int workers) {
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
  while (auto work = queue_.Pop()) {
    (*work)();
  }
}

}  // namespace korvi
