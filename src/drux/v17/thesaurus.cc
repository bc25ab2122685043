/*
 * Finds a field's thesaurus in a segment, parses it into a cache entry and reads the synonym
 * bitmaps of single terms. SegmentBase::Thesaurus turns the name into an address and asks the
 * segment's cache for the entry; ParseThesaurus builds such an entry from the bytes at that
 * address. The resulting Thesaurus borrows the transducer and term map from the entry, and its
 * lists read their bitmaps from the segment data by offset. Thesauri and lists hold plain pointers
 * to the segment, which must outlive them. Where the file has a processor, each block goes through
 * it before being decoded.
 */
#include "drux/v17/thesaurus.h"

#include <mutex>

#include <fmt/format.h>

#include "base/bytes.h"
#include "drux/common/thesaurus_iterator.h"
#include "drux/v17/inverted.h"
#include "drux/v17/segment_base.h"

namespace drux::v17 {
// Expects a varint length and the transducer, then a varint entry count, a varint length and the
// term map. Also returns the bytes consumed as they lie in the segment, before processing: a
// transducer of 300 bytes and 3 entries in 40 bytes give 2 + 300 + 1 + 1 + 40 = 344.
vesko::Result<common::ThesaurusCache<SynonymCacheEntry>::Parsed> ParseThesaurus(std::string_view bytes,
                                                                                const FileReader& reader) {
  vesko::ByteReader r(bytes);
  auto entry = std::make_unique<SynonymCacheEntry>();

  auto fst_len = r.ReadUvarint();
  if (!fst_len || *fst_len == 0) return vesko::Fail("tormel length is 0");
  auto fst_raw = r.ReadString(*fst_len);
  if (!fst_raw) return vesko::Fail(fmt::format("tormel of {} bytes runs past the segment data", *fst_len));
  std::string_view fst_bytes = *fst_raw;
  if (reader.has_processor()) {
    auto out = reader.Process(fst_bytes);
    if (!out) return vesko::Fail(out.error());
    // The entry takes over the processed bytes before the view is set on them; a view of the local
    // result would dangle once this block ends. The term map below follows the same order.
    entry->processed_fst = std::move(*out);
    fst_bytes = entry->processed_fst;
  }
  auto fst = tormel::FST::Load(vesko::AsBytes(fst_bytes));
  if (!fst) return vesko::Fail(vesko::Error::Wrap("tormel err", fst.error()));
  entry->fst = std::move(*fst);

  auto count = r.ReadUvarint();
  if (!count) return vesko::Fail("synonym term map count runs past the segment data");
  auto map_len = r.ReadUvarint();
  if (!map_len) return vesko::Fail("synonym term map length runs past the segment data");
  if (*count == 0) {
    // A map of no entry in no bytes is a thesaurus without synonyms: read
    // as empty, so that the segment stays searchable and mergeable.
    if (*map_len != 0) return vesko::Fail("no synonyms found");
  } else {
    // Entries need bytes, so a positive count with an empty map is refused before parsing.
    if (*map_len == 0) return vesko::Fail("synonym term map length is 0");
    auto raw = r.ReadString(*map_len);
    if (!raw) return vesko::Fail(fmt::format("synonym term map of {} bytes runs past the segment data", *map_len));
    std::string_view block = *raw;
    if (reader.has_processor()) {
      auto out = reader.Process(block);
      if (!out) return vesko::Fail(out.error());
      entry->processed_map = std::move(*out);
      block = entry->processed_map;
    }
    VESKO_RETURN_IF_ERROR(common::ParseSynonymTermMap(block, *count, &entry->syn_term_map));
  }
  return common::ThesaurusCache<SynonymCacheEntry>::Parsed(std::move(entry), r.position());
}

// ---- Segment lookup ----

vesko::Result<std::unique_ptr<segment::Thesaurus>> SegmentBase::Thesaurus(std::string_view name) {
  const std::uint16_t fid = FieldID(name);
  // Field ids from FieldID start at 1, with 0 for an unknown name, so the test for 0 must come
  // first or the index would wrap. A section address of 0 means the field has no thesaurus. Both
  // cases give an empty thesaurus, not an error, and leave the cache alone.
  if (fid == 0 || fields_sections_map_[fid - 1][kSectionSynonymIndex] == 0) {
    return std::unique_ptr<segment::Thesaurus>(std::make_unique<v17::Thesaurus>(this, std::string(name), 0, nullptr));
  }
  const auto field_id = static_cast<std::uint16_t>(fid - 1);
  // The lambda gathers the failures of address lookup, range check and parsing, so that all of
  // them are wrapped with the thesaurus name in one place.
  auto loaded = [&]() -> vesko::Result<std::pair<const SynonymCacheEntry*, std::uint64_t>> {
    VESKO_ASSIGN_OR_RETURN(std::uint64_t start, SectionIndexAddr(field_id, kSectionSynonymIndex));
    // Must precede substr, which throws for a start past the end.
    if (start >= mem_.size()) return vesko::Fail(fmt::format("thesaurus start {} beyond the segment data", start));
    return syn_cache_.LoadOrCreate(field_id, mem_.substr(start), file_reader_);
  }();
  if (!loaded) return vesko::Fail(vesko::Error::Wrap(fmt::format("thesaurus name {} err", name), loaded.error()));
  auto t = std::make_unique<v17::Thesaurus>(this, std::string(name), field_id, loaded->first);
  // The same bytes are counted on the thesaurus and on the segment, each keeping its own total.
  t->AddBytesRead(loaded->second);
  AddBytesRead(loaded->second);
  return std::unique_ptr<segment::Thesaurus>(std::move(t));
}

// ---- Thesaurus ----

Thesaurus::Thesaurus(const SegmentBase* sb, std::string name, std::uint16_t field_id, const SynonymCacheEntry* entry)
    : ThesaurusBase(std::move(name), field_id, entry == nullptr ? nullptr : &entry->fst,
                    entry == nullptr ? nullptr : &entry->syn_term_map),
      sb_(sb) {}

// Init has to run before Read: it sets the segment to read from and zeroes the list's byte count,
// so that a reused list adds only this read to the total. On failure the list passed in is lost
// and nothing is counted.
vesko::Result<std::unique_ptr<v17::SynonymsList>> Thesaurus::SynonymsListFromOffset(
    std::uint64_t offset, const segment::Bitmap* except, std::unique_ptr<v17::SynonymsList> prealloc) {
  auto list = prealloc ? std::move(prealloc) : std::make_unique<v17::SynonymsList>();
  list->Init(sb_, except, syn_term_map());
  VESKO_RETURN_IF_ERROR(list->Read(offset));
  bytes_read_ += list->bytes_read();
  return list;
}

// Init without a Read leaves the list yielding nothing, even when it held another term's synonyms
// before.
std::unique_ptr<v17::SynonymsList> Thesaurus::NewEmptyList(std::unique_ptr<v17::SynonymsList> reuse,
                                                           const segment::Bitmap* except) const {
  auto list = reuse ? std::move(reuse) : std::make_unique<v17::SynonymsList>();
  list->Init(sb_, except, syn_term_map());
  return list;
}

// ---- Lists ----

void SynonymsList::Init(const SegmentBase* sb, const segment::Bitmap* except, const SynonymTermMap* map) {
  Reset(except, map);
  sb_ = sb;
  offset_ = 0;
  processed_.clear();
  bytes_read_ = 0;
}

// The offset counts from the start of the segment data, not of the thesaurus. A varint length
// stands there, followed by the bitmap; lengths that run past the data are errors.
vesko::Status SynonymsList::Read(std::uint64_t offset) {
  offset_ = offset;
  const std::string_view mem = sb_->Mem();
  if (offset >= mem.size()) {
    return vesko::Fail(fmt::format("error loading roaring bitmap: offset {} beyond the segment data", offset));
  }
  vesko::ByteReader r(mem.substr(offset));
  auto n = r.ReadUvarint();
  if (!n) return vesko::Fail(vesko::Error::Wrap("error loading roaring bitmap", n.error()));
  auto raw = r.ReadString(*n);
  if (!raw) return vesko::Fail(fmt::format("error loading roaring bitmap: {} bytes run past the segment data", *n));
  std::string_view bytes = *raw;
  if (sb_->file_reader().has_processor()) {
    auto out = sb_->file_reader().Process(bytes);
    if (!out) return vesko::Fail(out.error());
    // Kept in the member so that the view passed to SetBitmap does not refer to the local result.
    processed_ = std::move(*out);
    bytes = processed_;
  }
  VESKO_RETURN_IF_ERROR(SetBitmap(bytes));
  // Counts the length prefix and the bytes as written, whatever size processing gave them: a
  // bitmap of 200 bytes adds 202. A failed read adds nothing.
  bytes_read_ += r.position();
  return vesko::Ok();
}

}  // namespace drux::v17
