// The merger: a background task of an index on disk that keeps the number
// of segment files in check. After each durable change it plans tiered
// merges over the file segments of the root, writes every merged segment as
// a new file and hands the results to the introducer in one introduction.
// It also serves forced merges.
#ifndef KORVI_INDEX_BRENIX_MERGER_H_
#define KORVI_INDEX_BRENIX_MERGER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include <nlohmann/json_fwd.hpp>

#include "base/cancel.h"
#include "base/error.h"
#include "korvi/index/brenix/merge_plan.h"

namespace brenix {

class Brenix;
class IndexSnapshot;

// Plans one merge pass in place of the planner: given the snapshot and a
// planner description of each of its segments (in snapshot order, valid for
// the call), returns the plan (whose tasks name some of those descriptions)
// or none.
using MergePlanFunc = std::function<vesko::Result<std::optional<mergeplan::MergePlan>>(
    const IndexSnapshot& snapshot, std::span<const mergeplan::Segment* const> segments)>;

// One merge request served by the merger loop.
struct MergeRequest {
  // Cancelling it stops the merges of this request.
  vesko::CancelToken ctx;
  // None: the planner's defaults.
  std::optional<mergeplan::MergePlanOptions> options;
  // When set, replaces the planner for this request.
  MergePlanFunc plan;
  // When set, receives the outcome of the request once; the request is then
  // dropped whether it succeeded or not.
  std::function<void(const vesko::Status&)> on_done;
};

class Merger {
 public:
  explicit Merger(Brenix& engine);
  // Stops the task if it runs.
  ~Merger();
  Merger(const Merger&) = delete;
  Merger& operator=(const Merger&) = delete;

  // Starts the merger task.
  void Start();
  // Waits for the task to end; the engine's close token must already be
  // cancelled.
  void Join();

  // Asks for one merge pass with `options` (null: the forced-merge
  // defaults) and waits until a pass succeeded, the context was cancelled
  // or the engine closed. Only a successful pass returns success; otherwise
  // the error is "force merge already in progress" (another call waits),
  // the options' validation error, "index closed", or the context's error.
  vesko::Status ForceMerge(const vesko::CancelToken& ctx, const mergeplan::MergePlanOptions* options);
  // Queues `request` (one waits at a time: a later one waits for the slot)
  // without waiting for its pass; the request's on_done tells the outcome.
  // Fails with "index closed" when the engine closes first, or when the
  // merger does not run.
  vesko::Status Submit(MergeRequest request);

 private:
  struct State;
  Brenix& engine_;
  std::unique_ptr<State> state_;
};

// The index's merge-plan options: the defaults with FloorSegmentFileSize set
// to `max_size_in_memory_merge_per_worker`, overlaid with the value under
// "brenixMergePlanOptions" of the engine options when present, then
// validated.
vesko::Result<mergeplan::MergePlanOptions> ParseMergePlannerOptions(const nlohmann::json& config,
                                                                    std::int64_t max_size_in_memory_merge_per_worker);

}  // namespace brenix

#endif  // KORVI_INDEX_BRENIX_MERGER_H_
