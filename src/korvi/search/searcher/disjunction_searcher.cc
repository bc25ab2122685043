/*
 * Builds a disjunction over child searchers and holds the arithmetic and child loops that compound
 * searchers share. NewDisjunctionSearcher first offers eligible queries to the index through
 * OptimizeCompositeSearcher; if that yields nothing, the number of children selects the list or
 * the heap form. The children travel by value through these calls, so whichever step ends the
 * construction early has to close them. DisjunctionHeapThreshold and MaxClauseCount are mutable
 * globals read at build time, so changing them does not affect searchers that already exist.
 */
#include "korvi/search/searcher/disjunction_searcher.h"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "korvi/search/capability_cast.h"
#include "korvi/search/searcher/disjunction_internal.h"
#include "korvi/search/searcher/term_searcher.h"

namespace korvi::search::searcher {

vesko::Error TooManyClausesErr(std::string_view field, std::size_t count) {
  return vesko::Error(fmt::format("TooManyClauses over field: `{}` [{} > maxClauseCount, which is set to {}]",
                                  field, count, MaxClauseCount));
}

// The limit itself is still allowed: with a limit of 2, two children pass and three do not. A
// negative limit becomes huge in the cast and refuses nothing.
bool TooManyClauses(std::size_t count) {
  return MaxClauseCount != 0 && count > static_cast<std::size_t>(MaxClauseCount);
}

// The comparison is negated so that NaN, for which every comparison is false, also ends up with 1.
// A sum of 16 gives 0.25.
double QueryNormOf(double sum_of_squared_weights) {
  // A sum of 0 (every boost 0) or an overflow would make the norm infinite
  // and the scores NaN; such a query is left unnormalised instead.
  if (!(sum_of_squared_weights > 0) || !std::isfinite(sum_of_squared_weights)) return 1.0;
  return 1.0 / std::sqrt(sum_of_squared_weights);
}

// Meant for paths that already have an outcome to return, be it an error or a replacement
// searcher, so a failing close has nowhere to be reported.
void CloseAll(std::span<const std::unique_ptr<Searcher>> searchers) {
  for (const auto& s : searchers) {
    if (s != nullptr) (void)s->Close();
  }
}

// All weights are summed before any norm is handed out, so the children share one value: weights 9
// and 16 sum to 25 and give 0.2.
double ApplyQueryNorm(std::span<const std::unique_ptr<Searcher>> searchers) {
  const double norm = QueryNormOf(SumWeight(searchers));
  for (const auto& s : searchers) s->SetQueryNorm(norm);
  return norm;
}

vesko::Status CloseEach(std::span<const std::unique_ptr<Searcher>> searchers) {
  vesko::Status first = vesko::Ok();
  for (const auto& s : searchers) {
    if (s == nullptr) continue;
    auto st = s->Close();
    // A failure does not stop the loop, because the remaining children still need closing; later
    // errors are dropped in favour of the first.
    if (!st && first) first = std::move(st);
  }
  return first;
}

std::uint64_t SumCount(std::span<const std::unique_ptr<Searcher>> searchers) {
  std::uint64_t sum = 0;
  for (const auto& s : searchers) sum += s->Count();
  return sum;
}

double SumWeight(std::span<const std::unique_ptr<Searcher>> searchers) {
  double sum = 0;
  for (const auto& s : searchers) sum += s->Weight();
  return sum;
}

// Three children that each ask for 1 give 3 + 3 = 6.
int PoolSizeOf(std::span<const std::unique_ptr<Searcher>> searchers) {
  int rv = static_cast<int>(searchers.size());
  for (const auto& s : searchers) rv += s->DocumentMatchPoolSize();
  return rv;
}

vesko::Result<std::shared_ptr<korvi::OptimizableContext>> OptimizeSingleChild(
    std::span<const std::unique_ptr<Searcher>> searchers, std::string_view kind,
    std::shared_ptr<korvi::OptimizableContext> octx) {
  if (searchers.size() == 1) {
    if (auto* o = CapabilityCast<korvi::Optimizable>(searchers[0].get())) return o->Optimize(kind, std::move(octx));
  }
  return std::shared_ptr<korvi::OptimizableContext>();
}

int MinClauses(double min) {
  // Only NaN differs from itself.
  if (!(min == min)) return 0;
  const double t = std::trunc(min);
  // Both bounds are tested before the cast, since converting a double outside the int range is
  // undefined behaviour. 1.7 becomes 1, -3 becomes 0 and infinity becomes the largest int.
  if (t >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (t <= 0) return 0;
  return static_cast<int>(t);
}

vesko::Result<std::unique_ptr<Searcher>> OptimizeCompositeSearcher(const korvi::SearchContext* ctx,
                                                                   std::string_view kind, korvi::IndexReader& reader,
                                                                   std::span<const std::unique_ptr<Searcher>> searchers,
                                                                   const SearcherOptions& options) {
  std::shared_ptr<korvi::OptimizableContext> octx;
  for (const auto& s : searchers) {
    auto* o = CapabilityCast<korvi::Optimizable>(s.get());
    if (o == nullptr) return std::unique_ptr<Searcher>();
    // The context is threaded through the children: the first receives null, each later one
    // receives what its predecessor returned. One null result ends the attempt for the whole
    // composite.
    VESKO_ASSIGN_OR_RETURN(octx, o->Optimize(kind, std::move(octx)));
    if (octx == nullptr) return std::unique_ptr<Searcher>();
  }
  // Reached with null only when there are no children at all.
  if (octx == nullptr) return std::unique_ptr<Searcher>();
  VESKO_ASSIGN_OR_RETURN(std::unique_ptr<korvi::Optimized> optimized, octx->Finish());
  if (optimized == nullptr) return std::unique_ptr<Searcher>();
  auto* tfr = CapabilityCast<korvi::TermFieldReader>(optimized.get());
  // optimized still owns the object here and frees it on return; release comes only after the cast
  // has succeeded.
  if (tfr == nullptr) return std::unique_ptr<Searcher>();
  optimized.release();  // ownership moves to the term field reader handle
  std::unique_ptr<korvi::TermFieldReader> owned(tfr);
  return NewTermSearcherFromReader(ctx, reader, std::move(owned), kind, "*", 1.0, options);
}

vesko::Result<std::unique_ptr<Searcher>> NewDisjunctionSearcher(const korvi::SearchContext* ctx,
                                                                korvi::IndexReader& reader,
                                                                std::vector<std::unique_ptr<Searcher>> searchers,
                                                                double min, const SearcherOptions& options) {
  return NewDisjunctionSearcher(ctx, reader, std::move(searchers), min, options, true);
}

vesko::Result<std::unique_ptr<Searcher>> NewDisjunctionSearcher(const korvi::SearchContext* ctx,
                                                                korvi::IndexReader& reader,
                                                                std::vector<std::unique_ptr<Searcher>> searchers,
                                                                double min, const SearcherOptions& options,
                                                                bool limit) {
  const bool breakdown = ctx != nullptr && ctx->include_score_breakdown;
  // The replacement is one searcher over a merged result, with no children left to count or score,
  // so the shortcut is kept to queries that need no scores, breakdown, term vectors or minimum
  // above 1. A min of 1.7 would act as 1 but takes the ordinary path, as does NaN. The clause
  // limit is not consulted before this point.
  if (!breakdown && searchers.size() > 1 && min <= 1 && options.ScoreNone() && !options.IncludeTermVectors) {
    auto optimized = OptimizeCompositeSearcher(ctx, "disjunction:unadorned", reader, searchers, options);
    if (!optimized) {
      CloseAll(searchers);
      return std::unexpected(std::move(optimized).error());
    }
    // A null searcher without an error means the index declined; the children are still open and
    // are used below.
    if (*optimized != nullptr) {
      // The merged searcher takes the children's place, so they are closed on success too.
      CloseAll(searchers);
      return std::move(*optimized);
    }
  }
  if (static_cast<int>(searchers.size()) > DisjunctionHeapThreshold) {
    return NewDisjunctionHeapSearcher(ctx, reader, std::move(searchers), min, options, limit);
  }
  return NewDisjunctionSliceSearcher(ctx, reader, std::move(searchers), min, options, limit);
}

}  // namespace korvi::search::searcher
