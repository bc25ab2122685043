// The bound on searches in flight.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "logging/log.h"
#include "server/indexer/querybuilder/budget.h"
#include "server/webserver/search/search.h"

namespace vesko::server::webserver {

const Error ErrTooManySearches = Error::Sentinel("too many searches at once; try again shortly");
const Error ErrSearchEnded = Error::Sentinel("search ended: the caller left or the server is stopping");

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

// Of the turns the bound admits, costly queries (querybuilder's
// IsCostlyQuery) hold at most one in this many (at least one turn), so
// that however many of them arrive, the other turns stay with ordinary
// searches.
constexpr std::size_t kTurnsPerCostlyTurn = 4;

class SearchGate {
  struct Waiter {
    bool costly = false;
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

  Result<std::shared_ptr<void>> Admit(const CancelToken& gone, bool costly) {
    Waiter w;
    w.costly = costly;
    // Registered before the lock: a token that is already done runs the
    // callback at once.
    CancelRegistration wake = gone.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    {
      std::unique_lock lock(mu_);
      if (gone.Done()) return Fail(*gone.Err());
      const std::size_t queued = costly ? waitingCostly_ : waiting_.size() - waitingCostly_;
      if (fitsLocked(costly) && queued == 0) {
        startLocked(costly);
        w.granted = true;
      } else if (queued >= (costly ? costlyLimitLocked() : limit_) * kSearchQueuePerSlot) {
        return Fail(ErrTooManySearches);
      } else {
        waiting_.push_back(&w);
        if (costly) ++waitingCostly_;
        cv_.wait_for(lock, kSearchQueueWait, [&] { return w.granted || gone.Done(); });
        if (!w.granted) {
          waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &w));
          if (costly) --waitingCostly_;
          if (gone.Done()) return Fail(*gone.Err());
          return Fail(ErrTooManySearches);
        }
      }
    }
    std::shared_ptr<void> held(nullptr, [this, costly](void*) { release(costly); });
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
  void release(bool costly) {
    std::lock_guard lock(mu_);
    --running_;
    if (costly) --runningCostly_;
    grantLocked();
  }

  std::size_t costlyLimitLocked() const { return std::max<std::size_t>(limit_ / kTurnsPerCostlyTurn, 1); }

  bool roomLocked() const { return running_ < limit_ && answerBytes_ < limit_ * kAnswerBytesPerSlot; }
  bool fitsLocked(bool costly) const { return roomLocked() && (!costly || runningCostly_ < costlyLimitLocked()); }

  void startLocked(bool costly) {
    ++running_;
    if (costly) ++runningCostly_;
  }

  // Hands free turns to the longest waiting that may take one: a costly
  // search past its share lets later ordinary ones go first.
  void grantLocked() {
    bool granted = false;
    for (auto it = waiting_.begin(); it != waiting_.end() && roomLocked();) {
      Waiter* w = *it;
      if (!fitsLocked(w->costly)) {
        ++it;
        continue;
      }
      w->granted = true;
      startLocked(w->costly);
      if (w->costly) --waitingCostly_;
      it = waiting_.erase(it);
      granted = true;
    }
    if (granted) cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t limit_ = 16;
  std::size_t running_ = 0;
  std::size_t runningCostly_ = 0;
  std::size_t answerBytes_ = 0;
  std::deque<Waiter*> waiting_;
  std::size_t waitingCostly_ = 0;
};

}  // namespace

void SetSearchLimit(std::int64_t limit) { SearchGate::Get().SetLimit(static_cast<std::size_t>(std::max<std::int64_t>(limit, 1))); }

Result<std::shared_ptr<void>> AdmitSearch(const CancelToken& gone, std::string_view text) {
  return SearchGate::Get().Admit(gone, !text.empty() && indexer::querybuilder::IsCostlyQuery(text));
}

std::shared_ptr<void> HoldSearchAnswer(std::size_t bytes) { return SearchGate::Get().HoldAnswer(bytes); }

std::optional<std::shared_ptr<void>> admitSearchOrAnswer(WebContext& ctx, std::string_view text) {
  auto admitted = AdmitSearch(ctx.Request->request_context, text);
  if (admitted) return std::move(*admitted);
  if (!admitted.error().Is(ErrTooManySearches)) {
    logging::Debug().Str("path", ctx.Request->path).Msg("dropped a waiting search: its connection closed");
  }
  ctx.Response->Header().Set("Retry-After", "1");
  writePlainText(*ctx.Response, 503, ErrTooManySearches.text());
  return std::nullopt;
}

}  // namespace vesko::server::webserver

namespace vesko::server::webserver {

bool answerEndedSearch(WebContext& ctx, const Error& err) {
  if (!err.Is(ErrCanceled) && !err.Is(ErrDeadlineExceeded)) return false;
  logging::Debug().Str("path", ctx.Request->path).Msg("ended a search: its connection closed or the server stops");
  ctx.Response->Header().Set("Retry-After", "1");
  writePlainText(*ctx.Response, 503, ErrSearchEnded.text());
  return true;
}

}  // namespace vesko::server::webserver
