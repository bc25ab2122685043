#include "korvi/search/query/matches_nothing.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "korvi/search/capability_cast.h"
#include "korvi/search/query/compound_query.h"
#include "korvi/search/query/match_none_query.h"
#include "korvi/search/query/match_phrase_query.h"
#include "korvi/search/query/match_query.h"
#include "korvi/search/query/phrase_query.h"

namespace korvi::search::query {
namespace {

// What the searcher a query builds would be: the match-none searcher
// itself (which compound parents may drop as an absent clause), another
// searcher that finds nothing (which they keep), or one that may find
// something.
enum class Reach { kMatchNone, kNothing, kMaybe };

bool FindsNothing(Reach r) { return r != Reach::kMaybe; }

// The query as `T` when it is one. Every kind asked about is final, so the
// exact type tells what a cast would: every node of every search's query is
// asked about up to seven kinds, and a failed cast costs far more.
template <class T>
const T* As(const Query* q) {
  static_assert(std::is_final_v<T>);
  return typeid(*q) == typeid(T) ? static_cast<const T*>(q) : nullptr;
}

struct Walk {
  const korvi::SearchContext* ctx;
  korvi::IndexReaderContains* contains;
  const IndexMapping* mapping;

  // The fields' dictionaries opened so far (a phrase of several words asks
  // one field several times); null where the dictionary cannot be opened.
  mutable std::vector<std::pair<std::string, std::unique_ptr<korvi::FieldDictContains>>> dicts;

  // The phrases analyzed so far, by analyzer and text: the fields of a
  // default search share their analyzer, and the same words are asked of
  // each of them.
  struct Analyzed {
    // Held, so that no other analyzer takes its address while the walk lasts.
    std::shared_ptr<const analysis::Analyzer> analyzer;
    std::string_view text;
    std::vector<std::vector<std::string>> positions;
  };
  mutable std::vector<Analyzed> analyzed;

  // The phrase's positions as the analyzer makes them; empty when it makes
  // no token. Valid until the next call.
  const std::vector<std::vector<std::string>>& PhrasePositions(std::shared_ptr<const analysis::Analyzer> analyzer,
                                                                std::string_view text) const {
    for (const Analyzed& a : analyzed) {
      if (a.analyzer == analyzer && a.text == text) return a.positions;
    }
    const analysis::TokenStream tokens = analyzer->Analyze(text);
    std::vector<std::vector<std::string>> positions;
    if (!tokens.empty()) positions = TokenStreamToPhrase(tokens);
    analyzed.push_back(Analyzed{std::move(analyzer), text, std::move(positions)});
    return analyzed.back().positions;
  }

  // Whether the field's dictionary holds `term` in some segment; true when
  // the dictionary cannot tell.
  bool Holds(const std::string& field, const std::string& term) const {
    korvi::FieldDictContains* dict = nullptr;
    auto it = std::find_if(dicts.begin(), dicts.end(), [&](const auto& d) { return d.first == field; });
    if (it != dicts.end()) {
      dict = it->second.get();
    } else {
      auto opened = contains->FieldDictContains(field);
      if (opened) dict = opened->get();
      dicts.emplace_back(field, opened ? std::move(*opened) : nullptr);
    }
    if (dict == nullptr) return true;
    auto found = dict->Contains(term);
    return !found || *found;
  }

  // A phrase finds nothing when one of its positions (placeholders aside)
  // names only terms the field lacks: the conjunction under it has a member
  // without postings.
  Reach Phrase(const std::vector<std::vector<std::string>>& positions, const std::string& field, bool fuzzy) const {
    if (fuzzy || positions.empty()) return Reach::kMaybe;
    if (ctx != nullptr && ctx->field_term_synonym_map != nullptr &&
        ctx->field_term_synonym_map->contains(field)) {
      return Reach::kMaybe;
    }
    for (const auto& position : positions) {
      bool any_term = false;
      bool held = false;
      for (const std::string& term : position) {
        if (term.empty()) continue;
        any_term = true;
        if (Holds(field, term)) {
          held = true;
          break;
        }
      }
      if (any_term && !held) return Reach::kNothing;
    }
    return Reach::kMaybe;
  }

