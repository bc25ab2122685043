/*
 * Merges several index segments into one, dropping deleted documents and renumbering the
 * survivors. MergeWith checks the inputs, trims the deletion sets and owns the temporary file; the
 * merge proper runs first over stored records, which fixes the old-to-new document number maps,
 * and then field by field over postings, dictionaries and doc values, which need those maps.
 * Output goes through one MergeWriter, whose byte count supplies the offsets recorded later, so
 * write order is part of the format. The caller's finish step then appends what closes the file,
 * before it is flushed, synced and renamed into place.
 */
#include "drux/common/presection_merge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <unordered_map>

#include <fmt/format.h>
#include <snappy.h>

#include "base/bytes.h"
#include "base/file.h"
#include "drux/common/chunked_impl.h"
#include "drux/common/crc32.h"
#include "tormel/automaton.h"
#include "tormel/builder.h"
#include "tormel/fst.h"
#include "tormel/writer.h"

namespace drux::common {

namespace {

// The decode window is cut to the bytes left in data, so a varint that starts near the end cannot
// be read past it. On success n is the encoded length, which callers add to pos to reach the next
// value. A result of zero or less from the decoder counts as damage.
bool MergeReadUvarintAt(std::string_view data, std::uint64_t pos, std::uint64_t* v, std::uint64_t* n) {
  if (pos >= data.size()) return false;
  const std::size_t window = std::min<std::size_t>(vesko::kMaxVarintLen64, data.size() - pos);
  const int got = vesko::DecodeUvarint(reinterpret_cast<const std::byte*>(data.data() + pos), window, v);
  if (got <= 0) return false;
  *n = static_cast<std::uint64_t>(got);
  return true;
}

// Does no bounds check: the caller must know that 8 bytes lie at pos. MergeRecordOf establishes
// this for the whole stored index before it loads an entry.
std::uint64_t MergeLoadBE64(std::string_view data, std::uint64_t pos) {
  return vesko::LoadBEUnchecked<std::uint64_t>(reinterpret_cast<const std::byte*>(data.data() + pos));
}

// Turns a cancelled token into ErrIndexClosed. The merge calls this between inputs and between
// terms, so a long merge stops within one such unit of work.
vesko::Status MergeCheckClosed(const vesko::CancelToken& close) {
  if (close.Done()) return vesko::Fail(segment::ErrIndexClosed);
  return vesko::Ok();
}

// No stored value area may decompress to more than this.
constexpr std::uint64_t kMergeMaxUncompressed = std::uint64_t{1} << 31;

// One stored record of a segment: where it starts, the length of its two
// uvarint lengths, its metadata and its data block.
struct MergeRecord {
  std::uint64_t offset = 0;
  std::uint64_t header = 0;
  std::string_view meta;
  std::string_view data;
};

// Finds a record by way of the stored index, an array of 8-byte big-endian offsets at
// stored_index_offset, one per document. doc must be below num_docs, since only the array as a
// whole is checked here.
vesko::Result<MergeRecord> MergeRecordOf(std::string_view mem, std::uint64_t stored_index_offset, std::uint64_t num_docs,
                               std::uint64_t doc) {
  // Dividing the space left, rather than multiplying num_docs by 8, keeps a huge count from
  // overflowing past the check.
  if (stored_index_offset > mem.size() || num_docs > (mem.size() - stored_index_offset) / 8) {
    return vesko::Fail("stored index outside the data");
  }
  const std::uint64_t rec = MergeLoadBE64(mem, stored_index_offset + 8 * doc);
  // Records lie before the index, so the lengths are checked against this shorter view and a
  // record cannot reach into the index.
  const std::string_view recs = mem.substr(0, stored_index_offset);
  std::uint64_t meta_len = 0, data_len = 0, n1 = 0, n2 = 0;
  if (!MergeReadUvarintAt(recs, rec, &meta_len, &n1) || !MergeReadUvarintAt(recs, rec + n1, &data_len, &n2)) {
    return vesko::Fail(fmt::format("stored record of document {} at {} is damaged", doc, rec));
  }
  const std::uint64_t at = rec + n1 + n2;
  // Both varints were decoded inside recs, so at is at most recs.size() and the subtractions
  // cannot wrap. With 100 bytes of records, at 90 and meta_len 6, data_len may be 4 at most.
  if (meta_len > recs.size() - at || data_len > recs.size() - at - meta_len) {
    return vesko::Fail(fmt::format("stored record of document {} runs past the stored records", doc));
  }
  return MergeRecord{rec, n1 + n2, recs.substr(at, meta_len), recs.substr(at + meta_len, data_len)};
}

// write may take fewer bytes than offered, so the loop drops what was taken and offers the rest:
// 5000 of 8192 written leaves 3192 for the next call. An interrupted call is repeated.
vesko::Status MergeWriteFd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return vesko::Fail(vesko::ErrnoError("write merged segment file", errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return vesko::Ok();
}

}  // namespace

// ---- Output ----

MergeWriter::MergeWriter(int fd, segment::StatsReporter* reporter, std::size_t buffer)
    : fd_(fd), reporter_(reporter), cap_(buffer) {
  // A negative fd selects memory output: the bytes then gather in buf_ without limit and cap_
  // plays no part.
  if (fd_ >= 0) buf_.reserve(cap_);
}

// The checksum and count are updated when bytes are accepted, not when they reach the file.
// Count() is therefore the logical position of the next byte, buffered or not, and can be used as
// a file offset without a flush.
vesko::Status MergeWriter::Write(std::string_view bytes) {
  if (bytes.empty()) return vesko::Ok();
  crc_ = Crc32(crc_, bytes);
  count_ += bytes.size();
  if (reporter_ != nullptr) reporter_->ReportBytesWritten(bytes.size());
  if (fd_ < 0) {
    buf_.append(bytes);
    return vesko::Ok();
  }
  // With a cap of 100 and 60 bytes held, a write of 50 flushes the 60 and is then buffered. The
  // flush must come before a direct write, or the bytes would land out of order.
  if (buf_.size() + bytes.size() > cap_) {
    VESKO_RETURN_IF_ERROR(Flush());
    // A write as large as the buffer goes straight to the file.
    if (bytes.size() >= cap_) return MergeWriteFd(fd_, bytes);
  }
  buf_.append(bytes);
  return vesko::Ok();
}

// Does nothing for memory output, where buf_ is the result itself. For a file, it must be called
// after the last Write, since nothing else pushes out the tail.
vesko::Status MergeWriter::Flush() {
  if (fd_ < 0 || buf_.empty()) return vesko::Ok();
  VESKO_RETURN_IF_ERROR(MergeWriteFd(fd_, buf_));
  buf_.clear();
  return vesko::Ok();
}

// ---- Postings of one input term ----

template <class T>
vesko::Status TermPostings<T>::Reset(const SegmentBase<T>* sb, std::uint64_t value, const segment::Bitmap* drops) {
  // Points this object at one term of one segment, given the term's dictionary value, and clears
  // what the previous term left. done_ starts out true, so after an error or a zero norm Next
  // reports no postings instead of reading stale streams.
  sb_ = sb;
  drops_ = drops;
  doc_ = freq_ = norm_ = 0;
  fn_bytes_ = loc_bytes_ = {};
  cur_chunk_ = ~std::uint64_t{0};
  one_hit_ = false;
  done_ = true;
  count_ = 0;
  // A term with a single posting can have it packed in the dictionary value itself: the low 31
  // bits hold the document and the next 31 the norm. Norm 3 in document 5 gives 3 * 2^31 + 5 in
  // those 62 bits.
  if (IsOneHitValue(value)) {
    doc_ = value & 0x7FFFFFFF;
    norm_ = (value >> 31) & 0x7FFFFFFF;
    // Zero norm bits read as no posting, as a search reads them.
    if (norm_ == 0) return vesko::Ok();
    if (doc_ >= sb->Count()) {
      return vesko::Fail(fmt::format("one-hit document {} beyond the {} documents", doc_, sb->Count()));
    }
    one_hit_ = true;
    done_ = false;
    // A dropped one-hit document leaves a count of 0, which Next later reads as a sign to return
    // nothing.
    count_ = drops != nullptr && drops->contains(static_cast<std::uint32_t>(doc_)) ? 0 : 1;
    return vesko::Ok();
  }
  // Otherwise value is the offset of a postings record: three varints (frequency stream offset,
  // location stream offset, bitmap length) followed by the bitmap, as WritePostings lays it out.
  const std::string_view mem = sb->mem();
  std::uint64_t freq = 0, loc = 0, len = 0, n = 0, pos = value;
  if (!MergeReadUvarintAt(mem, pos, &freq, &n)) return vesko::Fail(fmt::format("bad postings record at {}", value));
  pos += n;
  if (!MergeReadUvarintAt(mem, pos, &loc, &n)) return vesko::Fail(fmt::format("bad postings record at {}", value));
  pos += n;
  if (!MergeReadUvarintAt(mem, pos, &len, &n)) return vesko::Fail(fmt::format("bad postings record at {}", value));
  pos += n;
  if (len > mem.size() - pos) return vesko::Fail(fmt::format("postings bitmap at {} runs past the data", pos));
  bool loc_after = loc >= value;
  // Versions 12 and 13 mark a term without locations by an offset that
  // need not lie before the record.
  if constexpr (kIsEarlyVersion<T>) loc_after = loc_after && !IsAbsentSection<T>(loc);
  // WritePostings writes both streams ahead of the record that names them, so an offset at or
  // beyond the record's own start is taken as damage.
  if (freq >= value || loc_after) {
    return vesko::Fail(fmt::format("postings record at {} names streams at {} and {} after it", value, freq, loc));
  }
  roaring_bitmap_t* rb = roaring_bitmap_portable_deserialize_safe(mem.data() + pos, len);
  if (rb == nullptr) return vesko::Fail("error loading roaring bitmap: malformed bitmap");
  postings_ = segment::Bitmap(rb);
  // The deserializer stops where the bitmap ends, which may be short of len. Requiring the exact
  // size rejects a record whose stated length and content disagree.
  if (postings_.getSizeInBytes(true) != len) {
    return vesko::Fail(fmt::format("error loading roaring bitmap: {} bytes given, {} used", len,
                                   postings_.getSizeInBytes(true)));
  }
  const std::uint64_t card = postings_.cardinality();
  // Document numbers from this bitmap later index the document map, so a number beyond the segment
  // is refused here, before any entry is read.
  if (card > 0 && postings_.maximum() >= sb->Count()) {
    return vesko::Fail(fmt::format("error loading roaring bitmap: document {} beyond the {} documents",
                                   postings_.maximum(), sb->Count()));
  }
  // Two different counts matter here. count_ leaves out dropped documents and feeds the chunk size
  // of the merged term, while the chunk size for reading comes from the full cardinality, because
  // the stored streams still hold entries for the dropped documents.
  count_ = card - (drops != nullptr ? postings_.and_cardinality(*drops) : 0);
  VESKO_ASSIGN_OR_RETURN(chunk_size_, GetChunkSize<T>(sb->ChunkMode(), card, sb->Count()));
  if (chunk_size_ == 0) return vesko::Fail("chunk size is zero");
  freq_offset_ = freq;
  loc_offset_ = loc;
  VESKO_RETURN_IF_ERROR(fn_dec_.Init(mem, freq));
  VESKO_RETURN_IF_ERROR(loc_dec_.Init(mem, loc));
  // The iterator keeps a pointer into postings_, so this object must not be moved between Reset
  // and the last Next.
  roaring_init_iterator(&postings_.roaring, &it_);
  done_ = false;
  return vesko::Ok();
}

// Reads the entry of document d from both streams. The entries carry no document number, so this
// must be called for the bitmap's documents in ascending order without leaving one out; a skipped
// call would hand d its predecessor's entry.
template <class T>
vesko::Status TermPostings<T>::ReadEntry(std::uint64_t d) {
  // Loading a chunk puts the readers at its start, so it happens only when the chunk changes. With
  // a chunk size of 1024, documents 1030 and 2000 share chunk 1 and the second continues where the
  // first stopped.
  const std::uint64_t chunk = d / chunk_size_;
  if (chunk != cur_chunk_) {
    VESKO_RETURN_IF_ERROR(fn_dec_.LoadChunk(chunk));
    VESKO_RETURN_IF_ERROR(loc_dec_.LoadChunk(chunk));
    cur_chunk_ = chunk;
  }
  MemUvarintReader& r = fn_dec_.reader();
  const std::string_view cb = fn_dec_.CurrentChunk();
  // The start position is noted before the entry is decoded, so that its raw bytes can be cut out
  // afterwards for MergeTermByCopying.
  const std::size_t before = cb.size() - r.Len();
  if (r.Len() == 0) return vesko::Fail(fmt::format("no frequency entry for document {}", d));
  // The first value is the frequency doubled, with the low bit telling whether a location block
  // exists: 5 means frequency 2 with locations, 4 the same without.
  VESKO_ASSIGN_OR_RETURN(std::uint64_t fhl, r.ReadUvarint());
  std::uint64_t norm = 0;
  // Some versions store no norm for a frequency of zero. Reading one regardless would swallow the
  // next document's first value.
  if (T::kNormAtFreqZero || (fhl >> 1) != 0) {
    if (r.Len() == 0) return vesko::Fail(fmt::format("no norm entry for document {}", d));
    VESKO_ASSIGN_OR_RETURN(norm, r.ReadUvarint());
  }
  fn_bytes_ = cb.substr(before, cb.size() - r.Len() - before);
  loc_bytes_ = {};
  if ((fhl & 1) != 0) {
    MemUvarintReader& l = loc_dec_.reader();
    const std::string_view lcb = loc_dec_.CurrentChunk();
    if (l.Len() == 0) return vesko::Fail(fmt::format("no location block for document {}", d));
    const std::size_t lbefore = lcb.size() - l.Len();
    VESKO_ASSIGN_OR_RETURN(std::uint64_t n, l.ReadUvarint());
    if (n > l.Len()) return vesko::Fail("location block runs past its chunk");
    l.SkipBytes(n);
    // The slice includes the length prefix, so it can be copied whole into another stream, and
    // MergeTermByDecoding begins by reading that prefix.
    loc_bytes_ = lcb.substr(lbefore, lcb.size() - l.Len() - lbefore);
  }
  doc_ = d;
  freq_ = fhl >> 1;
  norm_ = norm;
  return vesko::Ok();
}

// Moves to the next surviving posting and returns false at the end. The byte views it leaves
// behind point into the current chunk or into this object, so they must be used before the next
// call to Next or Reset.
template <class T>
vesko::Result<bool> TermPostings<T>::Next() {
  if (done_) return false;
  if (one_hit_) {
    done_ = true;
    if (count_ == 0) return false;
    freq_ = 1;
    // A one-hit posting has no stored entry, so one is made up to match what ReadEntry would
    // yield: 2 for frequency 1 without locations, then the norm. Norm 3 gives the bytes 2 and 3,
    // and the copying merge needs no special case.
    auto* p = reinterpret_cast<std::uint8_t*>(one_hit_bytes_);
    std::size_t n = vesko::EncodeUvarint(p, 2);
    n += vesko::EncodeUvarint(p + n, norm_);
    fn_bytes_ = std::string_view(one_hit_bytes_, n);
    loc_bytes_ = {};
    return true;
  }
  // Every stored entry is read, dropped or not: the streams hold them in
  // document order without an index.
  while (it_.has_value) {
    const std::uint64_t d = it_.current_value;
    roaring_advance_uint32_iterator(&it_);
    VESKO_RETURN_IF_ERROR(ReadEntry(d));
    if (drops_ != nullptr && drops_->contains(static_cast<std::uint32_t>(d))) continue;
    return true;
  }
  done_ = true;
  return false;
}

// ---- Per-term merges ----

template <class T>
vesko::Result<LastPosting> MergeTermByDecoding(TermPostings<T>& postings, std::span<const std::uint64_t> doc_map,
                                               std::span<const std::uint16_t> field_remap, segment::Bitmap& term_docs,
                                               ChunkedIntCoder<T>& freq_norm, ChunkedIntCoder<T>& locs,
                                               std::vector<std::uint64_t>& scratch) {
  // Re-encodes the postings of one input: document numbers go through doc_map, and field numbers
  // inside locations through field_remap. The term's documents are added to term_docs and the
  // result describes the last posting seen, for WritePostings to test.
  LastPosting last;
  for (;;) {
    VESKO_ASSIGN_OR_RETURN(bool more, postings.Next());
    if (!more) break;
    const std::uint64_t d = postings.doc();
    if (d >= doc_map.size()) return vesko::Fail(fmt::format("posting of document {} beyond its segment", d));
    const std::uint64_t nd = doc_map[d];
    // Next already passes over dropped documents and doc_map is built from the same deletion set,
    // so reaching this means that the two disagree.
    if (nd == kDroppedDoc) return vesko::Fail("see hit with dropped docNum");
    term_docs.add(static_cast<std::uint32_t>(nd));
    const std::uint64_t freq = postings.freq();
    const auto norm = static_cast<std::uint32_t>(postings.norm());
    const std::string_view lb = postings.loc_bytes();
    bool kept_locs = false;
    if (!lb.empty()) {
      MemUvarintReader r(lb);
      VESKO_ASSIGN_OR_RETURN(std::uint64_t n, r.ReadUvarint());
      // stop is the reader's remaining length at which the block ends. The locations are then read
      // until the reader gets down to it.
      const std::size_t stop = r.Len() - n;
      scratch.clear();
      // Slot 0 is kept for the block's byte length, which is known only once the locations have
      // been re-encoded.
      scratch.push_back(0);
      std::uint64_t total = 0;
      while (r.Len() > stop) {
        // A location is five varints followed by array positions: the first is the field number
        // and the fifth the number of positions. The three between them pass through unchanged.
        std::uint64_t v[5];
        for (auto& x : v) {
          VESKO_ASSIGN_OR_RETURN(x, r.ReadUvarint());
        }
        if (v[0] >= field_remap.size()) {
          return vesko::Fail(fmt::format("location names field {} of {}", v[0], field_remap.size()));
        }
        // An array position takes at least one byte, so a count above the bytes left cannot be
        // genuine. The check keeps a damaged count from driving the loops below.
        if (v[4] > r.Len()) return vesko::Fail("array positions run past their block");
        v[0] = field_remap[v[0]];
        if (v[0] == kNoMergedField) {
          // The field is gone from the merged segment, and its locations
          // with it.
          for (std::uint64_t k = 0; k < v[4]; ++k) r.SkipUvarint();
          continue;
        }
        for (std::uint64_t x : v) {
          scratch.push_back(x);
          // The length is added up afresh because renumbering can change it: field 127 takes one
          // varint byte and field 128 takes two.
          total += vesko::UvarintSize(x);
        }
        for (std::uint64_t k = 0; k < v[4]; ++k) {
          VESKO_ASSIGN_OR_RETURN(std::uint64_t a, r.ReadUvarint());
          scratch.push_back(a);
          total += vesko::UvarintSize(a);
        }
      }
      // The last location may have read beyond the block's stated end, in which case the remaining
      // length is below stop.
      if (r.Len() != stop) return vesko::Fail("location block overruns its length");
      scratch[0] = total;
      // When all the locations named fields that are gone, total stays 0. The posting then keeps
      // its frequency but loses its location flag and block.
      kept_locs = total > 0;
    }
    const std::uint64_t fhl = freq * 2 + (kept_locs ? 1 : 0);
    // Has to mirror the condition in ReadEntry, or a reader would lose its place in the stream
    // after the first entry with frequency zero.
    if (T::kNormAtFreqZero || freq != 0) {
      freq_norm.Add(nd, {fhl, std::uint64_t{norm}});
    } else {
      freq_norm.Add(nd, {fhl});
    }
    if (kept_locs) locs.Add(nd, std::span<const std::uint64_t>(scratch));
    last = {nd, freq, norm};
  }
  return last;
}

template <class T>
vesko::Result<LastPosting> MergeTermByCopying(TermPostings<T>& postings, std::span<const std::uint64_t> doc_map,
                                              segment::Bitmap& term_docs, ChunkedIntCoder<T>& freq_norm,
                                              ChunkedIntCoder<T>& locs) {
  // Moves entries as raw bytes. This works because an entry holds no document number, so nd only
  // decides which chunk it goes to. Locations do hold field numbers, so the caller may choose this
  // path only when input and merged numbering agree.
  LastPosting last;
  for (;;) {
    VESKO_ASSIGN_OR_RETURN(bool more, postings.Next());
    if (!more) break;
    const std::uint64_t d = postings.doc();
    if (d >= doc_map.size()) return vesko::Fail(fmt::format("posting of document {} beyond its segment", d));
    const std::uint64_t nd = doc_map[d];
    if (nd == kDroppedDoc) return vesko::Fail("see hit with dropped doc num");
    term_docs.add(static_cast<std::uint32_t>(nd));
    freq_norm.AddBytes(nd, postings.freq_norm_bytes());
    if (!postings.loc_bytes().empty()) locs.AddBytes(nd, postings.loc_bytes());
    last = {nd, postings.freq(), postings.norm()};
  }
  return last;
}

// Writes one merged term and returns its dictionary value: 0 for no postings, a packed one-hit
// value, or the offset of a postings record. Both coders must have been closed by then.
template <class T>
vesko::Result<std::uint64_t> WritePostings(const segment::Bitmap& term_docs, ChunkedIntCoder<T>& freq_norm,
                                           ChunkedIntCoder<T>& locs, const LastPosting* last, MergeWriter& w) {
  if (term_docs.isEmpty()) return std::uint64_t{0};
  // last comes from the final input that held the term, which may have contributed nothing. It is
  // therefore compared with the only document in term_docs before its norm is used.
  if (last != nullptr && term_docs.cardinality() == 1 && locs.BytesWritten() == 0) {
    const std::uint64_t doc = term_docs.minimum();
    // The value keeps 31 bits of norm, and zero bits read back as no
    // posting: a norm that does not fit keeps its record.
    if (doc <= kOneHitDocLimit && doc == last->doc && last->freq == 1 && last->norm != 0 &&
        last->norm <= 0x7FFFFFFF) {
      // Nothing is written in this case; the dictionary value carries the whole posting, and Reset
      // unpacks it again.
      return EncodeOneHitValue(doc, last->norm);
    }
  }
  // Both streams go out before the record's offset is taken. TermPostings::Reset relies on this
  // order when it refuses stream offsets that are not below the record.
  VESKO_ASSIGN_OR_RETURN(auto fn_at, freq_norm.WriteAt(w));
  VESKO_ASSIGN_OR_RETURN(auto loc_at, locs.WriteAt(w));
  const std::uint64_t offset = w.Count();
  // The buffer is kept between calls, so that a field with many terms does not allocate for each
  // record.
  thread_local std::string rec;
  rec.clear();
  vesko::AppendUvarint(rec, fn_at.first);
  vesko::AppendUvarint(rec, loc_at.first);
  const std::size_t bm_len = term_docs.getSizeInBytes(true);
  vesko::AppendUvarint(rec, bm_len);
  const std::size_t at = rec.size();
  // The bitmap is serialized straight into the grown string. Its size comes from the same portable
  // format that write is asked for, so it fills the space exactly.
  rec.resize(at + bm_len);
  term_docs.write(rec.data() + at, true);
  VESKO_RETURN_IF_ERROR(w.Write(rec));
  return offset;
}

// ---- Fields ----

template <class T>
bool FieldsSame(std::span<SegmentBase<T>* const> segments) {
  // A name's position is its field number, so order counts: _id, a, b and _id, b, a are different
  // here although they hold the same names.
  if (segments.empty()) return true;
  const auto& first = segments[0]->fields_inv();
  for (SegmentBase<T>* s : segments) {
    if (s->fields_inv() != first) return false;
  }
  return true;
}

template <class T>
std::vector<std::string> MergedFields(std::span<SegmentBase<T>* const> segments) {
  // Builds the union of the inputs' field names, sorted, with _id put in front so that it gets
  // number 0. Inputs with _id, b and _id, c, a give _id, a, b, c. RebuildStored depends on 0 being
  // the id.
  std::vector<std::string> names;
  for (SegmentBase<T>* s : segments) {
    for (const auto& f : s->fields_inv()) {
      if (f != "_id") names.push_back(f);
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  names.insert(names.begin(), "_id");
  return names;
}

template <class T>
std::unordered_map<std::string, korvi::UpdateFieldInfo> MergedUpdatedFields(std::span<SegmentBase<T>* const> segments) {
  // Combines the field updates of the inputs by OR: a removal recorded in one input applies to the
  // whole merged field, including data from inputs that do not mention it. Segments that are not
  // updatable add nothing.
  std::unordered_map<std::string, korvi::UpdateFieldInfo> out;
  for (SegmentBase<T>* s : segments) {
    const auto* u = dynamic_cast<const segment::UpdatableSegment*>(s);
    if (u == nullptr) continue;
    for (const auto& [name, info] : u->GetUpdatedFields()) {
      if (info == nullptr) continue;
      auto [it, fresh] = out.try_emplace(name, *info);
      if (fresh) continue;
      it->second.Deleted = it->second.Deleted || info->Deleted;
      it->second.Store = it->second.Store || info->Store;
      it->second.Index = it->second.Index || info->Index;
      it->second.DocValues = it->second.DocValues || info->DocValues;
    }
  }
  return out;
}

// ---- The merge ----

namespace {

// The doc values of one merged field: chunks of 1024 documents, each a
// header of (document, end offset) pairs and a Snappy block of the
// documents' bytes, written as each chunk fills; then the chunk end offsets,
// their length and the chunk count.
class MergedDocValueWriter {
 public:
  // num_docs must be at least 1, or the subtraction wraps; the merger skips this work when no
  // document survives. 1024 documents need one chunk and 1025 need two.
  void Begin(std::uint64_t num_docs) {
    chunk_lens_.assign((num_docs - 1) / kChunkModeForDocValues + 1, 0);
    cur_ = 0;
    count_ = 0;
    header_.clear();
    data_.clear();
  }
  // Documents must come in ascending merged number, since leaving a chunk writes it out for good.
  // Inputs are visited in merge order, which keeps the numbers rising from one input to the next.
  vesko::Status Add(MergeWriter& w, std::uint64_t doc, std::string_view bytes) {
    const std::uint64_t chunk = doc / kChunkModeForDocValues;
    if (chunk != cur_) {
      // Writes the chunk being left even if it holds no documents, as happens to chunk 0 when the
      // first document is 3000. Chunk 1, jumped over here, is not written and keeps length 0.
      VESKO_RETURN_IF_ERROR(FlushChunk(w));
      cur_ = chunk;
    }
    data_.append(bytes);
    ++count_;
    vesko::AppendUvarint(header_, doc);
    // The offset is taken after the append, so it marks the end of the value in the uncompressed
    // data. Values of 4 and 6 bytes for documents 3 and 7 give the pairs (3, 4) and (7, 10).
    vesko::AppendUvarint(header_, data_.size());
    return vesko::Ok();
  }
  vesko::Status Finish(MergeWriter& w) {
    VESKO_RETURN_IF_ERROR(FlushChunk(w));
    out_.clear();
    std::uint64_t total = 0;
    // Lengths become running end offsets: 300, 0 and 200 are stored as 300, 300 and 500, so a
    // skipped chunk shows as two equal ends.
    for (std::uint64_t len : chunk_lens_) {
      total += len;
      vesko::AppendUvarint(out_, total);
    }
    const std::uint64_t offs = out_.size();
    // The two closing numbers have a fixed width, so a reader that knows only where the region
    // ends can step back from there to the chunk offsets.
    vesko::AppendBE(out_, offs);
    vesko::AppendBE(out_, static_cast<std::uint64_t>(chunk_lens_.size()));
    return w.Write(out_);
  }

 private:
  vesko::Status FlushChunk(MergeWriter& w) {
    out_.clear();
    vesko::AppendUvarint(out_, count_);
    out_.append(header_);
    const std::size_t h = out_.size();
    snappy::Compress(data_.data(), data_.size(), &comp_);
    VESKO_RETURN_IF_ERROR(w.Write(out_));
    VESKO_RETURN_IF_ERROR(w.Write(comp_));
    // The recorded length covers the document count, the header and the compressed block, because
    // the chunk offsets span whole chunks.
    chunk_lens_[cur_] = h + comp_.size();
    header_.clear();
    data_.clear();
    count_ = 0;
    return vesko::Ok();
  }

  std::vector<std::uint64_t> chunk_lens_;
  std::uint64_t cur_ = 0;
  std::uint64_t count_ = 0;
  std::string header_, data_, comp_, out_;
};

// One stored value awaiting its place in the rebuilt record. offset and length point into the
// decompressed block, ap_start and ap_len into the flat list of array positions shared by the
// document's values.
struct MergedStoredEntry {
  std::uint16_t field;
  std::uint8_t type;
  std::uint64_t offset;
  std::uint64_t length;
  std::size_t ap_start;
  std::size_t ap_len;
};

// Carries out one merge into a given writer. It borrows the segments, deletion sets, writer and
// token, which must outlive it, and Run is meant to be called once because it appends to the remap
// tables.
template <class T>
class PreSectionMerger {
 public:
  PreSectionMerger(std::span<SegmentBase<T>* const> segs, std::span<const segment::Bitmap* const> drops, MergeWriter& w,
         const vesko::CancelToken& close)
      : segs_(segs), drops_(drops), w_(w), close_(close) {}

  vesko::Result<MergedRegions> Run() {
    MergedRegions out;
    // Compares the inputs before removed fields are taken out below. That is why the shortcuts
    // that copy bytes also ask for updated_ to be empty, not just for fields_same.
    out.fields_same = FieldsSame<T>(segs_);
    out.fields = MergedFields<T>(segs_);
    if constexpr (kHasSections<T>) {
      updated_ = MergedUpdatedFields<T>(segs_);
      // A field that a mapping update removed leaves the merged segment.
      std::erase_if(out.fields, [&](const std::string& f) {
        auto it = updated_.find(f);
        return f != "_id" && it != updated_.end() && it->second.Deleted;
      });
    }
    // Field numbers are 16 bits wide, and this limit keeps the highest one at 65534.
    if (out.fields.size() > 65535) return vesko::Fail("too many fields");
    // The keys are views of the strings in out.fields, so that list must not change while the
    // table is in use.
    std::unordered_map<std::string_view, std::uint16_t> numbers;
    for (std::size_t i = 0; i < out.fields.size(); ++i) numbers.emplace(out.fields[i], static_cast<std::uint16_t>(i));
    remaps_.resize(segs_.size());
    stored_remaps_.resize(segs_.size());
    for (std::size_t i = 0; i < segs_.size(); ++i) {
      for (const auto& f : segs_[i]->fields_inv()) {
        auto it = numbers.find(f);
        const std::uint16_t n = it == numbers.end() ? kNoMergedField : it->second;
        // Indexed by the input's field number: an input with _id, b merged into _id, a, b gets 0,
        // 2.
        remaps_[i].push_back(n);
        // Values of a field whose stored values an update dropped are not
        // carried.
        const auto u = updated_.find(f);
        stored_remaps_[i].push_back(f != "_id" && u != updated_.end() && u->second.Store ? kNoMergedField : n);
      }
    }
    for (std::size_t i = 0; i < segs_.size(); ++i) {
      // Only deleted numbers below the segment's count take a document away.
      const std::uint64_t n = segs_[i]->Count();
      const segment::Bitmap* d = drops_[i];
      // rank counts the deletions up to and including n - 1. With 10 documents and deletions 2 and
      // 15, rank(9) is 1 and 9 documents survive.
      out.num_docs += n - (d == nullptr || n == 0 ? 0 : d->rank(static_cast<std::uint32_t>(n - 1)));
    }
    VESKO_RETURN_IF_ERROR(MergeCheckClosed(close_));
    out.dict_locs.assign(out.fields.size(), 0);
    if constexpr (kHasSections<T>) out.field_addrs.assign(out.fields.size(), 0);
    // Both steps need at least one document, since they work with num_docs - 1. With none left,
    // the dictionary addresses stay 0.
    if (out.num_docs > 0) {
      VESKO_RETURN_IF_ERROR(MergeStored(out));
      VESKO_RETURN_IF_ERROR(MergeFieldsData(out));
    }
    // Versions with sections end here: field_addrs tells the caller where each field's record
    // lies, and the field index is left to whoever finishes the file.
    if constexpr (kHasSections<T>) {
      if (out.num_docs == 0) out.new_doc_nums.clear();
      return out;
    }
    std::string buf;
    std::vector<std::uint64_t> recs(out.fields.size());
    for (std::size_t f = 0; f < out.fields.size(); ++f) {
      // The records are still in buf, so a record's offset is the writer's position plus what has
      // been gathered before it. The index of 8-byte offsets follows the last record directly.
      recs[f] = w_.Count() + buf.size();
      AppendFieldRecord(buf, out.dict_locs[f], out.fields[f]);
    }
    out.fields_index_offset = w_.Count() + buf.size();
    for (std::uint64_t r : recs) vesko::AppendBE(buf, r);
    VESKO_RETURN_IF_ERROR(w_.Write(buf));
    if (out.num_docs == 0) out.new_doc_nums.clear();
    return out;
  }

 private:
  // Stored records and the stored index; the document number maps.
  vesko::Status MergeStored(MergedRegions& out) {
    // next is the running new document number across the inputs. An input of three documents that
    // loses its second and one of two documents give the maps 0, dropped, 1 and 2, 3.
    std::vector<std::uint64_t> offsets(out.num_docs, 0);
    std::uint64_t next = 0;
    for (std::size_t i = 0; i < segs_.size(); ++i) {
      VESKO_RETURN_IF_ERROR(MergeCheckClosed(close_));
      SegmentBase<T>& s = *segs_[i];
      const segment::Bitmap* drop = drops_[i];
      std::vector<std::uint64_t> map(s.Count(), kDroppedDoc);
      // A deletion set that is present but empty also takes the slower path, which is why
      // MergeWith turns empty sets into null.
      if (out.fields_same && drop == nullptr && updated_.empty()) {
        VESKO_RETURN_IF_ERROR(CopyStored(s, map, offsets, next));
      } else {
        for (std::uint64_t d = 0; d < s.Count(); ++d) {
          if (drop != nullptr && drop->contains(static_cast<std::uint32_t>(d))) continue;
          if (next >= offsets.size()) return vesko::Fail("more surviving documents than counted");
          map[d] = next;
          VESKO_ASSIGN_OR_RETURN(offsets[next], RebuildStored(s, d, stored_remaps_[i]));
          ++next;
        }
      }
      out.new_doc_nums.push_back(std::move(map));
    }
    // The survivors were counted in advance to size the offset table, and a shortfall would leave
    // zero offsets in the stored index.
    if (next != out.num_docs) return vesko::Fail("fewer surviving documents than counted");
    out.stored_index_offset = w_.Count();
    std::string buf;
    buf.reserve(offsets.size() * 8);
    for (std::uint64_t o : offsets) vesko::AppendBE(buf, o);
    return w_.Write(buf);
  }

  // The records of a segment whose fields are numbered as the merged ones
  // and that loses no document go over as they are, in one piece.
  vesko::Status CopyStored(SegmentBase<T>& s, std::vector<std::uint64_t>& map, std::vector<std::uint64_t>& offsets,
                           std::uint64_t& next) {
    const std::uint64_t n = s.Count();
    if (n == 0) return vesko::Ok();
    if (next + n > offsets.size()) return vesko::Fail("more surviving documents than counted");
    const std::string_view mem = s.mem();
    // Reading the first and last records gives the extent of the block, and also checks that the
    // index with its n entries lies inside the data, which the loads in the loop below rely on.
    VESKO_ASSIGN_OR_RETURN(MergeRecord first, MergeRecordOf(mem, s.StoredIndexOffset(), n, 0));
    VESKO_ASSIGN_OR_RETURN(MergeRecord last, MergeRecordOf(mem, s.StoredIndexOffset(), n, n - 1));
    const std::uint64_t begin = first.offset;
    const std::uint64_t end = last.offset + last.header + last.meta.size() + last.data.size();
    if (end < begin) return vesko::Fail("stored documents are not in document order");
    const std::uint64_t base = w_.Count();
    VESKO_RETURN_IF_ERROR(w_.Write(mem.substr(begin, end - begin)));
    for (std::uint64_t d = 0; d < n; ++d) {
      const std::uint64_t off = MergeLoadBE64(mem, s.StoredIndexOffset() + 8 * d);
      if (off < begin || off >= end) return vesko::Fail(fmt::format("stored record of document {} out of order", d));
      // Shifts the offset by the distance the block moved: a record at 500 in a block that began
      // at 100 and now begins at 2000 ends up at 2400.
      offsets[next] = off - begin + base;
      map[d] = next++;
    }
    return vesko::Ok();
  }

  // A record written again with the merged field numbers, its values in
  // ascending new field number as a build writes them.
  vesko::Result<std::uint64_t> RebuildStored(SegmentBase<T>& s, std::uint64_t d,
                                             const std::vector<std::uint16_t>& remap) {
    // Decodes one record, drops the values whose field is unmapped, and writes the rest in the
    // layout MergeRecordOf reads. The returned offset goes into the stored index.
    VESKO_ASSIGN_OR_RETURN(MergeRecord rec, MergeRecordOf(s.mem(), s.StoredIndexOffset(), s.Count(), d));
    vesko::ByteReader meta(rec.meta);
    VESKO_ASSIGN_OR_RETURN(std::uint64_t id_len, meta.ReadUvarint());
    // The data block is the id in plain bytes followed by the Snappy block of the values, so
    // id_len also tells where the compressed part begins.
    if (id_len > rec.data.size()) return vesko::Fail(fmt::format("id of document {} runs past its data", d));
    const std::string_view compressed = rec.data.substr(id_len);
    std::size_t raw_len = 0;
    // The size claimed in the Snappy header is checked before decompression, so a damaged header
    // cannot cause a huge allocation.
    if (!snappy::GetUncompressedLength(compressed.data(), compressed.size(), &raw_len) ||
        raw_len > kMergeMaxUncompressed) {
      return vesko::Fail(fmt::format("stored values of document {}: snappy: corrupt input", d));
    }
    values_.clear();
    if (!snappy::Uncompress(compressed.data(), compressed.size(), &values_)) {
      return vesko::Fail(fmt::format("stored values of document {}: snappy: corrupt input", d));
    }
    entries_.clear();
    aps_.clear();
    while (!meta.empty()) {
      std::uint64_t v[5];
      for (auto& x : v) {
        VESKO_ASSIGN_OR_RETURN(x, meta.ReadUvarint());
      }
      if (v[4] > meta.remaining()) {
        return vesko::Fail("stored value claims more array positions than its metadata holds");
      }
      // Array positions are read even for values dropped further down, because the metadata has no
      // other way to reach the next value.
      const std::size_t ap_start = aps_.size();
      for (std::uint64_t k = 0; k < v[4]; ++k) {
        VESKO_ASSIGN_OR_RETURN(std::uint64_t a, meta.ReadUvarint());
        aps_.push_back(a);
      }
      if (v[0] >= remap.size()) {
        return vesko::Fail(fmt::format("stored value of document {} names field id {} of {}", d, v[0], remap.size()));
      }
      // Comparing against the space after the offset avoids an overflowing sum: in a block of 10
      // bytes, offset 8 with length 3 fails because only 2 bytes remain.
      if (v[2] > values_.size() || v[3] > values_.size() - v[2]) {
        return vesko::Fail(fmt::format("stored value of document {} lies outside its decompressed block", d));
      }
      // The id travels in the record's data block, never as a value.
      if (v[0] == 0 || remap[v[0]] == kNoMergedField) continue;
      entries_.push_back({remap[v[0]], static_cast<std::uint8_t>(v[1]), v[2], v[3], ap_start, v[4]});
    }
    // The sort has to be stable: several values of one field keep the order in which the document
    // listed them.
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const MergedStoredEntry& a, const MergedStoredEntry& b) { return a.field < b.field; });
    meta_.clear();
    ordered_.clear();
    vesko::AppendUvarint(meta_, id_len);
    for (const MergedStoredEntry& e : entries_) {
      vesko::AppendUvarint(meta_, e.field);
      vesko::AppendUvarint(meta_, e.type);
      // The size of ordered_ before the append is the value's new offset, so this line must run
      // ahead of the append at the end of the loop.
      vesko::AppendUvarint(meta_, ordered_.size());
      vesko::AppendUvarint(meta_, e.length);
      vesko::AppendUvarint(meta_, e.ap_len);
      for (std::size_t k = 0; k < e.ap_len; ++k) vesko::AppendUvarint(meta_, aps_[e.ap_start + k]);
      ordered_.append(values_, e.offset, e.length);
    }
    compressed_.clear();
    snappy::Compress(ordered_.data(), ordered_.size(), &compressed_);
    // Taken before anything is written, so it marks the start of the record.
    const std::uint64_t offset = w_.Count();
    head_.clear();
    vesko::AppendUvarint(head_, meta_.size());
    // The second length covers the id and the compressed values together, matching how the data
    // block is split above.
    vesko::AppendUvarint(head_, id_len + compressed_.size());
    head_.append(meta_);
    head_.append(rec.data.substr(0, id_len));
    VESKO_RETURN_IF_ERROR(w_.Write(head_));
    VESKO_RETURN_IF_ERROR(w_.Write(compressed_));
    return offset;
  }

  // Per field: the postings of its terms, its dictionary, its doc values;
  // then the doc-value index.
  vesko::Status MergeFieldsData(MergedRegions& out) {
    // Requires num_docs above 0 and completed new_doc_nums, so it runs after MergeStored.
    const std::uint64_t max_doc = out.num_docs - 1;
    // The chunk size given here is only a start; SetChunkSize replaces it for each term.
    ChunkedIntCoder<T> fn(1024, max_doc), lc(1024, max_doc);
    std::string fst_buf;
    tormel::StringOutput fst_out(&fst_buf);
    VESKO_ASSIGN_OR_RETURN(auto builder, tormel::Builder::New(&fst_out, tormel::BuilderOpts{}));
    segment::Bitmap term_docs;
    std::vector<std::uint64_t> scratch;
    // Sized once and never grown, because a TermPostings must stay in place while its bitmap
    // iterator is in use.
    std::vector<TermPostings<T>> postings(segs_.size());
    // One input's cursor over the field's terms. The dictionary is kept beside the iterator
    // because the iterator walks its FST; being declared first, it is also destroyed last.
    struct Source {
      std::size_t seg;
      std::unique_ptr<Dictionary<T>> dict;
      tormel::FSTIterator<tormel::AlwaysMatch> it;
      bool live;
    };
    std::vector<Source> sources;
    std::vector<std::size_t> holders;
    std::string term;
    MergedDocValueWriter dv;
    const std::size_t nf = out.fields.size();
    // Fields without doc values keep kNoDocValues in both places, which is how the index tells
    // them from fields with a region.
    std::vector<std::uint64_t> dv_start(nf, kNoDocValues), dv_end(nf, kNoDocValues);
    // Any updated field makes every posting decode: its locations may name
    // a field that is gone.
    const bool copy = kMergeCopiesPostings<T> && out.fields_same && updated_.empty();

    for (std::size_t f = 0; f < nf; ++f) {
      const std::string& name = out.fields[f];
      sources.clear();
      bool drop_index = false, drop_dv = false;
      if (auto u = updated_.find(name); u != updated_.end()) {
        // Dropping a field's index also drops its doc values, while dropping doc values leaves its
        // terms alone. With the index dropped no source is opened, and an empty dictionary is
        // written.
        drop_index = u->second.Index;
        drop_dv = u->second.DocValues || u->second.Index;
      }
      for (std::size_t i = 0; i < segs_.size() && !drop_index; ++i) {
        VESKO_RETURN_IF_ERROR(MergeCheckClosed(close_));
        VESKO_ASSIGN_OR_RETURN(auto dict, segs_[i]->DictionaryImpl(name));
        if (!dict || dict->fst() == nullptr) continue;
        auto it = dict->fst()->Iterator();
        if (!it) {
          // An FST without terms reports its end at once. That is no error, just an input with
          // nothing to add for this field.
          if (it.error().Is(tormel::ErrIteratorDone)) continue;
          return vesko::Fail(vesko::Error::Wrap("tormel err", it.error()));
        }
        sources.push_back(Source{i, std::move(dict), std::move(*it), true});
      }
      for (;;) {
        // The smallest current term; every source that holds it, in input
        // order, contributes its postings.
        const Source* min = nullptr;
        // With sources standing at ant, bee and ant, the first and third hold the smallest term
        // and only they advance afterwards. Terms thus come out in ascending order, once each, for
        // the builder.
        for (const Source& s : sources) {
          if (s.live && (min == nullptr || s.it.Current().first < min->it.Current().first)) min = &s;
        }
        if (min == nullptr) break;
        VESKO_RETURN_IF_ERROR(MergeCheckClosed(close_));
        term.assign(min->it.Current().first);
        holders.clear();
        std::uint64_t card = 0;
        for (std::size_t k = 0; k < sources.size(); ++k) {
          Source& s = sources[k];
          if (!s.live || s.it.Current().first != term) continue;
          holders.push_back(k);
          // All holders are reset before any posting is merged, because the chunk size depends on
          // the term's total of surviving postings and must be set before the first entry is
          // added.
          VESKO_RETURN_IF_ERROR(postings[s.seg].Reset(segs_[s.seg], s.it.Current().second, drops_[s.seg]));
          card += postings[s.seg].Count();
        }
        VESKO_ASSIGN_OR_RETURN(std::uint64_t cs, GetChunkSize<T>(MergeChunkWord<T>(), card, out.num_docs));
        if (cs == 0) return vesko::Fail("chunk size is zero");
        fn.SetChunkSize(cs, max_doc);
        lc.SetChunkSize(cs, max_doc);
        LastPosting last;
        // Holders are in input order and later inputs have higher new document numbers, so the
        // coders receive their documents in ascending order.
        for (std::size_t k : holders) {
          const std::size_t seg = sources[k].seg;
          if (copy) {
            VESKO_ASSIGN_OR_RETURN(last, MergeTermByCopying<T>(postings[seg], out.new_doc_nums[seg], term_docs, fn, lc));
          } else {
            VESKO_ASSIGN_OR_RETURN(last, MergeTermByDecoding<T>(postings[seg], out.new_doc_nums[seg], remaps_[seg],
                                                                term_docs, fn, lc, scratch));
          }
        }
        fn.Close();
        lc.Close();
        VESKO_ASSIGN_OR_RETURN(std::uint64_t value, WritePostings<T>(term_docs, fn, lc, &last, w_));
        // A value of 0 means that no posting survived, and the term is left out. A real offset
        // cannot be 0, since stored records were written earlier.
        if (value > 0) VESKO_RETURN_IF_ERROR(builder->Insert(term, value));
        // The bitmap and coders are shared by all terms, so they are emptied before the next one
        // is collected.
        roaring_bitmap_clear(&term_docs.roaring);
        fn.Reset();
        lc.Reset();
        for (std::size_t k : holders) {
          // Advancing waits until the current dictionary value has been used. The end of the
          // iterator retires the source; other errors stop the merge.
          if (auto st = sources[k].it.Next(); !st) {
            if (!st.error().Is(tormel::ErrIteratorDone)) return vesko::Fail(vesko::Error::Wrap("tormel err", st.error()));
            sources[k].live = false;
          }
        }
      }
      // Closing completes the FST in fst_buf, so its length can be taken only after this.
      VESKO_RETURN_IF_ERROR(builder->Close());
      out.dict_locs[f] = w_.Count();
      std::string len;
      vesko::AppendUvarint(len, fst_buf.size());
      VESKO_RETURN_IF_ERROR(w_.Write(len));
      VESKO_RETURN_IF_ERROR(w_.Write(fst_buf));
      // The buffer is emptied before the builder is reset onto it, so the next field's FST starts
      // at offset 0 of its own bytes.
      fst_buf.clear();
      VESKO_RETURN_IF_ERROR(builder->Reset(&fst_out));

      // Doc values come from every input that has them for the field,
      // terms in its dictionary or not (a geo shape has none).
      bool any = false;
      const std::uint64_t start = w_.Count();
      for (std::size_t i = 0; i < segs_.size() && !drop_dv; ++i) {
        VESKO_RETURN_IF_ERROR(MergeCheckClosed(close_));
        const int id = segs_[i]->FieldID(name);
        const DocValueReader<T>* r = id < 0 ? nullptr : segs_[i]->DvReader(static_cast<std::size_t>(id));
        if (r == nullptr) continue;
        // Started only at the first input with doc values, so a field without them writes no
        // region at all.
        if (!any) dv.Begin(out.num_docs);
        any = true;
        // Iterates over a copy, because the reader handed out by the segment is const and is not
        // to be moved by this merge.
        auto reader = r->Clone();
        const auto& map = out.new_doc_nums[i];
        auto add = [&](std::uint64_t doc, std::string_view values) -> vesko::Status {
          if (doc >= map.size()) return vesko::Fail(fmt::format("doc values of document {} beyond its segment", doc));
          const std::uint64_t nd = map[doc];
          // A document without values gets no header entry, just like one that was dropped.
          if (nd == kDroppedDoc || values.empty()) return vesko::Ok();
          return dv.Add(w_, nd, values);
        };
        VESKO_RETURN_IF_ERROR(reader->IterateAll(segs_[i]->mem(), add));
      }
      if (any) {
        VESKO_RETURN_IF_ERROR(dv.Finish(w_));
        dv_start[f] = start;
        dv_end[f] = w_.Count();
      }
      if constexpr (kHasSections<T>) {
        // In versions with sections, each field's data is followed by a small record of its doc
        // value range and dictionary address, and that record's position is what the caller gets.
        out.field_addrs[f] = w_.Count();
        std::string head;
        vesko::AppendUvarint(head, dv_start[f]);
        vesko::AppendUvarint(head, dv_end[f]);
        vesko::AppendUvarint(head, out.dict_locs[f]);
        VESKO_RETURN_IF_ERROR(w_.Write(head));
      }
    }
    if constexpr (kHasSections<T>) return vesko::Ok();
    // Other versions gather the doc value ranges of all fields in one index, two varints per field
    // in field number order.
    out.doc_value_offset = w_.Count();
    std::string idx;
    for (std::size_t f = 0; f < nf; ++f) {
      vesko::AppendUvarint(idx, dv_start[f]);
      vesko::AppendUvarint(idx, dv_end[f]);
    }
    return w_.Write(idx);
  }

  std::span<SegmentBase<T>* const> segs_;
  std::span<const segment::Bitmap* const> drops_;
  MergeWriter& w_;
  const vesko::CancelToken& close_;
  std::vector<std::vector<std::uint16_t>> remaps_;
  // remaps_ with the fields whose stored values are dropped unmapped.
  std::vector<std::vector<std::uint16_t>> stored_remaps_;
  // Version 16: the inputs' updated fields combined.
  std::unordered_map<std::string, korvi::UpdateFieldInfo> updated_;
  // Working buffers of RebuildStored, kept as members so that their storage is reused from one
  // document to the next. They carry no data between calls.
  std::string values_, meta_, ordered_, compressed_, head_;
  std::vector<MergedStoredEntry> entries_;
  std::vector<std::uint64_t> aps_;
};

// A rename is durable only once the directory holding the name has been synced, which syncing the
// file itself does not do.
vesko::Status MergeSyncDir(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent part and lives in the current directory.
  if (dir.empty()) dir = ".";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return vesko::Fail(vesko::ErrnoError(fmt::format("open directory {}", dir), errno));
  const int rc = ::fsync(fd);
  // errno is saved first because close may overwrite it.
  const int e = errno;
  ::close(fd);
  if (rc != 0) return vesko::Fail(vesko::ErrnoError(fmt::format("sync directory {}", dir), e));
  return vesko::Ok();
}

}  // namespace

// Merges into a writer the caller owns. drops runs parallel to segments, with null for an input
// that loses nothing. It neither verifies the inputs nor flushes the writer or adds a footer,
// which are left to the caller.
template <class T>
vesko::Result<MergedRegions> MergeToWriter(std::span<SegmentBase<T>* const> segments,
                                           std::span<const segment::Bitmap* const> drops, MergeWriter& w,
                                           const vesko::CancelToken& close) {
  if (drops.size() != segments.size()) {
    return vesko::Fail(fmt::format("merge of {} segments given {} deletion sets", segments.size(), drops.size()));
  }
  PreSectionMerger<T> m(segments, drops, w, close);
  return m.Run();
}

// Supplies MergeWith with a finish step that writes the fixed-width footer: document count, three
// offsets, chunk word, version and checksum.
template <class T>
vesko::Result<PreSectionMergeResult> Merge(std::span<SegmentBase<T>* const> segments,
                                           std::span<const segment::Bitmap* const> drops, const std::string& path,
                                           const vesko::CancelToken& close, segment::StatsReporter* reporter) {
  return MergeWith<T>(segments, drops, path, close, reporter, [](const MergedRegions& regions, MergeWriter& w) {
    std::string footer;
    vesko::AppendBE(footer, regions.num_docs);
    vesko::AppendBE(footer, regions.stored_index_offset);
    vesko::AppendBE(footer, regions.fields_index_offset);
    vesko::AppendBE(footer, regions.doc_value_offset);
    vesko::AppendBE(footer, MergeChunkWord<T>());
    vesko::AppendBE(footer, T::kVersion);
    // The writer's checksum covers the bytes accepted so far, and it is extended over the footer
    // fields gathered here. The checksum field itself is appended afterwards and so is not part of
    // its own input.
    vesko::AppendBE(footer, Crc32(w.Sum32(), footer));
    return w.Write(footer);
  });
}

// finish is called after the merged regions are written and before the flush, so what it writes
// goes through the same buffer, checksum and byte count.
template <class T>
vesko::Result<PreSectionMergeResult> MergeWith(std::span<SegmentBase<T>* const> segments,
                                               std::span<const segment::Bitmap* const> drops, const std::string& path,
                                               const vesko::CancelToken& close, segment::StatsReporter* reporter,
                                               const MergeFinish& finish) {
  if (drops.size() != segments.size()) {
    return vesko::Fail(fmt::format("merge of {} segments given {} deletion sets", segments.size(), drops.size()));
  }
  // A merge writes a fresh checksum over what it copies: damage in an input
  // file would pass into the new file unseen and the old file, the only
  // witness, would be removed. Every input file is checked whole first.
  for (SegmentBase<T>* s : segments) {
    // Segments that are not backed by a file fail this cast and are merged without verification.
    if (const auto* file = dynamic_cast<const segment::PersistedSegment*>(s); file != nullptr) {
      if (auto verified = file->Verify(); !verified) {
        return vesko::Fail(vesko::Error::Wrap("merge input", verified.error()));
      }
    }
  }
  // Only numbers below a segment's document count are its deletions; an
  // empty set is none, so that segment's records can be copied.
  std::vector<segment::Bitmap> trimmed(segments.size());
  // norm points either at the caller's bitmap or at an element of trimmed. trimmed has its full
  // size from the start, so those pointers stay valid.
  std::vector<const segment::Bitmap*> norm(segments.size(), nullptr);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const segment::Bitmap* d = drops[i];
    if (d == nullptr || d->isEmpty()) continue;
    const std::uint64_t n = segments[i]->Count();
    if (d->maximum() >= n) {
      // Versions 11 to 13 take such a set for a caller's mistake: the
      // merge would number documents that are not there.
      if constexpr (kIsEarlyVersion<T>) {
        return vesko::Fail(fmt::format("deleted document {} of merge input {} is beyond its {} documents",
                                       d->maximum(), i, n));
      }
      trimmed[i] = *d;
      // With 10 documents, deletions 3 and 12 become just 3. The caller's set is left as it was,
      // since only the copy is changed.
      roaring_bitmap_remove_range_closed(&trimmed[i].roaring, static_cast<std::uint32_t>(n), 0xFFFFFFFFu);
      if (trimmed[i].isEmpty()) continue;
      d = &trimmed[i];
    }
    norm[i] = d;
  }

