// A bounded cache of compiled lookup patterns, so that a pattern repeated
// across searches (or across the segments of one search) is compiled once.
#ifndef TORMEL_REGEXP_CACHE_H_
#define TORMEL_REGEXP_CACHE_H_

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/cancel.h"
#include "base/error.h"
#include "tormel/regexp/regexp.h"

namespace tormel::regexp {

// Safe for concurrent use. Holds at most `capacity` patterns (none for 0)
// and drops the least recently used first. Failures are not kept: a pattern that failed
// (or whose build was canceled) is compiled again next time. Neither is an
// automaton of more than `max_kept_states` states (each state is a 1 KiB
// table): it is handed out but not held, so that a few large patterns
// cannot pin megabytes each.
class RegexpCache {
 public:
  explicit RegexpCache(std::size_t capacity = 256, std::size_t max_kept_states = kStateLimit)
      : capacity_(capacity), max_kept_states_(max_kept_states) {}

  // The compiled form of `expr` as ParseRegexp gives it.
  vesko::Result<std::shared_ptr<const ParsedRegexp>> Get(std::string_view expr,
                                                         const vesko::CancelToken* cancel = nullptr);

  std::size_t Size() const;
  std::size_t Capacity() const;
  // Changes the capacity, dropping the least recently used patterns beyond
  // it at once.
  void SetCapacity(std::size_t capacity);

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const ParsedRegexp>>;

  void TrimLocked();

  std::size_t capacity_;  // guarded by mu_
  const std::size_t max_kept_states_;
  mutable std::mutex mu_;
  std::list<Entry> lru_;  // most recent first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

}  // namespace tormel::regexp

#endif  // TORMEL_REGEXP_CACHE_H_
