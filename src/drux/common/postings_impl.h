// The definitions of postings.h, included by the files that instantiate
// them for a version and its segment type.
#ifndef DRUX_COMMON_POSTINGS_IMPL_H_
#define DRUX_COMMON_POSTINGS_IMPL_H_

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/bytes.h"
#include "drux/common/postings.h"

namespace drux::common {

namespace postings_detail {

namespace {
vesko::Error Wrapf(std::string_view what, const vesko::Error& cause) {
  return vesko::Error::Wrap(std::string(what), cause);
}
}  // namespace

inline float NormOf(std::uint32_t norm) { return static_cast<float>(1.0 / std::sqrt(static_cast<double>(norm))); }

// Field lengths below this are looked up: a square root and a division for
// every posting a search lands on are slow instructions.
inline constexpr std::uint32_t kNormTableSize = 1 << 14;

// Filled when the program starts (postings.cc), so that a lookup is a plain
// load rather than a check that the table exists first.
struct NormTable {
  std::array<float, kNormTableSize> at;
  NormTable();
};
extern const NormTable kNormTable;

// The value, kept in a register of its own: two neighbouring fields that a
// step has only just stored, read as one wide load, would wait for both
// stores to land.
template <class V>
[[gnu::always_inline]] inline V Apart(V v) {
  asm("" : "+r"(v));
  return v;
}

}  // namespace postings_detail


template <class T, class S>
double Posting<T, S>::Norm() const {
  if constexpr (!T::kNormIsLength) {
    float f;
    std::memcpy(&f, &norm_, sizeof f);
    return static_cast<double>(f);
  } else {
    if (norm_ == 0) return std::numeric_limits<double>::infinity();
    if (norm_ < postings_detail::kNormTableSize) return static_cast<double>(postings_detail::kNormTable.at[norm_]);
    return static_cast<double>(postings_detail::NormOf(norm_));
  }
}

template <class T, class S>
std::size_t Posting<T, S>::Size() const {
  std::size_t n = sizeof(Posting);
  for (const segment::Location* l : locs_) n += l->Size();
  return n;
}

template <class T, class S>
void PostingsList<T, S>::Clear(const S* sb, const segment::Bitmap* except) {
  sb_ = sb;
  except_ = except;
  postings_offset_ = 0;
  freq_offset_ = 0;
  loc_offset_ = 0;
  has_postings_ = false;
  one_hit_ = false;
  doc_num_1hit_ = 0;
  norm_bits_1hit_ = 0;
  chunk_size_ = 0;
  bytes_read_ = 0;
  if constexpr (kIsEarlyVersion<T>) chunk_err_.reset();
}

template <class T, class S>
void PostingsList<T, S>::ResetEmpty(const S* sb, const segment::Bitmap* except) { Clear(sb, except); }

template <class T, class S>
vesko::Status PostingsList<T, S>::Read(const S* sb, std::uint64_t value, const segment::Bitmap* except) {
  Clear(sb, except);
  postings_offset_ = value;
  if (IsOneHitValue(value)) {
    doc_num_1hit_ = value & 0x7fffffff;
    norm_bits_1hit_ = (value >> 31) & 0x7fffffff;
    if constexpr (kOneHitNeedsNorm<T>) {
      // Zero norm bits read as an empty list; a document beyond the
      // segment is damage.
      one_hit_ = norm_bits_1hit_ != 0;
      if (one_hit_ && doc_num_1hit_ >= sb->Count()) {
        return vesko::Fail(fmt::format("one-hit document {} beyond the {} documents", doc_num_1hit_, sb->Count()));
      }
    } else {
      one_hit_ = true;
    }
    return vesko::Ok();
  }
  const std::string_view mem = sb->Mem();
  if (value == 0 || value >= mem.size()) {
    return vesko::Fail(fmt::format("postings record offset {} outside the segment data of {} bytes", value,
                                   mem.size()));
  }
  vesko::ByteReader r(mem.substr(value));
  auto freq = r.ReadUvarint();
  if (!freq) return vesko::Fail(postings_detail::Wrapf("error reading postings record", freq.error()));
  auto loc = r.ReadUvarint();
  if (!loc) return vesko::Fail(postings_detail::Wrapf("error reading postings record", loc.error()));
  auto len = r.ReadUvarint();
  if (!len) return vesko::Fail(postings_detail::Wrapf("error reading postings record", len.error()));
  // The freq/norm and location blocks are written before the record.
  // (Version 12 marks a stream without bytes by all ones.)
  if (*freq >= value || (*loc >= value && !(kIsEarlyVersion<T> && IsAbsentSection<T>(*loc)))) {
    return vesko::Fail(fmt::format("postings record at {} names blocks at {} and {} after it", value, *freq, *loc));
  }
  auto raw = r.ReadBytes(*len);
  if (!raw) return vesko::Fail(postings_detail::Wrapf("error loading roaring bitmap", raw.error()));
  std::string_view bm = vesko::AsStringView(*raw);
  std::string processed;
  if constexpr (T::kHasChunkProcessor) {
    if (sb->file_reader().has_processor()) {
      auto out = sb->file_reader().Process(bm);
      if (!out) return vesko::Fail(out.error());
      processed = std::move(*out);
      bm = processed;
    }
  }
  roaring_bitmap_t* rb = roaring_bitmap_portable_deserialize_safe(bm.data(), bm.size());
  if (rb == nullptr) return vesko::Fail("error loading roaring bitmap: malformed bitmap");
  segment::Bitmap loaded(rb);
  if (loaded.getSizeInBytes(true) != bm.size()) {
    return vesko::Fail(fmt::format("error loading roaring bitmap: {} bytes given, {} used", bm.size(),
                                   loaded.getSizeInBytes(true)));
  }
  if (!loaded.isEmpty() && loaded.maximum() >= sb->Count()) {
    return vesko::Fail(fmt::format("error loading roaring bitmap: document {} beyond the {} documents",
                                   loaded.maximum(), sb->Count()));
  }
  if (postings_ && postings_.use_count() == 1) {
    *postings_ = std::move(loaded);
  } else {
    postings_ = std::make_shared<segment::Bitmap>(std::move(loaded));
  }
  has_postings_ = true;
  freq_offset_ = *freq;
  loc_offset_ = *loc;
  bytes_read_ += r.position();
  auto cs = GetChunkSize<T>(sb->ChunkMode(), postings_->cardinality(), sb->Count());
  if (!cs) {
    if constexpr (kIsEarlyVersion<T>) {
      // The list itself is sound; only reading its streams needs the size.
      chunk_err_ = cs.error();
      return vesko::Ok();
    } else if constexpr (T::kZeroChunkSizeError) {
      return vesko::Fail(postings_detail::Wrapf("failed to get chunk size", cs.error()));
    } else {
      return vesko::Fail(cs.error());
    }
  }
  chunk_size_ = *cs;
  return vesko::Ok();
}

template <class T, class S>
std::uint64_t PostingsList<T, S>::Count() const {
  if (one_hit_) return except_ != nullptr && except_->contains(static_cast<std::uint32_t>(doc_num_1hit_)) ? 0 : 1;
  if (!has_postings_) return 0;
  std::uint64_t n = postings_->cardinality();
  if (except_ != nullptr) n -= postings_->and_cardinality(*except_);
  return n;
}

template <class T, class S>
void PostingsList<T, S>::OrInto(segment::Bitmap& bm) const {
  if (one_hit_) {
    bm.add(static_cast<std::uint32_t>(doc_num_1hit_));
  } else if (has_postings_) {
    bm |= *postings_;
  }
}

template <class T, class S>
std::size_t PostingsList<T, S>::Size() const {
  std::size_t n = sizeof(PostingsList);
  // Up to version 16 the estimate counts the segment pointer apart.
  if constexpr (T::kVersion <= 16) n += 8;
  if (except_ != nullptr) n += except_->getSizeInBytes(true);
  return n;
}

namespace {

// Storage of dropped iterators, kept per thread. A few dozen cover the terms
// of any ordinary query over a few segments; beyond that they are freed.
struct IteratorStorage {
  static constexpr int kKeep = 32;
  void* blocks[kKeep];
  int n = 0;  // -1 once the thread's storage is gone
  ~IteratorStorage() {
    while (n > 0) ::operator delete(blocks[--n]);
    n = -1;
  }
};

// One store per object size: a file may instantiate iterators of several
// versions, whose blocks must not be handed to one another.
template <std::size_t kSize>
IteratorStorage& IteratorStorageOf() {
  thread_local IteratorStorage s;
  return s;
}

}  // namespace

template <class T, class S>
void* PostingsIterator<T, S>::operator new(std::size_t size) {
  IteratorStorage& s = IteratorStorageOf<sizeof(PostingsIterator)>();
  if (size == sizeof(PostingsIterator) && s.n > 0) return s.blocks[--s.n];
  return ::operator new(size);
}

template <class T, class S>
void PostingsIterator<T, S>::operator delete(void* p, std::size_t size) noexcept {
  IteratorStorage& s = IteratorStorageOf<sizeof(PostingsIterator)>();
  if (size == sizeof(PostingsIterator) && s.n >= 0 && s.n < IteratorStorage::kKeep) {
    s.blocks[s.n++] = p;
    return;
  }
  ::operator delete(p);
}

template <class T, class S>
std::unique_ptr<segment::PostingsIterator> PostingsList<T, S>::Iterator(bool include_freq, bool include_norm,
                                                                  bool include_locations,
                                                                  std::unique_ptr<segment::PostingsIterator> prealloc) {
  std::unique_ptr<PostingsIterator<T, S>> reuse;
  if (auto* p = dynamic_cast<PostingsIterator<T, S>*>(prealloc.get()); p != nullptr) {
    prealloc.release();
    reuse.reset(p);
  }
  return IteratorImpl(include_freq, include_norm, include_locations, std::move(reuse));
}

template <class T, class S>
std::unique_ptr<PostingsIterator<T, S>> PostingsList<T, S>::IteratorImpl(bool include_freq, bool include_norm,
                                                             bool include_locations,
                                                             std::unique_ptr<PostingsIterator<T, S>> prealloc) {
  auto it = prealloc ? std::move(prealloc) : std::make_unique<PostingsIterator<T, S>>();
  it->Init(*this, include_freq || include_norm || include_locations, include_locations);
  return it;
}

template <class T, class S>
void PostingsIterator<T, S>::Init(const PostingsList<T, S>& list, bool include_freq_norm, bool include_locs) {
  sb_ = list.sb_;
  postings_ = list.has_postings_ ? list.postings_ : nullptr;
  has_bitmap_ = list.has_postings_;
  one_hit_ = list.one_hit_;
  include_freq_norm_ = include_freq_norm;
  include_locs_ = include_locs;
  defer_locs_ = false;
  chunk_size_ = list.chunk_size_;
  curr_chunk_ = kNoChunk;
  chunk_lo_ = 0;
  chunk_hi_ = 0;
  consumed_upto_ = 0;
  consumed_rank_ = 0;
  rank_known_ = true;
  freq_norm_ready_ = false;
  loc_ready_ = false;
  freq_norm_reader_.Reset();
  loc_reader_.Reset();
  pending_err_.reset();
  bytes_read_ = 0;
  clean_ = true;
  next_ = Posting<T, S>();
  actual_shared_.reset();
  actual_bm_ = nullptr;
  actual_ = roaring_uint32_iterator_t{};
  buf_pos_ = 0;
  buf_len_ = 0;
  doc_num_1hit_ = kNoChunk;
  norm_bits_1hit_ = 0;
  if constexpr (kIsEarlyVersion<T>) chunk_err_ = list.chunk_err_;
  if (one_hit_) {
    norm_bits_1hit_ = list.norm_bits_1hit_;
    const bool excluded =
        list.except_ != nullptr && list.except_->contains(static_cast<std::uint32_t>(list.doc_num_1hit_));
    doc_num_1hit_ = excluded ? kNoChunk : list.doc_num_1hit_;
    return;
  }
  if (!has_bitmap_) return;
  const std::string_view mem = sb_->Mem();
  const typename T::ChunkProcessor* proc = nullptr;
  if constexpr (T::kHasChunkProcessor) proc = &sb_->file_reader();
  if constexpr (kIsEarlyVersion<T>) {
    // Without a chunk size only a walk of the whole list without
    // frequencies can go on.
    if (chunk_err_ && (include_freq_norm_ || list.except_ != nullptr)) pending_err_ = chunk_err_;
  }
  if (include_freq_norm_) {
    if (auto st = freq_norm_reader_.Init(mem, list.freq_offset_, proc); !st) {
      pending_err_ = st.error();
    }
    bytes_read_ += freq_norm_reader_.BytesRead();
  }
  if (include_locs_) {
    if (auto st = loc_reader_.Init(mem, list.loc_offset_, proc); !st) pending_err_ = st.error();
    bytes_read_ += loc_reader_.BytesRead();
  }
  if (list.except_ != nullptr && !list.except_->isEmpty()) {
    actual_owned_ = *postings_ - *list.except_;
    actual_bm_ = &actual_owned_;
    clean_ = false;
  } else {
    actual_bm_ = postings_.get();
  }
  ResetCursor();
}

template <class T, class S>
void PostingsIterator<T, S>::ResetCursor() {
  roaring_init_iterator(&actual_bm_->roaring, &actual_);
  buf_pos_ = 0;
  buf_len_ = 0;
  all_ready_ = false;
  all_next_ = 0;
  all_below_next_ = 0;
}

template <class T, class S>
std::uint64_t PostingsIterator<T, S>::CountStoredBetween(std::uint64_t from, std::uint64_t n) {
  if (!all_ready_) {
    all_.Reset(&postings_->roaring);
    all_ready_ = true;
  }
  // Steps usually start right after the previous one, whose document is a
  // stored posting: one more lies below `from` than below it.
  const std::uint64_t below_from =
      from == all_next_ ? all_below_next_ : all_.Below(static_cast<std::uint32_t>(from));
  const std::uint64_t below_n = all_.Below(static_cast<std::uint32_t>(n));
  all_next_ = n + 1;
  all_below_next_ = below_n + 1;
  return below_n - below_from;
}

template <class T, class S>
void PostingsIterator<T, S>::SkipTo(std::uint64_t target) {
  if (buf_pos_ < buf_len_ && doc_buf_[buf_len_ - 1] >= target) {
    buf_pos_ = static_cast<std::uint32_t>(
        std::lower_bound(doc_buf_ + buf_pos_, doc_buf_ + buf_len_, static_cast<std::uint32_t>(target)) - doc_buf_);
    return;
  }
  buf_pos_ = 0;
  buf_len_ = 0;
  if (!actual_.has_value || actual_.current_value >= target) return;
  if (target > std::numeric_limits<std::uint32_t>::max()) {
    actual_.has_value = false;
    return;
  }
  roaring_move_uint32_iterator_equalorlarger(&actual_, static_cast<std::uint32_t>(target));
}

template <class T, class S>
std::pair<std::uint64_t, bool> PostingsIterator<T, S>::DocNum1Hit() const {
  if (one_hit_ && doc_num_1hit_ != kNoChunk) return {doc_num_1hit_, true};
  return {0, false};
}

template <class T, class S>
void PostingsIterator<T, S>::ReplaceActual(const segment::Bitmap* bitmap) {
  if (one_hit_ || !has_bitmap_) return;
  // Only stored postings have data to hand out: every step counts the
  // entries it passes over on the postings, so a document outside them
  // would put the walk out of step with its data.
  actual_owned_ = bitmap != nullptr ? *bitmap & *postings_ : segment::Bitmap();
  actual_shared_.reset();
  actual_bm_ = &actual_owned_;
  clean_ = false;
  ResetCursor();
  if constexpr (kIsEarlyVersion<T>) {
    if (chunk_err_ && !pending_err_) pending_err_ = chunk_err_;
  }
}

template <class T, class S>
void PostingsIterator<T, S>::ReplaceActualShared(std::shared_ptr<const segment::Bitmap> bitmap) {
  if (one_hit_ || !has_bitmap_) return;
  // A conjunction's intersection lies within every member's postings and
  // is kept as it is; any other set is narrowed to them in a copy.
  if (bitmap == nullptr || !bitmap->isSubset(*postings_)) {
    ReplaceActual(bitmap.get());
    return;
  }
  actual_shared_ = std::move(bitmap);
  actual_bm_ = actual_shared_.get();
  clean_ = false;
  ResetCursor();
}

template <class T, class S>
void PostingsIterator<T, S>::ReplaceActualWithin(std::shared_ptr<const segment::Bitmap> bitmap) {
  if (one_hit_ || !has_bitmap_) return;
  if (bitmap == nullptr) {
    ReplaceActual(nullptr);
    return;
  }
  // Within ActualBitmap, which lies within the postings: kept as it is,
  // without the subset test of ReplaceActualShared.
  actual_shared_ = std::move(bitmap);
  actual_bm_ = actual_shared_.get();
  clean_ = false;
  ResetCursor();
}

template <class T, class S>
std::size_t PostingsIterator<T, S>::Size() const {
  std::size_t n = sizeof(PostingsIterator) + buf_.capacity();
  for (const Location<T, S>& l : next_locs_) n += l.Size();
  if constexpr (kUsesChunkFactor<T>) {
    // Version 11 counts its loaded chunks and their chunk tables too.
    n += freq_norm_reader_.CurrentChunk().size() + loc_reader_.CurrentChunk().size() +
         8 * (freq_norm_reader_.NumChunks() + loc_reader_.NumChunks());
  }
  return n;
}

template <class T, class S>
vesko::Status PostingsIterator<T, S>::LoadChunk(std::uint64_t chunk) {
  if (auto st = freq_norm_reader_.LoadChunk(chunk); !st) return vesko::Fail(postings_detail::Wrapf("error loading chunk", st.error()));
  std::uint64_t n = freq_norm_reader_.BytesRead();
  if (include_locs_) {
    if constexpr (kUsesChunkFactor<T>) {
      // A fixed chunk factor gives every stream the same chunk count.
      if (chunk >= loc_reader_.NumChunks()) {
        return vesko::Fail(
            fmt::format("tried to load loc chunk that doesn't exist {}/({})", chunk, loc_reader_.NumChunks()));
      }
    }
    if (auto st = loc_reader_.LoadChunk(chunk); !st) return vesko::Fail(postings_detail::Wrapf("error loading chunk", st.error()));
    if constexpr (kIteratorSumsDecoderBytes<T>) {
      n += loc_reader_.BytesRead();
    } else {
      n = loc_reader_.BytesRead();
    }
  }
  bytes_read_ = n;
  curr_chunk_ = chunk;
  chunk_lo_ = chunk * chunk_size_;
  chunk_hi_ = chunk_size_ > ~std::uint64_t{0} - chunk_lo_ ? ~std::uint64_t{0} : chunk_lo_ + chunk_size_;
  return vesko::Ok();
}

// Inlined into their callers, as they were written beside them.
template <class T, class S>
[[gnu::always_inline]] inline bool PostingsIterator<T, S>::PeekSmallFreqNorm(std::uint64_t* freq, std::uint64_t* norm,
                                                                            bool* has_locs, std::size_t* len) const {
  const std::size_t left = freq_norm_reader_.Len();
  if (left == 0) return false;
  const std::string_view chunk = freq_norm_reader_.CurrentChunk();
  const auto* p = reinterpret_cast<const std::uint8_t*>(chunk.data() + (chunk.size() - left));
  const std::uint8_t x = p[0];
  if (x >= 0x80) return false;
  if (!T::kNormAtFreqZero && x < 2) {
    *freq = 0;
    *norm = 0;
    *has_locs = x == 1;
    *len = 1;
    return true;
  }
  if (left >= 2 && p[1] < 0x80) {
    *norm = p[1];
    *len = 2;
  } else if (left >= 3 && p[2] < 0x80) {
    *norm = (std::uint64_t{p[1]} & 0x7f) | (std::uint64_t{p[2]} << 7);
    *len = 3;
  } else {
    return false;
  }
  *freq = x >> 1;
  *has_locs = (x & 1) != 0;
  return true;
}

template <class T, class S>
[[gnu::always_inline]] inline bool PostingsIterator<T, S>::ReadSmallFreqNorm(std::uint64_t* freq, std::uint64_t* norm, bool* has_locs) {
  std::size_t len = 0;
  if (!PeekSmallFreqNorm(freq, norm, has_locs, &len)) return false;
  freq_norm_reader_.SkipBytes(len);
  return true;
}

template <class T, class S>
vesko::Status PostingsIterator<T, S>::SkipEntries(std::uint64_t count) {
  while (count > 0) {
    // Entries of small values go in one pass over the bytes of the loaded
    // chunk; anything else takes SkipOne, which also reports bad data.
    const std::size_t left = freq_norm_reader_.Len();
    const std::string_view chunk = freq_norm_reader_.CurrentChunk();
    const auto* const start = reinterpret_cast<const std::uint8_t*>(chunk.data() + (chunk.size() - left));
    const auto* p = start;
    const auto* const end = start + left;
    const std::uint8_t* lstart = nullptr;
    const std::uint8_t* lp = nullptr;
    const std::uint8_t* lend = nullptr;
    if (include_locs_) {
      const std::size_t lleft = loc_reader_.Len();
      const std::string_view lchunk = loc_reader_.CurrentChunk();
      lstart = reinterpret_cast<const std::uint8_t*>(lchunk.data() + (lchunk.size() - lleft));
      lp = lstart;
      lend = lstart + lleft;
    }
    while (count > 0 && p < end) {
      const std::uint8_t x = p[0];
      if (x >= 0x80) break;
      std::ptrdiff_t n = 1;
      if (x >= 2 || T::kNormAtFreqZero) {
        if (end - p >= 2 && p[1] < 0x80) {
          n = 2;
        } else if (end - p >= 3 && p[2] < 0x80) {
          n = 3;
        } else {
          break;
        }
      }
      if (include_locs_ && (x & 1) != 0) {
        std::uint64_t b = 0;
        std::ptrdiff_t bl = 0;
        if (lp < lend && lp[0] < 0x80) {
          b = lp[0];
          bl = 1;
        } else if (lend - lp >= 2 && lp[1] < 0x80) {
          b = (std::uint64_t{lp[0]} & 0x7f) | (std::uint64_t{lp[1]} << 7);
          bl = 2;
        } else {
          break;
        }
        if (b > static_cast<std::uint64_t>(lend - lp - bl)) break;
        lp += bl + static_cast<std::ptrdiff_t>(b);
      }
      p += n;
      --count;
    }
    freq_norm_reader_.SkipBytes(static_cast<std::size_t>(p - start));
    if (include_locs_) loc_reader_.SkipBytes(static_cast<std::size_t>(lp - lstart));
    if (count == 0) break;
    VESKO_RETURN_IF_ERROR(SkipOne());
    --count;
  }
  return vesko::Ok();
}

template <class T, class S>
vesko::Status PostingsIterator<T, S>::SkipOne() {
  std::uint64_t freq = 0;
  std::uint64_t norm = 0;
  bool has_locs = false;
  if (!ReadSmallFreqNorm(&freq, &norm, &has_locs)) {
    auto x = freq_norm_reader_.ReadUvarint();
    if (!x) return vesko::Fail(postings_detail::Wrapf("error reading freqHasLocs", x.error()));
    if (*x >= 2 || T::kNormAtFreqZero) freq_norm_reader_.SkipUvarint();
    has_locs = (*x & 1) != 0;
  }
  if (include_locs_ && has_locs) {
    auto b = loc_reader_.ReadUvarint();
    if (!b) return vesko::Fail(postings_detail::Wrapf("error reading location numLocsBytes", b.error()));
    if (*b > loc_reader_.Len()) return vesko::Fail("error reading location numLocsBytes: length beyond the chunk");
    loc_reader_.SkipBytes(*b);
  }
  return vesko::Ok();
}

// Inlined into its two callers: a call per posting, with its result passed
// through memory, costs a good share of a step.
template <class T, class S>
[[gnu::always_inline]] inline vesko::Result<std::optional<std::uint64_t>> PostingsIterator<T, S>::NextDocNumAtOrAfter(
    std::uint64_t target) {
  using R = std::optional<std::uint64_t>;
  if (one_hit_) {
    if (doc_num_1hit_ != kNoChunk) {
      const std::uint64_t d = doc_num_1hit_;
      doc_num_1hit_ = kNoChunk;
      if (d >= target) return R(d);
    }
    return R();
  }
  std::uint64_t n = 0;
  if (!has_bitmap_ || !Peek(&n)) return R();
  bool jumped = false;
  // A clean walk (every stored posting is live) that stays in the decoded
  // block passes over exactly the block's entries in between: they are
  // the stored postings since the previous step, counted without a rank
  // over the bitmap.
  const std::uint32_t pos_before = buf_pos_;
  bool passed_in_block = clean_;
  if (n < target) {
    passed_in_block = clean_ && doc_buf_[buf_len_ - 1] >= target;
    SkipTo(target);
    if (!Peek(&n)) return R();
    jumped = true;
  }
  const std::uint32_t pos_at = buf_pos_;
  Pop();
  if (!include_freq_norm_) return R(n);
  if (chunk_size_ == 0) return vesko::Fail("chunk size is zero");
  // Most steps stay in the loaded chunk, told by its bounds without a
  // division.
  const std::uint64_t c = n >= chunk_lo_ && n < chunk_hi_ ? curr_chunk_ : n / chunk_size_;
  std::uint64_t from;
  bool from_rank_known = false;
  if (c == curr_chunk_ && !freq_norm_reader_.IsNil()) {
    from = consumed_upto_;
    from_rank_known = rank_known_;
  } else {
    VESKO_RETURN_IF_ERROR(LoadChunk(c));
    from = c * chunk_size_;
    jumped = true;
  }
  // Skip the data of postings passed over inside n's chunk; none lie
  // between two steps of a clean walk.
  if (from < n && (jumped || !clean_)) {
    std::uint64_t skip = 0;
    if (passed_in_block && from >= consumed_upto_) {
      // The entries passed lie in [consumed_upto_, n); those in n's chunk
      // (from `from` on) have data to skip.
      const std::uint32_t passed = pos_at - pos_before;
      skip = from == consumed_upto_ ? passed
                                    : static_cast<std::uint64_t>(
                                          doc_buf_ + pos_at -
                                          std::lower_bound(doc_buf_ + pos_before, doc_buf_ + pos_at,
                                                           static_cast<std::uint32_t>(from)));
      if (rank_known_) consumed_rank_ += passed + 1;
    } else if (!clean_ && from >= all_next_ && n <= std::numeric_limits<std::uint32_t>::max()) {
      skip = CountStoredBetween(from, n);
      rank_known_ = false;
    } else {
      // The stored postings in [from, n), counted by rank rather than
      // walked; the rank at `from` is usually known from the previous step.
      const std::uint64_t below_n = roaring_bitmap_rank(&postings_->roaring, static_cast<std::uint32_t>(n - 1));
      const std::uint64_t below_from =
          from_rank_known ? consumed_rank_
          : from == 0     ? 0
                          : roaring_bitmap_rank(&postings_->roaring, static_cast<std::uint32_t>(from - 1));
      skip = below_n - below_from;
      consumed_rank_ = below_n + 1;
      rank_known_ = true;
    }
    if (auto st = SkipEntries(skip); !st) return vesko::Fail(postings_detail::Wrapf("error optimized currChunkNext", st.error()));
  } else {
    // No stored posting lies in [from, n).
    consumed_rank_ += 1;
    rank_known_ = from_rank_known;
  }
  consumed_upto_ = n + 1;
  return R(n);
}

template <class T, class S>
vesko::Status PostingsIterator<T, S>::ReadFreqNormHasLocs(std::uint64_t* freq, std::uint64_t* norm, bool* has_locs) {
  if (one_hit_) {
    *freq = 1;
    *norm = norm_bits_1hit_;
    *has_locs = false;
    return vesko::Ok();
  }
  auto x = freq_norm_reader_.ReadUvarint();
  if (!x) return vesko::Fail(postings_detail::Wrapf("error reading frequency", x.error()));
  *has_locs = (*x & 1) != 0;
  if (!T::kNormAtFreqZero && *x < 2) {
    *freq = 0;
    *norm = 0;
    return vesko::Ok();
  }
  *freq = *x >> 1;
  auto nv = freq_norm_reader_.ReadUvarint();
  if (!nv) return vesko::Fail(postings_detail::Wrapf("error reading norm", nv.error()));
  *norm = *nv;
  return vesko::Ok();
}

namespace postings_detail {
// Local to each file that instantiates: calls to them stay direct.
namespace {

// The rest of ReadLocNumber: a number of four bytes or more.
[[gnu::noinline]] inline bool ReadLongLocUvarint(const unsigned char*& p, const unsigned char* end,
                                                std::uint64_t* out) {
  std::uint64_t v = 0;
  unsigned shift = 0;
  while (p < end) {
    const std::uint8_t b = *p++;
    if (b < 0x80) {
      if ((shift == 63 && b > 1) || shift > 63) return false;
      *out = v | (std::uint64_t{b} << shift);
      return true;
    }
    if (shift >= 63) return false;
    v |= std::uint64_t{b & 0x7fu} << shift;
    shift += 7;
  }
  return false;
}

// ReadLocNumber for a number of up to three bytes, with three bytes known
// to be there; false, with `p` unmoved, for a longer one.
[[gnu::always_inline]] inline bool ReadShortLocUvarint(const unsigned char*& p, std::uint64_t* out) {
  if (p[0] < 0x80) {
    *out = p[0];
    p += 1;
    return true;
  }
  if (p[1] < 0x80) {
    *out = (std::uint64_t{p[0]} & 0x7f) | (std::uint64_t{p[1]} << 7);
    p += 2;
    return true;
  }
  if (p[2] < 0x80) {
    *out = (std::uint64_t{p[0]} & 0x7f) | ((std::uint64_t{p[1]} & 0x7f) << 7) | (std::uint64_t{p[2]} << 14);
    p += 3;
    return true;
  }
  return false;
}

// A location's five numbers in their usual forms (a one-byte field and
// array count, a position and offsets below 2^21) take at most this many
// bytes; with that many left they are read without checking the end at
// each byte.
constexpr std::ptrdiff_t kShortLocation = 11;

// Reads one uvarint from [p, end) into `out`; false when it is cut off by
// the end or runs past 64 bits. Positions and offsets mostly fit in one to
// three bytes, which take the short path; it is always inlined, since
// whether the compiler does so on its own depends on what else shares the
// file and moved the cost of a location walk by several percent. The rare
// long number comes back by value, so that no pointer to the caller's
// variables leaves the inlined code and they can stay in registers.
struct LongLocNumber {
  std::uint64_t value;
  const unsigned char* next;  // null when malformed or cut off
};
[[gnu::noinline]] inline LongLocNumber ReadLongLocNumber(const unsigned char* p, const unsigned char* end) {
  std::uint64_t v = 0;
  if (!ReadLongLocUvarint(p, end, &v)) return {0, nullptr};
  return {v, p};
}
[[gnu::always_inline]] inline bool ReadLocNumber(const unsigned char*& p, const unsigned char* end,
                                                 std::uint64_t& out) {
  if (p < end && p[0] < 0x80) {
    out = p[0];
    ++p;
    return true;
  }
  if (end - p >= 2 && p[1] < 0x80) {
    out = (std::uint64_t{p[0]} & 0x7f) | (std::uint64_t{p[1]} << 7);
    p += 2;
    return true;
  }
  if (end - p >= 3 && p[2] < 0x80) {
    out = (std::uint64_t{p[0]} & 0x7f) | ((std::uint64_t{p[1]} & 0x7f) << 7) | (std::uint64_t{p[2]} << 14);
    p += 3;
    return true;
  }
  const LongLocNumber r = ReadLongLocNumber(p, end);
  if (r.next == nullptr) return false;
  out = r.value;
  p = r.next;
  return true;
}

// ReadLocNumber for a caller that keeps its number behind a pointer.
[[gnu::always_inline]] inline bool ReadLocUvarint(const unsigned char*& p, const unsigned char* end,
                                                  std::uint64_t* out) {
  return ReadLocNumber(p, end, *out);
}

}  // namespace
}  // namespace postings_detail

template <class T, class S>
template <typename Rec>
vesko::Status PostingsIterator<T, S>::DecodeInto(const S* sb, std::string_view bytes, std::vector<Rec>& out,
                                           std::size_t* count) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = p + bytes.size();
  const auto& fields = sb->FieldsInv();
  auto bad = [](const char* what) { return vesko::Fail(fmt::format("{}: malformed or cut-off uvarint", what)); };
  std::size_t i = 0;
  while (p < end) {
    if (i >= out.size()) out.emplace_back();
    Rec& l = out[i];
    std::uint64_t field = 0;
    std::uint64_t num_ap = 0;
    if (!postings_detail::ReadLocUvarint(p, end, &field)) return bad("error reading location field");
    if (!postings_detail::ReadLocUvarint(p, end, &PosOf(l))) return bad("error reading location pos");
    if (!postings_detail::ReadLocUvarint(p, end, &StartOf(l))) return bad("error reading location start");
    if (!postings_detail::ReadLocUvarint(p, end, &EndOf(l))) return bad("error reading location end");
    if (!postings_detail::ReadLocUvarint(p, end, &num_ap)) return bad("error reading location num array pos");
    if (field >= fields.size()) {
      return vesko::Fail(fmt::format("error reading location field: field id {} beyond the {} fields", field,
                                     fields.size()));
    }
    SetField(l, fields[field]);
    if (num_ap > static_cast<std::uint64_t>(end - p)) {
      return vesko::Fail("error reading array position: count beyond the chunk");
    }
    std::vector<std::uint64_t>& ap = ArrayPositionsOf(l);
    // Most locations have no array positions: no call to resize for them.
    if (num_ap == 0) {
      ap.clear();
      ++i;
      continue;
    }
    ap.resize(num_ap);
    for (std::uint64_t k = 0; k < num_ap; ++k) {
      if (!postings_detail::ReadLocUvarint(p, end, &ap[k])) return bad("error reading array position");
    }
    ++i;
  }
  *count = i;
  return vesko::Ok();
}

