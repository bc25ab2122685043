/*
 * Drops a leading anchor from the pattern and builds the regexp searcher with the resolved field
 * and boost.
 */
#include "korvi/search/query/regexp_query.h"

#include "korvi/search/searcher/expansion_searcher.h"

namespace korvi::search::query {

vesko::Result<std::unique_ptr<search::Searcher>> RegexpQuery::Searcher(const korvi::SearchContext* ctx,
                                                                       korvi::IndexReader& reader,
                                                                       const IndexMapping* mapping,
                                                                       const SearcherOptions& options) const {
  std::string_view pattern = Regexp;
  // Only the view is shortened, so the const query keeps its pattern. Just one anchor goes: "^ab"
  // is passed on as "ab", but "^^ab" as "^ab".
  if (pattern.starts_with('^')) pattern.remove_prefix(1);
  return searcher::NewRegexpStringSearcher(ctx, reader, pattern, FieldOrDefault(FieldVal, mapping), Boost(),
                                           options);
}

std::shared_ptr<RegexpQuery> NewRegexpQuery(std::string regexp) {
  return std::make_shared<RegexpQuery>(std::move(regexp));
}

}  // namespace korvi::search::query
