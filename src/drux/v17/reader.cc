// The reading operations of a segment: dictionaries, stored fields, doc
// values and nested documents. Every offset taken from the segment bytes is
// checked before use, so a damaged segment gives an error.
#include "drux/v17/reader.h"

#include "drux/common/docvalues_impl.h"
#include "drux/common/stored.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <typeinfo>

#include <fmt/format.h>
#include <snappy.h>

#include "base/bytes.h"
#include "base/prefetch.h"
#include "drux/v17/geo_cache.h"
#include "drux/v17/inverted.h"
#include "drux/v17/postings.h"
#include "drux/v17/segment_base.h"

namespace drux::v17 {
namespace {


// Guards the pool that CtxPool returns. The reference must be used only while this lock is held,
// since both taking and returning a context change the vector.
std::mutex g_ctx_mu;
std::vector<std::unique_ptr<VisitDocumentCtx>>& CtxPool() {
  // Allocated once and not deleted, so the pool outlives static destruction and a late visit
  // during exit still finds a valid vector.
  static auto* pool = new std::vector<std::unique_ptr<VisitDocumentCtx>>;
  return *pool;
}

// Reads one uvarint and reports its size through `len`, which is written only on success. The read
// is capped at the bytes left: two bytes before the end of `mem`, at most two are decoded, and a
// value that needs a third is an error.
vesko::Result<std::uint64_t> UvarintAt(std::string_view mem, std::uint64_t pos, std::uint64_t* len) {
  if (pos >= mem.size()) return vesko::Fail(fmt::format("offset {} beyond the segment data", pos));
  std::uint64_t v = 0;
  const std::size_t avail = std::min<std::size_t>(mem.size() - pos, vesko::kMaxVarintLen64);
  const int n = vesko::DecodeUvarint(reinterpret_cast<const std::byte*>(mem.data() + pos), avail, &v);
  if (n <= 0) return vesko::Fail(fmt::format("malformed uvarint at offset {}", pos));
  *len = static_cast<std::uint64_t>(n);
  return v;
}

}  // namespace

// The caller owns the context until it gives it back. The buffers come as the last visit left
// them, so their capacity is reused and their contents mean nothing.
std::unique_ptr<VisitDocumentCtx> TakeVisitDocumentCtx() {
  std::lock_guard lock(g_ctx_mu);
  if (CtxPool().empty()) return std::make_unique<VisitDocumentCtx>();
  auto c = std::move(CtxPool().back());
  CtxPool().pop_back();
  return c;
}

// `ctx` must not be null, as a later take would hand the null out. The pool is not trimmed, so it
// grows to the largest number of contexts that were out at once.
void ReturnVisitDocumentCtx(std::unique_ptr<VisitDocumentCtx> ctx) {
  std::lock_guard lock(g_ctx_mu);
  CtxPool().push_back(std::move(ctx));
}

// ---- SegmentBase: construction, tables and caches ----

SegmentBase::SegmentBase() : geo_cache_(std::make_unique<GeoIndexCache>()) {}
SegmentBase::~SegmentBase() = default;

// An estimate, summed afresh on each call, so it can run again after more is loaded. Segment bytes
// count only when held in owned_mem_.
void SegmentBase::UpdateSize() {
  size_ = sizeof(SegmentBase) + owned_mem_.capacity();
  for (const auto& n : fields_inv_) size_ += 2 * n.size() + 3 * sizeof(std::string) + 8;
  for (const auto& list : dv_readers_) {
    size_ += list.size() * (sizeof(void*) + 2);
    for (const auto& r : list) {
      if (r) size_ += r->size();
    }
  }
}

// Destroys the cached dictionaries, so FST pointers from LoadDictionary, and the Dictionary
// objects that hold them, must no longer be in use. Without nested_ the document methods then
// treat each document as a root.
void SegmentBase::ClearCaches() {
  {
    std::unique_lock lock(dict_mu_);
    dict_cache_.clear();
  }
  syn_cache_.Clear();
  geo_cache_->Clear();
  nested_.reset();
}

vesko::Status SegmentBase::Close() {
  ClearCaches();
  return vesko::Ok();
}

// The fields index must come first: LoadDvReaders walks the field names, options and section
// addresses that it fills in.
vesko::Status SegmentBase::LoadAll() {
  VESKO_RETURN_IF_ERROR(LoadFieldsIndex());
  VESKO_RETURN_IF_ERROR(LoadDvReaders());
  return LoadNested();
}

vesko::Status SegmentBase::LoadFieldsIndex() {
  if (sections_index_offset_ == 0) return vesko::Fail("no sections index present");
  const std::string_view mem = mem_;
  if (sections_index_offset_ >= mem.size()) {
    return vesko::Fail(fmt::format("sections index offset {} beyond the segment data of {} bytes",
                                   sections_index_offset_, mem.size()));
  }
  std::uint64_t len = 0;
  std::uint64_t num_fields = 0;
  if (auto v = UvarintAt(mem, sections_index_offset_, &len); v) {
    num_fields = *v;
  } else {
    len = 0;  // an unreadable count means no fields
  }
  AddBytesRead(len);
  const std::uint64_t table = sections_index_offset_ + len;
  // Each table entry is an 8-byte record offset, so 80 bytes after the count allow at most 10
  // fields. Dividing the room, rather than multiplying the claimed count, keeps a huge count from
  // overflowing.
  if (num_fields > kMaxFields || num_fields > (mem.size() - table) / 8) {
    return vesko::Fail(fmt::format("fields index claims {} fields in {} bytes", num_fields, mem.size() - table));
  }
  for (std::uint64_t i = 0; i < num_fields; ++i) {
    VESKO_ASSIGN_OR_RETURN(std::uint64_t addr, vesko::LoadU64BE(vesko::AsBytes(mem), table + 8 * i));
    AddBytesRead(8);
    VESKO_RETURN_IF_ERROR(LoadField(i, addr));
  }
  return vesko::Ok();
}

// Parses one field record: name, options, then pairs of section type and address. It must run in
// ascending id order, because it appends to vectors that are later indexed by id. Those tables are
// touched only after the whole record has passed its checks, so a bad record leaves no partial
// entry.
vesko::Status SegmentBase::LoadField(std::uint64_t id, std::uint64_t record_offset) {
  const std::string_view mem = mem_;
  // A record at offset 0 is the first byte of a segment without documents
  // (a merge whose documents were all deleted), so it is read like any other.
  if (record_offset >= mem.size()) {
    return vesko::Fail(fmt::format("field {}: record offset {} outside the segment data", id, record_offset));
  }
  vesko::ByteReader r(mem.substr(record_offset));
  auto bad = [&](const vesko::Error& e) { return vesko::Fail(vesko::Error::Wrap(fmt::format("field {} record", id), e)); };
  auto name_len = r.ReadUvarint();
  if (!name_len) return bad(name_len.error());
  auto name_raw = r.ReadString(*name_len);
  if (!name_raw) return bad(name_raw.error());
  std::string name(*name_raw);
  if (file_reader_.has_processor()) {
    VESKO_ASSIGN_OR_RETURN(name, file_reader_.Process(*name_raw));
  }
  auto opts = r.ReadUvarint();
  if (!opts) return bad(opts.error());
  auto num_sections = r.ReadUvarint();
  if (!num_sections) return bad(num_sections.error());
  // A section entry is a 2-byte type and an 8-byte address, so the remaining bytes divided by 10
  // bound the count before the loop starts.
  if (*num_sections > r.remaining() / 10) return vesko::Fail(fmt::format("field {} record claims {} sections", id, *num_sections));
  // Slots are indexed by section type, and 0 means the field has no such section. The lookups
  // below read slot 0 for dictionaries, 1 for vectors and 2 for thesauri.
  std::array<std::uint64_t, 4> addrs{};
  for (std::uint64_t s = 0; s < *num_sections; ++s) {
    auto type = r.ReadU16BE();
    if (!type) return bad(type.error());
    auto addr = r.ReadU64BE();
    if (!addr) return bad(addr.error());
    if (*type >= addrs.size()) return vesko::Fail(fmt::format("field {} record: unknown section type {}", id, *type));
    if (*addr >= mem.size()) {
      return vesko::Fail(fmt::format("field {} record: section address {} beyond the segment data", id, *addr));
    }
    addrs[*type] = *addr;
  }
  if (fields_map_.contains(name)) return vesko::Fail(fmt::format("field {} repeats the name {}", id, name));
  fields_inv_.push_back(name);
  // The map holds the id plus one, so that 0 can mean an unknown name: field 0 is stored as 1.
  // Callers of FieldID subtract one before indexing the per-field vectors.
  fields_map_.emplace(name, static_cast<std::uint16_t>(id + 1));
  fields_options_.emplace_back(static_cast<std::uint32_t>(*opts));
  fields_options_map_.emplace(name, korvi::FieldIndexingOptions(static_cast<std::uint32_t>(*opts)));
  fields_sections_map_.push_back(addrs);
  AddBytesRead(r.position());
  return vesko::Ok();
}

// Each section starts with two uvarints, the start and end of its doc values. A reader is kept per
// section slot and field; a null one from Load means there is nothing to keep for that pair.
vesko::Status SegmentBase::LoadDvReaders() {
  if (num_docs_ == 0) return vesko::Ok();
  const std::string_view mem = mem_;
  for (std::size_t i = 0; i < fields_inv_.size(); ++i) {
    for (std::size_t j = 0; j < 4; ++j) {
      const std::uint64_t a = fields_sections_map_[i][j];
      if (a == 0) continue;
      std::uint64_t len1 = 0;
      std::uint64_t len2 = 0;
      auto start = UvarintAt(mem, a, &len1);
      if (!start) {
        return vesko::Fail(
            fmt::format("loadDvReaders: failed to read the docvalue offset start for field {}", fields_inv_[i]));
      }
      auto end = UvarintAt(mem, a + len1, &len2);
      if (!end) {
        return vesko::Fail(
            fmt::format("loadDvReaders: failed to read the docvalue offset end for field {}", fields_inv_[i]));
      }
      std::uint64_t read = len1 + len2;
      VESKO_ASSIGN_OR_RETURN(auto reader,
                             DocValueReader::Load(mem, fields_inv_[i], fields_options_[i], *start, *end, num_docs_,
                                                  common::kChunkModeForDocValues, &read));
      AddBytesRead(read);
      if (!reader) continue;
      auto& list = dv_readers_[j];
      // The list is sized on the first reader of a section, so a section without doc values keeps
      // an empty list. DocValueTemplate relies on this and checks the size before indexing.
      if (list.empty()) list.resize(fields_inv_.size());
      list[i] = std::move(reader);
      dv_field_names_.push_back(fields_inv_[i]);
    }
  }
  return vesko::Ok();
}

vesko::Status SegmentBase::LoadNested() {
  // nested_ may end up null without an error, when there is no stored index or no nested document,
  // so its users test it first.
  VESKO_ASSIGN_OR_RETURN(nested_, NestedIndexCache::Initialize(num_docs_, EdgeListAddr(), mem_));
  return vesko::Ok();
}

// The edge list follows the stored index, which has one 8-byte entry per document: an index at
// 1000 with 5 documents puts the list at 1040. Without a stored index the result is 0, which
// NestedIndexCache::Initialize takes as no list.
std::uint64_t SegmentBase::EdgeListAddr() const {
  return stored_index_offset_ == 0 ? 0 : stored_index_offset_ + 8 * num_docs_;
}

// Steps over the two doc value offsets at the head of the section and returns the third uvarint,
// the address of the section's own index. `field_id` is zero-based here, and neither index is
// checked, so callers must first make sure that the field and section exist.
vesko::Result<std::uint64_t> SegmentBase::SectionIndexAddr(std::uint16_t field_id, int type) const {
  const std::uint64_t a = fields_sections_map_[field_id][type];
  std::uint64_t l1 = 0;
  std::uint64_t l2 = 0;
  std::uint64_t l3 = 0;
  VESKO_RETURN_IF_ERROR(UvarintAt(mem_, a, &l1));
  VESKO_RETURN_IF_ERROR(UvarintAt(mem_, a + l1, &l2));
  return UvarintAt(mem_, a + l1 + l2, &l3);
}

// A missing field or section is an error, while a section header that cannot be read gives 0.
// VectorAddr and ThesaurusAddr follow the same rule.
vesko::Result<std::uint64_t> SegmentBase::DictAddr(std::string_view field) const {
  const std::uint16_t fid = FieldID(field);
  if (fid == 0) return vesko::Fail(fmt::format("no such field '{}'", field));
  if (fields_sections_map_[fid - 1][0] == 0) return vesko::Fail(fmt::format("no dictionary for field '{}'", field));
  auto v = SectionIndexAddr(fid - 1, 0);
  return v ? *v : 0;
}

vesko::Result<std::uint64_t> SegmentBase::VectorAddr(std::string_view field) const {
  const std::uint16_t fid = FieldID(field);
  if (fid == 0) return vesko::Fail(fmt::format("no such field '{}'", field));
  if (fields_sections_map_[fid - 1][1] == 0) return vesko::Fail(fmt::format("no vector index for field '{}'", field));
  auto v = SectionIndexAddr(fid - 1, 1);
  return v ? *v : 0;
}

vesko::Result<std::uint64_t> SegmentBase::ThesaurusAddr(std::string_view name) const {
  const std::uint16_t fid = FieldID(name);
  if (fid == 0 || fields_sections_map_[fid - 1][2] == 0) return vesko::Fail(fmt::format("no such thesaurus '{}'", name));
  auto v = SectionIndexAddr(fid - 1, 2);
  return v ? *v : 0;
}

// Returns the field's FST, loading it on first use, and the bytes read for it, which is 0 on a
// cache hit. The pointer stays good until ClearCaches: the map owns each entry through a
// unique_ptr, so a rehash moves the pointers and not the entries.
vesko::Result<std::pair<const tormel::FST*, std::uint64_t>> SegmentBase::LoadDictionary(std::uint16_t field_id) {
  using R = std::pair<const tormel::FST*, std::uint64_t>;
  {
    std::shared_lock lock(dict_mu_);
    if (auto it = dict_cache_.find(field_id); it != dict_cache_.end()) return R(&it->second->fst, 0);
  }
  std::unique_lock lock(dict_mu_);
  // Another thread may have loaded the entry between the release of the shared lock and this one,
  // so the cache is searched again before any work is done.
  if (auto it = dict_cache_.find(field_id); it != dict_cache_.end()) return R(&it->second->fst, 0);
  VESKO_ASSIGN_OR_RETURN(std::uint64_t t, SectionIndexAddr(field_id, 0));
  if (t >= mem_.size()) return vesko::Fail(fmt::format("dictionary offset {} beyond the segment data", t));
  vesko::ByteReader r(mem_.substr(t));
  auto len = r.ReadUvarint();
  if (!len || *len == 0) return vesko::Fail("tormel length is 0");
  auto raw = r.ReadString(*len);
  if (!raw) return vesko::Fail(vesko::Error::Wrap("tormel bytes", raw.error()));
  auto entry = std::make_unique<DictCacheEntry>();
  std::string_view bytes = *raw;
  if (file_reader_.has_processor()) {
    auto out = file_reader_.Process(bytes);
    if (!out) return vesko::Fail(vesko::Error::Wrap("error processing tormel bytes", out.error()));
    // The bytes move into the heap entry before the view is taken. A view of the temporary string
    // would dangle, and even a move can change the address of a short string's characters.
    entry->processed = std::move(*out);
    bytes = entry->processed;
  }
  auto fst = tormel::FST::Load(vesko::AsBytes(bytes));
  if (!fst) return vesko::Fail(vesko::Error::Wrap("tormel err", fst.error()));
  entry->fst = std::move(*fst);
  const tormel::FST* p = &entry->fst;
  dict_cache_.emplace(field_id, std::move(entry));
  return R(p, r.position());
}

// An unknown field, or one without an inverted section, gives a dictionary with a null FST rather
// than an error. Callers that reach for fst(), as DocNumbers does, must test it.
vesko::Result<std::unique_ptr<segment::TermDictionary>> SegmentBase::Dictionary(std::string_view field) {
  const std::uint16_t fid = FieldID(field);
  if (fid == 0 || fields_sections_map_[fid - 1][0] == 0) {
    return std::unique_ptr<segment::TermDictionary>(
        std::make_unique<v17::Dictionary>(this, std::string(field), 0, nullptr));
  }
  auto loaded = LoadDictionary(static_cast<std::uint16_t>(fid - 1));
  if (!loaded) {
    return vesko::Fail(vesko::Error::Wrap(fmt::format("dictionary for field {} err", field), loaded.error()));
  }
  auto d = std::make_unique<v17::Dictionary>(this, std::string(field), static_cast<std::uint16_t>(fid - 1),
                                             loaded->first);
  d->AddBytesRead(loaded->second);
  return std::unique_ptr<segment::TermDictionary>(std::move(d));
}

// ---- Stored fields ----

namespace {

// The two length uvarints of the stored record of `doc_num` at `o.record`,
// and the check that the record ends by `stored_end`; `bytes` holds the
// file from offset `base` on.
vesko::Status ParseStoredHeader(std::string_view bytes, std::uint64_t base, std::uint64_t stored_end,
                                std::uint64_t doc_num, SegmentBase::StoredOffsets& o) {
  std::uint64_t l1 = 0;
  std::uint64_t l2 = 0;
  // Positions are file offsets, while `bytes` may be a copy that starts at `base`. The lambda
  // converts between them and words its errors in file offsets, so both ways of reading report the
  // same place.
  auto at = [&](std::uint64_t pos, std::uint64_t* len) -> vesko::Result<std::uint64_t> {
    if (pos < base) return vesko::Fail(fmt::format("offset {} beyond the segment data", pos));
    auto v = UvarintAt(bytes, pos - base, len);
    if (!v && pos - base < bytes.size()) return vesko::Fail(fmt::format("malformed uvarint at offset {}", pos));
    if (!v) return vesko::Fail(fmt::format("offset {} beyond the segment data", pos));
    return v;
  };
  VESKO_ASSIGN_OR_RETURN(o.meta_len, at(o.record, &l1));
  VESKO_ASSIGN_OR_RETURN(o.data_len, at(o.record + l1, &l2));
  o.header_len = l1 + l2;
  // This wraps if the header ends past `stored_end`, but the first test below catches that before
  // `room` is used. Comparing lengths with the room left, not adding them up, keeps huge lengths
  // from overflowing. For a record at 100 with a 2-byte header and an end at 150, the room is 48,
  // so 30 bytes of meta leave at most 18 for data.
  const std::uint64_t room = stored_end - o.record - o.header_len;
  if (o.record + o.header_len > stored_end || o.meta_len > room || o.data_len > room - o.meta_len) {
    return vesko::Fail(fmt::format("stored record of document {} runs beyond the stored documents", doc_num));
  }
  return vesko::Ok();
}

// The stored index entry of `doc_num` and the record offset it holds.
vesko::Result<SegmentBase::StoredOffsets> StoredRecordAt(std::string_view mem, std::uint64_t num_docs,
                                                         std::uint64_t stored_index_offset, std::uint64_t doc_num) {
  SegmentBase::StoredOffsets o;
  // Must precede the address arithmetic: an entry past the index would be read from whatever
  // follows it. Only index_entry and record are filled in here; the lengths come from
  // ParseStoredHeader.
  if (doc_num >= num_docs) return vesko::Fail(fmt::format("document {} beyond the {} documents", doc_num, num_docs));
  o.index_entry = stored_index_offset + 8 * doc_num;
  VESKO_ASSIGN_OR_RETURN(o.record, vesko::LoadU64BE(vesko::AsBytes(mem), o.index_entry));
  if (o.record >= stored_index_offset) {
    return vesko::Fail(fmt::format("stored record of document {} at {} beyond the stored documents", doc_num, o.record));
  }
  return o;
}

// Two uvarints of at most ten bytes each.
constexpr std::uint64_t kMaxStoredHeader = 20;

}  // namespace

vesko::Result<SegmentBase::StoredOffsets> SegmentBase::GetDocStoredOffsets(std::uint64_t doc_num) const {
  VESKO_ASSIGN_OR_RETURN(StoredOffsets o, StoredRecordAt(mem_, num_docs_, stored_index_offset_, doc_num));
  VESKO_RETURN_IF_ERROR(ParseStoredHeader(mem_, 0, stored_index_offset_, doc_num, o));
  return o;
}

// Appends to `buf` and may add fewer than `len` bytes, because substr stops at the end of the
// segment. Callers must compare the buffer's size with what they asked for.
vesko::Status SegmentBase::CopyStoredBytes(std::uint64_t offset, std::size_t len, std::string& buf) const {
  if (offset > mem_.size()) return vesko::Fail(fmt::format("offset {} beyond the segment data", offset));
  buf.append(mem_.substr(offset, len));
  return vesko::Ok();
}

// Copies the whole record into `buf` and returns offsets relative to `buf`, unlike
// GetDocStoredOffsets, whose record offset points into the segment.
vesko::Result<SegmentBase::StoredOffsets> SegmentBase::CopyDocStoredRecord(std::uint64_t doc_num,
                                                                           std::string& buf) const {
  // The stored index is small and read in place; the records are copied.
  VESKO_ASSIGN_OR_RETURN(StoredOffsets o, StoredRecordAt(mem_, num_docs_, stored_index_offset_, doc_num));
  // Records lie back to back in document order, so the next one's offset
  // most often bounds this one and one read takes it whole; otherwise the
  // header comes first and the rest after it.
  std::uint64_t end = std::min(stored_index_offset_, o.record + kMaxStoredHeader);
  if (doc_num + 1 == num_docs_) {
    end = stored_index_offset_;
  } else if (auto next = vesko::LoadU64BE(vesko::AsBytes(mem_), o.index_entry + 8);
             next && *next > o.record && *next <= stored_index_offset_) {
    end = *next;
  }
  buf.clear();
  VESKO_RETURN_IF_ERROR(CopyStoredBytes(o.record, end - o.record, buf));
  VESKO_RETURN_IF_ERROR(ParseStoredHeader(buf, o.record, stored_index_offset_, doc_num, o));
  const std::uint64_t whole = o.header_len + o.meta_len + o.data_len;
  // Fetches what the first read did not cover. If 20 bytes were copied and the record takes 100,
  // it appends 80 more from 20 bytes into the record.
  if (whole > buf.size()) VESKO_RETURN_IF_ERROR(CopyStoredBytes(o.record + buf.size(), whole - buf.size(), buf));
  if (whole > buf.size()) {
    return vesko::Fail(fmt::format("stored record of document {} runs beyond the stored documents", doc_num));
  }
  // The buffer begins at the record, so the offset is rebased to 0. Left as a file offset, it
  // would make the caller slice past the end of the buffer.
  o.record = 0;
  return o;
}

// The views point into the segment, `record_buf` or the two scratch strings, depending on the path
// taken, so the caller must keep all of them alive and unchanged while using the result. A null
// `record_buf` forces reading in place. The scratch strings are written only when there is a
// processor, and must then not be null.
vesko::Result<std::pair<std::string_view, std::string_view>> SegmentBase::GetDocStoredMetaAndCompressed(
    std::uint64_t doc_num, std::string* meta_scratch, std::string* data_scratch, std::string* record_buf) const {
  std::string_view bytes = mem_;
  StoredOffsets o;
  if (record_buf != nullptr && ReadsStoredByCopy()) {
    VESKO_ASSIGN_OR_RETURN(o, CopyDocStoredRecord(doc_num, *record_buf));
    bytes = *record_buf;
  } else {
    VESKO_ASSIGN_OR_RETURN(o, GetDocStoredOffsets(doc_num));
  }
  std::string_view meta = bytes.substr(o.record + o.header_len, o.meta_len);
  std::string_view data = bytes.substr(o.record + o.header_len + o.meta_len, o.data_len);
  if (file_reader_.has_processor()) {
    VESKO_ASSIGN_OR_RETURN(*meta_scratch, file_reader_.Process(meta));
    VESKO_ASSIGN_OR_RETURN(*data_scratch, file_reader_.Process(data));
    meta = *meta_scratch;
    data = *data_scratch;
  }
  return std::pair{meta, data};
}

// Meant to be called in two passes: stage 0 fetches the index entry, and a later stage reads that
// entry to fetch the record. Going straight to the later stage would wait on the very miss that
// stage 0 hides. Bad offsets are ignored, as this is only a hint.
void SegmentBase::PrefetchDocID(std::uint64_t local_number, int stage) const {
  if (local_number >= num_docs_ || stored_index_offset_ == 0) return;
  const std::uint64_t entry = stored_index_offset_ + 8 * local_number;
  if (stage == 0) {
    if (entry < mem_.size()) vesko::Prefetch(mem_.data() + entry);
    return;
  }
  // Records copied out of the file are not read through the mapping.
  if (ReadsStoredByCopy()) return;
  auto record = vesko::LoadU64BE(vesko::AsBytes(mem_), entry);
  if (record && *record < stored_index_offset_) {
    // The id follows the record's header and its field table, most often
    // in the next cache line.
    vesko::Prefetch(mem_.data() + *record);
    if (*record + 64 < stored_index_offset_) vesko::Prefetch(mem_.data() + *record + 64);
  }
}

// The meta block starts with the id's length, and the id itself lies uncompressed at the head of
// the data block, so nothing is unpacked here. A number past the last document gives an empty
// view, not an error.
vesko::Result<std::string_view> SegmentBase::DocID(std::uint64_t local_number) {
  if (local_number >= num_docs_) return std::string_view();
  std::string meta_scratch;
  std::string data_scratch;
  // A copied record stays in this thread's buffer until the next call.
  thread_local std::string record_buf;
  VESKO_ASSIGN_OR_RETURN(auto md,
                         GetDocStoredMetaAndCompressed(local_number, &meta_scratch, &data_scratch, &record_buf));
  vesko::ByteReader r(md.first);
  VESKO_ASSIGN_OR_RETURN(std::uint64_t id_len, r.ReadUvarint());
  if (id_len > md.second.size()) {
    return vesko::Fail(fmt::format("id of document {} longer than its data block", local_number));
  }
  if (file_reader_.has_processor()) {
    // Processed bytes live in scratch space: the id stays valid until the
    // next call on this thread.
    thread_local std::string id_scratch;
    // Here md.second points into the local data_scratch, which dies on return, so the id has to be
    // copied out.
    id_scratch.assign(md.second.substr(0, id_len));
    return std::string_view(id_scratch);
  }
  return md.second.substr(0, id_len);
}

// Collects the documents of the given ids. The ids may come in any order and repeat, since the
// results are merged into one bitmap. The postings list is handed back on each lookup so it can be
// reused.
vesko::Result<segment::Bitmap> SegmentBase::DocNumbers(std::span<const std::string> ids) {
  segment::Bitmap out;
  if (fields_inv_.empty() || ids.empty()) return out;
  VESKO_ASSIGN_OR_RETURN(auto dict_base, Dictionary("_id"));
  // The cast holds because Dictionary builds a v17::Dictionary on both of its successful paths.
  auto* dict = static_cast<v17::Dictionary*>(dict_base.get());
  if (dict->fst() == nullptr) return out;
  auto max_key = dict->fst()->GetMaxKey();
  if (!max_key) return vesko::Fail(max_key.error());
  std::unique_ptr<PostingsList> list;
  for (const std::string& id : ids) {
    // An id above the largest key cannot be in the dictionary, so the lookup is skipped. The loop
    // goes on because the ids need not be sorted.
    if (id > *max_key) continue;
    VESKO_ASSIGN_OR_RETURN(list, dict->PostingsListImpl(id, nullptr, std::move(list)));
    list->OrInto(out);
  }
  return out;
}

vesko::Status SegmentBase::VisitStoredFields(std::uint64_t local_number,
                                             const segment::StoredFieldValueVisitor& visitor) {
  auto ctx = TakeVisitDocumentCtx();
  // The status is kept so the context goes back to the pool on failure too. The pool lock is not
  // held during the visit, so a visitor may start another one, which takes a context of its own.
  auto st = VisitStoredFieldsWith(*ctx, local_number, visitor, true);
  ReturnVisitDocumentCtx(std::move(ctx));
  return st;
}

vesko::Status SegmentBase::VisitStoredFieldsWith(VisitDocumentCtx& ctx, std::uint64_t doc_num,
                                                 const segment::StoredFieldValueVisitor& visitor, bool by_copy) {
  if (doc_num >= num_docs_) return vesko::Ok();
  VESKO_ASSIGN_OR_RETURN(auto md, GetDocStoredMetaAndCompressed(doc_num, &ctx.meta_scratch, &ctx.data_scratch,
                                                                by_copy ? &ctx.record : nullptr));
  vesko::ByteReader r(md.first);
  VESKO_ASSIGN_OR_RETURN(std::uint64_t id_len, r.ReadUvarint());
  if (id_len > md.second.size()) return vesko::Fail(fmt::format("id of document {} longer than its data block", doc_num));
  // The id is offered before anything is unpacked, so a visitor that wants only the id returns
  // false and saves the decompression.
  if (!visitor("_id", 't', md.second.substr(0, id_len), {})) return vesko::Ok();
  // Only the bytes after the id are Snappy data. The reader has moved past the id length by now,
  // so the rest of the meta block describes the values in ctx.buf.
  VESKO_RETURN_IF_ERROR(SnappyUncompress(md.second.substr(id_len), ctx.buf));
  return common::VisitStoredValues(r, ctx.buf, fields_inv_, ctx.array_pos, doc_num, visitor);
}

// ---- Updated fields and nested documents ----

std::unordered_map<std::string, std::shared_ptr<korvi::UpdateFieldInfo>> SegmentBase::GetUpdatedFields() const {
  return updated_fields_;
}

void SegmentBase::SetUpdatedFields(std::unordered_map<std::string, std::shared_ptr<korvi::UpdateFieldInfo>> fields) {
  updated_fields_ = std::move(fields);
}

// Adds the documents nested under each root in `docs`. Descendants knows only roots, so a nested
// document in the input brings in nothing further.
segment::Bitmap SegmentBase::AddNestedDocuments(segment::Bitmap docs) {
  if (docs.isEmpty() || !nested_ || nested_->CountNested() == 0) return docs;
  // Gathered apart and merged after the loop, because adding to `docs` while iterating over it
  // would disturb the iteration.
  segment::Bitmap collected;
  for (std::uint32_t d : docs) {
    if (const segment::Bitmap* desc = nested_->Descendants(d); desc != nullptr) collected |= *desc;
  }
  docs |= collected;
  return docs;
}

// Appends the document itself, then its parents up to the root. Existing entries of `prealloc` are
// kept, so pass it empty to get just this chain.
std::vector<segment::AncestorID> SegmentBase::Ancestors(std::uint64_t local_number,
                                                        std::vector<segment::AncestorID> prealloc) {
  if (!nested_) {
    prealloc.emplace_back(local_number);
    return prealloc;
  }
  return nested_->Ancestry(local_number, std::move(prealloc));
}

// Counts the live root documents. With 10 documents, 4 of them nested, and a deleted set of one
// root and one nested document, 4 + 1 is taken off and 5 remain; the deleted nested one is not
// subtracted twice.
std::uint64_t SegmentBase::CountRoot(const segment::Bitmap* deleted) {
  const std::uint64_t nested = nested_ ? nested_->CountNested() : 0;
  std::uint64_t deleted_roots = 0;
  if (deleted != nullptr && !deleted->isEmpty()) {
    deleted_roots = nested_ ? nested_->CountRootDeleted(deleted) : deleted->cardinality();
  }
  const std::uint64_t minus = nested + deleted_roots;
  return minus > num_docs_ ? 0 : num_docs_ - minus;
}

// Builds the child-to-parent table from the edge list, then the range of descendants of each root.
// A null result means there is no nesting to track and is not an error.
vesko::Result<std::unique_ptr<NestedIndexCache>> NestedIndexCache::Initialize(std::uint64_t num_docs,
                                                                              std::uint64_t offset,
                                                                              std::string_view mem) {
  if (offset == 0) return nullptr;
  if (offset >= mem.size()) return vesko::Fail("error reading number of edges in nested edge list");
  vesko::ByteReader r(mem.substr(offset));
  auto e = r.ReadUvarint();
  if (!e) return vesko::Fail("error reading number of edges in nested edge list");
  if (num_docs == 0 || *e == 0 || *e >= num_docs) return nullptr;
  // Every pair takes at least two bytes.
  if (*e > r.remaining() / 2) return vesko::Fail("error reading child doc id in nested edge list");
  auto c = std::make_unique<NestedIndexCache>();
  c->num_docs_ = num_docs;
  c->num_edges_ = *e;
  // Picks the layout by the share of nested documents: 4 edges among 15 documents use the array
  // indexed by child, 3 use the hash map. Parent and Iterate hide the difference from callers.
  c->dense_ = static_cast<double>(*e) / static_cast<double>(num_docs) >= 4.0 / 15.0;
  if (c->dense_) {
    c->slice_.assign(num_docs, kAllOnes);
  } else {
    c->map_.reserve(*e);
  }
  for (std::uint64_t i = 0; i < *e; ++i) {
    auto child = r.ReadUvarint();
    if (!child) return vesko::Fail("error reading child doc id in nested edge list");
    auto parent = r.ReadUvarint();
    if (!parent) return vesko::Fail("error reading parent doc id in nested edge list");
    // Nested documents follow their parent, so a parent always precedes its
    // child; anything else (a loop included) marks a damaged list.
    if (*parent >= *child) {
      return vesko::Fail(fmt::format("nested edge list: parent {} does not precede child {}", *parent, *child));
    }
    if (c->dense_) {
      if (*child < num_docs) c->slice_[*child] = *parent;
    } else {
      c->map_[*child] = *parent;
    }
  }
  std::vector<std::uint64_t> roots;
  for (std::uint64_t d = 0; d < num_docs; ++d) {
    std::uint64_t p = 0;
    if (!c->Parent(d, &p)) roots.push_back(d);
  }
  // The documents between one root and the next all belong to the first, so a range replaces a
  // walk of the tree. With roots 0, 3 and 4 among 6 documents, 0 gets {1, 2}, 4 gets {5}, and 3
  // gets no entry.
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const std::uint64_t r0 = roots[i];
    const std::uint64_t next = i + 1 < roots.size() ? roots[i + 1] : num_docs;
    if (next - r0 - 1 != 0) {
      segment::Bitmap b;
      b.addRange(r0 + 1, next);
      c->descendants_.emplace(r0, std::move(b));
    }
  }
  return c;
}

