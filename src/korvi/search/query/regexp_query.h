// Queries over the field's terms that a pattern matches as a whole: an RE2
// regular expression (RegexpQuery) or a wildcard pattern with * and ?
// (WildcardQuery), which is translated into a regular expression.
#ifndef KORVI_SEARCH_QUERY_REGEXP_QUERY_H_
#define KORVI_SEARCH_QUERY_REGEXP_QUERY_H_

#include <memory>
#include <string>
#include <string_view>

#include "korvi/search/query/query.h"

namespace korvi::search::query {

class RegexpQuery final : public Query, public BoostableQuery, public FieldableQuery, public ValidatableQuery {
 public:
  RegexpQuery() = default;
  explicit RegexpQuery(std::string regexp) : Regexp(std::move(regexp)) {}

  std::string Regexp;
  std::string FieldVal;
  query::Boost BoostVal;

  double Boost() const override { return BoostVal.Value(); }
  void SetBoost(double boost) override { BoostVal = query::Boost(boost); }
  std::string Field() const override { return FieldVal; }
  void SetField(std::string field) override { FieldVal = std::move(field); }
  // Always passes: the pattern is compiled when the search runs.
  vesko::Status Validate() const override { return vesko::Ok(); }
  // One leading "^" is dropped (patterns always match whole terms).
  vesko::Result<std::unique_ptr<search::Searcher>> Searcher(const korvi::SearchContext* ctx,
                                                            korvi::IndexReader& reader, const IndexMapping* mapping,
                                                            const SearcherOptions& options) const override;
};

std::shared_ptr<RegexpQuery> NewRegexpQuery(std::string regexp);

}  // namespace korvi::search::query

#endif  // KORVI_SEARCH_QUERY_REGEXP_QUERY_H_
