#include "korvi/search/searcher/phrase_searcher.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/size.h"
#include "korvi/search/searcher/conjunction_searcher.h"
#include "korvi/search/searcher/disjunction_searcher.h"
#include "korvi/search/searcher/expansion_searcher.h"
#include "korvi/search/searcher/synonym_searcher.h"
#include "korvi/search/searcher/term_searcher.h"

namespace korvi::search::searcher {
namespace {

bool IsPlaceholder(const std::vector<std::string>& position) {
  return position.empty() || (position.size() == 1 && position[0].empty());
}

std::uint64_t EditDistance(std::uint64_t p1, std::uint64_t p2) { return p1 > p2 ? p1 - p2 : p2 - p1; }

}  // namespace

std::string PhrasePart::String() const {
  if (loc == nullptr) return fmt::format("[{} <nil>]", term);
  return fmt::format("[{} &{{{} {} {} [{}]}}]", term, loc->Pos, loc->Start, loc->End,
                     fmt::join(loc->ArrayPositions, " "));
}

std::string PhrasePath::String() const {
  std::string rv = "[";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) rv += ", ";
    rv += parts[i].String();
  }
  rv += "]";
  return rv;
}

void PhrasePath::MergeInto(TermLocationMap& map) const {
  for (const PhrasePart& p : parts) map.AddLocation(p.term, p.loc);
}

PhraseSearcher::PhraseSearcher(std::unique_ptr<Searcher> must, std::vector<std::vector<std::string>> terms,
                               std::shared_ptr<Alternatives> alternatives,
                               std::unique_ptr<korvi::SearchContext> own_context)
    : own_context_(std::move(own_context)),
      must_(std::move(must)),
      terms_(std::move(terms)),
      alternatives_(std::move(alternatives)) {
  // 1/sqrt(weight); a zero weight (all boosts 0) keeps 1 rather than
  // dividing by zero.
  query_norm_ = QueryNormOf(must_->Weight());
  must_->SetQueryNorm(query_norm_);

  auto* conj = dynamic_cast<ConjunctionSearcher*>(must_.get());
  if (conj == nullptr || conj->TermChildren().empty() || alternatives_ != nullptr) return;
  for (const auto& position : terms_) {
    if (position.size() != 1 || position[0].empty()) return;
    TermSearcher* member = nullptr;
    for (TermSearcher* t : conj->TermChildren()) {
      if (t->scorer().term() == position[0]) member = t;
    }
    if (member == nullptr) {
      lazy_.clear();
      return;
    }
    lazy_.push_back(member);
  }
  conj_ = conj;
  // A term standing twice in the phrase may not reuse one occurrence, which
  // the side-by-side walk does not track; such phrases keep the path search.
  raw_check_ = true;
  for (std::size_t i = 0; i < lazy_.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (lazy_[i] == lazy_[j] || terms_[i][0] == terms_[j][0]) raw_check_ = false;
    }
  }
  cursors_.resize(lazy_.size());
  chain_.resize(lazy_.size());
  positions_.resize(lazy_.size());
  position_fields_.resize(lazy_.size());
  // Candidates are checked on positions first; the vectors are read only
  // for those the positions cannot decide.
  conj_->SetLoadSharedVectors(false);
}

std::size_t PhraseSearcher::Size() const {
  std::size_t rv = sizeof(PhraseSearcher) + vesko::size::SizeOfPtr + must_->Size();
  if (curr_must_ != nullptr) rv += curr_must_->Size();
  for (const auto& position : terms_) {
    rv += vesko::size::SizeOfSlice;
    for (const auto& t : position) rv += t.size() + vesko::size::SizeOfString;
  }
  return rv;
}

vesko::Status PhraseSearcher::AdvanceNextMust(SearchContext& ctx) {
  if (curr_must_ != nullptr) ctx.DocumentMatchPool->Put(curr_must_);
  curr_must_ = nullptr;
  VESKO_ASSIGN_OR_RETURN(curr_must_, must_->Next(ctx));
  return vesko::Ok();
}

vesko::Status PhraseSearcher::Init(SearchContext& ctx) {
  if (initialized_) return vesko::Ok();
  VESKO_RETURN_IF_ERROR(AdvanceNextMust(ctx));
  initialized_ = true;
  return vesko::Ok();
}

