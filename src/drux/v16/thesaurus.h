// Reading the thesauri of a version 16 synonym section: the region of one
// synonym field is its synonyms lists, a transducer from each defined term
// to its list, a synonym-term map (a count and the entries) and a field
// header naming the transducer's offset.
#ifndef DRUX_V16_THESAURUS_H_
#define DRUX_V16_THESAURUS_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "brenix_segment_api/segment.h"
#include "drux/common/bitmap64.h"
#include "tormel/fst.h"

namespace drux::v16 {

// Synonym id to synonym text; the texts view the segment's bytes.
using SynonymTermMap = std::unordered_map<std::uint32_t, std::string_view>;

struct SynonymCacheEntry {
  // Absent for a thesaurus without any synonym, as earlier software wrote
  // it: such a thesaurus answers as empty.
  std::optional<tormel::FST> fst;
  SynonymTermMap syn_term_map;
};

// Parses the thesaurus whose transducer length lies at `fst_offset` of
// `mem`; `header` is the offset of its field header, which bounds it.
vesko::Result<std::unique_ptr<SynonymCacheEntry>> ParseThesaurus(std::string_view mem, std::uint64_t fst_offset,
                                                                 std::uint64_t header);

// One segment's parsed thesauri, by field number, kept until the segment
// closes. Lookups share a read lock; a miss parses under the write lock
// after looking again, so a thesaurus is parsed once.
class SynonymIndexCache {
 public:
  vesko::Result<const SynonymCacheEntry*> LoadOrCreate(std::uint16_t field_id, std::string_view mem,
                                                       std::uint64_t fst_offset, std::uint64_t header);
  void Clear();
  std::uint64_t DecodesForTesting() const { return decodes_.load(std::memory_order_relaxed); }
  std::size_t SizeForTesting() const {
    std::shared_lock lock(m_);
    return cache_.size();
  }

 private:
  mutable std::shared_mutex m_;
  std::unordered_map<std::uint16_t, std::unique_ptr<SynonymCacheEntry>> cache_;
  std::atomic<std::uint64_t> decodes_{0};
};

class Synonym final : public segment::Synonym {
 public:
  std::uint32_t Number() const override { return doc_num_; }
  std::size_t Size() const override { return sizeof(Synonym) + sizeof(void*) + term_.size(); }
  std::string_view Term() const override { return term_; }

 private:
  friend class SynonymsIterator;
  std::string term_;
  std::uint32_t doc_num_ = 0;
};

class SynonymsIterator final : public segment::SynonymsIterator {
 public:
  // The next synonym of a document not excluded; null at the end. The
  // object returned is overwritten by the next call.
  vesko::Result<const segment::Synonym*> Next() override;
  std::size_t Size() const override {
    return sizeof(SynonymsIterator) + sizeof(Synonym) + 2 * sizeof(void*) + next_.term_.size();
  }

 private:
  friend class SynonymsList;
  const segment::Bitmap* except_ = nullptr;
  common::Bitmap64::Iterator actual_;
  const SynonymTermMap* map_ = nullptr;
  Synonym next_;
};

// The (synonym id << 32 | document) pairs of one term.
class SynonymsList final : public segment::SynonymsList {
 public:
  std::unique_ptr<segment::SynonymsIterator> Iterator(std::unique_ptr<segment::SynonymsIterator> prealloc) override;
  std::size_t Size() const override;

  // Empties the list and sets what it reads with.
  void Init(std::string_view mem, const segment::Bitmap* except, const SynonymTermMap* map);
  // Reads the list whose length lies at `offset`; it must end by `limit`.
  vesko::Status Read(std::uint64_t offset, std::uint64_t limit);

 private:
  std::string_view mem_;
  common::Bitmap64 synonyms_;
  bool has_bitmap_ = false;
  const segment::Bitmap* except_ = nullptr;
  const SynonymTermMap* map_ = nullptr;
};

class Thesaurus final : public segment::Thesaurus {
 public:
  // `entry` null: the empty thesaurus. `limit` bounds its lists (the
  // transducer's offset).
  Thesaurus(std::string_view mem, std::string name, std::uint16_t field_id, const SynonymCacheEntry* entry,
            std::uint64_t limit);

  std::unique_ptr<segment::ThesaurusIterator> AutomatonIterator(const segment::Automaton* automaton,
                                                                const std::string* start_key_inclusive,
                                                                const std::string* end_key_exclusive) override;
  vesko::Result<bool> Contains(std::string_view term) override;
  vesko::Result<std::unique_ptr<segment::SynonymsList>> SynonymsList(
      std::string_view term, const segment::Bitmap* except, std::unique_ptr<segment::SynonymsList> prealloc) override;
  // The list at `offset` (a transducer value).
  vesko::Result<std::unique_ptr<v16::SynonymsList>> SynonymsListFromOffset(std::uint64_t offset,
                                                                           const segment::Bitmap* except,
                                                                           std::unique_ptr<v16::SynonymsList> prealloc);

  const tormel::FST* fst() const { return entry_ == nullptr || !entry_->fst ? nullptr : &*entry_->fst; }
  const SynonymTermMap* syn_term_map() const { return entry_ == nullptr ? nullptr : &entry_->syn_term_map; }
  const std::string& name() const { return name_; }
  std::uint16_t field_id() const { return field_id_; }

 private:
  std::string_view mem_;
  std::string name_;
  std::uint16_t field_id_;
  const SynonymCacheEntry* entry_;
  std::uint64_t limit_;
  std::optional<tormel::Reader> reader_;
};

}  // namespace drux::v16

#endif  // DRUX_V16_THESAURUS_H_
