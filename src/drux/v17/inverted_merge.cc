// Merging the inverted text section: per field one dictionary over the terms
// of every input, postings renumbered (their bytes read in place and copied,
// with the field numbers of locations rewritten where the inputs number
// their fields otherwise; decoded and encoded again where that cannot be)
// and doc values moved to the new document numbers.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/bytes.h"
#include "drux/common/enumerator.h"
#include "drux/v17/inverted.h"
#include "drux/v17/merge.h"
#include "drux/v17/postings.h"
#include "drux/v17/reader.h"
#include "drux/v17/segment_base.h"

namespace drux::v17 {
namespace {

using KeyIterator = tormel::FSTIterator<tormel::AlwaysMatch>;

struct Focus {
  SegmentBase* sb;
  const std::vector<std::uint64_t>* map;
  std::uint64_t shift;  // see DirectReader::Open
  const segment::Bitmap* drop;
  const std::vector<std::uint64_t>* dead;  // drop as bits (DirectReader)
  std::size_t segment;                      // its place among the inputs
  std::unique_ptr<Dictionary> dict;
  KeyIterator itr;
};

struct Last {
  std::uint64_t doc = 0;
  std::uint64_t freq = 0;
  std::uint64_t norm = 0;
  bool any = false;
};

vesko::Status CheckClosed(const vesko::CancelToken* close) {
  if (close != nullptr && close->Done()) return vesko::Fail(segment::ErrIndexClosed);
  return vesko::Ok();
}

std::atomic<bool> g_direct_postings{true};
std::atomic<bool> g_whole_chunks{true};
std::atomic<bool> g_gathered_terms{true};
std::atomic<bool> g_dv_chunks{true};
std::atomic<bool> g_one_chunk_terms{true};

// Leaves the numbers a vector grows by as they are: the lists' buffers are
// written in full before they are read, and clearing them first would cost
// as much again for the many short lists.
template <class T>
struct LeftAsIs : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = LeftAsIs<U>;
  };
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using DocNumbers = std::vector<std::uint32_t, LeftAsIs<std::uint32_t>>;

// One uvarint from [p, end); false (p unmoved) when it is cut off or runs
// past 64 bits. The numbers of postings (frequencies, field lengths,
// location lengths) take one or two bytes: those cases inline.
[[gnu::always_inline]] inline bool ReadShortUvarint(const std::uint8_t*& p, const std::uint8_t* end,
                                                    std::uint64_t* out) {
  const std::size_t left = static_cast<std::size_t>(end - p);
  if (left > 0 && p[0] < 0x80) {
    *out = p[0];
    p += 1;
  } else if (left > 1 && p[1] < 0x80) {
    *out = (p[0] & 0x7fu) | (std::uint64_t{p[1]} << 7);
    p += 2;
  } else if (left > 2 && p[2] < 0x80) {
    // The offsets of a list's streams.
    *out = (p[0] & 0x7fu) | (std::uint64_t{p[1] & 0x7fu} << 7) | (std::uint64_t{p[2]} << 14);
    p += 3;
  } else if (left > 3 && p[3] < 0x80) {
    *out = (p[0] & 0x7fu) | (std::uint64_t{p[1] & 0x7fu} << 7) | (std::uint64_t{p[2] & 0x7fu} << 14) |
           (std::uint64_t{p[3]} << 21);
    p += 4;
  } else {
    const int n = vesko::DecodeUvarint(reinterpret_cast<const std::byte*>(p), left, out);
    if (n <= 0) return false;
    p += n;
  }
  return true;
}

// ReadShortUvarint for a number that must be written in its shortest form
// (as a writer of numbers writes it): false for any longer form too, with
// `p` then past it.
[[gnu::always_inline]] inline bool ReadCanonicalUvarint(const std::uint8_t*& p, const std::uint8_t* end,
                                                        std::uint64_t* out) {
  const std::uint8_t* const from = p;
  if (!ReadShortUvarint(p, end, out)) return false;
  return p - from == 1 || p[-1] != 0;
}

// The documents of a bitmap in the portable layout without run containers
// (how this format's writers lay out every list), appended to `docs`; false, with
// `docs` left as it was, for any other layout or anything out of place.
bool ReadPlainBitmap(std::string_view bm, DocNumbers& docs) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(bm.data());
  const std::size_t size = bm.size();
  auto get16 = [&](std::size_t at) {
    std::uint16_t v;
    std::memcpy(&v, b + at, 2);
    return v;
  };
  auto get32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, b + at, 4);
    return v;
  };
  static_assert(std::endian::native == std::endian::little, "the layout is read in the host's byte order");
  if (size < 8 || get32(0) != 12346) return false;
  const std::size_t containers = get32(4);
  if (containers == 0 || containers > 65536 || (size - 8) / 8 < containers) return false;
  const std::size_t old = docs.size();
  std::size_t at = 8 + 8 * containers;
  std::int64_t prev_key = -1;
  for (std::size_t i = 0; i < containers; ++i) {
    const std::uint32_t key = get16(8 + 4 * i);
    const std::size_t card = std::size_t{get16(10 + 4 * i)} + 1;
    if (static_cast<std::int64_t>(key) <= prev_key || get32(8 + 4 * containers + 4 * i) != at) break;
    prev_key = key;
    const std::uint32_t high = key << 16;
    if (card > 4096) {
      if (size - at < 8192) break;
      std::size_t seen = 0;
      for (std::size_t w = 0; w < 1024; ++w) {
        std::uint64_t word;
        std::memcpy(&word, b + at + 8 * w, 8);
        while (word != 0) {
          docs.push_back(high | static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(word))));
          word &= word - 1;
          ++seen;
        }
      }
      if (seen != card) break;
      at += 8192;
    } else {
      if ((size - at) / 2 < card) break;
      const std::size_t first = docs.size();
      docs.resize(first + card);
      std::uint32_t* const to = docs.data() + first;
      // Each value is compared with the one before it as read, not as
      // carried from the last step, so that the loop is done many values
      // at a time.
      to[0] = high | get16(at);
      unsigned unsorted = 0;
      for (std::size_t k = 1; k < card; ++k) {
        const std::uint16_t low = get16(at + 2 * k);
        unsorted |= low <= get16(at + 2 * k - 2) ? 1u : 0u;
        to[k] = high | low;
      }
      if (unsorted != 0) break;
      at += 2 * card;
    }
    if (i + 1 == containers && at == size) return true;
  }
  docs.resize(old);
  return false;
}

// A stream of one chunk in place: its bytes [*begin, *end) of `mem`, both
// null for an absent stream. Checked as a stream decoder checks its chunk
// table; false for a stream of other than one chunk or that cannot be read.
[[gnu::always_inline]] inline bool StreamChunk(std::string_view mem, std::uint64_t offset, const std::uint8_t** begin,
                                               const std::uint8_t** end) {
  if (common::IsAbsentSection<common::V17Traits>(offset)) {
    *begin = *end = nullptr;
    return true;
  }
  if (offset >= mem.size()) return false;
  const auto* p = reinterpret_cast<const std::uint8_t*>(mem.data() + offset);
  const auto* const mem_end = reinterpret_cast<const std::uint8_t*>(mem.data() + mem.size());
  std::uint64_t n = 0, len = 0;
  if (!ReadShortUvarint(p, mem_end, &n) || n != 1 || !ReadShortUvarint(p, mem_end, &len) ||
      len > static_cast<std::uint64_t>(mem_end - p)) {
    return false;
  }
  *begin = p;
  *end = p + len;
  return true;
}

