// The records by which batches, the persister and the mergers hand changes
// to the introducer, and the one-shot completions their senders wait on.
#ifndef KORVI_INDEX_BRENIX_INTRODUCER_H_
#define KORVI_INDEX_BRENIX_INTRODUCER_H_

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "brenix_segment_api/segment.h"
#include "korvi/index/brenix/plugin.h"
#include "korvi/index/brenix/snapshot.h"
#include "korvi_index_api/batch.h"

namespace brenix {

// A result delivered once, by the task that does the work, or failed by the
// engine when it closes or the task dies; the first value set wins.
template <class T>
class Completion {
 public:
  // True when this call set the value.
  bool Set(vesko::Result<T> value) {
    {
      std::lock_guard lock(mu_);
      if (value_) return false;
      value_.emplace(std::move(value));
    }
    cv_.notify_all();
    return true;
  }
  vesko::Result<T> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
  }
  bool Done() {
    std::lock_guard lock(mu_);
    return value_.has_value();
  }
  // The value, or nothing when none came within `d`.
  std::optional<vesko::Result<T>> WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, d, [&] { return value_.has_value(); })) return std::nullopt;
    return *value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<vesko::Result<T>> value_;
};

using StatusCompletion = Completion<void>;

// A batch's change: at most one new segment, the deletions computed ahead
// against the root the batch saw, and its internal value changes.
struct SegmentIntroduction {
  std::uint64_t id = 0;
  SegmentPtr data;  // null without documents to index
  // segment id -> local numbers of the batch's ids in that segment.
  std::unordered_map<std::uint64_t, segment::Bitmap> obsoletes;
  std::vector<std::string> ids;  // every id of the batch, updated or deleted
  // Internal key -> value; no value deletes the key. Points into the batch,
  // which outlives the introduction.
  const std::unordered_map<std::string, std::optional<std::string>>* internal = nullptr;
  std::shared_ptr<StatusCompletion> applied = std::make_shared<StatusCompletion>();
  // Null when the batch does not wait for persistence.
  std::shared_ptr<StatusCompletion> persisted;
  korvi::BatchCallback persisted_callback;
};

// File-backed replacements for in-memory segments.
struct PersistIntroduction {
  // segment id -> the persisted form of that segment (with one reference,
  // handed to the snapshots). Entries whose segment left the root are left
  // here, for the sender.
  std::unordered_map<std::uint64_t, SegmentPtr> persisted;
  // The epoch of the snapshot whose record names these files.
  std::uint64_t record_epoch = 0;
  // Set by the introducer when the root it replaced was that very snapshot
  // and every segment found its file: the new root then holds exactly what
  // the record holds, and is durable once the record is. 0 otherwise.
  std::uint64_t same_content_epoch = 0;
  std::shared_ptr<StatusCompletion> applied = std::make_shared<StatusCompletion>();
};

struct MergedSegmentHistory {
  std::size_t batch_id = 0;  // the result segment this input went into
  std::vector<std::uint64_t> old_new_doc_ids;  // old local number -> new number
  SegmentSnapshotPtr old_segment;  // the input as it was when the merge began
};

struct MergeTaskIntroStatus {
  // The root the merge installed, with one reference for the receiver.
  IndexSnapshotPtr index_snapshot;
  std::vector<bool> skipped;  // per result: not introduced
};

struct SegmentMerge {
  std::vector<std::uint64_t> new_segment_ids;
  std::vector<SegmentPtr> new_segments;  // an entry may be null
  std::unordered_map<std::uint64_t, MergedSegmentHistory> merged_seg_history;
  std::shared_ptr<Completion<MergeTaskIntroStatus>> notify = std::make_shared<Completion<MergeTaskIntroStatus>>();
  std::uint32_t mmaped = 1;
  bool file_merge = true;  // file merge by the merger, else an in-memory merge
};

}  // namespace brenix

#endif  // KORVI_INDEX_BRENIX_INTRODUCER_H_
