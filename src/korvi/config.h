// The engine's process-wide state: the configuration record with its
// defaults, the shared analysis queue, the slow-search logger, the published
// diagnostic values ("bootDuration", "indexes") and the fixed record sizes
// the search memory estimate is built from.
#ifndef KORVI_CONFIG_H_
#define KORVI_CONFIG_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "korvi/registry/cache.h"
#include "korvi_index_api/analysis_queue.h"

namespace korvi {

class IndexStats;

struct Configuration {
  // Components looked up outside any mapping (highlighters of a search).
  std::shared_ptr<registry::Cache> Cache;
  std::string DefaultHighlighter = "html";
  std::string DefaultKVStore = "skorndb";
  std::string DefaultMemKVStore = "lindel";
  std::string DefaultIndexType = "brenix";
  // 0 turns slow-search logging off.
  std::chrono::nanoseconds SlowSearchLogThreshold{0};
  // Handed to every back end this package constructs; 4 workers.
  std::shared_ptr<AnalysisQueue> analysisQueue;
};

// The configuration record, built on first use. Change settings before
// indexes are created; searches read them without a lock.
Configuration& Config();

// The component cache used to validate facet requests.
registry::Cache& PackageCache();

// The registry of open indexes' statistics, published as "indexes".
IndexStats& Stats();

// Where slow-search lines go; none (the default) writes nowhere. Lines carry
// the prefix "korvi" and the date and time.
using LogSink = std::function<void(std::string_view line)>;
void SetLogSink(LogSink sink);
// Writes one line through the sink, if any.
void LogLine(std::string_view message);

// The published values: {"bootDuration": <ns>, "indexes": <statistics>}.
nlohmann::json PublishedVars();

// Fixed record sizes for the search memory estimate, taken at start-up.
struct SearchSizes {
  std::size_t empty_hit = 0;
  std::size_t empty_search_context = 0;
  std::size_t empty_facet_result = 0;
  std::size_t empty_document = 0;
};
const SearchSizes& EmptySizes();

}  // namespace korvi

#endif  // KORVI_CONFIG_H_