namespace {

bool SortedByPos(const std::vector<korvi::TermFieldVector>& v) {
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (v[i].Pos < v[i - 1].Pos) return false;
  }
  return true;
}

// Whether `v` (sorted by position) holds `pos` in the field and array
// element of `like`.
bool HasAt(const std::vector<korvi::TermFieldVector>& v, const korvi::TermFieldVector& like, std::uint64_t pos) {
  auto it = std::lower_bound(v.begin(), v.end(), pos,
                             [](const korvi::TermFieldVector& l, std::uint64_t p) { return l.Pos < p; });
  for (; it != v.end() && it->Pos == pos; ++it) {
    if (it->Field == like.Field && it->ArrayPositions == like.ArrayPositions) return true;
  }
  return false;
}

}  // namespace

bool PhraseSearcher::MayMatch() {
  // The phrase needs the term of position i at the first term's position
  // plus i, in the same field and array element. Unsorted positions, or a
  // position 0 (which the path search reads as "no previous term"), leave
  // the decision to the path search.
  for (std::size_t i = 1; i < lazy_.size(); ++i) {
    if (!SortedByPos(lazy_[i]->CurrentDoc().Vectors)) return true;
  }
  for (const korvi::TermFieldVector& first : lazy_[0]->CurrentDoc().Vectors) {
    if (first.Pos == 0) return true;
    bool all = true;
    for (std::size_t i = 1; i < lazy_.size() && all; ++i) {
      all = HasAt(lazy_[i]->CurrentDoc().Vectors, first, first.Pos + i);
    }
    if (all) return true;
  }
  return false;
}

namespace {

// CompareArrayPositions, with the common case of two plain values first.
inline int CompareAP(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  if (a.empty() && b.empty()) return 0;
  return CompareArrayPositions(a, b);
}

// Field names are short: a byte loop beats a call to memcmp.
inline bool SameField(const std::string& a, std::string_view b) {
  const std::size_t n = b.size();
  if (a.size() != n) return false;
  const char* p = a.data();
  const char* q = b.data();
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != q[i]) return false;
  }
  return true;
}

}  // namespace

PhraseSearcher::RawCheck PhraseSearcher::MatchOnVectors(std::vector<FieldTermLocation>& out) {
  out.clear();
  const std::size_t n = lazy_.size();
  std::string_view field;
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<korvi::TermFieldVector>& v = lazy_[i]->CurrentDoc().Vectors;
    if (v.empty()) return RawCheck::kUnsure;
    if (i == 0) field = v[0].Field;
    for (std::size_t k = 0; k < v.size(); ++k) {
      if (v[k].Pos == 0 || !SameField(v[k].Field, field)) return RawCheck::kUnsure;
      if (k > 0) {
        const int c = CompareAP(v[k].ArrayPositions, v[k - 1].ArrayPositions);
        if (c < 0 || (c == 0 && v[k].Pos <= v[k - 1].Pos)) return RawCheck::kUnsure;
      }
    }
    cursors_[i] = 0;
  }
  for (const korvi::TermFieldVector& first : lazy_[0]->CurrentDoc().Vectors) {
    chain_[0] = &first;
    std::size_t i = 1;
    for (; i < n; ++i) {
      const korvi::TermFieldVector& prev = *chain_[i - 1];
      const std::vector<korvi::TermFieldVector>& v = lazy_[i]->CurrentDoc().Vectors;
      const std::uint64_t want = prev.Pos + 1;
      std::size_t& j = cursors_[i];
      while (j < v.size()) {
        const int c = CompareAP(v[j].ArrayPositions, prev.ArrayPositions);
        if (c > 0 || (c == 0 && v[j].Pos >= want)) break;
        ++j;
      }
      if (j == v.size() || v[j].Pos != want || CompareAP(v[j].ArrayPositions, prev.ArrayPositions) != 0) break;
      chain_[i] = &v[j];
    }
    if (i < n) continue;
    for (std::size_t k = 0; k < n; ++k) {
      const korvi::TermFieldVector& l = *chain_[k];
      FieldTermLocation& ftl = out.emplace_back();
      ftl.Field.assign(field);
      ftl.Term.assign(terms_[k][0]);
      ftl.Location.Pos = l.Pos;
      ftl.Location.Start = l.Start;
      ftl.Location.End = l.End;
      ftl.Location.ArrayPositions.assign(l.ArrayPositions.begin(), l.ArrayPositions.end());
    }
  }
  return out.empty() ? RawCheck::kNo : RawCheck::kYes;
}

