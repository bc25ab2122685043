/*
 * Answers thesaurus, ancestor and term-frequency questions for a whole snapshot by asking its
 * segments and joining the results. Synonyms of a term are read segment after segment, while
 * thesaurus keys are merged through a min-heap of cursors, so that they come out in order and
 * without repeats. The key listings differ only in the opener they pass, which picks an automaton
 * and bounds for a segment's iterator; what those point to is kept alive by the merged listing.
 * The SnapshotReader methods at the end check that the reader is open and then forward to these
 * functions.
 */
#include "korvi/index/brenix/snapshot_thesaurus.h"

#include <algorithm>

#include <fmt/format.h>

#include "korvi/index/brenix/snapshot.h"
#include "korvi/index/brenix/snapshot_dict.h"
#include "korvi/index/brenix/stats.h"
#include "tormel/levenshtein/levenshtein.h"
#include "tormel/regexp/regexp.h"

namespace brenix {
namespace {

// Lets segment thesauri walk one of our automata.
class ThesaurusKeysAutomaton final : public segment::Automaton {
 public:
  // Keeps only the pointer, so the automaton must outlive this adapter and stay at the same
  // address. States are narrowed to int and have to fit in one.
  explicit ThesaurusKeysAutomaton(const tormel::Automaton* a) : a_(a) {}
  int Start() const override { return static_cast<int>(a_->Start()); }
  int Accept(int state, std::uint8_t byte) const override { return static_cast<int>(a_->Accept(state, byte)); }
  bool IsMatch(int state) const override { return a_->IsMatch(state); }
  bool CanMatch(int state) const override { return a_->CanMatch(state); }
  bool WillAlwaysMatch(int state) const override { return a_->WillAlwaysMatch(state); }

