// The per-segment cache of loaded thesauri: each synonym field's transducer
// and synonym-term map, decoded once on first use and kept until the
// segment closes.
#ifndef DRUX_V17_THESAURUS_CACHE_H_
#define DRUX_V17_THESAURUS_CACHE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "drux/common/thesaurus.h"
#include "drux/v17/writer.h"
#include "tormel/fst.h"

namespace drux::v17 {

using common::SynonymTermMap;

struct SynonymCacheEntry {
  // The transducer and map bytes when a payload processor made new ones.
  std::string processed_fst;
  std::string processed_map;
  tormel::FST fst;
  SynonymTermMap syn_term_map;
};

// Parses the thesaurus whose bytes start `bytes`: the transducer (length
// and bytes), the synonym-term map's entry count and byte length, the map;
// blocks pass through `reader`'s processor. Returns the entry and the bytes
// read.
vesko::Result<common::ThesaurusCache<SynonymCacheEntry>::Parsed> ParseThesaurus(std::string_view bytes,
                                                                                const FileReader& reader);

// The per-segment cache of parsed thesauri.
class SynonymIndexCache : public common::ThesaurusCache<SynonymCacheEntry> {
 public:
  // The field's entry, parsed from `bytes` (which start at the thesaurus
  // start) on the first call, and the bytes that parse read (0 when the
  // entry was cached).
  vesko::Result<std::pair<const SynonymCacheEntry*, std::uint64_t>> LoadOrCreate(std::uint16_t field_id,
                                                                                std::string_view bytes,
                                                                                const FileReader& reader) {
    return ThesaurusCache::LoadOrCreate(field_id, [&] { return ParseThesaurus(bytes, reader); });
  }
};

}  // namespace drux::v17

#endif  // DRUX_V17_THESAURUS_CACHE_H_