vesko::Result<PhraseSearcher::RawCheck> PhraseSearcher::MatchOnPositions() {
  const std::size_t n = lazy_.size();
  for (std::size_t i = 0; i < n; ++i) {
    VESKO_ASSIGN_OR_RETURN(bool plain, lazy_[i]->LoadPositions(positions_[i], &position_fields_[i]));
    if (!plain || positions_[i].empty()) return RawCheck::kUnsure;
    // The members' field names come from one segment's table, so the same
    // field is mostly the same bytes: compared by address first.
    if (i > 0) {
      const std::string_view a = position_fields_[i];
      const std::string_view b = position_fields_[0];
      if (!(a.data() == b.data() && a.size() == b.size()) && a != b) return RawCheck::kUnsure;
    }
  }
  // Whether there is an occurrence is all a hit below the collector's floor
  // needs: the walk stops at the first, and the others are found only for
  // a hit whose locations are made.
  return WalkPositions(false) ? RawCheck::kYes : RawCheck::kNo;
}

PhraseSearcher::RawCheck PhraseSearcher::ProbeBoth(const korvi::PendingTermVectors& a,
                                                   const korvi::PendingTermVectors& b) {
  // The members sit on one document, so on one segment: one decoder reads
  // both lists.
  if (a.Decoder == nullptr || a.Decoder != b.Decoder) return RawCheck::kUnsure;
  switch (a.Decoder->FindFollowing(a.Bytes, b.Bytes)) {
    case korvi::TermVectorDecoder::Adjacency::kFollows:
      return RawCheck::kYes;
    case korvi::TermVectorDecoder::Adjacency::kNone:
      return RawCheck::kNo;
    case korvi::TermVectorDecoder::Adjacency::kUnsure:
      break;
  }
  return RawCheck::kUnsure;
}

[[gnu::always_inline]] inline PhraseSearcher::RawCheck PhraseSearcher::ProbePositions() {
  if (lazy_.size() != 2) return RawCheck::kUnsure;
  // Read in place where the postings carry them: the members' steps have
  // only just written them, and a copy would wait on those writes.
  const korvi::PendingTermVectors* a = lazy_[0]->PendingAtHand();
  const korvi::PendingTermVectors* b = lazy_[1]->PendingAtHand();
  if (a == nullptr || b == nullptr) [[unlikely]] {
    // Copies made only here: the usual candidate has both in place.
    korvi::PendingTermVectors first;
    korvi::PendingTermVectors second;
    if (a == nullptr) {
      if (!lazy_[0]->PendingPositions(&first)) return RawCheck::kUnsure;
      a = &first;
    }
    if (b == nullptr) {
      if (!lazy_[1]->PendingPositions(&second)) return RawCheck::kUnsure;
      b = &second;
    }
    return ProbeBoth(*a, *b);
  }
  return ProbeBoth(*a, *b);
}

bool PhraseSearcher::CountedBelowFloor(SearchContext& ctx) {
  return ctx.FloorSearcher == this && !conj_->Explains() && ctx.CountBelowFloor(conj_->SharedScoreValue());
}

