/*
 * Builds, stores and reads one segment: a run of data bytes followed by a 44-byte footer that says
 * where the parts begin. Builder::Run lays the data out as stored documents, per-field postings
 * and doc values, a doc-value index, then field records with their index. FromBuilt wraps such
 * bytes held in memory, while FileSegment::Open maps a file, and both end up serving lookups from
 * the same mem_ view. The loading order matters: footer values give the offsets, field names come
 * next, and the doc-value readers need both. Dictionaries are loaded on first use and cached under
 * a lock.
 */
#include "drux/common/presection.h"

#include "drux/common/docvalues_impl.h"
#include "drux/common/key_walk.h"
#include "drux/common/stored.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>
#include <snappy.h>

#include "base/bytes.h"
#include "drux/common/crc32.h"
#include "tormel/builder.h"
#include "tormel/writer.h"

namespace drux::common {

namespace {

vesko::Error Wrapf(std::string_view what, const vesko::Error& cause) { return vesko::Error::Wrap(std::string(what), cause); }

// A uvarint from a window of at most 10 bytes at `pos` of `data`; sets `n`
// to its length. Fails when it does not end inside the window or the data,
// or overflows 64 bits.
bool ReadUvarintAt(std::string_view data, std::uint64_t pos, std::uint64_t* v, std::uint64_t* n) {
  // Past this check data.size() - pos cannot wrap. With 3 bytes left the window is 3, so a number
  // that still continues in its third byte fails rather than being read beyond the data.
  if (pos >= data.size()) return false;
  const std::size_t window = std::min<std::size_t>(vesko::kMaxVarintLen64, data.size() - pos);
  const int got = vesko::DecodeUvarint(reinterpret_cast<const std::byte*>(data.data() + pos), window, v);
  if (got <= 0) return false;
  *n = static_cast<std::uint64_t>(got);
  return true;
}

// Does no range check: the caller must already know that 8 bytes lie at `pos`. LoadFooter,
// LoadFields and LocateRecord each compare sizes before they call it.
std::uint64_t LoadBE64(std::string_view data, std::uint64_t pos) {
  return vesko::LoadBEUnchecked<std::uint64_t>(reinterpret_cast<const std::byte*>(data.data() + pos));
}
// As LoadBE64, but the caller must vouch for 4 bytes.
std::uint32_t LoadBE32(std::string_view data, std::uint64_t pos) {
  return vesko::LoadBEUnchecked<std::uint32_t>(reinterpret_cast<const std::byte*>(data.data() + pos));
}
void AppendBE64(std::string& out, std::uint64_t v) { vesko::AppendBE(out, v); }
void AppendBE32(std::string& out, std::uint32_t v) { vesko::AppendBE(out, v); }
void AppendUv(std::string& out, std::uint64_t v) { vesko::AppendUvarint(out, v); }

// Snappy decoding with the uncompressed length checked against a cap.
vesko::Status Uncompress(std::string_view in, std::uint64_t cap, std::string* out) {
  // The length is taken from the header of the compressed block, so a block claiming more than
  // `cap` is refused before the output string grows to that size.
  std::size_t len = 0;
  if (!snappy::GetUncompressedLength(in.data(), in.size(), &len)) return vesko::Fail("snappy: corrupt input");
  if (len > cap) return vesko::Fail(fmt::format("snappy: uncompressed length {} exceeds {}", len, cap));
  if (!snappy::Uncompress(in.data(), in.size(), out)) return vesko::Fail("snappy: corrupt input");
  return vesko::Ok();
}

// No stored value area may decompress to more than this.
constexpr std::uint64_t kMaxUncompressed = std::uint64_t{1} << 31;

}  // namespace

// ---- Chunked integers ----

// ---- Dictionaries ----

namespace {

// Walks the keys of an FST that lie in the given range and match the automaton, and turns each
// into an entry with its document count. The count is not in the FST: the FST value is the offset
// of the term's postings, which are read for every key visited.
template <class T>
class DictIterator final : public segment::DictionaryIterator {
 public:
  DictIterator(const SegmentBase<T>* sb, const tormel::FST* fst, const segment::Automaton* automaton,
               const std::string* start, const std::string* end)
      : sb_(sb), walk_(fst, automaton, start, end) {}

  // Returns null at the end and an error once the walk has one. The entry returned is a member
  // that the next call overwrites, so a caller that wants to keep it must copy it.
  vesko::Result<const korvi::DictEntry*> Next() override {
    if (walk_.error()) return vesko::Fail(*walk_.error());
    if (!walk_.AtKey()) return nullptr;
    auto [key, value] = walk_.Current();
    // These versions report no edit distance.
    entry_.EditDistance = 0;
    entry_.Term.assign(key);
    // Null for `except` means no documents are left out, so the count covers the whole postings
    // list of the term.
    if (auto st = tmp_.Read(sb_, value, nullptr); !st) {
      // Hands the error to the walk, whose error() is looked at first on the next call, so
      // iteration does not go on past damaged postings.
      walk_.Stop(st.error());
      return vesko::Fail(st.error());
    }
    entry_.Count = tmp_.Count();
    // The walk moves on only after the key and its value have been used for the entry.
    walk_.Advance();
    return &entry_;
  }

