// Queries that search one exact term, documents by nothing, or every
// document.
#ifndef KORVI_SEARCH_QUERY_TERM_QUERY_H_
#define KORVI_SEARCH_QUERY_TERM_QUERY_H_

#include <memory>
#include <string>

#include "korvi/search/query/query.h"

namespace korvi::search::query {

// Documents holding `Term` exactly (no analysis) in the field.
class TermQuery final : public Query, public BoostableQuery, public FieldableQuery {
 public:
  TermQuery() = default;
  explicit TermQuery(std::string term) : Term(std::move(term)) {}

  std::string Term;
  std::string FieldVal;
  query::Boost BoostVal;

  double Boost() const override { return BoostVal.Value(); }
  void SetBoost(double boost) override { BoostVal = query::Boost(boost); }
  std::string Field() const override { return FieldVal; }
  void SetField(std::string field) override { FieldVal = std::move(field); }
  vesko::Result<std::unique_ptr<search::Searcher>> Searcher(const korvi::SearchContext* ctx,
                                                            korvi::IndexReader& reader, const IndexMapping* mapping,
                                                            const SearcherOptions& options) const override;
};

std::shared_ptr<TermQuery> NewTermQuery(std::string term);

}  // namespace korvi::search::query

#endif  // KORVI_SEARCH_QUERY_TERM_QUERY_H_
