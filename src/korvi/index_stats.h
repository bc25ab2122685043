// Per-index search counters and the process-wide registry of open indexes.
#ifndef KORVI_INDEX_STATS_H_
#define KORVI_INDEX_STATS_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace korvi {

class IndexImpl;

// The counters of one index. Searches add to them atomically.
class IndexStat {
 public:
  explicit IndexStat(IndexImpl* index) : index_(index) {}

  void AddSearch(std::uint64_t took_ns) {
    searches.fetch_add(1, std::memory_order_relaxed);
    searchTime.fetch_add(took_ns, std::memory_order_relaxed);
  }
  void AddSearchTime(std::uint64_t took_ns) { searchTime.fetch_add(took_ns, std::memory_order_relaxed); }

  // {"index": <back end's statistics>, "searches": n, "search_time": ns}.
  nlohmann::json StatsMap() const;

  std::atomic<std::uint64_t> searches{0};
  std::atomic<std::uint64_t> searchTime{0};

 private:
  IndexImpl* index_;
};

class IndexStats {
 public:
  // Stores the index's counters under its current name.
  void Register(IndexImpl& index);
  // Removes the entry under the index's current name.
  void UnRegister(IndexImpl& index);
  // A JSON object from index name to StatsMap; "error marshaling stats"
  // when that cannot be written.
  std::string String() const;
  nlohmann::json ToJSON() const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<IndexStat>> indexes_;
};

}  // namespace korvi

#endif  // KORVI_INDEX_STATS_H_
