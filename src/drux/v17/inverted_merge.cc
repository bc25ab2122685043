// Merging the inverted text section: per field one dictionary over the terms
// of every input, postings renumbered (copied as bytes when the numbering of
// fields is the same everywhere, re-encoded otherwise) and doc values moved
// to the new document numbers.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <functional>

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
  const segment::Bitmap* drop;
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

// One uvarint of up to nine bytes from [p, end); false (p unmoved) when it
// is cut off or longer. Nine bytes hold every value a sound file has.
[[gnu::always_inline]] inline bool ReadShortUvarint(const std::uint8_t*& p, const std::uint8_t* end,
                                                    std::uint64_t* out) {
  if (p < end && p[0] < 0x80) {
    *out = p[0];
    ++p;
    return true;
  }
  std::uint64_t v = 0;
  unsigned shift = 0;
  for (const std::uint8_t* q = p; q < end && q - p < 9; ++q) {
    v |= std::uint64_t{*q & 0x7fu} << shift;
    if (*q < 0x80) {
      *out = v;
      p = q + 1;
      return true;
    }
    shift += 7;
  }
  return false;
}

// The documents of a bitmap in the portable layout without run containers
// (how this format writes every list), appended to `docs`; false, with
// `docs` left as it was, for any other layout or anything out of place.
bool ReadPlainBitmap(std::string_view bm, std::vector<std::uint32_t>& docs) {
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
      std::int32_t prev = -1;
      bool sorted = true;
      for (std::size_t k = 0; k < card; ++k) {
        const std::uint16_t low = get16(at + 2 * k);
        sorted = sorted && static_cast<std::int32_t>(low) > prev;
        prev = low;
        docs.push_back(high | low);
      }
      if (!sorted) break;
      at += 2 * card;
    }
    if (i + 1 == containers && at == size) return true;
  }
  docs.resize(old);
  return false;
}

// One posting of a term as read for a merge by copy, already renumbered.
// A one-hit list's posting has no bytes of its own: they are made when it
// is written.
struct DirectPosting {
  std::uint64_t doc;
  std::uint64_t freq;
  std::uint64_t norm;
  std::string_view freq_norm;
  std::string_view locs;
  bool one_hit;
};

// Reads one input's postings of a term straight from the segment's bytes
// for a merge by copy: the documents from the bitmap, and per live document
// the bytes of its frequency and norm and of its locations, in place. What
// it reads is what a postings iterator would hand out posting by posting,
// without an iterator's set-up per term and its checks per step. Anything
// it does not expect of a sound file makes it give up, with nothing kept,
// and the caller then reads that list the ordinary way, which reports the
// damage as it always has. One reader serves every term of a merge.
class DirectReader {
 public:
  bool Gather(const SegmentBase* sb, std::uint64_t value, const segment::Bitmap* drop,
              const std::vector<std::uint64_t>& map, std::vector<DirectPosting>& out);

 private:
  std::vector<std::uint32_t> docs_;
  ChunkedIntDecoder freq_;
  ChunkedIntDecoder loc_;
};

