// A term searcher widened by the request's synonyms: the term and each of
// its synonyms, the synonyms at half the boost, in one disjunction.
#ifndef KORVI_SEARCH_SEARCHER_SYNONYM_SEARCHER_H_
#define KORVI_SEARCH_SEARCHER_SYNONYM_SEARCHER_H_

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "korvi/search/search.h"
#include "korvi_index_api/context.h"
#include "korvi_index_api/index.h"

namespace korvi::search::searcher {

// Members in order: the term (boost), then every synonym (boost * 0.5).
// Synonyms are not expanded again.
vesko::Result<std::unique_ptr<Searcher>> NewSynonymSearcher(const korvi::SearchContext* context,
                                                            korvi::IndexReader& reader, std::string_view term,
                                                            std::span<const std::string> synonyms,
                                                            std::string_view field, double boost,
                                                            const SearcherOptions& options);

// The synonyms the request's synonym map lists for `term` in `field`, or
// null when there are none (no context, no map, no entry).
const std::vector<std::string>* SynonymsOf(const korvi::SearchContext* context, std::string_view field,
                                           std::string_view term);

// The term searcher for `term`, or the synonym searcher when the request
// holds synonyms for it. `bytes`: the term is raw bytes (NewTermSearcherBytes).
vesko::Result<std::unique_ptr<Searcher>> NewTermOrSynonymSearcher(const korvi::SearchContext* context,
                                                                  korvi::IndexReader& reader, std::string_view term,
                                                                  std::string_view field, double boost,
                                                                  const SearcherOptions& options,
                                                                  bool bytes = false);

}  // namespace korvi::search::searcher

#endif  // KORVI_SEARCH_SEARCHER_SYNONYM_SEARCHER_H_