bool PhraseSearcher::WalkPositions(bool all) {
  const std::size_t n = lazy_.size();
  chains_.clear();
  const std::vector<korvi::TermPosition>& firsts = positions_[0];
  if (n == 2) {
    // The common two-term phrase: both lists walked side by side, their
    // ends and the cursor held in registers.
    const korvi::TermPosition* a = firsts.data();
    const std::size_t na = firsts.size();
    const korvi::TermPosition* b = positions_[1].data();
    const std::size_t nb = positions_[1].size();
    std::size_t j = 0;
    for (std::size_t f = 0; f < na; ++f) {
      const std::uint64_t want = a[f].Pos + 1;
      while (j < nb && b[j].Pos < want) ++j;
      if (j == nb) break;
      if (b[j].Pos != want) continue;
      if (!all) return true;
      chains_.push_back(f);
      chains_.push_back(j);
    }
    return !chains_.empty();
  }
  for (std::size_t i = 1; i < n; ++i) cursors_[i] = 0;
  for (std::size_t f = 0; f < firsts.size(); ++f) {
    std::uint64_t want = firsts[f].Pos + 1;
    std::size_t i = 1;
    for (; i < n; ++i) {
      const std::vector<korvi::TermPosition>& v = positions_[i];
      std::size_t j = cursors_[i];
      while (j < v.size() && v[j].Pos < want) ++j;
      cursors_[i] = j;
      // Later chains start further on: none can find this member again.
      if (j == v.size()) return !chains_.empty();
      if (v[j].Pos != want) break;
      ++want;
    }
    if (i < n) continue;
    if (!all) return true;
    chains_.push_back(f);
    for (std::size_t k = 1; k < n; ++k) chains_.push_back(cursors_[k]);
  }
  return !chains_.empty();
}

void PhraseSearcher::ChainLocations(std::vector<FieldTermLocation>& out) {
  out.clear();
  WalkPositions(true);
  const std::size_t n = lazy_.size();
  for (std::size_t c = 0; c < chains_.size(); c += n) {
    for (std::size_t k = 0; k < n; ++k) {
      const korvi::TermPosition& l = positions_[k][chains_[c + k]];
      FieldTermLocation& ftl = out.emplace_back();
      ftl.Field.assign(position_fields_[0]);
      ftl.Term.assign(terms_[k][0]);
      ftl.Location.Pos = l.Pos;
      ftl.Location.Start = l.Start;
      ftl.Location.End = l.End;
      ftl.Location.ArrayPositions.clear();
    }
  }
}

bool PhraseSearcher::DeferLocations() {
  if (conj_ == nullptr || conj_->Explains() || !raw_check_) return false;
  defer_ = true;
  return true;
}

vesko::Status PhraseSearcher::LoadDeferredLocations(DocumentMatch* hit) {
  const Deferred what = deferred_;
  deferred_ = Deferred::kNone;
  // A hit handed out with its locations (decided on the term vectors, or
  // by the path search) needs nothing more.
  if (what == Deferred::kNone || hit != deferred_hit_) return vesko::Ok();
  if (!conj_->OnShared() || !hit->IndexInternalID.Equals(conj_->SharedID())) {
    return vesko::Fail("phrase locations asked for a hit the phrase searcher has moved past");
  }
  if (what == Deferred::kFull) {
    // The steps NextLazy takes after a probe that found the phrase.
    VESKO_ASSIGN_OR_RETURN(RawCheck check, MatchOnPositions());
    if (check == RawCheck::kUnsure) {
      VESKO_RETURN_IF_ERROR(conj_->LoadSharedVectors());
      check = MatchOnVectors(raw_out_);
      if (check == RawCheck::kUnsure) {
        // The path search over the members' locations, as for a hit
        // scored with them.
        hit->FieldTermLocations.clear();
        conj_->AppendSharedLocations(hit);
        curr_must_ = hit;
        (void)CheckCurrMustMatch();
        curr_must_ = nullptr;
        return vesko::Ok();
      }
      hit->FieldTermLocations.swap(raw_out_);
      return vesko::Ok();
    }
  }
  ChainLocations(raw_out_);
  hit->FieldTermLocations.swap(raw_out_);
  return vesko::Ok();
}

