#include "drux/v17/merge.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <typeinfo>

#include <fcntl.h>
#include <fmt/format.h>
#include <snappy.h>
#include <unistd.h>

#include "base/bytes.h"
#include "base/file.h"
#include "drux/v17/chunk.h"
#include "drux/v17/reader.h"
#include "drux/v17/section.h"
#include "drux/v17/segment.h"

namespace drux::v17 {
namespace {

constexpr std::size_t kMergeBufferSize = 1 << 20;
constexpr std::size_t kWritePiece = 64 << 10;
// A merge makes its output durable every this many bytes rather than all at
// the end. The batches being indexed meanwhile sync their own files, and a
// sync ends in a flush of the device's cache, which carries whatever has
// reached it: a merge's output of tens of megabytes synced at once makes the
// batch that syncs beside it wait for all of it, while a few megabytes at a
// time keep that wait short.
constexpr std::size_t kMergeSyncEvery = 2 << 20;

class MergeFdSink final : public Sink {
 public:
  explicit MergeFdSink(int fd) : fd_(fd) {}
  vesko::Status Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      // The page cache keeps what one write brings in as one block, and a
      // mapping that touches a byte of a block maps all of it: written in
      // megabytes, the file would later be held resident in megabytes by
      // searches that read a few scattered records. Pieces no larger than
      // what a read maps around a touched page anyway keep that bounded, at
      // no measurable cost.
      const ssize_t n = ::write(fd_, bytes.data(), std::min(bytes.size(), kWritePiece));
      if (n < 0) {
        if (errno == EINTR) continue;
        return vesko::Fail(vesko::ErrnoError("write merged segment file", errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
      unsynced_ += static_cast<std::size_t>(n);
    }
    if (unsynced_ >= kMergeSyncEvery) {
      // A failed sync is the merge's failure: the error would not show again
      // at the final one.
      if (::fdatasync(fd_) != 0) return vesko::Fail(vesko::ErrnoError("sync merged segment file", errno));
      unsynced_ = 0;
    }
    return vesko::Ok();
  }

 private:
  int fd_;
  std::size_t unsynced_ = 0;
};

std::atomic<bool> g_stored_record_copy{true};

vesko::Status CheckClosed(const vesko::CancelToken& close) {
  if (close.Done()) return vesko::Fail(segment::ErrIndexClosed);
  return vesko::Ok();
}

struct MergedFields {
  bool fields_same = true;
  std::vector<std::string> fields_inv;
  FieldsOptionsMap options;
};

MergedFields MergeFields(std::span<SegmentBase* const> segs) {
  MergedFields m;
  const std::vector<std::string>* reference = segs.empty() ? nullptr : &segs[0]->FieldsInv();
  std::vector<std::string> names;
  for (SegmentBase* s : segs) {
    const auto& fields = s->FieldsInv();
    if (reference == nullptr || fields.size() != reference->size()) m.fields_same = false;
    for (std::size_t j = 0; j < fields.size(); ++j) {
      if (reference != nullptr && (j >= reference->size() || (*reference)[j] != fields[j])) m.fields_same = false;
      const korvi::FieldIndexingOptions o = s->FieldOptions(static_cast<std::uint16_t>(j));
      auto [it, added] = m.options.try_emplace(fields[j], o);
      if (added) {
        names.push_back(fields[j]);
      } else {
        const korvi::FieldIndexingOptions anded(it->second.bits() & o.bits());
        if (!(anded == it->second)) m.fields_same = false;
        it->second = anded;
      }
    }
  }
  m.fields_inv.emplace_back("_id");
  std::sort(names.begin(), names.end());
  for (auto& n : names) {
    if (n != "_id") m.fields_inv.push_back(std::move(n));
  }
  return m;
}

using UpdatedFields = std::unordered_map<std::string, korvi::UpdateFieldInfo>;

UpdatedFields MergeUpdatedFields(std::span<SegmentBase* const> segs) {
  UpdatedFields out;
  for (SegmentBase* s : segs) {
    for (const auto& [name, info] : s->GetUpdatedFields()) {
      if (!info) continue;
      auto [it, added] = out.try_emplace(name, *info);
      if (!added) {
        it->second.Deleted |= info->Deleted;
        it->second.Store |= info->Store;
        it->second.Index |= info->Index;
        it->second.DocValues |= info->DocValues;
      }
    }
  }
  return out;
}

// One stored value collected from an input document.
struct StoredValue {
  std::uint16_t field_id;
  std::uint8_t type;
  std::size_t offset;
  std::size_t length;
  std::size_t ap_start;
  std::size_t ap_len;
};

struct MergeOutput {
  std::vector<std::vector<std::uint64_t>> new_doc_nums;
  std::uint64_t num_docs = 0;
  std::uint64_t stored_index_offset = 0;
  std::uint64_t sections_index_offset = 0;
};

class Merger {
 public:
  Merger(std::span<SegmentBase* const> segs, std::span<const segment::Bitmap* const> drops,
         const vesko::CancelToken& close, FileWriter& w)
      : segs_(segs), drops_(drops), close_(close), w_(w) {}

