// A bounded cache of compiled lookup patterns, so that a pattern repeated
// across searches (or across the segments of one search) is compiled once.
#ifndef TORMEL_REGEXP_CACHE_H_
#define TORMEL_REGEXP_CACHE_H_

#include <condition_variable>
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
//
// A pattern asked for by several callers at once is compiled once: the
// others wait for that compilation and share its result (a search asks
// every index of a fan-out for the same pattern at the same moment). When
// that compilation fails, each waiter compiles the pattern itself, so that
// it meets its own cancellation or error, never another caller's.
class RegexpCache {
 public:
  explicit RegexpCache(std::size_t capacity = 256, std::size_t max_kept_states = kStateLimit)
      : capacity_(capacity), max_kept_states_(max_kept_states) {}

  // The compiled form of `expr` as ParseRegexp gives it.
  vesko::Result<std::shared_ptr<const ParsedRegexp>> Get(std::string_view expr,
                                                         const vesko::CancelToken* cancel = nullptr);

  std::size_t Size() const;
  std::size_t Capacity() const;
  // How many compilations this cache has run.
  std::size_t Compilations() const;
  // Changes the capacity, dropping the least recently used patterns beyond
  // it at once.
  void SetCapacity(std::size_t capacity);

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const ParsedRegexp>>;
  // A compilation that callers wait for.
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;                            // guarded by mu
    std::shared_ptr<const ParsedRegexp> result;  // null when it failed
  };

  vesko::Result<std::shared_ptr<const ParsedRegexp>> Compile(std::string_view expr,
                                                             const vesko::CancelToken* cancel);
  void TrimLocked();

  std::size_t capacity_;  // guarded by mu_
  const std::size_t max_kept_states_;
  mutable std::mutex mu_;
  std::list<Entry> lru_;  // most recent first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
  std::unordered_map<std::string, std::shared_ptr<Pending>> pending_;  // guarded by mu_
  std::size_t compilations_ = 0;                                       // guarded by mu_
};

}  // namespace tormel::regexp

#endif  // TORMEL_REGEXP_CACHE_H_
