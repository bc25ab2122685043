/*
 * Replaces query-string nodes in a query tree by the queries they parse to, and gathers field
 * names or thesaurus synonyms from the result. Both extractors expand the tree first, because the
 * later steps work on parsed queries. Compound nodes are rewritten in place, so every holder of a
 * shared tree sees the change; only a query string at the root yields a different pointer. For
 * synonyms, a walker picks the terms out of each query kind, finds the thesaurus keys they match
 * and stores each key's synonyms by field and key. The optional outputs are created only once
 * there is something to put in them.
 */
#include "korvi/search/query/extract/extract.h"

#include <fmt/format.h>

#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "korvi/analysis/analysis.h"
#include "korvi/mapping/mapping.h"
#include "korvi/search/query/compound_query.h"
#include "korvi/search/query/extract_fields.h"
#include "korvi/search/query/fuzzy_query.h"
#include "korvi/search/query/match_phrase_query.h"
#include "korvi/search/query/match_query.h"
#include "korvi/search/query/phrase_query.h"
#include "korvi/search/query/prefix_query.h"
#include "korvi/search/query/regexp_query.h"
#include "korvi/search/query/string/query_string_query.h"
#include "korvi/search/query/term_query.h"
#include "korvi/search/query/wildcard_query.h"
#include "korvi/search/searcher/expansion_searcher.h"

namespace korvi::search::query {
namespace {

using korvi::FieldTermSynonymMap;

// Closes `closer` and folds its failure into `status` unless an earlier
// error already stands.
template <class Closer>
vesko::Status CloseInto(Closer& closer, vesko::Status status) {
  // Close runs before the status is looked at, so the object is closed on the failure paths too.
  vesko::Status closed = closer.Close();
  if (status.has_value() && !closed.has_value()) return closed;
  return status;
}

vesko::Status ExpandClause(const IndexMapping* mapping, QueryPtr& slot) {
  if (slot == nullptr) return vesko::Ok();
  auto expanded = ExpandQuery(mapping, slot);
  if (!expanded.has_value()) {
    slot = nullptr;
    return std::unexpected(std::move(expanded.error()));
  }
  // Written only when it changes: an expanded tree is never written again.
  if (*expanded != slot) slot = std::move(*expanded);
  return vesko::Ok();
}

vesko::Status ExpandList(const IndexMapping* mapping, std::vector<QueryPtr>& list) {
  // The list is replaced only when a child changed, so that expanding an
  // already expanded tree reads it and never writes it.
  std::vector<QueryPtr> out;
  bool changed = false;
  out.reserve(list.size());
  for (const QueryPtr& child : list) {
    // A failing child returns at once and leaves this list as it was, though compound children
    // before it may already have been rewritten inside.
    VESKO_ASSIGN_OR_RETURN(QueryPtr expanded, ExpandQuery(mapping, child));
    // Compares pointers, so a compound child that was expanded in place counts as unchanged. This
    // must come before the move below, which empties `expanded`.
    changed = changed || expanded != child;
    out.push_back(std::move(expanded));
  }
  if (changed) list = std::move(out);
  return vesko::Ok();
}

// Worked out per term, because automatic fuzziness depends on the term: the words of one phrase
// can get different values.
int FuzzinessFor(bool auto_fuzzy, int fuzziness, std::string_view term) {
  return auto_fuzzy ? searcher::GetAutoFuzziness(term) : fuzziness;
}

// Visits an expanded tree and adds the synonyms of its terms to the caller's map. It borrows
// everything it is given, so it must not outlive those objects. The first error ends the walk,
// with earlier entries still in the map.
class SynonymWalker {
 public:
  SynonymWalker(const korvi::SearchContext* ctx, const IndexMapping& mapping, korvi::ThesaurusReader& reader,
                std::optional<FieldTermSynonymMap>& map)
      : ctx_(ctx), mapping_(mapping), reader_(reader), map_(map) {}

