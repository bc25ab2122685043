/*
 * Looks up compiled patterns by their text and, on a miss, compiles once for callers that arrive
 * together. A lookup goes from the index of kept patterns to the table of running compilations,
 * and only then to a compilation of its own. The list, index and counters share one cache-wide
 * mutex; each running compilation has its own, and the two are not held together.
 */
#include "tormel/regexp/cache.h"

#include <chrono>
#include <utility>

namespace tormel::regexp {

vesko::Result<std::shared_ptr<const ParsedRegexp>> RegexpCache::Get(std::string_view expr,
                                                                     const vesko::CancelToken* cancel) {
  std::shared_ptr<Pending> wait;
  std::shared_ptr<Pending> mine;
  {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(expr); it != index_.end()) {
      // Splicing relinks the node without moving it, so the stored iterator and the key's view
      // into its string stay valid.
      lru_.splice(lru_.begin(), lru_, it->second);
      return it->second->second;
    }
    if (auto it = pending_.find(std::string(expr)); it != pending_.end()) {
      wait = it->second;
    } else {
      mine = std::make_shared<Pending>();
      pending_.emplace(std::string(expr), mine);
      ++compilations_;
    }
  }
  if (wait) {
    {
      // In short slices, so that a waiter whose own search ends stops
      // waiting.
      std::unique_lock lock(wait->mu);
      while (!wait->done) {
        if (cancel != nullptr && cancel->Done()) return vesko::Fail(*cancel->Err());
        wait->cv.wait_for(lock, std::chrono::milliseconds(5));
      }
      if (wait->result) return wait->result;
    }
    {
      std::lock_guard lock(mu_);
      ++compilations_;
    }
    // This result goes to the caller alone and is not put in the cache.
    return Compile(expr, cancel);
  }

  // Compiled outside the lock: a slow pattern must not hold up lookups of
  // others. The waiters hear of the outcome however the compilation ends.
  std::shared_ptr<const ParsedRegexp> result;
  struct Finish {
    RegexpCache& cache;
    std::string_view expr;
    Pending& pending;
    std::shared_ptr<const ParsedRegexp>& result;
    ~Finish() {
      {
        std::lock_guard lock(cache.mu_);
        // Removing the pending entry and adding the kept one under a single lock leaves no gap in
        // which another caller finds neither and compiles again.
        cache.pending_.erase(std::string(expr));
        if (result && cache.capacity_ > 0 && result->automaton.NumStates() <= cache.max_kept_states_ &&
            !cache.index_.contains(expr)) {
          cache.lru_.emplace_front(std::string(expr), result);
          // The key views the string inside the list node, not the caller's expr, which may not
          // outlive this call.
          cache.index_.emplace(std::string_view(cache.lru_.front().first), cache.lru_.begin());
          cache.TrimLocked();
        }
      }
      {
        std::lock_guard lock(pending.mu);
        pending.done = true;
        pending.result = result;
      }
      pending.cv.notify_all();
    }
  } finish{*this, expr, *mine, result};
  auto compiled = Compile(expr, cancel);
  if (compiled) result = *compiled;
  return compiled;
}

vesko::Result<std::shared_ptr<const ParsedRegexp>> RegexpCache::Compile(std::string_view expr,
                                                                         const vesko::CancelToken* cancel) {
  VESKO_ASSIGN_OR_RETURN(ParsedRegexp parsed, ParseRegexp(expr, cancel));
  return std::make_shared<const ParsedRegexp>(std::move(parsed));
}

void RegexpCache::TrimLocked() {
  while (lru_.size() > capacity_) {
    // The index key views the string in the last node, so it must go before the node is freed.
    index_.erase(std::string_view(lru_.back().first));
    lru_.pop_back();
  }
}

std::size_t RegexpCache::Size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

std::size_t RegexpCache::Compilations() const {
  std::lock_guard lock(mu_);
  return compilations_;
}

std::size_t RegexpCache::Capacity() const {
  std::lock_guard lock(mu_);
  return capacity_;
}

void RegexpCache::SetCapacity(std::size_t capacity) {
  std::lock_guard lock(mu_);
  capacity_ = capacity;
  TrimLocked();
}

}  // namespace tormel::regexp
