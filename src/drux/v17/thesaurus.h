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
#include "drux/common/thesaurus.h"
#include "drux/v17/thesaurus_cache.h"
#include "tormel/fst.h"

namespace drux::v17 {

class SegmentBase;

using common::Synonym;
using common::SynonymsIterator;

// The synonym values of one term, read from the segment's bytes through
// its file's processor.
class SynonymsList final : public common::SynonymsListBase {
 public:
  // Empties the list (which then yields nothing) and sets what it reads with.
  void Init(const SegmentBase* sb, const segment::Bitmap* except, const SynonymTermMap* map);
  // Reads the bitmap written at `offset` of the segment's data.
  vesko::Status Read(std::uint64_t offset);
  std::uint64_t bytes_read() const { return bytes_read_; }

 private:
  const SegmentBase* sb_ = nullptr;
  std::uint64_t offset_ = 0;
  std::string processed_;
  std::uint64_t bytes_read_ = 0;
};

class Thesaurus final : public common::ThesaurusBase<Thesaurus, SynonymsList> {
 public:
  // `entry` null: the empty thesaurus of a field without one.
  Thesaurus(const SegmentBase* sb, std::string name, std::uint16_t field_id, const SynonymCacheEntry* entry);

  // The list of the bitmap at `offset` (a transducer value).
  vesko::Result<std::unique_ptr<v17::SynonymsList>> SynonymsListFromOffset(std::uint64_t offset,
                                                                           const segment::Bitmap* except,
                                                                           std::unique_ptr<v17::SynonymsList> prealloc);
  std::unique_ptr<v17::SynonymsList> NewEmptyList(std::unique_ptr<v17::SynonymsList> reuse,
                                                  const segment::Bitmap* except) const;

  std::uint64_t BytesRead() const { return bytes_read_; }
  void AddBytesRead(std::uint64_t n) { bytes_read_ += n; }

 private:
  const SegmentBase* sb_;
  std::uint64_t bytes_read_ = 0;
};

}  // namespace drux::v17

#endif  // DRUX_V17_THESAURUS_H_
