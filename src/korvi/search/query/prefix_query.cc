/*
 * Resolves the field and boost of a prefix query at search time and hands them, with the prefix,
 * to the term-prefix searcher; the factory returns a shared_ptr, the form in which query trees
 * hold their children.
 */
#include "korvi/search/query/prefix_query.h"

#include "korvi/search/searcher/expansion_searcher.h"

namespace korvi::search::query {

vesko::Result<std::unique_ptr<search::Searcher>> PrefixQuery::Searcher(const korvi::SearchContext* ctx,
                                                                       korvi::IndexReader& reader,
                                                                       const IndexMapping* mapping,
                                                                       const SearcherOptions& options) const {
  return searcher::NewTermPrefixSearcher(ctx, reader, Prefix, FieldOrDefault(FieldVal, mapping), Boost(), options);
}

std::shared_ptr<PrefixQuery> NewPrefixQuery(std::string prefix) {
  return std::make_shared<PrefixQuery>(std::move(prefix));
}

}  // namespace korvi::search::query