  vesko::Result<MergeOutput> Run(std::uint32_t chunk_mode) {
    MergedFields mf = MergeFields(segs_);
    const UpdatedFields updates = MergeUpdatedFields(segs_);
    std::erase_if(mf.fields_inv, [&](const std::string& n) {
      auto it = updates.find(n);
      return it != updates.end() && it->second.Deleted;
    });
    for (std::size_t i = 0; i < mf.fields_inv.size(); ++i) {
      fields_map_[mf.fields_inv[i]] = static_cast<std::uint16_t>(i + 1);
    }
    if (!updates.empty()) {
      mf.fields_same = false;
      for (auto it = mf.options.begin(); it != mf.options.end();) {
        auto u = updates.find(it->first);
        if (u == updates.end()) {
          ++it;
          continue;
        }
        if (u->second.Deleted) {
          it = mf.options.erase(it);
          continue;
        }
        std::uint32_t bits = it->second.bits();
        if (u->second.Index) bits &= ~korvi::FieldIndexingOptions::kIndexField;
        if (u->second.Store) bits &= ~korvi::FieldIndexingOptions::kStoreField;
        if (u->second.DocValues) bits &= ~korvi::FieldIndexingOptions::kDocValues;
        it->second = korvi::FieldIndexingOptions(bits);
        ++it;
      }
    }
    options_ = std::move(mf.options);
    fields_same_ = mf.fields_same;

    MergeOutput out;
    for (std::size_t i = 0; i < segs_.size(); ++i) {
      out.num_docs += segs_[i]->Count() - (drops_[i] != nullptr ? drops_[i]->cardinality() : 0);
    }
    VESKO_RETURN_IF_ERROR(CheckClosed(close_));
    SectionStates states;
    if (out.num_docs > 0) {
      VESKO_RETURN_IF_ERROR(MergeStoredAndRemap(out));
      SectionMergeArgs args;
      args.segments = segs_;
      args.drops = drops_;
      args.fields_inv = &mf.fields_inv;
      args.fields_map = &fields_map_;
      args.fields_options = &options_;
      args.fields_same = fields_same_;
      args.new_doc_nums = &out.new_doc_nums;
      args.num_docs = out.num_docs;
      args.chunk_mode = chunk_mode;
      args.w = &w_;
      args.close = &close_;
      for (const auto& s : SegmentSections()) {
        SectionWriteState init;
        init.fields_map = &fields_map_;
        init.fields_inv = &mf.fields_inv;
        init.fields_options = &options_;
        init.fields_same = fields_same_;
        init.num_docs = out.num_docs;
        init.chunk_mode = chunk_mode;
        states[s.type] = s.section->InitOpaque(init);
        VESKO_RETURN_IF_ERROR(s.section->Merge(states, args));
      }
    }
    VESKO_ASSIGN_OR_RETURN(out.sections_index_offset, PersistFieldsSection(mf.fields_inv, options_, w_, states));
    return out;
  }

