// An in-memory reference index for tests, benchmarks and differential
// checks: it implements the index-side reader interfaces plainly (sorted
// vectors, binary search) so that its answers are easy to trust.
//
// Build documents with ReferenceIndex, then take a Reader() snapshot; later
// changes to the builder do not affect snapshots already taken.
//
//   korvi::testing::ReferenceIndex index;
//   index.AddDocument("a").AddTokens("body", {"quick", "brown", "fox"});
//   index.AddDocument("b").AddTermFreq("body", "fox", 3).SetFieldLength("body", 9);
//   auto reader = index.Reader();
//
// Numbering: documents get internal ids 0, 1, 2, ... in insertion order of
// the top-level documents; nested children are numbered right after their
// root (depth first) and before the next root. Deleted documents keep their
// numbers but vanish from every cursor, dictionary and count.
//
// The reserved field "_id" holds every document's external id as a term
// (frequency 1, norm 1) and as a stored text field.
#ifndef KORVI_TESTING_REFERENCE_INDEX_H_
#define KORVI_TESTING_REFERENCE_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "korvi_index_api/index.h"

namespace korvi::testing {

// One occurrence of a term in a document's field.
struct Occurrence {
  std::uint64_t Pos = 0;  // from 1
  std::uint64_t Start = 0;
  std::uint64_t End = 0;
  std::vector<std::uint64_t> ArrayPositions;
  // The field the text came from, for composite fields such as "_all";
  // empty means the field itself.
  std::string SourceField;
};

// Which optional reader capabilities the snapshots offer.
struct ReferenceCapabilities {
  bool bm25 = true;          // BM25Reader
  bool nested = true;        // NestedReader
  bool contains = true;      // IndexReaderContains
  bool optimizable = false;  // term field readers are korvi::Optimizable
};

class ReferenceIndex;

// Adds content to one document. Valid while its ReferenceIndex lives.
class DocBuilder {
 public:
  // Tokens at consecutive positions continuing the field's last position
  // (from 1), with byte offsets as if the tokens were joined by single
  // spaces. Each token adds one to the field length.
  DocBuilder& AddTokens(std::string_view field, std::initializer_list<std::string_view> tokens,
                        std::vector<std::uint64_t> array_positions = {});
  DocBuilder& AddTokens(std::string_view field, std::span<const std::string> tokens,
                        std::vector<std::uint64_t> array_positions = {});
  // Splits `text` on spaces and adds the pieces as tokens.
  DocBuilder& AddText(std::string_view field, std::string_view text);
  // One occurrence with explicit location; adds one to the field length.
  DocBuilder& AddTerm(std::string_view field, std::string_view term, Occurrence occurrence);
  // `freq` occurrences without locations; adds `freq` to the field length.
  DocBuilder& AddTermFreq(std::string_view field, std::string_view term, std::uint64_t freq);
  // Overrides the length the field's norm is computed from.
  DocBuilder& SetFieldLength(std::string_view field, std::uint64_t length);
  DocBuilder& AddDocValue(std::string_view field, std::string_view term);
  // A stored field; `type` is the one-letter kind code ('t', 'n', 'd', 'b',
  // 'i'); `value` is the stored form.
  DocBuilder& Store(std::string_view field, std::string_view value, char type = 't',
                    std::vector<std::uint64_t> array_positions = {});
  // A nested child document.
  DocBuilder AddChild(std::string id);

  // The builder's document number in insertion order (not the internal id).
  std::size_t slot() const { return slot_; }

 private:
  friend class ReferenceIndex;
  DocBuilder(ReferenceIndex* index, std::size_t slot) : index_(index), slot_(slot) {}
  ReferenceIndex* index_;
  std::size_t slot_;
};

struct ReferenceSnapshot;

class ReferenceIndex {
 public:
  ReferenceIndex() = default;
  explicit ReferenceIndex(ReferenceCapabilities caps) : caps_(caps) {}
  ReferenceIndex(const ReferenceIndex&) = delete;
  ReferenceIndex& operator=(const ReferenceIndex&) = delete;
  ReferenceIndex(ReferenceIndex&&) = default;
  ReferenceIndex& operator=(ReferenceIndex&&) = default;
  ~ReferenceIndex();

  // A new top-level document. Ids should be unique; a later document with
  // the same id replaces the earlier one in id lookups.
  DocBuilder AddDocument(std::string id);
  // Deletes a document (with its nested children). False when unknown.
  bool Delete(std::string_view id);
  void SetInternal(std::string key, std::string value);
  void SetCapabilities(ReferenceCapabilities caps) { caps_ = caps; }
  const ReferenceCapabilities& capabilities() const { return caps_; }

  // A snapshot of the current content.
  std::unique_ptr<korvi::IndexReader> Reader();

  // The internal id a document has in snapshots (the builder's numbering).
  korvi::IndexInternalID InternalIDOf(std::string_view id);

  // Number of documents added (top-level and nested), deleted ones included.
  std::size_t size() const { return docs_.size(); }

 private:
  friend class DocBuilder;
  struct TermEntry {
    std::string field;
    std::string term;
    std::uint64_t freq = 0;
    std::vector<Occurrence> occurrences;
  };
  struct FieldLength {
    std::string field;
    std::uint64_t length = 0;
    std::uint64_t last_pos = 0;
    std::uint64_t last_end = 0;
    bool overridden = false;
  };
  struct StoredValue {
    std::string field;
    std::string value;
    char type = 't';
    std::vector<std::uint64_t> array_positions;
  };
  struct Doc {
    std::string id;
    std::optional<std::size_t> parent;
    std::vector<std::size_t> children;
    bool deleted = false;
    std::vector<TermEntry> terms;
    std::vector<FieldLength> lengths;
    std::vector<StoredValue> stored;
    std::vector<std::pair<std::string, std::string>> doc_values;
  };

  Doc& doc(std::size_t slot) { return docs_[slot]; }
  TermEntry& Term(Doc& d, std::string_view field, std::string_view term);
  FieldLength& Length(Doc& d, std::string_view field);
  std::size_t NewDoc(std::string id, std::optional<std::size_t> parent);
  void Touch() { snapshot_.reset(); }
  std::shared_ptr<const ReferenceSnapshot> Snapshot();

  ReferenceCapabilities caps_;
  std::vector<Doc> docs_;
  std::vector<std::size_t> roots_;
  std::map<std::string, std::string, std::less<>> internal_;
  std::shared_ptr<const ReferenceSnapshot> snapshot_;
};

// A random corpus for property tests: `docs` documents "d0", "d1", ... whose
// field `field` holds 1 to `max_tokens` tokens drawn from the vocabulary
// "t0" .. "t<vocabulary-1>" with a skewed distribution (low numbers are more
// frequent), each at its position with offsets. With `nested_every` > 0,
// every such document also gets one nested child "d<i>.c" with one token.
struct RandomIndexOptions {
  std::uint64_t seed = 1;
  int docs = 100;
  int vocabulary = 20;
  int max_tokens = 8;
  std::string field = "f";
  int nested_every = 0;
  ReferenceCapabilities capabilities;
};
ReferenceIndex RandomIndex(const RandomIndexOptions& options);

}  // namespace korvi::testing

#endif  // KORVI_TESTING_REFERENCE_INDEX_H_
