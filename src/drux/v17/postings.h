// Reading a segment: term dictionaries of a field and the postings of a term.
#ifndef DRUX_V17_POSTINGS_H_
#define DRUX_V17_POSTINGS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <roaring/roaring.h>

#include "base/error.h"
#include "brenix_segment_api/segment.h"
#include "drux/v17/chunk.h"
#include "drux/v17/rank_cursor.h"
#include "tormel/fst.h"

namespace drux::v17 {

class SegmentBase;

// Transducer value of a term held by exactly one document: bit 63 set,
// bits 31-61 the norm value, bits 0-30 the document.
inline constexpr std::uint64_t kOneHitMask = std::uint64_t{1} << 63;
inline bool Under32Bits(std::uint64_t x) { return x <= 0x7fffffff; }
inline std::uint64_t EncodeOneHit(std::uint64_t doc_num, std::uint64_t norm_bits) {
  return kOneHitMask | ((norm_bits & 0x7fffffff) << 31) | (doc_num & 0x7fffffff);
}
inline bool IsOneHit(std::uint64_t v) { return (v >> 63) == 1 && ((v >> 62) & 1) == 0; }

class PostingsIterator;

class Location final : public segment::Location {
 public:
  std::span<const std::uint64_t> ArrayPositions() const override { return ap_; }
  std::uint64_t End() const override { return end_; }
  std::string_view Field() const override { return field_; }
  std::uint64_t Pos() const override { return pos_; }
  std::size_t Size() const override;
  std::uint64_t Start() const override { return start_; }

 private:
  friend class PostingsIterator;
  friend class Posting;
  std::string_view field_;
  std::uint64_t pos_ = 0;
  std::uint64_t start_ = 0;
  std::uint64_t end_ = 0;
  std::vector<std::uint64_t> ap_;
};

class Posting final : public segment::Posting {
 public:
  std::uint64_t Frequency() const override { return freq_; }
  std::span<segment::Location* const> Locations() const override { return locs_; }
  // 1/sqrt(field length) rounded to a float; +inf without a norm value.
  double Norm() const override;
  std::uint64_t NormUint64() const { return norm_; }
  std::uint64_t Number() const override { return doc_num_; }
  std::size_t Size() const override;
  vesko::Status DecodeLocations() override;
  vesko::Status DecodeLocationsInto(std::vector<korvi::TermFieldVector>& out) override;
  void CopyLocations(std::vector<korvi::TermFieldVector>& out) const override;
  vesko::Result<bool> PlainPositionsInto(std::vector<korvi::TermPosition>& out, std::string_view* field) override;
  bool PendingLocations(korvi::PendingTermVectors* out) const override;

 private:
  friend class PostingsIterator;
  std::uint64_t doc_num_ = 0;
  std::uint64_t freq_ = 0;
  std::uint32_t norm_ = 0;
  std::span<segment::Location* const> locs_;
  // The location bytes of this posting when they were stepped over; they
  // stay valid until the iterator moves.
  PostingsIterator* owner_ = nullptr;
  std::string_view pending_locs_;
  bool locs_pending_ = false;
};

class PostingsIterator;

class PostingsList final : public segment::PostingsList {
 public:
  PostingsList() = default;

  // Re-initialises the list for `sb` and `except` and reads dictionary value
  // `value` (a one-hit value or the offset of a postings record).
  vesko::Status Read(const SegmentBase* sb, std::uint64_t value, const segment::Bitmap* except);
  // An empty list (a term without postings) with `except` kept.
  void ResetEmpty(const SegmentBase* sb, const segment::Bitmap* except);

  std::uint64_t Count() const override;
  std::unique_ptr<segment::PostingsIterator> Iterator(bool include_freq, bool include_norm, bool include_locations,
                                                      std::unique_ptr<segment::PostingsIterator> prealloc) override;
  // The same with this format's iterator type, for callers that walk raw bytes.
  std::unique_ptr<PostingsIterator> IteratorImpl(bool include_freq, bool include_norm, bool include_locations,
                                                 std::unique_ptr<PostingsIterator> prealloc);
  // Adds every document (the excluded ones too) to `bm`.
  void OrInto(segment::Bitmap& bm) const;
  std::size_t Size() const override;
  std::uint64_t BytesRead() const override { return bytes_read_; }
  std::uint64_t BytesWritten() const override { return 0; }
  void ResetBytesRead(std::uint64_t v) override { bytes_read_ = v; }

