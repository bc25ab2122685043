// The inverted text section (type 0): per field the postings of every term,
// the term dictionary and the doc values.
#ifndef DRUX_V17_INVERTED_H_
#define DRUX_V17_INVERTED_H_

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/prefetch.h"
#include "brenix_segment_api/segment.h"
#include "drux/v17/chunk.h"
#include "drux/v17/section.h"
#include "tormel/builder.h"

namespace drux::v17 {

// The numbers of a build's fields, by the place of each field in its
// document, for a pass over the documents. The documents of a batch mostly
// have the same fields in the same order, so the number of the field at the
// same place of the previous document is tried first, by comparing names,
// before the name is looked up. `names` are the build's fields by number,
// each name once.
class FieldNumbersByPlace {
 public:
  explicit FieldNumbersByPlace(const std::vector<std::string>& names) : names_(&names) {}
  void StartDocument() { place_ = 0; }
  // The number of `name`, the next field of the document; `look_up(name)`
  // gives it when the guess fails.
  template <class LookUp>
  std::uint16_t Next(std::string_view name, LookUp&& look_up) {
    const std::size_t k = place_++;
    if (k < ids_.size()) {
      const std::uint16_t id = ids_[k];
      if (id < names_->size() && (*names_)[id] == name) return id;
    } else {
      ids_.resize(k + 1);
    }
    const std::uint16_t id = look_up(name);
    ids_[k] = id;
    return id;
  }

 private:
  const std::vector<std::string>* names_;
  std::vector<std::uint16_t> ids_;
  std::size_t place_ = 0;
};

inline constexpr std::uint16_t kSectionInvertedTextIndex = 0;
inline constexpr std::uint16_t kSectionSynonymIndex = 2;
inline constexpr std::uint16_t kSectionGeoShapeIndex = 3;

// The per-document values of one postings list entry. Left uninitialised in
// a reused buffer: only entries written by the second pass are read.
struct InterimFreqNorm {
  std::uint64_t freq;
  std::uint32_t norm;  // the field's analysed length in the document
  std::uint32_t num_locs;
  // The document of the posting. A list's documents arrive in ascending
  // order and become its bitmap in one go when the list is written, which
  // costs far less than adding them to the bitmap one at a time.
  std::uint32_t doc;
  std::uint32_t loc_bytes;  // of the posting's encoded locations
};

// Every occurrence of a batch is encoded as the segment stores it (the
// uvarints field, position, start, end, number of array positions and those
// positions) as soon as its document ends, into its list's run of one
// shared buffer, each posting's occurrences after their length in bytes, so
// that the run is the list's location stream as written. A run has room for
// the most its occurrences and their lengths can take.
inline constexpr std::size_t LocationBytesBound(std::size_t num_arrayposs) {
  constexpr std::size_t kFieldIdBytes = 3;  // a 16-bit number as a uvarint
  return kFieldIdBytes + (4 + num_arrayposs) * vesko::kMaxVarintLen64;
}

// Encodes one occurrence at `p` (room for LocationBytesBound) and returns
// the number of bytes written.
inline std::size_t EncodeLocation(std::uint8_t* p, std::uint16_t field_id, std::uint64_t pos, std::uint64_t start,
                                  std::uint64_t end, std::span<const std::uint64_t> arrayposs) {
  std::uint8_t* const begin = p;
  p += vesko::EncodeUvarint(p, field_id);
  p += vesko::EncodeUvarint(p, pos);
  p += vesko::EncodeUvarint(p, start);
  p += vesko::EncodeUvarint(p, end);
  p += vesko::EncodeUvarint(p, arrayposs.size());
  for (std::uint64_t ap : arrayposs) p += vesko::EncodeUvarint(p, ap);
  return static_cast<std::size_t>(p - begin);
}

// Sorts `keys` by term, in byte order (the order of std::string_view).
// `scratch` is working space. Most comparisons are settled by the terms'
// first eight bytes, kept beside them, so the sort seldom reads the terms
// themselves, which lie scattered over a batch's documents.
void SortTermKeys(std::vector<std::pair<std::string_view, std::uint32_t>>& keys,
                  std::vector<std::pair<std::uint64_t, std::uint32_t>>& prefixes,
                  std::vector<std::pair<std::string_view, std::uint32_t>>& scratch);

// Appends to `out` the portable serialized form of the bitmap holding
// `docs` (ascending, no repeats): the bytes the roaring library writes for
// such a bitmap built without run containers. The build writes one per term
// and knows its documents in order, so it need not build the bitmap first.
void AppendSortedDocsBitmap(std::span<const std::uint32_t> docs, std::string& out);

// Whether the build writes postings lists straight rather than through the
// chunked coders (on unless a test compares the two).
void SetStraightListsForTesting(bool on);

// Storage for scratch buffers of the segment build. A large one is a mapping
// of its own advised for huge pages: the build writes it all over once per
// segment, and a fault on every 4 KiB page of fresh memory cost more than the
// writing itself.
class ScratchBytes {
 public:
  ScratchBytes() = default;
  explicit ScratchBytes(std::size_t bytes);
  ScratchBytes(ScratchBytes&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), mapped_(std::exchange(other.mapped_, 0)) {}
  ScratchBytes& operator=(ScratchBytes&& other) noexcept;
  ~ScratchBytes() { Release(); }