  vesko::Status Walk(const Query& q) {
    if (const auto* c = dynamic_cast<const ConjunctionQuery*>(&q)) return WalkList(c->Conjuncts);
    if (const auto* d = dynamic_cast<const DisjunctionQuery*>(&q)) return WalkList(d->Disjuncts);
    // Each clause is optional. Excluded and filter clauses contribute synonyms just as the scoring
    // ones do.
    if (const auto* b = dynamic_cast<const BooleanQuery*>(&q)) {
      if (b->Must) VESKO_RETURN_IF_ERROR(Walk(*b->Must));
      if (b->Should) VESKO_RETURN_IF_ERROR(Walk(*b->Should));
      if (b->MustNot) VESKO_RETURN_IF_ERROR(Walk(*b->MustNot));
      if (b->Filter) VESKO_RETURN_IF_ERROR(Walk(*b->Filter));
      return vesko::Ok();
    }
    // The term is looked up as it stands, without analysis.
    if (const auto* t = dynamic_cast<const TermQuery*>(&q)) {
      Source s = SourceFor(t->FieldVal);
      // An empty name means the mapping gives no synonym source for this field, so there is
      // nothing to look up. The other branches follow the same rule.
      if (s.name.empty()) return vesko::Ok();
      return AddSynonymsForTerm(ctx_, s.name, s.field, t->Term, reader_, map_);
    }
    if (const auto* f = dynamic_cast<const FuzzyQuery*>(&q)) {
      Source s = SourceFor(f->FieldVal);
      if (s.name.empty()) return vesko::Ok();
      return Fuzzy(s, f->Term, FuzzinessFor(f->AutoFuzziness(), f->Fuzziness, f->Term), f->Prefix);
    }
    // The text of match and match-phrase queries is analyzed first, so that lookups use the
    // analyzer's tokens instead of the raw words.
    if (const auto* m = dynamic_cast<const MatchQuery*>(&q)) {
      return Analyzed(m->FieldVal, m->Analyzer, m->Match, m->AutoFuzziness(), m->Fuzziness, m->Prefix);
    }
    if (const auto* m = dynamic_cast<const MatchPhraseQuery*>(&q)) {
      return Analyzed(m->FieldVal, m->Analyzer, m->MatchPhrase, m->AutoFuzziness(), m->Fuzziness, 0);
    }
    if (const auto* p = dynamic_cast<const PhraseQuery*>(&q)) {
      Source s = SourceFor(p->FieldVal);
      if (s.name.empty()) return vesko::Ok();
      for (const std::string& term : p->Terms) {
        VESKO_RETURN_IF_ERROR(Fuzzy(s, term, FuzzinessFor(p->AutoFuzziness(), p->Fuzziness, term), 0));
      }
      return vesko::Ok();
    }
    if (const auto* p = dynamic_cast<const MultiPhraseQuery*>(&q)) {
      Source s = SourceFor(p->FieldVal);
      if (s.name.empty()) return vesko::Ok();
      // A position may hold several alternative terms, and each is looked up by itself.
      for (const auto& position : p->Terms) {
        for (const std::string& term : position) {
          VESKO_RETURN_IF_ERROR(Fuzzy(s, term, FuzzinessFor(p->AutoFuzziness(), p->Fuzziness, term), 0));
        }
      }
      return vesko::Ok();
    }
    if (const auto* p = dynamic_cast<const PrefixQuery*>(&q)) {
      Source s = SourceFor(p->FieldVal);
      if (s.name.empty()) return vesko::Ok();
      return AddSynonymsForTermWithMatchType(ctx_, SynonymMatchType::kPrefix, s.name, s.field, p->Prefix, 0, 0,
                                             reader_, map_);
    }
    if (const auto* r = dynamic_cast<const RegexpQuery*>(&q)) {
      Source s = SourceFor(r->FieldVal);
      if (s.name.empty()) return vesko::Ok();
      std::string_view pattern = r->Regexp;
      // Drops one leading anchor, so `^ab.*` is looked up as `ab.*`. Only the view moves; the
      // query's own pattern is not altered.
      if (pattern.starts_with('^')) pattern.remove_prefix(1);
      return AddSynonymsForTermWithMatchType(ctx_, SynonymMatchType::kRegexp, s.name, s.field, pattern, 0, 0,
                                             reader_, map_);
    }
    if (const auto* w = dynamic_cast<const WildcardQuery*>(&q)) {
      Source s = SourceFor(w->FieldVal);
      if (s.name.empty()) return vesko::Ok();
      return AddSynonymsForTermWithMatchType(ctx_, SynonymMatchType::kRegexp, s.name, s.field,
                                             WildcardToRegexp(w->Wildcard), 0, 0, reader_, map_);
    }
    // Other kinds add nothing and are not an error. A query string would also end here, which is
    // why the tree must be expanded beforehand.
    return vesko::Ok();
  }

