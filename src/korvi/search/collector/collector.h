// The collector interface: what runs one searcher over one index snapshot
// and keeps the hits of the result.
#ifndef KORVI_SEARCH_COLLECTOR_COLLECTOR_H_
#define KORVI_SEARCH_COLLECTOR_COLLECTOR_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.h"
#include "korvi/search/document_match.h"
#include "korvi/search/facet/facet_result.h"
#include "korvi/search/facet/facets_builder.h"
#include "korvi/search/search.h"
#include "korvi_index_api/context.h"
#include "korvi_index_api/index.h"

namespace korvi::search {

class Collector {
 public:
  virtual ~Collector() = default;
  // Runs `searcher` over `reader` to its end (or an early stop). `context`
  // carries cancellation and the per-search values. Runs once.
  virtual vesko::Status Collect(const korvi::SearchContext& context, Searcher& searcher,
                                korvi::IndexReader& reader) = 0;
  // The facet builders' results; none without a builder.
  virtual std::optional<search::FacetResults> FacetResults() const = 0;
  // Highest score seen; 0 when none was positive.
  virtual double MaxScore() const = 0;
  // The page of hits, best first. The hits stay owned by the collector.
  virtual const DocumentMatchCollection& Results() const = 0;
  // Set before Collect.
  virtual void SetFacetsBuilder(std::shared_ptr<FacetsBuilder> builder) = 0;
  // Time spent in Collect.
  virtual std::chrono::nanoseconds Took() const = 0;
  // Hits received.
  virtual std::uint64_t Total() const = 0;
};

}  // namespace korvi::search

#endif  // KORVI_SEARCH_COLLECTOR_COLLECTOR_H_
