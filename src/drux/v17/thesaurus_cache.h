// The per-segment cache of loaded thesauri: each synonym field's transducer
// and synonym-term map, decoded once on first use and kept until the
// segment closes.
#ifndef DRUX_V17_THESAURUS_CACHE_H_
#define DRUX_V17_THESAURUS_CACHE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "drux/v17/writer.h"
#include "tormel/fst.h"

namespace drux::v17 {

// Synonym id to synonym text; the texts view the segment bytes, or the
// entry's own processed copy.
using SynonymTermMap = std::unordered_map<std::uint32_t, std::string_view>;

struct SynonymCacheEntry {
  // The transducer and map bytes when a payload processor made new ones.
  std::string processed_fst;
  std::string processed_map;
  tormel::FST fst;
  SynonymTermMap syn_term_map;
};

class SynonymIndexCache {
 public:
  // The field's entry, decoded from `bytes` (which start at the thesaurus
  // start) on the first call, and the bytes that decoding read (0 when the
  // entry was cached). A failure keeps nothing, so a later call tries again.
  vesko::Result<std::pair<const SynonymCacheEntry*, std::uint64_t>> LoadOrCreate(std::uint16_t field_id,
                                                                                std::string_view bytes,
                                                                                const FileReader& reader);
  void Clear();
  // How many entries were decoded since the segment was made.
  std::uint64_t DecodesForTesting() const { return decodes_.load(std::memory_order_relaxed); }

 private:
  vesko::Result<std::pair<const SynonymCacheEntry*, std::uint64_t>> CreateAndCacheLocked(std::uint16_t field_id,
                                                                                        std::string_view bytes,
                                                                                        const FileReader& reader);

  mutable std::shared_mutex m_;
  std::unordered_map<std::uint16_t, std::unique_ptr<SynonymCacheEntry>> cache_;
  std::atomic<std::uint64_t> decodes_{0};
};

}  // namespace drux::v17

#endif  // DRUX_V17_THESAURUS_CACHE_H_
