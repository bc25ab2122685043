// The OR of several searchers: yields the documents that at least `min` of
// the children match, in increasing internal-id order, scored as the sum of
// the matching children's scores times the share of children that matched.
//
// Two forms with one behaviour: a list sorted by estimated size for up to
// DisjunctionHeapThreshold children, and a min-heap on the current ids above
// that. Also here: the hand-over of a whole composite to the index
// (OptimizeCompositeSearcher) and the clause limit.
#ifndef KORVI_SEARCH_SEARCHER_DISJUNCTION_SEARCHER_H_
#define KORVI_SEARCH_SEARCHER_DISJUNCTION_SEARCHER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "korvi/search/scorer/scorer.h"
#include "korvi/search/search.h"
#include "korvi_index_api/context.h"
#include "korvi_index_api/index.h"

namespace korvi::search::searcher {

// Engine-wide settings, read when a searcher is built.
// A disjunction with more children than this uses the heap form.
inline int DisjunctionHeapThreshold = 10;
// When not 0, a disjunction built with the clause limit refuses more
// children than this. Nothing in the system sets it.
inline int MaxClauseCount = 0;

// "TooManyClauses over field: `%s` [%d > maxClauseCount, which is set to %d]".
vesko::Error TooManyClausesErr(std::string_view field, std::size_t count);
// Whether `count` children exceed a non-zero MaxClauseCount.
bool TooManyClauses(std::size_t count);

// 1/sqrt(sum) for a finite positive sum of squared weights; 1 otherwise, so
// that queries whose boosts are all 0 score 0 instead of NaN.
double QueryNormOf(double sum_of_squared_weights);

// The minimum number of matching children: `min` cut toward zero, kept within
// the int range (NaN counts as 0).
int MinClauses(double min);

// Closes every searcher, ignoring errors.
void CloseAll(std::span<const std::unique_ptr<Searcher>> searchers);

// Offers the composite to the index: every child must offer Optimize and
// return a context; the finished context must be a term field reader, which
// is wrapped in a term searcher. Null (no error) when the index declines.
// The children stay owned by the caller.
vesko::Result<std::unique_ptr<Searcher>> OptimizeCompositeSearcher(const korvi::SearchContext* ctx,
                                                                   std::string_view kind, korvi::IndexReader& reader,
                                                                   std::span<const std::unique_ptr<Searcher>> searchers,
                                                                   const SearcherOptions& options);

// NewDisjunctionSearcher with the clause limit applied. Takes ownership of
// the children (closed when construction fails).
vesko::Result<std::unique_ptr<Searcher>> NewDisjunctionSearcher(const korvi::SearchContext* ctx,
                                                                korvi::IndexReader& reader,
                                                                std::vector<std::unique_ptr<Searcher>> searchers,
                                                                double min, const SearcherOptions& options);

// The general constructor: `limit` applies the clause limit.
vesko::Result<std::unique_ptr<Searcher>> NewDisjunctionSearcher(
    const korvi::SearchContext* ctx, korvi::IndexReader& reader, std::vector<std::unique_ptr<Searcher>> searchers,
    double min, const SearcherOptions& options, bool limit);

// The two forms, chosen by NewDisjunctionSearcher; exposed for tests.
vesko::Result<std::unique_ptr<Searcher>> NewDisjunctionSliceSearcher(
    const korvi::SearchContext* ctx, korvi::IndexReader& reader, std::vector<std::unique_ptr<Searcher>> searchers,
    double min, const SearcherOptions& options, bool limit);
vesko::Result<std::unique_ptr<Searcher>> NewDisjunctionHeapSearcher(
    const korvi::SearchContext* ctx, korvi::IndexReader& reader, std::vector<std::unique_ptr<Searcher>> searchers,
    double min, const SearcherOptions& options, bool limit);

}  // namespace korvi::search::searcher

#endif  // KORVI_SEARCH_SEARCHER_DISJUNCTION_SEARCHER_H_