template <class T, class S>
vesko::Result<bool> PostingsIterator<T, S>::DecodePlainInto(std::string_view bytes, std::vector<korvi::TermPosition>& out,
                                                      std::string_view* field) const {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = p + bytes.size();
  const auto& fields = sb_->FieldsInv();
  auto bad = [](const char* what) { return vesko::Fail(fmt::format("{}: malformed or cut-off uvarint", what)); };
  // Every location takes at least five bytes, so this bounds their number
  // and the loop below appends without growing.
  out.clear();
  out.reserve(bytes.size() / 5 + 1);
  std::uint64_t first_field = 0;
  std::uint64_t prev = 0;
  while (p < end) {
    // The numbers stay in registers: a record on the stack, filled one
    // number at a time and copied out whole, stalled each copy on its own
    // stores.
    std::uint64_t f = 0;
    std::uint64_t pos = 0;
    std::uint64_t start = 0;
    std::uint64_t stop = 0;
    std::uint64_t num_ap = 0;
    const unsigned char* q = p + 1;
    if (end - p >= postings_detail::kShortLocation && p[0] < 0x80 && postings_detail::ReadShortLocUvarint(q, &pos) &&
        postings_detail::ReadShortLocUvarint(q, &start) && postings_detail::ReadShortLocUvarint(q, &stop) &&
        q[0] < 0x80) {
      f = p[0];
      num_ap = q[0];
      p = q + 1;
    } else {
      // Mostly the last locations of the posting, too near its end for the
      // unchecked reads.
      if (!postings_detail::ReadLocNumber(p, end, f)) return bad("error reading location field");
      if (!postings_detail::ReadLocNumber(p, end, pos)) return bad("error reading location pos");
      if (!postings_detail::ReadLocNumber(p, end, start)) return bad("error reading location start");
      if (!postings_detail::ReadLocNumber(p, end, stop)) return bad("error reading location end");
      if (!postings_detail::ReadLocNumber(p, end, num_ap)) return bad("error reading location num array pos");
    }
    if (out.empty()) {
      if (f >= fields.size()) {
        return vesko::Fail(
            fmt::format("error reading location field: field id {} beyond the {} fields", f, fields.size()));
      }
      first_field = f;
      *field = fields[f];
    }
    if (f != first_field || num_ap != 0 || pos <= prev) return false;
    prev = pos;
    out.push_back(korvi::TermPosition{pos, start, stop});
  }
  return true;
}

