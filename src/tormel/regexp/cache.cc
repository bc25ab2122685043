#include "tormel/regexp/cache.h"

#include <utility>

namespace tormel::regexp {

vesko::Result<std::shared_ptr<const ParsedRegexp>> RegexpCache::Get(std::string_view expr,
                                                                     const vesko::CancelToken* cancel) {
  {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(expr); it != index_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      return it->second->second;
    }
  }
  // Compiled outside the lock: a slow pattern must not hold up lookups of
  // others. Two callers racing on one new pattern both compile it.
  VESKO_ASSIGN_OR_RETURN(ParsedRegexp parsed, ParseRegexp(expr, cancel));
  auto shared = std::make_shared<const ParsedRegexp>(std::move(parsed));
  if (shared->automaton.NumStates() > max_kept_states_) return shared;
  std::lock_guard lock(mu_);
  if (capacity_ == 0) return shared;
  if (auto it = index_.find(expr); it != index_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->second;
  }
  lru_.emplace_front(std::string(expr), shared);
  index_.emplace(std::string_view(lru_.front().first), lru_.begin());
  TrimLocked();
  return shared;
}

void RegexpCache::TrimLocked() {
  while (lru_.size() > capacity_) {
    index_.erase(std::string_view(lru_.back().first));
    lru_.pop_back();
  }
}

std::size_t RegexpCache::Size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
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