 private:
  vesko::Status MergeStoredAndRemap(MergeOutput& out) {
    bool byte_copy = w_.id().empty();
    for (SegmentBase* s : segs_) byte_copy = byte_copy && s->CallbackId().empty();
    std::vector<std::uint64_t> offsets(out.num_docs, 0);
    auto ctx = TakeVisitDocumentCtx();
    auto status = [&]() -> vesko::Status {
      std::uint64_t new_num = 0;
      for (std::size_t i = 0; i < segs_.size(); ++i) {
        VESKO_RETURN_IF_ERROR(CheckClosed(close_));
        SegmentBase& s = *segs_[i];
        const segment::Bitmap* drop = drops_[i];
        std::vector<std::uint64_t> map(s.Count(), kAllOnes);
        if (fields_same_ && drop == nullptr && byte_copy) {
          VESKO_RETURN_IF_ERROR(CopyStoredDocs(s, map, offsets, new_num));
        } else if (fields_same_ && byte_copy && g_stored_record_copy.load(std::memory_order_relaxed)) {
          VESKO_RETURN_IF_ERROR(CopyLiveStoredDocs(s, *drop, map, offsets, new_num));
        } else {
          const bool remap = byte_copy && !w_.has_processor() && !s.file_reader().has_processor() &&
                             g_stored_record_copy.load(std::memory_order_relaxed) && StoredFieldIds(s);
          for (std::uint64_t d = 0; d < s.Count(); ++d) {
            if (drop != nullptr && drop->contains(static_cast<std::uint32_t>(d))) continue;
            map[d] = new_num;
            bool copied = false;
            if (remap) {
              VESKO_ASSIGN_OR_RETURN(copied, CopyRenumberedStored(s, d, &offsets[new_num]));
            }
            if (!copied) {
              VESKO_ASSIGN_OR_RETURN(offsets[new_num], RebuildStored(s, *ctx, d));
            }
            ++new_num;
          }
        }
        out.new_doc_nums.push_back(std::move(map));
      }
      out.stored_index_offset = static_cast<std::uint64_t>(w_.Count());
      std::string buf;
      buf.reserve(offsets.size() * 8);
      for (std::uint64_t o : offsets) vesko::AppendBE(buf, o);
      VESKO_RETURN_IF_ERROR(w_.Write(buf));

      std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
      for (std::size_t i = 0; i < segs_.size(); ++i) {
        VESKO_RETURN_IF_ERROR(CheckClosed(close_));
        const NestedIndexCache* nc = segs_[i]->nested();
        if (nc == nullptr) continue;
        const auto& map = out.new_doc_nums[i];
        nc->Iterate([&](std::uint64_t child, std::uint64_t parent) {
          if (child < map.size() && parent < map.size() && map[child] != kAllOnes && map[parent] != kAllOnes) {
            edges.emplace_back(map[child], map[parent]);
          }
        });
      }
      buf.clear();
      vesko::AppendUvarint(buf, edges.size());
      for (auto [c, p] : edges) {
        vesko::AppendUvarint(buf, c);
        vesko::AppendUvarint(buf, p);
      }
      return w_.Write(buf);
    }();
    ReturnVisitDocumentCtx(std::move(ctx));
    return status;
  }

