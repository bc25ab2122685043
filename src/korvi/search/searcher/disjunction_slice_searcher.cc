// The list form of the disjunction: children sorted by estimated size, the
// current hits scanned at every step. Cheapest for a handful of children.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include "base/size.h"
#include "korvi/search/scorer/scorer.h"
#include "korvi/search/search.h"
#include "korvi/search/searcher/disjunction_internal.h"
#include "korvi/search/searcher/disjunction_searcher.h"
#include "korvi/search/searcher/term_searcher.h"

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
        terms_(searchers_.size(), nullptr),
        deferred_(searchers_.size(), 0),
        ids_(searchers_.size()),
        scorer_(options),
        min_(min) {
    matching_.reserve(searchers_.size());
    matching_idxs_.reserve(searchers_.size());
    query_norm_ = ApplyQueryNorm(searchers_);
    // Term children are stepped without scoring: a document is scored only
    // once it is known to be a hit that may matter, and the locations of
    // its terms are read only then.
    if (!breakdown && !options.Explain) {
      for (std::size_t i = 0; i < searchers_.size(); ++i) {
        terms_[i] = searchers_[i]->SoleTerm();
        if (terms_[i] != nullptr) {
          terms_[i]->DeferVectors();
        } else if (DeferLocationsEnabled()) {
          // The others' locations are made only for a document that
          // clears the floor.
          deferred_[i] = searchers_[i]->DeferLocations() ? 1 : 0;
        }
      }
    }
  }

  vesko::Result<DocumentMatch*> Next(SearchContext& ctx) override {
    if (!initialized_) VESKO_RETURN_IF_ERROR(InitSearchers(ctx));
    if (TopFloorChanged(ctx, this, top_floor_)) SetFloor(top_floor_, korvi::IndexInternalID());
    DocumentMatch* rv = nullptr;
    while (rv == nullptr && !matching_idxs_.empty()) {
      const int matched = static_cast<int>(matching_idxs_.size());
      if (matched >= min_) {
        if (floor_ > kNoScoreFloor && BeforeFloorLimit(current_id_, until_) && MatchScoreValue(matched) < floor_) {
          rv = NewBelowFloorHit(ctx, current_id_);
        } else {
          VESKO_RETURN_IF_ERROR(GatherMatches(ctx));
          if (retrieve_score_breakdown_) {
            rv = scorer_.ScoreAndExplBreakdown(ctx, matching_, matching_idxs_, original_pos_, num_searchers_);
          } else {
            rv = scorer_.Score(ctx, matching_, matched, num_searchers_);
          }
          matching_.clear();
        }
      }
      for (int idx : matching_idxs_) {
        if (currs_[idx] != nullptr && currs_[idx] != rv) ctx.DocumentMatchPool->Put(currs_[idx]);
        currs_[idx] = nullptr;
        VESKO_RETURN_IF_ERROR(StepChild(ctx, static_cast<std::size_t>(idx), nullptr));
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
      if (ids_[i].empty() || ids_[i].Compare(id) >= 0) continue;
      VESKO_RETURN_IF_ERROR(AdvanceChild(ctx, i, id));
    }
    UpdateMatches();
    return Next(ctx);
  }

  double MaxScore() override {
    // The coordination factor is at most 1 and rounding keeps order, so
    // the sum of the children's bounds (none below 0) bounds any hit.
    return SumOf(ChildBounds());
  }
  void SetFloor(double floor, korvi::IndexInternalID until) override {
    floor_ = floor;
    until_ = until;
  }
  vesko::Result<double> BoundAt(SearchContext& ctx, korvi::IndexInternalID id, double need) override {
    if (!initialized_) VESKO_RETURN_IF_ERROR(InitSearchers(ctx));
    // As MaxScore: the sum, in child order, of what each child can add on
    // `id`. It starts from the children's own bounds, and the children are
    // asked about `id` from the largest bound down, until the sum falls
    // below `need` or every child has been asked. Term children move there
    // as Advance would move them; the others keep their place here, so that
    // Advance moves them on as usual.
    if (bound_order_.empty()) {
      ChildBounds();
      bound_order_.resize(searchers_.size());
      std::iota(bound_order_.begin(), bound_order_.end(), 0);
      std::stable_sort(bound_order_.begin(), bound_order_.end(),
                       [&](std::size_t a, std::size_t b) { return child_bounds_[a] > child_bounds_[b]; });
    }
    bounds_at_ = child_bounds_;
    double sum = SumOf(bounds_at_);
    // A first round asks each child for no more than `need` alone, so that
    // cheap answers anywhere (a title without the words) come before dear
    // ones (a body that has them); a second, only if still needed, asks
    // each for what the others leave.
    bool loose = false;
    for (int round = 0; round < 2 && !(sum < need); ++round) {
      if (round == 1 && (!loose || searchers_.size() == 1)) break;
      for (std::size_t i : bound_order_) {
        if (sum < need) break;
        double child_need = need;
        if (round == 1) {
          double others = 0;
          for (std::size_t j = 0; j < bounds_at_.size(); ++j) {
            if (j != i) others += bounds_at_[j];
          }
          child_need = std::isfinite(others) ? need - others : kNoScoreFloor;
        } else if (terms_[i] == nullptr) {
          loose = true;
        }
        // Only a hint to the child: the sum is what decides.
        VESKO_ASSIGN_OR_RETURN(bounds_at_[i], ChildBoundAt(ctx, i, id, child_need));
        sum = SumOf(bounds_at_);
      }
    }
    return sum;
  }
  // One term child (and no breakdown or explanation): its score times a
  // coordination of 1/1 is its score, its locations are the hit's.
  TermSearcher* SoleTerm() override { return searchers_.size() == 1 && min_ <= 1 ? terms_[0] : nullptr; }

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
      VESKO_RETURN_IF_ERROR(StepChild(ctx, i, nullptr));
    }
    UpdateMatches();
    initialized_ = true;
    return vesko::Ok();
  }

  // Moves child i to its first match at or after `id`, giving back its hit.
  vesko::Status AdvanceChild(SearchContext& ctx, std::size_t i, const korvi::IndexInternalID& id) {
    if (currs_[i] != nullptr) ctx.DocumentMatchPool->Put(currs_[i]);
    currs_[i] = nullptr;
    return StepChild(ctx, i, &id);
  }

  // Moves child i to its next match (at or after `target` when given).
  vesko::Status StepChild(SearchContext& ctx, std::size_t i, const korvi::IndexInternalID* target) {
    if (TermSearcher* t = terms_[i]) {
      vesko::Result<bool> found = target != nullptr ? t->AdvanceUnscored(*target) : t->NextUnscored();
      if (!found) return vesko::Fail(std::move(found).error());
      if (*found) {
        ids_[i] = t->CurrentID();
      } else {
        ids_[i].Reset();
      }
      return vesko::Ok();
    }
    VESKO_ASSIGN_OR_RETURN(currs_[i], target != nullptr ? searchers_[i]->Advance(ctx, *target)
                                                        : searchers_[i]->Next(ctx));
    if (currs_[i] != nullptr) {
      ids_[i] = currs_[i]->IndexInternalID;
    } else {
      ids_[i].Reset();
    }
    return vesko::Ok();
  }

  // What child i can add on `id` (see BoundAt).
  vesko::Result<double> ChildBoundAt(SearchContext& ctx, std::size_t i, const korvi::IndexInternalID& id,
                                     double need) {
    if (ids_[i].empty()) return 0.0;
    if (ids_[i].Compare(id) < 0) {
      if (terms_[i] == nullptr) {
        VESKO_ASSIGN_OR_RETURN(double b, searchers_[i]->BoundAt(ctx, id, need));
        return std::max(0.0, b);
      }
      VESKO_RETURN_IF_ERROR(AdvanceChild(ctx, i, id));
    }
    if (ids_[i].empty() || !ids_[i].Equals(id)) return 0.0;
    if (terms_[i] != nullptr) return std::max(0.0, terms_[i]->CurrentScoreValue());
    if (currs_[i]->BelowFloor) return child_bounds_[i];
    return std::max(0.0, currs_[i]->Score);
  }

  // Each child's MaxScore, at least 0; asked once (after the query norm is
  // set, as MaxScore may be).
  const std::vector<double>& ChildBounds() {
    if (child_bounds_.size() != searchers_.size()) {
      child_bounds_.clear();
      for (auto& s : searchers_) child_bounds_.push_back(std::max(0.0, s->MaxScore()));
    }
    return child_bounds_;
  }

  // Summed in child order, as the scorer sums: rounding keeps order, so
  // bounds of each child's score give a bound of the sum.
  static double SumOf(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return sum;
  }

  // The score the scorer would give the current document, summed in the
  // same order, without making any hit.
  double MatchScoreValue(int matched) const {
    double sum = 0;
    for (int idx : matching_idxs_) {
      sum += terms_[idx] != nullptr ? terms_[idx]->CurrentScoreValue() : currs_[idx]->Score;
    }
    return sum * (static_cast<double>(matched) / static_cast<double>(num_searchers_));
  }

  // The matching children's hits, term children's scored now.
  vesko::Status GatherMatches(SearchContext& ctx) {
    matching_.clear();
    for (int idx : matching_idxs_) {
      if (TermSearcher* t = terms_[idx]) {
        VESKO_RETURN_IF_ERROR(t->LoadVectors());
        currs_[idx] = t->ScoreCurrent(ctx);
      } else if (deferred_[idx] != 0) {
        VESKO_RETURN_IF_ERROR(searchers_[idx]->LoadDeferredLocations(currs_[idx]));
      }
      matching_.push_back(currs_[idx]);
    }
    return vesko::Ok();
  }

  // Every child on the smallest id, in child order.
  void UpdateMatches() {
    matching_idxs_.clear();
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      const korvi::IndexInternalID& id = ids_[i];
      if (id.empty()) continue;
      if (!matching_idxs_.empty()) {
        if (id.Value() > current_id_.Value()) continue;
        if (id.Value() < current_id_.Value()) matching_idxs_.clear();
      }
      matching_idxs_.push_back(static_cast<int>(i));
      current_id_ = id;
    }
  }

  IndexReader* index_reader_;
  std::vector<std::unique_ptr<Searcher>> searchers_;
  std::vector<int> original_pos_;
  int num_searchers_;
  double query_norm_ = 1;
  bool retrieve_score_breakdown_;
  std::vector<DocumentMatch*> currs_;
  // The term children (null for the others), stepped unscored.
  std::vector<TermSearcher*> terms_;
  // The children that hand out their hits without locations until asked.
  std::vector<char> deferred_;
  // Each child's current document; empty once it is exhausted.
  std::vector<korvi::IndexInternalID> ids_;
  korvi::IndexInternalID current_id_;  // of matching_idxs_
  double floor_ = kNoScoreFloor;
  korvi::IndexInternalID until_;
  double top_floor_ = kNoScoreFloor;
  scorer::DisjunctionQueryScorer scorer_;
  int min_;
  std::vector<DocumentMatch*> matching_;
  std::vector<int> matching_idxs_;
  bool initialized_ = false;
  // Each child's MaxScore (at least 0); for BoundAt, the children by it,
  // largest first, and the bounds on the document asked about.
  std::vector<double> child_bounds_;
  std::vector<std::size_t> bound_order_;
  std::vector<double> bounds_at_;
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
