// Searches for any of a list of terms in one field: one term searcher per
// term, joined in a disjunction with min 0. The dictionary-expanding,
// numeric and address range searchers all end here.
#ifndef KORVI_SEARCH_SEARCHER_MULTI_TERM_SEARCHER_H_
#define KORVI_SEARCH_SEARCHER_MULTI_TERM_SEARCHER_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "korvi/search/search.h"
#include "korvi_index_api/context.h"
#include "korvi_index_api/index.h"

namespace korvi::search::searcher {

// Terms as text; each member searcher gets `boost`. `limit` applies the
// clause limit (MaxClauseCount). Duplicates in `terms` give one member each.
vesko::Result<std::unique_ptr<Searcher>> NewMultiTermSearcher(const korvi::SearchContext* context,
                                                              korvi::IndexReader& reader,
                                                              std::span<const std::string> terms,
                                                              std::string_view field, double boost,
                                                              const SearcherOptions& options, bool limit);

// As NewMultiTermSearcher with one edit distance per term: a member's boost
// is `boost` / (distance + 1). `edit_distances` must be as long as `terms`.
vesko::Result<std::unique_ptr<Searcher>> NewMultiTermSearcherBoosted(
    const korvi::SearchContext* context, korvi::IndexReader& reader, std::span<const std::string> terms,
    std::string_view field, double boost, std::span<const std::uint8_t> edit_distances,
    const SearcherOptions& options, bool limit);

// Terms as raw bytes (numeric and address terms); the members do not mark
// the query type.
vesko::Result<std::unique_ptr<Searcher>> NewMultiTermSearcherBytes(const korvi::SearchContext* context,
                                                                   korvi::IndexReader& reader,
                                                                   std::span<const std::string> terms,
                                                                   std::string_view field, double boost,
                                                                   const SearcherOptions& options, bool limit);

// Hands the bytes a dictionary walk read to the search's I/O statistics
// callback. No context or no callback: nothing happens.
void ReportIOStats(const korvi::SearchContext* context, std::uint64_t bytes_read);

}  // namespace korvi::search::searcher

#endif  // KORVI_SEARCH_SEARCHER_MULTI_TERM_SEARCHER_H_