namespace postings_detail {
namespace {

// The field, position and array count of the location at `p`, its start
// and end stepped over; false when malformed or cut off.
[[gnu::always_inline]] inline bool ReadLocFieldPos(const unsigned char*& p, const unsigned char* end, std::uint64_t& f,
                                                   std::uint64_t& at, std::uint64_t& num_ap) {
  std::uint64_t start = 0;
  std::uint64_t stop = 0;
  const unsigned char* q = p + 1;
  if (end - p >= kShortLocation && p[0] < 0x80 && ReadShortLocUvarint(q, &at) && ReadShortLocUvarint(q, &start) &&
      ReadShortLocUvarint(q, &stop) && q[0] < 0x80) {
    f = p[0];
    num_ap = q[0];
    p = q + 1;
    return true;
  }
  return ReadLocNumber(p, end, f) && ReadLocNumber(p, end, at) && ReadLocNumber(p, end, start) &&
         ReadLocNumber(p, end, stop) && ReadLocNumber(p, end, num_ap);
}

// A posting's next location as a plain position: in `field`, outside
// arrays, after `pos` (the previous one), which it then replaces.
// kNotPlain also for malformed bytes.
enum PlainStep { kPlainEnd, kPlain, kNotPlain };
[[gnu::always_inline]] inline PlainStep NextPlain(const unsigned char*& p, const unsigned char* end, std::uint64_t field,
                                                  std::uint64_t& pos) {
  if (p >= end) return kPlainEnd;
  std::uint64_t f = 0;
  std::uint64_t at = 0;
  std::uint64_t num_ap = 0;
  if (!ReadLocFieldPos(p, end, f, at, num_ap) || f != field || num_ap != 0 || at <= pos) return kNotPlain;
  pos = at;
  return kPlain;
}

// Whether the locations from `p` on are plain as well.
inline bool RestPlain(const unsigned char* p, const unsigned char* end, std::uint64_t field, std::uint64_t pos) {
  PlainStep s;
  while ((s = NextPlain(p, end, field, pos)) == kPlain) {
  }
  return s == kPlainEnd;
}

}  // namespace
}  // namespace postings_detail

