/*
 * Checks a term range and turns it into a searcher, translating empty strings into open ends on
 * the way.
 */
#include "korvi/search/query/term_range_query.h"

#include "korvi/search/searcher/expansion_searcher.h"

namespace korvi::search::query {

vesko::Status TermRangeQuery::Validate() const {
  if (Min.empty() && Max.empty()) return vesko::Fail("term range query must specify min or max");
  return vesko::Ok();
}

vesko::Result<std::unique_ptr<search::Searcher>> TermRangeQuery::Searcher(const korvi::SearchContext* ctx,
                                                                          korvi::IndexReader& reader,
                                                                          const IndexMapping* mapping,
                                                                          const SearcherOptions& options) const {
  // An empty bound is passed as unset, not as the empty term: Min "b" with Max "" searches from
  // "b" upwards. The views point into Min and Max, so no copy is made.
  std::optional<std::string_view> min, max;
  if (!Min.empty()) min = Min;
  if (!Max.empty()) max = Max;
  return searcher::NewTermRangeSearcher(ctx, reader, min, max, InclusiveMin, InclusiveMax,
                                        FieldOrDefault(FieldVal, mapping), Boost(), options);
}

std::shared_ptr<TermRangeQuery> NewTermRangeInclusiveQuery(std::string min, std::string max,
                                                           std::optional<bool> min_inclusive,
                                                           std::optional<bool> max_inclusive) {
  // Nothing is checked while building: two empty bounds still give a query, which Validate then
  // refuses.
  auto q = std::make_shared<TermRangeQuery>();
  q->Min = std::move(min);
  q->Max = std::move(max);
  q->InclusiveMin = min_inclusive;
  q->InclusiveMax = max_inclusive;
  return q;
}

}  // namespace korvi::search::query
