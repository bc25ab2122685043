// The bound on searches in flight.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "logging/log.h"
#include "server/webserver/search/search.h"

namespace vesko::server::webserver {

const Error ErrTooManySearches = Error::Sentinel("too many searches at once; try again shortly");

namespace {

// A search past the bound waits this long at most for its turn.
constexpr std::chrono::milliseconds kSearchQueueWait{2000};
// Searches that may wait, per search the bound admits; the rest are
// refused at once, so that a flood of them holds no threads.
constexpr std::size_t kSearchQueuePerSlot = 4;
// Bytes of answers not yet taken by their readers, per search the bound
// admits, past which no search starts until readers take theirs (or their
// connections end at the write time-out).
constexpr std::size_t kAnswerBytesPerSlot = std::size_t{4} << 20;

class SearchGate {
  struct Waiter {
    bool granted = false;
  };

 public:
  static SearchGate& Get() {
    static SearchGate* gate = new SearchGate();  // outlives every search
    return *gate;
  }

  void SetLimit(std::size_t limit) {
    std::lock_guard lock(mu_);
    limit_ = std::max<std::size_t>(limit, 1);
    grantLocked();
  }

  Result<std::shared_ptr<void>> Admit(const CancelToken& gone) {
    Waiter w;
    // Registered before the lock: a token that is already done runs the
    // callback at once.
    CancelRegistration wake = gone.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    {
      std::unique_lock lock(mu_);
      if (gone.Done()) return Fail(*gone.Err());
      if (roomLocked() && waiting_.empty()) {
        ++running_;
        w.granted = true;
      } else if (waiting_.size() >= limit_ * kSearchQueuePerSlot) {
        return Fail(ErrTooManySearches);
      } else {
        waiting_.push_back(&w);
        cv_.wait_for(lock, kSearchQueueWait, [&] { return w.granted || gone.Done(); });
        if (!w.granted) {
          waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &w));
          if (gone.Done()) return Fail(*gone.Err());
          return Fail(ErrTooManySearches);
        }
      }
    }
    std::shared_ptr<void> held(nullptr, [this](void*) { release(); });
    // A turn that came as the peer left is handed on at once.
    if (gone.Done()) return Fail(*gone.Err());
    return held;
  }

  std::shared_ptr<void> HoldAnswer(std::size_t bytes) {
    {
      std::lock_guard lock(mu_);
      answerBytes_ += bytes;
    }
    return std::shared_ptr<void>(nullptr, [this, bytes](void*) {
      std::lock_guard lock(mu_);
      answerBytes_ -= bytes;
      grantLocked();
    });
  }

 private:
  void release() {
    std::lock_guard lock(mu_);
    --running_;
    grantLocked();
  }

  bool roomLocked() const { return running_ < limit_ && answerBytes_ < limit_ * kAnswerBytesPerSlot; }

  // Hands free turns to the longest waiting.
  void grantLocked() {
    bool granted = false;
    while (roomLocked() && !waiting_.empty()) {
      waiting_.front()->granted = true;
      waiting_.pop_front();
      ++running_;
      granted = true;
    }
    if (granted) cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t limit_ = 16;
  std::size_t running_ = 0;
  std::size_t answerBytes_ = 0;
  std::deque<Waiter*> waiting_;
};

}  // namespace

void SetSearchLimit(std::int64_t limit) { SearchGate::Get().SetLimit(static_cast<std::size_t>(std::max<std::int64_t>(limit, 1))); }

Result<std::shared_ptr<void>> AdmitSearch(const CancelToken& gone) { return SearchGate::Get().Admit(gone); }

std::shared_ptr<void> HoldSearchAnswer(std::size_t bytes) { return SearchGate::Get().HoldAnswer(bytes); }

std::optional<std::shared_ptr<void>> admitSearchOrAnswer(WebContext& ctx) {
  auto admitted = AdmitSearch(ctx.Request->request_context);
  if (admitted) return std::move(*admitted);
  if (!admitted.error().Is(ErrTooManySearches)) {
    logging::Debug().Str("path", ctx.Request->path).Msg("dropped a waiting search: its connection closed");
  }
  ctx.Response->Header().Set("Retry-After", "1");
  writePlainText(*ctx.Response, 503, ErrTooManySearches.text());
  return std::nullopt;
}

}  // namespace vesko::server::webserver