  vesko::Status CopyStoredDocs(SegmentBase& s, std::vector<std::uint64_t>& map, std::vector<std::uint64_t>& offsets,
                               std::uint64_t& new_num) {
    const std::uint64_t n = s.Count();
    if (n == 0) return vesko::Ok();
    VESKO_ASSIGN_OR_RETURN(auto first, s.GetDocStoredOffsets(0));
    VESKO_ASSIGN_OR_RETURN(auto lastd, s.GetDocStoredOffsets(n - 1));
    const std::uint64_t begin = first.record;
    const std::uint64_t end = lastd.record + lastd.header_len + lastd.meta_len + lastd.data_len;
    if (end < begin) return vesko::Fail("stored documents are not in document order");
    const auto base = static_cast<std::uint64_t>(w_.Count());
    VESKO_RETURN_IF_ERROR(w_.Write(s.Mem().substr(begin, end - begin)));
    const auto idx = vesko::AsBytes(s.Mem());
    for (std::uint64_t d = 0; d < n; ++d) {
      VESKO_ASSIGN_OR_RETURN(std::uint64_t off, vesko::LoadU64BE(idx, s.StoredIndexOffset() + 8 * d));
      if (off < begin || off >= end) return vesko::Fail(fmt::format("stored record of document {} out of order", d));
      offsets[new_num] = off - begin + base;
      map[d] = new_num++;
    }
    return vesko::Ok();
  }

  // The records of the surviving documents as bytes, each run of them that
  // lies back to back in one write. With the same fields and options in
  // every input and no processor, rebuilding a record would give back its
  // bytes: the same values of the same field numbers in the same order,
  // compressed the same way, as every writer of this format lays them out.
  vesko::Status CopyLiveStoredDocs(SegmentBase& s, const segment::Bitmap& drop, std::vector<std::uint64_t>& map,
                                   std::vector<std::uint64_t>& offsets, std::uint64_t& new_num) {
    const std::string_view mem = s.Mem();
    // The run gathered so far is [run_begin, run_end) of the input, to be
    // written at run_base.
    std::uint64_t run_begin = 0, run_end = 0;
    auto run_base = static_cast<std::uint64_t>(w_.Count());
    auto flush = [&]() -> vesko::Status {
      if (run_end == run_begin) return vesko::Ok();
      return w_.Write(mem.substr(run_begin, run_end - run_begin));
    };
    for (std::uint64_t d = 0; d < s.Count(); ++d) {
      if (drop.contains(static_cast<std::uint32_t>(d))) continue;
      VESKO_ASSIGN_OR_RETURN(const auto o, s.GetDocStoredOffsets(d));
      if (o.record != run_end) {
        VESKO_RETURN_IF_ERROR(flush());
        run_begin = run_end = o.record;
        run_base = static_cast<std::uint64_t>(w_.Count());
      }
      offsets[new_num] = run_base + (o.record - run_begin);
      run_end = o.record + o.header_len + o.meta_len + o.data_len;
      map[d] = new_num++;
    }
    return flush();
  }

  // Per field number of `s`, the merged number of the field where its
  // stored values are kept (kNoStoredField where they are left out, or
  // where the field is the id); false when no field of `s` is kept so.
  bool StoredFieldIds(SegmentBase& s) {
    stored_ids_.clear();
    bool any = false;
    for (const std::string& name : s.FieldsInv()) {
      std::uint64_t id = kNoStoredField;
      auto it = fields_map_.find(name);
      auto o = options_.find(name);
      if (it != fields_map_.end() && it->second > 1 && o != options_.end() && o->second.IsStored()) {
        id = it->second - 1;
        any = true;
      }
      stored_ids_.push_back(id);
    }
    return any;
  }

