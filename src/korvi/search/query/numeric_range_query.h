// Documents whose numeric field holds a value in a range. Unset ends are
// open; an unset InclusiveMin means inclusive, an unset InclusiveMax
// exclusive.
#ifndef KORVI_SEARCH_QUERY_NUMERIC_RANGE_QUERY_H_
#define KORVI_SEARCH_QUERY_NUMERIC_RANGE_QUERY_H_

#include <memory>
#include <optional>
#include <string>

#include "korvi/search/query/query.h"

namespace korvi::search::query {

class NumericRangeQuery final : public Query,
                                public BoostableQuery,
                                public FieldableQuery,
                                public ValidatableQuery {
 public:
  std::optional<double> Min;
  std::optional<double> Max;
  std::optional<bool> InclusiveMin;
  std::optional<bool> InclusiveMax;
  std::string FieldVal;
  query::Boost BoostVal;

  double Boost() const override { return BoostVal.Value(); }
  void SetBoost(double boost) override { BoostVal = query::Boost(boost); }
  std::string Field() const override { return FieldVal; }
  void SetField(std::string field) override { FieldVal = std::move(field); }
  // "numeric range query must specify min or max" without either end.
  vesko::Status Validate() const override;
  vesko::Result<std::unique_ptr<search::Searcher>> Searcher(const korvi::SearchContext* ctx,
                                                            korvi::IndexReader& reader, const IndexMapping* mapping,
                                                            const SearcherOptions& options) const override;
};

std::shared_ptr<NumericRangeQuery> NewNumericRangeInclusiveQuery(std::optional<double> min, std::optional<double> max,
                                                                 std::optional<bool> min_inclusive,
                                                                 std::optional<bool> max_inclusive);

}  // namespace korvi::search::query

#endif  // KORVI_SEARCH_QUERY_NUMERIC_RANGE_QUERY_H_