vesko::Result<DocumentMatch*> PhraseSearcher::NextLazy(SearchContext& ctx) {
  deferred_ = Deferred::kNone;
  while (true) {
    if (!shared_ready_) {
      VESKO_ASSIGN_OR_RETURN(bool found, conj_->NextShared());
      if (!found) return nullptr;
    }
    shared_ready_ = false;
    if (raw_check_) {
      // Most candidates are decided on the first positions of their
      // members; only those whose locations are made read all of them.
      const RawCheck probe = ProbePositions();
      if (probe == RawCheck::kNo) continue;
      if (probe == RawCheck::kYes && CountedBelowFloor(ctx)) continue;
      if (probe == RawCheck::kYes && defer_) {
        // The score needs no locations: the parent may drop the hit on it
        // alone, and only a hit it keeps reads the positions.
        deferred_ = Deferred::kFull;
        DocumentMatch* hit = conj_->ScoreShared(ctx, false);
        deferred_hit_ = hit;
        return hit;
      }
      VESKO_ASSIGN_OR_RETURN(RawCheck check, MatchOnPositions());
      const bool on_positions = check != RawCheck::kUnsure;
      if (!on_positions) {
        VESKO_RETURN_IF_ERROR(conj_->LoadSharedVectors());
        check = MatchOnVectors(raw_out_);
      }
      if (check == RawCheck::kNo) continue;
      if (check == RawCheck::kYes) {
        // A hit the collector would drop is only counted: its locations are
        // never made.
        if (probe != RawCheck::kYes && CountedBelowFloor(ctx)) continue;
        if (on_positions) {
          if (defer_) {
            deferred_ = Deferred::kChain;
            DocumentMatch* hit = conj_->ScoreShared(ctx, false);
            deferred_hit_ = hit;
            return hit;
          }
          ChainLocations(raw_out_);
        }
        // Scored without the members' locations: the hit reports only the
        // phrase's, already in hand.
        DocumentMatch* hit = conj_->ScoreShared(ctx, false);
        hit->FieldTermLocations.swap(raw_out_);
        return hit;
      }
    }
    VESKO_RETURN_IF_ERROR(conj_->LoadSharedVectors());
    if (!MayMatch()) continue;
    curr_must_ = conj_->ScoreShared(ctx);
    DocumentMatch* rv = CheckCurrMustMatch();
    if (rv != nullptr) return rv;
    ctx.DocumentMatchPool->Put(curr_must_);
    curr_must_ = nullptr;
  }
}

vesko::Result<DocumentMatch*> PhraseSearcher::Next(SearchContext& ctx) {
  if (conj_ != nullptr) return NextLazy(ctx);
  VESKO_RETURN_IF_ERROR(Init(ctx));
  while (curr_must_ != nullptr) {
    DocumentMatch* rv = CheckCurrMustMatch();
    VESKO_RETURN_IF_ERROR(AdvanceNextMust(ctx));
    if (rv != nullptr) return rv;
  }
  return nullptr;
}

vesko::Result<DocumentMatch*> PhraseSearcher::Advance(SearchContext& ctx, korvi::IndexInternalID id) {
  if (conj_ != nullptr) {
    deferred_ = Deferred::kNone;
    // A candidate at or after `id` already in hand is looked at next (or,
    // when already checked, passed over).
    if (!(conj_->OnShared() && conj_->SharedID().Compare(id) >= 0)) {
      VESKO_ASSIGN_OR_RETURN(bool found, conj_->AdvanceShared(id));
      if (!found) return nullptr;
      shared_ready_ = true;
    }
    return NextLazy(ctx);
  }
  VESKO_RETURN_IF_ERROR(Init(ctx));
  if (curr_must_ == nullptr) return nullptr;
  if (curr_must_->IndexInternalID.Compare(id) >= 0) return Next(ctx);
  ctx.DocumentMatchPool->Put(curr_must_);
  curr_must_ = nullptr;
  VESKO_ASSIGN_OR_RETURN(curr_must_, must_->Advance(ctx, id));
  return Next(ctx);
}

vesko::Result<double> PhraseSearcher::BoundAt(SearchContext& ctx, korvi::IndexInternalID id, double need) {
  if (conj_ == nullptr || conj_->Explains()) return Searcher::BoundAt(ctx, id, need);
  deferred_ = Deferred::kNone;
  if (conj_->OnShared() && conj_->SharedID().Compare(id) >= 0) {
    // A candidate already checked lies behind the next one.
    if (!shared_ready_) return conj_->SharedID().Equals(id) ? conj_->MaxScore() : 0.0;
  } else {
    VESKO_ASSIGN_OR_RETURN(bool found, conj_->AdvanceShared(id));
    if (!found) return 0.0;
    // Checked by the Advance that follows.
    shared_ready_ = true;
  }
  return conj_->SharedID().Equals(id) ? conj_->SharedScoreValue() : 0.0;
}

