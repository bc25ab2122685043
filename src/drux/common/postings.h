// The postings of one term: the list a dictionary value names and the
// iterator over it, one implementation for every format version.
//
// Two template parameters: the version's traits (codec.h) decide the coding
// differences at compile time, and the segment type S gives the bytes. S
// provides Mem(), FieldsInv(), Count(), ChunkMode(), a RankCursor type
// (counting a bitmap's values below a growing bound) and, for a version
// whose chunks pass through a processor, file_reader(). A segment type
// that is also a korvi::TermVectorDecoder lets postings defer decoding
// their locations to whoever copies them.
#ifndef DRUX_COMMON_POSTINGS_H_
#define DRUX_COMMON_POSTINGS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <roaring/roaring.h>

#include "base/error.h"
#include "brenix_segment_api/segment.h"
#include "drux/common/chunked.h"
#include "drux/common/codec.h"

namespace drux::common {

template <class T>
class SegmentBase;

template <class T, class S = SegmentBase<T>>
class Location;
template <class T, class S = SegmentBase<T>>
class Posting;
template <class T, class S = SegmentBase<T>>
class PostingsList;
template <class T, class S = SegmentBase<T>>
class PostingsIterator;

// Dictionary values: bits 63,62 = 1,0 is a term of one hit (document in bits
// 0-30, norm bits in 31-61); anything else is a postings record offset.
inline bool IsOneHitValue(std::uint64_t v) { return (v >> 63) == 1 && ((v >> 62) & 1) == 0; }
inline std::uint64_t EncodeOneHitValue(std::uint64_t doc, std::uint64_t norm_bits) {
  return 0x8000000000000000ull | ((norm_bits & 0x7FFFFFFF) << 31) | (doc & 0x7FFFFFFF);
}

// Whether a one-hit value with zero norm bits reads as an empty list
// (versions up to 16); version 17 reads it as a hit with norm value 0.
template <class T>
inline constexpr bool kOneHitNeedsNorm = T::kVersion <= 16;
// Whether a location block may hold more locations than its posting's
// frequency (not up to version 14).
template <class T>
inline constexpr bool kLocationsBoundedByFreq = T::kVersion <= 14;
// Whether an iterator's bytes-read count after a chunk load is the sum of
// both decoders' counts (17) or the last loaded decoder's (15 and 16).
template <class T>
inline constexpr bool kIteratorSumsDecoderBytes = T::kVersion >= 17;

struct NoChunkError {};
// Where versions 11 to 13 keep the error of a chunk mode they do not know;
// nothing in the others.
template <class T>
using ChunkError = std::conditional_t<kIsEarlyVersion<T>, std::optional<vesko::Error>, NoChunkError>;

// Counting a bitmap's values below a growing bound by rank, for segment
// types without a tuned cursor of their own.
class PlainRankCursor {
 public:
  void Reset(const roaring_bitmap_t* bitmap) { bm_ = bitmap; }
  std::uint64_t Below(std::uint32_t x) const { return x == 0 ? 0 : roaring_bitmap_rank(bm_, x - 1); }

 private:
  const roaring_bitmap_t* bm_ = nullptr;
};

template <class T, class S>
class Location final : public segment::Location {
 public:
  std::span<const std::uint64_t> ArrayPositions() const override { return ap_; }
  std::uint64_t End() const override { return end_; }
  std::string_view Field() const override { return field_; }
  std::uint64_t Pos() const override { return pos_; }
  std::size_t Size() const override { return sizeof(*this) + field_.size() + ap_.size() * 8; }
  std::uint64_t Start() const override { return start_; }

