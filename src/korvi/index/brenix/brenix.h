// The segmented index engine: write batches become immutable in-memory
// segments, one introducer thread installs every change as a new
// reference-counted snapshot with the next epoch, and readers search the
// snapshot they took while writers go on.
#ifndef KORVI_INDEX_BRENIX_BRENIX_H_
#define KORVI_INDEX_BRENIX_BRENIX_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/cancel.h"
#include "base/error.h"
#include "base/rfc3339.h"
#include "korvi/index/brenix/introducer.h"
#include "korvi/index/brenix/merge_plan.h"
#include "korvi/index/brenix/merger.h"
#include "korvi/index/brenix/persister.h"
#include "korvi/index/brenix/plugin.h"
#include "korvi/index/brenix/root_file.h"
#include "korvi/index/brenix/snapshot.h"
#include "korvi/index/brenix/stats.h"
#include "korvi/util/file_hooks.h"
#include "korvi_index_api/analysis_queue.h"
#include "korvi_index_api/batch.h"
#include "korvi_index_api/index.h"

namespace brenix {

class Brenix;

enum class EventKind : int {
  kCloseBegin = 0,
  kCloseDone = 1,
  kMergerPassDone = 2,
  kPersisterPassDone = 3,
  kBatchBegin = 4,
  kBatchDone = 5,
  kMergeTaskIntroBegin = 6,
  kMergeTaskIntroDone = 7,
  kMergeCheck = 8,
  kIndexBegin = 9,
  kPurgeCheck = 10,
};

struct Event {
  EventKind Kind;
  brenix::Brenix* Engine;  // the engine that fired the event
  std::chrono::nanoseconds Duration{0};
};

// Returns false to skip the checked step (merge check, purge check); the
// result of other kinds is ignored.
using EventCallback = std::function<bool(const Event&)>;
// Called on the failing background thread with the error and the index path.
using AsyncErrorCallback = std::function<void(const vesko::Error& err, std::string_view path)>;

// Process-wide name registries, filled at start-up; a second registration of
// a name replaces the first.
void RegisterEventCallback(std::string_view name, EventCallback callback);
void RegisterAsyncErrorCallback(std::string_view name, AsyncErrorCallback callback);
EventCallback EventCallbackByName(std::string_view name);
AsyncErrorCallback AsyncErrorCallbackByName(std::string_view name);

// The kinds of background errors; receivers recognise them with Error::Is.
extern const vesko::Error ErrAsyncPanic;  // "async panic error"
extern const vesko::Error ErrPersist;     // "persist error"
extern const vesko::Error ErrCleanup;     // "cleanup error"
// "index is read only"
extern const vesko::Error ErrReadOnly;
// "damaged index": opening found the newest snapshot record unloadable (a
// segment file damaged, missing or not the one the record names). The
// index then opens only in repair mode (option "repair").
extern const vesko::Error ErrDamagedIndex;
// A root file record holds values that no intact file of the index fits (a
// document count or size that is not the file's, a checksum that no file
// has): the root file is damaged, not the segment file.
extern const vesko::Error ErrDamagedRootRecord;

// What opening in repair mode rolled back.
struct RepairReport {
  enum class Outcome {
    // Opened at an older record: a state the index had, with fewer
    // documents.
    kRolledBack,
    // No older state could be opened: the newest record without its
    // damaged segments, whose documents are lost, and with what their
    // batches deleted in the other segments undone. (A deleted document
    // that a merge has since left out of its file, or whose segment was
    // emptied and removed, cannot come back.)
    kSegmentsDropped,
    // The root file was damaged, not a segment file: the newest record's
    // values did not fit the intact files it names. That record, with each
    // file's own identity, was written into a fresh root file; the damaged
    // one is in quarantine. No document is given up.
    kRootFileReplaced,
  };
  Outcome outcome = Outcome::kRolledBack;
  // The epochs of the records given up, newest first (0 for a record whose
  // key could not be read).
  std::vector<std::uint64_t> rolled_back;
  // The record the index opened at: an older one, or, when no older one
  // loads, the newest without the segments that failed (then not among
  // `rolled_back`).
  std::uint64_t restored_epoch = 0;
  // Live documents given up: those of the newest record beyond the
  // restored one's, or those of the dropped segments; none when the
  // record's counts are not known.
  std::optional<std::uint64_t> documents_lost;
  // The segment files found at fault, and every file moved, with its new
  // path.
  std::vector<std::string> damaged_files;
  std::vector<std::string> quarantined;
  std::string quarantine_dir;
  // Why the newest record could not be loaded.
  std::string cause;
  // kSegmentsDropped: the documents of the other segments that are live
  // again; the lost batches' deletions that cannot be undone, since no
  // file holds the deleted documents any more (a merge left them out, or
  // their segment emptied and left), with the first of their ids; and
  // whether the record cannot tell all of that (a record written before
  // deletions' batches, or what merges purged, were recorded), so that
  // one of the lost batches' deletions may have stayed.
  std::uint64_t deletions_undone = 0;
  PurgedDeletions deletions_not_undone;
  bool deletions_unknown = false;
};

// A background task's error: "source: %s, %v: %s" (source, kind, message),
// whose cause chain holds the kind.
vesko::Error BrenixError(std::string_view source, const vesko::Error& kind, std::string_view message);

// Files in the index directory (subdirectories excluded), their total bytes
// and the bytes of the files whose full path is in `root_paths` (all of them
// when null). Zeros for an empty path or a directory that cannot be listed.
std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> DiskFileStats(const std::string& path,
                                                                      const std::set<std::string>* root_paths);

// The count of DiskFileStats alone: the regular files of the directory
// (through symbolic links). The kinds come with the names, so only a link
// or an entry of unknown kind costs a stat. 0 for an empty path or a
// directory that cannot be listed.
std::uint64_t CountDiskFiles(const std::string& path);

// Calls `fn` with the name and kind (a dirent d_type) of each entry of the
// directory but "." and "..", listed with one open and its reads. Returns
// the error of the open (then `opened` is false) or of a read.
std::error_code ForEachDirectoryEntry(const std::string& path,
                                      const std::function<void(std::string_view name, unsigned char kind)>& fn,
                                      bool& opened);

// A request to be told once the persister has made an epoch durable (the
// merger waits on these between passes).
struct EpochWatcher {
  std::uint64_t epoch = 0;
  // Called once, on the persister's thread (or by Close), when every epoch
  // up to `epoch` is durable or the engine stops.
  std::function<void()> notify;
};

class Merger;

// Time-spaced retention picks: at most `n` snapshots of `live` (newest
// first) spaced at least `interval` apart, from the oldest on.
std::map<std::uint64_t, vesko::TimePoint> GetTimeSeriesSnapshots(int n, std::chrono::nanoseconds interval,
                                                                  const std::vector<SnapshotMetaData>& live);
// The protected snapshots as a list, newest first.
std::vector<SnapshotMetaData> NewCheckPoints(const std::map<std::uint64_t, vesko::TimePoint>& protected_snapshots);

class Brenix final : public korvi::Index,
                     public korvi::EventIndex,
                     public korvi::TrainableIndex,
                     public korvi::UpdateIndex,
                     public korvi::CopyIndex,
                     public korvi::IndexFileCopyable,
                     public korvi::IndexWithCallbacks,
                     public segment::StatsReporter {
 public:
  // Parses the options; touches no file. `queue` may be null, in which case
  // documents are analysed on the batch's own thread.
  static vesko::Result<std::unique_ptr<Brenix>> New(std::string_view store_name, const nlohmann::json& options,
                                                     korvi::AnalysisQueue* queue);
  // Closes the engine if open and drops its reference on the root. Readers
  // taken earlier stay valid until they are closed.
  ~Brenix() override;

  // --- korvi::Index ---
  vesko::Status Open() override;
  vesko::Status Close() override;
  vesko::Status Batch(korvi::Batch& batch) override;
  vesko::Status Update(std::shared_ptr<korvi::Document> document) override;
  vesko::Status Delete(std::string_view id) override;
  vesko::Status SetInternal(std::string_view key, std::string_view value) override;
  vesko::Status DeleteInternal(std::string_view key) override;
  vesko::Result<std::unique_ptr<korvi::IndexReader>> Reader() override;
  // Null after Close of an engine with a root file (an engine in memory
  // keeps its root and keeps answering).
  nlohmann::json StatsMap() override;

  void FireIndexEvent() override;
  vesko::Status Train(korvi::Batch& batch) override;

  // --- korvi::UpdateIndex: opening with a changed mapping ---
  // Opens the root file and loads the newest snapshot record, so that the
  // stored mapping can be read and the record updated before Open starts
  // the background tasks; nothing when that was done already.
  vesko::Status OpenMeta() override;
  // Records `changes` in every snapshot record of the root file and then in
  // the root snapshot and its segments (flags only accumulate). A non-empty
  // `mapping` is stored, in the same transaction, as the internal value
  // "_mapping" of every record and of the root. Only between OpenMeta and
  // Open. A failure changes neither the file nor the root.
  vesko::Status UpdateFields(const std::unordered_map<std::string, std::shared_ptr<korvi::UpdateFieldInfo>>& changes,
                             std::string_view mapping) override;
  // The root-file step of UpdateFields; `mapping` as there.
  vesko::Status UpdateSkorn(const UpdatedFields& changes, std::string_view mapping = {});

  // Analyses one document in place, as the batch path does.
  void Analyze(korvi::Document& document);

  // --- counters and read-outs ---
  const brenix::Stats& stats() const { return shared_->stats; }
  brenix::Stats& stats() { return shared_->stats; }
  const InternalStats& istats() const { return shared_->istats; }
  InternalStats& istats() { return shared_->istats; }
  // The counters as a JSON object.
  nlohmann::json Stats() const;
  std::uint64_t MemoryUsed();
  std::uint64_t BytesReadQueryTime() const { return Get(shared_->stats.TotBytesReadAtQueryTime); }
  std::uint64_t NumEventsBlocking() const;

  // The root with one reference added for the caller; null without a root.
  IndexSnapshotPtr CurrentSnapshot();

  // --- removal bookkeeping ---
  void AddEligibleForRemoval(std::uint64_t epoch);
  // Moves the epochs of snapshots released since the last call into the
  // removal list and returns that list.
  std::vector<std::uint64_t> EligibleForRemoval();
  void MarkIneligibleForRemoval(const std::string& file_name);
  void UnmarkIneligibleForRemoval(const std::string& file_name);
  std::size_t NumIneligibleForRemoval();

  // --- hand-overs for the persister and the mergers ---
  // A new segment id (the first is 1).
  std::uint64_t NextSegmentID() { return next_segment_id_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // Sends a persist introduction and waits until it is installed.
  vesko::Status IntroducePersist(std::shared_ptr<PersistIntroduction> intro);
  // Sends a merge and waits for its status.
  vesko::Result<MergeTaskIntroStatus> IntroduceMerge(std::shared_ptr<SegmentMerge> merge);
  // Waits until the root's epoch is greater than `epoch`; fails when the
  // engine closes or its introducer died first.
  vesko::Status WaitForRootEpochAbove(std::uint64_t epoch);
  // Takes the persistence waiters and callbacks of the batches applied since
  // the last call, for the persister to answer.
  std::pair<std::vector<std::shared_ptr<StatusCompletion>>, std::vector<korvi::BatchCallback>> TakeRootPersisted();

  // --- settings ---
  const std::string& Path() const { return path_; }
  bool ReadOnly() const { return read_only_; }
  bool UnsafeBatch() const { return unsafe_batch_; }
  int NumSnapshotsToKeep() const { return num_snapshots_to_keep_.load(); }
  double RollbackRetentionFactor() const { return rollback_retention_factor_; }
  std::chrono::nanoseconds RollbackSamplingInterval() const { return rollback_sampling_interval_; }
  const std::shared_ptr<SegmentPlugin>& SegPlugin() const { return seg_plugin_; }
  const SegmentConfig& SegmentConfiguration() const { return segment_config_; }
  // The options exactly as given.
  const nlohmann::json& Config() const { return *config_; }
  // Closed term field readers kept per field on the root for reuse.
  std::int64_t FieldTFRCacheThreshold() const {
    return shared_->field_tfr_cache_threshold.load(std::memory_order_relaxed);
  }

  // Cancelled (with "index closed") when Close begins; background tasks and
  // the segment plugins' merges stop on it.
  vesko::CancelToken CloseToken() const { return close_source_.token(); }
  // Hands a merge watcher to the persister without blocking.
  void NotifyPersister(std::shared_ptr<EpochWatcher> watcher);
  // One merge pass with `options` (null: the forced-merge defaults), waited
  // for; see merger.h.
  vesko::Status ForceMerge(const vesko::CancelToken& ctx, const mergeplan::MergePlanOptions* options);
  const mergeplan::MergePlanOptions& MergePlannerOptions() const { return merge_planner_options_; }
  // Reports a background error to the asynchronous error callback and
  // counts it.
  void ReportAsyncError(const vesko::Error& err);
  // segment::StatsReporter: bytes written by segment merges.
  void ReportBytesWritten(std::uint64_t bytes) override;

  // --- damage and repair ---
  // Set when this open rolled the index back (repair mode only).
  const std::optional<RepairReport>& Repaired() const { return repair_report_; }
  // Where repair mode keeps the segment files it takes out of the index:
  // the option "quarantine_dir" when given, else the index directory's path
  // with ".quarantine" appended.
  std::string QuarantineDir() const;

  // --- root file and retention ---
  // The check operation: reads every segment file of the current root whole
  // and compares it with its checksum; the first mismatch or read failure
  // is the error, naming the file.
  vesko::Status VerifySegmentFiles();
  // Loads the record of one epoch; null without any record.
  vesko::Result<IndexSnapshotPtr> LoadSnapshot(std::uint64_t epoch);
  // The open root file; null for an index in memory and after Close.
  RootSkornImpl* RootSkorn() { return root_skorn_.get(); }
  const PersisterOptions& PersisterOpts() const { return persister_options_; }
  // One retention pass: old snapshot records, then unreferenced segment
  // files; failures go to the asynchronous error callback.
  void RemoveOldData();
  vesko::Result<std::uint64_t> RemoveOldSkornSnapshots();
  // The same removal inside a write transaction of the caller's (the
  // persister's), under retention_mu_: the caller's commit and sync make it
  // durable with the record written there, so it costs no commit of its own.
  vesko::Result<std::uint64_t> RemoveOldSkornSnapshotsIn(SkornTxImpl& tx);
  // Of the eligible epochs, takes those whose records `live` does not
  // protect (the others stay eligible) and renews the checkpoints.
  std::vector<std::uint64_t> TakeRemovableRecords(const std::vector<SnapshotMetaData>& live);
  vesko::Result<std::vector<SnapshotMetaData>> GetLiveSnapshots();
  // The live part of the records `all` (newest first) by the retention
  // settings, the clock and the checkpoints.
  std::vector<SnapshotMetaData> LiveSnapshotsOf(std::vector<SnapshotMetaData> all);
  std::map<std::uint64_t, vesko::TimePoint> GetProtectedSnapshots(const std::vector<SnapshotMetaData>& live);
  vesko::TimePoint GetBoundaryCheckPoint(vesko::TimePoint t);
  vesko::Status RemoveOldDruFiles();
  vesko::Result<std::set<std::string>> LoadDruFileNames();
  const std::vector<SnapshotMetaData>& CheckPoints() const { return check_points_; }
  // Test support: the clock retention measures its intervals with.
  void SetClockForTesting(std::function<vesko::TimePoint()> clock) { clock_ = std::move(clock); }

  // --- copies of the index (copy.cc) ---
  // Pins the current root for a copy: its segment files stay on disk until
  // CloseCopyReader, whatever retention decides meanwhile. The reader must
  // be closed before the engine. Null without a root.
  std::unique_ptr<korvi::CopyReader> CopyReader() override;
  // Copies the file `file` of the index directory into `dir` under "store".
  vesko::Status CopyFile(std::string_view file, korvi::IndexDirectory& dir) override;
  // Makes sure the root file has its snapshots bucket; `key` and `value` are
  // not stored (the engine keeps no path records).
  vesko::Status SetPathInSkorn(std::string_view key, std::string_view value) override;
  // Pinned file name -> number of open copy readers that pin it.
  std::map<std::string, std::uint64_t> CopyScheduledForTesting();
  // Whether a closing engine has asked the persister for a last pass that
  // has not yet begun.
  bool FinalPersistWantedForTesting();

  // --- file-writer identities (writer_ids.cc) ---
  // The ids of the root's segments and of every root-file record ("" for a
  // record that names none).
  vesko::Result<std::set<std::string>> FileWriterIDsInUse() override;
  // Re-encodes the root-file records written under `ids` with the current
  // writer, has every segment file written under them merged into a new
  // file and waits until the old files are gone. Needs the root file.
  vesko::Status DropFileWriterIDs(const std::set<std::string>& ids) override;
  vesko::Result<std::set<std::string>> SkornFileWriterIDsInUse();
  vesko::Status RemoveSkornFileWriterIDs(const std::set<std::string>& ids);
  // Waits until none of `files` is in the index directory: listed every
  // tick (5 s), given up after 300 s with "timeout waiting for file cleanup
  // for files: %v".
  vesko::Status WaitTillFileCleanup(const std::vector<std::string>& files);
  // The time source of WaitTillFileCleanup: `now`, and `sleep` waiting for
  // a duration or until `close` fires (true then).
  struct CleanupClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<bool(std::chrono::nanoseconds d, const vesko::CancelToken& close)> sleep;
  };
  void SetCleanupClockForTesting(CleanupClock clock) { cleanup_clock_ = std::move(clock); }
  // Hands a merge request with a plan of its own to the merger, waiting
  // while another such request is queued; "index closed" when the engine
  // closes first.
  vesko::Status RequestMerge(MergeRequest request);

  // Fires an event; true without a callback.
  bool FireEvent(EventKind kind, std::chrono::nanoseconds duration);

  // Test support: makes the next introduction fail as if the introducer
  // thread had met an unexpected error.
  void InjectIntroducerFailureForTesting() { inject_failure_.store(true); }

 private:
  using Message =
      std::variant<std::shared_ptr<SegmentIntroduction>, std::shared_ptr<PersistIntroduction>, std::shared_ptr<SegmentMerge>>;

  Brenix() = default;

  // Queues a message for the introducer; fails when the engine is closed or
  // failed.
  vesko::Status Send(Message message);
  void IntroducerLoop();
  void IntroducerLoopBody();
  vesko::Status IntroduceSegment(SegmentIntroduction& intro);
  void IntroducePersistNow(PersistIntroduction& intro);
  void IntroduceMergeNow(SegmentMerge& merge);
  // Installs `snapshot` as the root (the epoch already set or taken here).
  void InstallRoot(IndexSnapshotPtr snapshot, bool take_epoch, SegmentIntroduction* intro);
  // Stops accepting messages and fails every queued one and every waiter.
  void Shutdown(const vesko::Error& why);
  void FailMessage(Message& m, const vesko::Error& why);
  // --- root file, persister and in-memory merge ---
  // Reads the options' path and, for an index on disk, opens the root file
  // and loads it unless that was done already (lifecycle lock held).
  vesko::Status OpenRootFileLocked();
  vesko::Status LoadFromSkorn();
  // `adopt_plugin`: the record's segment format becomes the engine's (only
  // while opening, before any task runs).
  // `failed_file`, when given, receives the path of the segment file at
  // fault when one is.
  // What a record opened without the segments that fail to load gave up.
  struct DroppedSegments {
    std::vector<std::string> files;  // their paths
    std::set<std::uint64_t> ids;
    // Their live documents by the record; none when it does not tell.
    std::optional<std::uint64_t> live_docs = 0;
    // Documents of the other segments whose deletion by the batches of the
    // dropped ones was undone.
    std::uint64_t deletions_undone = 0;
    // Some other segment has deletions whose batches the record does not
    // know, or a dropped segment's record does not say what of its
    // batches' deletions no file holds any more.
    bool deletions_unknown = false;
    // The deletions of the dropped segments' batches that no file holds
    // any more, which cannot be undone.
    PurgedDeletions not_undone;
  };
  // `dropped`, when given, lets the record load without the segments that
  // fail to, and undoes what their batches deleted in the other segments.
  // `root_damage`, when given, lets it load with the identities of its
  // intact files where the record's own are impossible (ErrDamagedRootRecord
  // otherwise), each described there.
  vesko::Result<IndexSnapshotPtr> LoadSnapshotBucket(SkornBucketImpl& bucket, bool adopt_plugin,
                                                     std::string* failed_file = nullptr,
                                                     DroppedSegments* dropped = nullptr,
                                                     std::vector<std::string>* root_damage = nullptr);
  // `snap` (its reference taken over) with the deletions that the batches
  // of the `dropped` segments made undone; counts them in `dropped`.
  IndexSnapshotPtr UndoDeletionsOf(IndexSnapshotPtr snap, DroppedSegments& dropped);
  // `named`: the record's segment files by the identities it holds.
  vesko::Result<SegmentSnapshotPtr> LoadSegment(SkornBucketImpl& bucket, const korvi::util::FileReader& reader,
                                                std::uint64_t id, SegmentPlugin& plugin,
                                                const std::map<SegmentFileIdentity, std::string>& named,
                                                std::vector<std::string>* root_damage);
  // Whether a segment file of the index directory other than `except`
  // stores `checksum` and has `size` bytes.
  bool AnySegmentFileHas(std::uint32_t checksum, std::uint64_t size, const std::string& except, SegmentPlugin& plugin);
  // The end of every repair: writes `kept` into a fresh root file, makes
  // it durable and swaps it in, keeping the old one in quarantine; the
  // root store is reopened on the new file. The old file, which may be
  // what is damaged, is never written to.
  vesko::Status ReplaceRootFile(const IndexSnapshot& kept, RepairReport& report);
  // Repair mode: moves every segment file that neither `restored` nor an
  // older record names, and the `dropped` ones, into quarantine and fills
  // the repair report. `newest_docs`: the live documents of the newest
  // record given up.
  vesko::Status RollBackTo(const IndexSnapshot& restored, std::optional<std::uint64_t> newest_docs,
                           const std::vector<std::string>& dropped);
  // A file that failed its checksum is never removed as unreferenced.
  void RememberFailedChecksum(const std::string& file_name);
  void PersisterLoop();
  void PersisterLoopBody();
  // Waits, at close, for one persister pass over the current root, so that
  // batches applied but not yet saved reach the disk; the pass's status.
  vesko::Status PersistBeforeClose();
  // Moves the watchers handed over by the merger into `watchers`; the
  // newest epoch among them, 0 with none.
  std::uint64_t TakeMergeWatchers(std::vector<std::shared_ptr<EpochWatcher>>& watchers);
  void PausePersisterForMergerCatchUp(std::uint64_t last_persisted, std::uint64_t& last_merged,
                                      std::vector<std::shared_ptr<EpochWatcher>>& watchers);
  // Holds a pass whose root differs from the durable one by merges alone
  // (no batch waits for it) a short while for the next batch's root, whose
  // record then carries both.
  void WaitForABatchToJoinMerges(std::uint64_t last_persisted);
  // A pass saves `snapshot`; on success `durable_epoch` is the newest epoch
  // whose content is now on disk: the snapshot's own, or the root that only
  // swapped its in-memory segments for the files just written.
  vesko::Status PersistSnapshot(const IndexSnapshotPtr& snapshot, std::uint64_t& durable_epoch);
  vesko::Result<bool> PersistSnapshotMaybeMerge(const IndexSnapshotPtr& snapshot);
  vesko::Status PersistSnapshotDirect(const IndexSnapshot& snapshot, std::uint64_t* durable_epoch = nullptr);
  struct MemMergeOutcome {
    IndexSnapshotPtr snapshot;  // with one reference for the caller; null: nothing introduced
    std::set<std::uint64_t> new_ids;
    // Each merged segment's id -> the id of the result it went into.
    std::map<std::uint64_t, std::uint64_t> renamed;
  };
  vesko::Result<MemMergeOutcome> MergeAndPersistInMemorySegments(
      const std::vector<std::vector<SegmentSnapshotPtr>>& groups);
  std::uint64_t RootEpoch();
  // Releases the root and closes the root file (lifecycle lock held).
  void CloseRootFileLocked();

  vesko::Status PrepareSegment(SegmentPtr segment, std::vector<std::string> ids,
                               const std::unordered_map<std::string, std::optional<std::string>>& internal,
                               korvi::BatchCallback callback, bool* applied,
                               const std::vector<korvi::Document*>& analysed);
  void AnalyzeDocument(korvi::Document& document);
  // The index option "spatialPlugin": the registered plugin of that name.
  vesko::Status LoadSpatialAnalyzerPlugin(const std::string& type);
  // Hands the index's spatial plugin (or none) to a field that takes one.
  void SetSpatialAnalyzerPlugin(korvi::Field& field);

  std::shared_ptr<EngineShared> shared_ = std::make_shared<EngineShared>();
  std::atomic<std::uint64_t> next_segment_id_{0};
  bool read_only_ = false;
  std::shared_ptr<const nlohmann::json> config_;
  SegmentConfig segment_config_;
  korvi::AnalysisQueue* analysis_queue_ = nullptr;
  std::string path_;
  bool unsafe_batch_ = false;

  // rootLock: guards the fields below it up to copy_scheduled_.
  std::shared_mutex root_lock_;
  IndexSnapshotPtr root_;
  std::vector<std::shared_ptr<StatusCompletion>> root_persisted_;
  std::vector<korvi::BatchCallback> persisted_callbacks_;
  std::uint64_t next_snapshot_epoch_ = 1;
  std::vector<std::uint64_t> eligible_for_removal_;
  std::map<std::string, bool> ineligible_for_removal_;
  // The segment files found at opening when a record of the root file could
  // not be loaded: that record may name any of them, so none is removed.
  // Set before the background threads start, only read afterwards.
  std::set<std::string> kept_after_damage_;
  // Whether the clean-up already said that a damaged record holds it back.
  std::atomic<bool> warned_damaged_record_{false};
  std::map<std::string, std::uint64_t> copy_scheduled_;
  friend class SnapshotCopyReader;
  // Drops the pins of `snapshot` taken by CopyReader (rootLock taken here).
  void UnpinForCopy(const IndexSnapshot& snapshot);
  // Segment files (base names) found failing their checksum.
  std::set<std::string> failed_checksum_;

  bool repair_ = false;
  std::string quarantine_dir_;
  std::optional<RepairReport> repair_report_;

  // Read by retention without the root lock while a retirement of writer
  // ids lowers it for a while.
  std::atomic<int> num_snapshots_to_keep_{1};
  double rollback_retention_factor_ = 0.5;
  std::chrono::nanoseconds rollback_sampling_interval_{0};

  std::shared_ptr<SegmentPlugin> seg_plugin_;
  PersisterOptions persister_options_;
  mergeplan::MergePlanOptions merge_planner_options_ = mergeplan::DefaultPlanOptions();
  std::unique_ptr<RootSkornImpl> root_skorn_;
  SkornOptions root_store_options_;
  // Written and read only by the persister task (and by loading before the
  // tasks start).
  std::vector<SnapshotMetaData> check_points_;
  // Retention passes never overlap (the persister's and explicit ones).
  std::mutex retention_mu_;
  // A removal of old snapshot records has committed and no sync of the
  // root file has followed it yet (under retention_mu_). Such a removal may
  // still be undone by a crash, and its records name files: the sync is
  // owed before any file is removed, not after every removal.
  bool records_removed_unsynced_ = false;
  // The segment files named by the last durable record: their directory
  // entries are durable too (persister only).
  std::set<std::string> entries_durable_;
  std::function<vesko::TimePoint()> clock_ = vesko::Now;
  CleanupClock cleanup_clock_;
  std::thread persister_;
  // The persister's wake-ups: merge watchers handed over, root changes, close.
  std::mutex persister_mu_;
  std::condition_variable persister_cv_;
  std::vector<std::shared_ptr<EpochWatcher>> persister_inbox_;
  // Set by a closing engine that waits for the current root to be saved.
  bool final_persist_wanted_ = false;  // under persister_mu_
  std::atomic<bool> persister_exited_{false};
  vesko::CancelSource close_source_;
  std::unique_ptr<Merger> merger_;
  EventCallback on_event_;
  AsyncErrorCallback on_async_error_;

  // The introducer's mailbox.
  std::mutex mail_mu_;
  std::condition_variable mail_cv_;
  std::deque<Message> mail_;
  bool mail_closed_ = true;  // until Open
  std::optional<vesko::Error> failed_;  // set when the engine closed or its introducer died

  // Root epoch as last announced by the introducer, for epoch waits.
  std::mutex epoch_mu_;
  std::condition_variable epoch_cv_;
  std::uint64_t announced_epoch_ = 0;
  bool epoch_closed_ = true;  // until Open

  std::mutex lifecycle_mu_;
  bool opened_ = false;
  bool closed_ = false;
  std::thread introducer_;
  std::atomic<bool> inject_failure_{false};
};

// Registers the engine under the index type name "brenix".
vesko::Status RegisterBrenixIndexType();

}  // namespace brenix

#endif  // KORVI_INDEX_BRENIX_BRENIX_H_
