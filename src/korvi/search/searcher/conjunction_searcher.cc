#include "korvi/search/searcher/conjunction_searcher.h"

#include <algorithm>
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
  ids_.resize(terms_.size());
  // The children's term vectors are read only where all of them meet.
  for (TermSearcher* t : terms_) t->DeferVectors();
}

vesko::Status ConjunctionSearcher::StepTerm(std::size_t i, const IndexInternalID* target) {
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

vesko::Result<bool> ConjunctionSearcher::NextShared() {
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

vesko::Status ConjunctionSearcher::InitSearchers(SearchContext& ctx) {
  for (std::size_t i = 0; i < searchers_.size(); ++i) {
    if (currs_[i] != nullptr) {
      ctx.DocumentMatchPool->Put(currs_[i]);
      currs_[i] = nullptr;
    }
    VESKO_ASSIGN_OR_RETURN(currs_[i], searchers_[i]->Next(ctx));
  }
  initialized_ = true;
  return vesko::Ok();
}

vesko::Status ConjunctionSearcher::AdvanceChild(SearchContext& ctx, std::size_t i, IndexInternalID id) {
  if (currs_[i] != nullptr) {
    ctx.DocumentMatchPool->Put(currs_[i]);
    currs_[i] = nullptr;
  }
  VESKO_ASSIGN_OR_RETURN(currs_[i], searchers_[i]->Advance(ctx, id));
  return vesko::Ok();
}

vesko::Result<DocumentMatch*> ConjunctionSearcher::Next(SearchContext& ctx) {
  if (!terms_.empty()) {
    while (true) {
      VESKO_ASSIGN_OR_RETURN(bool found, NextShared());
      if (!found) return nullptr;
      if (ctx.FloorSearcher == this && !options_.Explain && ctx.CountBelowFloor(SharedScoreValue())) continue;
      return LoadAndScoreShared(ctx);
    }
  }
  if (!initialized_) VESKO_RETURN_IF_ERROR(InitSearchers(ctx));
  DocumentMatch* rv = nullptr;
  while (max_id_idx_ < currs_.size() && currs_[max_id_idx_] != nullptr) {
    IndexInternalID max_id = currs_[max_id_idx_]->IndexInternalID;
    bool restart = false;
    std::size_t i = 0;
    while (i < currs_.size()) {
      if (currs_[i] == nullptr) return nullptr;  // one child is exhausted: so is the AND
      if (i == max_id_idx_) {
        ++i;
        continue;
      }
      const int cmp = currs_[i]->IndexInternalID.Compare(max_id);
      if (cmp == 0) {
        ++i;
        continue;
      }
      if (cmp > 0) {
        // A new leader: bring every child before it up to its id.
        max_id_idx_ = i;
        max_id = currs_[i]->IndexInternalID;
        for (std::size_t j = 0; j < i; ++j) VESKO_RETURN_IF_ERROR(AdvanceChild(ctx, j, max_id));
        restart = true;
        break;
      }
      VESKO_RETURN_IF_ERROR(AdvanceChild(ctx, i, max_id));  // look at child i again
    }
    if (restart) continue;
    // All children sit on max_id.
    rv = scorer_.Score(ctx, currs_);
    for (std::size_t k = 0; k < currs_.size(); ++k) {
      if (currs_[k] != rv) ctx.DocumentMatchPool->Put(currs_[k]);
      currs_[k] = nullptr;
      VESKO_ASSIGN_OR_RETURN(currs_[k], searchers_[k]->Next(ctx));
    }
    return rv;
  }
  return nullptr;
}

vesko::Result<DocumentMatch*> ConjunctionSearcher::Advance(SearchContext& ctx, IndexInternalID id) {
  if (!terms_.empty()) {
    // A shared document at or after `id` that was already scored and handed
    // out is passed over, as Next would.
    if (on_shared_ && SharedID().Compare(id) >= 0) {
      VESKO_ASSIGN_OR_RETURN(bool found, NextShared());
      if (!found) return nullptr;
      return LoadAndScoreShared(ctx);
    }
    VESKO_ASSIGN_OR_RETURN(bool found, AdvanceShared(id));
    if (!found) return nullptr;
    return LoadAndScoreShared(ctx);
  }
  if (!initialized_) VESKO_RETURN_IF_ERROR(InitSearchers(ctx));
  for (std::size_t i = 0; i < searchers_.size(); ++i) {
    // An exhausted child ends the AND; it is not asked again, since a cursor
    // asked for a target behind its position may start over.
    if (currs_[i] == nullptr) return nullptr;
    if (currs_[i]->IndexInternalID.Compare(id) < 0) VESKO_RETURN_IF_ERROR(AdvanceChild(ctx, i, id));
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