  Reach Of(const Query* q) const {
    if (q == nullptr) return Reach::kMaybe;
    if (As<MatchNoneQuery>(q) != nullptr) return Reach::kMatchNone;
    if (const auto* m = As<MatchPhraseQuery>(q)) {
      const std::string field = FieldOrDefault(m->FieldVal, mapping);
      auto analyzer = AnalyzerForQuery(m->Analyzer, field, mapping);
      if (!analyzer) return Reach::kMaybe;  // the searcher reports the error
      // No token, or no position, leaves the phrase nothing to find.
      const auto& positions = PhrasePositions(std::move(*analyzer), m->MatchPhrase);
      if (positions.empty()) return Reach::kMatchNone;
      return Phrase(positions, field, m->Fuzziness > 0 || m->AutoFuzziness());
    }
    if (const auto* p = As<MultiPhraseQuery>(q)) {
      return Phrase(p->Terms, p->FieldVal, p->Fuzziness > 0 || p->AutoFuzziness());
    }
    if (const auto* p = As<PhraseQuery>(q)) {
      std::vector<std::vector<std::string>> positions;
      positions.reserve(p->Terms.size());
      for (const std::string& t : p->Terms) positions.push_back({t});
      return Phrase(positions, p->FieldVal, p->Fuzziness > 0 || p->AutoFuzziness());
    }
    if (const auto* c = As<ConjunctionQuery>(q)) {
      // In query-string mode match-none children are dropped, and nested
      // searches build their own kind: not looked into.
      if (c->query_string_mode() || (ctx != nullptr && ctx->nested_search)) return Reach::kMaybe;
      if (c->Conjuncts.empty()) return Reach::kMatchNone;
      for (const QueryPtr& child : c->Conjuncts) {
        if (child == nullptr) return Reach::kMaybe;  // the searcher reports the error
      }
      // Every child stays a member (none is dropped outside query-string
      // mode), so one that finds nothing empties the conjunction, which is
      // a conjunction searcher and not the match-none one.
      for (const QueryPtr& child : c->Conjuncts) {
        if (FindsNothing(Of(child.get()))) return Reach::kNothing;
      }
      return Reach::kMaybe;
    }
    if (const auto* d = As<DisjunctionQuery>(q)) {
      if (d->Disjuncts.empty()) return Reach::kMatchNone;
      for (const QueryPtr& child : d->Disjuncts) {
        if (child == nullptr || !FindsNothing(Of(child.get()))) return Reach::kMaybe;
      }
      // Which searcher a disjunction of empty members becomes is not told
      // apart here: finds nothing, perhaps as the match-none searcher.
      return Reach::kMatchNone;
    }
    if (const auto* b = As<BooleanQuery>(q)) {
      // A must clause that finds nothing, unless it is the match-none
      // searcher (then it counts as absent), leaves the boolean nothing to
      // find whatever its other clauses.
      if (b->Must == nullptr) return Reach::kMaybe;
      const Reach must = Of(b->Must.get());
      if (must == Reach::kNothing) return Reach::kNothing;
      if (must == Reach::kMatchNone && b->Should == nullptr && b->MustNot == nullptr && b->Filter == nullptr) {
        return Reach::kMatchNone;
      }
      return Reach::kMaybe;
    }
    return Reach::kMaybe;
  }
};

}  // namespace

bool SurelyMatchesNothing(const Query& query, const korvi::SearchContext* ctx, korvi::IndexReader& reader,
                          const IndexMapping* mapping) {
  auto* contains = CapabilityCast<korvi::IndexReaderContains>(&reader);
  if (contains == nullptr) return false;
  return FindsNothing(Walk{ctx, contains, mapping, {}, {}}.Of(&query));
}

}  // namespace korvi::search::query
