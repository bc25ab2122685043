/*
 * Presents one field of an index snapshot as a single sorted dictionary, although each segment has
 * a dictionary of its own. SnapshotFieldDict::Open opens the field in the segments in turn and
 * keeps a cursor for each one that has something to yield; those cursors form a min-heap on their
 * current term, which Next drains, folding equal terms into one entry. The factory functions at
 * the end differ mainly in the iterator their opener asks of a segment: all terms, a range, a
 * prefix, a regular expression or a fuzzy match. Iterators are given raw pointers to bounds and
 * automata, so each factory that uses them passes their shared owner to Open as keep_alive. The
 * regexp and fuzzy factories also return a matcher that shares that state and can outlive the
 * dictionary.
 */
#include "korvi/index/brenix/snapshot_dict.h"

#include <atomic>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "korvi/index/brenix/snapshot.h"
#include "korvi/index/brenix/term_cache.h"
#include "korvi/index/brenix/term_table.h"
#include "tormel/levenshtein/levenshtein.h"
#include "tormel/regexp/cache.h"
#include "tormel/regexp/regexp.h"

namespace brenix {

// Returns only after fn has run for every index, so callers may capture locals by reference.
void ForEachSegment(std::size_t n, const std::function<void(std::size_t)>& fn) {
  // In order on the calling thread: opening a segment dictionary only maps
  // its header, which costs far less than starting a thread per segment.
  for (std::size_t i = 0; i < n; ++i) fn(i);
}

namespace {

// Lets the segment dictionaries walk one of our automata.
class AutomatonAdapter final : public segment::Automaton {
 public:
  // Keeps only the raw pointer: the automaton must stay at its address for as long as a segment
  // iterator may walk it. Both state structs below hold the adapter next to whatever owns its
  // automaton.
  explicit AutomatonAdapter(const tormel::Automaton* a) : a_(a) {}
  int Start() const override { return static_cast<int>(a_->Start()); }
  int Accept(int state, std::uint8_t byte) const override { return static_cast<int>(a_->Accept(state, byte)); }
  bool IsMatch(int state) const override { return a_->IsMatch(state); }
  bool CanMatch(int state) const override { return a_->CanMatch(state); }
  bool WillAlwaysMatch(int state) const override { return a_->WillAlwaysMatch(state); }

 private:
  const tormel::Automaton* a_;
};

// Holds one of two forms: either substring and pattern are set, or parsed and adapter are. It is
// shared between the dictionary and the returned matcher, so both decide terms the same way.
struct RegexpState {
  std::shared_ptr<const tormel::regexp::ParsedRegexp> parsed;
  // Points into *parsed, so it is filled in only after parsed and stays valid while parsed holds
  // the expression.
  std::optional<AutomatonAdapter> adapter;
  // A substring pattern decides its terms by their text: its automaton,
  // as large as the text, is compiled only for a term that is not valid
  // UTF-8 (and then once), so that a long word costs a scan, not a
  // compile per search.
  std::optional<SubstringPattern> substring;
  std::string pattern;
  // Guards lazy, since Matches is const and the state is shared. These members are mutable for
  // that reason.
  mutable std::once_flag compile_once;
  mutable std::shared_ptr<const tormel::regexp::ParsedRegexp> lazy;

  bool Matches(std::string_view term) const {
    if (!substring) return parsed->automaton.MatchesRegex(term);
    // Scratch space for SubstringMatches, one per thread, so concurrent calls on a shared state do
    // not write to the same string.
    thread_local std::string scratch;
    // An empty result means the text scan could not decide the term, and only then is the
    // automaton needed. A result of false is a decision too and is returned as it is.
    if (auto decided = SubstringMatches(*substring, term, scratch)) return *decided;
    // If compiling fails, lazy stays null and the failure is not retried: each later term that the
    // scan cannot decide then counts as no match.
    std::call_once(compile_once, [this] {
      if (auto compiled = CompiledRegexp(pattern)) lazy = *std::move(compiled);
    });
    return lazy != nullptr && lazy->automaton.MatchesRegex(term);
  }
};

class RegexAutomatonHandle final : public korvi::RegexAutomaton {
 public:
  explicit RegexAutomatonHandle(std::shared_ptr<const RegexpState> s) : s_(std::move(s)) {}
  bool MatchesRegex(std::string_view term) const override { return s_->Matches(term); }

