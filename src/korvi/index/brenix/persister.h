// Settings of the persister, the task that writes in-memory segments to
// files and records each persisted snapshot in the root file.
#ifndef KORVI_INDEX_BRENIX_PERSISTER_H_
#define KORVI_INDEX_BRENIX_PERSISTER_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace brenix {

struct PersisterOptions {
  // Length of a nap in milliseconds; 0 or less disables napping.
  std::int64_t PersisterNapTimeMSec = 0;
  // Napping only with fewer files than this; with more, old data is purged
  // first, and with at least this many the persister waits for a lagging
  // merger (0 or less disables the wait).
  std::int64_t PersisterNapUnderNumFiles = 1000;
  // The in-memory merge is tried only while fewer event callbacks run.
  std::uint64_t MemoryPressurePauseThreshold = std::numeric_limits<std::uint64_t>::max();
  // In-memory merges that may run at once.
  std::int64_t NumPersisterWorkers = 1;
  // Bytes at which one in-memory merge batch is closed.
  std::int64_t MaxSizeInMemoryMergePerWorker = 0;
};

// The defaults overlaid with the value under "brenixPersisterOptions" of the
// engine options (members by field name, any letter case; unknown members
// ignored), then validated.
vesko::Result<PersisterOptions> ParsePersisterOptions(const nlohmann::json& config);
vesko::Status ValidatePersisterOptions(const PersisterOptions& options);

// Groups in-memory segments (by their sizes, in order) into in-memory merge
// batches: one batch of all with one worker and no size limit; otherwise a
// batch closes once its size reaches the limit and it holds two segments.
std::vector<std::vector<std::size_t>> InMemoryMergeBatches(const std::vector<std::uint64_t>& sizes,
                                                           const PersisterOptions& options);

}  // namespace brenix

#endif  // KORVI_INDEX_BRENIX_PERSISTER_H_