  void* data() const { return data_; }

 private:
  void Release();

  void* data_ = nullptr;
  std::size_t mapped_ = 0;  // the mapping's length; 0 for a heap block
};

// A buffer of trivially constructible values that keeps its storage between
// segments and never initialises it: building writes every element it reads.
template <class T>
class ScratchArray {
 public:
  // Makes room for `n` elements; earlier contents are not kept. Grows by at
  // least half, so segments of slowly rising size do not each start afresh.
  void Reserve(std::size_t n) {
    if (n <= cap_) return;
    n = std::max(n, cap_ + cap_ / 2);
    storage_ = ScratchBytes(n * sizeof(T));
    cap_ = n;
  }
  T* data() { return static_cast<T*>(storage_.data()); }
  const T* data() const { return static_cast<const T*>(storage_.data()); }
  // Gives the storage back when it holds more than `n` elements.
  void ReleaseAbove(std::size_t n) {
    if (cap_ <= n) return;
    storage_ = ScratchBytes();
    cap_ = 0;
  }

 private:
  static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);
  ScratchBytes storage_;
  std::size_t cap_ = 0;
};

// The terms of the segment being built by field, each with its postings list
// number. Keys view the documents' own term strings, which outlive the build.
class TermTable {
 public:
  // Forgets every term, keeping the storage.
  void Clear();
  // Forgets every term, and gives the storage back when it has more than
  // `slots` slots.
  void ClearReleasingAbove(std::size_t slots);
  // The list number of `term` in `field`, or kNone.
  std::uint32_t Find(std::uint16_t field, std::string_view term) const;
  // The list number of `term` in `field`; `next` is taken when it is absent
  // (the flag tells).
  std::pair<std::uint32_t, bool> FindOrInsert(std::uint16_t field, std::string_view term, std::uint32_t next) {
    return FindOrInsertHashed(field, term, korvi::HashTerm(term), next);
  }
  // The same, for a caller that has korvi::HashTerm(term) at hand.
  std::pair<std::uint32_t, bool> FindOrInsertHashed(std::uint16_t field, std::string_view term,
                                                    std::uint64_t term_hash, std::uint32_t next);

  // A batch's table is far larger than the caches, so a lookup waits for
  // its slot and then for the bytes of the term the slot holds. Callers that
  // know the terms ahead start both early: the slot a few terms ahead, and
  // the slot's term bytes once the slot has had time to arrive.
  void PrefetchSlot(std::uint16_t field, std::uint64_t term_hash) const {
    if (slots_.empty()) return;
    vesko::Prefetch(&slots_[Hash(field, term_hash) & (slots_.size() - 1)]);
  }
  void PrefetchKey(std::uint16_t field, std::uint64_t term_hash) const {
    if (slots_.empty()) return;
    const Slot& slot = slots_[Hash(field, term_hash) & (slots_.size() - 1)];
    if (slot.id != kNone) vesko::Prefetch(slot.data);
  }

  static constexpr std::uint32_t kNone = ~std::uint32_t{0};

