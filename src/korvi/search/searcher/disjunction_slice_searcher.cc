// The list form of the disjunction: children sorted by estimated size, the
// current hits scanned at every step. Cheapest for a handful of children.
#include <algorithm>
#include <numeric>
#include <utility>

#include "base/size.h"
#include "korvi/search/scorer/scorer.h"
#include "korvi/search/searcher/disjunction_internal.h"
#include "korvi/search/searcher/disjunction_searcher.h"

namespace korvi::search::searcher {
namespace {

class DisjunctionSliceSearcher final : public Searcher, public korvi::Optimizable {
 public:
  DisjunctionSliceSearcher(IndexReader* reader, std::vector<std::unique_ptr<Searcher>> searchers,
                           std::vector<int> original_pos, int min, bool breakdown, const SearcherOptions& options)
      : index_reader_(reader),
        searchers_(std::move(searchers)),
        original_pos_(std::move(original_pos)),
        num_searchers_(static_cast<int>(searchers_.size())),
        retrieve_score_breakdown_(breakdown),
        currs_(searchers_.size(), nullptr),
        scorer_(options),
        min_(min) {
    matching_.reserve(searchers_.size());
    matching_idxs_.reserve(searchers_.size());
    query_norm_ = ApplyQueryNorm(searchers_);
  }

  vesko::Result<DocumentMatch*> Next(SearchContext& ctx) override {
    if (!initialized_) VESKO_RETURN_IF_ERROR(InitSearchers(ctx));
    DocumentMatch* rv = nullptr;
    while (rv == nullptr && !matching_.empty()) {
      if (static_cast<int>(matching_.size()) >= min_) {
        if (retrieve_score_breakdown_) {
          rv = scorer_.ScoreAndExplBreakdown(ctx, matching_, matching_idxs_, original_pos_, num_searchers_);
        } else {
          rv = scorer_.Score(ctx, matching_, static_cast<int>(matching_.size()), num_searchers_);
        }
      }
      for (int idx : matching_idxs_) {
        if (currs_[idx] != rv) ctx.DocumentMatchPool->Put(currs_[idx]);
        currs_[idx] = nullptr;
        VESKO_ASSIGN_OR_RETURN(currs_[idx], searchers_[idx]->Next(ctx));
      }
      UpdateMatches();
    }
    return rv;
  }

  vesko::Result<DocumentMatch*> Advance(SearchContext& ctx, korvi::IndexInternalID id) override {
    if (!initialized_) VESKO_RETURN_IF_ERROR(InitSearchers(ctx));
    for (std::size_t i = 0; i < searchers_.size(); ++i) {
      // A child already at or beyond the target stays; an exhausted child
      // has nothing more to give and is not asked again (a cursor asked
      // for a target behind its position may start over).
      if (currs_[i] == nullptr || currs_[i]->IndexInternalID.Compare(id) >= 0) continue;
      ctx.DocumentMatchPool->Put(currs_[i]);
      currs_[i] = nullptr;
      VESKO_ASSIGN_OR_RETURN(currs_[i], searchers_[i]->Advance(ctx, id));
    }
    UpdateMatches();
    return Next(ctx);
  }

  vesko::Status Close() override { return CloseEach(searchers_); }
  std::uint64_t Count() const override { return SumCount(searchers_); }
  int DocumentMatchPoolSize() const override { return PoolSizeOf(searchers_); }
  int Min() const override { return min_; }
  void SetQueryNorm(double norm) override {
    for (auto& s : searchers_) s->SetQueryNorm(norm);
  }
  double Weight() const override { return SumWeight(searchers_); }

  std::size_t Size() const override {
    std::size_t rv = sizeof(DisjunctionSliceSearcher) + vesko::size::SizeOfPtr + scorer_.Size();
    for (const auto& s : searchers_) rv += s->Size();
    for (const DocumentMatch* d : currs_) {
      if (d != nullptr) rv += d->Size();
    }
    for (const DocumentMatch* d : matching_) {
      if (d != nullptr) rv += d->Size();
    }
    rv += (matching_idxs_.size() + original_pos_.size()) * vesko::size::SizeOfInt;
    return rv;
  }

  vesko::Result<std::shared_ptr<korvi::OptimizableContext>> Optimize(
      std::string_view kind, std::shared_ptr<korvi::OptimizableContext> octx) override {
    return OptimizeSingleChild(searchers_, kind, std::move(octx));
  }

 private:
  vesko::Status InitSearchers(SearchContext& ctx) {
    for (std::size_t i = 0; i < searchers_.size(); ++i) {
      if (currs_[i] != nullptr) {
        ctx.DocumentMatchPool->Put(currs_[i]);
        currs_[i] = nullptr;
      }
      VESKO_ASSIGN_OR_RETURN(currs_[i], searchers_[i]->Next(ctx));
    }
    UpdateMatches();
    initialized_ = true;
    return vesko::Ok();
  }

  // Every current hit on the smallest id, in child order.
  void UpdateMatches() {
    matching_.clear();
    matching_idxs_.clear();
    for (std::size_t i = 0; i < currs_.size(); ++i) {
      DocumentMatch* curr = currs_[i];
      if (curr == nullptr) continue;
      if (!matching_.empty()) {
        const int cmp = curr->IndexInternalID.Compare(matching_[0]->IndexInternalID);
        if (cmp > 0) continue;
        if (cmp < 0) {
          matching_.clear();
          matching_idxs_.clear();
        }
      }
      matching_.push_back(curr);
      matching_idxs_.push_back(static_cast<int>(i));
    }
  }

  IndexReader* index_reader_;
  std::vector<std::unique_ptr<Searcher>> searchers_;
  std::vector<int> original_pos_;
  int num_searchers_;
  double query_norm_ = 1;
  bool retrieve_score_breakdown_;
  std::vector<DocumentMatch*> currs_;
  scorer::DisjunctionQueryScorer scorer_;
  int min_;
  std::vector<DocumentMatch*> matching_;
  std::vector<int> matching_idxs_;
  bool initialized_ = false;
};

}  // namespace

vesko::Result<std::unique_ptr<Searcher>> NewDisjunctionSliceSearcher(
    const korvi::SearchContext* ctx, korvi::IndexReader& reader, std::vector<std::unique_ptr<Searcher>> searchers,
    double min, const SearcherOptions& options, bool limit) {
  if (limit && TooManyClauses(searchers.size())) {
    CloseAll(searchers);
    return std::unexpected(TooManyClausesErr("", searchers.size()));
  }
  const bool breakdown = ctx != nullptr && ctx->include_score_breakdown;
  std::vector<int> original_pos;
  if (breakdown) {
    // Sort positions and children together so each child's score can be
    // reported under the caller's position.
    std::vector<int> order(searchers.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
              [&](int a, int b) { return searchers[a]->Count() < searchers[b]->Count(); });
    std::vector<std::unique_ptr<Searcher>> sorted;
    sorted.reserve(searchers.size());
    for (int i : order) sorted.push_back(std::move(searchers[i]));
    searchers = std::move(sorted);
    original_pos = std::move(order);
  } else {
    SortByCount(searchers);
  }
  return std::make_unique<DisjunctionSliceSearcher>(&reader, std::move(searchers), std::move(original_pos),
                                                    MinClauses(min), breakdown, options);
}

}  // namespace korvi::search::searcher
