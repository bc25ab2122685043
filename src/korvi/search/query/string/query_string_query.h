// A query given as text in the query-string syntax. The text is parsed
// afresh each time a searcher is built or the query is validated; nothing
// is cached, so the query can be searched from several threads at once.
#ifndef KORVI_SEARCH_QUERY_STRING_QUERY_STRING_QUERY_H_
#define KORVI_SEARCH_QUERY_STRING_QUERY_STRING_QUERY_H_

#include <memory>
#include <string>

#include "korvi/search/query/query.h"

namespace korvi::search::query {

class QueryStringQuery final : public Query, public BoostableQuery, public ValidatableQuery {
 public:
  QueryStringQuery() = default;
  explicit QueryStringQuery(std::string query) : Query(std::move(query)) {}

  std::string Query;
  // Kept and written, but it does not enter the parsed query.
  query::Boost BoostVal;

  double Boost() const override { return BoostVal.Value(); }
  void SetBoost(double boost) override { BoostVal = query::Boost(boost); }

  // The parsed query, or the parse error.
  vesko::Result<QueryPtr> Parse() const;
  // The parse error, or the parsed query's own validation.
  vesko::Status Validate() const override;
  vesko::Result<std::unique_ptr<search::Searcher>> Searcher(const korvi::SearchContext* ctx,
                                                            korvi::IndexReader& reader, const IndexMapping* mapping,
                                                            const SearcherOptions& options) const override;
};

std::shared_ptr<QueryStringQuery> NewQueryStringQuery(std::string query);

}  // namespace korvi::search::query

#endif  // KORVI_SEARCH_QUERY_STRING_QUERY_STRING_QUERY_H_