// A term's list in one input, for a merged list of one chunk: its bytes
// of each stream.
struct OneChunkPiece {
  std::string_view freq_norm, locs;
  // A one-hit list's posting, kept here: the reader's own copy moves when
  // it opens a list of a later input.
  std::uint8_t hit[1 + vesko::kMaxVarintLen64];
};

// The header of a chunked stream of one chunk of `len` bytes, appended at
// `p` as a coder writes it: the chunk count and the chunk's end.
[[gnu::always_inline]] inline std::uint8_t* PutOneChunkHeader(std::uint8_t* p, std::uint64_t len) {
  *p++ = 1;
  return p + vesko::EncodeUvarint(p, len);
}

// Reads the postings of a term straight from the inputs' bytes for a merge,
// in two steps: Open reads an input's list (its documents from the bitmap),
// so that the merged list's chunk size is known from the counts; Walk then
// steps over the list's entries and cuts them into runs, each a piece of
// the input's frequency and norm bytes and one of its location bytes that
// go to the merged streams as they are (or with the locations' field
// numbers rewritten): the live postings that lie back to back in the input
// and fall in one chunk of the merged list. A list of many postings costs
// a few appends rather than two per posting, and no posting is decoded
// into values and encoded again.
//
// What it reads is what a postings iterator hands out. Anything it does not
// expect of a sound file makes it give up on that input, with nothing kept,
// and the caller reads that list through an iterator, which reports the
// damage as it always has. One reader serves every term of a merge.
class DirectReader {
 public:
  struct Run {
    std::size_t input;
    std::size_t from, to;  // into Docs(input)
    std::string_view freq_norm;
    // The location bytes in place, or, where their field numbers were
    // rewritten, [locs_at, locs_at + locs_len) of Rewritten().
    std::string_view locs;
    std::size_t locs_at = kInPlace;
    std::size_t locs_len = 0;
  };
  static constexpr std::size_t kInPlace = ~std::size_t{0};

  // Readies input `k` (0, 1, ... for the inputs holding the term) for list
  // `value` of `sb`; false where the list must be read by an iterator.
  // `dead` holds a bit per document of the input, set for the deleted ones
  // (empty when there are none): a list's documents are tested one by one.
  // Where every document's new number in `map` is its own plus `shift`
  // (an input that loses none), they are reckoned so; kAllOnes otherwise.
  bool Open(std::size_t k, const SegmentBase* sb, std::uint64_t value, const segment::Bitmap* drop,
            const std::vector<std::uint64_t>& dead, const std::vector<std::uint64_t>* map, std::uint64_t shift);
  // The live postings of input k (after Open).
  std::uint64_t Count(std::size_t k) const { return inputs_[k].count; }
  // Cuts input k's live postings into runs for a merged list of chunks of
  // `chunk_size` documents, appended to `runs`; false, with `runs` as it
  // was, where the list must be read by an iterator.
  //
  // Without `field_ids` the postings' bytes are taken as they are (the
  // inputs number their fields as the merged segment does). With it, each
  // location's field number f becomes field_ids[f], as re-encoding the
  // postings would have it; then every number must be in its shortest
  // form, so that the bytes kept are the ones re-encoding would write.
  bool Walk(std::size_t k, std::uint64_t chunk_size, const std::vector<std::uint64_t>* field_ids,
            std::vector<Run>& runs);
  // Forgets the rewritten location bytes of the previous term.
  void StartTerm() { rewritten_.clear(); }
  std::string_view Rewritten(const Run& r) const { return std::string_view(rewritten_).substr(r.locs_at, r.locs_len); }
  // The new number of input k's i-th live posting (after Walk).
  std::uint32_t Doc(std::size_t k, std::size_t i) const {
    const Input& in = inputs_[k];
    return in.shifted ? in.docs[i] + static_cast<std::uint32_t>(in.shift) : in.new_docs[i];
  }
  // Appends the new numbers of input k's live postings [from, to) (after
  // Walk) to `out`; returns false when the first of them is not above
  // `out`'s last (they ascend among themselves).
  bool AppendDocs(std::size_t k, std::size_t from, std::size_t to, DocNumbers& out) const {
    const Input& in = inputs_[k];
    const std::size_t at = out.size();
    out.resize(at + (to - from));
    std::uint32_t* const dst = out.data() + at;
    if (in.shifted) {
      const std::uint32_t* const src = in.docs.data() + from;
      const auto s32 = static_cast<std::uint32_t>(in.shift);
      for (std::size_t j = 0; j < to - from; ++j) dst[j] = src[j] + s32;
    } else {
      std::memcpy(dst, in.new_docs.data() + from, (to - from) * sizeof(std::uint32_t));
    }
    return at == 0 || to == from || out[at - 1] < dst[0];
  }
  // The frequency and norm of input k's last live posting (after Walk).
  std::pair<std::uint64_t, std::uint64_t> LastFreqNorm(std::size_t k) const {
    return {inputs_[k].last_freq, inputs_[k].last_norm};
  }
  // For input k's list (after Open) where the input loses no document and
  // each of the list's streams is one chunk: sets `piece` to those chunks'
  // bytes, which a merged list of one chunk holds as they are, and appends
  // the new numbers of its documents to `out`. False, `out` then possibly
  // grown, where the list is not so or its numbers do not ascend from
  // `out`'s last.
  bool OneChunk(std::size_t k, OneChunkPiece& piece, DocNumbers& out);

 private:
  struct Input {
    const SegmentBase* sb = nullptr;
    const std::vector<std::uint64_t>* map = nullptr;
    std::uint64_t shift = kAllOnes;
    DocNumbers docs;
    // Positions in `docs` of the deleted documents, ascending.
    std::vector<std::uint32_t> dead;
    // Unless `shifted`, when each is its number in `docs` plus `shift`.
    DocNumbers new_docs;
    bool shifted = false;
    std::uint64_t count = 0;
    std::uint64_t chunk_size = 0;
    std::uint64_t freq_off = 0, loc_off = 0;
    bool one_hit = false;
    // A one-hit list's posting as its iterator hands it out: frequency 1
    // without locations, and the norm.
    std::uint8_t one_hit_bytes[1 + vesko::kMaxVarintLen64];
    std::size_t one_hit_len = 0;
    std::uint64_t last_freq = 0, last_norm = 0;
  };

