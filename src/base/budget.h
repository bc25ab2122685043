// A shared allowance of units (bytes, connections) that many takers draw
// from at once: what one taker holds is given back when its share ends, so
// that together they never hold more than the capacity. The server's bounds
// on unfinished request headers, on connections, and on the documents
// being analysed are all shares of budgets.
#ifndef VESKO_BASE_BUDGET_H_
#define VESKO_BASE_BUDGET_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>

#include "base/cancel.h"
#include "base/error.h"

namespace vesko {

// What Take reports when no room came within its wait.
extern const Error ErrBudgetExhausted;

class Budget {
 public:
  // Units held from a budget until the share ends (is destroyed, or
  // assigned over). The budget must outlive its shares.
  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    ~Share() { Release(); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    std::size_t units() const { return units_; }
    // Gives the units back now.
    void Release();

   private:
    friend class Budget;
    Share(Budget* b, std::size_t n) : budget_(b), units_(n) {}
    Budget* budget_ = nullptr;
    std::size_t units_ = 0;
  };

  // At most `max_waiting` takers wait in Take at once; more are refused at
  // once, so that a flood of them holds no threads.
  explicit Budget(std::size_t capacity, std::size_t max_waiting = std::numeric_limits<std::size_t>::max())
      : capacity_(capacity), max_waiting_(max_waiting) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // `n` units at once if they are free now and nobody waits before; an
  // empty share (units() == 0) otherwise. Taking 0 units always succeeds
  // with an empty share.
  Share TryTake(std::size_t n);
  // Adds `n` units to `share` if they are free now; false otherwise (the
  // share keeps what it had).
  bool TryGrow(Share& share, std::size_t n);
  // Waits, in the order of arrival, until `n` units are free; fails with
  // ErrBudgetExhausted once `wait` has passed, or with the token's error
  // when `cancel` ends first. More units than the whole capacity are taken
  // when nothing else is held, so that no request is too large to ever run.
  Result<Share> Take(std::size_t n, std::chrono::milliseconds wait, const CancelToken& cancel);

  // Changes the capacity; shares already held stay valid.
  void SetCapacity(std::size_t capacity);
  std::size_t capacity() const;
  std::size_t held() const;

 private:
  struct Waiter {
    std::size_t units;
    bool granted = false;
  };
  bool fitsLocked(std::size_t n) const { return held_ == 0 || (n <= capacity_ && held_ + n <= capacity_); }
  void giveBack(std::size_t n);
  void grantLocked();

  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::size_t capacity_;
  const std::size_t max_waiting_;
  std::size_t held_ = 0;
  std::deque<Waiter*> waiting_;
};

}  // namespace vesko

#endif  // VESKO_BASE_BUDGET_H_
