/*
 * Decodes a term map keyed by synonym id, and walks a bitmap of 64-bit values that pair such an id
 * with a document number. A list is Reset with its exclusions and map, then given its bitmap. Its
 * iterators borrow all three, so these must outlive them.
 */
#include "drux/common/thesaurus.h"

#include <fmt/format.h>

#include "base/bytes.h"

namespace drux::common {
namespace {

// The smallest synonym-term map entry: a one-byte id, a one-byte length
// and one byte of text.
constexpr std::uint64_t kMinSynTermEntryBytes = 3;

}  // namespace

vesko::Result<std::uint64_t> ParseSynonymTermMap(std::string_view block, std::uint64_t count, SynonymTermMap* map) {
  // Dividing avoids overflow and bounds the reserve below: 11 bytes hold at most 3 entries, so a
  // count of 4 is refused.
  if (count > block.size() / kMinSynTermEntryBytes) {
    return vesko::Fail(fmt::format("{} synonym term entries cannot fit in {} bytes", count, block.size()));
  }
  map->reserve(count);
  vesko::ByteReader br(block);
  for (std::uint64_t i = 0; i < count; ++i) {
    auto id = br.ReadUvarint();
    // Ids must fit 32 bits because postings carry them in the upper half of a 64-bit value.
    if (!id || *id > 0xFFFFFFFFu) return vesko::Fail(fmt::format("synonym term entry {} has no valid id", i));
    auto len = br.ReadUvarint();
    if (!len) return vesko::Fail(fmt::format("synonym term entry {} has no length", i));
    if (*len == 0) return vesko::Fail("term length is 0");
    auto text = br.ReadString(*len);
    if (!text) return vesko::Fail(fmt::format("synonym term entry {} runs past its map", i));
    map->emplace(static_cast<std::uint32_t>(*id), *text);
  }
  // The bytes consumed, which may be fewer than the block holds.
  return br.position();
}

// ---- Lists and iterators ----

void SynonymsListBase::Reset(const segment::Bitmap* except, const SynonymTermMap* map) {
  synonyms_.Clear();
  has_bitmap_ = false;
  except_ = except;
  map_ = map;
}

vesko::Status SynonymsListBase::SetBitmap(std::string_view bytes) {
  if (auto st = synonyms_.ReadFrom(bytes); !st) {
    return vesko::Fail(vesko::Error::Wrap("error loading roaring bitmap", st.error()));
  }
  // Set only after a successful load; until then, a list that was Reset yields empty iterators.
  has_bitmap_ = true;
  return vesko::Ok();
}

std::size_t SynonymsListBase::Size() const {
  std::size_t n = sizeof(SynonymsListBase) + sizeof(void*);
  if (except_ != nullptr) n += except_->getSizeInBytes(true);
  return n;
}

std::unique_ptr<segment::SynonymsIterator> SynonymsListBase::Iterator(
    std::unique_ptr<segment::SynonymsIterator> prealloc) {
  std::unique_ptr<SynonymsIterator> it;
  if (auto* p = dynamic_cast<SynonymsIterator*>(prealloc.get()); p != nullptr) {
    prealloc.release();
    it.reset(p);
  } else {
    it = std::make_unique<SynonymsIterator>();
  }
  it->except_ = except_;
  it->map_ = map_;
  // Clears a reused iterator's old position, which would otherwise survive when this list has no
  // bitmap.
  it->actual_ = Bitmap64::Iterator();
  if (has_bitmap_) it->actual_.Reset(&synonyms_);
  return it;
}

// Splits each value into id and document: 0x200000005 is id 2, document 5. Excluded documents are
// skipped before the lookup, so their ids may be missing from the map. The result points into the
// iterator and is overwritten by the next call; null marks the end.
vesko::Result<const segment::Synonym*> SynonymsIterator::Next() {
  while (actual_.HasNext()) {
    const std::uint64_t v = actual_.Next();
    const auto doc = static_cast<std::uint32_t>(v);
    if (except_ != nullptr && except_->contains(doc)) continue;
    const auto id = static_cast<std::uint32_t>(v >> 32);
    if (map_ == nullptr) return vesko::Fail("synIDTermMap is nil");
    auto it = map_->find(id);
    if (it == map_->end()) return vesko::Fail(fmt::format("synonymID {} not found in map", id));
    next_.term_.assign(it->second);
    next_.doc_num_ = doc;
    return &next_;
  }
  return nullptr;
}

}  // namespace drux::common