template <class T, class S>
korvi::TermVectorDecoder::Adjacency PostingsIterator<T, S>::FindFollowing(std::string_view first,
                                                                         std::string_view second) {
  using Adjacency = korvi::TermVectorDecoder::Adjacency;
  using postings_detail::kNotPlain;
  using postings_detail::kPlainEnd;
  using postings_detail::NextPlain;
  using postings_detail::RestPlain;
  const auto* a = reinterpret_cast<const unsigned char*>(first.data());
  const auto* const a_end = a + first.size();
  const auto* b = reinterpret_cast<const unsigned char*>(second.data());
  const auto* const b_end = b + second.size();
  // Both lists start in one field, which the rest of them must keep to.
  std::uint64_t field = 0;
  std::uint64_t b_field = 0;
  std::uint64_t pa = 0;
  std::uint64_t pb = 0;
  std::uint64_t num_ap = 0;
  if (a >= a_end || b >= b_end || !postings_detail::ReadLocFieldPos(a, a_end, field, pa, num_ap) || num_ap != 0 ||
      pa == 0 || !postings_detail::ReadLocFieldPos(b, b_end, b_field, pb, num_ap) || num_ap != 0 || pb == 0 ||
      b_field != field) {
    return Adjacency::kUnsure;
  }
  // Both lists only move forward: every later position of `first` wants
  // a later one of `second`. When one list ends, the other's rest can
  // hold no pair, but must still be plain for the answer to hold.
  for (;;) {
    const std::uint64_t want = pa + 1;
    while (pb < want) {
      const postings_detail::PlainStep s = NextPlain(b, b_end, field, pb);
      if (s == kNotPlain) return Adjacency::kUnsure;
      if (s == kPlainEnd) return RestPlain(a, a_end, field, pa) ? Adjacency::kNone : Adjacency::kUnsure;
    }
    if (pb == want) return Adjacency::kFollows;
    const postings_detail::PlainStep s = NextPlain(a, a_end, field, pa);
    if (s == kNotPlain) return Adjacency::kUnsure;
    if (s == kPlainEnd) return RestPlain(b, b_end, field, pb) ? Adjacency::kNone : Adjacency::kUnsure;
  }
}