// Returns false for a root and then leaves `*parent` untouched, so callers must test the result
// before using the value.
bool NestedIndexCache::Parent(std::uint64_t child, std::uint64_t* parent) const {
  if (dense_) {
    if (child >= slice_.size() || slice_[child] == kAllOnes) return false;
    *parent = slice_[child];
    return true;
  }
  auto it = map_.find(child);
  if (it == map_.end()) return false;
  *parent = it->second;
  return true;
}

void NestedIndexCache::Iterate(const std::function<void(std::uint64_t, std::uint64_t)>& fn) const {
  if (dense_) {
    for (std::uint64_t c = 0; c < slice_.size(); ++c) {
      if (slice_[c] != kAllOnes) fn(c, slice_[c]);
    }
    return;
  }
  // The hash map has no useful order, so the edges are sorted to give ascending children, as the
  // array layout does by itself.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> edges(map_.begin(), map_.end());
  std::sort(edges.begin(), edges.end());
  for (const auto& [c, p] : edges) fn(c, p);
}

std::vector<segment::AncestorID> NestedIndexCache::Ancestry(std::uint64_t doc_num,
                                                            std::vector<segment::AncestorID> list) const {
  list.emplace_back(doc_num);
  std::uint64_t p = 0;
  // Parents strictly precede children (checked when loading), so this ends.
  while (Parent(doc_num, &p)) {
    doc_num = p;
    list.emplace_back(doc_num);
  }
  return list;
}