[[gnu::noinline]] bool DirectReader::Gather(const SegmentBase* sb, std::uint64_t value, const segment::Bitmap* drop,
                          const std::vector<std::uint64_t>& map, std::vector<DirectPosting>& out) {
  const std::size_t old = out.size();
  auto live = [&](std::uint64_t d) { return drop == nullptr || !drop->contains(static_cast<std::uint32_t>(d)); };
  if (IsOneHit(value)) {
    const std::uint64_t d = value & 0x7fffffff;
    if (!live(d)) return true;
    if (d >= map.size() || map[d] == kAllOnes) return false;
    out.push_back(DirectPosting{map[d], 1, (value >> 31) & 0x7fffffff, {}, {}, true});
    return true;
  }
  if (sb->file_reader().has_processor()) return false;
  const std::string_view mem = sb->Mem();
  if (value == 0 || value >= mem.size()) return false;
  const auto* const mem_end = reinterpret_cast<const std::uint8_t*>(mem.data() + mem.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(mem.data() + value);
  std::uint64_t freq_off = 0, loc_off = 0, len = 0;
  if (!ReadShortUvarint(p, mem_end, &freq_off) || !ReadShortUvarint(p, mem_end, &loc_off) ||
      !ReadShortUvarint(p, mem_end, &len)) {
    return false;
  }
  if (freq_off >= value || loc_off >= value || len > static_cast<std::uint64_t>(mem_end - p)) return false;
  docs_.clear();
  if (!ReadPlainBitmap(std::string_view(reinterpret_cast<const char*>(p), len), docs_)) return false;
  if (docs_.back() >= sb->Count()) return false;
  auto cs = GetChunkSize(sb->ChunkMode(), docs_.size(), sb->Count());
  if (!cs || *cs == 0) return false;
  const std::uint64_t chunk_size = *cs;
  if (!freq_.Init(mem, freq_off, nullptr) || !loc_.Init(mem, loc_off, nullptr)) return false;
  std::uint64_t chunk = kAllOnes;
  const std::uint8_t *fp = nullptr, *fend = nullptr, *lp = nullptr, *lend = nullptr;
  std::size_t i = 0;
  for (; i < docs_.size(); ++i) {
    const std::uint32_t d = docs_[i];
    if (d / chunk_size != chunk) {
      chunk = d / chunk_size;
      if (!freq_.LoadChunk(chunk) || !loc_.LoadChunk(chunk)) break;
      const std::string_view fc = freq_.CurrentChunk();
      const std::string_view lc = loc_.CurrentChunk();
      fp = reinterpret_cast<const std::uint8_t*>(fc.data());
      fend = fp + fc.size();
      lp = reinterpret_cast<const std::uint8_t*>(lc.data());
      lend = lp + lc.size();
    }
    const std::uint8_t* const fstart = fp;
    std::uint64_t x = 0, norm = 0;
    if (!ReadShortUvarint(fp, fend, &x) || (x >= 2 && !ReadShortUvarint(fp, fend, &norm))) break;
    std::string_view locs;
    if ((x & 1) != 0) {
      const std::uint8_t* const lstart = lp;
      std::uint64_t b = 0;
      if (!ReadShortUvarint(lp, lend, &b) || b > static_cast<std::uint64_t>(lend - lp)) break;
      lp += b;
      locs = std::string_view(reinterpret_cast<const char*>(lstart), static_cast<std::size_t>(lp - lstart));
    }
    if (!live(d)) continue;
    if (d >= map.size() || map[d] == kAllOnes) break;
    out.push_back(DirectPosting{
        map[d], x >> 1, x >= 2 ? norm : 0,
        std::string_view(reinterpret_cast<const char*>(fstart), static_cast<std::size_t>(fp - fstart)), locs, false});
  }
  if (i == docs_.size()) return true;
  out.resize(old);
  return false;
}

}  // namespace