 private:
  const SegmentBase<T>* sb_;
  KeyWalk walk_;
  // Kept between calls so that a new postings list need not be made for each key.
  PostingsList<T> tmp_;
  korvi::DictEntry entry_;
};

}  // namespace

template <class T>
std::unique_ptr<segment::DictionaryIterator> Dictionary<T>::AutomatonIterator(const segment::Automaton* automaton,
                                                                             const std::string* start_key_inclusive,
                                                                             const std::string* end_key_exclusive) {
  return std::make_unique<DictIterator<T>>(sb_, fst_, automaton, start_key_inclusive, end_key_exclusive);
}

template <class T>
vesko::Result<bool> Dictionary<T>::Contains(std::string_view term) {
  // A dictionary without an FST stands for an unknown or empty field, which holds no terms; that
  // is an answer, not an error.
  if (fst_ == nullptr) return false;
  return fst_->Contains(term);
}

// Looks the term up in the FST and reads the postings at the offset found there. A missing term,
// or a dictionary with no reader, gives an empty list rather than null, so callers need not tell
// the cases apart. A list passed in `prealloc` is refilled and handed back. The common:: prefix is
// needed because the member function PostingsList hides the class of that name here.
template <class T>
vesko::Result<std::unique_ptr<PostingsList<T>>> Dictionary<T>::PostingsListImpl(
    std::string_view term, const segment::Bitmap* except, std::unique_ptr<common::PostingsList<T>> prealloc) {
  if (!prealloc) prealloc = std::make_unique<common::PostingsList<T>>();
  if (reader_) {
    auto got = reader_->Get(term);
    if (!got) return vesko::Fail(Wrapf("tormel err", got.error()));
    if (got->has_value()) {
      VESKO_RETURN_IF_ERROR(prealloc->Read(sb_, **got, except));
      return prealloc;
    }
  }
  prealloc->ResetEmpty(sb_, except);
  return prealloc;
}

// Reuses `prealloc` when it is a list of this version's own type. A list of another type fails the
// cast, is left in `prealloc` and destroyed with it, and a new one is made.
template <class T>
vesko::Result<std::unique_ptr<segment::PostingsList>> Dictionary<T>::PostingsList(
    std::string_view term, const segment::Bitmap* except, std::unique_ptr<segment::PostingsList> prealloc) {
  std::unique_ptr<common::PostingsList<T>> p;
  if (auto* own = dynamic_cast<common::PostingsList<T>*>(prealloc.get())) {
    (void)prealloc.release();
    // Ownership has just been released from the base-class pointer, so `p` must take it at once;
    // from here on exactly one pointer owns the list.
    p.reset(own);
  }
  VESKO_ASSIGN_OR_RETURN(auto list, PostingsListImpl(term, except, std::move(p)));
  return std::unique_ptr<segment::PostingsList>(std::move(list));
}

// ---- Segments ----

template <class T>
int SegmentBase<T>::FieldID(std::string_view name) const {
  auto it = fields_map_.find(std::string(name));
  // The map holds field number + 1, so the stored value 1 means field 0. Subtracting 1 gives the
  // index into fields_inv_, dict_locs_ and dv_readers_, and -1 is left free for an unknown name.
  return it == fields_map_.end() ? -1 : it->second - 1;
}

// Takes over bytes made by Builder::Run, without a footer, together with the offsets that Run
// noted. Nothing is parsed back except the doc-value readers, as names and dictionary offsets come
// in `parts`.
template <class T>
vesko::Result<std::unique_ptr<SegmentBase<T>>> SegmentBase<T>::FromBuilt(std::string mem, PreSectionParts parts,
                                                                        std::uint64_t bytes_written) {
  std::unique_ptr<SegmentBase<T>> sb(new SegmentBase<T>());
  sb->owned_ = std::move(mem);
  // The view must be taken from owned_ after the move, not from `mem`: a short string keeps its
  // characters inside the object, so its address changes when it is moved.
  sb->mem_ = sb->owned_;
  // Covers the data alone. Footer later continues this checksum over its own bytes, which spares a
  // second pass over the data when the segment is written.
  sb->mem_crc_ = Crc32(0, sb->mem_);
  sb->chunk_mode_ = parts.chunk_mode;
  sb->fields_inv_ = std::move(parts.fields_inv);
  for (std::size_t i = 0; i < sb->fields_inv_.size(); ++i) {
    sb->fields_map_[sb->fields_inv_[i]] = static_cast<std::uint16_t>(i + 1);
  }
  sb->dict_locs_ = std::move(parts.dict_locs);
  sb->num_docs_ = parts.num_docs;
  sb->stored_index_offset_ = parts.stored_index_offset;
  sb->fields_index_offset_ = parts.fields_index_offset;
  sb->doc_value_offset_ = parts.doc_value_offset;
  sb->size_ = sb->owned_.capacity() + sizeof(SegmentBase<T>);
  for (const auto& f : sb->fields_inv_) sb->size_ += 2 * (f.size() + 16) + 2 + 8;
  // Has to come after the names, the document count, the chunk mode and the doc-value offset are
  // set, since LoadDvReaders uses them.
  VESKO_RETURN_IF_ERROR(sb->LoadDvReaders());
  if constexpr (T::kCountsBytes) sb->bytes_written_.fetch_add(bytes_written);
  return sb;
}

// Fills fields_inv_, fields_map_ and dict_locs_ from the fields index, which runs from
// fields_index_offset_ to the end of the data. Since nothing follows it, its length gives the
// field count: with 1000 data bytes and the index at 976, 24 bytes make 3 fields.
template <class T>
vesko::Status SegmentBase<T>::LoadFields() {
  const std::string_view mem = mem_;
  if (fields_index_offset_ > mem.size() || (mem.size() - fields_index_offset_) % 8 != 0) {
    return vesko::Fail(fmt::format("fields index at {} does not fit the {} data bytes", fields_index_offset_,
                                   mem.size()));
  }
  const std::uint64_t n = (mem.size() - fields_index_offset_) / 8;
  // Field numbers are stored as i + 1 in 16 bits, so 65535 fields is the most that fits.
  if (n > 65535) return vesko::Fail("too many fields");
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t rec = LoadBE64(mem, fields_index_offset_ + 8 * i);
    if (rec >= fields_index_offset_) return vesko::Fail(fmt::format("field record {} at {} outside the data", i, rec));
    // Records lie in front of their index, so reads are confined to that prefix and a damaged
    // record cannot run on into the index.
    const std::string_view recs = mem.substr(0, fields_index_offset_);
    std::uint64_t dict = 0, name_len = 0, n1 = 0, n2 = 0;
    if (!ReadUvarintAt(recs, rec, &dict, &n1) || !ReadUvarintAt(recs, rec + n1, &name_len, &n2)) {
      return vesko::Fail(fmt::format("field record {} at {} is damaged", i, rec));
    }
    const std::uint64_t name_at = rec + n1 + n2;
    // name_at is capped at the size so that the subtraction cannot wrap. Comparing the length with
    // what remains, rather than adding it to name_at, also keeps a huge length from overflowing.
    if (name_len > recs.size() - std::min<std::uint64_t>(name_at, recs.size())) {
      return vesko::Fail(fmt::format("name of field {} runs past the data", i));
    }
    if (dict >= mem.size()) return vesko::Fail(fmt::format("dictionary of field {} at {} outside the data", i, dict));
    std::string name(recs.substr(name_at, name_len));
    // The emplace fails on a repeated name. Were it let through, two field numbers would share a
    // name and the lookup by name would reach just one of them.
    if (!fields_map_.emplace(name, static_cast<std::uint16_t>(i + 1)).second) {
      return vesko::Fail(fmt::format("field {} named twice", name));
    }
    dict_locs_.push_back(dict);
    fields_inv_.push_back(std::move(name));
    AddBytesRead(8 + n1 + n2 + name_len);
  }
  return vesko::Ok();
}

// Reads one pair of uvarints per field, the start and end of its doc values, in field order.
// dv_readers_ gets a slot for each field, null where there is no reader, so that it can be indexed
// by field number; dv_names_ lists just the fields that have one.
template <class T>
vesko::Status SegmentBase<T>::LoadDvReaders() {
  dv_readers_.clear();
  dv_readers_.resize(fields_inv_.size());
  // The readers are already sized at this point, so a segment without doc values still has a null
  // slot for each field.
  if (doc_value_offset_ == kNoDocValues || num_docs_ == 0) return vesko::Ok();
  if (doc_value_offset_ > mem_.size()) return vesko::Fail("doc-value index outside the data");
  std::uint64_t read = 0;
  for (std::size_t i = 0; i < fields_inv_.size(); ++i) {
    std::uint64_t start = 0, end = 0, n = 0;
    // The pairs have no fixed width, so `read` carries the position from one to the next and the
    // fields cannot be visited out of order.
    if (!ReadUvarintAt(mem_, doc_value_offset_ + read, &start, &n)) {
      return vesko::Fail(fmt::format("loadDvReaders: failed to read the docvalue offset start for field {}", i));
    }
    read += n;
    if (!ReadUvarintAt(mem_, doc_value_offset_ + read, &end, &n)) {
      return vesko::Fail(fmt::format("loadDvReaders: failed to read the docvalue offset end for field {}", i));
    }
    read += n;
    AddBytesRead(read);
    std::uint64_t header = 0;
    // Doc values lie before their index.
    if (start != kNoDocValues && end > doc_value_offset_) {
      return vesko::Fail(fmt::format("doc values of field {} run past their index", i));
    }
    VESKO_ASSIGN_OR_RETURN(auto r, DocValueReader<T>::Load(mem_, fields_inv_[i], {}, start, end, num_docs_,
                                                           DvChunkSize(), &header));
    AddBytesRead(header);
    if (r) {
      size_ += 10 + r->size();
      dv_readers_[i] = std::move(r);
      dv_names_.push_back(fields_inv_[i]);
    } else {
      size_ += 10;
    }
  }
  return vesko::Ok();
}

