// A query that matches no document.
#ifndef KORVI_SEARCH_QUERY_MATCH_NONE_QUERY_H_
#define KORVI_SEARCH_QUERY_MATCH_NONE_QUERY_H_

#include <memory>

#include "korvi/search/query/query.h"

namespace korvi::search::query {

// Its boost is kept (and written) but has no effect.
class MatchNoneQuery final : public Query, public BoostableQuery {
 public:
  query::Boost BoostVal;

  double Boost() const override { return BoostVal.Value(); }
  void SetBoost(double boost) override { BoostVal = query::Boost(boost); }
  vesko::Result<std::unique_ptr<search::Searcher>> Searcher(const korvi::SearchContext* ctx,
                                                            korvi::IndexReader& reader, const IndexMapping* mapping,
                                                            const SearcherOptions& options) const override;
};

std::shared_ptr<MatchNoneQuery> NewMatchNoneQuery();

}  // namespace korvi::search::query

#endif  // KORVI_SEARCH_QUERY_MATCH_NONE_QUERY_H_