  // The record of document `d` as RebuildStored would write it, made
  // without opening its values: where every value is kept, the merged
  // numbers of its fields keep their order and the values lie back to back
  // in the block from its start to its end, the rebuilt block holds the
  // same values in the same order, and compresses to the bytes it was read
  // from. Only the field numbers of the record's table change. False, with
  // nothing written, for any record otherwise (or not as expected): that
  // one is rebuilt.
  vesko::Result<bool> CopyRenumberedStored(SegmentBase& s, std::uint64_t d, std::uint64_t* offset) {
    auto o = s.GetDocStoredOffsets(d);
    if (!o) return false;
    const std::string_view mem = s.Mem();
    const std::uint64_t at = o->record + o->header_len;
    if (at > mem.size() || o->meta_len + o->data_len > mem.size() - at) return false;
    vesko::ByteReader r(mem.substr(at, o->meta_len));
    const std::string_view data = mem.substr(at + o->meta_len, o->data_len);
    auto id_len = r.ReadUvarint();
    if (!id_len || *id_len > data.size()) return false;
    const std::string_view block = data.substr(*id_len);
    std::size_t raw_len = 0;
    if (!snappy::GetUncompressedLength(block.data(), block.size(), &raw_len) ||
        raw_len > common::MaxSnappyExpansion(block.size())) {
      return false;
    }
    meta_.clear();
    vesko::AppendUvarint(meta_, *id_len);
    std::uint64_t next_offset = 0;
    std::uint64_t last_id = 0;
    while (!r.empty()) {
      auto fid = r.ReadUvarint();
      if (!fid || *fid >= stored_ids_.size() || stored_ids_[*fid] == kNoStoredField) return false;
      const std::uint64_t id = stored_ids_[*fid];
      auto type = r.ReadUvarint();
      auto value_offset = type ? r.ReadUvarint() : type;
      auto length = value_offset ? r.ReadUvarint() : value_offset;
      auto num_ap = length ? r.ReadUvarint() : length;
      if (!num_ap || id < last_id || *type > 0xff || *value_offset != next_offset ||
          *length > raw_len - next_offset || *num_ap > r.remaining()) {
        return false;
      }
      last_id = id;
      next_offset += *length;
      vesko::AppendUvarint(meta_, id);
      vesko::AppendUvarint(meta_, *type);
      vesko::AppendUvarint(meta_, *value_offset);
      vesko::AppendUvarint(meta_, *length);
      vesko::AppendUvarint(meta_, *num_ap);
      for (std::uint64_t k = 0; k < *num_ap; ++k) {
        auto ap = r.ReadUvarint();
        if (!ap) return false;
        vesko::AppendUvarint(meta_, *ap);
      }
    }
    if (next_offset != raw_len) return false;
    *offset = static_cast<std::uint64_t>(w_.Count());
    header_.clear();
    vesko::AppendUvarint(header_, meta_.size());
    vesko::AppendUvarint(header_, data.size());
    header_.append(meta_);
    VESKO_RETURN_IF_ERROR(w_.Write(header_));
    VESKO_RETURN_IF_ERROR(w_.Write(data));
    return true;
  }

  vesko::Result<std::uint64_t> RebuildStored(SegmentBase& s, VisitDocumentCtx& ctx, std::uint64_t d) {
    values_.clear();
    entries_.clear();
    aps_.clear();
    id_.clear();
    bool have_id = false;
    VESKO_RETURN_IF_ERROR(s.VisitStoredFieldsWith(ctx, d, [&](std::string_view field, std::uint8_t type,
                                                              std::string_view value,
                                                              std::span<const std::uint64_t> aps) {
      if (field == "_id" && !have_id) {
        id_.assign(value);
        have_id = true;
        return true;
      }
      auto it = fields_map_.find(field);
      if (it == fields_map_.end()) return true;
      auto o = options_.find(field);
      if (o == options_.end() || !o->second.IsStored()) return true;
      entries_.push_back(StoredValue{static_cast<std::uint16_t>(it->second - 1), type, values_.size(), value.size(),
                                     aps_.size(), aps.size()});
      values_.append(value);
      aps_.insert(aps_.end(), aps.begin(), aps.end());
      return true;
    }));
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const StoredValue& a, const StoredValue& b) { return a.field_id < b.field_id; });
    meta_.clear();
    ordered_.clear();
    vesko::AppendUvarint(meta_, id_.size());
    for (const StoredValue& e : entries_) {
      if (e.field_id == 0) continue;
      vesko::AppendUvarint(meta_, e.field_id);
      vesko::AppendUvarint(meta_, e.type);
      vesko::AppendUvarint(meta_, ordered_.size());
      vesko::AppendUvarint(meta_, e.length);
      vesko::AppendUvarint(meta_, e.ap_len);
      for (std::size_t k = 0; k < e.ap_len; ++k) vesko::AppendUvarint(meta_, aps_[e.ap_start + k]);
      ordered_.append(values_, e.offset, e.length);
    }
    compressed_.resize(snappy::MaxCompressedLength(ordered_.size()));
    std::size_t clen = 0;
    snappy::RawCompress(ordered_.data(), ordered_.size(), compressed_.data(), &clen);
    data_.assign(id_);
    data_.append(compressed_.data(), clen);

