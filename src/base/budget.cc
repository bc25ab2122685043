#include "base/budget.h"

#include <algorithm>
#include <utility>

namespace vesko {

const Error ErrBudgetExhausted = Error::Sentinel("no room left; try again shortly");

Budget::Share::Share(Share&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), units_(std::exchange(other.units_, 0)) {}

Budget::Share& Budget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = std::exchange(other.budget_, nullptr);
    units_ = std::exchange(other.units_, 0);
  }
  return *this;
}

void Budget::Share::Release() {
  if (budget_ != nullptr && units_ > 0) budget_->giveBack(units_);
  budget_ = nullptr;
  units_ = 0;
}

Budget::Share Budget::TryTake(std::size_t n) {
  if (n == 0) return Share();
  std::lock_guard lock(mu_);
  if (!waiting_.empty() || held_ + n > capacity_) return Share();
  held_ += n;
  return Share(this, n);
}

bool Budget::TryGrow(Share& share, std::size_t n) {
  if (n == 0) return true;
  if (share.budget_ != nullptr && share.budget_ != this) return false;
  std::lock_guard lock(mu_);
  if (!waiting_.empty() || held_ + n > capacity_) return false;
  held_ += n;
  share.budget_ = this;
  share.units_ += n;
  return true;
}

Result<Budget::Share> Budget::Take(std::size_t n, std::chrono::milliseconds wait, const CancelToken& cancel) {
  if (n == 0) return Share();
  // Registered before the lock: a token that is already done runs the
  // callback at once.
  CancelRegistration wake = cancel.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  if (cancel.Done()) return Fail(*cancel.Err());
  if (waiting_.empty() && fitsLocked(n)) {
    held_ += n;
    return Share(this, n);
  }
  if (waiting_.size() >= max_waiting_) return Fail(ErrBudgetExhausted);
  Waiter w{n};
  waiting_.push_back(&w);
  cv_.wait_for(lock, wait, [&] { return w.granted || cancel.Done(); });
  if (!w.granted) {
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &w));
    // The next in line may fit now that this one no longer blocks it.
    grantLocked();
    if (cancel.Done()) return Fail(*cancel.Err());
    return Fail(ErrBudgetExhausted);
  }
  Share share(this, n);
  if (cancel.Done()) {
    lock.unlock();
    return Fail(*cancel.Err());  // the share hands its units on as it goes
  }
  return share;
}

void Budget::SetCapacity(std::size_t capacity) {
  std::lock_guard lock(mu_);
  capacity_ = capacity;
  grantLocked();
}

std::size_t Budget::capacity() const {
  std::lock_guard lock(mu_);
  return capacity_;
}

std::size_t Budget::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

void Budget::giveBack(std::size_t n) {
  std::lock_guard lock(mu_);
  held_ -= std::min(n, held_);
  grantLocked();
}

// Hands free units to the longest waiting, in order: a large request is
// not passed by smaller ones that came after it.
void Budget::grantLocked() {
  bool granted = false;
  while (!waiting_.empty() && fitsLocked(waiting_.front()->units)) {
    held_ += waiting_.front()->units;
    waiting_.front()->granted = true;
    waiting_.pop_front();
    granted = true;
  }
  if (granted) cv_.notify_all();
}

}  // namespace vesko