 private:
  struct Slot {
    const char* data;
    std::uint32_t size;
    std::uint32_t id;  // kNone marks a free slot
    std::uint32_t hash;
    std::uint16_t field;
  };
  static std::uint64_t Hash(std::uint16_t field, std::uint64_t term_hash) {
    // Slots take the low bits as their index and the high ones as a tag.
    std::uint64_t h = term_hash ^ ((std::uint64_t{field} + 1) * 0x9E3779B97F4A7C15ull);
    h ^= h >> 29;
    return h;
  }
  void Grow();

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

class InvertedIndexOpaque final : public Resetable, public segment::DiskStatsReporter {
 public:
  vesko::Status Reset() override;
  void Set(const SectionWriteState& state) override;

  std::uint64_t BytesRead() const override { return 0; }
  std::uint64_t BytesWritten() const override { return bytes_written_; }
  void ResetBytesRead(std::uint64_t) override {}

  void Process(std::uint32_t doc_num, korvi::Field* field, std::uint16_t field_id);
  vesko::Status WriteDicts(FileWriter& w);
  // Writes the merged dictionaries, postings and doc values of every field
  // of `args` and records the section record offsets.
  vesko::Status Merge(const SectionMergeArgs& args);
  std::uint64_t AddrForField(int field_id) const {
    return field_id >= 0 && static_cast<std::size_t>(field_id) < field_addrs_.size() ? field_addrs_[field_id] : 0;
  }

 private:
  struct FieldInstance {
    korvi::TokenFrequencies* tfs;
    // The first pass's list number of every term of `tfs`, in its order;
    // null when the first pass did not see this instance.
    const std::uint32_t* lists;
  };
  // Where a postings list's entries stand in the shared buffers, and how many
  // the first pass counted.
  struct ListSlice {
    std::uint64_t fn_start;
    std::uint64_t fn_len;
    std::uint64_t fn_count;
    std::uint64_t loc_start;  // bytes, as the three below
    std::uint64_t loc_len;
    std::uint64_t loc_cap;
  };
  // One field instance of a document as the first pass saw it.
  struct Visit {
    const korvi::TokenFrequencies* tfs;
    std::uint64_t first;  // into term_lists_
  };

  std::uint16_t GetOrDefineField(std::string_view name);
  // The field id of a location's field name; documents share one name
  // string among many locations, so the last answer is kept and settled
  // inline.
  std::uint16_t LocationField(std::string_view name) {
    if (name.data() == last_loc_field_.data() && name.size() == last_loc_field_.size()) return last_loc_field_id_;
    return LocationFieldByName(name);
  }
  std::uint16_t LocationFieldByName(std::string_view name);
  const std::uint32_t* FirstPassLists(std::uint32_t doc_num, const korvi::TokenFrequencies* tfs);
  void Realloc();
  void EndDocument(std::uint32_t doc_num);
  vesko::Status EnsureBuilder();
  // Writes the list of `slice` through the coders; returns its offset, 0
  // for none.
  vesko::Result<std::uint64_t> WriteCodedList(FileWriter& w, std::string_view term, const ListSlice& slice,
                                              std::uint64_t n, bool include_dv, ChunkedIntCoder& tfc,
                                              ChunkedIntCoder& locc);
  // Writes the list of `slice` as the coders would, into pending_ (flushed
  // when it has grown), and sets `offset`; false, with nothing written, when
  // its run of locations does not match its postings (the coders then write
  // it and report the fault).
  vesko::Result<bool> WriteStraightList(FileWriter& w, std::string_view term, const ListSlice& slice,
                                        std::uint64_t num_docs, bool include_dv, std::uint64_t& offset);
  // WriteStraightList for a list of one posting, once single_chunk_size_
  // is known.
  vesko::Result<bool> WriteSinglePosting(FileWriter& w, std::string_view term, const InterimFreqNorm& fn,
                                         std::string_view locs, std::uint64_t num_docs, bool include_dv,
                                         std::uint64_t& offset);
  vesko::Status FlushPending(FileWriter& w);
  vesko::Result<std::uint64_t> WritePostings(const segment::Bitmap& bitmap, ChunkedIntCoder& tfc,
                                             ChunkedIntCoder& locc, FileWriter& w);
  // The same with the bitmap already serialized (never empty).
  vesko::Result<std::uint64_t> WritePostingsBytes(std::string_view bitmap, ChunkedIntCoder& tfc,
                                                  ChunkedIntCoder& locc, FileWriter& w);