// Finds the field's dictionary, loading its FST on first use. An unknown field gives null, which
// Dictionary turns into an empty dictionary and DocNumbers treats as no match.
template <class T>
vesko::Result<std::unique_ptr<Dictionary<T>>> SegmentBase<T>::DictionaryImpl(std::string_view field) const {
  const int id = FieldID(field);
  if (id < 0) return std::unique_ptr<common::Dictionary<T>>();
  const std::uint64_t loc = dict_locs_[id];
  // Offset 0 marks a field without a dictionary. No real one can begin there, because the stored
  // documents are written first; Builder leaves the 0 in place when there are no documents.
  if (loc == 0) return std::make_unique<common::Dictionary<T>>(this, std::string(field), nullptr, 0);
  // Guards fsts_. It is held through the load, so two threads asking for the same field do not
  // both load it.
  std::lock_guard lock(m_);
  auto it = fsts_.find(static_cast<std::uint16_t>(id));
  std::uint64_t read = 0;
  if (it == fsts_.end()) {
    std::uint64_t len = 0, n = 0;
    if (!ReadUvarintAt(mem_, loc, &len, &n)) {
      return vesko::Fail(fmt::format("dictionary field {} tormel err: bad length at {}", field, loc));
    }
    // From version 15 on, a dictionary of length zero is an error of its own; earlier versions
    // pass the empty range to the FST loader and report what that says.
    if constexpr (T::kVersion >= 15) {
      if (len == 0) return vesko::Fail(fmt::format("empty dictionary for field: {}", field));
    }
    // The length was read from inside the data, so loc + n is at most the size and the subtraction
    // cannot wrap.
    if (len > mem_.size() - (loc + n)) {
      return vesko::Fail(fmt::format("dictionary field {} tormel err: {} bytes run past the data", field, len));
    }
    auto fst = tormel::FST::Load(vesko::AsBytes(mem_.substr(loc + n, len)));
    if (!fst) return vesko::Fail(fmt::format("dictionary field {} tormel err: {}", field, fst.error().text()));
    // The FST lives behind a unique_ptr, so the raw pointer given to dictionaries stays good when
    // the map grows. It ends when fsts_ is cleared, so dictionaries must not be used after that.
    it = fsts_.emplace(static_cast<std::uint16_t>(id), std::make_unique<tormel::FST>(std::move(*fst))).first;
    // Only the call that loads the FST reports the bytes read; later calls find it in the cache
    // and report 0.
    read = n + len;
  }
  return std::make_unique<common::Dictionary<T>>(this, std::string(field), it->second.get(), read);
}

template <class T>
vesko::Result<std::unique_ptr<segment::TermDictionary>> SegmentBase<T>::Dictionary(std::string_view field) {
  VESKO_ASSIGN_OR_RETURN(auto d, DictionaryImpl(field));
  // Callers of this method always get an object: an unknown field becomes a dictionary with no
  // FST, in which no term is found.
  if (!d) d = std::make_unique<common::Dictionary<T>>(this, std::string(field), nullptr, 0);
  return std::unique_ptr<segment::TermDictionary>(std::move(d));
}

namespace {

// Two views into the segment data, good only as long as that data is. `data` starts with the raw
// id, whose length is the first number in `meta`; the compressed values follow it.
struct StoredRecord {
  std::string_view meta;
  std::string_view data;
};

// Finds a document's record through the stored index, which holds one 8-byte offset per document.
// `doc` must be below `num_docs`; the callers check that first.
vesko::Result<StoredRecord> LocateRecord(std::string_view mem, std::uint64_t stored_index_offset,
                                         std::uint64_t num_docs, std::uint64_t doc) {
  // Dividing the room left by 8 avoids the overflow that multiplying num_docs could bring. With
  // 100 bytes and the index at 60, 40 bytes remain, enough for 5 documents.
  if (stored_index_offset > mem.size() || num_docs > (mem.size() - stored_index_offset) / 8) {
    return vesko::Fail("stored index outside the data");
  }
  const std::uint64_t rec = LoadBE64(mem, stored_index_offset + 8 * doc);
  const std::string_view recs = mem.substr(0, stored_index_offset);
  std::uint64_t meta_len = 0, data_len = 0, n1 = 0, n2 = 0;
  if (!ReadUvarintAt(recs, rec, &meta_len, &n1) || !ReadUvarintAt(recs, rec + n1, &data_len, &n2)) {
    return vesko::Fail(fmt::format("stored record of document {} at {} is damaged", doc, rec));
  }
  const std::uint64_t at = rec + n1 + n2;
  // The second test subtracts meta_len, which is valid only because the first has shown that it
  // fits; the two must stay in this order.
  if (meta_len > recs.size() - at || data_len > recs.size() - at - meta_len) {
    return vesko::Fail(fmt::format("stored record of document {} runs past the stored records", doc));
  }
  return StoredRecord{recs.substr(at, meta_len), recs.substr(at + meta_len, data_len)};
}

}  // namespace

// Returns a view of the id inside the segment data, without decompressing anything. A number past
// the last document gives an empty view, not an error.
template <class T>
vesko::Result<std::string_view> SegmentBase<T>::DocID(std::uint64_t local_number) {
  if (local_number >= num_docs_) return std::string_view();
  VESKO_ASSIGN_OR_RETURN(auto rec, LocateRecord(mem_, stored_index_offset_, num_docs_, local_number));
  MemUvarintReader r(rec.meta);
  VESKO_ASSIGN_OR_RETURN(std::uint64_t id_len, r.ReadUvarint());
  if (id_len > rec.data.size()) return vesko::Fail(fmt::format("id of document {} runs past its data", local_number));
  return rec.data.substr(0, id_len);
}

// Passes the id to the visitor first, then the other stored values. A number past the last
// document visits nothing and still succeeds.
template <class T>
vesko::Status SegmentBase<T>::VisitStoredFields(std::uint64_t local_number,
                                               const segment::StoredFieldValueVisitor& visitor) {
  if (local_number >= num_docs_) return vesko::Ok();
  VESKO_ASSIGN_OR_RETURN(auto rec, LocateRecord(mem_, stored_index_offset_, num_docs_, local_number));
  vesko::ByteReader r(rec.meta);
  VESKO_ASSIGN_OR_RETURN(std::uint64_t id_len, r.ReadUvarint());
  if (id_len > rec.data.size()) return vesko::Fail(fmt::format("id of document {} runs past its data", local_number));
  // The id is stored uncompressed ahead of the rest, so a visitor that returns false here saves
  // the cost of decompression.
  if (!visitor("_id", 't', rec.data.substr(0, id_len), {})) return vesko::Ok();
  // These buffers keep their memory from call to call on one thread. The next call on the thread
  // refills them, so a view of a stored value must not be kept after the visit.
  thread_local std::string values;
  thread_local std::vector<std::uint64_t> aps;
  values.clear();
  VESKO_RETURN_IF_ERROR(Uncompress(rec.data.substr(id_len), kMaxUncompressed, &values));
  // `r` now stands just after the id length, where the descriptions of the values begin.
  return VisitStoredValues(r, values, fields_inv_, aps, local_number, visitor);
}

