// The engine's counters and memory-accounting values, and the per-field
// statistics record of a segment.
#ifndef KORVI_INDEX_BRENIX_STATS_H_
#define KORVI_INDEX_BRENIX_STATS_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "brenix_segment_api/segment.h"

namespace brenix {

// Every counter in reporting order; X(name).
#define BRENIX_STATS_COUNTERS(X)                                                                            \
  X(TotUpdates) X(TotDeletes) X(TotBatches) X(TotBatchesEmpty) X(TotBatchIntroTime) X(MaxBatchIntroTime)    \
  X(CurRootEpoch) X(LastPersistedEpoch) X(LastMergedEpoch) X(TotOnErrors) X(TotAnalysisTime) X(TotIndexTime) \
  X(TotIndexedPlainTextBytes) X(TotBytesReadAtQueryTime) X(TotBytesWrittenAtIndexTime)                       \
  X(TotTermSearchersStarted) X(TotTermSearchersFinished) X(TotKNNSearches) X(TotSynonymSearches)             \
  X(TotEventTriggerStarted) X(TotEventTriggerCompleted) X(TotIntroduceLoop) X(TotIntroduceSegmentBeg)        \
  X(TotIntroduceSegmentEnd) X(TotIntroducePersistBeg) X(TotIntroducePersistEnd) X(TotIntroduceMergeBeg)      \
  X(TotIntroduceMergeEnd) X(TotIntroducedItems) X(TotIntroducedSegmentsBatch) X(TotIntroducedSegmentsMerge)  \
  X(TotPersistLoopBeg) X(TotPersistLoopErr) X(TotPersistLoopProgress) X(TotPersistLoopWait)                  \
  X(TotPersistLoopWaitNotified) X(TotPersistLoopEnd) X(TotPersistedItems) X(TotItemsToPersist)               \
  X(TotPersistedSegments) X(TotMutationsFiltered) X(TotPersisterSlowMergerPause)                             \
  X(TotPersisterSlowMergerResume) X(TotPersisterNapPauseCompleted) X(TotPersisterMergerNapBreak)             \
  X(TotFileMergeLoopBeg) X(TotFileMergeLoopErr) X(TotFileMergeLoopEnd) X(TotFileMergeForceOpsStarted)        \
  X(TotFileMergeForceOpsCompleted) X(TotFileMergePlan) X(TotFileMergePlanErr) X(TotFileMergePlanNone)        \
  X(TotFileMergePlanOk) X(TotFileMergePlanTasks) X(TotFileMergePlanTasksDone) X(TotFileMergePlanTasksErr)    \
  X(TotFileMergePlanTasksSegments) X(TotFileMergePlanTasksSegmentsEmpty) X(TotFileMergeSegmentsEmpty)        \
  X(TotFileMergeSegments) X(TotFileSegmentsAtRoot) X(TotFileMergeWrittenBytes) X(TotFileMergeDruBeg)         \
  X(TotFileMergeDruEnd) X(TotFileMergeDruTime) X(MaxFileMergeDruTime) X(TotFileMergeDruIntroductionTime)     \
  X(MaxFileMergeDruIntroductionTime) X(TotFileMergeIntroductions) X(TotFileMergeIntroductionsDone)           \
  X(TotFileMergeIntroductionsSkipped) X(TotFileMergeIntroductionsObsoleted) X(CurFilesIneligibleForRemoval)  \
  X(TotSnapshotsRemovedFromMetaStore) X(TotMemMergeBeg) X(TotMemMergeErr) X(TotMemMergeDone)                 \
  X(TotMemMergeSegments) X(TotMemMergeDruBeg) X(TotMemMergeDruEnd) X(TotMemMergeDruTime)                     \
  X(MaxMemMergeDruTime) X(TotMemMergeDruIntroductionTime) X(MaxMemMergeDruIntroductionTime)                  \
  X(TotMemMergeIntroductions) X(TotMemMergeIntroductionsDone) X(TotMemMergeIntroductionsSkipped)             \
  X(TotMemMergeIntroductionsObsoleted) X(TotMemorySegmentsAtRoot) X(TotTrainedSamples) X(TotTrainTime)       \
  X(TotTrainFireIndexEventTime) X(TotTrainFireIndexEvents)                                     \
  X(TotFlushedFileBytes) X(TotMergedFileBytes)

// The engine's counters. Each is changed and read atomically on its own
// (relaxed: no counter orders any other memory); a read-out is not a
// consistent picture across counters. Times are nanoseconds.
struct Stats {
#define BRENIX_STATS_FIELD_(name) std::atomic<std::uint64_t> name{0};
  BRENIX_STATS_COUNTERS(BRENIX_STATS_FIELD_)
#undef BRENIX_STATS_FIELD_

  static constexpr std::size_t kCount = 96;

  // counter name -> current value.
  std::map<std::string, std::uint64_t> ToMap() const;
  // A JSON object with one member per counter.
  nlohmann::json ToJSON() const;
};

inline void Add(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  counter.fetch_add(n, std::memory_order_relaxed);
}
// A duration as the counters keep it: whole nanoseconds, never negative.
inline std::uint64_t Nanos(std::chrono::nanoseconds d) {
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
}
inline void Inc(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }
inline void Set(std::atomic<std::uint64_t>& counter, std::uint64_t v) {
  counter.store(v, std::memory_order_relaxed);
}
inline std::uint64_t Get(const std::atomic<std::uint64_t>& counter) {
  return counter.load(std::memory_order_relaxed);
}
// Raises `counter` to `v` when it is smaller.
void StoreMax(std::atomic<std::uint64_t>& counter, std::uint64_t v);

// Memory accounting of the engine.
struct InternalStats {
  std::atomic<std::uint64_t> persistEpoch{0};
  std::atomic<std::uint64_t> persistSnapshotSize{0};
  std::atomic<std::uint64_t> mergeEpoch{0};
  std::atomic<std::uint64_t> mergeSnapshotSize{0};
  std::atomic<std::uint64_t> newSegBufBytesAdded{0};
  std::atomic<std::uint64_t> newSegBufBytesRemoved{0};
  std::atomic<std::uint64_t> analysisBytesAdded{0};
  std::atomic<std::uint64_t> analysisBytesRemoved{0};
};

// statistic name -> field name -> value, filled by segments that can report
// field statistics. Internally locked: segment snapshots of several epochs
// share one record.
class FieldStats final : public segment::FieldStats {
 public:
  void Store(std::string_view stat_name, std::string_view field_name, std::uint64_t value) override;
  // Adds every value of `other` (a missing entry counts as 0).
  void Aggregate(const segment::FieldStats& other) override;
  std::map<std::string, std::map<std::string, std::uint64_t>> Fetch() const override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, std::uint64_t>> values_;
};

}  // namespace brenix

#endif  // KORVI_INDEX_BRENIX_STATS_H_
