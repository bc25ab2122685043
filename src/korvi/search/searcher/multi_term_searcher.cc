/*
 * Turns a list of terms into a single searcher. The three public factories differ only in how
 * terms are read and whether edit distances scale the boost, and all of them go through Build.
 * Build picks between an ordinary disjunction with one member per term and, for an unscored search
 * over the clause limit, a fold that opens the terms in batches. Until a searcher is handed on,
 * the code here closes whatever it has opened when a step fails.
 */
#include "korvi/search/searcher/multi_term_searcher.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "korvi/search/searcher/disjunction_searcher.h"
#include "korvi/search/searcher/synonym_searcher.h"

namespace korvi::search::searcher {
namespace {

enum class TermKind { kText, kBytes };

// Folding is open only to searches that want neither scores nor term vectors. OptimizeMultiTerm
// takes no edit distances, so a scored search would lose its per-term boosts there.
bool OptionsDisjunctionOptimizable(const SearcherOptions& options) {
  return options.ScoreNone() && !options.IncludeTermVectors;
}

vesko::Result<std::unique_ptr<Searcher>> MakeMember(const korvi::SearchContext* context, korvi::IndexReader& reader,
                                                    std::string_view term, std::string_view field, double boost,
                                                    const SearcherOptions& options, TermKind kind) {
  return NewTermOrSynonymSearcher(context, reader, term, field, boost, options, kind == TermKind::kBytes);
}

// One member per term; `distances` (may be empty) divides each boost by
// distance + 1. On failure the members built so far are closed.
vesko::Result<std::vector<std::unique_ptr<Searcher>>> MakeBatch(const korvi::SearchContext* context,
                                                                korvi::IndexReader& reader,
                                                                std::span<const std::string> terms,
                                                                std::string_view field, double boost,
                                                                std::span<const std::uint8_t> distances,
                                                                const SearcherOptions& options, TermKind kind) {
  std::vector<std::unique_ptr<Searcher>> members;
  members.reserve(terms.size());
  for (std::size_t i = 0; i < terms.size(); ++i) {
    double b = boost;
    // With boost 3, distances 0, 1 and 2 give 3, 1.5 and 1. The cast comes before the addition, so
    // distance 255 cannot wrap.
    if (!distances.empty()) b = boost * (1.0 / (static_cast<double>(distances[i]) + 1.0));
    auto member = MakeMember(context, reader, terms[i], field, b, options, kind);
    if (!member) {
      CloseAll(members);
      return std::unexpected(std::move(member).error());
    }
    members.push_back(std::move(*member));
  }
  return members;
}

// Folds the members batch by batch into one unscored reader, so that at
// most MaxClauseCount + 1 cursors are open at once.
vesko::Result<std::unique_ptr<Searcher>> OptimizeMultiTerm(const korvi::SearchContext* context,
                                                           korvi::IndexReader& reader,
                                                           std::span<const std::string> terms,
                                                           std::string_view field, double boost,
                                                           const SearcherOptions& options, TermKind kind) {
  // At least 1, because a batch of zero terms would never shorten the list and the loop below
  // would not end.
  const std::size_t batch_size = static_cast<std::size_t>(std::max(MaxClauseCount, 1));
  std::unique_ptr<Searcher> folded;
  // With a limit of 2 and terms a to e, the rounds open {a, b}, then {c, d} plus the first fold,
  // then {e} plus the second. An empty list would skip the loop and return a null searcher, so
  // callers come here only once the term count is over the limit.
  while (!terms.empty()) {
    const std::size_t n = std::min(batch_size, terms.size());
    auto batch = MakeBatch(context, reader, terms.first(n), field, boost, {}, options, kind);
    if (!batch) {
      // The fold of the earlier batches is still owned here and not yet in a batch, so MakeBatch
      // could not close it.
      if (folded) (void)folded->Close();
      return std::unexpected(std::move(batch).error());
    }
    terms = terms.subspan(n);
    // The earlier result joins as one more member, which carries the documents found so far into
    // the new fold. The move leaves `folded` null until this round succeeds.
    if (folded) batch->push_back(std::move(folded));
    auto optimized = OptimizeCompositeSearcher(context, "disjunction:unadorned", reader, *batch, options);
    // Done before the result is looked at, so the members, including the previous fold, are closed
    // on success and on both failures.
    CloseAll(*batch);
    if (!optimized) return std::unexpected(std::move(optimized).error());
    // No error but a null result means the index declined to fold. There is no fallback to a plain
    // disjunction, which would open all the terms at once.
    if (*optimized == nullptr) return vesko::Fail("unable to optimize");
    folded = std::move(*optimized);
  }
  return folded;
}

vesko::Result<std::unique_ptr<Searcher>> Build(const korvi::SearchContext* context, korvi::IndexReader& reader,
                                               std::span<const std::string> terms, std::string_view field,
                                               double boost, std::span<const std::uint8_t> distances,
                                               const SearcherOptions& options, bool limit, TermKind kind) {
  // An empty list stands for no distances and is let through; any other length mismatch would make
  // MakeBatch read past the end.
  if (!distances.empty() && distances.size() != terms.size()) {
    return vesko::Fail(fmt::format("multi-term searcher: {} edit distances for {} terms", distances.size(),
                                   terms.size()));
  }
  // Folding is tried before the limit is enforced, so an unscored search over the limit is folded
  // even when `limit` is true. A scored one fails if `limit` is true, and otherwise goes on to a
  // disjunction of all its terms.
  if (TooManyClauses(terms.size())) {
    if (OptionsDisjunctionOptimizable(options)) {
      return OptimizeMultiTerm(context, reader, terms, field, boost, options, kind);
    }
    if (limit) return std::unexpected(TooManyClausesErr(field, terms.size()));
  }
  VESKO_ASSIGN_OR_RETURN(auto members, MakeBatch(context, reader, terms, field, boost, distances, options, kind));
  // The disjunction closes the members itself when it fails.
  return NewDisjunctionSearcher(context, reader, std::move(members), 0, options, limit);
}

}  // namespace

vesko::Result<std::unique_ptr<Searcher>> NewMultiTermSearcher(const korvi::SearchContext* context,
                                                              korvi::IndexReader& reader,
                                                              std::span<const std::string> terms,
                                                              std::string_view field, double boost,
                                                              const SearcherOptions& options, bool limit) {
  return Build(context, reader, terms, field, boost, {}, options, limit, TermKind::kText);
}

vesko::Result<std::unique_ptr<Searcher>> NewMultiTermSearcherBoosted(
    const korvi::SearchContext* context, korvi::IndexReader& reader, std::span<const std::string> terms,
    std::string_view field, double boost, std::span<const std::uint8_t> edit_distances,
    const SearcherOptions& options, bool limit) {
  // Checked here as well as in Build, because Build takes an empty distance list to mean none were
  // given and would accept it for any number of terms.
  if (edit_distances.size() != terms.size()) {
    return vesko::Fail(fmt::format("multi-term searcher: {} edit distances for {} terms", edit_distances.size(),
                                   terms.size()));
  }
  return Build(context, reader, terms, field, boost, edit_distances, options, limit, TermKind::kText);
}

vesko::Result<std::unique_ptr<Searcher>> NewMultiTermSearcherBytes(const korvi::SearchContext* context,
                                                                   korvi::IndexReader& reader,
                                                                   std::span<const std::string> terms,
                                                                   std::string_view field, double boost,
                                                                   const SearcherOptions& options, bool limit) {
  return Build(context, reader, terms, field, boost, {}, options, limit, TermKind::kBytes);
}

void ReportIOStats(const korvi::SearchContext* context, std::uint64_t bytes_read) {
  if (context == nullptr || !context->search_io_stats) return;
  context->search_io_stats(bytes_read);
}

}  // namespace korvi::search::searcher