 private:
  friend class PostingsIterator<T, S>;
  friend class Posting<T, S>;
  std::string_view field_;
  std::uint64_t pos_ = 0;
  std::uint64_t start_ = 0;
  std::uint64_t end_ = 0;
  std::vector<std::uint64_t> ap_;
};

template <class T, class S>
class Posting final : public segment::Posting {
 public:
  std::uint64_t Frequency() const override { return freq_; }
  std::span<segment::Location* const> Locations() const override { return locs_; }
  // Norms kept as field lengths: 1/sqrt(length) rounded to a float, +inf
  // for 0; otherwise the stored float.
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
  friend class PostingsIterator<T, S>;
  std::uint64_t doc_num_ = 0;
  std::uint64_t freq_ = 0;
  std::uint32_t norm_ = 0;
  std::span<segment::Location* const> locs_;
  // The location bytes of this posting when they were stepped over; they
  // stay valid until the iterator moves.
  PostingsIterator<T, S>* owner_ = nullptr;
  std::string_view pending_locs_;
  bool locs_pending_ = false;
};

template <class T, class S>
class PostingsList final : public segment::PostingsList {
 public:
  PostingsList() = default;

  // Re-initialises the list for `sb` and `except` and reads dictionary value
  // `value` (a one-hit value or the offset of a postings record).
  vesko::Status Read(const S* sb, std::uint64_t value, const segment::Bitmap* except);
  // An empty list (a term without postings) with `except` kept.
  void ResetEmpty(const S* sb, const segment::Bitmap* except);

  std::uint64_t Count() const override;
  std::unique_ptr<segment::PostingsIterator> Iterator(bool include_freq, bool include_norm, bool include_locations,
                                                      std::unique_ptr<segment::PostingsIterator> prealloc) override;
  // The same with this format's iterator type, for callers that walk raw bytes.
  std::unique_ptr<PostingsIterator<T, S>> IteratorImpl(bool include_freq, bool include_norm, bool include_locations,
                                                       std::unique_ptr<PostingsIterator<T, S>> prealloc);
  // Adds every document (the excluded ones too) to `bm`.
  void OrInto(segment::Bitmap& bm) const;
  std::size_t Size() const override;
  std::uint64_t BytesRead() const override { return T::kCountsBytes ? bytes_read_ : 0; }
  std::uint64_t BytesWritten() const override { return 0; }
  void ResetBytesRead(std::uint64_t v) override {
    if constexpr (T::kCountsBytes) bytes_read_ = v;
  }

  bool one_hit() const { return one_hit_; }
  std::uint64_t doc_num_1hit() const { return doc_num_1hit_; }
  std::uint64_t norm_bits_1hit() const { return norm_bits_1hit_; }
  const segment::Bitmap* postings() const { return postings_.get(); }
  std::uint64_t chunk_size() const { return chunk_size_; }

 private:
  friend class PostingsIterator<T, S>;
  void Clear(const S* sb, const segment::Bitmap* except);

  const S* sb_ = nullptr;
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
  // Versions 11 to 13: a chunk mode they do not know is reported only where
  // a chunk size is needed, by the iterator.
  [[no_unique_address]] ChunkError<T> chunk_err_;
};

// One posting's undecoded bytes, for merging by copy.
struct RawPosting {
  std::uint64_t doc_num = 0;
  std::uint64_t freq = 0;
  std::uint64_t norm = 0;
  std::string_view freq_norm_bytes;  // empty at the end
  std::string_view loc_bytes;        // length uvarint and the locations
};

template <class T, class S>
class PostingsIterator final : public segment::PostingsIterator, public segment::OptimizablePostingsIterator {
 public:
  using RankCursor = typename S::RankCursor;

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
  // Nothing at or past 2^32: local document numbers are 32-bit.
  vesko::Result<segment::Posting*> Advance(std::uint64_t doc_num) override { return NextAtOrAfter(doc_num); }
  vesko::Result<segment::Posting*> NextValues(segment::PostingValues* out) override { return StepValues(0, out); }
  vesko::Result<segment::Posting*> AdvanceValues(std::uint64_t doc_num, segment::PostingValues* out) override {
    return StepValues(doc_num, out);
  }
  std::size_t Size() const override;
  std::uint64_t BytesRead() const override { return T::kCountsBytes ? bytes_read_ : 0; }
  std::uint64_t BytesWritten() const override { return 0; }
  void ResetBytesRead(std::uint64_t v) override {
    if constexpr (T::kCountsBytes) bytes_read_ = v;
  }

