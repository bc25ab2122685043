/*
 * Builds the searcher for the query that matches every document, passing on the context, options
 * and boost; the mapping is unused because no field or analyzer is involved.
 */
#include "korvi/search/query/match_all_query.h"

#include "korvi/search/searcher/match_all_searcher.h"

namespace korvi::search::query {

vesko::Result<std::unique_ptr<search::Searcher>> MatchAllQuery::Searcher(const korvi::SearchContext* ctx,
                                                                         korvi::IndexReader& reader,
                                                                         const IndexMapping*,
                                                                         const SearcherOptions& options) const {
  VESKO_ASSIGN_OR_RETURN(auto s, searcher::NewMatchAllSearcher(ctx, reader, Boost(), options));
  // A failed build has already been returned by the macro above.
  return std::unique_ptr<search::Searcher>(std::move(s));
}

std::shared_ptr<MatchAllQuery> NewMatchAllQuery() { return std::make_shared<MatchAllQuery>(); }

}  // namespace korvi::search::query