// Collects the numbers of the documents with the given ids by looking each up as a term of the
// "_id" field. Ids that are not present add nothing, and repeated ones change nothing, as the
// results are merged into one set.
template <class T>
vesko::Result<segment::Bitmap> SegmentBase<T>::DocNumbers(std::span<const std::string> ids) {
  segment::Bitmap out;
  if (fields_map_.empty()) return out;
  VESKO_ASSIGN_OR_RETURN(auto dict, DictionaryImpl("_id"));
  if (!dict || dict->fst() == nullptr) return out;
  VESKO_ASSIGN_OR_RETURN(std::string max_key, dict->fst()->GetMaxKey());
  std::unique_ptr<PostingsList<T>> list;
  for (const auto& id : ids) {
    // An id that sorts after the greatest key cannot be in the dictionary, so the lookup is
    // skipped.
    if (id > max_key) continue;
    // The list goes in and comes back out, so one object serves every id in turn.
    VESKO_ASSIGN_OR_RETURN(list, dict->PostingsListImpl(id, nullptr, std::move(list)));
    list->OrInto(out);
  }
  return out;
}

template <class T>
vesko::Result<std::unique_ptr<segment::DocVisitState>> SegmentBase<T>::VisitDocValues(
    std::uint64_t local_number, std::span<const std::string> fields, korvi::DocValueVisitor visitor,
    std::unique_ptr<segment::DocVisitState> state) {
  return VisitDocValuesOf<T>(*this, local_number, fields, visitor, std::move(state));
}

// The 44 bytes that end a segment file: four 8-byte numbers, then the chunk mode, the version and
// the checksum at 4 bytes each. LoadFooter reads them at fixed distances from the end, so the
// order and the widths here must match it.
template <class T>
std::string SegmentBase<T>::Footer(std::uint32_t crc) const {
  std::string f;
  f.reserve(kPreSectionFooterLen);
  AppendBE64(f, num_docs_);
  AppendBE64(f, stored_index_offset_);
  AppendBE64(f, fields_index_offset_);
  AppendBE64(f, doc_value_offset_);
  AppendBE32(f, chunk_mode_);
  AppendBE32(f, T::kVersion);
  // Carries the checksum of the data on over the 40 footer bytes written so far. The result covers
  // the whole file except these last 4 bytes, which is the range Verify recomputes.
  AppendBE32(f, Crc32(crc, f));
  return f;
}

// Appends the segment to `out`, keeping what is already there, and returns the number of bytes
// added rather than the new length.
template <class T>
vesko::Result<std::uint64_t> SegmentBase<T>::WriteTo(std::string* out) const {
  if (out == nullptr) return vesko::Fail("invalid writer found");
  const std::size_t before = out->size();
  AppendAll(*out);
  return out->size() - before;
}

template <class T>
void SegmentBase<T>::AppendAll(std::string& out) const {
  out.append(mem_);
  out.append(Footer(mem_crc_));
}