  // Only where the segment can decode the bytes later.
  void DeferLocations(bool on) override {
    if constexpr (kDefers) defer_locs_ = on;
  }

  const segment::Bitmap* ActualBitmap() const override { return one_hit_ ? nullptr : actual_bm_; }
  std::pair<std::uint64_t, bool> DocNum1Hit() const override;
  void ReplaceActual(const segment::Bitmap* bitmap) override;
  void ReplaceActualShared(std::shared_ptr<const segment::Bitmap> bitmap) override;
  void ReplaceActualWithin(std::shared_ptr<const segment::Bitmap> bitmap) override;

  // The next posting's undecoded bytes (merging only); freq_norm_bytes
  // empty at the end.
  vesko::Result<RawPosting> NextBytes();

  // The same as Next with this format's posting type.
  vesko::Result<Posting<T, S>*> NextPosting() {
    VESKO_ASSIGN_OR_RETURN(segment::Posting * p, NextAtOrAfter(0));
    return static_cast<Posting<T, S>*>(p);
  }

  // Decodes the locations in `bytes` (of a posting of `sb`) into
  // out[0..*count), growing `out` as needed and keeping the records (and
  // their buffers) beyond the count: into an iterator's own Location
  // records, or straight into the term vectors a reader copies them to.
  template <typename Rec>
  static vesko::Status DecodeInto(const S* sb, std::string_view bytes, std::vector<Rec>& out, std::size_t* count);
  // Whether the locations in `second` hold a position right after one in
  // `first` (both of one document of `sb`), read side by side no further
  // than needed (see korvi::TermVectorDecoder::FindFollowing).
  static korvi::TermVectorDecoder::Adjacency FindFollowing(std::string_view first, std::string_view second);

 private:
  friend class PostingsList<T, S>;
  friend class Posting<T, S>;
  static constexpr bool kDefers = std::is_convertible_v<const S*, const korvi::TermVectorDecoder*>;

