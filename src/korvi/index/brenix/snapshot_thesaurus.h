// What a snapshot reads besides terms and documents: the synonyms of its
// thesauri for search expansion, the ancestors of nested documents, and the
// most frequent terms of a field.
#ifndef KORVI_INDEX_BRENIX_SNAPSHOT_THESAURUS_H_
#define KORVI_INDEX_BRENIX_SNAPSHOT_THESAURUS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "brenix_segment_api/segment.h"
#include "korvi_index_api/index.h"

namespace brenix {

class IndexSnapshot;

// The synonyms of one term in one thesaurus, segment after segment; a
// synonym defined in several segments (or by several documents) comes back
// once for each. Synonyms of deleted documents are left out.
class SnapshotThesaurusTermReader final : public korvi::ThesaurusTermReader {
 public:
  static vesko::Result<std::unique_ptr<SnapshotThesaurusTermReader>> Open(const IndexSnapshot& snapshot,
                                                                         std::string_view name, std::string_view term);
  vesko::Status Close() override { return vesko::Ok(); }
  vesko::Result<std::optional<std::string>> Next() override;
  std::size_t Size() const override;

 private:
  std::string name_;
  std::vector<std::unique_ptr<segment::Thesaurus>> thesauri_;
  std::vector<std::unique_ptr<segment::SynonymsList>> postings_;
  std::vector<std::unique_ptr<segment::SynonymsIterator>> iterators_;
  std::size_t segment_offset_ = 0;
};

// Opens the key iterator a keys variant walks on one segment's thesaurus.
using ThesaurusKeysOpener = std::function<std::unique_ptr<segment::ThesaurusIterator>(segment::Thesaurus&)>;

// The keys of one thesaurus over every segment, each once, in ascending byte
// order.
class SnapshotThesaurusKeys final : public korvi::ThesaurusKeys {
 public:
  // Visits the segments in order on the calling thread. `keep_alive` is held
  // as long as the keys (the automaton the iterators walk).
  static vesko::Result<std::unique_ptr<SnapshotThesaurusKeys>> Open(const IndexSnapshot& snapshot,
                                                                  std::string_view name,
                                                                  const ThesaurusKeysOpener& opener,
                                                                  std::shared_ptr<const void> keep_alive = nullptr);
  vesko::Status Close() override { return vesko::Ok(); }
  vesko::Result<const korvi::ThesaurusEntry*> Next() override;
  // Whether the thesaurus of any segment that had keys in range holds `key`;
  // their lookup errors count as not held.
  vesko::Result<bool> Contains(std::string_view key);

 private:
  struct Cursor {
    segment::Thesaurus* thes;
    std::unique_ptr<segment::ThesaurusIterator> itr;
    const korvi::ThesaurusEntry* curr;
  };
  vesko::Status AdvanceTop();
  void SiftDown(std::size_t i);

  std::shared_ptr<const void> keep_alive_;
  std::vector<std::unique_ptr<segment::Thesaurus>> thesauri_;
  std::vector<Cursor> cursors_;  // a min-heap by current key
  korvi::ThesaurusEntry entry_;
};

vesko::Result<std::unique_ptr<korvi::ThesaurusKeys>> SnapshotThesaurusKeysAll(const IndexSnapshot& s,
                                                                             std::string_view name);
vesko::Result<std::unique_ptr<korvi::ThesaurusKeys>> SnapshotThesaurusKeysPrefix(const IndexSnapshot& s,
                                                                                std::string_view name,
                                                                                std::string_view prefix);
vesko::Result<std::unique_ptr<korvi::ThesaurusKeys>> SnapshotThesaurusKeysRegexp(const IndexSnapshot& s,
                                                                                std::string_view name,
                                                                                std::string_view pattern);
vesko::Result<std::unique_ptr<korvi::ThesaurusKeys>> SnapshotThesaurusKeysFuzzy(const IndexSnapshot& s,
                                                                               std::string_view name,
                                                                               std::string_view term, int fuzziness,
                                                                               std::string_view prefix);

// The document itself and its ancestors up to its top-level document, as
// index-wide numbers, appended to `buffer` (whose earlier entries are moved
// by the segment's offset too).
vesko::Result<std::vector<korvi::AncestorID>> SnapshotAncestors(const IndexSnapshot& s, korvi::IndexInternalID id,
                                                                std::vector<korvi::AncestorID> buffer);

// The `limit` terms of `field` with the most documents (the fewest when
// not `descending`), ties in ascending byte order.
vesko::Result<std::vector<korvi::TermFreq>> SnapshotTermFrequencies(const IndexSnapshot& s, std::string_view field,
                                                                    int limit, bool descending);

}  // namespace brenix

#endif  // KORVI_INDEX_BRENIX_SNAPSHOT_THESAURUS_H_