  bool one_hit() const { return one_hit_; }
  std::uint64_t doc_num_1hit() const { return doc_num_1hit_; }
  std::uint64_t norm_bits_1hit() const { return norm_bits_1hit_; }
  const segment::Bitmap* postings() const { return postings_.get(); }

 private:
  friend class PostingsIterator;
  void Clear(const SegmentBase* sb, const segment::Bitmap* except);

  const SegmentBase* sb_ = nullptr;
  std::uint64_t postings_offset_ = 0;
  std::uint64_t freq_offset_ = 0;
  std::uint64_t loc_offset_ = 0;
  // Shared with iterators so that an iterator outlives a list reused for
  // the next term.
  std::shared_ptr<segment::Bitmap> postings_;
  bool has_postings_ = false;
  const segment::Bitmap* except_ = nullptr;
  bool one_hit_ = false;
  std::uint64_t doc_num_1hit_ = 0;
  std::uint64_t norm_bits_1hit_ = 0;
  std::uint64_t chunk_size_ = 0;
  std::uint64_t bytes_read_ = 0;
};

// One posting's undecoded bytes, for merging by copy.
struct RawPosting {
  std::uint64_t doc_num = 0;
  std::uint64_t freq = 0;
  std::uint64_t norm = 0;
  std::string_view freq_norm_bytes;  // empty at the end
  std::string_view loc_bytes;        // length uvarint and the locations
};

class PostingsIterator final : public segment::PostingsIterator, public segment::OptimizablePostingsIterator {
 public:
  // Every member but the block of decoded documents (read only below
  // buf_len_) starts from its initializer; the block is not zeroed.
  PostingsIterator() {}

  // Every search makes and drops an iterator per term and segment. The
  // object is larger than the allocator's per-thread caches take, so each
  // would cost a trip through its shared bins; the thread that drops one
  // keeps its storage for the next.
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size) noexcept;

  vesko::Result<segment::Posting*> Next() override { return NextAtOrAfter(0); }
  vesko::Result<segment::Posting*> Advance(std::uint64_t doc_num) override { return NextAtOrAfter(doc_num); }
  std::size_t Size() const override;
  std::uint64_t BytesRead() const override { return bytes_read_; }
  std::uint64_t BytesWritten() const override { return 0; }
  void ResetBytesRead(std::uint64_t v) override { bytes_read_ = v; }

  void DeferLocations(bool on) override { defer_locs_ = on; }

  const segment::Bitmap* ActualBitmap() const override { return one_hit_ ? nullptr : actual_bm_; }
  std::pair<std::uint64_t, bool> DocNum1Hit() const override;
  void ReplaceActual(const segment::Bitmap* bitmap) override;
  void ReplaceActualShared(std::shared_ptr<const segment::Bitmap> bitmap) override;

  // The next posting's undecoded bytes (merging only).
  vesko::Result<RawPosting> NextBytes();

  // The same as Next with this format's posting type.
  vesko::Result<Posting*> NextPosting() {
    VESKO_ASSIGN_OR_RETURN(segment::Posting * p, NextAtOrAfter(0));
    return static_cast<Posting*>(p);
  }