 private:
  const tormel::Automaton* a_;
};

}  // namespace

// ---- Synonyms of a term ----

vesko::Result<std::unique_ptr<SnapshotThesaurusTermReader>> SnapshotThesaurusTermReader::Open(
    const IndexSnapshot& snapshot, std::string_view name, std::string_view term) {
  auto r = std::make_unique<SnapshotThesaurusTermReader>();
  r->name_.assign(name);
  const auto& segs = snapshot.Segments();
  // One slot per segment in all three vectors; a segment without thesaurus support leaves its
  // slots null, and Next and Size skip them.
  r->thesauri_.resize(segs.size());
  r->postings_.resize(segs.size());
  r->iterators_.resize(segs.size());
  for (std::size_t i = 0; i < segs.size(); ++i) {
    auto* ts = dynamic_cast<segment::ThesaurusSegment*>(segs[i]->Segment().get());
    if (ts == nullptr) continue;
    VESKO_ASSIGN_OR_RETURN(r->thesauri_[i], ts->Thesaurus(name));
    // The segment's deleted documents are passed along for the list to take into account; the null
    // means there is no earlier list to reuse.
    VESKO_ASSIGN_OR_RETURN(r->postings_[i], r->thesauri_[i]->SynonymsList(term, segs[i]->Deleted(), nullptr));
    r->iterators_[i] = r->postings_[i]->Iterator(nullptr);
  }
  return r;
}

vesko::Result<std::optional<std::string>> SnapshotThesaurusTermReader::Next() {
  // Results come in segment order without merging, so a synonym held by two segments is returned
  // twice. The offset moves on only when an iterator is used up, so each call resumes where the
  // last one stopped.
  for (; segment_offset_ < iterators_.size(); ++segment_offset_) {
    auto& it = iterators_[segment_offset_];
    if (!it) continue;
    VESKO_ASSIGN_OR_RETURN(const segment::Synonym* s, it->Next());
    // Copied into a string, so the result stays valid whatever the iterator does next.
    if (s != nullptr) return std::optional<std::string>(std::string(s->Term()));
  }
  // An empty optional marks the end, and further calls return it again.
  return std::optional<std::string>();
}

// An estimate from the object, the name and what the lists and iterators report; the thesauri
// themselves are not counted.
std::size_t SnapshotThesaurusTermReader::Size() const {
  std::size_t n = sizeof(SnapshotThesaurusTermReader) + sizeof(void*) + name_.size() + sizeof(std::string);
  for (const auto& p : postings_) {
    if (p) n += p->Size();
  }
  for (const auto& i : iterators_) {
    if (i) n += i->Size();
  }
  return n;
}

// ---- Keys of a thesaurus ----

vesko::Result<std::unique_ptr<SnapshotThesaurusKeys>> SnapshotThesaurusKeys::Open(const IndexSnapshot& snapshot,
                                                                                std::string_view name,
                                                                                const ThesaurusKeysOpener& opener,
                                                                                std::shared_ptr<const void> keep_alive) {
  auto out = std::make_unique<SnapshotThesaurusKeys>();
  // Holds whatever the opener's iterators point to, such as bounds or an automaton, for as long as
  // the listing lives.
  out->keep_alive_ = std::move(keep_alive);
  std::optional<vesko::Error> err;
  // In order on the calling thread, as the field dictionaries do: opening a
  // thesaurus costs far less than a thread would.
  for (const auto& seg : snapshot.Segments()) {
    auto* ts = dynamic_cast<segment::ThesaurusSegment*>(seg->Segment().get());
    if (ts == nullptr) continue;
    auto thes = ts->Thesaurus(name);
    if (!thes) {
      // Only the first error is kept. The remaining segments are still opened, and the whole call
      // fails after the loop.
      if (!err) err = thes.error();
      continue;
    }
    auto itr = opener(**thes);
    // Cursors are read one entry ahead, because the heap compares the current entries and needs a
    // non-null one in each cursor.
    auto first = itr->Next();
    if (!first) {
      if (!err) err = first.error();
      continue;
    }
    // A segment with no key in the asked range gets no cursor, and its thesaurus is not kept for
    // Contains either.
    if (*first == nullptr) continue;
    // The raw pointer is taken before the owner moves into thesauri_ on the next line; the
    // thesaurus itself does not move.
    out->cursors_.push_back(Cursor{thes->get(), std::move(itr), *first});
    out->thesauri_.push_back(std::move(*thes));
  }
  if (err) return vesko::Fail(*err);
  // Builds the heap from the last parent up to the root. With 5 cursors it sifts index 1, then 0;
  // with none or one there is nothing to do.
  for (std::size_t i = out->cursors_.size() / 2; i-- > 0;) out->SiftDown(i);
  return out;
}

// Restores the min-heap below index i, provided both subtrees are already in order. Keys m, c, f
// become c, m, f: the root swaps with its smaller child, and the walk goes on from that child's
// place.
void SnapshotThesaurusKeys::SiftDown(std::size_t i) {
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

// Moves the cursor with the smallest key one entry on and restores the heap. Needs at least one
// cursor; on a read error the heap is left as it was.
vesko::Status SnapshotThesaurusKeys::AdvanceTop() {
  auto e = cursors_[0].itr->Next();
  if (!e) return vesko::Fail(e.error());
  if (*e != nullptr) {
    cursors_[0].curr = *e;
  } else {
    // A used-up cursor trades places with the last one and is dropped, which keeps the array
    // dense. With a single cursor this is a harmless swap with itself and leaves the heap empty.
    std::swap(cursors_[0], cursors_.back());
    cursors_.pop_back();
  }
  // Only the root has changed, so one sift is enough.
  if (!cursors_.empty()) SiftDown(0);
  return vesko::Ok();
}

// Returns each key once although several segments may hold it. With heads car, car, dog it returns
// car, moves both cursors past it and leaves the next smallest key on top. The pointer is to
// entry_, which the next call overwrites; null marks the end.
vesko::Result<const korvi::ThesaurusEntry*> SnapshotThesaurusKeys::Next() {
  if (cursors_.empty()) return nullptr;
  // Copied before the cursor moves, since the iterator may reuse its entry.
  entry_.Term.assign(cursors_[0].curr->Term);
  VESKO_RETURN_IF_ERROR(AdvanceTop());
  while (!cursors_.empty() && cursors_[0].curr->Term == entry_.Term) VESKO_RETURN_IF_ERROR(AdvanceTop());
  return &entry_;
}

// Asks the thesauri directly rather than the cursors, so it works at any point of the listing and
// does not disturb it.
vesko::Result<bool> SnapshotThesaurusKeys::Contains(std::string_view key) {
  for (auto& t : thesauri_) {
    auto found = t->Contains(key);
    if (found && *found) return true;
  }
  return false;
}

vesko::Result<std::unique_ptr<korvi::ThesaurusKeys>> SnapshotThesaurusKeysAll(const IndexSnapshot& s,
                                                                             std::string_view name) {
  // No automaton and no bounds: the listing covers all keys.
  VESKO_ASSIGN_OR_RETURN(auto k, SnapshotThesaurusKeys::Open(s, name, [](segment::Thesaurus& t) {
                           return t.AutomatonIterator(nullptr, nullptr, nullptr);
                         }));
  return std::unique_ptr<korvi::ThesaurusKeys>(std::move(k));
}

vesko::Result<std::unique_ptr<korvi::ThesaurusKeys>> SnapshotThesaurusKeysPrefix(const IndexSnapshot& s,
                                                                                std::string_view name,
                                                                                std::string_view prefix) {
  // Shared, because the segment iterators are given pointers to these strings. Passing it as the
  // keep-alive lets the strings outlive this function.
  auto bounds = std::make_shared<std::pair<std::string, std::optional<std::string>>>(std::string(prefix),
                                                                                     PrefixEnd(prefix));
  VESKO_ASSIGN_OR_RETURN(auto k, SnapshotThesaurusKeys::Open(
                                     s, name,
                                     [&](segment::Thesaurus& t) {
                                       // If the prefix has no end bound, a null leaves the range
                                       // open at the top.
                                       return t.AutomatonIterator(nullptr, &bounds->first,
                                                                  bounds->second ? &*bounds->second : nullptr);
                                     },
                                     bounds));
  return std::unique_ptr<korvi::ThesaurusKeys>(std::move(k));
}

vesko::Result<std::unique_ptr<korvi::ThesaurusKeys>> SnapshotThesaurusKeysRegexp(const IndexSnapshot& s,
                                                                                std::string_view name,
                                                                                std::string_view pattern) {
  // Keeps the parsed pattern next to the adapter that points into it, so both live as long as the
  // listing.
  struct State {
    std::shared_ptr<const tormel::regexp::ParsedRegexp> parsed;
    std::optional<ThesaurusKeysAutomaton> adapter;
  };
  auto state = std::make_shared<State>();
  VESKO_ASSIGN_OR_RETURN(state->parsed, CompiledRegexp(pattern));
  // Built only after parsed is set, since it takes the address of the automaton inside.
  state->adapter.emplace(&state->parsed->automaton);
  // A pattern without a fixed beginning gets no bounds, and the automaton alone decides. Otherwise
  // the bounds narrow the range of keys on which the automaton is run.
  const bool has_prefix = !state->parsed->prefix_start.empty();
  const std::string* start = has_prefix ? &state->parsed->prefix_start : nullptr;
  const std::string* end = has_prefix && state->parsed->prefix_end ? &*state->parsed->prefix_end : nullptr;
  VESKO_ASSIGN_OR_RETURN(auto k, SnapshotThesaurusKeys::Open(
                                     s, name,
                                     [&](segment::Thesaurus& t) {
                                       return t.AutomatonIterator(&*state->adapter, start, end);
                                     },
                                     state));
  return std::unique_ptr<korvi::ThesaurusKeys>(std::move(k));
}

vesko::Result<std::unique_ptr<korvi::ThesaurusKeys>> SnapshotThesaurusKeysFuzzy(const IndexSnapshot& s,
                                                                               std::string_view name,
                                                                               std::string_view term, int fuzziness,
                                                                               std::string_view prefix) {
  struct State {
    tormel::levenshtein::Dfa dfa;
    std::optional<ThesaurusKeysAutomaton> adapter;
    std::string start;
    std::optional<std::string> end;
  };
  // Built first, so a term or fuzziness it rejects fails before anything else is set up.
  VESKO_ASSIGN_OR_RETURN(auto dfa, FuzzyDfa(term, fuzziness));
  auto state = std::make_shared<State>(State{std::move(dfa), std::nullopt, std::string(prefix), PrefixEnd(prefix)});
  // The adapter must be bound to the automaton in its final place. Binding it to the local dfa
  // before the move would leave it pointing at an object that ends with this function.
  state->adapter.emplace(&state->dfa);
  // With an empty prefix both bounds are null, whatever state->end holds. With one, keys must lie
  // within the bounds and also match the automaton.
  const bool has_prefix = !prefix.empty();
  const std::string* start = has_prefix ? &state->start : nullptr;
  const std::string* end = has_prefix && state->end ? &*state->end : nullptr;
  VESKO_ASSIGN_OR_RETURN(auto k, SnapshotThesaurusKeys::Open(
                                     s, name,
                                     [&](segment::Thesaurus& t) {
                                       return t.AutomatonIterator(&*state->adapter, start, end);
                                     },
                                     state));
  return std::unique_ptr<korvi::ThesaurusKeys>(std::move(k));
}

// ---- Nested documents ----

vesko::Result<std::vector<korvi::AncestorID>> SnapshotAncestors(const IndexSnapshot& s, korvi::IndexInternalID id,
                                                                std::vector<korvi::AncestorID> buffer) {
  const auto& segs = s.Segments();
  auto [i, local] = s.SegmentIndexAndLocalDocNumFromGlobal(id.Value());
  if (i >= segs.size()) return vesko::Fail(fmt::format("document number {} not found", id.Value()));
  // Only segments with nested documents know of ancestors. In others the document itself is the
  // single entry.
  if (auto* ns = dynamic_cast<segment::NestedSegment*>(segs[i]->Segment().get())) {
    buffer = ns->Ancestors(local, std::move(buffer));
  } else {
    buffer.emplace_back(local);
  }
  const std::uint64_t offset = s.Offsets()[i];
  // Turns segment numbers into global ids: with offset 100, entries 7 and 5 become 107 and 105.
  // The shift applies to the whole buffer, so a caller should pass it in empty and use it only to
  // lend storage.
  for (auto& a : buffer) a = a.Add(offset);
  return buffer;
}

// ---- Term frequencies ----

vesko::Result<std::vector<korvi::TermFreq>> SnapshotTermFrequencies(const IndexSnapshot& s, std::string_view field,
                                                                    int limit, bool descending) {
  std::vector<korvi::TermFreq> out;
  // Comes before the limit check, so a snapshot without segments gives an empty result even for a
  // limit of 0.
  if (s.Segments().empty()) return out;
  if (limit <= 0) return vesko::Fail("limit must be positive");
  auto dict = SnapshotFieldDictAll(s, field);
  if (!dict) {
    return vesko::Fail(fmt::format("failed to get field dictionary for field {}: {}", field, dict.error().text()));
  }
  // The dictionary has to be read to its end, because the term with the winning frequency may come
  // last.
  for (;;) {
    auto e = (*dict)->Next();
    if (!e) {
      (void)(*dict)->Close();
      return vesko::Fail(fmt::format("error iterating field dictionary: {}", e.error().text()));
    }
    if (*e == nullptr) break;
    // Copies term and count, as the entry is not kept past the next step.
    out.push_back(korvi::TermFreq{(*e)->Term, (*e)->Count});
  }
  (void)(*dict)->Close();
  // Ties are ordered by term, ascending in both directions, which makes the result repeatable. For
  // a:3, b:5, c:3, descending gives b, a, c and ascending gives a, c, b.
  std::sort(out.begin(), out.end(), [descending](const korvi::TermFreq& a, const korvi::TermFreq& b) {
    if (a.Frequency != b.Frequency) return descending ? a.Frequency > b.Frequency : a.Frequency < b.Frequency;
    return a.Term < b.Term;
  });
  // The cast cannot go wrong, as the limit is known to be positive here. Cutting after the sort
  // keeps the first entries of the chosen order.
  if (out.size() > static_cast<std::size_t>(limit)) out.resize(static_cast<std::size_t>(limit));
  return out;
}

}  // namespace brenix

namespace brenix {

void IndexSnapshot::UpdateSynonymSearchCount(std::uint64_t count) const {
  // A snapshot without a parent has no statistics to add to.
  if (parent_) Add(parent_->stats.TotSynonymSearches, count);
}

vesko::Result<std::unique_ptr<korvi::ThesaurusKeys>> SnapshotReader::ThesaurusKeys(std::string_view name) {
  // Has to come before ref_ is dereferenced, here and in the methods below; a closed reader
  // returns the error instead.
  VESKO_RETURN_IF_ERROR(CheckOpen());
  return SnapshotThesaurusKeysAll(*ref_, name);
}

vesko::Result<std::unique_ptr<korvi::ThesaurusKeys>> SnapshotReader::ThesaurusKeysFuzzy(std::string_view name,
                                                                                       std::string_view term,
                                                                                       int fuzziness,
                                                                                       std::string_view prefix) {
  VESKO_RETURN_IF_ERROR(CheckOpen());
  return SnapshotThesaurusKeysFuzzy(*ref_, name, term, fuzziness, prefix);
}

vesko::Result<std::unique_ptr<korvi::ThesaurusKeys>> SnapshotReader::ThesaurusKeysPrefix(std::string_view name,
                                                                                        std::string_view prefix) {
  VESKO_RETURN_IF_ERROR(CheckOpen());
  return SnapshotThesaurusKeysPrefix(*ref_, name, prefix);
}

vesko::Result<std::unique_ptr<korvi::ThesaurusKeys>> SnapshotReader::ThesaurusKeysRegexp(std::string_view name,
                                                                                        std::string_view pattern) {
  VESKO_RETURN_IF_ERROR(CheckOpen());
  return SnapshotThesaurusKeysRegexp(*ref_, name, pattern);
}

// The search context is ignored, so reading synonyms through this path reports no bytes to the
// search's callbacks.
vesko::Result<std::unique_ptr<korvi::ThesaurusTermReader>> SnapshotReader::ThesaurusTermReader(
    const korvi::SearchContext* /*context*/, std::string_view name, std::string_view term) {
  VESKO_RETURN_IF_ERROR(CheckOpen());
  VESKO_ASSIGN_OR_RETURN(auto r, SnapshotThesaurusTermReader::Open(*ref_, name, term));
  // The concrete reader is converted to its interface type by hand, since it has to be moved into
  // the result.
  return std::unique_ptr<korvi::ThesaurusTermReader>(std::move(r));
}

vesko::Result<std::vector<korvi::AncestorID>> SnapshotReader::Ancestors(korvi::IndexInternalID id,
                                                                        std::vector<korvi::AncestorID> buffer) {
  VESKO_RETURN_IF_ERROR(CheckOpen());
  // The buffer is moved through, so its storage can be reused for the answer.
  return SnapshotAncestors(*ref_, id, std::move(buffer));
}

vesko::Result<std::vector<korvi::TermFreq>> SnapshotReader::TermFrequencies(std::string_view field, int limit,
                                                                            bool descending) {
  VESKO_RETURN_IF_ERROR(CheckOpen());
  return SnapshotTermFrequencies(*ref_, field, limit, descending);
}

}  // namespace brenix
