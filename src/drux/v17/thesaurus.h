// Reading the thesauri of the synonym section: lookups of a term's synonyms,
// membership, and walks over a thesaurus's terms.
#ifndef DRUX_V17_THESAURUS_H_
#define DRUX_V17_THESAURUS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "brenix_segment_api/segment.h"
#include "drux/common/bitmap64.h"
#include "drux/v17/thesaurus_cache.h"
#include "tormel/fst.h"

namespace drux::v17 {

class SegmentBase;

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

class SynonymsList;

class SynonymsIterator final : public segment::SynonymsIterator {
 public:
  // The synonym defined by the next document not excluded; null at the end.
  // The object returned is overwritten by the next call.
  vesko::Result<const segment::Synonym*> Next() override;
  std::size_t Size() const override { return sizeof(SynonymsIterator) + sizeof(void*) + next_.Size(); }

 private:
  friend class SynonymsList;
  const SynonymsList* list_ = nullptr;
  const segment::Bitmap* except_ = nullptr;
  common::Bitmap64::Iterator actual_;
  const SynonymTermMap* map_ = nullptr;
  Synonym next_;
};

// The synonym values of one term: synonym id in the upper 32 bits, defining
// document in the lower 32.
class SynonymsList final : public segment::SynonymsList {
 public:
  std::unique_ptr<segment::SynonymsIterator> Iterator(std::unique_ptr<segment::SynonymsIterator> prealloc) override;
  std::size_t Size() const override;

  // Empties the list (which then yields nothing) and sets what it reads with.
  void Init(const SegmentBase* sb, const segment::Bitmap* except, const SynonymTermMap* map);
  // Reads the bitmap written at `offset` of the segment's data.
  vesko::Status Read(std::uint64_t offset);
  std::uint64_t bytes_read() const { return bytes_read_; }
  const common::Bitmap64& synonyms() const { return synonyms_; }

 private:
  const SegmentBase* sb_ = nullptr;
  std::uint64_t offset_ = 0;
  common::Bitmap64 synonyms_;
  bool has_bitmap_ = false;
  const segment::Bitmap* except_ = nullptr;
  const SynonymTermMap* map_ = nullptr;
  std::string processed_;
  std::uint64_t bytes_read_ = 0;
};

class Thesaurus final : public segment::Thesaurus {
 public:
  // `entry` null: the empty thesaurus of a field without one.
  Thesaurus(const SegmentBase* sb, std::string name, std::uint16_t field_id, const SynonymCacheEntry* entry);

  std::unique_ptr<segment::ThesaurusIterator> AutomatonIterator(const segment::Automaton* automaton,
                                                                const std::string* start_key_inclusive,
                                                                const std::string* end_key_exclusive) override;
  vesko::Result<bool> Contains(std::string_view term) override;
  vesko::Result<std::unique_ptr<segment::SynonymsList>> SynonymsList(
      std::string_view term, const segment::Bitmap* except, std::unique_ptr<segment::SynonymsList> prealloc) override;
  // The list of the bitmap at `offset` (a transducer value).
  vesko::Result<std::unique_ptr<v17::SynonymsList>> SynonymsListFromOffset(std::uint64_t offset,
                                                                           const segment::Bitmap* except,
                                                                           std::unique_ptr<v17::SynonymsList> prealloc);

  const tormel::FST* fst() const { return entry_ == nullptr ? nullptr : &entry_->fst; }
  const SynonymTermMap* syn_term_map() const { return entry_ == nullptr ? nullptr : &entry_->syn_term_map; }
  const std::string& name() const { return name_; }
  std::uint64_t BytesRead() const { return bytes_read_; }
  void AddBytesRead(std::uint64_t n) { bytes_read_ += n; }

 private:
  const SegmentBase* sb_;
  std::string name_;
  std::uint16_t field_id_;
  const SynonymCacheEntry* entry_;
  std::optional<tormel::Reader> reader_;
  std::uint64_t bytes_read_ = 0;
};

}  // namespace drux::v17

#endif  // DRUX_V17_THESAURUS_H_
