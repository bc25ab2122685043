// Wildcard patterns: * any run of characters, ? one character. There is no
// escape: a backslash is a literal backslash.
#ifndef KORVI_SEARCH_QUERY_WILDCARD_QUERY_H_
#define KORVI_SEARCH_QUERY_WILDCARD_QUERY_H_

#include <memory>
#include <string>
#include <string_view>

#include "korvi/search/query/query.h"

namespace korvi::search::query {

class WildcardQuery final : public Query, public BoostableQuery, public FieldableQuery, public ValidatableQuery {
 public:
  WildcardQuery() = default;
  explicit WildcardQuery(std::string wildcard) : Wildcard(std::move(wildcard)) {}

  std::string Wildcard;
  std::string FieldVal;
  query::Boost BoostVal;

  double Boost() const override { return BoostVal.Value(); }
  void SetBoost(double boost) override { BoostVal = query::Boost(boost); }
  std::string Field() const override { return FieldVal; }
  void SetField(std::string field) override { FieldVal = std::move(field); }
  vesko::Status Validate() const override { return vesko::Ok(); }
  vesko::Result<std::unique_ptr<search::Searcher>> Searcher(const korvi::SearchContext* ctx,
                                                            korvi::IndexReader& reader, const IndexMapping* mapping,
                                                            const SearcherOptions& options) const override;
};

std::shared_ptr<WildcardQuery> NewWildcardQuery(std::string wildcard);

// The regular expression of a wildcard pattern, in one left-to-right pass.
std::string WildcardToRegexp(std::string_view wildcard);

}  // namespace korvi::search::query

#endif  // KORVI_SEARCH_QUERY_WILDCARD_QUERY_H_
