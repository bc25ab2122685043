/*
 * Builds the process-wide state on first use and hands out references to its parts. Every accessor
 * goes through State(), so whichever is called first runs the PackageState constructor. Only the
 * log sink is guarded by a mutex here; the configuration is returned as a plain mutable reference.
 */
#include "korvi/config.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/heap.h"
#include "korvi/analysis/memo_limit.h"
#include "korvi/document/document.h"
#include "korvi/index_stats.h"
#include "korvi/search/document_match.h"
#include "korvi/search/facet/facet_result.h"
#include "korvi/search/search.h"

namespace korvi {
namespace {

struct PackageState {
  std::chrono::nanoseconds boot_duration{0};
  Configuration config;
  std::unique_ptr<registry::Cache> package_cache;
  IndexStats stats;
  SearchSizes sizes;
  std::mutex log_mu;
  LogSink log_sink;

  PackageState() {
    package_cache = registry::NewCache();
    const auto start = std::chrono::steady_clock::now();
    config.Cache = std::shared_ptr<registry::Cache>(registry::NewCache());
    // A worker gives back what it remembers of analysed words once writes
    // pause: the memos of some ten languages are tens of megabytes, kept
    // for nothing by an index that is only searched.
    config.analysisQueue = std::shared_ptr<AnalysisQueue>(NewAnalysisQueue(4, [] {
      // Has to run on the worker itself, since it releases the memos of the calling thread.
      analysis::ReleaseThreadMemos();
      vesko::ReleaseReusableMemory();
    }));
    // Covers the configuration's cache and the queue, not the package cache made before or the
    // sizes measured below.
    boot_duration = std::chrono::steady_clock::now() - start;

    search::DocumentMatch hit;
    sizes.empty_hit = hit.Size();
    sizes.empty_search_context = search::SearchContext{}.Size();
    sizes.empty_facet_result = search::FacetResult{}.Size() + sizeof(void*);
    sizes.empty_document = document::Document("").Size();
  }
};

PackageState& State() {
  // Initialised once even if several threads arrive together. The PackageState constructor must
  // not reach State() again, as re-entering this initialisation is undefined.
  static PackageState* state = new PackageState();  // lives for the whole process
  return *state;
}

}  // namespace

Configuration& Config() { return State().config; }
registry::Cache& PackageCache() { return *State().package_cache; }
IndexStats& Stats() { return State().stats; }
const SearchSizes& EmptySizes() { return State().sizes; }

void SetLogSink(LogSink sink) {
  auto& s = State();
  std::lock_guard lock(s.log_mu);
  s.log_sink = std::move(sink);
}

void LogLine(std::string_view message) {
  auto& s = State();
  std::lock_guard lock(s.log_mu);
  if (!s.log_sink) return;
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &tm);
  // Runs with log_mu held, so lines never interleave, but a sink must not call LogLine or
  // SetLogSink itself: the mutex is not recursive.
  s.log_sink(fmt::format("korvi{} {}", stamp, message));
}

nlohmann::json PublishedVars() {
  auto& s = State();
  nlohmann::json out = nlohmann::json::object();
  out["bootDuration"] = static_cast<std::int64_t>(s.boot_duration.count());
  out["indexes"] = s.stats.ToJSON();
  return out;
}

}  // namespace korvi
