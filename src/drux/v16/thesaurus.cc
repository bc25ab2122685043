/*
 * Turns the stored bytes of a synonym field into answers. ParseThesaurus checks a region and fills
 * a cache entry with its transducer and synonym-term map; a Thesaurus then points into that entry,
 * so the entry must outlive it. A transducer value is the offset of a term's list, which
 * SynonymsListFromOffset reads by calling Init and then Read. The lists keep views of the
 * segment's bytes, so those must stay in place as well.
 */
#include "drux/v16/thesaurus.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/bytes.h"

namespace drux::v16 {
namespace {

// Reads a uvarint of `data` at `*pos`, which must end by `end`.
bool ReadUvarint(std::string_view data, std::uint64_t* pos, std::uint64_t end, std::uint64_t* v) {
  // On failure neither `*pos` nor `*v` is changed.
  if (*pos >= end || end > data.size()) return false;
  // The window is cut at `end`, so a number that would cross it fails instead of taking in bytes
  // of the next part.
  vesko::ByteReader r(data.substr(*pos, std::min<std::uint64_t>(10, end - *pos)));
  auto x = r.ReadUvarint();
  if (!x) return false;
  *v = *x;
  *pos += r.position();
  return true;
}

// Whether `mem` at `header` holds the field header of a thesaurus whose
// transducer offset is `fst_offset`: the no-doc-values marker twice, then
// that offset.
bool IsFieldHeader(std::string_view mem, std::uint64_t header, std::uint64_t fst_offset) {
  std::uint64_t pos = header, a = 0, b = 0, c = 0;
  // Each read moves `pos` to the next number. The bound is the whole buffer because the header
  // lies just past the region.
  return ReadUvarint(mem, &pos, mem.size(), &a) && a == ~std::uint64_t{0} &&
         ReadUvarint(mem, &pos, mem.size(), &b) && b == ~std::uint64_t{0} &&
         ReadUvarint(mem, &pos, mem.size(), &c) && c == fst_offset;
}

}  // namespace

// ---- Parsing and the cache ----

vesko::Result<std::unique_ptr<SynonymCacheEntry>> ParseThesaurus(std::string_view mem, std::uint64_t fst_offset,
                                                                 std::uint64_t header) {
  if (header > mem.size() || fst_offset >= header) {
    return vesko::Fail(fmt::format("transducer at {} does not lie before its header at {}", fst_offset, header));
  }
  auto entry = std::make_unique<SynonymCacheEntry>();
  std::uint64_t pos = fst_offset, fst_len = 0;
  if (!ReadUvarint(mem, &pos, header, &fst_len) || fst_len == 0) return vesko::Fail("tormel length is 0");
  // Compared with the space left rather than by adding to `pos`, since a huge length could wrap
  // the sum. The subtraction cannot go below zero, as the length was read before `header`.
  if (fst_len > header - pos) {
    return vesko::Fail(fmt::format("tormel of {} bytes runs past its thesaurus", fst_len));
  }
  const std::string_view fst_bytes = mem.substr(pos, fst_len);
  pos += fst_len;
  if (pos == header && IsFieldHeader(mem, header, fst_offset)) {
    // Earlier software wrote a thesaurus without any synonym as a
    // transducer directly followed by its header, with no map at all: it
    // is empty.
    return entry;
  }
  auto fst = tormel::FST::Load(vesko::AsBytes(fst_bytes));
  if (!fst) return vesko::Fail(vesko::Error::Wrap("tormel err", fst.error()));
  entry->fst = std::move(*fst);
  std::uint64_t count = 0;
  if (!ReadUvarint(mem, &pos, header, &count) || count == 0) return vesko::Fail("no synonyms found");
  VESKO_RETURN_IF_ERROR(common::ParseSynonymTermMap(mem.substr(pos, header - pos), count, &entry->syn_term_map));
  return entry;
}

// ---- Thesaurus ----

Thesaurus::Thesaurus(std::string_view mem, std::string name, std::uint16_t field_id, const SynonymCacheEntry* entry,
                     std::uint64_t limit)
    : ThesaurusBase(std::move(name), field_id, entry == nullptr || !entry->fst ? nullptr : &*entry->fst,
                    entry == nullptr ? nullptr : &entry->syn_term_map),
      mem_(mem),
      limit_(limit) {}

vesko::Result<std::unique_ptr<v16::SynonymsList>> Thesaurus::SynonymsListFromOffset(
    std::uint64_t offset, const segment::Bitmap* except, std::unique_ptr<v16::SynonymsList> prealloc) {
  auto list = prealloc ? std::move(prealloc) : std::make_unique<v16::SynonymsList>();
  // Init must come first: it empties a reused list and sets the bytes that Read slices.
  list->Init(mem_, except, syn_term_map());
  VESKO_RETURN_IF_ERROR(list->Read(offset, limit_));
  return list;
}

std::unique_ptr<v16::SynonymsList> Thesaurus::NewEmptyList(std::unique_ptr<v16::SynonymsList> reuse,
                                                           const segment::Bitmap* except) const {
  auto list = reuse ? std::move(reuse) : std::make_unique<v16::SynonymsList>();
  // Without a Read the list stays empty, even when it held another term's pairs before.
  list->Init(mem_, except, syn_term_map());
  return list;
}

// ---- Lists ----

void SynonymsList::Init(std::string_view mem, const segment::Bitmap* except, const SynonymTermMap* map) {
  Reset(except, map);
  mem_ = mem;
}

vesko::Status SynonymsList::Read(std::uint64_t offset, std::uint64_t limit) {
  limit = std::min<std::uint64_t>(limit, mem_.size());
  std::uint64_t pos = offset, n = 0;
  if (!ReadUvarint(mem_, &pos, limit, &n)) {
    return vesko::Fail(fmt::format("error loading roaring bitmap: no length at {}", offset));
  }
  if (n > limit - pos) {
    return vesko::Fail(fmt::format("error loading roaring bitmap: {} bytes run past the thesaurus", n));
  }
  // With the length 20 stored in one byte at offset 100 and a limit of 130, `pos` is 101, 29 bytes
  // are left, and the bitmap is bytes 101 up to 121.
  return SetBitmap(mem_.substr(pos, n));
}

}  // namespace drux::v16
