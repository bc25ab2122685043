// Reading the thesauri of a version 16 synonym section: the region of one
// synonym field is its synonyms lists, a transducer from each defined term
// to its list, a synonym-term map (a count and the entries) and a field
// header naming the transducer's offset.
#ifndef DRUX_V16_THESAURUS_H_
#define DRUX_V16_THESAURUS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "brenix_segment_api/segment.h"
#include "drux/common/thesaurus.h"
#include "tormel/fst.h"

namespace drux::v16 {

using common::Synonym;
using common::SynonymsIterator;
using common::SynonymTermMap;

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

// One segment's parsed thesauri, by field number.
using SynonymIndexCache = common::ThesaurusCache<SynonymCacheEntry>;

// The (synonym id << 32 | document) pairs of one term.
class SynonymsList final : public common::SynonymsListBase {
 public:
  // Empties the list and sets what it reads with.
  void Init(std::string_view mem, const segment::Bitmap* except, const SynonymTermMap* map);
  // Reads the list whose length lies at `offset`; it must end by `limit`.
  vesko::Status Read(std::uint64_t offset, std::uint64_t limit);

 private:
  std::string_view mem_;
};

class Thesaurus final : public common::ThesaurusBase<Thesaurus, SynonymsList> {
 public:
  // `entry` null: the empty thesaurus. `limit` bounds its lists (the
  // transducer's offset).
  Thesaurus(std::string_view mem, std::string name, std::uint16_t field_id, const SynonymCacheEntry* entry,
            std::uint64_t limit);

  // The list at `offset` (a transducer value).
  vesko::Result<std::unique_ptr<v16::SynonymsList>> SynonymsListFromOffset(std::uint64_t offset,
                                                                           const segment::Bitmap* except,
                                                                           std::unique_ptr<v16::SynonymsList> prealloc);
  std::unique_ptr<v16::SynonymsList> NewEmptyList(std::unique_ptr<v16::SynonymsList> reuse,
                                                  const segment::Bitmap* except) const;

 private:
  std::string_view mem_;
  std::uint64_t limit_;
};

}  // namespace drux::v16

#endif  // DRUX_V16_THESAURUS_H_
