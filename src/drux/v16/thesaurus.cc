#include "drux/v16/thesaurus.h"

#include <mutex>

#include <fmt/format.h>

#include "base/bytes.h"
#include "drux/common/thesaurus_iterator.h"

namespace drux::v16 {
namespace {

// The smallest synonym-term map entry: a one-byte id, a one-byte length
// and one byte of text.
constexpr std::uint64_t kMinSynTermEntryBytes = 3;

// Reads a uvarint of `data` at `*pos`, which must end by `end`.
bool ReadUvarint(std::string_view data, std::uint64_t* pos, std::uint64_t end, std::uint64_t* v) {
  if (*pos >= end || end > data.size()) return false;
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
  if (count > (header - pos) / kMinSynTermEntryBytes) {
    return vesko::Fail(fmt::format("{} synonym term entries cannot fit in {} bytes", count, header - pos));
  }
  entry->syn_term_map.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t id = 0, len = 0;
    if (!ReadUvarint(mem, &pos, header, &id)) return vesko::Fail(fmt::format("synonym term entry {} has no id", i));
    if (!ReadUvarint(mem, &pos, header, &len)) {
      return vesko::Fail(fmt::format("synonym term entry {} has no length", i));
    }
    if (len == 0) return vesko::Fail("term length is 0");
    if (len > header - pos) return vesko::Fail(fmt::format("synonym term entry {} runs past its thesaurus", i));
    entry->syn_term_map.emplace(static_cast<std::uint32_t>(id), mem.substr(pos, len));
    pos += len;
  }
  return entry;
}

vesko::Result<const SynonymCacheEntry*> SynonymIndexCache::LoadOrCreate(std::uint16_t field_id, std::string_view mem,
                                                                         std::uint64_t fst_offset,
                                                                         std::uint64_t header) {
  {
    std::shared_lock lock(m_);
    if (auto it = cache_.find(field_id); it != cache_.end()) return it->second.get();
  }
  std::unique_lock lock(m_);
  if (auto it = cache_.find(field_id); it != cache_.end()) return it->second.get();
  decodes_.fetch_add(1, std::memory_order_relaxed);
  VESKO_ASSIGN_OR_RETURN(auto entry, ParseThesaurus(mem, fst_offset, header));
  const SynonymCacheEntry* p = entry.get();
  cache_.emplace(field_id, std::move(entry));
  return p;
}

void SynonymIndexCache::Clear() {
  std::unique_lock lock(m_);
  cache_.clear();
}

// ---- Thesaurus ----

Thesaurus::Thesaurus(std::string_view mem, std::string name, std::uint16_t field_id, const SynonymCacheEntry* entry,
                     std::uint64_t limit)
    : mem_(mem), name_(std::move(name)), field_id_(field_id), entry_(entry), limit_(limit) {
  if (fst() != nullptr) reader_.emplace(fst()->GetReader());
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

vesko::Result<std::unique_ptr<v16::SynonymsList>> Thesaurus::SynonymsListFromOffset(
    std::uint64_t offset, const segment::Bitmap* except, std::unique_ptr<v16::SynonymsList> prealloc) {
  auto list = prealloc ? std::move(prealloc) : std::make_unique<v16::SynonymsList>();
  list->Init(mem_, except, syn_term_map());
  VESKO_RETURN_IF_ERROR(list->Read(offset, limit_));
  return list;
}

vesko::Result<std::unique_ptr<segment::SynonymsList>> Thesaurus::SynonymsList(
    std::string_view term, const segment::Bitmap* except, std::unique_ptr<segment::SynonymsList> prealloc) {
  std::unique_ptr<v16::SynonymsList> reuse;
  if (auto* p = dynamic_cast<v16::SynonymsList*>(prealloc.get()); p != nullptr) {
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
  auto list = reuse ? std::move(reuse) : std::make_unique<v16::SynonymsList>();
  list->Init(mem_, except, syn_term_map());
  return std::unique_ptr<segment::SynonymsList>(std::move(list));
}

// ---- Lists and iterators ----

void SynonymsList::Init(std::string_view mem, const segment::Bitmap* except, const SynonymTermMap* map) {
  mem_ = mem;
  synonyms_.Clear();
  has_bitmap_ = false;
  except_ = except;
  map_ = map;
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
  if (auto st = synonyms_.ReadFrom(mem_.substr(pos, n)); !st) {
    return vesko::Fail(vesko::Error::Wrap("error loading roaring bitmap", st.error()));
  }
  has_bitmap_ = true;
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

}  // namespace drux::v16