  void Init(const PostingsList<T, S>& list, bool include_freq_norm, bool include_locs);
  // The next document at or after `target`; nullopt at the end. Forced
  // inline here, on the declaration: the compiler takes the attribute from
  // a member's first declaration, not from its definition below.
  [[gnu::always_inline]] inline vesko::Result<std::optional<std::uint64_t>> NextDocNumAtOrAfter(std::uint64_t target);
  vesko::Status LoadChunk(std::uint64_t chunk);
  vesko::Status SkipOne();
  vesko::Status ReadFreqNormHasLocs(std::uint64_t* freq, std::uint64_t* norm, bool* has_locs);
  // ReadFreqNormHasLocs for the common entry whose values take one byte
  // (the norm up to two); false, with nothing read, for any other.
  [[gnu::always_inline]] inline bool ReadSmallFreqNorm(std::uint64_t* freq, std::uint64_t* norm, bool* has_locs);
  // The same without moving: also the entry's length in bytes.
  [[gnu::always_inline]] inline bool PeekSmallFreqNorm(std::uint64_t* freq, std::uint64_t* norm, bool* has_locs,
                                                       std::size_t* len) const;
  // Steps over the data of `count` postings in the loaded chunk.
  vesko::Status SkipEntries(std::uint64_t count);
  // Decodes `bytes` (the locations of one posting) into next_.
  vesko::Status DecodeLocationBytes(std::string_view bytes);
  // The location bytes of one posting as plain positions (see
  // segment::Posting::PlainPositionsInto), inlined into that, its one
  // caller: a phrase reads the positions of every candidate, mostly only a
  // few bytes of them.
  [[gnu::always_inline]] inline vesko::Result<bool> DecodePlainInto(std::string_view bytes, std::vector<korvi::TermPosition>& out,
                                      std::string_view* field) const;
  template <typename Rec>
  vesko::Status DecodeInto(std::string_view bytes, std::vector<Rec>& out, std::size_t* count) const {
    return DecodeInto(sb_, bytes, out, count);
  }
  static std::uint64_t& PosOf(Location<T, S>& l) { return l.pos_; }
  static std::uint64_t& StartOf(Location<T, S>& l) { return l.start_; }
  static std::uint64_t& EndOf(Location<T, S>& l) { return l.end_; }
  static std::vector<std::uint64_t>& ArrayPositionsOf(Location<T, S>& l) { return l.ap_; }
  static void SetField(Location<T, S>& l, std::string_view f) { l.field_ = f; }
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
  // NextAtOrAfter's body, inlined into it and into StepValues.
  [[gnu::always_inline]] inline vesko::Result<segment::Posting*> StepTo(std::uint64_t target);
  // NextAtOrAfter with the values a reader copies out, read from this
  // format's own records rather than through the interface, in the one
  // call a step of a reader takes.
  [[gnu::always_inline]] inline vesko::Result<segment::Posting*> StepValues(std::uint64_t target,
                                                                            segment::PostingValues* out);
  // StepValues for the usual step of a clean walk: to the next document of
  // the decoded block, in the loaded chunk, its frequency, norm and
  // location length in their one- to three-byte forms. False, with nothing
  // read or changed, for any other step, which StepTo takes.
  [[gnu::always_inline]] inline bool StepInChunk(std::uint64_t target, segment::PostingValues* out);
  // Every other step of StepValues, kept out of line: its registers and
  // stack would otherwise be set up for the usual step too.
  [[gnu::noinline]] vesko::Result<segment::Posting*> StepValuesThroughStepTo(std::uint64_t target,
                                                                             segment::PostingValues* out);
  // The cursor over the documents to hand out, read from the bitmap a block
  // at a time.
  [[gnu::always_inline]] bool Peek(std::uint64_t* doc) {
    // A refill comes once per block of documents.
    if (buf_pos_ >= buf_len_) [[unlikely]] {
      if (!actual_.has_value) return false;
      buf_len_ = roaring_read_uint32_iterator(&actual_, doc_buf_, kDocBuf);
      buf_pos_ = 0;
      if (buf_len_ == 0) return false;
    }
    *doc = doc_buf_[buf_pos_];
    return true;
  }
  [[gnu::always_inline]] void Pop() { ++buf_pos_; }
  void SkipTo(std::uint64_t target);
  void ResetCursor();
  // When the documents handed out are not all the postings (an exclusion
  // set or a narrowed walk), a second cursor over every stored posting
  // counts those passed over: the stored postings in [from, n), with n
  // itself a stored posting, from `from` at or after all_next_. The count
  // costs what lies between the previous step and this one, where a rank
  // would count from the start of the bitmap.
  [[gnu::always_inline]] inline std::uint64_t CountStoredBetween(std::uint64_t from, std::uint64_t n);

  const S* sb_ = nullptr;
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
  // The documents of the loaded chunk: [chunk_lo_, chunk_hi_).
  std::uint64_t chunk_lo_ = 0;
  std::uint64_t chunk_hi_ = 0;
  // First document whose data the decoders have not consumed in the loaded
  // chunk.
  std::uint64_t consumed_upto_ = 0;
  // Stored postings below consumed_upto_, when known (rank_known_).
  std::uint64_t consumed_rank_ = 0;
  bool rank_known_ = true;
  ChunkedIntDecoder<T> freq_norm_reader_;
  ChunkedIntDecoder<T> loc_reader_;
  bool freq_norm_ready_ = false;
  bool loc_ready_ = false;
  Posting<T, S> next_;
  std::vector<Location<T, S>> next_locs_;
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
  // Versions 11 to 13: the list's chunk-size error, for ReplaceActual.
  [[no_unique_address]] ChunkError<T> chunk_err_;

  static constexpr std::uint64_t kNoChunk = ~std::uint64_t{0};
};

}  // namespace drux::common

#endif  // DRUX_COMMON_POSTINGS_H_
