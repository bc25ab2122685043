// A blocking multi-producer, multi-consumer queue with close, for handing work
// between threads (the channels of the background tasks).
//
// Capacity bounds the number of queued items; Push blocks while the box is
// full. Capacity 0 is a hand-over: Push returns only when a consumer has
// taken the item (or the box was closed, in which case the item is dropped
// from the queue and Push reports false). Close wakes every waiter; consumers
// still drain what was queued before it.
#ifndef VESKO_BASE_MAILBOX_H_
#define VESKO_BASE_MAILBOX_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "base/cancel.h"

namespace vesko {

template <class T>
class Mailbox {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  explicit Mailbox(std::size_t capacity = kUnbounded) : capacity_(capacity) {}
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Queues `item`. False when the box is closed (before or while waiting) or
  // `cancel` fired while waiting for room or for a taker; the item is then
  // not delivered.
  bool Push(T item, const CancelToken& cancel = {}) {
    // Registered before locking: a token that is already cancelled runs the
    // callback at once, and the callback takes mu_.
    auto reg = cancel.OnCancel([this] { Wake(); });
    std::unique_lock lock(mu_);
    const std::size_t limit = capacity_ == 0 ? 1 : capacity_;
    if (!WaitLocked(lock, cancel, std::nullopt, [&] { return closed_ || items_.size() < limit; })) return false;
    if (closed_) return false;
    const std::uint64_t seq = ++pushed_;
    items_.emplace_back(seq, std::move(item));
    cv_.notify_all();
    if (capacity_ != 0) return true;
    // Hand-over: wait until a consumer took this very item.
    WaitLocked(lock, cancel, std::nullopt, [&] { return taken_ >= seq || closed_; });
    if (taken_ >= seq) return true;
    RemoveLocked(seq);
    return false;
  }

  // Takes the next item; nullopt once the box is closed and empty, or when
  // `cancel` fires first.
  std::optional<T> Pop(const CancelToken& cancel = {}) {
    auto reg = cancel.OnCancel([this] { Wake(); });
    std::unique_lock lock(mu_);
    if (!WaitLocked(lock, cancel, std::nullopt, [&] { return closed_ || !items_.empty(); })) return std::nullopt;
    return TakeLocked();
  }

  // As Pop, giving up at `until`.
  std::optional<T> PopUntil(SteadyTime until, const CancelToken& cancel = {}) {
    auto reg = cancel.OnCancel([this] { Wake(); });
    std::unique_lock lock(mu_);
    if (!WaitLocked(lock, cancel, until, [&] { return closed_ || !items_.empty(); })) return std::nullopt;
    return TakeLocked();
  }

  // Takes an item if one is queued.
  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  void Wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  // Waits until `pred` holds, the token is done, its deadline or `until`
  // passes. Returns whether `pred` holds. Every state change notifies cv_.
  template <class Pred>
  bool WaitLocked(std::unique_lock<std::mutex>& lock, const CancelToken& cancel,
                  std::optional<SteadyTime> until, Pred pred) {
    while (!pred()) {
      if (cancel.Done()) return false;
      std::optional<SteadyTime> limit = until;
      if (auto d = cancel.Deadline(); d && (!limit || *d < *limit)) limit = d;
      if (!limit) {
        cv_.wait(lock);
        continue;
      }
      if (cv_.wait_until(lock, *limit) == std::cv_status::timeout && !pred()) {
        if (until && std::chrono::steady_clock::now() >= *until) return false;
      }
    }
    return true;
  }

  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    auto entry = std::move(items_.front());
    items_.pop_front();
    taken_ = entry.first;
    cv_.notify_all();
    return std::optional<T>(std::move(entry.second));
  }

  void RemoveLocked(std::uint64_t seq) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->first == seq) {
        items_.erase(it);
        cv_.notify_all();
        return;
      }
    }
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::uint64_t, T>> items_;
  std::size_t capacity_;
  std::uint64_t pushed_ = 0;
  std::uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace vesko

#endif  // VESKO_BASE_MAILBOX_H_
