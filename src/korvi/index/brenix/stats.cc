/*
 * Reads the engine's counters out by name and keeps per-field statistics under a lock. The
 * read-outs expand the counter list macro, so a counter added there shows up in both the map and
 * the JSON.
 */
#include "korvi/index/brenix/stats.h"

#include <nlohmann/json.hpp>

namespace brenix {

std::map<std::string, std::uint64_t> Stats::ToMap() const {
  std::map<std::string, std::uint64_t> out;
#define BRENIX_STATS_MAP_(name) out.emplace(#name, Get(name));
  BRENIX_STATS_COUNTERS(BRENIX_STATS_MAP_)
#undef BRENIX_STATS_MAP_
  return out;
}

nlohmann::json Stats::ToJSON() const {
  nlohmann::json out = nlohmann::json::object();
#define BRENIX_STATS_JSON_(name) out[#name] = Get(name);
  BRENIX_STATS_COUNTERS(BRENIX_STATS_JSON_)
#undef BRENIX_STATS_JSON_
  return out;
}

void StoreMax(std::atomic<std::uint64_t>& counter, std::uint64_t v) {
  std::uint64_t cur = counter.load(std::memory_order_relaxed);
  // A failed exchange reloads `cur`, so the loop ends once another thread has stored a value at
  // least as large: raising 5 to 9 stops if 12 appears meanwhile.
  while (cur < v && !counter.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

void FieldStats::Store(std::string_view stat_name, std::string_view field_name, std::uint64_t value) {
  std::lock_guard lock(mu_);
  values_[std::string(stat_name)][std::string(field_name)] = value;
}

void FieldStats::Aggregate(const segment::FieldStats& other) {
  // Adding a record to itself doubles it in place under a single lock.
  if (&other == this) {
    std::lock_guard lock(mu_);
    for (auto& [stat, fields] : values_)
      for (auto& [field, v] : fields) v += v;
    return;
  }
  // The other record is copied before this one is locked, so the two locks are never held together
  // and opposite aggregations cannot deadlock.
  auto theirs = other.Fetch();
  std::lock_guard lock(mu_);
  for (const auto& [stat, fields] : theirs) {
    auto& mine = values_[stat];
    for (const auto& [field, v] : fields) mine[field] += v;
  }
}

std::map<std::string, std::map<std::string, std::uint64_t>> FieldStats::Fetch() const {
  std::lock_guard lock(mu_);
  return values_;
}

}  // namespace brenix

namespace brenix {
namespace {
#define BRENIX_STATS_ONE_(name) +1
// Expands to 0 +1 +1 ..., so compilation fails when the list and kCount disagree.
static_assert(0 BRENIX_STATS_COUNTERS(BRENIX_STATS_ONE_) == Stats::kCount);
#undef BRENIX_STATS_ONE_
}  // namespace
}  // namespace brenix