DocumentMatch* PhraseSearcher::CheckCurrMustMatch() {
  DocumentMatch* hit = curr_must_;
  // The gathered locations move out of the hit (which gets this searcher's
  // spare buffer back) and are looked at in place, grouped by field and
  // term; the hit keeps only the locations that form the phrase.
  input_.clear();
  input_.swap(hit->FieldTermLocations);
  GroupLocations();
  std::vector<FieldTermLocation>& out = hit->FieldTermLocations;
  for (std::string_view field : fields_) CheckCurrMustMatchField(field, out);
  if (out.empty()) return nullptr;
  // The hit now belongs to the caller; the phrase locations are the only
  // ones its collector will see.
  curr_must_ = nullptr;
  return hit;
}

void PhraseSearcher::GroupLocations() {
  for (std::size_t i = 0; i < groups_used_; ++i) groups_[i].locs.clear();
  groups_used_ = 0;
  fields_.clear();
  bool unordered = false;
  TermLocations* group = nullptr;
  for (FieldTermLocation& ftl : input_) {
    if (group == nullptr || group->field != ftl.Field || group->term != ftl.Term) {
      group = nullptr;
      for (std::size_t i = 0; i < groups_used_; ++i) {
        if (groups_[i].field == ftl.Field && groups_[i].term == ftl.Term) {
          group = &groups_[i];
          break;
        }
      }
      if (group == nullptr) {
        if (groups_used_ == groups_.size()) groups_.emplace_back();
        group = &groups_[groups_used_++];
        group->field = ftl.Field;
        group->term = ftl.Term;
        if (std::find(fields_.begin(), fields_.end(), group->field) == fields_.end()) {
          fields_.push_back(group->field);
        }
      }
    }
    Location* loc = &ftl.Location;
    if (!unordered && !group->locs.empty()) {
      const Location* prev = group->locs.back();
      const int c = CompareArrayPositions(loc->ArrayPositions, prev->ArrayPositions);
      if (c < 0 || (c == 0 && loc->Pos <= prev->Pos)) unordered = true;
    }
    group->locs.push_back(loc);
  }
  // Locations arrive in order from each member; a term that occurs twice in
  // the phrase (or overlapping alternatives) brings repeats, which are
  // sorted and dropped the way a completed hit would drop them.
  if (unordered) {
    for (std::size_t i = 0; i < groups_used_; ++i) DedupeLocations(groups_[i].locs);
  }
  std::sort(fields_.begin(), fields_.end());
}

const Locations* PhraseSearcher::FindLocations(std::string_view field, std::string_view term) const {
  for (std::size_t i = 0; i < groups_used_; ++i) {
    if (groups_[i].field == field && groups_[i].term == term) return &groups_[i].locs;
  }
  return nullptr;
}

namespace {

// Calls fn for the locations of `list` (sorted by array positions, then
// position) that may follow a location at `prev_pos` in array element `ap`
// within `slop`, in list order; every location when there is no previous
// one. The caller still checks each candidate.
template <typename Fn>
void VisitCandidates(const Locations& list, std::uint64_t prev_pos, const ArrayPositions* ap, int slop, Fn& fn) {
  if (prev_pos == 0 || ap == nullptr || slop < 0) {
    for (Location* loc : list) fn(loc);
    return;
  }
  const std::uint64_t want = prev_pos + 1;
  const auto s = static_cast<std::uint64_t>(slop);
  const std::uint64_t lo = want > s ? want - s : 0;
  const std::uint64_t hi = want + s;
  auto it = std::lower_bound(list.begin(), list.end(), lo, [ap](const Location* l, std::uint64_t pos) {
    const int c = CompareArrayPositions(l->ArrayPositions, *ap);
    return c < 0 || (c == 0 && l->Pos < pos);
  });
  for (; it != list.end() && (*it)->Pos <= hi && ArrayPositionsEqual((*it)->ArrayPositions, *ap); ++it) fn(*it);
}

}  // namespace