template <class T, class S>
vesko::Status PostingsIterator<T, S>::DecodeLocationBytes(std::string_view bytes) {
  std::size_t n = 0;
  VESKO_RETURN_IF_ERROR(DecodeInto(bytes, next_locs_, &n));
  if constexpr (kLocationsBoundedByFreq<T>) {
    if (n > next_.freq_) {
      return vesko::Fail(
          fmt::format("more locations than the frequency {} of document {}", next_.freq_, next_.doc_num_));
    }
  }
  next_loc_ptrs_.clear();
  for (std::size_t j = 0; j < n; ++j) next_loc_ptrs_.push_back(&next_locs_[j]);
  next_.locs_ = next_loc_ptrs_;
  return vesko::Ok();
}

template <class T, class S>
vesko::Status Posting<T, S>::DecodeLocationsInto(std::vector<korvi::TermFieldVector>& out) {
  if (!locs_pending_) {
    CopyLocations(out);
    return vesko::Ok();
  }
  // Straight from the bytes into the caller's records; the posting's own
  // records stay undecoded (DecodeLocations can still fill them).
  std::size_t n = 0;
  VESKO_RETURN_IF_ERROR(owner_->DecodeInto(pending_locs_, out, &n));
  out.resize(n);
  return vesko::Ok();
}

