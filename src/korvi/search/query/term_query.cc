/*
 * Turns a term query into a searcher by settling the field and passing the term on as it stands,
 * with no analysis step.
 */
#include "korvi/search/query/term_query.h"

#include "korvi/search/searcher/synonym_searcher.h"

namespace korvi::search::query {

vesko::Result<std::unique_ptr<search::Searcher>> TermQuery::Searcher(const korvi::SearchContext* ctx,
                                                                     korvi::IndexReader& reader,
                                                                     const IndexMapping* mapping,
                                                                     const SearcherOptions& options) const {
  // The mapping serves only to settle the field name; the searcher factory is not given it.
  const std::string field = FieldOrDefault(FieldVal, mapping);
  // A term the request has synonyms for searches them too.
  return searcher::NewTermOrSynonymSearcher(ctx, reader, Term, field, Boost(), options);
}

std::shared_ptr<TermQuery> NewTermQuery(std::string term) { return std::make_shared<TermQuery>(std::move(term)); }

}  // namespace korvi::search::query
