// Term dictionaries of a snapshot: the dictionary of one field merged over
// every segment, and its range, prefix, regular-expression, edit-distance
// and membership variants.
#ifndef KORVI_INDEX_BRENIX_SNAPSHOT_DICT_H_
#define KORVI_INDEX_BRENIX_SNAPSHOT_DICT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "brenix_segment_api/segment.h"
#include "korvi_index_api/index.h"

namespace tormel::regexp {
struct ParsedRegexp;
}
namespace tormel::levenshtein {
class Dfa;
}

namespace brenix {

class IndexSnapshot;

// Runs fn(i) for every segment index i below n.
void ForEachSegment(std::size_t n, const std::function<void(std::size_t)>& fn);

// Opens the iterator a dictionary variant walks on one segment dictionary
// (of the snapshot's segment at the given index).
using SegmentDictOpener =
    std::function<std::unique_ptr<segment::DictionaryIterator>(segment::TermDictionary&, std::size_t)>;

// The merged dictionary: terms in ascending byte order, each once, with the
// document counts of all segments summed. Also answers membership tests
// when opened for them.
class SnapshotFieldDict final : public korvi::FieldDict, public korvi::FieldDictContains {
 public:
  // Opens the field's dictionary in every segment. With `contains_only` the
  // dictionaries are kept for Contains and Next yields nothing. `keep_alive`
  // is held for as long as the dictionary (the automaton the iterators
  // walk).
  static vesko::Result<std::unique_ptr<SnapshotFieldDict>> Open(const IndexSnapshot& snapshot, std::string_view field,
                                                                const SegmentDictOpener& opener, bool contains_only,
                                                                std::shared_ptr<const void> keep_alive = nullptr);

  vesko::Result<const korvi::DictEntry*> Next() override;
  // Entries then carry their distance from `automaton`'s query term. Segment
  // dictionaries walk their own copy of the automaton and need not report
  // the distance, so it is taken from the automaton itself.
  void SetEditDistances(std::shared_ptr<const korvi::FuzzyAutomaton> automaton) {
    distances_ = std::move(automaton);
  }
  std::int64_t Cardinality() const override { return cardinality_; }
  std::uint64_t BytesRead() const override { return bytes_read_; }
  vesko::Status Close() override { return vesko::Ok(); }
  // True when any segment holds the term; a segment's lookup error counts as
  // not found.
  vesko::Result<bool> Contains(std::string_view term) override;

 private:
  struct Cursor {
    std::unique_ptr<segment::TermDictionary> dict;
    std::unique_ptr<segment::DictionaryIterator> itr;
    const korvi::DictEntry* curr = nullptr;
  };
  // Moves the smallest cursor on, fixing or shrinking the heap.
  vesko::Status AdvanceTop();
  void SiftDown(std::size_t i);

  std::shared_ptr<const void> keep_alive_;
  std::shared_ptr<const korvi::FuzzyAutomaton> distances_;
  std::int64_t cardinality_ = 0;
  std::uint64_t bytes_read_ = 0;
  std::vector<Cursor> cursors_;  // a min-heap by current term, except for membership dictionaries
  korvi::DictEntry entry_;
};

// The exclusive end of the keys starting with `prefix`: the prefix raised by
// one as a big-endian number, cut after the byte that absorbed the carry;
// none for an empty prefix or one made only of 0xFF bytes.
std::optional<std::string> PrefixEnd(std::string_view prefix);

// The compiled form of a regular expression, from the cache that every
// lookup by pattern shares (the pattern alone decides it).
vesko::Result<std::shared_ptr<const tormel::regexp::ParsedRegexp>> CompiledRegexp(std::string_view pattern);
// How many compiled patterns that cache keeps (128 until set; 0 keeps
// none), and how many it holds now.
void SetCompiledRegexpCacheCapacity(std::size_t patterns);
std::size_t CompiledRegexpCacheCapacity();
std::size_t CompiledRegexpCacheSize();
// The edit-distance automaton of `term`; "fuzziness exceeds the max limit"
// for a fuzziness other than 1 or 2.
vesko::Result<tormel::levenshtein::Dfa> FuzzyDfa(std::string_view term, int fuzziness);

vesko::Result<std::unique_ptr<korvi::FieldDict>> SnapshotFieldDictAll(const IndexSnapshot& s, std::string_view field);
vesko::Result<std::unique_ptr<korvi::FieldDict>> SnapshotFieldDictRange(const IndexSnapshot& s, std::string_view field,
                                                                        std::string_view start, std::string_view end);
vesko::Result<std::unique_ptr<korvi::FieldDict>> SnapshotFieldDictPrefix(const IndexSnapshot& s, std::string_view field,
                                                                         std::string_view prefix);
vesko::Result<std::pair<std::unique_ptr<korvi::FieldDict>, std::unique_ptr<korvi::RegexAutomaton>>>
SnapshotFieldDictRegexp(const IndexSnapshot& s, std::string_view field, std::string_view pattern,
                        const vesko::CancelToken* cancel = nullptr);
// "fuzziness exceeds the max limit" for a fuzziness other than 1 or 2.
vesko::Result<std::pair<std::unique_ptr<korvi::FieldDict>, std::unique_ptr<korvi::FuzzyAutomaton>>>
SnapshotFieldDictFuzzy(const IndexSnapshot& s, std::string_view field, std::string_view term, int fuzziness,
                       std::string_view prefix);
vesko::Result<std::unique_ptr<korvi::FieldDictContains>> SnapshotFieldDictContains(const IndexSnapshot& s,
                                                                                   std::string_view field);

}  // namespace brenix

#endif  // KORVI_INDEX_BRENIX_SNAPSHOT_DICT_H_
