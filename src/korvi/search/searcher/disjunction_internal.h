// Small helpers shared by the compound searchers of this package.
#ifndef KORVI_SEARCH_SEARCHER_DISJUNCTION_INTERNAL_H_
#define KORVI_SEARCH_SEARCHER_DISJUNCTION_INTERNAL_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "korvi/search/search.h"
#include "korvi_index_api/index.h"

namespace korvi::search::searcher {

// A hit of the context's pool on `id` that only counts (BelowFloor).
DocumentMatch* NewBelowFloorHit(SearchContext& ctx, korvi::IndexInternalID id);

// Sorts searchers by their Count, smallest first (order among equal counts
// is not fixed).
void SortByCount(std::vector<std::unique_ptr<Searcher>>& searchers);

// Sums the children's weights, derives the query norm (QueryNormOf) and hands
// it to every child; returns the norm.
double ApplyQueryNorm(std::span<const std::unique_ptr<Searcher>> searchers);

// Closes every child in order and returns the first error met.
vesko::Status CloseEach(std::span<const std::unique_ptr<Searcher>> searchers);

std::uint64_t SumCount(std::span<const std::unique_ptr<Searcher>> searchers);
double SumWeight(std::span<const std::unique_ptr<Searcher>> searchers);
// The number of children plus the children's own pool sizes.
int PoolSizeOf(std::span<const std::unique_ptr<Searcher>> searchers);

// A disjunction of exactly one child that offers Optimize passes the call on;
// any other disjunction declines (null context), which makes an enclosing
// optimisation give up.
vesko::Result<std::shared_ptr<korvi::OptimizableContext>> OptimizeSingleChild(
    std::span<const std::unique_ptr<Searcher>> searchers, std::string_view kind,
    std::shared_ptr<korvi::OptimizableContext> octx);


}  // namespace korvi::search::searcher

#endif  // KORVI_SEARCH_SEARCHER_DISJUNCTION_INTERNAL_H_
