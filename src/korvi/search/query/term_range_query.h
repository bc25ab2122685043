// Documents holding a term of the field in a byte-wise range. An empty
// Min or Max is an open end; an unset InclusiveMin means inclusive, an
// unset InclusiveMax exclusive.
#ifndef KORVI_SEARCH_QUERY_TERM_RANGE_QUERY_H_
#define KORVI_SEARCH_QUERY_TERM_RANGE_QUERY_H_

#include <memory>
#include <optional>
#include <string>

#include "korvi/search/query/query.h"

namespace korvi::search::query {

class TermRangeQuery final : public Query, public BoostableQuery, public FieldableQuery, public ValidatableQuery {
 public:
  std::string Min;
  std::string Max;
  std::optional<bool> InclusiveMin;
  std::optional<bool> InclusiveMax;
  std::string FieldVal;
  query::Boost BoostVal;

  double Boost() const override { return BoostVal.Value(); }
  void SetBoost(double boost) override { BoostVal = query::Boost(boost); }
  std::string Field() const override { return FieldVal; }
  void SetField(std::string field) override { FieldVal = std::move(field); }
  // "term range query must specify min or max" when both are empty.
  vesko::Status Validate() const override;
  vesko::Result<std::unique_ptr<search::Searcher>> Searcher(const korvi::SearchContext* ctx,
                                                            korvi::IndexReader& reader, const IndexMapping* mapping,
                                                            const SearcherOptions& options) const override;
};

std::shared_ptr<TermRangeQuery> NewTermRangeInclusiveQuery(std::string min, std::string max,
                                                           std::optional<bool> min_inclusive,
                                                           std::optional<bool> max_inclusive);

}  // namespace korvi::search::query

#endif  // KORVI_SEARCH_QUERY_TERM_RANGE_QUERY_H_
