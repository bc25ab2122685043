/*
 * Defines the sentinel error for a closing index and turns the live counters of Stats into a map
 * of names to values. StatsMap walks a fixed list of counters, so a counter added to the struct is
 * reported only once it is listed here too.
 */
#include "brenix_segment_api/segment.h"

namespace segment {

const vesko::Error ErrIndexClosed = vesko::Error::Sentinel("index closed");

std::map<std::string, std::uint64_t> Stats::StatsMap() const {
  std::map<std::string, std::uint64_t> m;
  // Relaxed loads make each value whole but promise no order between counters. A map taken while
  // other threads count may mix moments, so its entries need not add up.
  auto put = [&m](const char* name, const std::atomic<std::uint64_t>& c) {
    m.emplace(name, c.load(std::memory_order_relaxed));
  };
// The stringized argument is both the field read and the map key, so renaming a field also renames
// the reported statistic.
#define VESKO_STAT(name) put(#name, name)
  VESKO_STAT(TotNewRootDocsProcessed);
  VESKO_STAT(TotNewDocsProcessed);
  VESKO_STAT(TotNewDocsIndexed);
  VESKO_STAT(TotNewDocsDropped);
  VESKO_STAT(TotNewVectorsProcessed);
  VESKO_STAT(TotPersistBeg);
  VESKO_STAT(TotPersistEnd);
  VESKO_STAT(TotPersistErr);
  VESKO_STAT(TotMergesBeg);
  VESKO_STAT(TotMergesEnd);
  VESKO_STAT(TotMergesErrors);
  VESKO_STAT(TotMergeInputSegments);
  VESKO_STAT(TotMergeOutputDocs);
  VESKO_STAT(TotMergeDroppedDocs);
  VESKO_STAT(TotVecSectionMergesBegin);
  VESKO_STAT(TotVecSectionMergesEnd);
  VESKO_STAT(TotVecSectionMergeErr);
  VESKO_STAT(TotVecSectionMergeTime);
  VESKO_STAT(TotVecSectionVecsReconstructed);
  VESKO_STAT(TotVecSectionIVFIndexesCreated);
  VESKO_STAT(TotVecSectionFlatIndexesCreated);
  VESKO_STAT(TotVecSectionTrainingTime);
  VESKO_STAT(TotVecSectionFastMerges);
  VESKO_STAT(TotVecSectionFastMergeErrs);
  VESKO_STAT(TotVecSectionNaiveMerges);
  VESKO_STAT(TotVecSectionMetadataBytesWritten);
  VESKO_STAT(TotVecSectionFloatIndexBytesWritten);
  VESKO_STAT(TotVecSectionVecsDeleted);
  VESKO_STAT(TotVecSectionFieldsIndexed);
  VESKO_STAT(TotVecSectionTrainOps);
  VESKO_STAT(TotVecSectionIndexWriteTime);
  VESKO_STAT(TotVecSectionVecsProcessedTime);
  VESKO_STAT(TotVecSectionTrainingPhaseVecsProcessedTime);
  VESKO_STAT(TotVecSectionTrainingPhaseTrainingTime);
  VESKO_STAT(TotOpenBeg);
  VESKO_STAT(TotOpenEnd);
  VESKO_STAT(TotOpenErrors);
  VESKO_STAT(TotSegmentsClosed);
#undef VESKO_STAT
  return m;
}

}  // namespace segment
