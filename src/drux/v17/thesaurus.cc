#include "drux/v17/thesaurus.h"

#include <mutex>

#include <fmt/format.h>

#include "base/bytes.h"
#include "drux/common/thesaurus_iterator.h"
#include "drux/v17/inverted.h"
#include "drux/v17/segment_base.h"

namespace drux::v17 {
namespace {

// The smallest synonym-term map entry: a one-byte id, a one-byte length
// and one byte of text.
constexpr std::uint64_t kMinSynTermEntryBytes = 3;

}  // namespace

// ---- Cache ----

vesko::Result<std::pair<const SynonymCacheEntry*, std::uint64_t>> SynonymIndexCache::LoadOrCreate(
    std::uint16_t field_id, std::string_view bytes, const FileReader& reader) {
  using R = std::pair<const SynonymCacheEntry*, std::uint64_t>;
  {
    std::shared_lock lock(m_);
    if (auto it = cache_.find(field_id); it != cache_.end()) return R(it->second.get(), 0);
  }
  std::unique_lock lock(m_);
  if (auto it = cache_.find(field_id); it != cache_.end()) return R(it->second.get(), 0);
  return CreateAndCacheLocked(field_id, bytes, reader);
}

void SynonymIndexCache::Clear() {
  std::unique_lock lock(m_);
  cache_.clear();
}

vesko::Result<std::pair<const SynonymCacheEntry*, std::uint64_t>> SynonymIndexCache::CreateAndCacheLocked(
    std::uint16_t field_id, std::string_view bytes, const FileReader& reader) {
  decodes_.fetch_add(1, std::memory_order_relaxed);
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
    if (*count > block.size() / kMinSynTermEntryBytes) {
      return vesko::Fail(fmt::format("{} synonym term entries cannot fit in {} bytes", *count, block.size()));
    }
    entry->syn_term_map.reserve(*count);
    vesko::ByteReader br(block);
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto id = br.ReadUvarint();
      if (!id || *id > 0xFFFFFFFFu) return vesko::Fail(fmt::format("synonym term entry {} has no valid id", i));
      auto len = br.ReadUvarint();
      if (!len) return vesko::Fail(fmt::format("synonym term entry {} has no length", i));
      if (*len == 0) return vesko::Fail("term length is 0");
      auto text = br.ReadString(*len);
      if (!text) return vesko::Fail(fmt::format("synonym term entry {} runs past its map", i));
      entry->syn_term_map.emplace(static_cast<std::uint32_t>(*id), *text);
    }
  }
  const SynonymCacheEntry* p = entry.get();
  cache_.emplace(field_id, std::move(entry));
  return std::pair<const SynonymCacheEntry*, std::uint64_t>(p, r.position());
}

// ---- Segment lookup ----

vesko::Result<std::unique_ptr<segment::Thesaurus>> SegmentBase::Thesaurus(std::string_view name) {
  const std::uint16_t fid = FieldID(name);
  if (fid == 0 || fields_sections_map_[fid - 1][kSectionSynonymIndex] == 0) {
    return std::unique_ptr<segment::Thesaurus>(std::make_unique<v17::Thesaurus>(this, std::string(name), 0, nullptr));
  }
  const auto field_id = static_cast<std::uint16_t>(fid - 1);
  auto loaded = [&]() -> vesko::Result<std::pair<const SynonymCacheEntry*, std::uint64_t>> {
    VESKO_ASSIGN_OR_RETURN(std::uint64_t start, SectionIndexAddr(field_id, kSectionSynonymIndex));
    if (start >= mem_.size()) return vesko::Fail(fmt::format("thesaurus start {} beyond the segment data", start));
    return syn_cache_.LoadOrCreate(field_id, mem_.substr(start), file_reader_);
  }();
  if (!loaded) return vesko::Fail(vesko::Error::Wrap(fmt::format("thesaurus name {} err", name), loaded.error()));
  auto t = std::make_unique<v17::Thesaurus>(this, std::string(name), field_id, loaded->first);
  t->AddBytesRead(loaded->second);
  AddBytesRead(loaded->second);
  return std::unique_ptr<segment::Thesaurus>(std::move(t));
}

// ---- Thesaurus ----

