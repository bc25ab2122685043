#include "drux/v17/postings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/bytes.h"
#include "drux/v17/segment_base.h"

namespace drux::v17 {
namespace {

vesko::Error Wrapf(std::string_view what, const vesko::Error& cause) {
  return vesko::Error::Wrap(std::string(what), cause);
}

// Walks a segment automaton as a transducer automaton.
class AutomatonAdapter final : public tormel::Automaton {
 public:
  explicit AutomatonAdapter(const segment::Automaton* a) : a_(a) {}
  std::int64_t Start() const override { return a_->Start(); }
  bool IsMatch(std::int64_t s) const override { return a_->IsMatch(static_cast<int>(s)); }
  bool CanMatch(std::int64_t s) const override { return a_->CanMatch(static_cast<int>(s)); }
  bool WillAlwaysMatch(std::int64_t s) const override { return a_->WillAlwaysMatch(static_cast<int>(s)); }
  std::int64_t Accept(std::int64_t s, std::uint8_t b) const override { return a_->Accept(static_cast<int>(s), b); }

 private:
  const segment::Automaton* a_;
};

class DictIterator final : public segment::DictionaryIterator {
 public:
  DictIterator(const SegmentBase* sb, const tormel::FST* fst, const segment::Automaton* automaton,
               const std::string* start, const std::string* end, bool omit_count)
      : sb_(sb), omit_count_(omit_count), adapter_(automaton) {
    if (fst == nullptr) return;
    const tormel::Automaton* aut = &tormel::internal::kAlwaysMatch;
    if (automaton != nullptr) {
      // Automata that are also transducer automata are walked directly, which
      // keeps their edit distances.
      aut = dynamic_cast<const tormel::Automaton*>(automaton);
      if (aut == nullptr) aut = &adapter_;
    }
    std::optional<std::string_view> e;
    if (end != nullptr) e = *end;
    itr_.emplace();
    auto st = itr_->Reset(fst, start != nullptr ? std::string_view(*start) : std::string_view(), e, aut);
    if (!st) {
      if (!st.error().Is(tormel::ErrIteratorDone)) err_ = st.error();
      itr_.reset();
    }
  }

  vesko::Result<const korvi::DictEntry*> Next() override {
    if (err_) return vesko::Fail(*err_);
    if (!itr_ || done_) return nullptr;
    auto [key, value] = itr_->Current();
    entry_.EditDistance = itr_->EditDistance();
    entry_.Term.assign(key);
    entry_.Count = 0;
    if (!omit_count_) {
      if (!tmp_) tmp_ = std::make_unique<PostingsList>();
      if (auto st = tmp_->Read(sb_, value, nullptr); !st) {
        err_ = st.error();
        return vesko::Fail(*err_);
      }
      entry_.Count = tmp_->Count();
    }
    if (auto st = itr_->Next(); !st) {
      if (st.error().Is(tormel::ErrIteratorDone)) {
        done_ = true;
      } else {
        err_ = st.error();
      }
    }
    return &entry_;
  }