template <class T, class S>
bool Posting<T, S>::PendingLocations(korvi::PendingTermVectors* out) const {
  if (!locs_pending_) {
    // Nothing undecoded: only a posting without locations can say so.
    if (!locs_.empty()) return false;
    out->Decoder = nullptr;
    out->Bytes = {};
    out->Stable = true;
    return true;
  }
  if constexpr (PostingsIterator<T, S>::kDefers) {
    out->Decoder = owner_->sb_;
    out->Bytes = std::string_view(postings_detail::Apart(pending_locs_.data()),
                                  postings_detail::Apart(pending_locs_.size()));
    out->Stable = owner_->loc_reader_.ChunkInData();
    return true;
  } else {
    return false;
  }
}

template <class T, class S>
vesko::Result<bool> Posting<T, S>::PlainPositionsInto(std::vector<korvi::TermPosition>& out, std::string_view* field) {
  if (!locs_pending_) return segment::Posting::PlainPositionsInto(out, field);
  return owner_->DecodePlainInto(pending_locs_, out, field);
}

template <class T, class S>
void Posting<T, S>::CopyLocations(std::vector<korvi::TermFieldVector>& out) const {
  out.resize(locs_.size());
  for (std::size_t i = 0; i < locs_.size(); ++i) {
    korvi::TermFieldVector& v = out[i];
    // The locations are this iterator's own records.
    const auto& l = *static_cast<const Location<T, S>*>(locs_[i]);
    if (v.Field.size() != l.field_.size() || v.Field.compare(l.field_) != 0) v.Field.assign(l.field_);
    if (l.ap_.empty()) {
      v.ArrayPositions.clear();
    } else {
      v.ArrayPositions.assign(l.ap_.begin(), l.ap_.end());
    }
    v.Pos = l.pos_;
    v.Start = l.start_;
    v.End = l.end_;
  }
}