 private:
  std::shared_ptr<const RegexpState> s_;
};

// The adapter points at the dfa member of this same object, so a FuzzyState must not be copied or
// moved once the adapter is set; a copy's adapter would still refer to the first object's dfa. It
// is therefore created in place behind a shared_ptr.
struct FuzzyState {
  tormel::levenshtein::Dfa dfa;
  std::optional<AutomatonAdapter> adapter;
};

class FuzzyAutomatonHandle final : public korvi::FuzzyAutomaton {
 public:
  explicit FuzzyAutomatonHandle(std::shared_ptr<const FuzzyState> s) : s_(std::move(s)) {}
  std::pair<bool, std::uint8_t> MatchAndDistance(std::string_view term) const override {
    return s_->dfa.MatchAndDistance(term);
  }

 private:
  std::shared_ptr<const FuzzyState> s_;
};

// Both edit-distance builders are made once per process, on first use.
const vesko::Result<tormel::levenshtein::LevenshteinAutomatonBuilder>& Builder(int distance) {
  // Function-local statics make the first use thread-safe, and the objects are never deleted, so
  // they remain usable during process exit. A failed build is kept as well, and every later call
  // gets the same error.
  static const auto* ed1 = new vesko::Result<tormel::levenshtein::LevenshteinAutomatonBuilder>([] {
    auto b = tormel::levenshtein::LevenshteinAutomatonBuilder::New(1, true);
    if (!b) return vesko::Result<tormel::levenshtein::LevenshteinAutomatonBuilder>(vesko::Fail(
                 fmt::format("levenshtein automaton ed1 builder err: {}", b.error().text())));
    return b;
  }());
  static const auto* ed2 = new vesko::Result<tormel::levenshtein::LevenshteinAutomatonBuilder>([] {
    auto b = tormel::levenshtein::LevenshteinAutomatonBuilder::New(2, true);
    if (!b) return vesko::Result<tormel::levenshtein::LevenshteinAutomatonBuilder>(vesko::Fail(
                 fmt::format("levenshtein automaton ed2 builder err: {}", b.error().text())));
    return b;
  }());
  // Any distance other than 1 selects the second builder, so callers check for 1 or 2 beforehand.
  return distance == 1 ? *ed1 : *ed2;
}

// Iterator without counts when the segment dictionary offers one.
std::unique_ptr<segment::DictionaryIterator> OmitCountIterator(segment::TermDictionary& d, const segment::Automaton* a,
                                                               const std::string* start, const std::string* end) {
  // Whether counts can be skipped is found out per dictionary at run time, so segments of
  // different kinds can be mixed in one search; the rest fall back to the ordinary iterator.
  if (auto* oc = dynamic_cast<segment::OmitCountDictionary*>(&d)) return oc->AutomatonIteratorOmitCount(a, start, end);
  return d.AutomatonIterator(a, start, end);
}

}  // namespace

namespace {

// Patterns of more than 1024 states (1 MiB) are compiled for each use, not kept.
tormel::regexp::RegexpCache& CompiledRegexps() {
  static tormel::regexp::RegexpCache* const compiled = new tormel::regexp::RegexpCache(128, 1024);
  return *compiled;
}

}  // namespace

vesko::Result<std::shared_ptr<const tormel::regexp::ParsedRegexp>> CompiledRegexp(std::string_view pattern) {
  return CompiledRegexps().Get(pattern);
}

void SetCompiledRegexpCacheCapacity(std::size_t patterns) { CompiledRegexps().SetCapacity(patterns); }
std::size_t CompiledRegexpCacheCapacity() { return CompiledRegexps().Capacity(); }
std::size_t CompiledRegexpCacheSize() { return CompiledRegexps().Size(); }

// Builds the automaton alone, without a snapshot, from the same shared builders that
// SnapshotFieldDictFuzzy uses.
vesko::Result<tormel::levenshtein::Dfa> FuzzyDfa(std::string_view term, int fuzziness) {
  if (fuzziness != 1 && fuzziness != 2) return vesko::Fail("fuzziness exceeds the max limit");
  const auto& builder = Builder(fuzziness);
  if (!builder) return vesko::Fail(builder.error());
  return builder->BuildDfa(term, static_cast<std::uint8_t>(fuzziness));
}

// Gives the smallest string above every string that starts with the prefix, for use as an
// exclusive upper bound. It raises the last byte that can be raised and cuts what follows: "ab"
// gives "ac", and "a\xFF\xFF" gives "b". No value means there is no upper bound.
std::optional<std::string> PrefixEnd(std::string_view prefix) {
  std::string out(prefix);
  for (std::size_t i = out.size(); i-- > 0;) {
    auto b = static_cast<unsigned char>(out[i]);
    if (b != 0xFF) {
      out[i] = static_cast<char>(b + 1);
      out.resize(i + 1);  // "b\xFF" ends at "c", not "c\0", which would admit "c"
      return out;
    }
  }
  return std::nullopt;  // empty, or only 0xFF bytes
}

// The opener is called once per segment, before this returns, with the segment's index. keep_alive
// must own whatever the iterators still point to after that.
vesko::Result<std::unique_ptr<SnapshotFieldDict>> SnapshotFieldDict::Open(const IndexSnapshot& snapshot,
                                                                          std::string_view field,
                                                                          const SegmentDictOpener& opener,
                                                                          bool contains_only,
                                                                          std::shared_ptr<const void> keep_alive) {
  const auto& segs = snapshot.Segments();
  struct Result1 {
    std::unique_ptr<segment::TermDictionary> dict;
    std::unique_ptr<segment::DictionaryIterator> itr;
    std::optional<vesko::Error> err;
  };
  std::vector<Result1> results(segs.size());
  // The body below writes only its own results slot and these atomic totals, so it does not depend
  // on the order in which segments are visited.
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::int64_t> terms{0};
  ForEachSegment(segs.size(), [&](std::size_t i) {
    auto d = segs[i]->Segment()->Dictionary(field);
    if (!d) {
      // An error is stored instead of ending the loop, so the remaining segments are still opened;
      // the one reported is the first in segment order.
      results[i].err = d.error();
      return;
    }
    if (const auto* rep = (*d)->DiskStats()) bytes += rep->BytesRead();
    terms += (*d)->Cardinality();
    // A contains-only caller passes an empty opener, which must not be called.
    if (contains_only) {
      results[i].dict = std::move(*d);
    } else {
      results[i].itr = opener(**d, i);
      results[i].dict = std::move(*d);  // the iterator may refer to it
    }
  });

  auto out = std::unique_ptr<SnapshotFieldDict>(new SnapshotFieldDict());
  out->keep_alive_ = std::move(keep_alive);
  std::optional<vesko::Error> first_err;
  for (auto& r : results) {
    if (r.err) {
      if (!first_err) first_err = std::move(r.err);
      continue;
    }
    if (contains_only) {
      out->cursors_.push_back(Cursor{std::move(r.dict), nullptr, nullptr});
      continue;
    }
    // A segment whose opener gave no iterator, or whose iterator is already at its end, gets no
    // cursor. The heap therefore holds only cursors with a current entry, which SiftDown relies on
    // when it reads curr.
    if (!r.itr) continue;
    auto e = r.itr->Next();
    if (!e) {
      if (!first_err) first_err = e.error();
      continue;
    }
    if (*e == nullptr) continue;
    out->cursors_.push_back(Cursor{std::move(r.dict), std::move(r.itr), *e});
  }
  // A sum of the segments' whole field dictionaries, whatever the opener selects: a term present
  // in two segments counts twice, and terms outside a range or pattern count as well.
  out->cardinality_ = terms.load();
  out->bytes_read_ = bytes.load();
  if (first_err) return vesko::Fail(std::move(*first_err));
  // Contains-only cursors have a null curr and so cannot be compared. Otherwise the heap is built
  // bottom-up from the last cursor that has a child: with 5 cursors, i is 1 and then 0.
  if (!contains_only) {
    for (std::size_t i = out->cursors_.size() / 2; i-- > 0;) out->SiftDown(i);
  }
  return out;
}

// Restores the heap below i, provided both subtrees are already heaps. With current terms "d",
// "b", "c" and i = 0, "b" is the smallest, so the first two swap and the order becomes "b", "d",
// "c".
void SnapshotFieldDict::SiftDown(std::size_t i) {
  const std::size_t n = cursors_.size();
  for (;;) {
    std::size_t smallest = i;
    const std::size_t l = 2 * i + 1;
    const std::size_t r = l + 1;
    if (l < n && cursors_[l].curr->Term < cursors_[smallest].curr->Term) smallest = l;
    if (r < n && cursors_[r].curr->Term < cursors_[smallest].curr->Term) smallest = r;
    if (smallest == i) return;
    std::swap(cursors_[i], cursors_[smallest]);
    i = smallest;
  }
}

// Needs a non-empty heap whose cursors have iterators. Only the root changes, so a single
// SiftDown(0) puts the heap in order again.
vesko::Status SnapshotFieldDict::AdvanceTop() {
  auto e = cursors_[0].itr->Next();
  if (!e) return vesko::Fail(e.error());
  if (*e != nullptr) {
    cursors_[0].curr = *e;
  } else {
    // An exhausted cursor is replaced by the last one, which keeps the array dense. If it was the
    // only cursor, the heap is now empty, hence the check below.
    std::swap(cursors_[0], cursors_.back());
    cursors_.pop_back();
  }
  if (!cursors_.empty()) SiftDown(0);
  return vesko::Ok();
}

// The returned pointer refers to entry_, which the next call overwrites, so callers must copy what
// they want to keep. Null marks the end, and a contains-only dictionary is at its end from the
// start.
vesko::Result<const korvi::DictEntry*> SnapshotFieldDict::Next() {
  if (cursors_.empty() || cursors_[0].itr == nullptr) return nullptr;
  const korvi::DictEntry& top = *cursors_[0].curr;
  // The term and count are copied out before AdvanceTop, which moves the iterator behind top on
  // and reorders the cursors.
  entry_.Term.assign(top.Term);
  entry_.Count = top.Count;
  // With a distance matcher set, the distance is worked out from the term itself and the segment's
  // own value is not used.
  entry_.EditDistance = distances_ ? distances_->MatchAndDistance(entry_.Term).second : top.EditDistance;
  VESKO_RETURN_IF_ERROR(AdvanceTop());
  // Equal terms from other segments surface at the root one after another, so this loop gathers
  // them all. "cat" with count 2 in one segment and 3 in another comes out once with 5.
  while (!cursors_.empty() && cursors_[0].curr->Term == entry_.Term) {
    entry_.Count += cursors_[0].curr->Count;
    VESKO_RETURN_IF_ERROR(AdvanceTop());
  }
  return &entry_;
}

// Asks the segments one by one and stops at the first that has the term; it uses the dictionaries,
// not the iterators or the heap.
vesko::Result<bool> SnapshotFieldDict::Contains(std::string_view term) {
  for (auto& c : cursors_) {
    if (!c.dict) continue;
    auto found = c.dict->Contains(term);
    if (found && *found) return true;
  }
  return false;
}

vesko::Result<std::unique_ptr<korvi::FieldDict>> SnapshotFieldDictAll(const IndexSnapshot& s, std::string_view field) {
  VESKO_ASSIGN_OR_RETURN(
      auto d, SnapshotFieldDict::Open(
                  s, field,
                  [](segment::TermDictionary& d, std::size_t) { return d.AutomatonIterator(nullptr, nullptr, nullptr); },
                  false));
  return std::unique_ptr<korvi::FieldDict>(std::move(d));
}

vesko::Result<std::unique_ptr<korvi::FieldDict>> SnapshotFieldDictRange(const IndexSnapshot& s, std::string_view field,
                                                                        std::string_view start, std::string_view end) {
  // Lives on the heap because the iterators receive the addresses of these strings; passing bounds
  // as keep_alive keeps them in place after this function returns.
  auto bounds = std::make_shared<std::pair<std::string, std::string>>(std::string(start), korvi::RangeEndBound(end));
  // An empty end means no upper bound and is passed on as a null pointer, not as an empty string.
  const bool has_end = !end.empty();
  VESKO_ASSIGN_OR_RETURN(auto d, SnapshotFieldDict::Open(
                                     s, field,
                                     [&](segment::TermDictionary& d, std::size_t) {
                                       return d.AutomatonIterator(nullptr, &bounds->first,
                                                                  has_end ? &bounds->second : nullptr);
                                     },
                                     false, bounds));
  return std::unique_ptr<korvi::FieldDict>(std::move(d));
}

vesko::Result<std::unique_ptr<korvi::FieldDict>> SnapshotFieldDictPrefix(const IndexSnapshot& s, std::string_view field,
                                                                         std::string_view prefix) {
  auto start = std::make_shared<std::pair<std::string, std::optional<std::string>>>(std::string(prefix),
                                                                                    PrefixEnd(prefix));
  VESKO_ASSIGN_OR_RETURN(auto d, SnapshotFieldDict::Open(
                                     s, field,
                                     [&](segment::TermDictionary& d, std::size_t) {
                                       return d.AutomatonIterator(
                                           nullptr, &start->first,
                                           start->second ? &*start->second : nullptr);
                                     },
                                     false, start));
  return std::unique_ptr<korvi::FieldDict>(std::move(d));
}

vesko::Result<std::pair<std::unique_ptr<korvi::FieldDict>, std::unique_ptr<korvi::RegexAutomaton>>>
SnapshotFieldDictRegexp(const IndexSnapshot& s, std::string_view field, std::string_view pattern,
                        const vesko::CancelToken* cancel) {
  auto state = std::make_shared<RegexpState>();
  std::unique_ptr<SnapshotFieldDict> d;
  if (auto substring = ParseSubstringPattern(pattern)) {
    // Every term of the field has to be looked at: a scan of each
    // segment's term table instead of a walk of every arc of its
    // dictionary.
    state->substring = std::move(*substring);
    // Kept for Matches, which compiles it if the scan cannot decide a term. It is set before Find
    // below, since Find is given Matches as a callback.
    state->pattern = std::string(pattern);
    const auto& segs = s.Segments();
    // One iterator per segment, at the segment's index. The opener further down moves each one out
    // by that index, so both loops must go over the same segment list.
    std::vector<std::unique_ptr<TermTableIterator>> found(segs.size());
    for (std::size_t i = 0; i < segs.size(); ++i) {
      auto build = [&]() -> vesko::Result<CachedDocs::TermTablePtr> {
        VESKO_ASSIGN_OR_RETURN(auto dict, segs[i]->Segment()->Dictionary(field));
        return SegmentTermTable::Build(*dict);
      };
      VESKO_ASSIGN_OR_RETURN(auto table, segs[i]->Cache()->TermTable(std::string(field), build));
      auto terms = table->Find(*state->substring, [&](std::string_view term) { return state->Matches(term); });
      // The iterator takes over the table as well as the list of matches, so the table stays
      // available while the matches are read.
      found[i] = std::make_unique<TermTableIterator>(std::move(table), std::move(terms));
    }
    VESKO_ASSIGN_OR_RETURN(d, SnapshotFieldDict::Open(
                                  s, field,
                                  [&](segment::TermDictionary&, std::size_t i)
                                      -> std::unique_ptr<segment::DictionaryIterator> { return std::move(found[i]); },
                                  false, state));
  } else {
    // A search builds the same automaton for every index and segment it
    // reads, and a typed query repeats its patterns search after search:
    // the compiled form depends on the pattern alone and is shared.
    VESKO_ASSIGN_OR_RETURN(state->parsed, CompiledRegexps().Get(pattern, cancel));
    // Set only after parsed is in place, as it takes the address of the automaton inside it.
    state->adapter.emplace(&state->parsed->automaton);
    // A literal prefix found in the pattern narrows the walk to terms between the two bounds;
    // without one the automaton is run over the whole field. Both bounds point into parsed, which
    // state keeps alive.
    const bool has_prefix = !state->parsed->prefix_start.empty();
    const std::string* start = has_prefix ? &state->parsed->prefix_start : nullptr;
    const std::string* end = has_prefix && state->parsed->prefix_end ? &*state->parsed->prefix_end : nullptr;
    const segment::Automaton* a = &*state->adapter;
    VESKO_ASSIGN_OR_RETURN(d, SnapshotFieldDict::Open(
                                  s, field,
                                  [&](segment::TermDictionary& d, std::size_t) {
                                    return OmitCountIterator(d, a, start, end);
                                  },
                                  false, state));
  }
  return std::make_pair(std::unique_ptr<korvi::FieldDict>(std::move(d)),
                        std::unique_ptr<korvi::RegexAutomaton>(std::make_unique<RegexAutomatonHandle>(state)));
}

vesko::Result<std::pair<std::unique_ptr<korvi::FieldDict>, std::unique_ptr<korvi::FuzzyAutomaton>>>
SnapshotFieldDictFuzzy(const IndexSnapshot& s, std::string_view field, std::string_view term, int fuzziness,
                       std::string_view prefix) {
  // Checked before Builder, which would treat any other number as 2.
  if (fuzziness != 1 && fuzziness != 2) return vesko::Fail("fuzziness exceeds the max limit");
  const auto& builder = Builder(fuzziness);
  if (!builder) return vesko::Fail(builder.error());
  VESKO_ASSIGN_OR_RETURN(auto dfa, builder->BuildDfa(term, static_cast<std::uint8_t>(fuzziness)));
  auto state = std::make_shared<FuzzyState>();
  state->dfa = std::move(dfa);
  state->adapter.emplace(&state->dfa);
  auto bounds = std::make_shared<std::pair<std::string, std::optional<std::string>>>(std::string(prefix),
                                                                                     PrefixEnd(prefix));
  const bool has_prefix = !prefix.empty();
  // The prefix only limits the range that is walked, while the automaton still judges the whole
  // term. Prefix "ab" gives the bounds "ab" and "ac".
  const std::string* start = has_prefix ? &bounds->first : nullptr;
  const std::string* end = has_prefix && bounds->second ? &*bounds->second : nullptr;
  const segment::Automaton* a = &*state->adapter;
  // Open accepts a single owner, but the iterators point into both the automaton state and the
  // bounds, so the two are bundled.
  auto keep = std::make_shared<std::pair<std::shared_ptr<FuzzyState>, decltype(bounds)>>(state, bounds);
  VESKO_ASSIGN_OR_RETURN(
      auto d, SnapshotFieldDict::Open(
                  s, field,
                  [&](segment::TermDictionary& d, std::size_t) { return OmitCountIterator(d, a, start, end); }, false,
                  keep));
  // Can be set after Open because distances are computed in Next, as each entry is returned.
  d->SetEditDistances(std::make_shared<FuzzyAutomatonHandle>(state));
  return std::make_pair(std::unique_ptr<korvi::FieldDict>(std::move(d)),
                        std::unique_ptr<korvi::FuzzyAutomaton>(std::make_unique<FuzzyAutomatonHandle>(state)));
}

vesko::Result<std::unique_ptr<korvi::FieldDictContains>> SnapshotFieldDictContains(const IndexSnapshot& s,
                                                                                   std::string_view field) {
  // No iterators are created, so the null opener is never called and no keep_alive is needed.
  VESKO_ASSIGN_OR_RETURN(auto d, SnapshotFieldDict::Open(s, field, nullptr, true));
  return std::unique_ptr<korvi::FieldDictContains>(std::move(d));
}

}  // namespace brenix