 private:
  const SegmentBase* sb_;
  bool omit_count_;
  AutomatonAdapter adapter_;
  std::optional<tormel::FSTIterator<tormel::Automaton>> itr_;
  std::optional<vesko::Error> err_;
  bool done_ = false;
  std::unique_ptr<PostingsList> tmp_;
  korvi::DictEntry entry_;
};

}  // namespace

std::size_t Location::Size() const { return sizeof(Location) + field_.size() + ap_.size() * 8; }

namespace {

float NormOf(std::uint32_t norm) { return static_cast<float>(1.0 / std::sqrt(static_cast<double>(norm))); }

// Field lengths below this are looked up: a square root and a division for
// every posting a search lands on are slow instructions.
constexpr std::uint32_t kNormTableSize = 1 << 14;

// Filled when the program starts, so that a lookup is a plain load rather
// than a check that the table exists first.
struct NormTable {
  std::array<float, kNormTableSize> at;
  NormTable() {
    at[0] = 0;
    for (std::uint32_t i = 1; i < kNormTableSize; ++i) at[i] = NormOf(i);
  }
};
const NormTable kNormTable;

}  // namespace

double Posting::Norm() const {
  if (norm_ == 0) return std::numeric_limits<double>::infinity();
  if (norm_ < kNormTableSize) return static_cast<double>(kNormTable.at[norm_]);
  return static_cast<double>(NormOf(norm_));
}

std::size_t Posting::Size() const {
  std::size_t n = sizeof(Posting);
  for (const segment::Location* l : locs_) n += l->Size();
  return n;
}

void PostingsList::Clear(const SegmentBase* sb, const segment::Bitmap* except) {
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
}

void PostingsList::ResetEmpty(const SegmentBase* sb, const segment::Bitmap* except) { Clear(sb, except); }

vesko::Status PostingsList::Read(const SegmentBase* sb, std::uint64_t value, const segment::Bitmap* except) {
  Clear(sb, except);
  postings_offset_ = value;
  if (IsOneHit(value)) {
    one_hit_ = true;
    doc_num_1hit_ = value & 0x7fffffff;
    norm_bits_1hit_ = (value >> 31) & 0x7fffffff;
    return vesko::Ok();
  }
  const std::string_view mem = sb->Mem();
  if (value == 0 || value >= mem.size()) {
    return vesko::Fail(fmt::format("postings record offset {} outside the segment data of {} bytes", value,
                                   mem.size()));
  }
  vesko::ByteReader r(mem.substr(value));
  auto freq = r.ReadUvarint();
  if (!freq) return vesko::Fail(Wrapf("error reading postings record", freq.error()));
  auto loc = r.ReadUvarint();
  if (!loc) return vesko::Fail(Wrapf("error reading postings record", loc.error()));
  auto len = r.ReadUvarint();
  if (!len) return vesko::Fail(Wrapf("error reading postings record", len.error()));
  // The freq/norm and location blocks are written before the record.
  if (*freq >= value || *loc >= value) {
    return vesko::Fail(fmt::format("postings record at {} names blocks at {} and {} after it", value, *freq, *loc));
  }
  auto raw = r.ReadBytes(*len);
  if (!raw) return vesko::Fail(Wrapf("error loading roaring bitmap", raw.error()));
  std::string_view bm = vesko::AsStringView(*raw);
  std::string processed;
  if (sb->file_reader().has_processor()) {
    auto out = sb->file_reader().Process(bm);
    if (!out) return vesko::Fail(out.error());
    processed = std::move(*out);
    bm = processed;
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
  auto cs = GetChunkSize(sb->ChunkMode(), postings_->cardinality(), sb->Count());
  if (!cs) return vesko::Fail(Wrapf("failed to get chunk size", cs.error()));
  chunk_size_ = *cs;
  return vesko::Ok();
}

std::uint64_t PostingsList::Count() const {
  if (one_hit_) return except_ != nullptr && except_->contains(static_cast<std::uint32_t>(doc_num_1hit_)) ? 0 : 1;
  if (!has_postings_) return 0;
  std::uint64_t n = postings_->cardinality();
  if (except_ != nullptr) n -= postings_->and_cardinality(*except_);
  return n;
}

void PostingsList::OrInto(segment::Bitmap& bm) const {
  if (one_hit_) {
    bm.add(static_cast<std::uint32_t>(doc_num_1hit_));
  } else if (has_postings_) {
    bm |= *postings_;
  }
}

std::size_t PostingsList::Size() const {
  std::size_t n = sizeof(PostingsList);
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

thread_local IteratorStorage t_iterator_storage;

}  // namespace

void* PostingsIterator::operator new(std::size_t size) {
  IteratorStorage& s = t_iterator_storage;
  if (size == sizeof(PostingsIterator) && s.n > 0) return s.blocks[--s.n];
  return ::operator new(size);
}

void PostingsIterator::operator delete(void* p, std::size_t size) noexcept {
  IteratorStorage& s = t_iterator_storage;
  if (size == sizeof(PostingsIterator) && s.n >= 0 && s.n < IteratorStorage::kKeep) {
    s.blocks[s.n++] = p;
    return;
  }
  ::operator delete(p);
}

std::unique_ptr<segment::PostingsIterator> PostingsList::Iterator(bool include_freq, bool include_norm,
                                                                  bool include_locations,
                                                                  std::unique_ptr<segment::PostingsIterator> prealloc) {
  std::unique_ptr<PostingsIterator> reuse;
  if (auto* p = dynamic_cast<PostingsIterator*>(prealloc.get()); p != nullptr) {
    prealloc.release();
    reuse.reset(p);
  }
  return IteratorImpl(include_freq, include_norm, include_locations, std::move(reuse));
}

std::unique_ptr<PostingsIterator> PostingsList::IteratorImpl(bool include_freq, bool include_norm,
                                                             bool include_locations,
                                                             std::unique_ptr<PostingsIterator> prealloc) {
  auto it = prealloc ? std::move(prealloc) : std::make_unique<PostingsIterator>();
  it->Init(*this, include_freq || include_norm || include_locations, include_locations);
  return it;
}

void PostingsIterator::Init(const PostingsList& list, bool include_freq_norm, bool include_locs) {
  sb_ = list.sb_;
  postings_ = list.has_postings_ ? list.postings_ : nullptr;
  has_bitmap_ = list.has_postings_;
  one_hit_ = list.one_hit_;
  include_freq_norm_ = include_freq_norm;
  include_locs_ = include_locs;
  defer_locs_ = false;
  chunk_size_ = list.chunk_size_;
  curr_chunk_ = kNoChunk;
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
  next_ = Posting();
  actual_shared_.reset();
  actual_bm_ = nullptr;
  actual_ = roaring_uint32_iterator_t{};
  buf_pos_ = 0;
  buf_len_ = 0;
  doc_num_1hit_ = kNoChunk;
  norm_bits_1hit_ = 0;
  if (one_hit_) {
    norm_bits_1hit_ = list.norm_bits_1hit_;
    const bool excluded =
        list.except_ != nullptr && list.except_->contains(static_cast<std::uint32_t>(list.doc_num_1hit_));
    doc_num_1hit_ = excluded ? kNoChunk : list.doc_num_1hit_;
    return;
  }
  if (!has_bitmap_) return;
  const std::string_view mem = sb_->Mem();
  if (include_freq_norm_) {
    if (auto st = freq_norm_reader_.Init(mem, list.freq_offset_, &sb_->file_reader()); !st) {
      pending_err_ = st.error();
    }
    bytes_read_ += freq_norm_reader_.BytesRead();
  }
  if (include_locs_) {
    if (auto st = loc_reader_.Init(mem, list.loc_offset_, &sb_->file_reader()); !st) pending_err_ = st.error();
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

void PostingsIterator::ResetCursor() {
  roaring_init_iterator(&actual_bm_->roaring, &actual_);
  buf_pos_ = 0;
  buf_len_ = 0;
  all_ready_ = false;
  all_next_ = 0;
  all_below_next_ = 0;
}

std::uint64_t PostingsIterator::CountStoredBetween(std::uint64_t from, std::uint64_t n) {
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

void PostingsIterator::SkipTo(std::uint64_t target) {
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

std::pair<std::uint64_t, bool> PostingsIterator::DocNum1Hit() const {
  if (one_hit_ && doc_num_1hit_ != kNoChunk) return {doc_num_1hit_, true};
  return {0, false};
}

void PostingsIterator::ReplaceActual(const segment::Bitmap* bitmap) {
  if (one_hit_ || !has_bitmap_) return;
  // Only stored postings have data to hand out: every step counts the
  // entries it passes over on the postings, so a document outside them
  // would put the walk out of step with its data.
  actual_owned_ = bitmap != nullptr ? *bitmap & *postings_ : segment::Bitmap();
  actual_shared_.reset();
  actual_bm_ = &actual_owned_;
  clean_ = false;
  ResetCursor();
}

void PostingsIterator::ReplaceActualShared(std::shared_ptr<const segment::Bitmap> bitmap) {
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

std::size_t PostingsIterator::Size() const {
  std::size_t n = sizeof(PostingsIterator) + buf_.capacity();
  for (const Location& l : next_locs_) n += l.Size();
  return n;
}

vesko::Status PostingsIterator::LoadChunk(std::uint64_t chunk) {
  if (auto st = freq_norm_reader_.LoadChunk(chunk); !st) return vesko::Fail(Wrapf("error loading chunk", st.error()));
  std::uint64_t n = freq_norm_reader_.BytesRead();
  if (include_locs_) {
    if (auto st = loc_reader_.LoadChunk(chunk); !st) return vesko::Fail(Wrapf("error loading chunk", st.error()));
    n += loc_reader_.BytesRead();
  }
  bytes_read_ = n;
  curr_chunk_ = chunk;
  return vesko::Ok();
}

inline bool PostingsIterator::ReadSmallFreqNorm(std::uint64_t* freq, std::uint64_t* norm, bool* has_locs) {
  const std::size_t left = freq_norm_reader_.Len();
  if (left == 0) return false;
  const std::string_view chunk = freq_norm_reader_.CurrentChunk();
  const auto* p = reinterpret_cast<const std::uint8_t*>(chunk.data() + (chunk.size() - left));
  const std::uint8_t x = p[0];
  if (x >= 0x80) return false;
  if (x < 2) {
    *freq = 0;
    *norm = 0;
    *has_locs = x == 1;
    freq_norm_reader_.SkipBytes(1);
    return true;
  }
  if (left >= 2 && p[1] < 0x80) {
    *norm = p[1];
    freq_norm_reader_.SkipBytes(2);
  } else if (left >= 3 && p[2] < 0x80) {
    *norm = (std::uint64_t{p[1]} & 0x7f) | (std::uint64_t{p[2]} << 7);
    freq_norm_reader_.SkipBytes(3);
  } else {
    return false;
  }
  *freq = x >> 1;
  *has_locs = (x & 1) != 0;
  return true;
}

vesko::Status PostingsIterator::SkipEntries(std::uint64_t count) {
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
      if (x >= 2) {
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

vesko::Status PostingsIterator::SkipOne() {
  std::uint64_t freq = 0;
  std::uint64_t norm = 0;
  bool has_locs = false;
  if (!ReadSmallFreqNorm(&freq, &norm, &has_locs)) {
    auto x = freq_norm_reader_.ReadUvarint();
    if (!x) return vesko::Fail(Wrapf("error reading freqHasLocs", x.error()));
    if (*x >= 2) freq_norm_reader_.SkipUvarint();
    has_locs = (*x & 1) != 0;
  }
  if (include_locs_ && has_locs) {
    auto b = loc_reader_.ReadUvarint();
    if (!b) return vesko::Fail(Wrapf("error reading location numLocsBytes", b.error()));
    if (*b > loc_reader_.Len()) return vesko::Fail("error reading location numLocsBytes: length beyond the chunk");
    loc_reader_.SkipBytes(*b);
  }
  return vesko::Ok();
}

// Inlined into its two callers: a call per posting, with its result passed
// through memory, costs a good share of a step.
[[gnu::always_inline]] inline vesko::Result<std::optional<std::uint64_t>> PostingsIterator::NextDocNumAtOrAfter(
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
  const std::uint64_t c = n / chunk_size_;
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
    if (auto st = SkipEntries(skip); !st) return vesko::Fail(Wrapf("error optimized currChunkNext", st.error()));
  } else {
    // No stored posting lies in [from, n).
    consumed_rank_ += 1;
    rank_known_ = from_rank_known;
  }
  consumed_upto_ = n + 1;
  return R(n);
}

vesko::Status PostingsIterator::ReadFreqNormHasLocs(std::uint64_t* freq, std::uint64_t* norm, bool* has_locs) {
  if (one_hit_) {
    *freq = 1;
    *norm = norm_bits_1hit_;
    *has_locs = false;
    return vesko::Ok();
  }
  auto x = freq_norm_reader_.ReadUvarint();
  if (!x) return vesko::Fail(Wrapf("error reading frequency", x.error()));
  *has_locs = (*x & 1) != 0;
  if (*x < 2) {
    *freq = 0;
    *norm = 0;
    return vesko::Ok();
  }
  *freq = *x >> 1;
  auto nv = freq_norm_reader_.ReadUvarint();
  if (!nv) return vesko::Fail(Wrapf("error reading norm", nv.error()));
  *norm = *nv;
  return vesko::Ok();
}

namespace {

// Reads one uvarint from [p, end); false when it is cut off by the end or
// runs past 64 bits. Positions and offsets mostly fit in one or two bytes,
// which take the short path.
inline bool ReadLocUvarint(const unsigned char*& p, const unsigned char* end, std::uint64_t* out) {
  if (p < end && p[0] < 0x80) {
    *out = p[0];
    ++p;
    return true;
  }
  if (end - p >= 2 && p[1] < 0x80) {
    *out = (std::uint64_t{p[0]} & 0x7f) | (std::uint64_t{p[1]} << 7);
    p += 2;
    return true;
  }
  // Byte offsets in texts of 16 KiB to 2 MiB take three bytes.
  if (end - p >= 3 && p[2] < 0x80) {
    *out = (std::uint64_t{p[0]} & 0x7f) | ((std::uint64_t{p[1]} & 0x7f) << 7) | (std::uint64_t{p[2]} << 14);
    p += 3;
    return true;
  }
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

// ReadLocUvarint for a number of up to three bytes, with three bytes known
// to be there; false, with `p` unmoved, for a longer one.
inline bool ReadShortLocUvarint(const unsigned char*& p, std::uint64_t* out) {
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

}  // namespace

template <typename Rec>
vesko::Status PostingsIterator::DecodeInto(const SegmentBase* sb, std::string_view bytes, std::vector<Rec>& out,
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
    if (!ReadLocUvarint(p, end, &field)) return bad("error reading location field");
    if (!ReadLocUvarint(p, end, &PosOf(l))) return bad("error reading location pos");
    if (!ReadLocUvarint(p, end, &StartOf(l))) return bad("error reading location start");
    if (!ReadLocUvarint(p, end, &EndOf(l))) return bad("error reading location end");
    if (!ReadLocUvarint(p, end, &num_ap)) return bad("error reading location num array pos");
    if (field >= fields.size()) {
      return vesko::Fail(fmt::format("error reading location field: field id {} beyond the {} fields", field,
                                     fields.size()));
    }
    SetField(l, fields[field]);
    if (num_ap > static_cast<std::uint64_t>(end - p)) {
      return vesko::Fail("error reading array position: count beyond the chunk");
    }
    std::vector<std::uint64_t>& ap = ArrayPositionsOf(l);
    ap.resize(num_ap);
    for (std::uint64_t k = 0; k < num_ap; ++k) {
      if (!ReadLocUvarint(p, end, &ap[k])) return bad("error reading array position");
    }
    ++i;
  }
  *count = i;
  return vesko::Ok();
}

vesko::Result<bool> PostingsIterator::DecodePlainInto(std::string_view bytes, std::vector<korvi::TermPosition>& out,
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
    std::uint64_t f = 0;
    std::uint64_t num_ap = 0;
    korvi::TermPosition tp;
    const unsigned char* q = p + 1;
    if (end - p >= kShortLocation && p[0] < 0x80 && ReadShortLocUvarint(q, &tp.Pos) &&
        ReadShortLocUvarint(q, &tp.Start) && ReadShortLocUvarint(q, &tp.End) && q[0] < 0x80) {
      f = p[0];
      num_ap = q[0];
      p = q + 1;
    } else {
      if (!ReadLocUvarint(p, end, &f)) return bad("error reading location field");
      if (!ReadLocUvarint(p, end, &tp.Pos)) return bad("error reading location pos");
      if (!ReadLocUvarint(p, end, &tp.Start)) return bad("error reading location start");
      if (!ReadLocUvarint(p, end, &tp.End)) return bad("error reading location end");
      if (!ReadLocUvarint(p, end, &num_ap)) return bad("error reading location num array pos");
    }
    if (out.empty()) {
      if (f >= fields.size()) {
        return vesko::Fail(
            fmt::format("error reading location field: field id {} beyond the {} fields", f, fields.size()));
      }
      first_field = f;
      *field = fields[f];
    }
    if (f != first_field || num_ap != 0 || tp.Pos <= prev) return false;
    prev = tp.Pos;
    out.push_back(tp);
  }
  return true;
}

vesko::Status PostingsIterator::DecodeLocationBytes(std::string_view bytes) {
  std::size_t n = 0;
  VESKO_RETURN_IF_ERROR(DecodeInto(bytes, next_locs_, &n));
  next_loc_ptrs_.clear();
  for (std::size_t j = 0; j < n; ++j) next_loc_ptrs_.push_back(&next_locs_[j]);
  next_.locs_ = next_loc_ptrs_;
  return vesko::Ok();
}

vesko::Status Posting::DecodeLocationsInto(std::vector<korvi::TermFieldVector>& out) {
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

bool Posting::PendingLocations(korvi::PendingTermVectors* out) const {
  if (!locs_pending_) {
    // Nothing undecoded: only a posting without locations can say so.
    if (!locs_.empty()) return false;
    out->Decoder = nullptr;
    out->Bytes = {};
    out->Stable = true;
    return true;
  }
  out->Decoder = owner_->sb_;
  out->Bytes = pending_locs_;
  out->Stable = owner_->loc_reader_.ChunkInData();
  return true;
}

vesko::Status SegmentBase::DecodeVectors(std::string_view bytes, std::vector<korvi::TermFieldVector>& out) const {
  std::size_t n = 0;
  VESKO_RETURN_IF_ERROR(PostingsIterator::DecodeInto(this, bytes, out, &n));
  out.resize(n);
  return vesko::Ok();
}

vesko::Result<bool> Posting::PlainPositionsInto(std::vector<korvi::TermPosition>& out, std::string_view* field) {
  if (!locs_pending_) return segment::Posting::PlainPositionsInto(out, field);
  return owner_->DecodePlainInto(pending_locs_, out, field);
}

void Posting::CopyLocations(std::vector<korvi::TermFieldVector>& out) const {
  out.resize(locs_.size());
  for (std::size_t i = 0; i < locs_.size(); ++i) {
    korvi::TermFieldVector& v = out[i];
    // The locations are this iterator's own records.
    const auto& l = *static_cast<const Location*>(locs_[i]);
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

vesko::Status Posting::DecodeLocations() {
  if (!locs_pending_) return vesko::Ok();
  locs_pending_ = false;
  return owner_->DecodeLocationBytes(pending_locs_);
}

vesko::Result<segment::Posting*> PostingsIterator::NextAtOrAfter(std::uint64_t target) {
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
    auto b = loc_reader_.ReadUvarint();
    if (!b) return vesko::Fail(Wrapf("error reading location numLocsBytes", b.error()));
    const std::size_t left = loc_reader_.Len();
    if (*b > left) return vesko::Fail("error reading location numLocsBytes: length beyond the chunk");
    const std::string_view chunk = loc_reader_.CurrentChunk();
    const std::string_view bytes = chunk.substr(chunk.size() - left, *b);
    loc_reader_.SkipBytes(*b);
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

vesko::Result<RawPosting> PostingsIterator::NextBytes() {
  if (pending_err_) return vesko::Fail(*pending_err_);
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
    if (!b) return vesko::Fail(Wrapf("error reading location nextBytes numLocs", b.error()));
    if (*b > loc_reader_.Len()) return vesko::Fail("error reading location nextBytes numLocs: length beyond the chunk");
    loc_reader_.SkipBytes(*b);
    const std::size_t lafter = lchunk.size() - loc_reader_.Len();
    out.loc_bytes = lchunk.substr(lbefore, lafter - lbefore);
  }
  return out;
}

Dictionary::Dictionary(const SegmentBase* sb, std::string field, std::uint16_t field_id, const tormel::FST* fst)
    : sb_(sb), field_(std::move(field)), field_id_(field_id), fst_(fst) {
  if (fst_ != nullptr) fst_reader_.emplace(fst_->GetReader());
}

int Dictionary::Cardinality() const { return fst_ == nullptr ? 0 : static_cast<int>(fst_->Len()); }

vesko::Result<bool> Dictionary::Contains(std::string_view term) {
  if (fst_ == nullptr) return false;
  auto v = fst_reader_->Get(term);
  if (!v) return vesko::Fail(Wrapf("tormel err", v.error()));
  return v->has_value();
}

vesko::Result<std::unique_ptr<v17::PostingsList>> Dictionary::PostingsListFromOffset(
    std::uint64_t value, const segment::Bitmap* except, std::unique_ptr<v17::PostingsList> prealloc) {
  auto list = prealloc ? std::move(prealloc) : std::make_unique<v17::PostingsList>();
  VESKO_RETURN_IF_ERROR(list->Read(sb_, value, except));
  bytes_read_ += list->BytesRead();
  return list;
}

vesko::Result<std::unique_ptr<v17::PostingsList>> Dictionary::PostingsListImpl(
    std::string_view term, const segment::Bitmap* except, std::unique_ptr<v17::PostingsList> prealloc) {
  if (fst_ != nullptr) {
    auto v = fst_reader_->Get(term);
    if (!v) return vesko::Fail(Wrapf("tormel err", v.error()));
    if (v->has_value()) return PostingsListFromOffset(**v, except, std::move(prealloc));
  }
  auto list = prealloc ? std::move(prealloc) : std::make_unique<v17::PostingsList>();
  list->ResetEmpty(sb_, except);
  return list;
}

vesko::Result<std::unique_ptr<segment::PostingsList>> Dictionary::PostingsList(
    std::string_view term, const segment::Bitmap* except, std::unique_ptr<segment::PostingsList> prealloc) {
  std::unique_ptr<v17::PostingsList> reuse;
  if (auto* p = dynamic_cast<v17::PostingsList*>(prealloc.get()); p != nullptr) {
    prealloc.release();
    reuse.reset(p);
  }
  VESKO_ASSIGN_OR_RETURN(auto list, PostingsListImpl(term, except, std::move(reuse)));
  return std::unique_ptr<segment::PostingsList>(std::move(list));
}

std::unique_ptr<segment::DictionaryIterator> Dictionary::MakeIterator(const segment::Automaton* automaton,
                                                                      const std::string* start,
                                                                      const std::string* end, bool omit_count) {
  return std::make_unique<DictIterator>(sb_, fst_, automaton, start, end, omit_count);
}

std::unique_ptr<segment::DictionaryIterator> Dictionary::AutomatonIterator(const segment::Automaton* automaton,
                                                                           const std::string* start_key_inclusive,
                                                                           const std::string* end_key_exclusive) {
  return MakeIterator(automaton, start_key_inclusive, end_key_exclusive, false);
}

std::unique_ptr<segment::DictionaryIterator> Dictionary::AutomatonIteratorOmitCount(
    const segment::Automaton* automaton, const std::string* start_key_inclusive,
    const std::string* end_key_exclusive) {
  return MakeIterator(automaton, start_key_inclusive, end_key_exclusive, true);
}

}  // namespace drux::v17