template <class T, class S>
vesko::Status Posting<T, S>::DecodeLocations() {
  if (!locs_pending_) return vesko::Ok();
  locs_pending_ = false;
  return owner_->DecodeLocationBytes(pending_locs_);
}

template <class T, class S>
vesko::Result<segment::Posting*> PostingsIterator<T, S>::NextAtOrAfter(std::uint64_t target) {
  return StepTo(target);
}

template <class T, class S>
[[gnu::always_inline]] inline vesko::Result<segment::Posting*> PostingsIterator<T, S>::StepTo(std::uint64_t target) {
  if (pending_err_) return vesko::Fail(*pending_err_);
  next_.locs_pending_ = false;
  if (!include_freq_norm_ && has_bitmap_) {
    // Documents only: straight from the cursor.
    std::uint64_t n = 0;
    if (!Peek(&n)) return nullptr;
    if (n < target) {
      SkipTo(target);
      if (!Peek(&n)) return nullptr;
    }
    Pop();
    next_.doc_num_ = n;
    next_.freq_ = 0;
    next_.norm_ = 0;
    next_.locs_ = {};
    return &next_;
  }
  VESKO_ASSIGN_OR_RETURN(std::optional<std::uint64_t> doc, NextDocNumAtOrAfter(target));
  if (!doc) return nullptr;
  next_.doc_num_ = *doc;
  next_.freq_ = 0;
  next_.norm_ = 0;
  next_.locs_ = {};
  if (!include_freq_norm_) return &next_;
  std::uint64_t freq = 0;
  std::uint64_t norm = 0;
  bool has_locs = false;
  if (one_hit_ || !ReadSmallFreqNorm(&freq, &norm, &has_locs)) {
    VESKO_RETURN_IF_ERROR(ReadFreqNormHasLocs(&freq, &norm, &has_locs));
  }
  next_.freq_ = freq;
  next_.norm_ = static_cast<std::uint32_t>(norm);
  if (include_locs_ && has_locs && !one_hit_) {
    const std::string_view chunk = loc_reader_.CurrentChunk();
    // The length of a posting's locations mostly takes one byte: read here,
    // since the reader's own call is not inlined into a body this large.
    std::uint64_t len = 0;
    if (const std::size_t at = loc_reader_.Len();
        at > 0 && static_cast<std::uint8_t>(chunk[chunk.size() - at]) < 0x80) {
      len = static_cast<std::uint8_t>(chunk[chunk.size() - at]);
      loc_reader_.SkipBytes(1);
    } else {
      auto b = loc_reader_.ReadUvarint();
      if (!b) return vesko::Fail(postings_detail::Wrapf("error reading location numLocsBytes", b.error()));
      len = *b;
    }
    const std::size_t left = loc_reader_.Len();
    if (len > left) return vesko::Fail("error reading location numLocsBytes: length beyond the chunk");
    // In range by the checks above; substr's own check is not inlined.
    const std::string_view bytes(chunk.data() + (chunk.size() - left), len);
    loc_reader_.SkipBytes(len);
    if (defer_locs_) {
      next_.owner_ = this;
      next_.pending_locs_ = bytes;
      next_.locs_pending_ = true;
    } else {
      VESKO_RETURN_IF_ERROR(DecodeLocationBytes(bytes));
    }
  }
  return &next_;
}