  // The file is written under a name of its own, made exclusively, and
  // takes the given name only when complete and synced: a stale file at
  // that name can neither keep a tail after the new footer nor be removed
  // by a failure.
  std::string tmp = path + ".XXXXXX.merging";
  // The 8 is the length of the suffix .merging, which tells the call where the placeholder letters
  // end. The file sits in the target's own directory, so the later rename stays within one file
  // system.
  const int fd = ::mkostemps(tmp.data(), 8, O_CLOEXEC);
  if (fd < 0) return vesko::Fail(vesko::ErrnoError(fmt::format("create merged segment file {}", path), errno));
  bool open = true;
  // Shared way out for errors until the rename: closes the descriptor if it is still open and
  // removes the temporary file.
  auto fail = [&](vesko::Error e) -> vesko::Result<PreSectionMergeResult> {
    if (open) ::close(fd);
    ::unlink(tmp.c_str());
    return vesko::Fail(std::move(e));
  };
  if (::fchmod(fd, 0600) != 0) return fail(vesko::ErrnoError("chmod merged segment file", errno));
  MergeWriter w(fd, reporter);
  auto regions = MergeToWriter<T>(segments, norm, w, close);
  if (!regions) return fail(regions.error());
  if (auto st = finish(*regions, w); !st) return fail(st.error());
  // fsync covers only what has reached the kernel, so the writer's buffer has to be emptied first.
  if (auto st = w.Flush(); !st) return fail(st.error());
  if (::fsync(fd) != 0) return fail(vesko::ErrnoError(fmt::format("sync merged segment file {}", path), errno));
  // Cleared before the call because on Linux the descriptor is released even when close reports an
  // error. A second close could hit a descriptor that another thread has just been given.
  open = false;
  if (::close(fd) != 0) return fail(vesko::ErrnoError(fmt::format("close merged segment file {}", path), errno));
  // Last point at which a cancelled merge leaves nothing under the final name.
  if (auto st = MergeCheckClosed(close); !st) return fail(st.error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(vesko::ErrnoError(fmt::format("rename merged segment file to {}", path), errno));
  }
  // After the rename the temporary name no longer exists, so the fail helper does not apply and
  // the new file is removed by its final name.
  if (auto st = MergeSyncDir(path); !st) {
    ::unlink(path.c_str());
    return vesko::Fail(st.error());
  }
  PreSectionMergeResult r;
  if (regions->num_docs > 0) r.new_doc_nums = std::move(regions->new_doc_nums);
  // Includes what finish wrote, so this is the full size of the file.
  r.bytes_written = w.Count();
  return r;
}

// The templates are defined in this source file, so other files can link only against the
// instantiations named here. A new version's traits need a line in the list that follows.
#define DRUX_PRESECTION_MERGE(T)                                                                                  \
  template class TermPostings<T>;                                                                                 \
  template vesko::Result<LastPosting> MergeTermByDecoding<T>(TermPostings<T>&, std::span<const std::uint64_t>,    \
                                                             std::span<const std::uint16_t>, segment::Bitmap&,    \
                                                             ChunkedIntCoder<T>&, ChunkedIntCoder<T>&,            \
                                                             std::vector<std::uint64_t>&);                        \
  template vesko::Result<LastPosting> MergeTermByCopying<T>(TermPostings<T>&, std::span<const std::uint64_t>,     \
                                                            segment::Bitmap&, ChunkedIntCoder<T>&,                \
                                                            ChunkedIntCoder<T>&);                                 \
  template vesko::Result<std::uint64_t> WritePostings<T>(const segment::Bitmap&, ChunkedIntCoder<T>&,             \
                                                         ChunkedIntCoder<T>&, const LastPosting*, MergeWriter&);  \
  template bool FieldsSame<T>(std::span<SegmentBase<T>* const>);                                                  \
  template std::unordered_map<std::string, korvi::UpdateFieldInfo> MergedUpdatedFields<T>(                        \
      std::span<SegmentBase<T>* const>);                                                                          \
  template vesko::Result<PreSectionMergeResult> MergeWith<T>(                                                     \
      std::span<SegmentBase<T>* const>, std::span<const segment::Bitmap* const>, const std::string&,              \
      const vesko::CancelToken&, segment::StatsReporter*, const MergeFinish&);                                    \
  template std::vector<std::string> MergedFields<T>(std::span<SegmentBase<T>* const>);                            \
  template vesko::Result<MergedRegions> MergeToWriter<T>(std::span<SegmentBase<T>* const>,                        \
                                                         std::span<const segment::Bitmap* const>, MergeWriter&,   \
                                                         const vesko::CancelToken&);                              \
  template vesko::Result<PreSectionMergeResult> Merge<T>(std::span<SegmentBase<T>* const>,                        \
                                                         std::span<const segment::Bitmap* const>,                 \
                                                         const std::string&, const vesko::CancelToken&,           \
                                                         segment::StatsReporter*);

DRUX_PRESECTION_MERGE(V14Traits)
DRUX_PRESECTION_MERGE(V15Traits)
DRUX_PRESECTION_MERGE(V11Traits)
DRUX_PRESECTION_MERGE(V12Traits)
DRUX_PRESECTION_MERGE(V13Traits)
DRUX_PRESECTION_MERGE(V16Traits)

#undef DRUX_PRESECTION_MERGE

}  // namespace drux::common