 private:
  friend class PostingsList;
  friend class Posting;
  void Init(const PostingsList& list, bool include_freq_norm, bool include_locs);
  // The next document at or after `target`; nullopt at the end.
  vesko::Result<std::optional<std::uint64_t>> NextDocNumAtOrAfter(std::uint64_t target);
  vesko::Status LoadChunk(std::uint64_t chunk);
  vesko::Status SkipOne();
  vesko::Status ReadFreqNormHasLocs(std::uint64_t* freq, std::uint64_t* norm, bool* has_locs);
  // ReadFreqNormHasLocs for the common entry whose values take one byte
  // (the norm up to two); false, with nothing read, for any other.
  bool ReadSmallFreqNorm(std::uint64_t* freq, std::uint64_t* norm, bool* has_locs);
  // Steps over the data of `count` postings in the loaded chunk.
  vesko::Status SkipEntries(std::uint64_t count);
  // Decodes `bytes` (the locations of one posting) into next_.
  vesko::Status DecodeLocationBytes(std::string_view bytes);
  // The location bytes of one posting as plain positions (see
  // segment::Posting::PlainPositionsInto).
  vesko::Result<bool> DecodePlainInto(std::string_view bytes, std::vector<korvi::TermPosition>& out,
                                      std::string_view* field) const;
  // Decodes the locations in `bytes` into out[0..*count), growing `out` as
  // needed and keeping the records (and their buffers) beyond the count:
  // into the iterator's own Location records, or straight into the term
  // vectors a reader copies them to.
  template <typename Rec>
  vesko::Status DecodeInto(std::string_view bytes, std::vector<Rec>& out, std::size_t* count) const {
    return DecodeInto(sb_, bytes, out, count);
  }
 public:
  // The same for a segment's locations read without an iterator.
  template <typename Rec>
  static vesko::Status DecodeInto(const SegmentBase* sb, std::string_view bytes, std::vector<Rec>& out,
                                  std::size_t* count);
 private:
  static std::uint64_t& PosOf(Location& l) { return l.pos_; }
  static std::uint64_t& StartOf(Location& l) { return l.start_; }
  static std::uint64_t& EndOf(Location& l) { return l.end_; }
  static std::vector<std::uint64_t>& ArrayPositionsOf(Location& l) { return l.ap_; }
  static void SetField(Location& l, std::string_view f) { l.field_ = f; }
  static std::uint64_t& PosOf(korvi::TermFieldVector& v) { return v.Pos; }
  static std::uint64_t& StartOf(korvi::TermFieldVector& v) { return v.Start; }
  static std::uint64_t& EndOf(korvi::TermFieldVector& v) { return v.End; }
  static std::vector<std::uint64_t>& ArrayPositionsOf(korvi::TermFieldVector& v) { return v.ArrayPositions; }
  static void SetField(korvi::TermFieldVector& v, std::string_view f) {
    if (v.Field.size() != f.size() || v.Field.compare(f) != 0) v.Field.assign(f);
  }
  // Returns the interface's type, so that Next and Advance pass its result
  // on as it is (always null or &next_).
  vesko::Result<segment::Posting*> NextAtOrAfter(std::uint64_t target);
  // The cursor over the documents to hand out, read from the bitmap a block
  // at a time.
  bool Peek(std::uint64_t* doc) {
    if (buf_pos_ >= buf_len_) {
      if (!actual_.has_value) return false;
      buf_len_ = roaring_read_uint32_iterator(&actual_, doc_buf_, kDocBuf);
      buf_pos_ = 0;
      if (buf_len_ == 0) return false;
    }
    *doc = doc_buf_[buf_pos_];
    return true;
  }
  void Pop() { ++buf_pos_; }
  void SkipTo(std::uint64_t target);
  void ResetCursor();
  // When the documents handed out are not all the postings (an exclusion
  // set or a narrowed walk), a second cursor over every stored posting
  // counts those passed over: the stored postings in [from, n), with n
  // itself a stored posting, from `from` at or after all_next_. The count
  // costs what lies between the previous step and this one, where a rank
  // would count from the start of the bitmap.
  std::uint64_t CountStoredBetween(std::uint64_t from, std::uint64_t n);

