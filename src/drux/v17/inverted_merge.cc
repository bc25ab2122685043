// Merging the inverted text section: per field one dictionary over the terms
// of every input, postings renumbered (copied as bytes when the numbering of
// fields is the same everywhere, re-encoded otherwise) and doc values moved
// to the new document numbers.
#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "base/bytes.h"
#include "drux/common/enumerator.h"
#include "drux/v17/inverted.h"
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

}  // namespace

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
        for (std::size_t k = 0; k < lows.size(); ++k) {
          const std::size_t li = lows[k];
          VESKO_ASSIGN_OR_RETURN(term_lists[k], focus[li].dict->PostingsListFromOffset(e.value_of(li), focus[li].drop,
                                                                                       std::move(term_lists[k])));
          sum += term_lists[k]->Count();
        }
        VESKO_ASSIGN_OR_RETURN(std::uint64_t chunk_size, GetChunkSize(args.chunk_mode, sum, n));
        tfc.SetChunkSize(chunk_size, n - 1);
        locc.SetChunkSize(chunk_size, n - 1);
      }
      Focus& fc = focus[e.index()];
      iter = term_lists[e.position()]->IteratorImpl(true, true, true, std::move(iter));
      const std::vector<std::uint64_t>& map = *fc.map;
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
