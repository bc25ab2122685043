/*
 * Steps through candidate documents in ID order, led by the must child or, without one, by the
 * should child. Each child has one current hit in a curr_ pointer, and current_id_ names the
 * candidate being decided. Next places the children on first use, drops candidates the must-not
 * child also matches, brings the should child up to the candidate, joins the scores and moves the
 * leader on before returning. Advance only moves children that lag behind the target and then runs
 * Next. Hits go back to the context's pool when their child moves on, except the one handed to the
 * caller. Under a score floor, hits that cannot reach it are still returned, but marked
 * BelowFloor.
 */
#include "korvi/search/searcher/boolean_searcher.h"

#include <algorithm>
#include <span>
#include <utility>

#include "base/size.h"
#include "korvi/search/searcher/disjunction_searcher.h"

namespace korvi::search::searcher {

BooleanSearcher::BooleanSearcher(IndexReader* reader, std::unique_ptr<Searcher> must,
                                 std::unique_ptr<Searcher> should, std::unique_ptr<Searcher> must_not,
                                 const SearcherOptions& options)
    : index_reader_(reader),
      must_searcher_(std::move(must)),
      should_searcher_(std::move(should)),
      must_not_searcher_(std::move(must_not)),
      scorer_(options) {
  // The must-not child never scores, so it takes no part in the norm.
  double sum = 0;
  // Both weights are summed before either child gets a norm, so the two share one and their scores
  // can be added.
  if (must_searcher_) sum += must_searcher_->Weight();
  if (should_searcher_) sum += should_searcher_->Weight();
  query_norm_ = QueryNormOf(sum);
  if (must_searcher_) must_searcher_->SetQueryNorm(query_norm_);
  if (should_searcher_) should_searcher_->SetQueryNorm(query_norm_);
  // Only an optional should child can be left unmoved on the strength of its bound. A required one
  // has to be moved to learn whether the candidate matches at all.
  bound_should_ = must_searcher_ != nullptr && should_searcher_ != nullptr && should_searcher_->Min() == 0 &&
                  !options.Explain && ScoreBoundsEnabled();
}

// Has to follow every move of the leading child. An exhausted leader leaves the ID empty, which
// ends the loop in Next.
void BooleanSearcher::UpdateCurrentID() {
  const DocumentMatch* leader = must_searcher_ ? curr_must_ : curr_should_;
  if (leader != nullptr) {
    current_id_ = leader->IndexInternalID;
  } else {
    current_id_.Reset();
  }
}

vesko::Status BooleanSearcher::InitSearchers(SearchContext& ctx) {
  auto position = [&](Searcher* s, DocumentMatch*& curr) -> vesko::Status {
    if (s == nullptr) return vesko::Ok();
    ctx.DocumentMatchPool->Put(curr);
    // Cleared before the call, so that a failing Next leaves no pointer to a hit already given
    // back to the pool.
    curr = nullptr;
    VESKO_ASSIGN_OR_RETURN(curr, s->Next(ctx));
    return vesko::Ok();
  };
  VESKO_RETURN_IF_ERROR(position(must_searcher_.get(), curr_must_));
  VESKO_RETURN_IF_ERROR(position(should_searcher_.get(), curr_should_));
  VESKO_RETURN_IF_ERROR(position(must_not_searcher_.get(), curr_must_not_));
  UpdateCurrentID();
  initialized_ = true;
  // Comes after initialized_ is set: with a should child present, the call does nothing before
  // that. A floor set earlier reaches the must child here.
  PushMustFloor();
  return vesko::Ok();
}

// An empty until means the floor has no end.
void BooleanSearcher::SetFloor(double floor, korvi::IndexInternalID until) {
  floor_ = floor;
  until_ = until;
  PushMustFloor();
}

void BooleanSearcher::PushMustFloor() {
  // With no floor set there is nothing to hand on, and without a must child there is nobody to
  // receive it.
  if (!(floor_ > kNoScoreFloor) || must_searcher_ == nullptr) return;
  korvi::IndexInternalID limit = until_;
  if (should_searcher_ != nullptr) {
    // Before the should child is placed nothing is known of it.
    if (!initialized_) return;
    if (curr_should_ != nullptr) {
      // The should child matches nothing between the documents it was
      // moved to and its current one: up to there a hit's score is the
      // must child's alone (the sum of one).
      const korvi::IndexInternalID& s = curr_should_->IndexInternalID;
      // The nearer limit wins: with until at 25 and the should child at 40 the must child gets 25,
      // with until empty it gets 40. An exhausted should child adds nothing any more, so until
      // stands as it is.
      if (limit.empty() || s.Value() < limit.Value()) limit = s;
    }
  }
  must_searcher_->SetFloor(floor_, limit);
}

// A hit may come from one child alone, so a negative bound must not lower the sum: 2 and -0.5 give
// 2, the score a hit without the second child can reach.
double BooleanSearcher::MaxScore() {
  double sum = 0;
  if (must_searcher_) sum += std::max(0.0, must_searcher_->MaxScore());
  if (should_searcher_) sum += std::max(0.0, should_searcher_->MaxScore());
  return sum;
}

vesko::Status BooleanSearcher::AdvanceNextMust(SearchContext& ctx, DocumentMatch* returned) {
  Searcher* leader = must_searcher_ ? must_searcher_.get() : should_searcher_.get();
  DocumentMatch*& curr = must_searcher_ ? curr_must_ : curr_should_;
  // The returned hit now belongs to the caller and must not enter the pool, where it could be
  // reused. Callers pass null when the candidate is dropped, and its hit is then recycled.
  if (curr != returned) ctx.DocumentMatchPool->Put(curr);
  curr = nullptr;
  VESKO_ASSIGN_OR_RETURN(curr, leader->Next(ctx));
  UpdateCurrentID();
  return vesko::Ok();
}

vesko::Result<bool> BooleanSearcher::ShouldOutOfReach(SearchContext& ctx) {
  // Answering false is the cautious choice: Next then moves the should child and scores in full.
  if (!(floor_ > kNoScoreFloor) || !bound_should_ || curr_must_ == nullptr || curr_must_->BelowFloor ||
      !BeforeFloorLimit(current_id_, until_)) {
    return false;
  }
  // Asks about the part of the floor still lacking. With floor 5 and a must score of 3 that is 2:
  // a bound of 1.5 gives 4.5, out of reach, while a bound of 2 gives exactly 5 and the hit is
  // joined.
  VESKO_ASSIGN_OR_RETURN(double bound, should_searcher_->BoundAt(ctx, current_id_, floor_ - curr_must_->Score));
  // The sum Join would make, with the should child's bound for its score:
  // rounding keeps order, so below the floor here is below it there.
  double sum = 0;
  sum += curr_must_->Score;
  sum += bound;
  return sum < floor_;
}

DocumentMatch* BooleanSearcher::Join(SearchContext& ctx, bool with_should) {
  // A must hit below its floor lies before the should child's next match
  // (see PushMustFloor): it is below this searcher's floor too.
  if (curr_must_ != nullptr && curr_must_->BelowFloor && !with_should) return curr_must_;
  std::size_t n = 0;
  // The leader's hit always lands in slot 0, the should hit after it or, without a must child, in
  // its place.
  if (curr_must_ != nullptr) matches_[n++] = curr_must_;
  if (with_should) matches_[n++] = curr_should_;
  if (n > 0 && floor_ > kNoScoreFloor && BeforeFloorLimit(current_id_, until_)) {
    // The sum the scorer would make, in its order: below the floor the hit
    // only counts, and its children's locations are not gathered.
    double sum = 0;
    for (std::size_t k = 0; k < n; ++k) sum += matches_[k]->Score;
    if (sum < floor_) {
      DocumentMatch* rv = matches_[0];
      rv->BelowFloor = true;
      // Emptied on each way out once filled, since the hits may be recycled later and Size reads
      // through these pointers.
      matches_ = {};
      return rv;
    }
  }
  DocumentMatch* rv = scorer_.Score(ctx, std::span<DocumentMatch* const>(matches_.data(), n));
  matches_ = {};
  return rv;
}

// Once the candidates have run out, done_ makes this and Advance return null without touching the
// children.
vesko::Result<DocumentMatch*> BooleanSearcher::Next(SearchContext& ctx) {
  if (done_) return nullptr;
  if (!initialized_) VESKO_RETURN_IF_ERROR(InitSearchers(ctx));
  // A changed top floor replaces the stored one and, through the empty ID, drops its limit.
  if (TopFloorChanged(ctx, this, top_floor_)) SetFloor(top_floor_, korvi::IndexInternalID());

  // Each pass settles one candidate and moves the leader exactly once, whether the candidate is
  // returned or dropped.
  while (!current_id_.empty()) {
    if (curr_must_not_ != nullptr) {
      const int cmp = curr_must_not_->IndexInternalID.Compare(current_id_);
      // The must-not child moves only when it lags. For candidate 7 with the child at 3, landing
      // on 7 drops the candidate; landing on 9 keeps it, and 9 then also clears candidate 8
      // without another move.
      if (cmp < 0) {
        ctx.DocumentMatchPool->Put(curr_must_not_);
        curr_must_not_ = nullptr;
        VESKO_ASSIGN_OR_RETURN(curr_must_not_, must_not_searcher_->Advance(ctx, current_id_));
        if (curr_must_not_ != nullptr && curr_must_not_->IndexInternalID.Equals(current_id_)) {
          VESKO_RETURN_IF_ERROR(AdvanceNextMust(ctx, nullptr));
          continue;
        }
      } else if (cmp == 0) {
        VESKO_RETURN_IF_ERROR(AdvanceNextMust(ctx, nullptr));
        continue;
      }
    }

    // A missing or exhausted should child counts as lying beyond the candidate, so both end in the
    // last branch below, where a required child that has run out yields no hit.
    const int cmp = curr_should_ == nullptr ? 1 : curr_should_->IndexInternalID.Compare(current_id_);
    DocumentMatch* hit = nullptr;
    bool out_of_reach = false;
    if (cmp < 0) {
      VESKO_ASSIGN_OR_RETURN(out_of_reach, ShouldOutOfReach(ctx));
    }
    if (out_of_reach) {
      // The should child cannot lift this must hit to the floor: it is
      // not moved, and the hit only counts.
      hit = curr_must_;
      hit->BelowFloor = true;
    } else if (cmp < 0) {
      ctx.DocumentMatchPool->Put(curr_should_);
      curr_should_ = nullptr;
      VESKO_ASSIGN_OR_RETURN(curr_should_, should_searcher_->Advance(ctx, current_id_));
      // The should child's old position limited the must child's floor. If it moved from 10 to 50,
      // must hits up to 50 can now be judged by their own score.
      PushMustFloor();
      if (curr_should_ != nullptr && curr_should_->IndexInternalID.Equals(current_id_)) {
        hit = Join(ctx, true);
      } else if (should_searcher_->Min() == 0) {
        hit = Join(ctx, false);
      }
    } else if (cmp == 0) {
      hit = Join(ctx, true);
    } else if (should_searcher_ == nullptr || should_searcher_->Min() == 0) {
      hit = Join(ctx, false);
    }

    if (hit != nullptr) {
      // Done before returning, so current_id_ already names the next candidate when the caller
      // comes back, possibly through Advance.
      VESKO_RETURN_IF_ERROR(AdvanceNextMust(ctx, hit));
      return hit;
    }
    VESKO_RETURN_IF_ERROR(AdvanceNextMust(ctx, nullptr));
  }
  done_ = true;
  return nullptr;
}

vesko::Result<DocumentMatch*> BooleanSearcher::Advance(SearchContext& ctx, korvi::IndexInternalID id) {
  if (done_) return nullptr;
  if (!initialized_) VESKO_RETURN_IF_ERROR(InitSearchers(ctx));

  // If the waiting candidate is at or past the target, nothing moves: with 12 waiting, a call for
  // 10 goes on from 12.
  if (!current_id_.empty() && current_id_.Compare(id) < 0) {
    // Only children behind the target move. A child already beyond it keeps
    // its hit (moving it would skip that hit for good), and an exhausted
    // child is not asked again.
    auto move = [&](Searcher* s, DocumentMatch*& curr) -> vesko::Status {
      if (s == nullptr || curr == nullptr || curr->IndexInternalID.Compare(id) >= 0) return vesko::Ok();
      ctx.DocumentMatchPool->Put(curr);
      curr = nullptr;
      VESKO_ASSIGN_OR_RETURN(curr, s->Advance(ctx, id));
      return vesko::Ok();
    };
    VESKO_RETURN_IF_ERROR(move(must_searcher_.get(), curr_must_));
    VESKO_RETURN_IF_ERROR(move(should_searcher_.get(), curr_should_));
    VESKO_RETURN_IF_ERROR(move(must_not_searcher_.get(), curr_must_not_));
    // Both calls read the new positions, so they come after all the moves.
    UpdateCurrentID();
    PushMustFloor();
  }
  return Next(ctx);
}

double BooleanSearcher::Weight() const {
  double sum = 0;
  if (must_searcher_) sum += must_searcher_->Weight();
  if (should_searcher_) sum += should_searcher_->Weight();
  return sum;
}

void BooleanSearcher::SetQueryNorm(double norm) {
  if (must_searcher_) must_searcher_->SetQueryNorm(norm);
  if (should_searcher_) should_searcher_->SetQueryNorm(norm);
}

// An estimate from above: a document matched by both children counts twice, and the must-not
// child's removals are not subtracted. Counts of 10 and 4 give 14 even if the 4 lie within the 10.
std::uint64_t BooleanSearcher::Count() const {
  std::uint64_t sum = 0;
  if (must_searcher_) sum += must_searcher_->Count();
  if (should_searcher_) sum += should_searcher_->Count();
  return sum;
}

int BooleanSearcher::DocumentMatchPoolSize() const {
  // One for each of the three curr_ pointers, counted even when a child is absent.
  int rv = 3;
  if (must_searcher_) rv += must_searcher_->DocumentMatchPoolSize();
  if (should_searcher_) rv += should_searcher_->DocumentMatchPoolSize();
  if (must_not_searcher_) rv += must_not_searcher_->DocumentMatchPoolSize();
  return rv;
}

vesko::Status BooleanSearcher::Close() {
  vesko::Status must_st = must_searcher_ ? must_searcher_->Close() : vesko::Ok();
  vesko::Status should_st = should_searcher_ ? should_searcher_->Close() : vesko::Ok();
  vesko::Status must_not_st = must_not_searcher_ ? must_not_searcher_->Close() : vesko::Ok();
  // Checked only after all three calls, so an error from one child does not leave another open.
  if (!must_st) return must_st;
  if (!should_st) return should_st;
  return must_not_st;
}

std::size_t BooleanSearcher::Size() const {
  std::size_t rv = sizeof(BooleanSearcher) + vesko::size::SizeOfPtr + scorer_.Size();
  if (must_searcher_) rv += must_searcher_->Size();
  if (should_searcher_) rv += should_searcher_->Size();
  if (must_not_searcher_) rv += must_not_searcher_->Size();
  // Outside Join these slots are null and add nothing. The hits held in the curr_ pointers are not
  // counted.
  for (const DocumentMatch* d : matches_) {
    if (d != nullptr) rv += d->Size();
  }
  return rv;
}

vesko::Result<std::unique_ptr<Searcher>> NewBooleanSearcher(const korvi::SearchContext* /*ctx*/,
                                                            korvi::IndexReader& reader, std::unique_ptr<Searcher> must,
                                                            std::unique_ptr<Searcher> should,
                                                            std::unique_ptr<Searcher> must_not,
                                                            const SearcherOptions& options) {
  // The searcher takes ownership of the children, while the reader is only pointed to and stays
  // the caller's.
  return std::make_unique<BooleanSearcher>(&reader, std::move(must), std::move(should), std::move(must_not),
                                           options);
}

}  // namespace korvi::search::searcher
