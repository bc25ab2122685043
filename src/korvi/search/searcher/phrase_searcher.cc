#include "korvi/search/searcher/phrase_searcher.h"

#include <cmath>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "korvi/search/searcher/conjunction_searcher.h"
#include "korvi/search/searcher/disjunction_searcher.h"
#include "korvi/search/searcher/expansion_searcher.h"
#include "korvi/search/searcher/synonym_searcher.h"
#include "korvi/size/size.h"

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
}

std::size_t PhraseSearcher::Size() const {
  std::size_t rv = sizeof(PhraseSearcher) + size::SizeOfPtr + must_->Size();
  if (curr_must_ != nullptr) rv += curr_must_->Size();
  for (const auto& position : terms_) {
    rv += size::SizeOfSlice;
    for (const auto& t : position) rv += t.size() + size::SizeOfString;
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

vesko::Result<DocumentMatch*> PhraseSearcher::Next(SearchContext& ctx) {
  VESKO_RETURN_IF_ERROR(Init(ctx));
  while (curr_must_ != nullptr) {
    DocumentMatch* rv = CheckCurrMustMatch();
    VESKO_RETURN_IF_ERROR(AdvanceNextMust(ctx));
    if (rv != nullptr) return rv;
  }
  return nullptr;
}

vesko::Result<DocumentMatch*> PhraseSearcher::Advance(SearchContext& ctx, korvi::IndexInternalID id) {
  VESKO_RETURN_IF_ERROR(Init(ctx));
  if (curr_must_ == nullptr) return nullptr;
  if (curr_must_->IndexInternalID.Compare(id) >= 0) return Next(ctx);
  ctx.DocumentMatchPool->Put(curr_must_);
  curr_must_ = nullptr;
  VESKO_ASSIGN_OR_RETURN(curr_must_, must_->Advance(ctx, id));
  return Next(ctx);
}

DocumentMatch* PhraseSearcher::CheckCurrMustMatch() {
  DocumentMatch* hit = curr_must_;
  hit->Complete();
  // The location records stay in the hit's storage; only the map moves out.
  locations_.clear();
  locations_.swap(hit->Locations);
  std::vector<FieldTermLocation>& out = hit->FieldTermLocations;
  out.clear();
  for (const auto& [field, tlm] : locations_) CheckCurrMustMatchField(field, tlm, out);
  if (out.empty()) return nullptr;
  // The hit now belongs to the caller; the phrase locations are the only
  // ones its collector will see.
  curr_must_ = nullptr;
  return hit;
}

template <typename Fn>
void PhraseSearcher::ForEachLocation(const TermLocationMap& tlm, const std::string& term, Fn&& fn) {
  // A phrase term with alternatives (fuzzy expansions, synonyms) stands for
  // its own locations followed by those of each alternative other than
  // itself, in the alternatives' order; looked up in place rather than
  // copied into an expanded map for every hit.
  if (auto it = tlm.find(term); it != tlm.end()) {
    for (Location* loc : it->second) fn(loc);
  }
  if (alternatives_ == nullptr) return;
  auto alts = alternatives_->find(term);
  if (alts == alternatives_->end()) return;
  for (const std::string& alt : alts->second) {
    if (alt == term) continue;
    if (auto it = tlm.find(alt); it != tlm.end()) {
      for (Location* loc : it->second) fn(loc);
    }
  }
}

void PhraseSearcher::CheckCurrMustMatchField(std::string_view field, const TermLocationMap& tlm,
                                             std::vector<FieldTermLocation>& out) {
  path_.clear();
  paths_used_ = 0;
  FindPhrasePaths(0, nullptr, 0, tlm, 0);
  for (std::size_t i = 0; i < paths_used_; ++i) {
    for (const PhrasePart& part : paths_[i].parts) {
      out.push_back(FieldTermLocation{std::string(field), std::string(part.term),
                                      Location{part.loc->Pos, part.loc->Start, part.loc->End,
                                               part.loc->ArrayPositions}});
    }
  }
}

void PhraseSearcher::FindPhrasePaths(std::uint64_t prev_pos, const ArrayPositions* ap, std::size_t phrase_idx,
                                     const TermLocationMap& tlm, int remaining_slop) {
  if (phrase_idx == terms_.size()) {
    if (paths_used_ == paths_.size()) paths_.emplace_back();
    paths_[paths_used_].parts.assign(path_.begin(), path_.end());
    ++paths_used_;
    return;
  }
  const std::vector<std::string>& position = terms_[phrase_idx];
  if (IsPlaceholder(position)) {
    FindPhrasePaths(prev_pos == 0 ? 0 : prev_pos + 1, ap, phrase_idx + 1, tlm, remaining_slop);
    return;
  }
  for (const std::string& term : position) {
    ForEachLocation(tlm, term, [&](Location* loc) {
      if (prev_pos != 0 && ap != nullptr && !ArrayPositionsEqual(loc->ArrayPositions, *ap)) return;
      const std::uint64_t dist = prev_pos == 0 ? 0 : EditDistance(prev_pos + 1, loc->Pos);
      if (prev_pos != 0 && static_cast<std::int64_t>(remaining_slop) - static_cast<std::int64_t>(dist) < 0) {
        return;
      }
      for (const PhrasePart& p : path_) {
        if (p.loc == loc && p.term == term) return;
      }
      path_.push_back(PhrasePart{term, loc});
      FindPhrasePaths(loc->Pos, &loc->ArrayPositions, phrase_idx + 1, tlm,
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