Thesaurus::Thesaurus(const SegmentBase* sb, std::string name, std::uint16_t field_id, const SynonymCacheEntry* entry)
    : sb_(sb), name_(std::move(name)), field_id_(field_id), entry_(entry) {
  if (entry_ != nullptr) reader_.emplace(entry_->fst.GetReader());
}

std::unique_ptr<segment::ThesaurusIterator> Thesaurus::AutomatonIterator(const segment::Automaton* automaton,
                                                                         const std::string* start_key_inclusive,
                                                                         const std::string* end_key_exclusive) {
  return common::NewThesaurusIterator(fst(), automaton, start_key_inclusive, end_key_exclusive);
}

vesko::Result<bool> Thesaurus::Contains(std::string_view term) {
  if (!reader_) return false;
  auto v = reader_->Get(term);
  if (!v) return vesko::Fail(vesko::Error::Wrap("tormel err", v.error()));
  return v->has_value();
}

vesko::Result<std::unique_ptr<v17::SynonymsList>> Thesaurus::SynonymsListFromOffset(
    std::uint64_t offset, const segment::Bitmap* except, std::unique_ptr<v17::SynonymsList> prealloc) {
  auto list = prealloc ? std::move(prealloc) : std::make_unique<v17::SynonymsList>();
  list->Init(sb_, except, syn_term_map());
  VESKO_RETURN_IF_ERROR(list->Read(offset));
  bytes_read_ += list->bytes_read();
  return list;
}

vesko::Result<std::unique_ptr<segment::SynonymsList>> Thesaurus::SynonymsList(
    std::string_view term, const segment::Bitmap* except, std::unique_ptr<segment::SynonymsList> prealloc) {
  std::unique_ptr<v17::SynonymsList> reuse;
  if (auto* p = dynamic_cast<v17::SynonymsList*>(prealloc.get()); p != nullptr) {
    prealloc.release();
    reuse.reset(p);
  }
  if (reader_) {
    auto v = reader_->Get(term);
    if (!v) return vesko::Fail(vesko::Error::Wrap("tormel err", v.error()));
    if (v->has_value()) {
      VESKO_ASSIGN_OR_RETURN(auto list, SynonymsListFromOffset(**v, except, std::move(reuse)));
      return std::unique_ptr<segment::SynonymsList>(std::move(list));
    }
  }
  auto list = reuse ? std::move(reuse) : std::make_unique<v17::SynonymsList>();
  list->Init(sb_, except, syn_term_map());
  return std::unique_ptr<segment::SynonymsList>(std::move(list));
}

// ---- Lists and iterators ----

void SynonymsList::Init(const SegmentBase* sb, const segment::Bitmap* except, const SynonymTermMap* map) {
  sb_ = sb;
  offset_ = 0;
  synonyms_.Clear();
  has_bitmap_ = false;
  except_ = except;
  map_ = map;
  processed_.clear();
  bytes_read_ = 0;
}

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
    processed_ = std::move(*out);
    bytes = processed_;
  }
  if (auto st = synonyms_.ReadFrom(bytes); !st) {
    return vesko::Fail(vesko::Error::Wrap("error loading roaring bitmap", st.error()));
  }
  has_bitmap_ = true;
  bytes_read_ += r.position();
  return vesko::Ok();
}

std::size_t SynonymsList::Size() const {
  std::size_t n = sizeof(SynonymsList) + sizeof(void*);
  if (except_ != nullptr) n += except_->getSizeInBytes(true);
  return n;
}

std::unique_ptr<segment::SynonymsIterator> SynonymsList::Iterator(
    std::unique_ptr<segment::SynonymsIterator> prealloc) {
  std::unique_ptr<SynonymsIterator> it;
  if (auto* p = dynamic_cast<SynonymsIterator*>(prealloc.get()); p != nullptr) {
    prealloc.release();
    it.reset(p);
  } else {
    it = std::make_unique<SynonymsIterator>();
  }
  it->list_ = this;
  it->except_ = except_;
  it->map_ = map_;
  it->actual_ = common::Bitmap64::Iterator();
  if (has_bitmap_) it->actual_.Reset(&synonyms_);
  return it;
}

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

}  // namespace drux::v17
