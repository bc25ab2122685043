/*
 * Keeps a map from index name to search counters and renders it as JSON. Registering and
 * unregistering take the lock exclusively, while rendering shares it. The counters are read one by
 * one with relaxed ordering, so searches and search_time may come from slightly different moments.
 */
#include "korvi/index_stats.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "korvi/index_impl.h"

namespace korvi {

nlohmann::json IndexStat::StatsMap() const {
  nlohmann::json m = nlohmann::json::object();
  m["index"] = index_ != nullptr ? index_->BackendStatsMap() : nlohmann::json(nullptr);
  m["searches"] = searches.load(std::memory_order_relaxed);
  m["search_time"] = searchTime.load(std::memory_order_relaxed);
  return m;
}

void IndexStats::Register(IndexImpl& index) {
  std::unique_lock lock(mutex_);
  // Replaces an entry already held under this name.
  indexes_[index.Name()] = index.StatsPtr();
}

void IndexStats::UnRegister(IndexImpl& index) {
  std::unique_lock lock(mutex_);
  auto it = indexes_.find(index.Name());
  // Only the index's own entry: another index may have taken the name since.
  if (it != indexes_.end() && it->second == index.StatsPtr()) indexes_.erase(it);
}

nlohmann::json IndexStats::ToJSON() const {
  std::shared_lock lock(mutex_);
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, stat] : indexes_) out[name] = stat->StatsMap();
  return out;
}

std::string IndexStats::String() const {
  // dump throws on text that is not valid UTF-8, such as an index name.
  try {
    return ToJSON().dump();
  } catch (const std::exception&) {
    return "error marshaling stats";
  }
}

}  // namespace korvi