 private:
  struct Source {
    std::string field;
    std::string name;
  };

  // Resolves an empty query field to the mapping's default field. The resolved name also becomes
  // the map key, so synonyms are never filed under an empty query field when a default is set.
  Source SourceFor(std::string_view query_field) const {
    Source s;
    s.field = query_field.empty() ? mapping_.DefaultSearchField() : std::string(query_field);
    s.name = mapping_.SynonymSourceForPath(s.field);
    return s;
  }

  vesko::Status WalkList(const std::vector<QueryPtr>& list) {
    for (const QueryPtr& child : list) {
      if (child != nullptr) VESKO_RETURN_IF_ERROR(Walk(*child));
    }
    return vesko::Ok();
  }

  vesko::Status Fuzzy(const Source& s, std::string_view term, int fuzziness, int prefix) {
    return AddSynonymsForTermWithMatchType(ctx_, SynonymMatchType::kFuzzy, s.name, s.field, term, fuzziness, prefix,
                                           reader_, map_);
  }

  vesko::Status Analyzed(std::string_view query_field, std::string_view analyzer_name, std::string_view text,
                         bool auto_fuzzy, int fuzziness, int prefix) {
    Source s = SourceFor(query_field);
    // Returning before the analyzer is looked up means that a field without a synonym source
    // cannot fail on its analyzer.
    if (s.name.empty()) return vesko::Ok();
    VESKO_ASSIGN_OR_RETURN(auto analyzer, AnalyzerForQuery(analyzer_name, s.field, &mapping_));
    const analysis::TokenStream tokens = analyzer->Analyze(text);
    // Fuzziness is chosen for each token, not for the whole text. A text that gives no tokens adds
    // nothing.
    for (const analysis::Token& token : tokens) {
      VESKO_RETURN_IF_ERROR(Fuzzy(s, token.Term, FuzzinessFor(auto_fuzzy, fuzziness, token.Term), prefix));
    }
    return vesko::Ok();
  }