    const auto offset = static_cast<std::uint64_t>(w_.Count());
    std::string_view meta = meta_;
    std::string_view data = data_;
    if (w_.has_processor()) {
      meta_processed_.assign(w_.Process(meta));
      meta = meta_processed_;
      data = w_.Process(data);
    }
    header_.clear();
    vesko::AppendUvarint(header_, meta.size());
    vesko::AppendUvarint(header_, data.size());
    VESKO_RETURN_IF_ERROR(w_.Write(header_));
    VESKO_RETURN_IF_ERROR(w_.Write(meta));
    VESKO_RETURN_IF_ERROR(w_.Write(data));
    return offset;
  }

  std::span<SegmentBase* const> segs_;
  std::span<const segment::Bitmap* const> drops_;
  const vesko::CancelToken& close_;
  FileWriter& w_;
  FieldsMap fields_map_;
  FieldsOptionsMap options_;
  bool fields_same_ = true;
  std::string values_, id_, meta_, ordered_, compressed_, data_, meta_processed_, header_;
  std::vector<StoredValue> entries_;
  std::vector<std::uint64_t> aps_;
  static constexpr std::uint64_t kNoStoredField = ~std::uint64_t{0};
  std::vector<std::uint64_t> stored_ids_;
};

}  // namespace

void SetStoredRecordCopyForTesting(bool on) { g_stored_record_copy = on; }