template <typename Fn>
void PhraseSearcher::ForEachLocation(std::string_view field, const std::string& term, std::uint64_t prev_pos,
                                     const ArrayPositions* ap, int remaining_slop, Fn&& fn) {
  // A phrase term with alternatives (fuzzy expansions, synonyms) stands for
  // its own locations followed by those of each alternative other than
  // itself, in the alternatives' order; looked up in place rather than
  // copied into an expanded list for every hit.
  if (const Locations* list = FindLocations(field, term)) VisitCandidates(*list, prev_pos, ap, remaining_slop, fn);
  if (alternatives_ == nullptr) return;
  auto alts = alternatives_->find(term);
  if (alts == alternatives_->end()) return;
  for (const std::string& alt : alts->second) {
    if (alt == term) continue;
    if (const Locations* list = FindLocations(field, alt)) VisitCandidates(*list, prev_pos, ap, remaining_slop, fn);
  }
}

void PhraseSearcher::CheckCurrMustMatchField(std::string_view field, std::vector<FieldTermLocation>& out) {
  path_.clear();
  paths_used_ = 0;
  FindPhrasePaths(0, nullptr, 0, field, 0);
  for (std::size_t i = 0; i < paths_used_; ++i) {
    for (const PhrasePart& part : paths_[i].parts) {
      out.push_back(FieldTermLocation{std::string(field), std::string(part.term),
                                      Location{part.loc->Pos, part.loc->Start, part.loc->End,
                                               part.loc->ArrayPositions}});
    }
  }
}

void PhraseSearcher::FindPhrasePaths(std::uint64_t prev_pos, const ArrayPositions* ap, std::size_t phrase_idx,
                                     std::string_view field, int remaining_slop) {
  if (phrase_idx == terms_.size()) {
    if (paths_used_ == paths_.size()) paths_.emplace_back();
    paths_[paths_used_].parts.assign(path_.begin(), path_.end());
    ++paths_used_;
    return;
  }
  const std::vector<std::string>& position = terms_[phrase_idx];
  if (IsPlaceholder(position)) {
    FindPhrasePaths(prev_pos == 0 ? 0 : prev_pos + 1, ap, phrase_idx + 1, field, remaining_slop);
    return;
  }
  for (const std::string& term : position) {
    ForEachLocation(field, term, prev_pos, ap, remaining_slop, [&](Location* loc) {
      if (prev_pos != 0 && ap != nullptr && !ArrayPositionsEqual(loc->ArrayPositions, *ap)) return;
      const std::uint64_t dist = prev_pos == 0 ? 0 : EditDistance(prev_pos + 1, loc->Pos);
      if (prev_pos != 0 && static_cast<std::int64_t>(remaining_slop) - static_cast<std::int64_t>(dist) < 0) {
        return;
      }
      for (const PhrasePart& p : path_) {
        if (p.loc == loc && p.term == term) return;
      }
      path_.push_back(PhrasePart{term, loc});
      FindPhrasePaths(loc->Pos, &loc->ArrayPositions, phrase_idx + 1, field,
                      remaining_slop - static_cast<int>(dist));
      path_.pop_back();
    });
  }
}

namespace {

using SearcherList = std::vector<std::unique_ptr<Searcher>>;

vesko::Result<std::unique_ptr<Searcher>> BuildMember(const korvi::SearchContext* context, korvi::IndexReader& reader,
                                                     std::string_view term, bool fuzzy, int fuzziness,
                                                     bool auto_fuzzy, std::string_view field, double boost,
                                                     const SearcherOptions& options) {
  if (fuzzy) {
    if (auto_fuzzy) return NewAutoFuzzySearcher(context, reader, term, 0, field, boost, options);
    return NewFuzzySearcher(context, reader, term, 0, fuzziness, field, boost, options);
  }
  return NewTermOrSynonymSearcher(context, reader, term, field, boost, options);
}

void AppendSynonyms(const std::unordered_map<std::string, std::vector<std::string>>& syn, const std::string& term,
                    std::vector<std::string>& out) {
  if (auto it = syn.find(term); it != syn.end()) out.insert(out.end(), it->second.begin(), it->second.end());
}

}  // namespace