namespace {

// One table for the whole process, created on first use. An entry left unset makes DoWrite or
// DoFsync use the system call.
PreSectionFileOps& FileOps() {
  static PreSectionFileOps ops;
  return ops;
}

ssize_t DoWrite(int fd, const void* p, std::size_t n) {
  const auto& ops = FileOps();
  return ops.write ? ops.write(fd, p, n) : ::write(fd, p, n);
}

int DoFsync(int fd) {
  const auto& ops = FileOps();
  return ops.fsync ? ops.fsync(fd) : ::fsync(fd);
}

// Writes all of `bytes`, as a single write may take fewer than asked for. What was taken is cut
// from the front and the rest tried again; a call interrupted by a signal is repeated.
vesko::Status WriteFd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = DoWrite(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return vesko::Fail(fmt::format("write: {}", std::strerror(errno)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return vesko::Ok();
}

}  // namespace

void SetPreSectionFileOpsForTesting(PreSectionFileOps ops) { FileOps() = std::move(ops); }

template <class T>
vesko::Status SegmentBase<T>::WriteAll(int fd) const {
  VESKO_RETURN_IF_ERROR(WriteFd(fd, mem_));
  return WriteFd(fd, Footer(mem_crc_));
}

// Writes the segment to `path` and syncs it. Each step runs only while `st` is good, so the first
// failure is the one reported, and the file is closed in either case.
template <class T>
vesko::Status SegmentBase<T>::Persist(const std::string& path) {
  // Exclusive: an existing file is never overwritten or removed. Versions
  // 11 to 13 replace a file left at the path, truncating it.
  constexpr int kFlags = kIsEarlyVersion<T> ? O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC
                                            : O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  const int fd = ::open(path.c_str(), kFlags, 0600);
  // Returns ahead of the unlink below: when O_EXCL finds a file already there, that file is left
  // alone.
  if (fd < 0) return vesko::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  vesko::Status st = vesko::Ok();
  if constexpr (kIsEarlyVersion<T>) {
    // A replaced file keeps its mode through O_TRUNC; segments are the
    // owner's alone.
    if (::fchmod(fd, 0600) != 0) st = vesko::Fail(fmt::format("chmod {}: {}", path, std::strerror(errno)));
  }
  if (st) st = WriteAll(fd);
  // Synced before the close, as an error in bringing the data to disk may not show up in the
  // writes themselves.
  if (st && DoFsync(fd) != 0) st = vesko::Fail(fmt::format("sync {}: {}", path, std::strerror(errno)));
  if (::close(fd) != 0 && st) st = vesko::Fail(fmt::format("close {}: {}", path, std::strerror(errno)));
  // Removes the incomplete file so that it cannot be taken for a segment later.
  if (!st) ::unlink(path.c_str());
  return st;
}

// Maps the file and loads its footer, fields and doc-value readers, in that order, since each step
// relies on what the one before has set. If one of them fails, destroying `s` removes the mapping.
template <class T>
vesko::Result<std::unique_ptr<FileSegment<T>>> FileSegment<T>::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return vesko::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  struct stat stbuf {};
  if (::fstat(fd, &stbuf) != 0) {
    // Saved because close may change errno before the message is made.
    const int e = errno;
    ::close(fd);
    return vesko::Fail(fmt::format("stat {}: {}", path, std::strerror(e)));
  }
  const auto size = static_cast<std::uint64_t>(stbuf.st_size);
  // Keeps the footer reads and the subtraction for mem_ in range, and also keeps an empty file
  // from reaching mmap, which rejects a length of zero.
  if (size < kPreSectionFooterLen) {
    ::close(fd);
    return vesko::Fail(fmt::format("segment file {} of {} bytes is shorter than its footer", path, size));
  }
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  const int e = errno;
  ::close(fd);  // the mapping keeps the file
  if (p == MAP_FAILED) return vesko::Fail(fmt::format("mmap {}: {}", path, std::strerror(e)));
  std::unique_ptr<FileSegment<T>> s(new FileSegment<T>());
  s->map_ = std::string_view(static_cast<const char*>(p), size);
  s->path_ = path;
  // mem_ leaves the footer out, so it ends where the fields index ends; LoadFields counts the
  // fields on that basis.
  s->mem_ = s->map_.substr(0, size - kPreSectionFooterLen);
  s->size_ = sizeof(FileSegment<T>);
  VESKO_RETURN_IF_ERROR(s->LoadFooter());
  VESKO_RETURN_IF_ERROR(s->LoadFields());
  VESKO_RETURN_IF_ERROR(s->LoadDvReaders());
  return s;
}

// Reads the footer from the end backwards and checks its offsets against the data. The version is
// tested before the other values are taken, so a file of another version fails as unsupported and
// not with a misleading message about its offsets.
template <class T>
vesko::Status FileSegment<T>::LoadFooter() {
  const std::string_view m = map_;
  const std::uint64_t end = m.size();
  crc_ = LoadBE32(m, end - 4);
  version_ = LoadBE32(m, end - 8);
  if (version_ != T::kVersion) {
    if constexpr (T::kVersion <= 14) return vesko::Fail(fmt::format("unsupported version {}", version_));
    return vesko::Fail(fmt::format("unsupported version {} != {}", version_, T::kVersion));
  }
  this->chunk_mode_ = LoadBE32(m, end - 12);
  this->doc_value_offset_ = LoadBE64(m, end - 20);
  this->fields_index_offset_ = LoadBE64(m, end - 28);
  this->stored_index_offset_ = LoadBE64(m, end - 36);
  this->num_docs_ = LoadBE64(m, end - 44);
  this->AddBytesRead(kPreSectionFooterLen);
  // Finding a document's chunk divides by the chunk size.
  if (this->chunk_mode_ == 0) return vesko::Fail("chunk size is zero");
  const std::uint64_t mem_len = this->mem_.size();
  // Document numbers are held in 32 bits in the postings bitmaps.
  if (this->num_docs_ > 0xFFFFFFFFull) return vesko::Fail(fmt::format("{} documents", this->num_docs_));
  if (this->stored_index_offset_ > mem_len || this->num_docs_ > (mem_len - this->stored_index_offset_) / 8) {
    return vesko::Fail(fmt::format("stored index at {} for {} documents lies outside the {} data bytes",
                                   this->stored_index_offset_, this->num_docs_, mem_len));
  }
  // This compares with the fields index only. LoadFields, which runs next, makes sure that the
  // fields index itself lies inside the data.
  if (this->doc_value_offset_ != kNoDocValues && this->doc_value_offset_ > this->fields_index_offset_) {
    return vesko::Fail(fmt::format("doc-value index at {} after the fields index", this->doc_value_offset_));
  }
  return vesko::Ok();
}

// Clears the views along with the mapping, so a second call does nothing. The destructor relies on
// this after DecRef has already unmapped the file.
template <class T>
void FileSegment<T>::Unmap() {
  if (!map_.empty()) {
    ::munmap(const_cast<char*>(map_.data()), map_.size());
    map_ = {};
    this->mem_ = {};
  }
}

template <class T>
FileSegment<T>::~FileSegment() {
  Unmap();
}

template <class T>
void FileSegment<T>::AddRef() {
  std::lock_guard lock(refs_m_);
  ++refs_;
}

// Dropping the last reference closes the segment but does not delete the object; afterwards Verify
// reports it as closed.
template <class T>
vesko::Status FileSegment<T>::DecRef() {
  std::lock_guard lock(refs_m_);
  --refs_;
  if (refs_ == 0) {
    // The FSTs and doc-value readers were loaded from the mapped bytes, so they are let go while
    // those bytes are still there.
    this->fsts_.clear();
    this->dv_readers_.clear();
    Unmap();
  }
  return vesko::Ok();
}

// Counts the object and its path, not the mapped file.
template <class T>
std::size_t FileSegment<T>::Size() const {
  return 16 + path_.size() + 32 + sizeof(SegmentBase<T>);
}

// Recomputes the checksum over the whole file but its last 4 bytes, where the stored one lies. It
// reads every page of the mapping; Open does not call it, so a caller who wants the check must ask
// for it.
template <class T>
vesko::Status FileSegment<T>::Verify() const {
  if (map_.size() < kPreSectionFooterLen) return vesko::Fail("segment is closed");
  const std::uint32_t got = Crc32(0, map_.substr(0, map_.size() - 4));
  if (got != crc_) {
    return vesko::Fail(fmt::format("segment {}: checksum {:08x}, stored {:08x}", path_, got, crc_));
  }
  return vesko::Ok();
}

template <class T>
vesko::Status FileSegment<T>::WriteAll(int fd) const {
  // The file as mapped: its stored checksum covers every byte.
  return WriteFd(fd, map_);
}

template <class T>
void FileSegment<T>::AppendAll(std::string& out) const {
  // map_ already ends with the file's own footer, so none is added.
  out.append(map_);
}

// Unlike DictionaryImpl, treats an unknown field as an error.
template <class T>
vesko::Result<std::uint64_t> FileSegment<T>::DictAddr(std::string_view field) const {
  const int id = this->FieldID(field);
  if (id < 0) return vesko::Fail(fmt::format("no such field '{}'", field));
  return this->dict_locs_[id];
}

// ---- Building ----

void AppendFieldRecord(std::string& out, std::uint64_t dict_loc, std::string_view name) {
  AppendUv(out, dict_loc);
  AppendUv(out, name.size());
  out.append(name);
}

namespace {

// One occurrence of a term. `field` is the field that the occurrence is in, which may differ from
// the field being indexed. `aps` views memory of the document, so the documents must outlive the
// build.
struct Loc {
  std::uint16_t field;
  std::uint64_t pos, start, end;
  std::span<const std::uint64_t> aps;
};

// What one document adds to a term's postings. `num_locs` tells how many items of the term's
// shared location list belong to this document.
struct FreqNorm {
  std::uint64_t freq;
  std::uint32_t norm;
  std::uint32_t num_locs;
};

struct TermAcc {
  std::uint64_t freq = 0;
  std::vector<Loc> locs;
};

// Turns documents into segment bytes in several passes: names, stored values, terms, then the
// encoded postings and doc values. Terms are gathered in memory first, since the postings of a
// term need all its documents before they can be written.
class Builder {
 public:
  explicit Builder(std::uint32_t chunk_mode) : chunk_mode_(chunk_mode) {}

  template <class T>
  vesko::Result<PreSectionParts> Run(std::span<korvi::Document* const> docs, std::string& out,
                                     std::uint64_t* bytes_written);

 private:
  // Returns the number of a name, giving a new name the next free one. These numbers are
  // provisional, because Run sorts the names and numbers them again.
  vesko::Result<std::uint16_t> Define(std::string_view name) {
    auto it = fields_map_.find(name);
    if (it != fields_map_.end()) return it->second;
    if (fields_inv_.size() >= 65535) return vesko::Fail("too many fields");
    const auto id = static_cast<std::uint16_t>(fields_inv_.size());
    fields_inv_.emplace_back(name);
    fields_map_.emplace(fields_inv_.back(), id);
    return id;
  }
  // Visits the composite fields before the plain ones. Each pass of Run goes through here, so
  // values of the same field come in the same order each time.
  template <class F>
  static void VisitAll(korvi::Document& d, F&& f) {
    d.VisitComposite([&](korvi::CompositeField& c) { f(static_cast<korvi::Field&>(c)); });
    d.VisitFields([&](korvi::Field& x) { f(x); });
  }

