#include "korvi_index_api/analysis_queue.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace korvi {

const vesko::Error ErrAnalysisQueueClosed = vesko::Error::Sentinel("analysis queue is closed");

AnalysisQueue::AnalysisQueue(int workers, std::function<void()> on_idle, std::chrono::milliseconds idle_after)
    : on_idle_(std::move(on_idle)), idle_after_(idle_after) {
  if (workers <= 0) return;
  states_.reserve(static_cast<std::size_t>(workers));
  workers_.reserve(static_cast<std::size_t>(workers));
  for (int i = 0; i < workers; ++i) {
    states_.push_back(std::make_unique<Worker>());
    Worker* w = states_.back().get();
    workers_.emplace_back([this, w] { AnalysisWorker(*w); });
  }
}

AnalysisQueue::~AnalysisQueue() {
  Close();
  workers_.clear();  // joins; the workers' states go after them
}

vesko::Status AnalysisQueue::Queue(AnalysisWork work) {
  std::unique_lock lock(mu_);
  if (closed_) return vesko::Fail(ErrAnalysisQueueClosed);
  // A waiting worker is given the item itself and woken alone: the caller
  // need not wait to hear that it was taken, and no other thread wakes.
  // A batch hands its few items to the pool in a row, and this spares it
  // a sleep and a wake-up per item.
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->slot.emplace(std::move(work));
    lock.unlock();
    w->wake.notify_one();  // the worker's state lives as long as the queue
    return vesko::Ok();
  }
  // Every worker is busy: the item waits for the first to finish, and the
  // caller with it, so that a burst of batches does not pile up work.
  const std::uint64_t seq = ++pushed_;
  backlog_.emplace_back(seq, std::move(work));
  taken_.wait(lock, [&] { return taken_upto_ >= seq || closed_; });
  if (taken_upto_ >= seq) return vesko::Ok();
  const auto it = std::find_if(backlog_.begin(), backlog_.end(), [&](const auto& e) { return e.first == seq; });
  if (it != backlog_.end()) backlog_.erase(it);
  return vesko::Fail(ErrAnalysisQueueClosed);
}

void AnalysisQueue::Close() {
  std::vector<Worker*> waiting;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    waiting = idle_;
  }
  for (Worker* w : waiting) w->wake.notify_one();
  taken_.notify_all();
}

void AnalysisQueue::AnalysisWorker(Worker& self) {
  bool worked = false;
  std::unique_lock lock(mu_);
  for (;;) {
    std::optional<AnalysisWork> work;
    if (!backlog_.empty()) {
      work.emplace(std::move(backlog_.front().second));
      taken_upto_ = backlog_.front().first;
      backlog_.pop_front();
      lock.unlock();
      // Woken with the lock free, or its caller would wake only to wait
      // for it.
      taken_.notify_all();
    } else {
      // Closed with nothing handed over: the worker ends. What was queued
      // before the queue closed has been taken above first.
      if (closed_) return;
      idle_.push_back(&self);
      auto handed = [&] { return self.slot.has_value() || closed_; };
      bool idle_timeout = false;
      if (worked && on_idle_) {
        idle_timeout = !self.wake.wait_until(lock, std::chrono::steady_clock::now() + idle_after_, handed);
      } else {
        self.wake.wait(lock, handed);
      }
      if (!self.slot) {
        // Nobody handed it an item: it is still listed as waiting.
        std::erase(idle_, &self);
        if (idle_timeout) {
          lock.unlock();
          on_idle_();
          worked = false;
          lock.lock();
        }
        continue;
      }
      work = std::move(self.slot);
      self.slot.reset();
      lock.unlock();
    }
    (*work)();
    work.reset();
    worked = true;
    lock.lock();
  }
}

}  // namespace korvi