vesko::Result<std::unique_ptr<PhraseSearcher>> NewPhraseSearcher(const korvi::SearchContext* context,
                                                                 korvi::IndexReader& reader,
                                                                 std::span<const std::string> terms, int fuzziness,
                                                                 bool auto_fuzzy, std::string_view field,
                                                                 double boost, const SearcherOptions& options) {
  std::vector<std::vector<std::string>> positions;
  positions.reserve(terms.size());
  for (const std::string& t : terms) positions.push_back({t});
  return NewMultiPhraseSearcher(context, reader, std::move(positions), fuzziness, auto_fuzzy, field, boost, options);
}

vesko::Result<std::unique_ptr<PhraseSearcher>> NewMultiPhraseSearcher(
    const korvi::SearchContext* context, korvi::IndexReader& reader, std::vector<std::vector<std::string>> terms,
    int fuzziness, bool auto_fuzzy, std::string_view field, double boost, const SearcherOptions& options) {
  const bool fuzzy = auto_fuzzy || fuzziness > 0;
  std::shared_ptr<PhraseSearcher::Alternatives> alternatives;
  std::unique_ptr<korvi::SearchContext> own;
  if (fuzzy) {
    alternatives = std::make_shared<PhraseSearcher::Alternatives>();
    own = context != nullptr ? std::make_unique<korvi::SearchContext>(*context)
                             : std::make_unique<korvi::SearchContext>();
    own->fuzzy_match_phrase = alternatives;
    context = own.get();
  }
  SearcherOptions opts = options;
  opts.IncludeTermVectors = true;
  // The phrase reads its members' positions to decide a match.
  opts.DeferLocations = false;

  SearcherList positions;
  positions.reserve(terms.size());
  for (const auto& position : terms) {
    if (position.size() == 1 && !position[0].empty()) {
      auto s = BuildMember(context, reader, position[0], fuzzy, fuzziness, auto_fuzzy, field, boost, opts);
      if (!s) {
        CloseAll(positions);
        return vesko::Fail(fmt::format("phrase searcher error building term searcher: {}", s.error().text()));
      }
      positions.push_back(std::move(*s));
    } else if (position.size() > 1) {
      SearcherList alts;
      for (const std::string& term : position) {
        if (term.empty()) continue;
        auto s = BuildMember(context, reader, term, fuzzy, fuzziness, auto_fuzzy, field, boost, opts);
        if (!s) {
          CloseAll(alts);
          CloseAll(positions);
          return vesko::Fail(fmt::format("phrase searcher error building term searcher: {}", s.error().text()));
        }
        alts.push_back(std::move(*s));
      }
      auto d = NewDisjunctionSearcher(context, reader, std::move(alts), 1, opts, true);
      if (!d) {
        CloseAll(positions);
        return vesko::Fail(
            fmt::format("phrase searcher error building term position disjunction searcher: {}", d.error().text()));
      }
      positions.push_back(std::move(*d));
    }
  }

  if (context != nullptr && context->field_term_synonym_map) {
    auto fit = context->field_term_synonym_map->find(std::string(field));
    if (fit != context->field_term_synonym_map->end()) {
      const auto& syn = fit->second;
      if (fuzzy) {
        for (auto& [term, alts] : *alternatives) {
          std::vector<std::string> found;
          AppendSynonyms(syn, term, found);
          for (const std::string& alt : alts) {
            if (alt != term) AppendSynonyms(syn, alt, found);
          }
          alts.insert(alts.end(), found.begin(), found.end());
        }
      } else {
        for (const auto& position : terms) {
          for (const std::string& term : position) {
            auto it = syn.find(term);
            if (it == syn.end()) continue;
            if (!alternatives) alternatives = std::make_shared<PhraseSearcher::Alternatives>();
            (*alternatives)[term] = it->second;
          }
        }
      }
    }
  }

  auto must = NewConjunctionSearcher(context, reader, std::move(positions), opts);
  if (!must) {
    return vesko::Fail(fmt::format("phrase searcher error building conjunction searcher: {}", must.error().text()));
  }
  return std::make_unique<PhraseSearcher>(std::move(*must), std::move(terms), std::move(alternatives),
                                          std::move(own));
}

}  // namespace korvi::search::searcher