// Null for a root with no children and also for any nested document, since only roots have
// entries. The pointer belongs to this cache.
const segment::Bitmap* NestedIndexCache::Descendants(std::uint64_t doc_num) const {
  auto it = descendants_.find(doc_num);
  return it == descendants_.end() ? nullptr : &it->second;
}

// Counts the deleted documents that have no parent. For {0, 1, 2, 4} with roots 0 and 4, two have
// parents and the result is 2.
std::uint64_t NestedIndexCache::CountRootDeleted(const segment::Bitmap* deleted) const {
  if (deleted == nullptr || deleted->isEmpty()) return 0;
  const std::uint64_t d = deleted->cardinality();
  if (num_edges_ == 0) return d;
  std::uint64_t dn = 0;
  std::uint64_t p = 0;
  for (std::uint32_t doc : *deleted) {
    if (Parent(doc, &p)) ++dn;
  }
  return dn > d ? 0 : d - dn;
}

// ---- Doc values ----

const DocValueReader* SegmentBase::DocValueTemplate(std::uint16_t section, std::uint16_t field_id) const {
  if (section >= dv_readers_.size()) return nullptr;
  const auto& list = dv_readers_[section];
  return field_id < list.size() ? list[field_id].get() : nullptr;
}

const DocValueReader* SegmentBase::DocValueTemplate(std::uint16_t field_id) const {
  return DocValueTemplate(kSectionInvertedTextIndex, field_id);
}

// Takes over `state` and hands a state back, so a caller visiting many documents should pass the
// returned one into the next call.
vesko::Result<std::unique_ptr<segment::DocVisitState>> SegmentBase::VisitDocValues(
    std::uint64_t local_number, std::span<const std::string> fields, korvi::DocValueVisitor visitor,
    std::unique_ptr<segment::DocVisitState> state) {
  return common::VisitDocValuesOf<common::V17Traits>(*this, local_number, fields, visitor, std::move(state));
}

}  // namespace drux::v17

namespace drux::common {
// The member definitions come from docvalues_impl.h. Instantiating the class here emits them in
// this unit, so other units can link to them without including that header.
template class DocValueReader<V17Traits>;
}  // namespace drux::common
