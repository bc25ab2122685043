#include "korvi/search/searcher/conjunction_searcher.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/size.h"
#include "korvi/search/searcher/disjunction_internal.h"
#include "korvi/search/searcher/disjunction_searcher.h"
#include "korvi/search/searcher/term_searcher.h"

namespace korvi::search::searcher {

void SortByCount(std::vector<std::unique_ptr<Searcher>>& searchers) {
  std::sort(searchers.begin(), searchers.end(),
            [](const std::unique_ptr<Searcher>& a, const std::unique_ptr<Searcher>& b) {
              return a->Count() < b->Count();
            });
}

ConjunctionSearcher::ConjunctionSearcher(IndexReader* reader, std::vector<std::unique_ptr<Searcher>> searchers,
                                         double query_norm, const SearcherOptions& options)
    : index_reader_(reader),
      searchers_(std::move(searchers)),
      query_norm_(query_norm),
      currs_(searchers_.size(), nullptr),
      scorer_(options),
      options_(options) {
  terms_.reserve(searchers_.size());
  for (const auto& s : searchers_) {
    auto* t = dynamic_cast<TermSearcher*>(s.get());
    if (t == nullptr) {
      terms_.clear();
      break;
    }
    terms_.push_back(t);
  }
  ids_.resize(searchers_.size());
  // The children's term vectors are read only where all of them meet.
  for (TermSearcher* t : terms_) t->DeferVectors();
  if (terms_.empty() && !options_.Explain) {
    // Among other children, the term children are stepped unscored as well
    // and scored only on the documents that become hits.
    lazy_.resize(searchers_.size(), nullptr);
    for (std::size_t i = 0; i < searchers_.size(); ++i) {
      lazy_[i] = searchers_[i]->SoleTerm();
      if (lazy_[i] != nullptr) lazy_[i]->DeferVectors();
    }
  }
}

[[gnu::always_inline]] inline vesko::Status ConjunctionSearcher::StepTerm(std::size_t i, const IndexInternalID* target) {
  vesko::Result<bool> found = target != nullptr ? terms_[i]->AdvanceUnscored(*target) : terms_[i]->NextUnscored();
  if (!found) return vesko::Fail(std::move(found).error());
  ids_[i] = *found ? terms_[i]->CurrentID() : IndexInternalID();
  return vesko::Ok();
}

vesko::Status ConjunctionSearcher::InitTerms() {
  for (std::size_t i = 0; i < terms_.size(); ++i) {
    if (terms_[i]->Count() < terms_[lead_]->Count()) lead_ = i;
  }
  for (std::size_t i = 0; i < terms_.size(); ++i) VESKO_RETURN_IF_ERROR(StepTerm(i, nullptr));
  initialized_ = true;
  return vesko::Ok();
}

vesko::Result<bool> ConjunctionSearcher::AlignTerms() {
  on_shared_ = false;
  const std::size_t n = ids_.size();
  if (n == 2) {
    // Two children (a phrase of two words, most often): the one behind
    // skips forward to the other until they meet, the steps the general
    // walk below takes, without its bookkeeping.
    IndexInternalID& a = ids_[0];
    IndexInternalID& b = ids_[1];
    while (!a.empty() && !b.empty()) {
      const std::uint64_t x = a.Value();
      const std::uint64_t y = b.Value();
      if (x == y) {
        on_shared_ = true;
        return true;
      }
      if (x < y) {
        VESKO_RETURN_IF_ERROR(StepTerm(0, &b));
      } else {
        VESKO_RETURN_IF_ERROR(StepTerm(1, &a));
      }
    }
    return false;
  }
  while (max_id_idx_ < n && !ids_[max_id_idx_].empty()) {
    IndexInternalID max_id = ids_[max_id_idx_];
    bool restart = false;
    std::size_t i = 0;
    while (i < n) {
      if (ids_[i].empty()) return false;  // one child is exhausted: so is the AND
      if (i == max_id_idx_) {
        ++i;
        continue;
      }
      const int cmp = ids_[i].Compare(max_id);
      if (cmp == 0) {
        ++i;
        continue;
      }
      if (cmp > 0) {
        max_id_idx_ = i;
        max_id = ids_[i];
        for (std::size_t j = 0; j < i; ++j) VESKO_RETURN_IF_ERROR(StepTerm(j, &max_id));
        restart = true;
        break;
      }
      VESKO_RETURN_IF_ERROR(StepTerm(i, &max_id));
    }
    if (restart) continue;
    on_shared_ = true;
    return true;
  }
  return false;
}

vesko::Status ConjunctionSearcher::LoadSharedVectors() {
  for (TermSearcher* t : terms_) VESKO_RETURN_IF_ERROR(t->LoadVectors());
  return vesko::Ok();
}

vesko::Result<DocumentMatch*> ConjunctionSearcher::LoadAndScoreShared(SearchContext& ctx) {
  // Only the documents that become hits need their terms' locations: those
  // a full page of better hits leaves out never read them.
  if (load_shared_vectors_) VESKO_RETURN_IF_ERROR(LoadSharedVectors());
  return ScoreShared(ctx);
}

vesko::Result<DocumentMatch*> ConjunctionSearcher::LoadAndScoreSharedOrBelow(SearchContext& ctx) {
  if (floor_ > kNoScoreFloor && !options_.Explain && BeforeFloorLimit(SharedID(), until_) &&
      SharedScoreValue() < floor_) {
    return NewBelowFloorHit(ctx, SharedID());
  }
  return LoadAndScoreShared(ctx);
}

double ConjunctionSearcher::MaxScore() {
  if (bounds_.empty()) {
    for (const auto& s : searchers_) bounds_.push_back(s->MaxScore());
  }
  // The sum is made in child order, as the scorer's: rounding keeps order.
  double sum = 0;
  for (double b : bounds_) sum += b;
  return sum;
}

void ConjunctionSearcher::SetFloor(double floor, korvi::IndexInternalID until) {
  floor_ = floor;
  until_ = until;
  // Over term children the shared score is worked out cheaply and compared
  // whole (LoadAndScoreSharedOrBelow).
  if (!terms_.empty() || options_.Explain || !(floor > kNoScoreFloor)) return;
  if (bounds_.empty()) (void)MaxScore();
  for (std::size_t c = 0; c < searchers_.size(); ++c) {
    double others = 0;
    double magnitude = std::abs(floor);
    for (std::size_t j = 0; j < bounds_.size(); ++j) {
      if (j == c) continue;
      others += bounds_[j];
      magnitude += std::abs(bounds_[j]);
    }
    if (!std::isfinite(others)) continue;
    // A child's score below this leaves the sum below the floor whatever the
    // others score; the margin covers the rounding of the sum.
    const double child_floor = floor - others - magnitude * 1e-9;
    if (child_floor > kNoScoreFloor) searchers_[c]->SetFloor(child_floor, until);
  }
}

vesko::Result<bool> ConjunctionSearcher::NextShared() {
  if (initialized_ && on_shared_ && terms_.size() == 2) [[likely]] {
    // Two children (a phrase of two words, most often) past a shared
    // document: the lead steps on, and the one behind skips forward to the
    // other until they meet, the steps StepTerm and AlignTerms take, with
    // the documents held here and written back when the walk stops.
    const std::size_t other = 1 - lead_;
    TermSearcher* const ahead = terms_[lead_];
    TermSearcher* const behind = terms_[other];
    vesko::Result<bool> found = ahead->NextUnscored();
    if (!found) [[unlikely]] return vesko::Fail(std::move(found).error());
    max_id_idx_ = lead_;
    on_shared_ = false;
    if (!*found) {
      ids_[lead_] = IndexInternalID();
      return false;
    }
    std::uint64_t x = ahead->CurrentID().Value();
    std::uint64_t y = ids_[other].Value();
    for (;;) {
      if (x == y) {
        ids_[lead_] = IndexInternalID(x);
        ids_[other] = IndexInternalID(y);
        on_shared_ = true;
        return true;
      }
      const bool lead_behind = x < y;
      TermSearcher* const t = lead_behind ? ahead : behind;
      vesko::Result<bool> moved = t->AdvanceUnscored(IndexInternalID(lead_behind ? y : x));
      if (!moved || !*moved) [[unlikely]] {
        ids_[lead_] = IndexInternalID(x);
        ids_[other] = IndexInternalID(y);
        if (!moved) return vesko::Fail(std::move(moved).error());
        ids_[lead_behind ? lead_ : other] = IndexInternalID();
        return false;
      }
      (lead_behind ? x : y) = t->CurrentID().Value();
    }
  }
  if (!initialized_) {
    VESKO_RETURN_IF_ERROR(InitTerms());
  } else if (on_shared_) {
    // Every child sits on the shared document; the lead moves past it and,
    // now ahead of the others, leads the alignment.
    VESKO_RETURN_IF_ERROR(StepTerm(lead_, nullptr));
    max_id_idx_ = lead_;
  }
  return AlignTerms();
}

vesko::Result<bool> ConjunctionSearcher::AdvanceShared(IndexInternalID id) {
  if (!initialized_) VESKO_RETURN_IF_ERROR(InitTerms());
  if (on_shared_ && SharedID().Compare(id) >= 0) return true;
  for (std::size_t i = 0; i < terms_.size(); ++i) {
    if (ids_[i].empty()) {
      on_shared_ = false;
      return false;
    }
    if (ids_[i].Compare(id) < 0) VESKO_RETURN_IF_ERROR(StepTerm(i, &id));
  }
  return AlignTerms();
}

double ConjunctionSearcher::SharedScoreValue() const {
  // The sum ScoreShared makes, in its order.
  double sum = 0;
  for (const TermSearcher* t : terms_) sum += t->CurrentScoreValue();
  return sum;
}

DocumentMatch* ConjunctionSearcher::ScoreShared(SearchContext& ctx, bool with_locations) {
  if (!options_.Explain) {
    // Without explanations the children's hits would only carry a score and
    // locations into the first one: they are folded in directly, in the
    // order (and with the sum order) of the conjunction scorer.
    DocumentMatch* rv = terms_[0]->ScoreCurrent(ctx, with_locations);
    double sum = 0;
    sum += rv->Score;
    for (std::size_t k = 1; k < terms_.size(); ++k) {
      sum += terms_[k]->CurrentScoreValue();
      if (with_locations) terms_[k]->AppendCurrentLocations(rv);
    }
    rv->Score = sum;
    rv->Expl.reset();
    return rv;
  }
  for (std::size_t k = 0; k < terms_.size(); ++k) currs_[k] = terms_[k]->ScoreCurrent(ctx, with_locations);
  DocumentMatch* rv = scorer_.Score(ctx, currs_);
  for (std::size_t k = 0; k < terms_.size(); ++k) {
    if (currs_[k] != rv) ctx.DocumentMatchPool->Put(currs_[k]);
    currs_[k] = nullptr;
  }
  return rv;
}

void ConjunctionSearcher::AppendSharedLocations(DocumentMatch* hit) const {
  for (TermSearcher* t : terms_) t->AppendCurrentLocations(hit);
}

vesko::Status ConjunctionSearcher::InitSearchers(SearchContext& ctx) {
  if (!lazy_.empty() && ScoreBoundsEnabled()) {
    covering_.assign(searchers_.size(), 0);
    covering_score_.assign(searchers_.size(), 0);
    covering_placed_.assign(searchers_.size(), 0);
    std::size_t left = searchers_.size();
    for (std::size_t i = 0; i < searchers_.size() && left > 1; ++i) {
      if (lazy_[i] != nullptr && lazy_[i]->ScoresEveryDocumentAlike(&covering_score_[i])) {
        covering_[i] = 1;
        covering_placed_[i] = lazy_[i]->AnyPostingLocated() ? 1 : 0;
        --left;
      }
    }
    while (max_id_idx_ < covering_.size() && covering_[max_id_idx_]) ++max_id_idx_;
  }
  for (std::size_t i = 0; i < searchers_.size(); ++i) {
    if (Covering(i)) continue;
    if (currs_[i] != nullptr) {
      ctx.DocumentMatchPool->Put(currs_[i]);
      currs_[i] = nullptr;
    }
    VESKO_RETURN_IF_ERROR(StepChild(ctx, i, nullptr));
  }
  initialized_ = true;
  return vesko::Ok();
}

vesko::Status ConjunctionSearcher::StepChild(SearchContext& ctx, std::size_t i, const IndexInternalID* target) {
  if (!lazy_.empty() && lazy_[i] != nullptr) {
    vesko::Result<bool> found = target != nullptr ? lazy_[i]->AdvanceUnscored(*target) : lazy_[i]->NextUnscored();
    if (!found) return vesko::Fail(std::move(found).error());
    ids_[i] = *found ? lazy_[i]->CurrentID() : IndexInternalID();
    return vesko::Ok();
  }
  VESKO_ASSIGN_OR_RETURN(currs_[i], target != nullptr ? searchers_[i]->Advance(ctx, *target) : searchers_[i]->Next(ctx));
  ids_[i] = currs_[i] != nullptr ? currs_[i]->IndexInternalID : IndexInternalID();
  return vesko::Ok();
}

vesko::Status ConjunctionSearcher::AdvanceChild(SearchContext& ctx, std::size_t i, IndexInternalID id) {
  if (currs_[i] != nullptr) {
    ctx.DocumentMatchPool->Put(currs_[i]);
    currs_[i] = nullptr;
  }
  return StepChild(ctx, i, &id);
}

vesko::Result<double> ConjunctionSearcher::BoundAt(SearchContext& ctx, IndexInternalID id, double need) {
  if (terms_.empty() || options_.Explain) return Searcher::BoundAt(ctx, id, need);
  if (on_shared_ && SharedID().Compare(id) >= 0) {
    // A shared document at or after `id` already handed out: the next one
    // lies beyond it, so nothing is on `id` unless that was it.
    if (!shared_kept_) return SharedID().Equals(id) ? MaxScore() : 0.0;
  } else {
    VESKO_ASSIGN_OR_RETURN(bool found, AdvanceShared(id));
    if (!found) return 0.0;
    shared_kept_ = true;
  }
  return SharedID().Equals(id) ? SharedScoreValue() : 0.0;
}

vesko::Result<DocumentMatch*> ConjunctionSearcher::Next(SearchContext& ctx) {
  if (!terms_.empty()) {
    while (true) {
      bool found = true;
      if (!std::exchange(shared_kept_, false)) {
        VESKO_ASSIGN_OR_RETURN(found, NextShared());
      }
      if (!found) return nullptr;
      if (ctx.FloorSearcher == this && !options_.Explain && ctx.CountBelowFloor(SharedScoreValue())) continue;
      return LoadAndScoreSharedOrBelow(ctx);
    }
  }
  if (!initialized_) VESKO_RETURN_IF_ERROR(InitSearchers(ctx));
  if (TopFloorChanged(ctx, this, top_floor_)) SetFloor(top_floor_, korvi::IndexInternalID());
  DocumentMatch* rv = nullptr;
  while (max_id_idx_ < ids_.size() && !ids_[max_id_idx_].empty()) {
    IndexInternalID max_id = ids_[max_id_idx_];
    bool restart = false;
    std::size_t i = 0;
    while (i < ids_.size()) {
      if (i == max_id_idx_ || Covering(i)) {
        ++i;
        continue;
      }
      if (ids_[i].empty()) return nullptr;  // one child is exhausted: so is the AND
      const int cmp = ids_[i].Compare(max_id);
      if (cmp == 0) {
        ++i;
        continue;
      }
      if (cmp > 0) {
        // A new leader: bring every child before it up to its id.
        max_id_idx_ = i;
        max_id = ids_[i];
        for (std::size_t j = 0; j < i; ++j) {
          if (!Covering(j)) VESKO_RETURN_IF_ERROR(AdvanceChild(ctx, j, max_id));
        }
        restart = true;
        break;
      }
      VESKO_RETURN_IF_ERROR(AdvanceChild(ctx, i, max_id));  // look at child i again
    }
    if (restart) continue;
    // All children sit on max_id. A child's hit below its floor makes the
    // sum fall below this searcher's (SetFloor).
    rv = nullptr;
    for (DocumentMatch* c : currs_) {
      if (c != nullptr && c->BelowFloor) {
        rv = c;
        break;
      }
    }
    if (rv == nullptr && lazy_.empty() && floor_ > kNoScoreFloor && BeforeFloorLimit(max_id, until_)) {
      double sum = 0;
      for (const DocumentMatch* c : currs_) sum += c->Score;
      if (sum < floor_) {
        rv = currs_[0];
        rv->BelowFloor = true;
      }
    }
    bool unplaced = false;
    if (rv == nullptr && !lazy_.empty()) {
      if (floor_ > kNoScoreFloor && BeforeFloorLimit(max_id, until_) && AlignedScoreValue() < floor_) {
        rv = NewBelowFloorHit(ctx, max_id);
      } else {
        for (std::size_t k = 0; k < lazy_.size(); ++k) {
          if (lazy_[k] == nullptr) continue;
          if (Covering(k)) {
            if (covering_placed_[k] == 0) {
              unplaced = true;
              continue;
            }
            VESKO_ASSIGN_OR_RETURN(bool found, lazy_[k]->AdvanceUnscored(max_id));
            if (!found || !lazy_[k]->CurrentID().Equals(max_id)) {
              return vesko::Fail("a term on every document is missing from one");
            }
          }
          VESKO_RETURN_IF_ERROR(lazy_[k]->LoadVectors());
          currs_[k] = lazy_[k]->ScoreCurrent(ctx);
        }
      }
    }
    if (rv == nullptr) rv = unplaced ? ScoreWithUnplaced() : scorer_.Score(ctx, currs_);
    for (std::size_t k = 0; k < currs_.size(); ++k) {
      if (currs_[k] != nullptr && currs_[k] != rv) ctx.DocumentMatchPool->Put(currs_[k]);
      currs_[k] = nullptr;
      if (!Covering(k)) VESKO_RETURN_IF_ERROR(StepChild(ctx, k, nullptr));
    }
    return rv;
  }
  return nullptr;
}

DocumentMatch* ConjunctionSearcher::ScoreWithUnplaced() {
  // As the conjunction scorer, without explanations: the sum in child
  // order, and every child's locations after the first hit's own. A child
  // left unplaced adds its score and has no locations to add.
  double sum = 0;
  DocumentMatch* rv = nullptr;
  for (std::size_t k = 0; k < currs_.size(); ++k) {
    DocumentMatch* c = currs_[k];
    if (c == nullptr) {
      sum += covering_score_[k];
      continue;
    }
    sum += c->Score;
    if (rv == nullptr) {
      rv = c;
    } else {
      rv->AppendLocationsOf(*c);
    }
  }
  rv->Score = sum;
  rv->Expl.reset();
  return rv;
}

double ConjunctionSearcher::AlignedScoreValue() const {
  // The sum the conjunction scorer makes, in its order.
  double sum = 0;
  for (std::size_t k = 0; k < currs_.size(); ++k) {
    if (Covering(k)) {
      sum += covering_score_[k];
    } else {
      sum += lazy_[k] != nullptr ? lazy_[k]->CurrentScoreValue() : currs_[k]->Score;
    }
  }
  return sum;
}

vesko::Result<DocumentMatch*> ConjunctionSearcher::Advance(SearchContext& ctx, IndexInternalID id) {
  if (!terms_.empty()) {
    // A shared document at or after `id` that was already scored and handed
    // out is passed over, as Next would; one kept by BoundAt is handed out.
    if (on_shared_ && SharedID().Compare(id) >= 0) {
      if (!std::exchange(shared_kept_, false)) {
        VESKO_ASSIGN_OR_RETURN(bool found, NextShared());
        if (!found) return nullptr;
      }
      return LoadAndScoreSharedOrBelow(ctx);
    }
    shared_kept_ = false;
    VESKO_ASSIGN_OR_RETURN(bool found, AdvanceShared(id));
    if (!found) return nullptr;
    return LoadAndScoreSharedOrBelow(ctx);
  }
  if (!initialized_) VESKO_RETURN_IF_ERROR(InitSearchers(ctx));
  for (std::size_t i = 0; i < searchers_.size(); ++i) {
    // An exhausted child ends the AND; it is not asked again, since a cursor
    // asked for a target behind its position may start over.
    if (Covering(i)) continue;
    if (ids_[i].empty()) return nullptr;
    if (ids_[i].Compare(id) < 0) VESKO_RETURN_IF_ERROR(AdvanceChild(ctx, i, id));
  }
  return Next(ctx);
}

double ConjunctionSearcher::Weight() const { return SumWeight(searchers_); }

void ConjunctionSearcher::SetQueryNorm(double norm) {
  for (auto& s : searchers_) s->SetQueryNorm(norm);
}

std::uint64_t ConjunctionSearcher::Count() const { return SumCount(searchers_); }

int ConjunctionSearcher::DocumentMatchPoolSize() const { return PoolSizeOf(searchers_); }

vesko::Status ConjunctionSearcher::Close() { return CloseEach(searchers_); }

std::size_t ConjunctionSearcher::Size() const {
  std::size_t rv = sizeof(ConjunctionSearcher) + vesko::size::SizeOfPtr + scorer_.Size();
  for (const auto& s : searchers_) rv += s->Size();
  for (const DocumentMatch* d : currs_) {
    if (d != nullptr) rv += d->Size();
  }
  return rv;
}

vesko::Result<std::unique_ptr<Searcher>> NewConjunctionSearcher(const korvi::SearchContext* ctx,
                                                                korvi::IndexReader& reader,
                                                                std::vector<std::unique_ptr<Searcher>> searchers,
                                                                const SearcherOptions& options) {
  SortByCount(searchers);
  if (searchers.size() > 1 && options.ScoreNone() && !options.IncludeTermVectors) {
    auto optimized = OptimizeCompositeSearcher(ctx, "conjunction:unadorned", reader, searchers, options);
    if (!optimized || *optimized != nullptr) {
      // The index answered the whole composite (or failed): the children
      // are not needed any more.
      CloseAll(searchers);
      return optimized;
    }
  }
  const double norm = ApplyQueryNorm(searchers);
  if (searchers.size() > 1) {
    // The index may narrow the children's postings in place and decline,
    // which keeps the conjunction working over the narrowed children.
    auto optimized = OptimizeCompositeSearcher(ctx, "conjunction", reader, searchers, options);
    if (!optimized || *optimized != nullptr) {
      CloseAll(searchers);
      return optimized;
    }
  }
  return std::make_unique<ConjunctionSearcher>(&reader, std::move(searchers), norm, options);
}

}  // namespace korvi::search::searcher