  // One chunked stream of a list, read in place: the end offsets of its
  // chunks, checked as a stream decoder checks them (ChunkedIntDecoder).
  class Stream {
   public:
    // Inline: it is called twice for every list of every input.
    [[gnu::always_inline]] bool Init(std::string_view mem, std::uint64_t offset);
    // Chunk `c` as [*begin, *end); false when the stream has no such chunk.
    bool Chunk(std::uint64_t c, const std::uint8_t** begin, const std::uint8_t** end) const {
      if (absent_) {
        *begin = *end = nullptr;
        return true;
      }
      if (c >= ends_.size()) return false;
      *begin = data_ + (c == 0 ? 0 : ends_[c - 1]);
      *end = data_ + ends_[c];
      return true;
    }

   private:
    bool absent_ = true;
    const std::uint8_t* data_ = nullptr;
    std::vector<std::uint64_t, LeftAsIs<std::uint64_t>> ends_;
  };

  // Rewrites the locations of one posting, in [p, end), after
  // `rewritten_`, preceded by their length; false, with nothing added, for
  // anything re-encoding would not give back as it is.
  bool Rewrite(const std::uint8_t* p, const std::uint8_t* end, const std::vector<std::uint64_t>& field_ids);

  std::vector<Input> inputs_;
  Stream freq_;
  Stream loc_;
  std::string rewritten_;
};

bool DirectReader::Rewrite(const std::uint8_t* p, const std::uint8_t* end,
                           const std::vector<std::uint64_t>& field_ids) {
  // Written in place after rewritten_, the length first. A field number
  // read takes a byte at least and one written kMaxVarintLen64 at most, so
  // that many times the bytes read bound what is written; the length most
  // often takes one byte, and the locations move up when it takes more.
  constexpr std::size_t kMax = vesko::kMaxVarintLen64;
  const std::size_t at = rewritten_.size();
  const auto in_len = static_cast<std::size_t>(end - p);
  bool ok = false;
  rewritten_.resize_and_overwrite(at + kMax + kMax * in_len, [&](char* buf, std::size_t) -> std::size_t {
    auto* const body = reinterpret_cast<std::uint8_t*>(buf + at + 1);
    std::uint8_t* q = body;
    while (p < end) {
      std::uint64_t f = 0, v = 0, num_ap = 0;
      if (!ReadCanonicalUvarint(p, end, &f) || f >= field_ids.size() || field_ids[f] == kAllOnes) return at;
      const std::uint8_t* const rest = p;
      // Position, start, end.
      for (int j = 0; j < 3; ++j) {
        if (!ReadCanonicalUvarint(p, end, &v)) return at;
      }
      if (!ReadCanonicalUvarint(p, end, &num_ap) || num_ap > static_cast<std::uint64_t>(end - p)) return at;
      for (std::uint64_t j = 0; j < num_ap; ++j) {
        if (!ReadCanonicalUvarint(p, end, &v)) return at;
      }
      q += vesko::EncodeUvarint(q, field_ids[f]);
      std::memcpy(q, rest, static_cast<std::size_t>(p - rest));
      q += p - rest;
    }
    const auto len = static_cast<std::size_t>(q - body);
    std::uint8_t head[kMax];
    const std::size_t h = vesko::EncodeUvarint(head, len);
    if (h > 1) std::memmove(body + (h - 1), body, len);
    std::memcpy(buf + at, head, h);
    ok = true;
    return at + h + len;
  });
  return ok;
}

bool DirectReader::OneChunk(std::size_t k, OneChunkPiece& piece, DocNumbers& out) {
  Input& in = inputs_[k];
  if (in.shift == kAllOnes || in.count == 0) return false;
  if (in.one_hit) {
    std::memcpy(piece.hit, in.one_hit_bytes, in.one_hit_len);
    piece.freq_norm = std::string_view(reinterpret_cast<const char*>(piece.hit), in.one_hit_len);
    piece.locs = {};
  } else {
    if (in.docs.back() / in.chunk_size != 0 || in.docs.back() + in.shift > 0xffffffffu) return false;
    const std::string_view mem = in.sb->Mem();
    const std::uint8_t *fb = nullptr, *fe = nullptr, *lb = nullptr, *le = nullptr;
    if (!StreamChunk(mem, in.freq_off, &fb, &fe) || !StreamChunk(mem, in.loc_off, &lb, &le)) return false;
    piece.freq_norm = std::string_view(reinterpret_cast<const char*>(fb), static_cast<std::size_t>(fe - fb));
    piece.locs = std::string_view(reinterpret_cast<const char*>(lb), static_cast<std::size_t>(le - lb));
    in.shifted = true;
  }
  return AppendDocs(k, 0, in.count, out);
}

inline bool DirectReader::Stream::Init(std::string_view mem, std::uint64_t offset) {
  ends_.clear();
  absent_ = common::IsAbsentSection<common::V17Traits>(offset);
  if (absent_) return true;
  if (offset >= mem.size()) return false;
  const auto* p = reinterpret_cast<const std::uint8_t*>(mem.data() + offset);
  const auto* const end = reinterpret_cast<const std::uint8_t*>(mem.data() + mem.size());
  std::uint64_t n = 0;
  // Each chunk end takes a byte at least.
  if (!ReadShortUvarint(p, end, &n) || n > static_cast<std::uint64_t>(end - p)) return false;
  ends_.resize(n);
  std::uint64_t prev = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t e = 0;
    if (!ReadShortUvarint(p, end, &e) || e < prev) return false;
    ends_[i] = e;
    prev = e;
  }
  if (prev > static_cast<std::uint64_t>(end - p)) return false;
  data_ = p;
  return true;
}