  const korvi::SearchContext* ctx_;
  const IndexMapping& mapping_;
  korvi::ThesaurusReader& reader_;
  // A reference to the caller's optional, so a map created during the walk is seen by the caller.
  std::optional<FieldTermSynonymMap>& map_;
};

}  // namespace

// The query as `T` when it is one. The kinds asked about are final, so the
// exact type tells what a cast would, for far less: every search expands
// its query once per index, and each node is asked about four kinds.
namespace {
// `q` must not be null, since typeid needs the object to read its dynamic type. The assertion
// keeps out types that could have subclasses, which an exact comparison would miss.
template <class T>
T* ExactlyA(Query* q) {
  static_assert(std::is_final_v<T>);
  return typeid(*q) == typeid(T) ? static_cast<T*>(q) : nullptr;
}
}  // namespace

// Returns `q` itself for everything but a query string, after expanding any children of a compound
// node. The pointer is const but the query behind it is not, so the caller's tree changes. A null
// query comes back as null.
vesko::Result<QueryPtr> ExpandQuery(const IndexMapping* mapping, const QueryPtr& q) {
  if (q == nullptr) return q;
  if (const auto* qs = ExactlyA<QueryStringQuery>(q.get())) {
    auto parsed = qs->Parse();
    if (!parsed.has_value()) {
      return vesko::Fail(fmt::format("could not parse '{}': {}", qs->Query, parsed.error().text()));
    }
    // The parsed query goes through expansion as well, so that nested query strings are also
    // resolved.
    return ExpandQuery(mapping, *parsed);
  }
  if (auto* c = ExactlyA<ConjunctionQuery>(q.get())) {
    VESKO_RETURN_IF_ERROR(ExpandList(mapping, c->Conjuncts));
    return q;
  }
  if (auto* d = ExactlyA<DisjunctionQuery>(q.get())) {
    VESKO_RETURN_IF_ERROR(ExpandList(mapping, d->Disjuncts));
    return q;
  }
  if (auto* b = ExactlyA<BooleanQuery>(q.get())) {
    // The scoring clauses are typed compound queries, which expand in place.
    if (b->Must) VESKO_RETURN_IF_ERROR(ExpandList(mapping, b->Must->Conjuncts));
    if (b->Should) VESKO_RETURN_IF_ERROR(ExpandList(mapping, b->Should->Disjuncts));
    if (b->MustNot) VESKO_RETURN_IF_ERROR(ExpandList(mapping, b->MustNot->Disjuncts));
    // The filter can be any kind of query, so its pointer may have to be replaced, not just a list
    // inside it.
    VESKO_RETURN_IF_ERROR(ExpandClause(mapping, b->Filter));
    return q;
  }
  return q;
}

// A query string at the root is left alone and reported as success, because replacing it would
// need a new pointer and the caller's is const. For other trees, once this succeeds, later
// expansions only read the tree and write nothing.
vesko::Status ExpandInPlace(const IndexMapping* mapping, const QueryPtr& q) {
  if (q == nullptr || ExactlyA<QueryStringQuery>(q.get()) != nullptr) return vesko::Ok();
  VESKO_ASSIGN_OR_RETURN(QueryPtr expanded, ExpandQuery(mapping, q));
  (void)expanded;  // `q` itself, rewritten in place
  return vesko::Ok();
}

vesko::Status ExtractFields(const QueryPtr& q, const IndexMapping* mapping, std::optional<FieldSet>& fields) {
  if (q == nullptr || mapping == nullptr) return vesko::Ok();
  VESKO_ASSIGN_OR_RETURN(QueryPtr expanded, ExpandQuery(mapping, q));
  // Collected apart first, so that `fields` stays unset when nothing is found. Names found before
  // an error are still merged, and the error is returned after that.
  FieldSet found;
  vesko::Status status = ExtractFields(*expanded, mapping, found);
  if (found.size() > 0) {
    if (!fields.has_value()) fields.emplace();
    for (const std::string& f : found.fields()) fields->AddField(f);
  }
  return status;
}

// The map is taken by value and handed back with the additions. With no reader, mapping or query
// it comes back as it was given; on failure only the error is returned.
vesko::Result<std::optional<FieldTermSynonymMap>> ExtractSynonyms(const korvi::SearchContext* ctx,
                                                                  const IndexMapping* mapping,
                                                                  korvi::ThesaurusReader* reader, const QueryPtr& q,
                                                                  std::optional<FieldTermSynonymMap> map) {
  if (reader == nullptr || mapping == nullptr || q == nullptr) return map;
  VESKO_ASSIGN_OR_RETURN(QueryPtr expanded, ExpandQuery(mapping, q));
  SynonymWalker walker(ctx, *mapping, *reader, map);
  VESKO_RETURN_IF_ERROR(walker.Walk(*expanded));
  return map;
}

// Finds the thesaurus keys that match `term` and adds the synonyms of each. `fuzziness` and
// `prefix` matter only for the fuzzy type; the regexp and prefix types ignore them.
vesko::Status AddSynonymsForTermWithMatchType(const korvi::SearchContext* ctx, SynonymMatchType match_type,
                                              std::string_view source, std::string_view field,
                                              std::string_view term, int fuzziness, int prefix,
                                              korvi::ThesaurusReader& reader,
                                              std::optional<FieldTermSynonymMap>& map) {
  vesko::Result<std::unique_ptr<korvi::ThesaurusKeys>> keys_or;
  switch (match_type) {
    case SynonymMatchType::kFuzzy: {
      // Zero fuzziness is an exact lookup, so no key search is needed and `prefix` plays no part.
      if (fuzziness == 0) return AddSynonymsForTerm(ctx, source, field, term, reader, map);
      if (fuzziness > searcher::kMaxFuzziness) {
        return vesko::Fail(fmt::format("fuzziness exceeds max ({})", searcher::kMaxFuzziness));
      }
      if (fuzziness < 0) return vesko::Fail("invalid fuzziness, negative");
      // Whole characters only: the prefix ends at the first character that
      // starts at or after byte `prefix`.
      std::size_t end = 0;
      // For "éa", where the first character takes two bytes, prefix 1 or 2 both give "é" and
      // prefix 3 gives the whole term. A prefix of zero or less gives an empty string, and one
      // past the end stops at the term's length.
      while (end < term.size() && static_cast<int>(end) < prefix) {
        ++end;
        while (end < term.size() && (static_cast<unsigned char>(term[end]) & 0xC0) == 0x80) ++end;
      }
      keys_or = reader.ThesaurusKeysFuzzy(source, term, fuzziness, term.substr(0, end));
      break;
    }
    case SynonymMatchType::kRegexp:
      keys_or = reader.ThesaurusKeysRegexp(source, term);
      break;
    case SynonymMatchType::kPrefix:
      keys_or = reader.ThesaurusKeysPrefix(source, term);
      break;
    default:
      return vesko::Fail(fmt::format("invalid match type: {}", static_cast<int>(match_type)));
  }
  // No key iterator was obtained here, so there is nothing to close.
  if (!keys_or.has_value()) return std::unexpected(std::move(keys_or.error()));
  korvi::ThesaurusKeys& keys = **keys_or;

  // All keys are gathered before any synonym is read, so an error while listing them adds nothing
  // to the map. The terms are copied, and the lookups below do not rely on the iterator's entries.
  std::vector<std::string> matched;
  vesko::Status status = vesko::Ok();
  while (true) {
    auto entry = keys.Next();
    if (!entry.has_value()) {
      status = std::unexpected(std::move(entry.error()));
      break;
    }
    if (*entry == nullptr) break;
    matched.push_back((*entry)->Term);
  }
  if (status.has_value()) {
    for (const std::string& key : matched) {
      // Entries are filed under the matched key, not the query's term: if "hapy" matches the key
      // "happy", the synonyms are stored under "happy". A failure stops the loop but keeps the
      // entries already added.
      status = AddSynonymsForTerm(ctx, source, field, key, reader, map);
      if (!status.has_value()) break;
    }
  }
  return CloseInto(keys, std::move(status));
}

// Reads all synonyms of one exact term and stores them under field and term.
vesko::Status AddSynonymsForTerm(const korvi::SearchContext* ctx, std::string_view source, std::string_view field,
                                 std::string_view term, korvi::ThesaurusReader& reader,
                                 std::optional<FieldTermSynonymMap>& map) {
  VESKO_ASSIGN_OR_RETURN(auto term_reader, reader.ThesaurusTermReader(ctx, source, term));
  std::vector<std::string> synonyms;
  vesko::Status status = vesko::Ok();
  while (true) {
    auto next = term_reader->Next();
    if (!next.has_value()) {
      status = std::unexpected(std::move(next.error()));
      break;
    }
    // An absent value and an empty string both end the list.
    if (!next->has_value() || (*next)->empty()) break;
    synonyms.push_back(std::move(**next));
  }
  // The map is touched only after a complete read that found something, so a failed read leaves no
  // partial list. The assignment replaces any list already held for the same field and term, so a
  // repeated term does not pile up duplicates.
  if (status.has_value() && !synonyms.empty()) {
    if (!map.has_value()) map.emplace();
    (*map)[std::string(field)][std::string(term)] = std::move(synonyms);
  }
  return CloseInto(*term_reader, std::move(status));
}

}  // namespace korvi::search::query
