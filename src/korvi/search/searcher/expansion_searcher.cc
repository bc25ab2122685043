#include "korvi/search/searcher/expansion_searcher.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/size.h"
#include "korvi/search/scorer/scorer.h"
#include "korvi/search/searcher/disjunction_searcher.h"
#include "korvi/search/searcher/match_none_searcher.h"
#include "korvi/search/searcher/multi_term_searcher.h"
#include "korvi/search/searcher/synonym_searcher.h"
#include "korvi/search/searcher/term_searcher.h"

namespace korvi::search::searcher {
namespace {

using SearcherResult = vesko::Result<std::unique_ptr<Searcher>>;

// How many dictionary entries pass between two cancellation checks.
constexpr std::uint64_t kCancelCheckEvery = 256;

vesko::Status CheckCancel(const korvi::SearchContext* context) {
  if (context != nullptr && context->cancel.Done()) {
    if (auto err = context->cancel.Err()) return std::unexpected(std::move(*err));
  }
  return vesko::Ok();
}

// The terms collected from a dictionary, each once. Dictionaries yield their
// terms in order, so a repeat is normally caught by one comparison with the
// last term; out-of-order additions (synonym keys) fall back to a set.
class TermList {
 public:
  bool Contains(std::string_view term) {
    if (terms_.empty()) return false;
    if (use_set_) return set_.contains(std::string(term));
    if (term > terms_.back()) return false;
    return std::binary_search(terms_.begin(), terms_.end(), term,
                              [](std::string_view a, std::string_view b) { return a < b; });
  }
  void AddInOrder(std::string_view term) {
    if (!terms_.empty() && term < terms_.back()) SwitchToSet();
    terms_.emplace_back(term);
    if (use_set_) set_.emplace(term);
  }
  // For additions in no particular order.
  void AddUnordered(std::string_view term) {
    SwitchToSet();
    terms_.emplace_back(term);
    set_.emplace(term);
  }
  std::size_t size() const { return terms_.size(); }
  std::vector<std::string>& terms() { return terms_; }

 private:
  void SwitchToSet() {
    if (use_set_) return;
    set_.insert(terms_.begin(), terms_.end());
    use_set_ = true;
  }
  std::vector<std::string> terms_;
  std::unordered_set<std::string> set_;
  bool use_set_ = false;
};

// Walks `dict` to its end (or the first failure), calling fn(entry) for
// every entry, checking cancellation as it goes, and closes it. A close
// failure is reported only when nothing else failed.
template <typename Fn>
vesko::Status WalkDict(const korvi::SearchContext* context, korvi::FieldDict& dict, Fn&& fn) {
  vesko::Status st = vesko::Ok();
  for (std::uint64_t n = 1;; ++n) {
    if (n % kCancelCheckEvery == 0) {
      st = CheckCancel(context);
      if (!st) break;
    }
    auto entry = dict.Next();
    if (!entry) {
      st = std::unexpected(std::move(entry).error());
      break;
    }
    if (*entry == nullptr) break;
    st = fn(**entry);
    if (!st) break;
  }
  auto closed = dict.Close();
  if (!st) return st;
  return closed;
}

const std::unordered_map<std::string, std::vector<std::string>>* SynonymsForField(
    const korvi::SearchContext* context, std::string_view field) {
  if (context == nullptr || !context->field_term_synonym_map) return nullptr;
  auto it = context->field_term_synonym_map->find(std::string(field));
  if (it == context->field_term_synonym_map->end()) return nullptr;
  return &it->second;
}

void ReportBytes(const korvi::SearchContext* context, std::uint64_t bytes) {
  if (context == nullptr) return;
  ReportIOStats(context, bytes);
  RecordSearchCost(context, korvi::SearchIncrementalCostCallbackMsg::kAdd, bytes);
}

vesko::Status ClauseCheck(std::string_view field, std::size_t count) {
  if (TooManyClauses(count)) return std::unexpected(TooManyClausesErr(field, count));
  return vesko::Ok();
}

// One constant-score searcher over the union of many terms' postings: the
// document numbers are gathered term by term (one cursor open at a time)
// and yielded in order.
class TermUnionSearcher final : public Searcher {
 public:
  TermUnionSearcher(std::vector<std::uint64_t> ids, scorer::ConstantScorer scorer)
      : ids_(std::move(ids)), scorer_(std::move(scorer)) {}