bool DirectReader::Open(std::size_t k, const SegmentBase* sb, std::uint64_t value, const segment::Bitmap* drop,
                        const std::vector<std::uint64_t>& dead, const std::vector<std::uint64_t>* map,
                        std::uint64_t shift) {
  if (inputs_.size() <= k) inputs_.resize(k + 1);
  Input& in = inputs_[k];
  in.sb = sb;
  in.map = map;
  in.shift = shift;
  in.docs.clear();
  in.dead.clear();
  in.new_docs.clear();
  in.shifted = false;
  in.count = 0;
  in.one_hit = IsOneHit(value);
  if (in.one_hit) {
    const std::uint64_t d = value & 0x7fffffff;
    const std::uint64_t norm = (value >> 31) & 0x7fffffff;
    if (drop != nullptr && drop->contains(static_cast<std::uint32_t>(d))) return true;
    if (d >= map->size() || (*map)[d] == kAllOnes || (*map)[d] > 0xffffffffu) return false;
    in.new_docs.push_back(static_cast<std::uint32_t>((*map)[d]));
    in.count = 1;
    in.one_hit_bytes[0] = 2;
    in.one_hit_len = 1 + vesko::EncodeUvarint(in.one_hit_bytes + 1, norm);
    in.last_freq = 1;
    in.last_norm = norm;
    return true;
  }
  if (sb->file_reader().has_processor()) return false;
  const std::string_view mem = sb->Mem();
  if (value == 0 || value >= mem.size()) return false;
  const auto* const mem_end = reinterpret_cast<const std::uint8_t*>(mem.data() + mem.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(mem.data() + value);
  std::uint64_t len = 0;
  if (!ReadShortUvarint(p, mem_end, &in.freq_off) || !ReadShortUvarint(p, mem_end, &in.loc_off) ||
      !ReadShortUvarint(p, mem_end, &len)) {
    return false;
  }
  if (in.freq_off >= value || in.loc_off >= value || len > static_cast<std::uint64_t>(mem_end - p)) return false;
  if (!ReadPlainBitmap(std::string_view(reinterpret_cast<const char*>(p), len), in.docs)) return false;
  if (in.docs.back() >= sb->Count()) return false;
  auto cs = GetChunkSize(sb->ChunkMode(), in.docs.size(), sb->Count());
  if (!cs || *cs == 0) return false;
  in.chunk_size = *cs;
  if (!dead.empty()) {
    // Every document is below the input's count, which the bits cover.
    for (std::size_t i = 0; i < in.docs.size(); ++i) {
      const std::uint32_t d = in.docs[i];
      if (((dead[d >> 6] >> (d & 63)) & 1) != 0) in.dead.push_back(static_cast<std::uint32_t>(i));
    }
  }
  in.count = in.docs.size() - in.dead.size();
  return true;
}

bool DirectReader::Walk(std::size_t k, std::uint64_t chunk_size, const std::vector<std::uint64_t>* field_ids,
                        std::vector<Run>& runs) {
  Input& in = inputs_[k];
  if (in.one_hit) {
    if (in.count == 1) {
      runs.push_back(Run{k, 0, 1,
                         std::string_view(reinterpret_cast<const char*>(in.one_hit_bytes), in.one_hit_len),
                         {}, kInPlace, 0});
    }
    return true;
  }
  const std::size_t old_runs = runs.size();
  const std::size_t old_rewritten = rewritten_.size();
  const std::string_view mem = in.sb->Mem();
  if (!freq_.Init(mem, in.freq_off) || !loc_.Init(mem, in.loc_off)) return false;
  in.new_docs.resize(in.count);
  // Plain pointers in the loop: stores through the members would make the
  // compiler load every one of them again at each posting.
  const std::uint64_t* const map = in.map->data();
  const std::size_t map_size = in.map->size();
  const std::uint32_t* const docs = in.docs.data();
  const std::size_t num_docs = in.docs.size();
  std::uint32_t* const new_docs = in.new_docs.data();
  const std::uint32_t* dead = in.dead.data();
  const std::uint32_t* const dead_end = dead + in.dead.size();
  const std::uint64_t in_chunk_size = in.chunk_size;
  // The common list: its postings fill one chunk of the input, all live,
  // their fields numbered alike, and their new numbers fall in one chunk
  // of the merged list. Then the chunk's bytes are the run, whole, and its
  // postings need not be read one by one. The last posting's frequency and
  // norm matter only where it is the merged list's one posting, so a list
  // of one goes the long way.
  if (field_ids == nullptr && in.dead.empty() && num_docs > 1 && g_whole_chunks.load(std::memory_order_relaxed) &&
      docs[0] / in_chunk_size == docs[num_docs - 1] / in_chunk_size) {
    const std::uint64_t chunk = docs[0] / in_chunk_size;
    const std::uint8_t *fb = nullptr, *fe = nullptr, *lb = nullptr, *le = nullptr;
    if (freq_.Chunk(chunk, &fb, &fe) && loc_.Chunk(chunk, &lb, &le)) {
      bool mapped = true;
      std::uint64_t high = 0;
      std::uint64_t low = 0;
      if (const std::uint64_t shift = in.shift; shift != kAllOnes) {
        // The documents ascend, below the input's count; their new numbers
        // are reckoned as they are handed out (Doc, AppendDocs) rather
        // than written out here.
        high = docs[num_docs - 1] + shift;
        low = docs[0] + shift;
        mapped = docs[num_docs - 1] < map_size && high <= 0xffffffffu;
      } else {
        for (std::size_t j = 0; j < num_docs; ++j) {
          const std::uint32_t d = docs[j];
          const std::uint64_t nd = d < map_size ? map[d] : kAllOnes;
          mapped &= nd <= 0xffffffffu;
          high = std::max(high, nd);
          new_docs[j] = static_cast<std::uint32_t>(nd);
        }
        low = new_docs[0];
      }
      if (mapped && high < (low / chunk_size + 1) * chunk_size) {
        runs.push_back(Run{k, 0, num_docs,
                           std::string_view(reinterpret_cast<const char*>(fb), static_cast<std::size_t>(fe - fb)),
                           std::string_view(reinterpret_cast<const char*>(lb), static_cast<std::size_t>(le - lb)),
                           kInPlace, 0});
        in.shifted = in.shift != kAllOnes;
        in.last_freq = 0;
        in.last_norm = 0;
        return true;
      }
    }
  }
  std::size_t out = 0;
  // The input's loaded chunk holds its documents below in_end (and none at
  // the start), the run's merged chunk the new numbers below out_end: a
  // division only when a document lies past them.
  std::uint64_t in_end = 0;
  std::uint64_t out_end = 0;
  const std::uint8_t *fp = nullptr, *fend = nullptr, *lp = nullptr, *lend = nullptr;
  // The run being gathered starts at run_fp and run_lp (or run_rw in
  // rewritten_), with the posting numbered run_from; none while run_fp is
  // null. A run ends before the entry at f, l (rw).
  const std::uint8_t *run_fp = nullptr, *run_lp = nullptr;
  std::size_t run_from = 0, run_rw = 0;
  auto close = [&](const std::uint8_t* f, const std::uint8_t* l, std::size_t rw) {
    if (run_fp == nullptr) return;
    Run r{k, run_from, out,
          std::string_view(reinterpret_cast<const char*>(run_fp), static_cast<std::size_t>(f - run_fp)), {}, kInPlace,
          0};
    if (field_ids == nullptr) {
      r.locs = std::string_view(reinterpret_cast<const char*>(run_lp), static_cast<std::size_t>(l - run_lp));
    } else {
      r.locs_at = run_rw;
      r.locs_len = rw - run_rw;
    }
    runs.push_back(r);
    run_fp = nullptr;
  };
  std::uint64_t last_x = 0, last_norm = 0;
  std::size_t i = 0;
  for (; i < num_docs; ++i) {
    const std::uint32_t d = docs[i];
    if (d >= in_end) {
      close(fp, lp, rewritten_.size());
      const std::uint64_t chunk = d / in_chunk_size;
      in_end = (chunk + 1) * in_chunk_size;
      if (!freq_.Chunk(chunk, &fp, &fend) || !loc_.Chunk(chunk, &lp, &lend)) break;
    }
    const std::uint8_t* const entry = fp;
    const std::uint8_t* const entry_locs = lp;
    const std::size_t entry_rw = rewritten_.size();
    const bool is_dead = dead != dead_end && *dead == i;
    std::uint64_t x = 0, norm = 0;
    if (field_ids == nullptr || is_dead) {
      if (!ReadShortUvarint(fp, fend, &x) || (x >= 2 && !ReadShortUvarint(fp, fend, &norm))) break;
    } else {
      // Re-encoding writes the frequency, the norm as 32 bits, and whether
      // the posting has locations, which it has when it names any.
      if (!ReadCanonicalUvarint(fp, fend, &x) ||
          (x >= 2 && (!ReadCanonicalUvarint(fp, fend, &norm) || norm > 0xffffffffu))) {
        break;
      }
    }
    if ((x & 1) != 0) {
      std::uint64_t b = 0;
      const bool rewrite = field_ids != nullptr && !is_dead;
      if (!(rewrite ? ReadCanonicalUvarint(lp, lend, &b) : ReadShortUvarint(lp, lend, &b)) ||
          b > static_cast<std::uint64_t>(lend - lp)) {
        break;
      }
      if (rewrite && (b == 0 || !Rewrite(lp, lp + b, *field_ids))) break;
      lp += b;
    }
    // Deleted postings are stepped over and end the run.
    if (is_dead) {
      close(entry, entry_locs, entry_rw);
      ++dead;
      continue;
    }
    const std::uint64_t nd = d < map_size ? map[d] : kAllOnes;
    if (nd == kAllOnes || nd > 0xffffffffu) break;
    if (run_fp != nullptr && nd >= out_end) close(entry, entry_locs, entry_rw);
    if (run_fp == nullptr) {
      run_fp = entry;
      run_lp = entry_locs;
      run_rw = entry_rw;
      run_from = out;
      out_end = (nd / chunk_size + 1) * chunk_size;
    }
    new_docs[out++] = static_cast<std::uint32_t>(nd);
    last_x = x;
    last_norm = norm;
  }
  if (i != num_docs || out != in.count) {
    runs.resize(old_runs);
    rewritten_.resize(old_rewritten);
    return false;
  }
  close(fp, lp, rewritten_.size());
  in.last_freq = last_x >> 1;
  in.last_norm = last_x >= 2 ? last_norm : 0;
  return true;
}

// Moves the doc values of one input's field to the merged field's coder
// (chunks of kChunkModeForDocValues documents, as the input's), chunk by
// chunk: the live documents of an input chunk that fall in one merged
// chunk go in as one run of their values, not one call per document.
vesko::Status MergeDocValueChunks(DocValueReader& reader, const SegmentBase& sb, const std::vector<std::uint64_t>& map,
                                  ChunkedContentCoder& dvc, std::vector<ChunkedContentCoder::DocEnd>& docs) {
  constexpr std::uint64_t kPer = common::kChunkModeForDocValues;
  for (std::uint64_t c = 0; c < reader.num_chunks(); ++c) {
    VESKO_RETURN_IF_ERROR(reader.LoadChunk(sb.Mem(), sb.file_reader(), c));
    const auto header = reader.chunk_header();
    const std::string_view data = reader.chunk_data();
    if (data.empty() || header.empty()) continue;
    docs.resize(header.size());
    for (std::size_t i = 0; i < header.size(); ++i) {
      const std::uint64_t d = header[i].doc_num;
      docs[i] = {d < map.size() ? map[d] : kAllOnes, header[i].doc_dv_offset};
    }
    const std::uint64_t last_end = header.back().doc_dv_offset;
    VESKO_ASSIGN_OR_RETURN(const std::string_view values, reader.ChunkValues());
    if (last_end > values.size()) {
      for (const auto& m : header) {
        if (m.doc_dv_offset > values.size()) {
          return vesko::Fail(fmt::format("doc values of document {} lie beyond the chunk's data", m.doc_num));
        }
      }
    }
    // Runs of live documents in one merged chunk; a deleted one's values
    // are passed over.
    std::uint64_t from = 0;
    for (std::size_t i = 0; i < docs.size();) {
      const std::uint64_t nd = docs[i].doc_num;
      if (nd == kAllOnes) {
        from = docs[i++].end;
        continue;
      }
      const std::uint64_t lo = nd / kPer * kPer;
      std::size_t j = i + 1;
      while (j < docs.size() && docs[j].doc_num >= lo && docs[j].doc_num - lo < kPer) ++j;
      VESKO_RETURN_IF_ERROR(dvc.AddRun(std::span(docs).subspan(i, j - i), from, values));
      from = docs[j - 1].end;
      i = j;
    }
  }
  return vesko::Ok();
}

}  // namespace