template <class T, class S>
[[gnu::always_inline]] inline bool PostingsIterator<T, S>::StepInChunk(std::uint64_t target,
                                                                      segment::PostingValues* out) {
  // Everything is looked at before anything moves, so that a step this
  // does not take is taken whole, errors and all, by StepTo.
  if (pending_err_ || one_hit_ || !has_bitmap_ || !include_freq_norm_ || buf_pos_ >= buf_len_) return false;
  const std::uint64_t n = doc_buf_[buf_pos_];
  // No document passed over, and no stored posting's data to step over
  // before n's: none lie between two steps of a clean walk, nor before the
  // very document after the last one read.
  if (n < target || n < chunk_lo_ || n >= chunk_hi_ || freq_norm_reader_.IsNil() ||
      !(clean_ || n == consumed_upto_)) {
    return false;
  }
  std::uint64_t freq = 0;
  std::uint64_t norm = 0;
  bool has_locs = false;
  std::size_t fn_len = 0;
  if (!PeekSmallFreqNorm(&freq, &norm, &has_locs, &fn_len)) return false;
  std::string_view bytes;
  const bool read_locs = include_locs_ && has_locs;
  if (read_locs) {
    // Left undecoded for whoever wants them; decoding them here is StepTo's.
    if (!defer_locs_) return false;
    const std::size_t at = loc_reader_.Len();
    if (at == 0) return false;
    const std::string_view lchunk = loc_reader_.CurrentChunk();
    const char* l = lchunk.data() + (lchunk.size() - at);
    const auto len = static_cast<std::uint8_t>(l[0]);
    if (len >= 0x80 || len > at - 1) return false;
    bytes = std::string_view(l + 1, len);
    loc_reader_.SkipBytes(1 + std::size_t{len});
  }
  freq_norm_reader_.SkipBytes(fn_len);
  Pop();
  consumed_rank_ += 1;
  consumed_upto_ = n + 1;
  next_.doc_num_ = n;
  next_.freq_ = freq;
  next_.norm_ = static_cast<std::uint32_t>(norm);
  next_.locs_ = {};
  next_.locs_pending_ = read_locs;
  if (read_locs) {
    next_.owner_ = this;
    next_.pending_locs_ = bytes;
  }
  // No chunk was loaded: the bytes read stay as they were.
  const std::uint64_t read = PostingsIterator::BytesRead();
  out->bytes_before = read;
  out->bytes_after = read;
  out->number = n;
  out->freq = freq;
  // Posting::Norm, inlined: its call would cost a good share of the step.
  if constexpr (!T::kNormIsLength) {
    float f;
    const auto bits = static_cast<std::uint32_t>(norm);
    std::memcpy(&f, &bits, sizeof f);
    out->norm = static_cast<double>(f);
  } else {
    const auto length = static_cast<std::uint32_t>(norm);
    out->norm = length == 0 ? std::numeric_limits<double>::infinity()
                : length < postings_detail::kNormTableSize
                    ? static_cast<double>(postings_detail::kNormTable.at[length])
                    : static_cast<double>(postings_detail::NormOf(length));
  }
  if (read_locs) {
    if constexpr (kDefers) out->pending.Decoder = sb_;
    out->pending.Bytes = bytes;
    out->pending.Stable = loc_reader_.ChunkInData();
  } else {
    out->pending.Decoder = nullptr;
    out->pending.Bytes = {};
    out->pending.Stable = true;
  }
  out->has_pending = true;
  return true;
}

template <class T, class S>
[[gnu::always_inline]] inline vesko::Result<segment::Posting*> PostingsIterator<T, S>::StepValues(
    std::uint64_t target, segment::PostingValues* out) {
  if constexpr (kDefers) {
    if (StepInChunk(target, out)) return &next_;
  }
  return StepValuesThroughStepTo(target, out);
}

template <class T, class S>
vesko::Result<segment::Posting*> PostingsIterator<T, S>::StepValuesThroughStepTo(std::uint64_t target,
                                                                               segment::PostingValues* out) {
  out->bytes_before = PostingsIterator::BytesRead();
  VESKO_ASSIGN_OR_RETURN(segment::Posting * p, StepTo(target));
  // Everything is read before anything is written through `out`, which
  // may for all the compiler knows alias the posting: then the values the
  // step has just stored are taken from registers, not loaded back from
  // stores still in flight.
  const std::uint64_t bytes_after = PostingsIterator::BytesRead();
  if (p == nullptr) {
    out->bytes_after = bytes_after;
    return p;
  }
  const std::uint64_t number = postings_detail::Apart(next_.doc_num_);
  const std::uint64_t freq = postings_detail::Apart(next_.freq_);
  const double norm = next_.Posting<T, S>::Norm();
  out->bytes_after = bytes_after;
  out->number = number;
  out->freq = freq;
  out->norm = norm;
  out->has_pending = next_.Posting<T, S>::PendingLocations(&out->pending);
  return p;
}

template <class T, class S>
vesko::Result<RawPosting> PostingsIterator<T, S>::NextBytes() {
  if (pending_err_) return vesko::Fail(*pending_err_);
  if constexpr (kUsesChunkFactor<T>) {
    if (!one_hit_ && has_bitmap_ && (!include_freq_norm_ || !include_locs_)) {
      return vesko::Fail("raw postings need an iterator with frequencies, norms and locations");
    }
  }
  VESKO_ASSIGN_OR_RETURN(std::optional<std::uint64_t> doc, NextDocNumAtOrAfter(0));
  if (!doc) return RawPosting{};
  RawPosting out;
  out.doc_num = *doc;
  if (one_hit_) {
    buf_.clear();
    vesko::AppendUvarint(buf_, 2);
    vesko::AppendUvarint(buf_, norm_bits_1hit_);
    out.freq = 1;
    out.norm = norm_bits_1hit_;
    out.freq_norm_bytes = buf_;
    return out;
  }
  const std::string_view chunk = freq_norm_reader_.CurrentChunk();
  const std::size_t before = chunk.size() - freq_norm_reader_.Len();
  bool has_locs = false;
  VESKO_RETURN_IF_ERROR(ReadFreqNormHasLocs(&out.freq, &out.norm, &has_locs));
  const std::size_t after = chunk.size() - freq_norm_reader_.Len();
  out.freq_norm_bytes = chunk.substr(before, after - before);
  if (has_locs && include_locs_) {
    const std::string_view lchunk = loc_reader_.CurrentChunk();
    const std::size_t lbefore = lchunk.size() - loc_reader_.Len();
    auto b = loc_reader_.ReadUvarint();
    if (!b) return vesko::Fail(postings_detail::Wrapf("error reading location nextBytes numLocs", b.error()));
    if (*b > loc_reader_.Len()) return vesko::Fail("error reading location nextBytes numLocs: length beyond the chunk");
    loc_reader_.SkipBytes(*b);
    const std::size_t lafter = lchunk.size() - loc_reader_.Len();
    out.loc_bytes = lchunk.substr(lbefore, lafter - lbefore);
  }
  return out;
}







}  // namespace drux::common

#endif  // DRUX_COMMON_POSTINGS_IMPL_H_
