// The per-search context: cancellation, deadline and the per-search values
// that the engine's search hands to searchers, readers and collectors.
//
// Values are typed members rather than a keyed map. A searcher that needs to
// add a value for its children copies the context (the large values are
// shared, immutable) and passes the copy down.
#ifndef KORVI_INDEX_API_CONTEXT_H_
#define KORVI_INDEX_API_CONTEXT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace korvi {

// The kind of query a search cost is reported for.
enum class SearchQueryType : std::uint8_t { kTerm = 1, kGeo = 2, kNumeric = 4, kGeneric = 8 };
// The phase a search cost report belongs to.
enum class SearchIncrementalCostCallbackMsg : std::uint8_t { kAdd = 1, kAbort = 2, kDone = 4 };

// Called with the bytes a search read.
using SearchIOStatsCallbackFunc = std::function<void(std::uint64_t bytes)>;
using SearchIncrementalCostCallbackFn =
    std::function<void(SearchIncrementalCostCallbackMsg, SearchQueryType, std::uint64_t bytes)>;
class GeoBufferPool;
// Returns the search's geometry buffer pool, making it on the first call.
using GeoBufferPoolCallbackFunc = std::function<GeoBufferPool*()>;
// Returns the scoring model name of the index being searched.
using GetScoringModelCallbackFn = std::function<std::string()>;
// Given the memory a search needs; an error refuses the search.
using SearchQueryStartCallbackFn = std::function<vesko::Status(std::uint64_t size)>;
using SearchQueryEndCallbackFn = std::function<void(std::uint64_t size)>;

// field -> term -> synonym terms.
using FieldTermSynonymMap =
    std::unordered_map<std::string, std::unordered_map<std::string, std::vector<std::string>>>;

// Corpus statistics for BM25 scoring gathered over several indexes.
struct BM25Stats {
  double DocCount = 0;
  std::unordered_map<std::string, std::int64_t> FieldCardinality;
};

// The number of term searchers one search has made, against its limit.
struct TermSearchersCounter {
  std::int64_t limit = 0;
  std::atomic<std::uint64_t> count{0};
};

struct SearchContext {
  // Cancellation and the search's deadline.
  vesko::CancelToken cancel;

  std::optional<std::int64_t> max_term_searchers;
  std::shared_ptr<TermSearchersCounter> term_searchers_counter;
  std::optional<SearchQueryType> query_type;
  SearchIncrementalCostCallbackFn search_incremental_cost;
  SearchIOStatsCallbackFunc search_io_stats;
  GeoBufferPoolCallbackFunc geo_buffer_pool;
  std::shared_ptr<const FieldTermSynonymMap> field_term_synonym_map;
  bool include_score_breakdown = false;
  bool presearch = false;
  bool nested_search = false;
  GetScoringModelCallbackFn get_scoring_model;
  // term -> the terms a fuzzy phrase position expanded to.
  std::shared_ptr<std::unordered_map<std::string, std::vector<std::string>>> fuzzy_match_phrase;
  bool fusion_rescoring = false;
  std::shared_ptr<const BM25Stats> bm25_stats;
  std::string search_type;
  SearchQueryStartCallbackFn search_query_start;
  SearchQueryEndCallbackFn search_query_end;
};

// Ok, or why the search of `context` (when there is one) was cancelled.
inline vesko::Status CheckCancel(const SearchContext* context) {
  if (context != nullptr && context->cancel.Done()) {
    if (auto err = context->cancel.Err()) return std::unexpected(std::move(*err));
  }
  return vesko::Ok();
}

}  // namespace korvi

#endif  // KORVI_INDEX_API_CONTEXT_H_