void SetDocValueChunkMergeForTesting(bool on) { g_dv_chunks = on; }
void SetDirectPostingsCopyForTesting(bool on) { g_direct_postings = on; }
void SetWholeChunkCopyForTesting(bool on) { g_whole_chunks = on; }
void SetGatheredTermWritesForTesting(bool on) { g_gathered_terms = on; }
void SetOneChunkTermCopyForTesting(bool on) { g_one_chunk_terms = on; }

vesko::Status InvertedIndexOpaque::Merge(const SectionMergeArgs& args) {
  const std::uint64_t n = args.num_docs;
  const std::vector<std::string>& fields = *args.fields_inv;
  FileWriter& w = *args.w;
  bool byte_copy = w.id().empty();
  for (SegmentBase* s : args.segments) byte_copy = byte_copy && s->CallbackId().empty();
  const bool copy_postings = byte_copy && args.fields_same;

  VESKO_RETURN_IF_ERROR(EnsureBuilder());
  builder_buf_.clear();
  VESKO_RETURN_IF_ERROR(builder_->Reset(builder_out_.get()));
  std::vector<std::uint64_t> addrs(fields.size(), 0);
  ChunkedIntCoder tfc(1024, n - 1);
  ChunkedIntCoder locc(1024, n - 1);
  segment::Bitmap merged;
  // The new numbers of the current term's documents, added to `merged` in
  // one go when the term ends.
  DocNumbers merged_docs;
  // Whether merged_docs ascends, kept as they are added: each input's
  // postings ascend among themselves (a bitmap's documents, numbered anew
  // in their order), so a run is compared with what came before it only.
  bool ascending = true;
  // The postings lists of the current term, one per input holding it (in
  // the order of low_idxs()): read once for the chunk size and kept for
  // the copy.
  std::vector<std::unique_ptr<PostingsList>> term_lists;
  std::unique_ptr<PostingsIterator> iter;
  // The current term's postings are read straight from the inputs' bytes
  // (DirectReader) where no processor stands between them and the file:
  // per input holding the term, whether it is so read (or through an
  // iterator) and its range of the runs. Where the inputs number their
  // fields otherwise than the merged segment, field_ids gives per input
  // the merged number of each of its fields, for the locations.
  const bool direct_on = byte_copy && g_direct_postings.load(std::memory_order_relaxed);
  std::vector<std::vector<std::uint64_t>> field_ids(args.segments.size());
  if (direct_on && !copy_postings) {
    for (std::size_t i = 0; i < args.segments.size(); ++i) {
      for (const std::string& name : args.segments[i]->FieldsInv()) {
        auto it = args.fields_map->find(name);
        field_ids[i].push_back(it == args.fields_map->end() ? kAllOnes : std::uint64_t{it->second} - 1);
      }
    }
  }
  DirectReader reader;
  std::vector<char> direct;
  std::vector<DirectReader::Run> runs;
  std::vector<std::pair<std::size_t, std::size_t>> run_ends;
  // Per input its deleted documents as bits (empty for none).
  std::vector<std::vector<std::uint64_t>> dead_bits(args.segments.size());
  // Per input, the shift of its document numbers where they keep their
  // order and gaps (see DirectReader::Open).
  std::vector<std::uint64_t> shifts(args.segments.size(), kAllOnes);
  if (direct_on) {
    for (std::size_t i = 0; i < args.segments.size(); ++i) {
      const std::vector<std::uint64_t>& map = (*args.new_doc_nums)[i];
      if (!map.empty() && map[0] <= 0xffffffffu) {
        const std::uint64_t shift = map[0];
        bool shifted = true;
        for (std::size_t d = 0; d < map.size(); ++d) shifted &= map[d] == shift + d;
        if (shifted) shifts[i] = shift;
      }
    }
    for (std::size_t i = 0; i < args.segments.size(); ++i) {
      const segment::Bitmap* drop = args.drops[i];
      if (drop == nullptr || drop->isEmpty()) continue;
      const std::uint64_t count = args.segments[i]->Count();
      dead_bits[i].assign(count / 64 + 1, 0);
      for (const std::uint32_t d : *drop) {
        if (d < count) dead_bits[i][d >> 6] |= std::uint64_t{1} << (d & 63);
      }
    }
  }
  std::vector<ChunkedContentCoder::DocEnd> dv_docs;
  std::string prev;
  Last last;
  // The last location field name seen and its new field id (all ones when
  // the merged segment has no such field).
  std::string last_field;
  std::uint64_t last_field_id = kAllOnes;
  bool have_last_field = false;

  // A term's postings as WritePostingsBytes writes them (its frequency and
  // location streams, then its record with the bitmap), each encoded
  // straight into one buffer that goes to the file in one write: most
  // merged terms hold a posting or a few, and several writes of a few bytes
  // each cost more than the bytes. A processor rewrites each chunk on its
  // way out: then the list goes the common way.
  std::string term_bytes;
  const bool gathered = g_gathered_terms.load(std::memory_order_relaxed);
  auto write_postings = [&](std::string_view bitmap) -> vesko::Result<std::uint64_t> {
    if (!gathered || w.has_processor()) return WritePostingsBytes(bitmap, tfc, locc, w);
    constexpr std::uint64_t kAbsent = common::AbsentSectionOffset<common::V17Traits>();
    term_bytes.clear();
    const auto base = static_cast<std::uint64_t>(w.Count());
    const std::uint64_t tf = tfc.AppendStream(term_bytes) ? base : kAbsent;
    const std::uint64_t loc_at = base + term_bytes.size();
    const std::uint64_t loc = locc.AppendStream(term_bytes) ? loc_at : kAbsent;
    const std::uint64_t offset = base + term_bytes.size();
    const std::size_t at = term_bytes.size();
    term_bytes.resize_and_overwrite(at + 3 * vesko::kMaxVarintLen64 + bitmap.size(), [&](char* buf, std::size_t) {
      auto* p = reinterpret_cast<std::uint8_t*>(buf + at);
      p += vesko::EncodeUvarint(p, tf);
      p += vesko::EncodeUvarint(p, loc);
      p += vesko::EncodeUvarint(p, bitmap.size());
      std::memcpy(p, bitmap.data(), bitmap.size());
      return static_cast<std::size_t>(reinterpret_cast<char*>(p + bitmap.size()) - buf);
    });
    VESKO_RETURN_IF_ERROR(w.Write(term_bytes));
    return offset;
  };

  auto finish_term = [&]() -> vesko::Status {
    tfc.Close();
    locc.Close();
    std::uint64_t value = 0;
    // The documents come in ascending order (the coders require it), so the
    // bitmap is written straight from them; the library builds it only if
    // that order were ever broken.
    if (ascending) {
      if (merged_docs.size() == 1 && locc.BytesWritten() == 0 && last.any && merged_docs[0] == last.doc &&
          last.freq == 1) {
        value = EncodeOneHit(last.doc, last.norm);
      } else if (!merged_docs.empty()) {
        roaring_buf_.clear();
        AppendSortedDocsBitmap(merged_docs, roaring_buf_);
        VESKO_ASSIGN_OR_RETURN(value, write_postings(roaring_buf_));
      }
    } else {
      merged.addMany(merged_docs.size(), merged_docs.data());
      if (merged.cardinality() == 1 && locc.BytesWritten() == 0 && last.any && Under32Bits(merged.minimum()) &&
          merged.minimum() == last.doc && last.freq == 1) {
        value = EncodeOneHit(last.doc, last.norm);
      } else {
        VESKO_ASSIGN_OR_RETURN(value, WritePostings(merged, tfc, locc, w));
      }
      merged = segment::Bitmap();
    }
    merged_docs.clear();
    ascending = true;
    if (value > 0) VESKO_RETURN_IF_ERROR(builder_->Insert(prev, value));
    tfc.Reset();
    locc.Reset();
    last = Last{};
    return vesko::Ok();
  };

  // The usual term of a merge of inputs that lose no document: its list
  // in each input is one chunk of each stream and the merged list one
  // chunk too. Then each merged stream is the inputs' pieces one after
  // the other behind a header that their lengths alone decide, and the
  // term is written whole here, straight from the inputs' bytes, with no
  // coder between; a merged list of one posting of frequency 1 without
  // locations is kept in the dictionary itself. Any list not so laid out
  // goes the common way (false, nothing written).
  const bool one_chunk_on = direct_on && copy_postings && gathered && !w.has_processor() &&
                            g_one_chunk_terms.load(std::memory_order_relaxed);
  std::vector<OneChunkPiece> pieces;
  auto one_chunk_term = [&](const common::DictEnumerator& en, const std::vector<Focus>& focus) -> vesko::Result<bool> {
    const auto& lows = en.low_idxs();
    if (pieces.size() < lows.size()) pieces.resize(lows.size());
    merged_docs.clear();
    std::size_t freq_len = 0, locs_len = 0;
    for (std::size_t k = 0; k < lows.size(); ++k) {
      const Focus& fc = focus[lows[k]];
      if (fc.shift == kAllOnes ||
          !reader.Open(k, fc.sb, en.value_of(lows[k]), fc.drop, *fc.dead, fc.map, fc.shift) ||
          !reader.OneChunk(k, pieces[k], merged_docs)) {
        return false;
      }
      freq_len += pieces[k].freq_norm.size();
      locs_len += pieces[k].locs.size();
    }
    if (merged_docs.size() == 1 && locs_len == 0) {
      // The one posting of one input (every list holds one at least). Of
      // frequency 1 it is kept in the dictionary, with its norm, and
      // nothing is written; otherwise its bytes are the stream's.
      const auto* p = reinterpret_cast<const std::uint8_t*>(pieces[0].freq_norm.data());
      const auto* const end = p + pieces[0].freq_norm.size();
      std::uint64_t x = 0, norm = 0;
      if (!ReadShortUvarint(p, end, &x) || (x & 1) != 0 || (x >= 2 && !ReadShortUvarint(p, end, &norm)) || p != end) {
        return false;
      }
      if (x >> 1 == 1) {
        const std::uint64_t value = EncodeOneHit(merged_docs[0], norm);
        merged_docs.clear();
        VESKO_RETURN_IF_ERROR(builder_->Insert(en.term(), value));
        return true;
      }
    }
    VESKO_ASSIGN_OR_RETURN(const std::uint64_t chunk_size, GetChunkSize(args.chunk_mode, merged_docs.size(), n));
    // One chunk holds every document of the merged segment.
    if ((n - 1) / chunk_size != 0) return false;
    roaring_buf_.clear();
    AppendSortedDocsBitmap(merged_docs, roaring_buf_);
    constexpr std::uint64_t kAbsent = common::AbsentSectionOffset<common::V17Traits>();
    const auto base = static_cast<std::uint64_t>(w.Count());
    constexpr std::size_t header_max = 1 + vesko::kMaxVarintLen64;
    std::uint64_t record = 0;
    term_bytes.resize_and_overwrite(2 * header_max + freq_len + locs_len + 3 * vesko::kMaxVarintLen64 +
                                        roaring_buf_.size(),
                                    [&](char* buf, std::size_t) {
                                      auto* const start = reinterpret_cast<std::uint8_t*>(buf);
                                      std::uint8_t* p = start;
                                      std::uint64_t tf = kAbsent, loc = kAbsent;
                                      if (freq_len > 0) {
                                        tf = base;
                                        p = PutOneChunkHeader(p, freq_len);
                                        for (std::size_t k = 0; k < lows.size(); ++k) {
                                          const std::string_view b = pieces[k].freq_norm;
                                          std::memcpy(p, b.data(), b.size());
                                          p += b.size();
                                        }
                                      }
                                      if (locs_len > 0) {
                                        loc = base + static_cast<std::uint64_t>(p - start);
                                        p = PutOneChunkHeader(p, locs_len);
                                        for (std::size_t k = 0; k < lows.size(); ++k) {
                                          const std::string_view b = pieces[k].locs;
                                          if (b.empty()) continue;
                                          std::memcpy(p, b.data(), b.size());
                                          p += b.size();
                                        }
                                      }
                                      record = base + static_cast<std::uint64_t>(p - start);
                                      p += vesko::EncodeUvarint(p, tf);
                                      p += vesko::EncodeUvarint(p, loc);
                                      p += vesko::EncodeUvarint(p, roaring_buf_.size());
                                      std::memcpy(p, roaring_buf_.data(), roaring_buf_.size());
                                      return static_cast<std::size_t>(p - start) + roaring_buf_.size();
                                    });
    VESKO_RETURN_IF_ERROR(w.Write(term_bytes));
    merged_docs.clear();
    if (record > 0) VESKO_RETURN_IF_ERROR(builder_->Insert(en.term(), record));
    return true;
  };

  for (std::size_t f = 0; f < fields.size(); ++f) {
    const std::string& name = fields[f];
    korvi::FieldIndexingOptions opts;
    if (auto it = args.fields_options->find(name); it != args.fields_options->end()) opts = it->second;
    std::vector<Focus> focus;
    for (std::size_t i = 0; i < args.segments.size(); ++i) {
      VESKO_RETURN_IF_ERROR(CheckClosed(args.close));
      if (!opts.IsIndexed()) continue;
      SegmentBase* sb = args.segments[i];
      VESKO_ASSIGN_OR_RETURN(auto base, sb->Dictionary(name));
      std::unique_ptr<Dictionary> dict(static_cast<Dictionary*>(base.release()));
      if (dict->fst() == nullptr) continue;
      auto itr = dict->fst()->Iterator();
      if (!itr) {
        if (itr.error().Is(tormel::ErrIteratorDone)) continue;
        return vesko::Fail(itr.error());
      }
      focus.push_back(Focus{sb, &(*args.new_doc_nums)[i], shifts[i], args.drops[i], &dead_bits[i], i, std::move(dict),
                            std::move(*itr)});
    }
    merged_docs.clear();
    ascending = true;
    last = Last{};
    std::vector<KeyIterator*> itrs;
    for (Focus& fc : focus) itrs.push_back(&fc.itr);
    // Only inputs that lose no document have their terms so written.
    const bool field_one_chunk =
        one_chunk_on && std::any_of(focus.begin(), focus.end(), [](const Focus& fc) { return fc.shift != kAllOnes; });
    auto e = common::DictEnumerator::Over(std::move(itrs));
    bool has_prev = false;
    // Closing is looked for every so many terms: asking takes a lock.
    constexpr std::uint32_t kTermsPerCloseCheck = 64;
    std::uint32_t terms = 0;
    while (!e.AtEnd()) {
      // A key comes once for each input holding it, the first of them at
      // position 0.
      const bool new_term = e.position() == 0;
      if (new_term && ++terms % kTermsPerCloseCheck == 0) VESKO_RETURN_IF_ERROR(CheckClosed(args.close));
      if (has_prev && new_term) {
        VESKO_RETURN_IF_ERROR(finish_term());
        has_prev = false;
      }
      if (new_term && field_one_chunk) {
        VESKO_ASSIGN_OR_RETURN(const bool written, one_chunk_term(e, focus));
        if (written) {
          // The term's other inputs are passed over.
          for (std::size_t k = e.low_idxs().size(); k > 0; --k) {
            if (auto st = e.Next(); !st && !st.error().Is(tormel::ErrIteratorDone)) return st;
          }
          continue;
        }
        merged_docs.clear();
      }
      if (new_term) {
        prev.assign(e.term());
        std::uint64_t sum = 0;
        const auto& lows = e.low_idxs();
        if (term_lists.size() < lows.size()) term_lists.resize(lows.size());
        if (direct.size() < lows.size()) direct.resize(lows.size());
        for (std::size_t k = 0; k < lows.size(); ++k) {
          const std::size_t li = lows[k];
          direct[k] = 0;
          if (direct_on && reader.Open(k, focus[li].sb, e.value_of(li), focus[li].drop, *focus[li].dead, focus[li].map,
                                       focus[li].shift)) {
            direct[k] = 1;
            sum += reader.Count(k);
            continue;
          }
          VESKO_ASSIGN_OR_RETURN(term_lists[k], focus[li].dict->PostingsListFromOffset(e.value_of(li), focus[li].drop,
                                                                                       std::move(term_lists[k])));
          sum += term_lists[k]->Count();
        }
        VESKO_ASSIGN_OR_RETURN(std::uint64_t chunk_size, GetChunkSize(args.chunk_mode, sum, n));
        tfc.SetChunkSize(chunk_size, n - 1);
        locc.SetChunkSize(chunk_size, n - 1);
        runs.clear();
        reader.StartTerm();
        run_ends.resize(lows.size());
        for (std::size_t k = 0; k < lows.size(); ++k) {
          const std::size_t from = runs.size();
          if (direct[k] != 0 &&
              !reader.Walk(k, chunk_size, copy_postings ? nullptr : &field_ids[focus[lows[k]].segment], runs)) {
            direct[k] = 0;
            const std::size_t li = lows[k];
            VESKO_ASSIGN_OR_RETURN(term_lists[k], focus[li].dict->PostingsListFromOffset(
                                                      e.value_of(li), focus[li].drop, std::move(term_lists[k])));
          }
          run_ends[k] = {from, runs.size()};
        }
      }
      Focus& fc = focus[e.index()];
      const std::vector<std::uint64_t>& map = *fc.map;
      if (const std::size_t k = e.position(); direct[k] != 0) {
        for (std::size_t r = run_ends[k].first; r < run_ends[k].second; ++r) {
          const DirectReader::Run& run = runs[r];
          const std::uint32_t first = reader.Doc(k, run.from);
          ascending &= reader.AppendDocs(k, run.from, run.to, merged_docs);
          tfc.AddBytes(first, run.freq_norm);
          const std::string_view locs = run.locs_at == DirectReader::kInPlace ? run.locs : reader.Rewritten(run);
          if (!locs.empty()) locc.AddBytes(first, locs);
        }
        if (const std::uint64_t count = reader.Count(k); count > 0) {
          const auto [freq, norm] = reader.LastFreqNorm(k);
          last = Last{reader.Doc(k, count - 1), freq, norm, true};
        }
      } else {
        iter = term_lists[e.position()]->IteratorImpl(true, true, true, std::move(iter));
        if (copy_postings) {
          for (;;) {
            VESKO_ASSIGN_OR_RETURN(RawPosting raw, iter->NextBytes());
            if (raw.freq_norm_bytes.empty()) break;
            const std::uint64_t nd = raw.doc_num < map.size() ? map[raw.doc_num] : kAllOnes;
            if (nd == kAllOnes) return vesko::Fail("see hit with dropped doc num");
            ascending &= merged_docs.empty() || merged_docs.back() < static_cast<std::uint32_t>(nd);
            merged_docs.push_back(static_cast<std::uint32_t>(nd));
            tfc.AddBytes(nd, raw.freq_norm_bytes);
            if (!raw.loc_bytes.empty()) locc.AddBytes(nd, raw.loc_bytes);
            last = Last{nd, raw.freq, raw.norm, true};
          }
        } else {
          for (;;) {
            VESKO_ASSIGN_OR_RETURN(Posting * p, iter->NextPosting());
            if (p == nullptr) break;
            const std::uint64_t nd = p->Number() < map.size() ? map[p->Number()] : kAllOnes;
            if (nd == kAllOnes) return vesko::Fail("see hit with dropped docNum");
            ascending &= merged_docs.empty() || merged_docs.back() < static_cast<std::uint32_t>(nd);
            merged_docs.push_back(static_cast<std::uint32_t>(nd));
            // Locations of fields the merged segment no longer has are left
            // out; their field ids would have no name.
            loc_bytes_.clear();
            std::size_t kept = 0;
            for (segment::Location* l : p->Locations()) {
              const std::string_view lf = l->Field();
              if (!have_last_field || lf != last_field) {
                auto it = args.fields_map->find(lf);
                last_field_id = it == args.fields_map->end() ? kAllOnes : std::uint64_t{it->second} - 1;
                last_field.assign(lf);
                have_last_field = true;
              }
              if (last_field_id == kAllOnes) continue;
              const auto aps = l->ArrayPositions();
              AppendUvarints(loc_bytes_, {last_field_id, l->Pos(), l->Start(), l->End(), aps.size()});
              AppendUvarints(loc_bytes_, aps);
              ++kept;
            }
            const std::uint64_t has_locs = kept > 0 ? 1 : 0;
            const std::uint64_t freq = p->Frequency();
            if (freq > 0) {
              tfc.Add(nd, {freq * 2 + has_locs, p->NormUint64()});
            } else {
              tfc.Add(nd, {has_locs});
            }
            if (kept > 0) {
              // The locations of the document, preceded by their length.
              locc.AddSized(nd, loc_bytes_);
            }
            last = Last{nd, freq, p->NormUint64(), true};
          }
        }
      }
      has_prev = true;
      if (auto st = e.Next(); !st && !st.error().Is(tormel::ErrIteratorDone)) return st;
    }
    if (has_prev) VESKO_RETURN_IF_ERROR(finish_term());

    VESKO_RETURN_IF_ERROR(builder_->Close());
    const auto dict_offset = static_cast<std::uint64_t>(w.Count());
    const std::string_view fst = w.Process(builder_buf_);
    VESKO_RETURN_IF_ERROR(w.WriteUvarint(fst.size()));
    VESKO_RETURN_IF_ERROR(w.Write(fst));

    std::uint64_t dv_start = static_cast<std::uint64_t>(w.Count());
    std::uint64_t dv_end = kAllOnes;
    bool any_dv = false;
    {
      ChunkedContentCoder dvc(opts.SkipDVChunking() ? 1 : 1024, n - 1, &w, true, opts.SkipDVCompression());
      const bool dv_chunks = !opts.SkipDVChunking() && g_dv_chunks.load(std::memory_order_relaxed);
      for (Focus& fc : focus) {
        VESKO_RETURN_IF_ERROR(CheckClosed(args.close));
        if (!opts.IncludeDocValues()) continue;
        const DocValueReader* tmpl = fc.sb->DocValueTemplate(kSectionInvertedTextIndex, fc.dict->field_id());
        if (tmpl == nullptr) continue;
        any_dv = true;
        auto reader = tmpl->Clone();
        const std::vector<std::uint64_t>& map = *fc.map;
        if (dv_chunks && !reader->options().SkipDVChunking()) {
          VESKO_RETURN_IF_ERROR(MergeDocValueChunks(*reader, *fc.sb, map, dvc, dv_docs));
          continue;
        }
        auto add = [&](std::uint64_t doc, std::string_view values) {
          const std::uint64_t nd = doc < map.size() ? map[doc] : kAllOnes;
          if (nd == kAllOnes) return vesko::Ok();
          return dvc.Add(nd, values);
        };
        VESKO_RETURN_IF_ERROR(reader->IterateAll(fc.sb->Mem(), fc.sb->file_reader(), add));
      }
      if (any_dv) {
        VESKO_RETURN_IF_ERROR(dvc.Close());
        if (auto r = dvc.Write(); !r) return vesko::Fail(r.error());
        dv_end = static_cast<std::uint64_t>(w.Count());
      } else {
        dv_start = kAllOnes;
      }
    }

    addrs[f] = static_cast<std::uint64_t>(w.Count());
    record_.clear();
    vesko::AppendUvarint(record_, dv_start);
    vesko::AppendUvarint(record_, dv_end);
    vesko::AppendUvarint(record_, dict_offset);
    VESKO_RETURN_IF_ERROR(w.Write(record_));
    builder_buf_.clear();
    VESKO_RETURN_IF_ERROR(builder_->Reset(builder_out_.get()));
  }
  field_addrs_ = std::move(addrs);
  return vesko::Ok();
}

}  // namespace drux::v17