  std::uint64_t bytes_written_ = 0;
  const std::vector<korvi::Document*>* results_ = nullptr;
  std::uint32_t chunk_mode_ = 0;
  bool init_ = false;
  FieldsMap* fields_map_ = nullptr;
  std::vector<std::string>* fields_inv_ = nullptr;
  FieldsOptionsMap* fields_options_ = nullptr;

  TermTable terms_;
  // Per field, its terms with their list numbers, sorted before writing.
  std::vector<std::vector<std::pair<std::string_view, std::uint32_t>>> dict_keys_;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> sort_prefixes_;
  std::vector<std::pair<std::string_view, std::uint32_t>> sort_scratch_;
  std::vector<char> include_doc_values_;
  std::vector<std::uint32_t> docs_scratch_;
  // Per postings list, a slice of one backing buffer: starts from the first
  // pass's counts, fills as documents end.
  std::vector<ListSlice> slices_;
  ScratchArray<InterimFreqNorm> freq_norms_backing_;
  ScratchArray<std::uint8_t> locs_backing_;
  // The first pass's list numbers by field instance, so that the second pass
  // does not look every term up again.
  std::vector<std::uint32_t> term_lists_;
  std::vector<Visit> visits_;
  std::vector<std::uint64_t> doc_visits_;  // per document, its first visit
  std::size_t visit_cursor_ = 0;
  std::string_view last_loc_field_;
  std::uint16_t last_loc_field_id_ = 0;
  // The few field names that locations carry, by content: every analysed
  // field keeps its own copy of its name, so the name of the last location
  // often differs from the next one's in place but not in content.
  static constexpr std::size_t kLocationFieldMemo = 4;
  std::array<std::pair<std::string, std::uint16_t>, kLocationFieldMemo> loc_fields_;
  std::size_t loc_fields_used_ = 0;
  std::map<std::pair<std::uint32_t, std::uint16_t>, std::vector<std::string>> extra_doc_values_;

  std::unique_ptr<tormel::Builder> builder_;
  std::string builder_buf_;
  std::unique_ptr<tormel::StringOutput> builder_out_;

  std::vector<std::uint64_t> reusable_field_lens_;
  std::vector<std::vector<FieldInstance>> reusable_field_tfs_;
  std::vector<std::uint16_t> touched_fields_;

  std::vector<std::uint64_t> field_addrs_;
  std::vector<std::string> doc_terms_;
  std::string record_;
  ChunkedContentCoder dv_coder_;
  std::string roaring_buf_;
  std::string loc_bytes_;  // a merged posting's locations
  // Lists written straight, together once enough have gathered; the
  // documents per chunk of a list of one posting (0 until first asked); a
  // list's frequencies and both streams' chunk ends.
  static constexpr std::size_t kPendingFlush = 64 * 1024;
  std::string pending_;
  std::uint64_t single_chunk_size_ = 0;
  std::string tf_body_;
  std::vector<std::uint64_t> tf_ends_;
  std::vector<std::uint64_t> loc_ends_;

  bool fields_same_ = false;
  bool location_overflow_ = false;
  std::uint64_t num_docs_ = 0;
};

class InvertedTextSection final : public Section {
 public:
  std::uint64_t AddrForField(SectionStates& states, int field_id) override;
  std::unique_ptr<Resetable> InitOpaque(const SectionWriteState& state) override;
  vesko::Status Persist(SectionStates& states, FileWriter& w) override;
  void Process(SectionStates& states, std::uint32_t doc_num, korvi::Field* field, std::uint16_t field_id) override;
  vesko::Status Merge(SectionStates& states, const SectionMergeArgs& args) override;

 private:
  static InvertedIndexOpaque& Opaque(SectionStates& states);
};

}  // namespace drux::v17

#endif  // DRUX_V17_INVERTED_H_