  const SegmentBase* sb_ = nullptr;
  std::shared_ptr<segment::Bitmap> postings_;
  segment::Bitmap actual_owned_;
  // A narrowed set shared with the other iterators of a conjunction.
  std::shared_ptr<const segment::Bitmap> actual_shared_;
  const segment::Bitmap* actual_bm_ = nullptr;
  roaring_uint32_iterator_t actual_{};
  static constexpr std::uint32_t kDocBuf = 128;
  std::uint32_t doc_buf_[kDocBuf];
  std::uint32_t buf_pos_ = 0;
  std::uint32_t buf_len_ = 0;
  // The count of every stored posting (see CountStoredBetween); below
  // all_next_ it counts nothing more.
  RankCursor all_;
  std::uint64_t all_next_ = 0;
  std::uint64_t all_below_next_ = 0;  // stored postings below all_next_
  bool all_ready_ = false;
  bool has_bitmap_ = false;
  std::uint64_t chunk_size_ = 0;
  std::uint64_t curr_chunk_ = kNoChunk;
  // First document whose data the decoders have not consumed in the loaded
  // chunk.
  std::uint64_t consumed_upto_ = 0;
  // Stored postings below consumed_upto_, when known (rank_known_).
  std::uint64_t consumed_rank_ = 0;
  bool rank_known_ = true;
  ChunkedIntDecoder freq_norm_reader_;
  ChunkedIntDecoder loc_reader_;
  bool freq_norm_ready_ = false;
  bool loc_ready_ = false;
  Posting next_;
  std::vector<Location> next_locs_;
  std::vector<segment::Location*> next_loc_ptrs_;
  bool one_hit_ = false;
  std::uint64_t doc_num_1hit_ = kNoChunk;
  std::uint64_t norm_bits_1hit_ = 0;
  std::string buf_;
  bool include_freq_norm_ = false;
  bool include_locs_ = false;
  bool defer_locs_ = false;
  // Whether the documents handed out are exactly the postings walked one
  // after the other, so that no document's data lie between two steps.
  bool clean_ = true;
  std::optional<vesko::Error> pending_err_;
  std::uint64_t bytes_read_ = 0;

  static constexpr std::uint64_t kNoChunk = ~std::uint64_t{0};
};

// The term dictionary of one field of a segment.
class Dictionary final : public segment::TermDictionary,
                         public segment::OmitCountDictionary,
                         public segment::DiskStatsReporter {
 public:
  // `fst` null: the empty dictionary.
  Dictionary(const SegmentBase* sb, std::string field, std::uint16_t field_id, const tormel::FST* fst);

  std::unique_ptr<segment::DictionaryIterator> AutomatonIterator(const segment::Automaton* automaton,
                                                                 const std::string* start_key_inclusive,
                                                                 const std::string* end_key_exclusive) override;
  std::unique_ptr<segment::DictionaryIterator> AutomatonIteratorOmitCount(
      const segment::Automaton* automaton, const std::string* start_key_inclusive,
      const std::string* end_key_exclusive) override;
  int Cardinality() const override;
  vesko::Result<bool> Contains(std::string_view term) override;
  vesko::Result<std::unique_ptr<segment::PostingsList>> PostingsList(
      std::string_view term, const segment::Bitmap* except, std::unique_ptr<segment::PostingsList> prealloc) override;
  // The same with this format's list type.
  vesko::Result<std::unique_ptr<v17::PostingsList>> PostingsListImpl(std::string_view term,
                                                                     const segment::Bitmap* except,
                                                                     std::unique_ptr<v17::PostingsList> prealloc);
  // A list read from a transducer value.
  vesko::Result<std::unique_ptr<v17::PostingsList>> PostingsListFromOffset(std::uint64_t value,
                                                                           const segment::Bitmap* except,
                                                                           std::unique_ptr<v17::PostingsList> prealloc);

  std::uint64_t BytesRead() const override { return bytes_read_; }
  std::uint64_t BytesWritten() const override { return 0; }
  void ResetBytesRead(std::uint64_t v) override { bytes_read_ = v; }
  void AddBytesRead(std::uint64_t v) { bytes_read_ += v; }
  const segment::DiskStatsReporter* DiskStats() const override { return this; }

  const tormel::FST* fst() const { return fst_; }
  std::uint16_t field_id() const { return field_id_; }

 private:
  std::unique_ptr<segment::DictionaryIterator> MakeIterator(const segment::Automaton* automaton,
                                                            const std::string* start, const std::string* end,
                                                            bool omit_count);

  const SegmentBase* sb_;
  std::string field_;
  std::uint16_t field_id_;
  const tormel::FST* fst_;
  std::optional<tormel::Reader> fst_reader_;
  std::uint64_t bytes_read_ = 0;
};

}  // namespace drux::v17

#endif  // DRUX_V17_POSTINGS_H_