vesko::Result<MergeResult> MergeUsing(std::span<segment::Segment* const> segments,
                                      std::span<const segment::Bitmap* const> drops, const std::string& path,
                                      const vesko::CancelToken& close, segment::StatsReporter* reporter,
                                      std::shared_ptr<segment::Stats> stats) {
  if (!stats) stats = std::make_shared<segment::Stats>();
  stats->TotMergesBeg.fetch_add(1, std::memory_order_relaxed);

  std::vector<SegmentBase*> segs;
  segs.reserve(segments.size());
  for (segment::Segment* s : segments) {
    auto* sb = dynamic_cast<SegmentBase*>(s);
    if (sb == nullptr) {
      fmt::print(stderr, "oops, unexpected segment type: {}\n", s == nullptr ? "null" : typeid(*s).name());
      std::abort();
    }
    segs.push_back(sb);
  }
  // A merge writes a fresh checksum over what it copies: damage in an input
  // file would pass into the new file unseen and the old file, the only
  // witness, would be removed. Every input file is checked whole first,
  // through its mapping: the merge reads it from there right after.
  for (segment::Segment* s : segments) {
    if (const auto* file = dynamic_cast<const Segment*>(s); file != nullptr) {
      if (auto verified = file->VerifyMapped(); !verified) {
        stats->TotMergesErrors.fetch_add(1, std::memory_order_relaxed);
        stats->TotMergesEnd.fetch_add(1, std::memory_order_relaxed);
        return vesko::Fail(vesko::Error::Wrap("merge input", verified.error()));
      }
    }
  }
  stats->TotMergeInputSegments.fetch_add(segs.size(), std::memory_order_relaxed);

  // An empty deletion set is no deletion: those segments can be copied.
  std::vector<const segment::Bitmap*> norm_drops(segs.size(), nullptr);
  std::uint64_t surviving = 0;
  std::uint64_t deleted = 0;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const segment::Bitmap* d = i < drops.size() ? drops[i] : nullptr;
    if (d != nullptr && !d->isEmpty()) {
      // Only documents of the segment count as deleted.
      norm_drops[i] = d;
      std::uint64_t in_range = segs[i]->Count() == 0
                                   ? 0
                                   : d->rank(static_cast<std::uint32_t>(
                                         std::min<std::uint64_t>(segs[i]->Count() - 1, 0xffffffffu)));
      deleted += in_range;
      surviving += segs[i]->Count() - in_range;
    } else {
      surviving += segs[i]->Count();
    }
  }
  // Deletion sets may name numbers beyond a segment; trim them so that every
  // count below agrees.
  std::vector<segment::Bitmap> trimmed(segs.size());
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (norm_drops[i] != nullptr && !norm_drops[i]->isEmpty() && norm_drops[i]->maximum() >= segs[i]->Count()) {
      trimmed[i] = *norm_drops[i];
      roaring_bitmap_remove_range_closed(
          &trimmed[i].roaring, static_cast<std::uint32_t>(std::min<std::uint64_t>(segs[i]->Count(), 0xffffffffu)),
          0xffffffffu);
      norm_drops[i] = trimmed[i].isEmpty() ? nullptr : &trimmed[i];
    }
  }

  auto result = [&]() -> vesko::Result<MergeResult> {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return vesko::Fail(vesko::ErrnoError(fmt::format("create merged segment file {}", path), errno));
    auto fail = [&](vesko::Error e) -> vesko::Result<MergeResult> {
      ::close(fd);
      ::unlink(path.c_str());
      return vesko::Fail(std::move(e));
    };
    MergeFdSink file(fd);
    CountHashWriter counter(&file, CountHashWriter::Buffered{kMergeBufferSize}, reporter);
    auto fw = FileWriter::New(&counter, path);
    if (!fw) return fail(fw.error());
    Merger m(segs, norm_drops, close, *fw);
    auto out = m.Run(kDefaultChunkMode);
    if (!out) return fail(out.error());
    const std::uint32_t crc = counter.Sum32();
    if (auto st = PersistFooter(out->num_docs, out->stored_index_offset, out->sections_index_offset,
                                kDefaultChunkMode, crc, counter, fw->id());
        !st) {
      return fail(st.error());
    }
    if (auto st = counter.Flush(); !st) return fail(st.error());
    if (::fsync(fd) != 0) return fail(vesko::ErrnoError(fmt::format("sync merged segment file {}", path), errno));
    if (::close(fd) != 0) {
      const int e = errno;
      ::unlink(path.c_str());
      return vesko::Fail(vesko::ErrnoError(fmt::format("close merged segment file {}", path), e));
    }
    MergeResult r;
    if (out->num_docs > 0) r.new_doc_nums = std::move(out->new_doc_nums);
    r.bytes_written = static_cast<std::uint64_t>(counter.Count());
    return r;
  }();
  // The merge read its input files through their mappings from end to end.
  // Those stay mapped for the searches that still hold them, until the
  // merged file replaces them; let go of their pages now, or every byte of
  // them would stay resident in the process until then.
  for (segment::Segment* s : segments) {
    if (const auto* file = dynamic_cast<const Segment*>(s); file != nullptr) file->ReleaseResidentPages();
  }
  if (!result) {
    stats->TotMergesErrors.fetch_add(1, std::memory_order_relaxed);
  } else {
    stats->TotMergeDroppedDocs.fetch_add(deleted, std::memory_order_relaxed);
    stats->TotMergeOutputDocs.fetch_add(surviving, std::memory_order_relaxed);
  }
  stats->TotMergesEnd.fetch_add(1, std::memory_order_relaxed);
  return result;
}

}  // namespace drux::v17
