/*
 * Implements cancellation on one mutex-guarded state that a source shares with its tokens.
 * Cancelling records the reason, wakes the waiters and then runs the callbacks one at a time on
 * the cancelling thread. A child source is linked to its parent by such a callback, so a cancel
 * travels down the tree and never up. Deadlines are not pushed: each query or wait compares them
 * with the clock.
 */
#include "base/cancel.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vesko {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

namespace internal {

struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<Error> reason;
  std::optional<SteadyTime> deadline;
  // Ids start at 1 and grow, so Cancel runs callbacks in the order they were registered. 0 stands
  // for no registration, and in running_id for no callback running.
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  // The callback being run by Cancel, so that unregistering it from another
  // thread waits until it has returned.
  std::uint64_t running_id = 0;
  std::thread::id running_thread;

  // The caller holds mu. A passed deadline does not set cancelled, so it neither stores a reason
  // nor runs callbacks.
  bool DoneLocked() const {
    return cancelled || (deadline && std::chrono::steady_clock::now() >= *deadline);
  }

  void Cancel(Error why) {
    std::unique_lock lock(mu);
    if (cancelled) return;
    cancelled = true;
    reason = std::move(why);
    cv.notify_all();
    running_thread = std::this_thread::get_id();
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      running_id = it->first;
      // The callback leaves the map before the lock is dropped, so it cannot run twice. It runs
      // unlocked because it may query this state or drop registrations, which lock mu.
      std::function<void()> fn = std::move(it->second);
      callbacks.erase(it);
      lock.unlock();
      fn();
      lock.lock();
      running_id = 0;
      // Wakes a Reset that is waiting for this callback to return.
      cv.notify_all();
    }
  }
};

}  // namespace internal

bool CancelToken::Done() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->DoneLocked();
}

std::optional<Error> CancelToken::Err() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  // Tested before the deadline, so a reason given to Cancel is still reported after the deadline
  // has passed.
  if (state_->cancelled) return state_->reason;
  if (state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline) return ErrDeadlineExceeded;
  return std::nullopt;
}

std::optional<SteadyTime> CancelToken::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool CancelToken::WaitUntil(SteadyTime until) const {
  if (!state_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  std::unique_lock lock(state_->mu);
  while (!state_->DoneLocked()) {
    // Sleeps to the nearer of the two times. With a deadline in 20 ms and until in 60 s, it wakes
    // at 20 ms and DoneLocked ends the loop with true.
    SteadyTime limit = until;
    if (state_->deadline && *state_->deadline < limit) limit = *state_->deadline;
    if (std::chrono::steady_clock::now() >= until) return false;
    state_->cv.wait_until(lock, limit);
  }
  return true;
}

void CancelToken::Wait() const {
  if (!state_) {
    // A token that never cancels: wait forever, as asked.
    std::mutex m;
    std::unique_lock lock(m);
    std::condition_variable cv;
    cv.wait(lock, [] { return false; });
    return;
  }
  std::unique_lock lock(state_->mu);
  while (!state_->DoneLocked()) {
    if (state_->deadline) {
      state_->cv.wait_until(lock, *state_->deadline);
    } else {
      state_->cv.wait(lock);
    }
  }
}

CancelRegistration CancelToken::OnCancel(std::function<void()> fn) const {
  if (!state_) return {};
  // The test and the insertion share one lock. Cancel therefore either finds the callback in the
  // map or has already set cancelled, and no callback is lost in between.
  std::unique_lock lock(state_->mu);
  if (state_->cancelled) {
    // Unlocked first because fn may use the token, and the mutex is not recursive.
    lock.unlock();
    fn();
    return {};
  }
  const std::uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(fn));
  return CancelRegistration(state_, id);
}

CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {
  // With id 0 the moved-from object's Reset does nothing, so the callback stays registered.
  o.id_ = 0;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { Reset(); }

// Once this returns on another thread, the callback is not running and will not start, so what it
// captured may be destroyed. A callback dropping its own registration must not wait, as it would
// wait for itself.
void CancelRegistration::Reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::unique_lock lock(s->mu);
    if (s->callbacks.erase(id_) == 0) {
      // Already taken by Cancel: wait until it has run, unless this thread
      // is the one running it.
      while (s->running_id == id_ && s->running_thread != std::this_thread::get_id()) s->cv.wait(lock);
    }
  }
  id_ = 0;
  state_.reset();
}

CancelSource::CancelSource() : state_(std::make_shared<internal::CancelState>()) {}

CancelSource::CancelSource(const CancelToken& parent) : CancelSource() {
  if (!parent.state_) return;
  state_->deadline = parent.Deadline();
  // Weak pointers keep the parent's callback from extending the child's life. If the parent is
  // already cancelled, OnCancel runs the lambda right here and the child starts out cancelled.
  std::weak_ptr<internal::CancelState> weak = state_;
  std::weak_ptr<internal::CancelState> parent_weak = parent.state_;
  parent_link_ = parent.OnCancel([weak, parent_weak] {
    auto child = weak.lock();
    if (!child) return;
    Error why = ErrCanceled;
    if (auto p = parent_weak.lock()) {
      // The parent's lock covers only the copy of the reason and is released before the child is
      // cancelled.
      std::lock_guard lock(p->mu);
      if (p->reason) why = *p->reason;
    }
    child->Cancel(std::move(why));
  });
}

CancelSource::CancelSource(const CancelToken& parent, SteadyTime deadline) : CancelSource(parent) {
  // The parent link is already live, so another thread may be cancelling this state.
  std::lock_guard lock(state_->mu);
  if (!state_->deadline || deadline < *state_->deadline) state_->deadline = deadline;
}

CancelSource CancelSource::WithTimeout(const CancelToken& parent, std::chrono::nanoseconds timeout) {
  return CancelSource(parent, std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
}

void CancelSource::Cancel() { Cancel(ErrCanceled); }

void CancelSource::Cancel(Error reason) {
  // state_ is null after the source was moved from; cancelling is then a no-op.
  if (state_) state_->Cancel(std::move(reason));
}

}  // namespace vesko
