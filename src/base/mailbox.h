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
    if (!WaitLocked(room_, lock, cancel, std::nullopt, [&] { return closed_ || items_.size() < limit; })) return false;
    if (closed_) return false;
    const std::uint64_t seq = ++pushed_;
    items_.emplace_back(seq, std::move(item));
    // One item wants one consumer.
    if (capacity_ != 0) {
      items_ready_.notify_one();
      return true;
    }
    // Hand-over: wait until a consumer took this very item. The consumer is
    // woken with the lock free, or it would wake only to wait for it. (This
    // producer stays inside Push until its item is taken, so the box is
    // still there; a producer of a bounded box is not, once its item could
    // be taken, and notifies under the lock.)
    lock.unlock();
    items_ready_.notify_one();
    lock.lock();
    WaitLocked(taken_cv_, lock, cancel, std::nullopt, [&] { return taken_ >= seq || closed_; });
    if (taken_ >= seq) return true;
    RemoveLocked(seq);
    return false;
  }

  // Takes the next item; nullopt once the box is closed and empty, or when
  // `cancel` fires first.
  std::optional<T> Pop(const CancelToken& cancel = {}) {
    auto reg = cancel.OnCancel([this] { Wake(); });
    std::unique_lock lock(mu_);
    if (!WaitLocked(items_ready_, lock, cancel, std::nullopt, [&] { return closed_ || !items_.empty(); })) {
      return std::nullopt;
    }
    return TakeAndNotify(lock);
  }

  // As Pop, giving up at `until`.
  std::optional<T> PopUntil(SteadyTime until, const CancelToken& cancel = {}) {
    auto reg = cancel.OnCancel([this] { Wake(); });
    std::unique_lock lock(mu_);
    if (!WaitLocked(items_ready_, lock, cancel, until, [&] { return closed_ || !items_.empty(); })) return std::nullopt;
    return TakeAndNotify(lock);
  }

  // Takes an item if one is queued.
  std::optional<T> TryPop() {
    std::unique_lock lock(mu_);
    return TakeAndNotify(lock);
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    NotifyAllLocked();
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
  // A cancelled token's waiter may wait on any of the three.
  void Wake() {
    std::lock_guard lock(mu_);
    NotifyAllLocked();
  }

  void NotifyAllLocked() {
    items_ready_.notify_all();
    room_.notify_all();
    taken_cv_.notify_all();
  }

  // Waits on `cv` until `pred` holds, the token is done, its deadline or
  // `until` passes. Returns whether `pred` holds. Each condition has its own
  // variable, notified when it may have become true: consumers wait for
  // items, producers for room and for their item's taker, so a hand-over
  // wakes only the threads it concerns. One item or one place of room
  // wakes one waiter: a waiter checks its condition before it gives up
  // (cancelled, timed out), so one woken for an item never leaves it
  // behind.
  template <class Pred>
  bool WaitLocked(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, const CancelToken& cancel,
                  std::optional<SteadyTime> until, Pred pred) {
    while (!pred()) {
      if (cancel.Done()) return false;
      std::optional<SteadyTime> limit = until;
      if (auto d = cancel.Deadline(); d && (!limit || *d < *limit)) limit = d;
      if (!limit) {
        cv.wait(lock);
        continue;
      }
      if (cv.wait_until(lock, *limit) == std::cv_status::timeout && !pred()) {
        if (until && std::chrono::steady_clock::now() >= *until) return false;
      }
    }
    return true;
  }

  // Takes the front item and, with the lock released, wakes who waits for
  // it: one producer for the room, and the hand-over producers (at most a
  // few, each for its own item) to learn the item was taken. Woken with the
  // lock held they would only wait for it. The box outlives this: its
  // owner stops its consumers before it goes, and a hand-over producer
  // waits inside Push, under the lock, until it learns its item was taken.
  std::optional<T> TakeAndNotify(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    auto entry = std::move(items_.front());
    items_.pop_front();
    taken_ = entry.first;
    const bool hand_over = capacity_ == 0;
    lock.unlock();
    room_.notify_one();
    if (hand_over) taken_cv_.notify_all();
    return std::optional<T>(std::move(entry.second));
  }

  void RemoveLocked(std::uint64_t seq) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->first == seq) {
        items_.erase(it);
        room_.notify_one();
        return;
      }
    }
  }

  mutable std::mutex mu_;
  std::condition_variable items_ready_;  // consumers: an item was queued
  std::condition_variable room_;         // producers: room was made
  std::condition_variable taken_cv_;     // hand-over producers: an item was taken
  std::deque<std::pair<std::uint64_t, T>> items_;
  std::size_t capacity_;
  std::uint64_t pushed_ = 0;
  std::uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace vesko

#endif  // VESKO_BASE_MAILBOX_H_
