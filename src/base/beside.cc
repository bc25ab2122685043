#include "base/beside.h"

#include <cstddef>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vesko {

// A kept thread and what it is handed.
struct BesideHelper {
  std::condition_variable wake;
  std::function<void()> fn;
  Beside* owner = nullptr;

  static void Loop(BesideHelper* h);
};

namespace {

// Threads beyond this many that wait for work end instead: a burst of
// builds side by side leaves no crowd of idle threads behind.
constexpr std::size_t kMaxWaiting = 8;

std::mutex& PoolMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::vector<BesideHelper*>& Waiting() {
  static auto* waiting = new std::vector<BesideHelper*>;
  return *waiting;
}

}  // namespace

void BesideHelper::Loop(BesideHelper* h) {
  std::unique_lock lock(PoolMutex());
  for (;;) {
    h->wake.wait(lock, [&] { return h->fn != nullptr; });
    std::function<void()> fn = std::move(h->fn);
    h->fn = nullptr;
    Beside* owner = std::exchange(h->owner, nullptr);
    lock.unlock();
    fn();
    fn = nullptr;
    // Listed as waiting before the owner hears of the end: an owner that
    // starts its next function right away finds this thread again.
    lock.lock();
    const bool keep = Waiting().size() < kMaxWaiting;
    if (keep) Waiting().push_back(h);
    lock.unlock();
    owner->Finish();  // the owner may be gone from here on
    if (!keep) {
      delete h;
      return;
    }
    lock.lock();
  }
}

Beside::~Beside() { Wait(); }

bool Beside::Start(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    running_ = true;
  }
  {
    std::unique_lock lock(PoolMutex());
    if (!Waiting().empty()) {
      BesideHelper* h = Waiting().back();
      Waiting().pop_back();
      h->fn = std::move(fn);
      h->owner = this;
      lock.unlock();
      h->wake.notify_one();  // a helper is never freed while listed or handed work
      return true;
    }
  }
  auto* h = new BesideHelper;
  h->fn = std::move(fn);
  h->owner = this;
  try {
    std::thread(&BesideHelper::Loop, h).detach();
  } catch (const std::system_error&) {
    delete h;
    std::lock_guard lock(mu_);
    running_ = false;
    return false;
  }
  return true;
}

void Beside::Wait() {
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return !running_; });
}

void Beside::Finish() {
  // Notified under the lock: the waiter cannot return, and free this, before
  // the notification is done.
  std::lock_guard lock(mu_);
  running_ = false;
  done_.notify_one();
}

}  // namespace vesko
