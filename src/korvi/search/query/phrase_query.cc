/*
 * Turns the two phrase query kinds into searchers and rejects queries that hold no terms. Each
 * Searcher hands the query's terms, both fuzziness settings, field and boost to a phrase searcher
 * factory and returns what it builds. Validate is a separate step that Searcher does not run, so a
 * caller wanting the empty-terms error from here must call it first.
 */
#include "korvi/search/query/phrase_query.h"

#include "korvi/search/searcher/phrase_searcher.h"

namespace korvi::search::query {

vesko::Status PhraseQuery::Validate() const {
  if (Terms.empty()) return vesko::Fail("phrase query must contain at least one term");
  return vesko::Ok();
}

vesko::Result<std::unique_ptr<search::Searcher>> PhraseQuery::Searcher(const korvi::SearchContext* ctx,
                                                                       korvi::IndexReader& reader,
                                                                       const IndexMapping*,
                                                                       const SearcherOptions& options) const {
  // The mapping parameter stays unnamed because no default field is looked up, unlike in
  // NumericRangeQuery. A factory error returns from here at once.
  VESKO_ASSIGN_OR_RETURN(auto s, searcher::NewPhraseSearcher(ctx, reader, Terms, Fuzziness, auto_fuzzy_, FieldVal,
                                                             Boost(), options));
  return std::unique_ptr<search::Searcher>(std::move(s));
}

// Counts positions, not words: {{}} passes, being one gap.
vesko::Status MultiPhraseQuery::Validate() const {
  if (Terms.empty()) return vesko::Fail("phrase query must contain at least one term");
  return vesko::Ok();
}

vesko::Result<std::unique_ptr<search::Searcher>> MultiPhraseQuery::Searcher(const korvi::SearchContext* ctx,
                                                                            korvi::IndexReader& reader,
                                                                            const IndexMapping*,
                                                                            const SearcherOptions& options) const {
  // Terms keeps its grouping, so {{"quick", "fast"}, {"fox"}} asks for two positions, not three
  // words.
  VESKO_ASSIGN_OR_RETURN(auto s, searcher::NewMultiPhraseSearcher(ctx, reader, Terms, Fuzziness, auto_fuzzy_,
                                                                  FieldVal, Boost(), options));
  return std::unique_ptr<search::Searcher>(std::move(s));
}

}  // namespace korvi::search::query