void SetDirectPostingsCopyForTesting(bool on) { g_direct_postings = on; }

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
  std::vector<std::uint32_t> merged_docs;
  // The postings lists of the current term, one per input holding it (in
  // the order of low_idxs()): read once for the chunk size and kept for
  // the copy.
  std::vector<std::unique_ptr<PostingsList>> term_lists;
  std::unique_ptr<PostingsIterator> iter;
  // The postings of the current term read straight from the inputs' bytes
  // (merges by copy), and per input holding the term its range of them,
  // or kNotDirect where the list is read through an iterator.
  const bool direct_on = copy_postings && g_direct_postings.load(std::memory_order_relaxed);
  constexpr std::size_t kNotDirect = ~std::size_t{0};
  DirectReader reader;
  std::vector<DirectPosting> direct;
  std::vector<std::pair<std::size_t, std::size_t>> direct_ends;
  std::string prev;
  Last last;
  // The last location field name seen and its new field id (all ones when
  // the merged segment has no such field).
  std::string last_field;
  std::uint64_t last_field_id = kAllOnes;
  bool have_last_field = false;

  auto finish_term = [&]() -> vesko::Status {
    tfc.Close();
    locc.Close();
    std::uint64_t value = 0;
    // The documents come in ascending order (the coders require it), so the
    // bitmap is written straight from them; the library builds it only if
    // that order were ever broken.
    const bool ascending =
        std::adjacent_find(merged_docs.begin(), merged_docs.end(), std::greater_equal<>()) == merged_docs.end();
    if (ascending) {
      if (merged_docs.size() == 1 && locc.BytesWritten() == 0 && last.any && merged_docs[0] == last.doc &&
          last.freq == 1) {
        value = EncodeOneHit(last.doc, last.norm);
      } else if (!merged_docs.empty()) {
        roaring_buf_.clear();
        AppendSortedDocsBitmap(merged_docs, roaring_buf_);
        VESKO_ASSIGN_OR_RETURN(value, WritePostingsBytes(roaring_buf_, tfc, locc, w));
      }
    } else {
      merged.addMany(merged_docs.size(), merged_docs.data());
      if (merged.cardinality() == 1 && locc.BytesWritten() == 0 && last.any && Under32Bits(merged.minimum()) &&
          merged.minimum() == last.doc && last.freq == 1) {
        value = EncodeOneHit(last.doc, last.norm);
      } else {
        VESKO_ASSIGN_OR_RETURN(value, WritePostings(merged, tfc, locc, w));
      }
    }
    merged_docs.clear();
    if (value > 0) VESKO_RETURN_IF_ERROR(builder_->Insert(prev, value));
    merged = segment::Bitmap();
    tfc.Reset();
    locc.Reset();
    last = Last{};
    return vesko::Ok();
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
      focus.push_back(Focus{sb, &(*args.new_doc_nums)[i], args.drops[i], std::move(dict), std::move(*itr)});
    }
    merged = segment::Bitmap();
    merged_docs.clear();
    last = Last{};
    std::vector<KeyIterator*> itrs;
    for (Focus& fc : focus) itrs.push_back(&fc.itr);
    auto e = common::DictEnumerator::Over(std::move(itrs));
    bool has_prev = false;
    while (!e.AtEnd()) {
      const std::string_view term = e.term();
      const bool new_term = !has_prev || term != prev;
      if (has_prev && new_term) {
        VESKO_RETURN_IF_ERROR(CheckClosed(args.close));
        VESKO_RETURN_IF_ERROR(finish_term());
      }
      if (new_term) {
        std::uint64_t sum = 0;
        const auto& lows = e.low_idxs();
        if (term_lists.size() < lows.size()) term_lists.resize(lows.size());
        direct.clear();
        direct_ends.resize(lows.size());
        for (std::size_t k = 0; k < lows.size(); ++k) {
          const std::size_t li = lows[k];
          const std::size_t before = direct.size();
          if (direct_on && reader.Gather(focus[li].sb, e.value_of(li), focus[li].drop, *focus[li].map, direct)) {
            direct_ends[k] = {before, direct.size()};
            sum += direct.size() - before;
            continue;
          }
          direct_ends[k] = {0, kNotDirect};
          VESKO_ASSIGN_OR_RETURN(term_lists[k], focus[li].dict->PostingsListFromOffset(e.value_of(li), focus[li].drop,
                                                                                       std::move(term_lists[k])));
          sum += term_lists[k]->Count();
        }
        VESKO_ASSIGN_OR_RETURN(std::uint64_t chunk_size, GetChunkSize(args.chunk_mode, sum, n));
        tfc.SetChunkSize(chunk_size, n - 1);
        locc.SetChunkSize(chunk_size, n - 1);
      }
      Focus& fc = focus[e.index()];
      const std::vector<std::uint64_t>& map = *fc.map;
      if (const auto [from, to] = direct_ends[e.position()]; to != kNotDirect) {
        for (std::size_t j = from; j < to; ++j) {
          const DirectPosting& dp = direct[j];
          merged_docs.push_back(static_cast<std::uint32_t>(dp.doc));
          if (dp.one_hit) {
            // What the list's iterator makes of its one posting: frequency
            // 1 without locations, and the norm.
            std::uint8_t buf[1 + vesko::kMaxVarintLen64];
            buf[0] = 2;
            const std::size_t len = 1 + vesko::EncodeUvarint(buf + 1, dp.norm);
            tfc.AddBytes(dp.doc, std::string_view(reinterpret_cast<const char*>(buf), len));
          } else {
            tfc.AddBytes(dp.doc, dp.freq_norm);
            if (!dp.locs.empty()) locc.AddBytes(dp.doc, dp.locs);
          }
          last = Last{dp.doc, dp.freq, dp.norm, true};
        }
      } else {
        iter = term_lists[e.position()]->IteratorImpl(true, true, true, std::move(iter));
        if (copy_postings) {
          for (;;) {
            VESKO_ASSIGN_OR_RETURN(RawPosting raw, iter->NextBytes());
            if (raw.freq_norm_bytes.empty()) break;
            const std::uint64_t nd = raw.doc_num < map.size() ? map[raw.doc_num] : kAllOnes;
            if (nd == kAllOnes) return vesko::Fail("see hit with dropped doc num");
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
      prev.assign(term);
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
      for (Focus& fc : focus) {
        VESKO_RETURN_IF_ERROR(CheckClosed(args.close));
        if (!opts.IncludeDocValues()) continue;
        const DocValueReader* tmpl = fc.sb->DocValueTemplate(kSectionInvertedTextIndex, fc.dict->field_id());
        if (tmpl == nullptr) continue;
        any_dv = true;
        auto reader = tmpl->Clone();
        const std::vector<std::uint64_t>& map = *fc.map;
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
