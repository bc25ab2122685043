// Tiered merge planning for the segmented index: decides which segments are
// merged together. The planner is a pure function of a list of segment
// descriptions and an options record; it keeps no state and changes nothing.
//
// Segments are sized by their live document count. A budget of how many
// segments the index may keep is derived from a staircase of tiers that grow
// by a fixed factor; while more segments are eligible than the budget allows,
// the best-scoring group of segments (taken in size order from some start
// onward) becomes a merge task. Segments with vector data are also bounded by
// their live file size.
#ifndef KORVI_INDEX_BRENIX_MERGE_PLAN_H_
#define KORVI_INDEX_BRENIX_MERGE_PLAN_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brenix::mergeplan {

// What the planner needs to know of one segment. Results must not change
// during one planning call (the planner asks many times and caches nothing).
// Two segments are the same segment only when they are the same object.
class Segment {
 public:
  virtual ~Segment() = default;
  // Bytes of the segment's file; 0 when there is no file or its size is unknown.
  virtual std::int64_t FileSize() const = 0;
  // Documents in the segment, deleted ones included.
  virtual std::int64_t FullSize() const = 0;
  // Whether the segment holds vector data.
  virtual bool HasVector() const = 0;
  // Identifier, unique within the index.
  virtual std::uint64_t Id() const = 0;
  // FileSize scaled by the live share of documents; 0 when any input is 0.
  virtual std::int64_t LiveFileSize() const = 0;
  // Live (not deleted) documents.
  virtual std::int64_t LiveSize() const = 0;
};

// One merge to perform: the segments (the caller's objects) merged into one.
struct MergeTask {
  std::vector<const Segment*> Segments;
};

struct MergePlan {
  std::vector<MergeTask> Tasks;
};

struct MergePlanOptions;

using CalcBudgetFunc = std::function<int(std::int64_t total_size, std::int64_t first_tier_size,
                                         const MergePlanOptions& options)>;
using ScoreSegmentsFunc =
    std::function<double(std::span<const Segment* const> segments, const MergePlanOptions& options)>;
using LoggerFunc = std::function<void(std::string_view)>;

struct MergePlanOptions {
  // Segments allowed per tier of the budget staircase.
  int MaxSegmentsPerTier = 10;
  // Live documents a merged segment may reach; a segment is only merged while
  // its live size is under half of it.
  std::int64_t MaxSegmentSize = 5'000'000;
  // The same bound in bytes of live file, applied to segments with vector data.
  std::int64_t MaxSegmentFileSize = 4'294'967'296;
  // Factor by which each tier is larger than the one below.
  double TierGrowth = 10.0;
  // Most segments in one merge task.
  int SegmentsPerMergeTask = 10;
  // Smallest live size assumed for a segment when budgeting and scoring.
  std::int64_t FloorSegmentSize = 2'000;
  // Smallest live file size assumed when budgeting in bytes; above 0 it
  // switches the budget to bytes.
  std::int64_t FloorSegmentFileSize = 0;
  // Exponent rewarding merges that drop many deleted documents.
  double ReclaimDeletesWeight = 2.0;
  // Replace the built-in budget and score functions when set.
  CalcBudgetFunc CalcBudget;
  ScoreSegmentsFunc ScoreSegments;
  // Optional log sink; the planner does not call it.
  LoggerFunc Logger;

  std::int64_t RaiseToFloorSegmentSize(std::int64_t size) const {
    return size > FloorSegmentSize ? size : FloorSegmentSize;
  }
  std::int64_t RaiseToFloorSegmentFileSize(std::int64_t size) const {
    return size > FloorSegmentFileSize ? size : FloorSegmentFileSize;
  }
  // Unit of the budget: 1 = live documents, 0 = bytes of live file.
  int BudgetCurrency() const { return FloorSegmentFileSize <= 0 ? 1 : 0; }
};

// The starting point of every index's options; copy before overlaying.
const MergePlanOptions& DefaultPlanOptions();
// What a forced merge uses when its caller gives no options.
const MergePlanOptions& ForcedMergePlanOptions();

// Plans merges over the segments. Fewer than two segments give no plan;
// otherwise a plan (possibly without tasks). Null options mean the defaults.
// The input is neither reordered nor changed. Never fails today; callers
// still handle the error.
vesko::Result<std::optional<MergePlan>> Plan(std::span<const Segment* const> segments,
                                             const MergePlanOptions* options);

// Built-in budget: the number of segments an index of total_size may keep.
int CalcBudget(std::int64_t total_size, std::int64_t first_tier_size, const MergePlanOptions& options);

// Built-in score of a roster; lower is better.
double ScoreSegments(std::span<const Segment* const> segments, const MergePlanOptions& options);

// Fails with "MaxSegmentSize exceeds the size limit" above 2^31 - 1.
vesko::Status ValidateMergePlannerOptions(const MergePlanOptions& options);

}  // namespace brenix::mergeplan

#endif  // KORVI_INDEX_BRENIX_MERGE_PLAN_H_