  vesko::Result<DocumentMatch*> Next(SearchContext& ctx) override {
    if (pos_ >= ids_.size()) return nullptr;
    return scorer_.Score(ctx, korvi::IndexInternalID(ids_[pos_++]));
  }
  vesko::Result<DocumentMatch*> Advance(SearchContext& ctx, korvi::IndexInternalID id) override {
    if (!id.empty()) {
      pos_ = static_cast<std::size_t>(std::lower_bound(ids_.begin() + static_cast<std::ptrdiff_t>(pos_), ids_.end(),
                                                       id.Value()) -
                                      ids_.begin());
    }
    return Next(ctx);
  }
  vesko::Status Close() override { return vesko::Ok(); }
  std::uint64_t Count() const override { return ids_.size(); }
  int DocumentMatchPoolSize() const override { return 1; }
  int Min() const override { return 0; }
  void SetQueryNorm(double norm) override { scorer_.SetQueryNorm(norm); }
  double Weight() const override { return scorer_.Weight(); }
  std::size_t Size() const override {
    return sizeof(TermUnionSearcher) + ids_.capacity() * sizeof(std::uint64_t) + scorer_.Size();
  }

 private:
  std::vector<std::uint64_t> ids_;
  std::size_t pos_ = 0;
  scorer::ConstantScorer scorer_;
};

SearcherResult NewTermUnionSearcher(const korvi::SearchContext* context, korvi::IndexReader& reader,
                                    std::span<const std::string> terms, std::string_view field, double boost,
                                    const SearcherOptions& options) {
  VESKO_RETURN_IF_ERROR(RecordTermSearcher(context));
  std::vector<std::uint64_t> ids;
  korvi::TermFieldDoc tfd;
  for (const std::string& term : terms) {
    VESKO_RETURN_IF_ERROR(CheckCancel(context));
    VESKO_ASSIGN_OR_RETURN(std::unique_ptr<korvi::TermFieldReader> tfr,
                           reader.TermFieldReader(context, term, field, false, false, false));
    vesko::Status st = vesko::Ok();
    for (;;) {
      auto next = tfr->Next(&tfd);
      if (!next) {
        st = std::unexpected(std::move(next).error());
        break;
      }
      if (*next == nullptr) break;
      ids.push_back((*next)->ID.Value());
    }
    auto closed = tfr->Close();
    VESKO_RETURN_IF_ERROR(st);
    VESKO_RETURN_IF_ERROR(closed);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return std::make_unique<TermUnionSearcher>(std::move(ids), scorer::ConstantScorer(1.0, boost, options));
}

// The searcher for an expanded term list: one scored member per term, or
// beyond the expansion cap (and when no locations are needed) the union.
SearcherResult SearchExpansion(const korvi::SearchContext* context, korvi::IndexReader& reader,
                               std::span<const std::string> terms, std::span<const std::uint8_t> distances,
                               std::string_view field, double boost, const SearcherOptions& options) {
  if (MaxExpansionTerms != 0 && terms.size() > MaxExpansionTerms && !options.IncludeTermVectors &&
      !TooManyClauses(terms.size())) {
    return NewTermUnionSearcher(context, reader, terms, field, boost, options);
  }
  if (!distances.empty()) {
    return NewMultiTermSearcherBoosted(context, reader, terms, field, boost, distances, options, true);
  }
  return NewMultiTermSearcher(context, reader, terms, field, boost, options, true);
}

// RE2 behind the Regexp interface.
class Re2Regexp final : public Regexp {
 public:
  Re2Regexp(std::unique_ptr<re2::RE2> re, std::string pattern, std::pair<std::string, bool> prefix)
      : re_(std::move(re)), pattern_(std::move(pattern)), prefix_(std::move(prefix)) {}

  std::optional<std::pair<std::size_t, std::size_t>> FindStringIndex(std::string_view text) const override {
    re2::StringPiece match;
    if (!re_->Match(text, 0, text.size(), re2::RE2::UNANCHORED, &match, 1)) return std::nullopt;
    const auto start = static_cast<std::size_t>(match.data() - text.data());
    return std::pair{start, start + match.size()};
  }
  std::pair<std::string, bool> LiteralPrefix() const override { return prefix_; }
  std::string String() const override { return pattern_; }

  // Whether the pattern matches the whole text at all: a cheap test that
  // rules most terms out before the leftmost-first match is asked for.
  bool MatchesWhole(std::string_view text) const {
    return re_->Match(text, 0, text.size(), re2::RE2::ANCHOR_BOTH, nullptr, 0);
  }

 private:
  std::unique_ptr<re2::RE2> re_;
  std::string pattern_;
  std::pair<std::string, bool> prefix_;
};

std::size_t Utf8Len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// The literal text every match of `pattern` begins with, found by reading
// plain characters up to the first operator; conservative (it may be
// shorter than the longest true prefix, never longer).
std::pair<std::string, bool> ComputeLiteralPrefix(std::string_view pattern) {
  // An alternation anywhere may make the leading text optional.
  if (pattern.find('|') != std::string_view::npos) return {"", false};
  constexpr std::string_view kMeta = "\\.+*?()|[]{}^$";
  std::string prefix;
  std::size_t last_start = 0;
  std::size_t i = 0;
  while (i < pattern.size() && kMeta.find(pattern[i]) == std::string_view::npos) {
    const std::size_t len = std::min(Utf8Len(static_cast<unsigned char>(pattern[i])), pattern.size() - i);
    last_start = prefix.size();
    prefix.append(pattern.substr(i, len));
    i += len;
  }
  if (i == pattern.size()) return {std::move(prefix), true};
  const char c = pattern[i];
  // A quantifier that allows zero repetitions applies to the last character.
  if (c == '*' || c == '?' || c == '{') prefix.resize(last_start);
  return {std::move(prefix), false};
}

SearcherResult TermSearcherAsSearcher(const korvi::SearchContext* context, korvi::IndexReader& reader,
                                      std::string_view term, std::string_view field, double boost,
                                      const SearcherOptions& options) {
  return NewTermOrSynonymSearcher(context, reader, term, field, boost, options);
}

}  // namespace

vesko::Result<std::unique_ptr<Regexp>> CompileRegexp(std::string_view pattern) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return vesko::Fail(re->error());
  return std::make_unique<Re2Regexp>(std::move(re), std::string(pattern), ComputeLiteralPrefix(pattern));
}

vesko::Result<std::unique_ptr<Searcher>> NewTermPrefixSearcher(const korvi::SearchContext* context,
                                                               korvi::IndexReader& reader, std::string_view prefix,
                                                               std::string_view field, double boost,
                                                               const SearcherOptions& options) {
  VESKO_ASSIGN_OR_RETURN(std::unique_ptr<korvi::FieldDict> dict, reader.FieldDictPrefix(field, prefix));
  TermList terms;
  VESKO_RETURN_IF_ERROR(WalkDict(context, *dict, [&](const korvi::DictEntry& e) -> vesko::Status {
    if (terms.Contains(e.Term)) return vesko::Ok();
    terms.AddInOrder(e.Term);
    return ClauseCheck(field, terms.size());
  }));
  if (context != nullptr) ReportBytes(context, dict->BytesRead());
  if (const auto* syn = SynonymsForField(context, field)) {
    for (const auto& [key, _] : *syn) {
      if (!key.starts_with(prefix) || terms.Contains(key)) continue;
      terms.AddUnordered(key);
      VESKO_RETURN_IF_ERROR(ClauseCheck(field, terms.size()));
    }
  }
  if (terms.size() == 0 || (terms.size() == 1 && terms.terms()[0] == prefix)) {
    return TermSearcherAsSearcher(context, reader, prefix, field, boost, options);
  }
  return SearchExpansion(context, reader, terms.terms(), {}, field, boost, options);
}

vesko::Result<std::unique_ptr<Searcher>> NewTermRangeSearcher(
    const korvi::SearchContext* context, korvi::IndexReader& reader, std::optional<std::string_view> min,
    std::optional<std::string_view> max, std::optional<bool> min_inclusive, std::optional<bool> max_inclusive,
    std::string_view field, double boost, const SearcherOptions& options) {
  const std::string_view lo = min.value_or(std::string_view());
  // The reader's end bound admits every term that begins with it; a zero
  // byte after max keeps terms that merely begin with max out.
  std::string hi;
  if (max) {
    hi.assign(*max);
    hi.push_back('\0');
  }
  VESKO_ASSIGN_OR_RETURN(std::unique_ptr<korvi::FieldDict> dict, reader.FieldDictRange(field, lo, hi));
  std::vector<std::string> terms;
  VESKO_RETURN_IF_ERROR(WalkDict(context, *dict, [&](const korvi::DictEntry& e) -> vesko::Status {
    if (!terms.empty() && e.Term <= terms.back()) {
      if (std::find(terms.begin(), terms.end(), e.Term) != terms.end()) return vesko::Ok();
    }
    terms.push_back(e.Term);
    return vesko::Ok();
  }));
  auto none = [&]() -> SearcherResult {
    VESKO_ASSIGN_OR_RETURN(auto s, NewMatchNoneSearcher(reader));
    return std::unique_ptr<Searcher>(std::move(s));
  };
  if (terms.empty()) return none();
  if (!min_inclusive.value_or(true) && terms.front() == lo) {
    terms.erase(terms.begin());
    if (terms.empty()) return none();
  }
  if (!max_inclusive.value_or(false) && max && terms.back() == *max) terms.pop_back();
  if (context != nullptr) ReportBytes(context, dict->BytesRead());
  return SearchExpansion(context, reader, terms, {}, field, boost, options);
}

vesko::Result<std::unique_ptr<Searcher>> NewRegexpStringSearcher(const korvi::SearchContext* context,
                                                                 korvi::IndexReader& reader, std::string_view pattern,
                                                                 std::string_view field, double boost,
                                                                 const SearcherOptions& options) {
  if (auto* rr = dynamic_cast<korvi::IndexReaderRegexp*>(&reader)) {
    VESKO_ASSIGN_OR_RETURN(auto pair, rr->FieldDictRegexpAutomaton(field, pattern));
    auto& [dict, automaton] = pair;
    TermList terms;
    VESKO_RETURN_IF_ERROR(WalkDict(context, *dict, [&](const korvi::DictEntry& e) -> vesko::Status {
      if (!terms.Contains(e.Term)) terms.AddInOrder(e.Term);
      return vesko::Ok();
    }));
    if (const auto* syn = SynonymsForField(context, field); syn != nullptr && automaton != nullptr) {
      for (const auto& [key, _] : *syn) {
        if (!terms.Contains(key) && automaton->MatchesRegex(key)) terms.AddUnordered(key);
      }
    }
    return SearchExpansion(context, reader, terms.terms(), {}, field, boost, options);
  }
  VESKO_ASSIGN_OR_RETURN(std::unique_ptr<Regexp> re, CompileRegexp(pattern));
  return NewRegexpSearcher(context, reader, *re, field, boost, options);
}

vesko::Result<RegexpCandidates> FindRegexpCandidateTerms(const korvi::SearchContext* context,
                                                         korvi::IndexReader& reader, const Regexp& pattern,
                                                         std::string_view field, std::string_view prefix) {
  std::unique_ptr<korvi::FieldDict> dict;
  if (!prefix.empty()) {
    VESKO_ASSIGN_OR_RETURN(dict, reader.FieldDictPrefix(field, prefix));
  } else {
    VESKO_ASSIGN_OR_RETURN(dict, reader.FieldDict(field));
  }
  const auto* re2 = dynamic_cast<const Re2Regexp*>(&pattern);
  TermList terms;
  VESKO_RETURN_IF_ERROR(WalkDict(context, *dict, [&](const korvi::DictEntry& e) -> vesko::Status {
    const std::string& t = e.Term;
    if (re2 != nullptr && !re2->MatchesWhole(t)) return vesko::Ok();
    auto m = pattern.FindStringIndex(t);
    if (!m || m->first != 0 || m->second != t.size() || terms.Contains(t)) return vesko::Ok();
    terms.AddInOrder(t);
    return ClauseCheck(field, terms.size());
  }));
  RegexpCandidates rv;
  rv.candidates = std::move(terms.terms());
  rv.bytes_read = dict->BytesRead();
  return rv;
}

vesko::Result<std::unique_ptr<Searcher>> NewRegexpSearcher(const korvi::SearchContext* context,
                                                           korvi::IndexReader& reader, const Regexp& pattern,
                                                           std::string_view field, double boost,
                                                           const SearcherOptions& options) {
  auto [prefix, complete] = pattern.LiteralPrefix();
  RegexpCandidates found;
  if (complete) {
    found.candidates.push_back(std::move(prefix));
  } else {
    VESKO_ASSIGN_OR_RETURN(found, FindRegexpCandidateTerms(context, reader, pattern, field, prefix));
  }
  if (context != nullptr) ReportBytes(context, found.bytes_read);
  return SearchExpansion(context, reader, found.candidates, {}, field, boost, options);
}

int GetAutoFuzziness(std::string_view term) {
  if (term.size() > 5) return kMaxFuzziness;
  if (term.size() > 2) return kMaxFuzziness - 1;
  return 0;
}

std::string_view FuzzyPrefix(std::string_view term, int prefix_length) {
  if (prefix_length <= 0) return {};
  std::size_t i = static_cast<std::size_t>(prefix_length);
  if (i >= term.size()) return term;
  while (i < term.size() && (static_cast<unsigned char>(term[i]) & 0xC0) == 0x80) ++i;
  return term.substr(0, i);
}

vesko::Result<FuzzyCandidates> FindFuzzyCandidateTerms(const korvi::SearchContext* context,
                                                       korvi::IndexReader& reader, std::string_view term,
                                                       int fuzziness, std::string_view field,
                                                       std::string_view prefix) {
  FuzzyCandidates rv;
  TermList terms;
  if (auto* fr = dynamic_cast<korvi::IndexReaderFuzzy*>(&reader)) {
    VESKO_ASSIGN_OR_RETURN(auto pair, fr->FieldDictFuzzyAutomaton(field, term, fuzziness, prefix));
    auto& [dict, automaton] = pair;
    VESKO_RETURN_IF_ERROR(WalkDict(context, *dict, [&](const korvi::DictEntry& e) -> vesko::Status {
      if (terms.Contains(e.Term)) return vesko::Ok();
      terms.AddInOrder(e.Term);
      rv.edit_distances.push_back(e.EditDistance);
      return ClauseCheck(field, terms.size());
    }));
    if (const auto* syn = SynonymsForField(context, field); syn != nullptr && automaton != nullptr) {
      for (const auto& [key, _] : *syn) {
        if (!key.starts_with(prefix) || terms.Contains(key)) continue;
        auto [match, distance] = automaton->MatchAndDistance(key);
        if (!match) continue;
        terms.AddUnordered(key);
        rv.edit_distances.push_back(distance);
        VESKO_RETURN_IF_ERROR(ClauseCheck(field, terms.size()));
      }
    }
    rv.bytes_read = dict->BytesRead();
    rv.candidates = std::move(terms.terms());
    return rv;
  }
  std::unique_ptr<korvi::FieldDict> dict;
  if (!prefix.empty()) {
    VESKO_ASSIGN_OR_RETURN(dict, reader.FieldDictPrefix(field, prefix));
  } else {
    VESKO_ASSIGN_OR_RETURN(dict, reader.FieldDict(field));
  }
  std::vector<int> row;
  VESKO_RETURN_IF_ERROR(WalkDict(context, *dict, [&](const korvi::DictEntry& e) -> vesko::Status {
    const LevenshteinResult d = LevenshteinDistanceMaxReuseSlice(term, e.Term, fuzziness, row);
    if (d.exceeded || d.distance > fuzziness || terms.Contains(e.Term)) return vesko::Ok();
    terms.AddInOrder(e.Term);
    rv.edit_distances.push_back(static_cast<std::uint8_t>(d.distance));
    return ClauseCheck(field, terms.size());
  }));
  rv.bytes_read = dict->BytesRead();
  rv.candidates = std::move(terms.terms());
  return rv;
}

vesko::Result<std::unique_ptr<Searcher>> NewFuzzySearcher(const korvi::SearchContext* context,
                                                          korvi::IndexReader& reader, std::string_view term,
                                                          int prefix_length, int fuzziness, std::string_view field,
                                                          double boost, const SearcherOptions& options) {
  if (fuzziness > kMaxFuzziness) return vesko::Fail(fmt::format("fuzziness exceeds max ({})", kMaxFuzziness));
  if (fuzziness < 0) return vesko::Fail("invalid fuzziness, negative");
  auto* phrase_map = context != nullptr ? context->fuzzy_match_phrase.get() : nullptr;
  if (fuzziness == 0) {
    if (phrase_map != nullptr) (*phrase_map)[std::string(term)] = {std::string(term)};
    return TermSearcherAsSearcher(context, reader, term, field, boost, options);
  }
  const std::string_view prefix = FuzzyPrefix(term, prefix_length);
  VESKO_ASSIGN_OR_RETURN(FuzzyCandidates found,
                         FindFuzzyCandidateTerms(context, reader, term, fuzziness, field, prefix));
  if (context != nullptr) {
    ReportBytes(context, found.bytes_read);
    if (phrase_map != nullptr) (*phrase_map)[std::string(term)] = found.candidates;
  }
  if (found.candidates.empty() || (found.candidates.size() == 1 && found.candidates[0] == term)) {
    if (phrase_map != nullptr) (*phrase_map)[std::string(term)] = {std::string(term)};
    return TermSearcherAsSearcher(context, reader, term, field, boost, options);
  }
  return SearchExpansion(context, reader, found.candidates, found.edit_distances, field, boost, options);
}

vesko::Result<std::unique_ptr<Searcher>> NewAutoFuzzySearcher(const korvi::SearchContext* context,
                                                              korvi::IndexReader& reader, std::string_view term,
                                                              int prefix_length, std::string_view field,
                                                              double boost, const SearcherOptions& options) {
  return NewFuzzySearcher(context, reader, term, prefix_length, GetAutoFuzziness(term), field, boost, options);
}

}  // namespace korvi::search::searcher
