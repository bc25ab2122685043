/*
 * Builds a searcher that finds no hits, from the reader alone; the context, mapping, options and
 * boost play no part in it.
 */
#include "korvi/search/query/match_none_query.h"

#include "korvi/search/searcher/match_none_searcher.h"

namespace korvi::search::query {

vesko::Result<std::unique_ptr<search::Searcher>> MatchNoneQuery::Searcher(const korvi::SearchContext*,
                                                                          korvi::IndexReader& reader,
                                                                          const IndexMapping*,
                                                                          const SearcherOptions&) const {
  VESKO_ASSIGN_OR_RETURN(auto s, searcher::NewMatchNoneSearcher(reader));
  // Ownership moves to the caller as a base Searcher pointer, the type the interface returns.
  return std::unique_ptr<search::Searcher>(std::move(s));
}

std::shared_ptr<MatchNoneQuery> NewMatchNoneQuery() { return std::make_shared<MatchNoneQuery>(); }

}  // namespace korvi::search::query