  std::uint32_t chunk_mode_;
  std::map<std::string, std::uint16_t, std::less<>> fields_map_;
  std::vector<std::string> fields_inv_;
};

// Appends the segment data to `out` and returns the offsets a footer needs. Offsets are taken from
// out.size(), so they count from the start of `out`, including bytes it held before.
// `bytes_written` is added to, not set, so the caller gives it its first value.
template <class T>
vesko::Result<PreSectionParts> Builder::Run(std::span<korvi::Document* const> docs, std::string& out,
                                            std::uint64_t* bytes_written) {
  PreSectionParts parts;
  parts.chunk_mode = chunk_mode_;
  parts.num_docs = docs.size();
  // Field numbers: "_id" first, the others in byte order of their names.
  vesko::Status err = vesko::Ok();
  fields_inv_.clear();
  fields_map_.clear();
  (void)Define("_id");
  for (std::size_t i = 0; i < docs.size(); ++i) {
    bool has_id = false;
    VisitAll(*docs[i], [&](korvi::Field& f) {
      // The visit cannot be broken off from inside, so after a failure the remaining fields are
      // passed over and the error is returned once the visit ends.
      if (err) {
        if (auto id = Define(f.Name()); !id) err = vesko::Fail(id.error());
      }
      if constexpr (kIsEarlyVersion<T>) has_id = has_id || (f.Name() == "_id" && f.Options().IsStored());
    });
    VESKO_RETURN_IF_ERROR(err);
    if constexpr (kIsEarlyVersion<T>) {
      // Checked before anything is written.
      if (!has_id) return vesko::Fail(fmt::format("document {} has no stored _id", i));
    }
  }
  // Sorting starts at the second name to keep "_id" at 0. Names met as title, _id, body become _id
  // 0, body 1, title 2, whatever order the documents bring them in.
  std::sort(fields_inv_.begin() + 1, fields_inv_.end());
  // The numbers given by Define no longer hold after the sort, so the map is made anew.
  fields_map_.clear();
  for (std::size_t i = 0; i < fields_inv_.size(); ++i) fields_map_.emplace(fields_inv_[i], i);
  const std::size_t nf = fields_inv_.size();

  // Per field: term -> (documents, entries, locations).
  struct Postings {
    segment::Bitmap docs;
    std::vector<FreqNorm> entries;
    std::vector<Loc> locs;
  };
  std::vector<std::map<std::string, Postings, std::less<>>> dicts(nf);
  std::vector<bool> include_dv(nf, false);
  // Stored documents (region 1).
  std::vector<std::uint64_t> offsets(docs.size());
  std::string meta, values, compressed;
  struct StoredVal {
    std::string_view value;
    std::uint8_t type;
    std::span<const std::uint64_t> aps;
  };
  std::vector<std::vector<StoredVal>> stored(nf);
  for (std::size_t i = 0; i < docs.size(); ++i) {
    for (auto& s : stored) s.clear();
    VisitAll(*docs[i], [&](korvi::Field& f) {
      // Used without a check for end(), as the first pass has defined every field name.
      const std::uint16_t id = fields_map_.find(f.Name())->second;
      if (f.Options().IsStored()) stored[id].push_back({f.Value(), f.EncodedFieldType(), f.ArrayPositions()});
      if constexpr (kHasSections<T>) {
        // A thesaurus field has no inverted data, doc values included.
        if (dynamic_cast<korvi::SynonymField*>(&f) != nullptr) return;
      }
      if (f.Options().IncludeDocValues()) include_dv[id] = true;
    });
    if (stored[0].empty()) return vesko::Fail(fmt::format("document {} has no stored _id", i));
    meta.clear();
    values.clear();
    // Only the first stored "_id" value is kept, and the loop over the other fields starts at 1.
    // The id goes in front of the compressed values, where DocID can read it directly.
    const std::string_view id = stored[0][0].value;
    AppendUv(meta, id.size());
    for (std::size_t f = 1; f < nf; ++f) {
      for (const auto& v : stored[f]) {
        AppendUv(meta, f);
        AppendUv(meta, v.type);
        // The position of the value in the uncompressed text, noted before the value is appended.
        // For "ab" followed by "cde" the positions are 0 and 2 and the lengths 2 and 3.
        AppendUv(meta, values.size());
        AppendUv(meta, v.value.size());
        AppendUv(meta, v.aps.size());
        for (auto a : v.aps) AppendUv(meta, a);
        values.append(v.value);
      }
    }
    compressed.clear();
    snappy::Compress(values.data(), values.size(), &compressed);
    if constexpr (T::kCountsBytes) *bytes_written += compressed.size();
    offsets[i] = out.size();
    AppendUv(out, meta.size());
    // One length covers the id and the compressed block; readers find the border between them from
    // the id length at the start of `meta`.
    AppendUv(out, id.size() + compressed.size());
    out.append(meta);
    out.append(id);
    out.append(compressed);
  }
  parts.stored_index_offset = out.size();
  // Fixed-width offsets let LocateRecord find document d at stored_index_offset + 8 * d without
  // reading the others.
  for (auto o : offsets) AppendBE64(out, o);

  // Terms of every document, field by field.
  std::vector<std::uint64_t> lengths(nf);
  std::vector<std::vector<korvi::TokenFrequencies*>> freqs(nf);
  // Shape bytes by document and field, held back until the doc values are written, where they
  // follow the document's terms.
  std::map<std::pair<std::size_t, std::uint16_t>, std::string> extra_dv;
  std::vector<std::unordered_map<std::string_view, TermAcc>> acc(nf);
  for (std::size_t d = 0; d < docs.size(); ++d) {
    std::fill(lengths.begin(), lengths.end(), 0);
    for (auto& f : freqs) f.clear();
    VisitAll(*docs[d], [&](korvi::Field& f) {
      if constexpr (kHasSections<T>) {
        if (dynamic_cast<korvi::SynonymField*>(&f) != nullptr) return;
      }
      const std::uint16_t id = fields_map_.find(f.Name())->second;
      // Summed over all values of the same name in the document, so the norm reflects the field as
      // a whole.
      lengths[id] += static_cast<std::uint64_t>(f.AnalyzedLength());
      if (auto* tf = f.AnalyzedTokenFrequencies()) freqs[id].push_back(tf);
      // A geo-shape field keeps its encoded shape among its doc values:
      // every shape from version 16 on, the last one before.
      if (auto* geo = dynamic_cast<korvi::GeoShapeField*>(&f)) {
        if constexpr (kHasSections<T>) {
          std::string& e = extra_dv[{d, id}];
          if (!e.empty()) e.push_back('\xff');
          e.append(geo->EncodedShape());
        } else {
          extra_dv[{d, id}] = geo->EncodedShape();
        }
      }
    });
    for (std::size_t f = 0; f < nf; ++f) {
      if (freqs[f].empty()) continue;
      std::uint32_t norm = 0;
      if constexpr (T::kNormIsLength) {
        norm = static_cast<std::uint32_t>(lengths[f]);
      } else {
        // Keeps the bit pattern of the float rather than a rounded number: length 4 gives 0.5,
        // stored as 0x3F000000.
        const float fl = static_cast<float>(1.0 / std::sqrt(static_cast<double>(lengths[f])));
        std::memcpy(&norm, &fl, sizeof norm);
      }
      vesko::Status loc_err = vesko::Ok();
      auto append_locs = [&](const korvi::TokenFreq& t, std::vector<Loc>& to) {
        for (const korvi::TokenLocation* l : t.Locations) {
          std::uint16_t lf = static_cast<std::uint16_t>(f);
          // An empty name means that the location is in the field being indexed; a composite
          // field's locations can name the field they came from.
          if (!l->Field.empty()) {
            auto it = fields_map_.find(l->Field);
            if (it == fields_map_.end()) {
              loc_err = vesko::Fail(fmt::format("a location names field {}, which no document has", l->Field));
              return;
            }
            lf = it->second;
          }
          to.push_back({lf, static_cast<std::uint64_t>(l->Position), static_cast<std::uint64_t>(l->Start),
                        static_cast<std::uint64_t>(l->End), l->ArrayPositions});
        }
      };
      // Finds or makes the postings of a term and adds the document to them. Each call must be
      // matched by exactly one new entry, and a term may come up only once per document and field;
      // otherwise the bitmap and `entries` would no longer line up.
      auto posting = [&](std::string_view term) -> Postings& {
        auto it = dicts[f].find(term);
        if (it == dicts[f].end()) it = dicts[f].emplace(std::string(term), Postings{}).first;
        Postings& p = it->second;
        p.docs.add(static_cast<std::uint32_t>(d));
        return p;
      };
      if (freqs[f].size() == 1) {
        // The usual case, one value of the field: no folding needed.
        for (const auto& t : *freqs[f][0]) {
          Postings& p = posting(t.Term);
          const std::size_t before = p.locs.size();
          append_locs(t, p.locs);
          p.entries.push_back({static_cast<std::uint64_t>(t.Frequency()), norm,
                               static_cast<std::uint32_t>(p.locs.size() - before)});
        }
      } else {
        // Several values under one name fold into one entry per term.
        auto& a = acc[f];
        // Emptied for each document but kept between them, so the table's memory is used again.
        a.clear();
        for (auto* tf : freqs[f]) {
          for (const auto& t : *tf) {
            TermAcc& e = a[t.Term];
            e.freq += static_cast<std::uint64_t>(t.Frequency());
            append_locs(t, e.locs);
          }
        }
        // The order of this hash table does not show in the output: each term gets one entry for
        // this document, and `dicts` keeps the terms sorted.
        for (auto& [term, e] : a) {
          Postings& p = posting(term);
          p.entries.push_back({e.freq, norm, static_cast<std::uint32_t>(e.locs.size())});
          p.locs.insert(p.locs.end(), e.locs.begin(), e.locs.end());
        }
      }
      // The lambda that collects locations cannot return an error from here, so it leaves one in
      // loc_err, checked once the field's terms are done.
      VESKO_RETURN_IF_ERROR(loc_err);
    }
  }

  // Per-field data (region 2) and the doc-value index (region 3).
  parts.dict_locs.assign(nf, 0);
  if constexpr (kHasSections<T>) parts.field_addrs.assign(nf, 0);
  std::vector<std::uint64_t> dv_start(nf, kNoDocValues), dv_end(nf, kNoDocValues);
  // With no documents, nothing is written for the fields: the dictionary offsets stay 0 and
  // doc_value_offset keeps its initial value.
  if (!docs.empty()) {
    const std::uint64_t max_doc = docs.size() - 1;
    ChunkedIntCoder<T> fn, lc;
    ChunkedContentCoder<T> dv_coder;
    std::string fst_buf;
    tormel::StringOutput fst_out(&fst_buf);
    VESKO_ASSIGN_OR_RETURN(auto fst_builder, tormel::Builder::New(&fst_out, tormel::BuilderOpts{}));
    std::vector<std::string> doc_terms(docs.size());
    std::vector<std::uint64_t> vals;
    for (std::size_t f = 0; f < nf; ++f) {
      for (auto& t : doc_terms) t.clear();
      // The map yields terms in byte order, which is therefore the order in the FST and in each
      // document's doc values.
      for (auto& [term, p] : dicts[f]) {
        const std::uint64_t card = p.docs.cardinality();
        VESKO_ASSIGN_OR_RETURN(std::uint64_t cs, GetChunkSize<T>(chunk_mode_, card, docs.size()));
        if (cs == 0) return vesko::Fail("chunk size is zero");
        fn.SetChunkSize(cs, max_doc);
        lc.SetChunkSize(cs, max_doc);
        std::size_t li = 0, ei = 0;
        // The bitmap gives documents in ascending order, the order in which they were added, so
        // counting `ei` up picks the matching entry.
        for (std::uint32_t d : p.docs) {
          const FreqNorm& e = p.entries[ei++];
          const std::uint64_t has_locs = e.num_locs > 0 ? 1 : 0;
          if (T::kNormAtFreqZero || e.freq != 0) {
            // The lowest bit says whether locations follow, so frequency 3 with locations is
            // stored as 7 and without as 6.
            fn.Add(d, {e.freq * 2 + has_locs, e.norm});
          } else {
            // With frequency 0 the norm is left out in the versions that do not keep it, and the
            // value is just the location bit.
            fn.Add(d, {has_locs});
          }
          if (e.num_locs > 0) {
            vals.clear();
            // The encoded size of all the document's locations goes in front of them, so it has to
            // be worked out first. One location with field 1, position 2, start 3, end 7 and no
            // array positions takes five single bytes, so 5 is stored.
            std::uint64_t bytes = 0;
            for (std::size_t k = 0; k < e.num_locs; ++k) {
              const Loc& l = p.locs[li + k];
              for (std::uint64_t v : {std::uint64_t{l.field}, l.pos, l.start, l.end, std::uint64_t{l.aps.size()}}) {
                bytes += vesko::UvarintSize(v);
              }
              for (auto a : l.aps) bytes += vesko::UvarintSize(a);
            }
            vals.push_back(bytes);
            for (std::size_t k = 0; k < e.num_locs; ++k) {
              const Loc& l = p.locs[li + k];
              vals.insert(vals.end(), {std::uint64_t{l.field}, l.pos, l.start, l.end, std::uint64_t{l.aps.size()}});
              vals.insert(vals.end(), l.aps.begin(), l.aps.end());
            }
            lc.Add(d, vals);
            // Moves on to the locations of the next document that has some; documents without
            // locations have none in the list to skip.
            li += e.num_locs;
          }
          doc_terms[d].append(term);
          doc_terms[d].push_back('\xff');
        }
        fn.Close();
        lc.Close();
        if constexpr (T::kCountsBytes) *bytes_written += lc.BytesWritten();
        if constexpr (kHasSections<T>) *bytes_written += fn.BytesWritten();
        // Both chunk lists go out ahead of the record that names their offsets. The FST value is
        // the offset of that record, which holds the two offsets, the bitmap's size and the
        // bitmap.
        const std::uint64_t freq_off = fn.WriteAt(out);
        const std::uint64_t loc_off = lc.WriteAt(out);
        const std::uint64_t postings_off = out.size();
        AppendUv(out, freq_off);
        AppendUv(out, loc_off);
        // The size and the write take the same flag, so the buffer is exactly as long as what is
        // written into it.
        std::string bm(p.docs.getSizeInBytes(true), '\0');
        p.docs.write(bm.data(), true);
        AppendUv(out, bm.size());
        out.append(bm);
        VESKO_RETURN_IF_ERROR(fst_builder->Insert(term, postings_off));
        fn.Reset();
        lc.Reset();
      }
      // The FST must be closed before its buffer is measured and copied. It is written behind its
      // length, the form DictionaryImpl reads.
      VESKO_RETURN_IF_ERROR(fst_builder->Close());
      parts.dict_locs[f] = out.size();
      AppendUv(out, fst_buf.size());
      out.append(fst_buf);
      if constexpr (T::kCountsBytes) *bytes_written += fst_buf.size();
      fst_buf.clear();
      // The one builder serves all fields, so it is reset onto the emptied buffer before the next
      // field's terms are inserted.
      VESKO_RETURN_IF_ERROR(fst_builder->Reset(&fst_out));
      if (include_dv[f]) {
        // Chunks of 1024 documents (version 11: its chunk factor); chunk 0
        // is always written.
        std::uint64_t dv_chunk = kChunkModeForDocValues;
        if constexpr (kUsesChunkFactor<T>) dv_chunk = chunk_mode_;
        const std::uint64_t start = out.size();
        StringWriter w(&out);
        dv_coder.Restart(dv_chunk, max_doc, &w, /*progressive_write=*/true, /*skip_compression=*/false);
        for (std::size_t d = 0; d < docs.size(); ++d) {
          auto extra = extra_dv.find({d, static_cast<std::uint16_t>(f)});
          if (extra != extra_dv.end()) {
            doc_terms[d].append(extra->second);
            doc_terms[d].push_back('\xff');
          }
          // Documents with neither terms nor a shape in this field add nothing to the coder.
          if (doc_terms[d].empty()) continue;
          VESKO_RETURN_IF_ERROR(dv_coder.Add(d, doc_terms[d]));
        }
        VESKO_RETURN_IF_ERROR(dv_coder.Close());
        VESKO_RETURN_IF_ERROR(dv_coder.Write());
        if constexpr (T::kCountsBytes) *bytes_written += dv_coder.BytesWritten();
        // Set only for fields with doc values; the others keep kNoDocValues in both places, which
        // LoadDvReaders recognizes.
        dv_start[f] = start;
        dv_end[f] = out.size();
      }
      if constexpr (kHasSections<T>) {
        // The field's header follows its doc values.
        parts.field_addrs[f] = out.size();
        AppendUv(out, dv_start[f]);
        AppendUv(out, dv_end[f]);
        AppendUv(out, parts.dict_locs[f]);
      }
    }
    // Versions with sections end here: they return the address of each field's header instead of
    // writing the doc-value index and the field records.
    if constexpr (kHasSections<T>) {
      parts.fields_inv = fields_inv_;
      return parts;
    }
    // A start and an end for each field in field order, without names, so a reader must go through
    // them in that same order.
    parts.doc_value_offset = out.size();
    for (std::size_t f = 0; f < nf; ++f) {
      AppendUv(out, dv_start[f]);
      AppendUv(out, dv_end[f]);
    }
  }

  if constexpr (kHasSections<T>) {
    parts.fields_inv = fields_inv_;
    return parts;
  }
  // Field records and the fields index (region 4).
  std::vector<std::uint64_t> recs(nf);
  for (std::size_t f = 0; f < nf; ++f) {
    recs[f] = out.size();
    AppendFieldRecord(out, parts.dict_locs[f], fields_inv_[f]);
  }
  // The index has to be the last thing written, because LoadFields works out the number of fields
  // from the distance to the end of the data.
  parts.fields_index_offset = out.size();
  for (auto r : recs) AppendBE64(out, r);
  parts.fields_inv = fields_inv_;
  return parts;
}

}  // namespace

// Builds a segment that is ready to use in memory. The documents are needed only during the call,
// as the result owns its bytes.
template <class T>
vesko::Result<std::unique_ptr<SegmentBase<T>>> Build(std::span<korvi::Document* const> docs, std::uint32_t chunk_mode) {
  // Keeps document numbers well within the 32 bits that the bitmaps use.
  if (docs.size() > 0x7FFFFFFF) return vesko::Fail("too many documents for one segment");
  std::string out;
  std::uint64_t bytes_written = 0;
  Builder b(chunk_mode);
  VESKO_ASSIGN_OR_RETURN(auto parts, b.Run<T>(docs, out, &bytes_written));
  return SegmentBase<T>::FromBuilt(std::move(out), std::move(parts), bytes_written);
}

// As Build, but leaves the raw bytes and offsets to the caller and makes no segment object.
// `bytes_written` must point to a counter that has been set.
template <class T>
vesko::Result<PreSectionParts> BuildBytes(std::span<korvi::Document* const> docs, std::uint32_t chunk_mode,
                                          std::string& out, std::uint64_t* bytes_written) {
  if (docs.size() > 0x7FFFFFFF) return vesko::Fail("too many documents for one segment");
  Builder b(chunk_mode);
  return b.Run<T>(docs, out, bytes_written);
}

// The templates are defined in this source file, so the versions other code may link against have
// to be named here. Version 16 gets BuildBytes but neither Build nor FileSegment.
template class SegmentBase<V16Traits>;
template class Dictionary<V16Traits>;
template vesko::Result<PreSectionParts> BuildBytes<V16Traits>(std::span<korvi::Document* const>, std::uint32_t,
                                                              std::string&, std::uint64_t*);
// Versions 11 to 15 each get the in-memory segment, the file segment, the dictionary and Build.
template class SegmentBase<V11Traits>;
template class SegmentBase<V12Traits>;
template class SegmentBase<V13Traits>;
template class FileSegment<V11Traits>;
template class FileSegment<V12Traits>;
template class FileSegment<V13Traits>;
template class Dictionary<V11Traits>;
template class Dictionary<V12Traits>;
template class Dictionary<V13Traits>;
template vesko::Result<std::unique_ptr<SegmentBase<V11Traits>>> Build<V11Traits>(std::span<korvi::Document* const>,
                                                                                 std::uint32_t);
template vesko::Result<std::unique_ptr<SegmentBase<V12Traits>>> Build<V12Traits>(std::span<korvi::Document* const>,
                                                                                 std::uint32_t);
template vesko::Result<std::unique_ptr<SegmentBase<V13Traits>>> Build<V13Traits>(std::span<korvi::Document* const>,
                                                                                 std::uint32_t);
template class SegmentBase<V14Traits>;
template class SegmentBase<V15Traits>;
template class FileSegment<V14Traits>;
template class FileSegment<V15Traits>;
template class Dictionary<V14Traits>;
template class Dictionary<V15Traits>;
template vesko::Result<std::unique_ptr<SegmentBase<V14Traits>>> Build<V14Traits>(std::span<korvi::Document* const>,
                                                                                 std::uint32_t);
template vesko::Result<std::unique_ptr<SegmentBase<V15Traits>>> Build<V15Traits>(std::span<korvi::Document* const>,
                                                                                 std::uint32_t);

}  // namespace drux::common
