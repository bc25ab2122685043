#include "korvi/search/query/numeric_range_query.h"

#include "korvi/search/searcher/numeric_range_searcher.h"

namespace korvi::search::query {

vesko::Status NumericRangeQuery::Validate() const {
  if (!Min && !Max) return vesko::Fail("numeric range query must specify min or max");
  return vesko::Ok();
}

vesko::Result<std::unique_ptr<search::Searcher>> NumericRangeQuery::Searcher(const korvi::SearchContext* ctx,
                                                                             korvi::IndexReader& reader,
                                                                             const IndexMapping* mapping,
                                                                             const SearcherOptions& options) const {
  // The cost report tells numeric range searches apart by this tag.
  // Without a context there is no cost report to tag.
  std::optional<korvi::SearchContext> tagged;
  if (ctx != nullptr) {
    tagged.emplace(*ctx);
    tagged->query_type = korvi::SearchQueryType::kNumeric;
  }
  return searcher::NewNumericRangeSearcher(tagged ? &*tagged : nullptr, reader, Min, Max, InclusiveMin, InclusiveMax,
                                           FieldOrDefault(FieldVal, mapping), Boost(), options);
}

std::shared_ptr<NumericRangeQuery> NewNumericRangeInclusiveQuery(std::optional<double> min, std::optional<double> max,
                                                                 std::optional<bool> min_inclusive,
                                                                 std::optional<bool> max_inclusive) {
  auto q = std::make_shared<NumericRangeQuery>();
  q->Min = min;
  q->Max = max;
  q->InclusiveMin = min_inclusive;
  q->InclusiveMax = max_inclusive;
  return q;
}

}  // namespace korvi::search::query
