// The persister task: makes the newest root durable, pass after pass.
#include "korvi/index/brenix/persister.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/file.h"
#include "korvi/index/brenix/brenix.h"

namespace brenix {
namespace {

using Clock = std::chrono::steady_clock;

template <class T>
vesko::Status ReadInteger(const nlohmann::json& v, std::string_view field, T& dst) {
  if (v.is_null()) return vesko::Ok();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      dst = static_cast<T>(u);
      return vesko::Ok();
    }
  } else if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0 || std::numeric_limits<T>::is_signed) {
      dst = static_cast<T>(i);
      return vesko::Ok();
    }
  }
  return vesko::Fail(fmt::format("brenixPersisterOptions: cannot read {} into {} (an {})",
                                 v.is_number() ? "number " + v.dump() : std::string(v.type_name()), field,
                                 std::numeric_limits<T>::is_signed ? "integer" : "unsigned integer"));
}

}  // namespace

vesko::Status ValidatePersisterOptions(const PersisterOptions& o) {
  if (o.NumPersisterWorkers <= 0) return vesko::Fail("NumPersisterWorkers must be greater than 0");
  if (o.NumPersisterWorkers > 1 && o.MaxSizeInMemoryMergePerWorker == 0) {
    return vesko::Fail("MaxSizeInMemoryMergePerWorker must be greater than 0 when NumPersisterWorkers > 1");
  }
  return vesko::Ok();
}

vesko::Result<PersisterOptions> ParsePersisterOptions(const nlohmann::json& config) {
  PersisterOptions o;
  if (config.is_object()) {
    if (auto it = config.find("brenixPersisterOptions"); it != config.end()) {
      const nlohmann::json& v = *it;
      if (!v.is_null()) {
        if (!v.is_object()) {
          return vesko::Fail(fmt::format("brenixPersisterOptions: cannot read {} as an object of persister options", v.type_name()));
        }
        for (const auto& [key, value] : v.items()) {
          if (vesko::EqualFoldASCII(key, "PersisterNapTimeMSec")) {
            VESKO_RETURN_IF_ERROR(ReadInteger(value, "PersisterNapTimeMSec", o.PersisterNapTimeMSec));
          } else if (vesko::EqualFoldASCII(key, "PersisterNapUnderNumFiles")) {
            VESKO_RETURN_IF_ERROR(ReadInteger(value, "PersisterNapUnderNumFiles", o.PersisterNapUnderNumFiles));
          } else if (vesko::EqualFoldASCII(key, "MemoryPressurePauseThreshold")) {
            VESKO_RETURN_IF_ERROR(ReadInteger(value, "MemoryPressurePauseThreshold", o.MemoryPressurePauseThreshold));
          } else if (vesko::EqualFoldASCII(key, "NumPersisterWorkers")) {
            VESKO_RETURN_IF_ERROR(ReadInteger(value, "NumPersisterWorkers", o.NumPersisterWorkers));
          } else if (vesko::EqualFoldASCII(key, "MaxSizeInMemoryMergePerWorker")) {
            VESKO_RETURN_IF_ERROR(ReadInteger(value, "MaxSizeInMemoryMergePerWorker", o.MaxSizeInMemoryMergePerWorker));
          }
        }
      }
    }
  }
  VESKO_RETURN_IF_ERROR(ValidatePersisterOptions(o));
  return o;
}

std::vector<std::vector<std::size_t>> InMemoryMergeBatches(const std::vector<std::uint64_t>& sizes,
                                                           const PersisterOptions& options) {
  std::vector<std::vector<std::size_t>> batches;
  if (sizes.empty()) return batches;
  if (options.MaxSizeInMemoryMergePerWorker == 0 && options.NumPersisterWorkers == 1) {
    batches.emplace_back();
    for (std::size_t i = 0; i < sizes.size(); ++i) batches.back().push_back(i);
    return batches;
  }
  const std::uint64_t limit =
      options.MaxSizeInMemoryMergePerWorker < 0 ? 0 : static_cast<std::uint64_t>(options.MaxSizeInMemoryMergePerWorker);
  std::vector<std::size_t> current;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    current.push_back(i);
    total += sizes[i];
    if (total >= limit && current.size() >= 2) {
      batches.push_back(std::move(current));
      current.clear();
      total = 0;
    }
  }
  if (!current.empty()) batches.push_back(std::move(current));
  return batches;
}

// --- the task ---

std::uint64_t Brenix::RootEpoch() {
  std::shared_lock lock(root_lock_);
  return root_ ? root_->Epoch() : 0;
}

void Brenix::NotifyPersister(std::shared_ptr<EpochWatcher> watcher) {
  if (!watcher) return;
  {
    std::lock_guard lock(persister_mu_);
    if (!CloseToken().Done()) {
      persister_inbox_.push_back(std::move(watcher));
      watcher = nullptr;
    }
  }
  persister_cv_.notify_all();
  // A closing engine answers at once, so that nobody waits on a persister
  // that is gone.
  if (watcher && watcher->notify) watcher->notify();
}

std::uint64_t Brenix::TakeMergeWatchers(std::vector<std::shared_ptr<EpochWatcher>>& watchers) {
  std::vector<std::shared_ptr<EpochWatcher>> got;
  {
    std::lock_guard lock(persister_mu_);
    got.swap(persister_inbox_);
  }
  std::uint64_t newest = 0;
  for (auto& w : got) {
    newest = std::max(newest, w->epoch);
    watchers.push_back(std::move(w));
  }
  return newest;
}

namespace {

// Answers and drops the watchers whose epochs are already durable.
void NotifyBelow(std::vector<std::shared_ptr<EpochWatcher>>& watchers, std::uint64_t last_persisted) {
  std::erase_if(watchers, [&](const std::shared_ptr<EpochWatcher>& w) {
    if (w->epoch >= last_persisted) return false;
    if (w->notify) w->notify();
    return true;
  });
}

}  // namespace

void Brenix::PausePersisterForMergerCatchUp(std::uint64_t last_persisted, std::uint64_t& last_merged,
                                            std::vector<std::shared_ptr<EpochWatcher>>& watchers) {
  const PersisterOptions& o = persister_options_;
  NotifyBelow(watchers, last_persisted);
  auto count_files = [&] { return static_cast<std::int64_t>(CountDiskFiles(path_)); };
  std::int64_t files = count_files();

  if (files < o.PersisterNapUnderNumFiles && o.PersisterNapTimeMSec > 0 && NumEventsBlocking() == 0) {
    const auto until = Clock::now() + std::chrono::milliseconds(o.PersisterNapTimeMSec);
    bool woken = false;
    {
      std::unique_lock lock(persister_mu_);
      woken = persister_cv_.wait_until(
          lock, until, [&] { return CloseToken().Done() || !persister_inbox_.empty() || final_persist_wanted_; });
    }
    if (!woken) {
      Inc(stats().TotPersisterNapPauseCompleted);
    } else if (!CloseToken().Done()) {
      if (const std::uint64_t newest = TakeMergeWatchers(watchers); newest != 0) last_merged = newest;
      NotifyBelow(watchers, last_persisted);
      Inc(stats().TotPersisterMergerNapBreak);
    }
    return;
  }

  if (files > o.PersisterNapUnderNumFiles) {
    if (FireEvent(EventKind::kPurgeCheck, std::chrono::nanoseconds(0))) RemoveOldData();
    files = count_files();
  }
  while (o.PersisterNapUnderNumFiles > 0 && files >= o.PersisterNapUnderNumFiles && last_merged < last_persisted) {
    Inc(stats().TotPersisterSlowMergerPause);
    bool closing = false;
    {
      std::unique_lock lock(persister_mu_);
      persister_cv_.wait(lock, [&] { return CloseToken().Done() || !persister_inbox_.empty() || final_persist_wanted_; });
      closing = final_persist_wanted_;
    }
    if (CloseToken().Done() || closing) return;
    if (const std::uint64_t newest = TakeMergeWatchers(watchers); newest != 0) last_merged = newest;
    Inc(stats().TotPersisterSlowMergerResume);
    NotifyBelow(watchers, last_persisted);
    files = count_files();
  }
}

void Brenix::WaitForABatchToJoinMerges(std::uint64_t last_persisted) {
  // A record of merges alone costs a directory sync, a commit and a sync
  // that no acknowledgement waits for; riding with the next batch's record
  // it costs none of its own. Until it is durable the older record, whose
  // files retention keeps, stands for the same documents. With an event
  // callback (tests that pace the engine by its events) nothing waits.
  constexpr auto kMergesWaitForABatch = std::chrono::milliseconds(100);
  if (on_event_) return;
  const auto merges_only = [&] {
    std::shared_lock lock(root_lock_);
    if (!root_ || root_->Epoch() <= last_persisted) return false;
    if (!root_persisted_.empty() || !persisted_callbacks_.empty() || root_->Segments().empty()) return false;
    return std::all_of(root_->Segments().begin(), root_->Segments().end(), [](const SegmentSnapshotPtr& ss) {
      return dynamic_cast<segment::PersistedSegment*>(ss->Segment().get()) != nullptr;
    });
  };
  if (!merges_only()) return;
  std::unique_lock lock(persister_mu_);
  persister_cv_.wait_for(lock, kMergesWaitForABatch,
                         [&] { return CloseToken().Done() || final_persist_wanted_ || !merges_only(); });
}

void Brenix::PersisterLoop() {
  try {
    PersisterLoopBody();
  } catch (const std::exception& e) {
    ReportAsyncError(BrenixError("persister", ErrAsyncPanic, fmt::format("panic: {}, path: {}", e.what(), path_)));
  } catch (...) {
    ReportAsyncError(BrenixError("persister", ErrAsyncPanic, fmt::format("panic: unknown failure, path: {}", path_)));
  }
  persister_exited_.store(true);
}

bool Brenix::FinalPersistWantedForTesting() {
  std::lock_guard lock(persister_mu_);
  return final_persist_wanted_;
}

vesko::Status Brenix::PersistBeforeClose() {
  auto saved = std::make_shared<StatusCompletion>();
  {
    std::unique_lock lock(root_lock_);
    if (!root_ || root_->Epoch() <= stats().LastPersistedEpoch.load()) return vesko::Ok();
    root_persisted_.push_back(saved);
  }
  {
    std::lock_guard lock(persister_mu_);
    final_persist_wanted_ = true;
  }
  persister_cv_.notify_all();
  // One pass decides: it saves the root, or fails (a disk still full) and
  // the close goes on without it. The wait has no time bound, as a pass
  // that is making progress on a slow disk must not be cut short.
  for (;;) {
    if (auto got = saved->WaitFor(std::chrono::milliseconds(200))) return *got;
    if (persister_exited_.load()) return vesko::Fail("the persister has stopped");
  }
}

void Brenix::PersisterLoopBody() {
  std::uint64_t last_persisted = 0;
  std::uint64_t last_merged = 0;
  std::uint64_t newest_watcher = 0;
  std::vector<std::shared_ptr<EpochWatcher>> watchers;
  // Callbacks of batches whose pass failed: called once a later pass
  // succeeds.
  std::vector<korvi::BatchCallback> held_callbacks;
  // Failed passes are retried at once by the design; a short, growing pause
  // keeps a lasting failure (a full disk) from spinning the processor.
  std::chrono::milliseconds backoff{0};

  for (;;) {
    Inc(stats().TotPersistLoopBeg);
    if (CloseToken().Done()) break;
    if (const std::uint64_t n = TakeMergeWatchers(watchers); n != 0) newest_watcher = std::max(newest_watcher, n);
    if (newest_watcher > last_merged) last_merged = newest_watcher;

    PausePersisterForMergerCatchUp(last_persisted, last_merged, watchers);
    if (CloseToken().Done()) break;
    WaitForABatchToJoinMerges(last_persisted);
    if (CloseToken().Done()) break;
    // A closing engine's request is answered by the pass that takes its
    // waiter, so it is cleared here, just before the waiters are taken, and
    // not when a wait ends: a request made during the wait would be dropped
    // unanswered, and the next nap would hold the close for its full length.
    {
      std::lock_guard lock(persister_mu_);
      final_persist_wanted_ = false;
    }

    IndexSnapshotPtr snap;
    std::vector<std::shared_ptr<StatusCompletion>> waiters;
    std::vector<korvi::BatchCallback> callbacks;
    {
      std::unique_lock lock(root_lock_);
      if (root_ && root_->Epoch() > last_persisted) {
        snap = root_;
        snap->AddRef();
        waiters.swap(root_persisted_);
        callbacks.swap(persisted_callbacks_);
        Set(istats().persistSnapshotSize, snap->Size());
        Set(istats().persistEpoch, snap->Epoch());
      } else if (!root_persisted_.empty()) {
        // Asked for after the pass that saved the current root had taken
        // its waiters (a closing engine asks so): that root is on disk.
        waiters.swap(root_persisted_);
      }
    }
    if (!snap) {
      for (auto& w : waiters) w->Set(vesko::Ok());
      waiters.clear();
    }

    if (snap) {
      const auto start = Clock::now();
      std::uint64_t durable_epoch = snap->Epoch();
      vesko::Status st = PersistSnapshot(snap, durable_epoch);
      for (auto& w : waiters) w->Set(st);
      if (!st) {
        Set(istats().persistEpoch, 0);
        (void)snap->DecRef();
        if (st.error().Is(segment::ErrIndexClosed)) {
          // Nothing will persist these batches any more.
          for (auto& cb : held_callbacks) {
            if (cb) cb(st);
          }
          for (auto& cb : callbacks) {
            if (cb) cb(st);
          }
          break;
        }
        held_callbacks.insert(held_callbacks.end(), std::make_move_iterator(callbacks.begin()),
                              std::make_move_iterator(callbacks.end()));
        ReportAsyncError(
            BrenixError("persister", ErrPersist, fmt::format("got err persisting snapshot: {}", st.error().text())));
        Inc(stats().TotPersistLoopErr);
        backoff = std::min<std::chrono::milliseconds>(std::max<std::chrono::milliseconds>(backoff * 2, std::chrono::milliseconds(10)),
                                                       std::chrono::milliseconds(1000));
        if (CloseToken().WaitFor(backoff)) break;
        continue;
      }
      backoff = std::chrono::milliseconds(0);
      for (auto& cb : held_callbacks) {
        if (cb) cb(vesko::Ok());
      }
      held_callbacks.clear();
      for (auto& cb : callbacks) {
        if (cb) cb(vesko::Ok());
      }
      const std::uint64_t epoch = std::max(snap->Epoch(), durable_epoch);
      Set(stats().LastPersistedEpoch, epoch);
      last_persisted = epoch;
      for (auto& w : watchers) {
        if (w->notify) w->notify();
      }
      watchers.clear();
      (void)snap->DecRef();
      const bool moved = RootEpoch() != last_persisted;
      FireEvent(EventKind::kPersisterPassDone, Clock::now() - start);
      if (moved) {
        Inc(stats().TotPersistLoopProgress);
        continue;
      }
    }

    // Wait for the root to move past what is durable.
    if (FireEvent(EventKind::kPurgeCheck, std::chrono::nanoseconds(0))) RemoveOldData();
    Inc(stats().TotPersistLoopWait);
    bool notified = false;
    {
      std::unique_lock lock(persister_mu_);
      persister_cv_.wait(lock, [&] {
        if (CloseToken().Done() || !persister_inbox_.empty() || final_persist_wanted_) return true;
        notified = RootEpoch() > last_persisted;
        return notified;
      });
    }
    if (CloseToken().Done()) break;
    if (notified) Inc(stats().TotPersistLoopWaitNotified);
    Inc(stats().TotPersistLoopEnd);
  }
  // Whoever still waits for durability is told the engine stopped.
  for (auto& w : watchers) {
    if (w->notify) w->notify();
  }
  for (auto& cb : held_callbacks) {
    if (cb) cb(vesko::Status(vesko::Fail(segment::ErrIndexClosed)));
  }
}

vesko::Status Brenix::PersistSnapshot(const IndexSnapshotPtr& snapshot, std::uint64_t& durable_epoch) {
  if (NumEventsBlocking() < persister_options_.MemoryPressurePauseThreshold) {
    VESKO_ASSIGN_OR_RETURN(const bool persisted, PersistSnapshotMaybeMerge(snapshot));
    if (persisted) return vesko::Ok();
  }
  return PersistSnapshotDirect(*snapshot, &durable_epoch);
}

vesko::Result<bool> Brenix::PersistSnapshotMaybeMerge(const IndexSnapshotPtr& snapshot) {
  std::vector<SegmentSnapshotPtr> in_files;
  std::vector<SegmentSnapshotPtr> in_memory;
  std::vector<std::uint64_t> sizes;
  for (const auto& ss : snapshot->Segments()) {
    if (dynamic_cast<segment::PersistedSegment*>(ss->Segment().get()) != nullptr) {
      in_files.push_back(ss);
    } else {
      in_memory.push_back(ss);
      sizes.push_back(ss->Size());
    }
  }
  if (in_memory.size() < 2) return false;

  std::vector<std::vector<SegmentSnapshotPtr>> groups;
  for (const auto& batch : InMemoryMergeBatches(sizes, persister_options_)) {
    auto& g = groups.emplace_back();
    for (std::size_t i : batch) g.push_back(in_memory[i]);
  }
  VESKO_ASSIGN_OR_RETURN(MemMergeOutcome merged, MergeAndPersistInMemorySegments(groups));
  if (!merged.snapshot) return false;
  SnapshotRef merged_ref(merged.snapshot);

  // The same epoch, its file segments, and the merged files in place of its
  // in-memory segments. Used only to write the record: it takes no
  // references and is never released.
  IndexSnapshot equivalent(shared_, "persistSnapshotMaybeMerge");
  equivalent.SetEpoch(snapshot->Epoch());
  equivalent.SetInternal(snapshot->InternalShared());
  equivalent.CarryUpdatedFields(*snapshot);
  std::uint64_t running = 0;
  // What the merge purged is counted in the merged root's records.
  std::map<std::uint64_t, std::shared_ptr<const PurgedDeletions>> purged;
  for (const auto& ss : merged.snapshot->Segments()) purged.emplace(ss->Id(), ss->Purged());
  for (const auto& ss : in_files) {
    const auto now = purged.find(ss->Id());
    const bool more = now != purged.end() && now->second != ss->Purged();
    // Deletions made by the batches just merged are the merged file's.
    if (auto origins = RenameDeletionOrigins(ss->Origins(), merged.renamed); origins != ss->Origins() || more) {
      auto renamed = std::make_shared<SegmentSnapshot>(ss->Id(), ss->Segment(), ss->DeletedShared(), ss->Creator(),
                                                       ss->FieldStatistics(), ss->Cache());
      renamed->CarryUpdatedFields(*ss);
      renamed->SetOrigins(std::move(origins));
      renamed->SetPurged(more ? now->second : ss->Purged());
      equivalent.AppendSegment(std::move(renamed), running);
    } else {
      equivalent.AppendSegment(ss, running);
    }
    running += ss->Segment()->Count();
  }
  for (const auto& ss : merged.snapshot->Segments()) {
    if (!merged.new_ids.contains(ss->Id())) continue;
    auto fresh = std::make_shared<SegmentSnapshot>(ss->Id(), ss->Segment(), nullptr, "persistSnapshotMaybeMerge",
                                                   ss->FieldStatistics(), ss->Cache());
    fresh->SetPurged(ss->Purged());
    equivalent.AppendSegment(std::move(fresh), running);
    running += ss->Segment()->Count();
  }
  VESKO_RETURN_IF_ERROR(PersistSnapshotDirect(equivalent));
  return true;
}

vesko::Status Brenix::PersistSnapshotDirect(const IndexSnapshot& snapshot, std::uint64_t* durable_epoch) {
  if (!root_skorn_) return vesko::Fail(segment::ErrIndexClosed);
  VESKO_ASSIGN_OR_RETURN(auto tx, root_skorn_->Begin(true));

  // Files about to be written stay out of retention's reach until a
  // committed record names them.
  std::vector<std::string> protected_names;
  for (const auto& ss : snapshot.Segments()) {
    if (dynamic_cast<segment::PersistedSegment*>(ss->Segment().get()) == nullptr) {
      protected_names.push_back(SegmentFileName(ss->Id()));
    }
  }
  if (!protected_names.empty()) {
    std::unique_lock lock(root_lock_);
    for (const auto& n : protected_names) ineligible_for_removal_[n] = true;
  }

  PreparedSnapshot prepared;
  // The files written are opened once, for their identity and for the
  // introduction both.
  prepared.keep_open = &segment_config_;
  std::shared_ptr<PersistIntroduction> intro;
  std::vector<SegmentPtr> unsent;
  bool introduced = false;
  vesko::Status result = [&]() -> vesko::Status {
    VESKO_RETURN_IF_ERROR(PrepareSkornSnapshot(snapshot, *tx, path_, *seg_plugin_, nullptr, &stats(), prepared));
    // The directory entries of the files the record names must be durable
    // before the record can be: one sync serves every file created since
    // the last durable record, the ones written now and the merger's.
    const bool entries_unsynced =
        !prepared.new_files.empty() || std::any_of(prepared.file_names.begin(), prepared.file_names.end(),
                                                   [&](const std::string& n) { return !entries_durable_.contains(n); });
    if (entries_unsynced) VESKO_RETURN_IF_ERROR(vesko::SyncDirectory(path_));
    if (!prepared.new_files.empty()) {
      for (const auto& [id, path] : prepared.new_files) {
        // A file opened after its writing knows its size; only one that was
        // not asks the file system.
        if (auto it = prepared.opened.find(id); it != prepared.opened.end()) {
          if (const auto* file = dynamic_cast<const segment::PersistedSegment*>(it->second.get())) {
            Add(stats().TotFlushedFileBytes, file->FileSize());
            continue;
          }
        }
        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);
        if (!ec) Add(stats().TotFlushedFileBytes, size);
      }
      intro = std::make_shared<PersistIntroduction>();
      intro->record_epoch = snapshot.Epoch();
      for (const auto& [id, path] : prepared.new_files) {
        if (auto it = prepared.opened.find(id); it != prepared.opened.end()) {
          intro->persisted.emplace(id, std::move(it->second));
          prepared.opened.erase(it);
          continue;
        }
        auto seg = seg_plugin_->OpenUsing(path, segment_config_);
        if (!seg) return vesko::Fail(fmt::format("error opening new segment at {}, {}", path, seg.error().text()));
        intro->persisted.emplace(id, std::move(*seg));
      }
      VESKO_RETURN_IF_ERROR(IntroducePersist(intro));
      introduced = true;
    }
    // Old records leave in this commit rather than in one of their own
    // after it: the sync below makes the removal durable with the record.
    // Only when no retention pass runs meanwhile (never waited for: a pass
    // takes retention_mu_ before the root file's writer), and never with an
    // event callback, which may refuse the purge.
    std::unique_lock retention(retention_mu_, std::defer_lock);
    std::uint64_t records_removed = 0;
    if (!on_event_ && retention.try_lock()) {
      VESKO_ASSIGN_OR_RETURN(records_removed, RemoveOldSkornSnapshotsIn(*tx));
    }
    VESKO_RETURN_IF_ERROR(tx->Commit());
    VESKO_RETURN_IF_ERROR(root_skorn_->Sync());
    Add(stats().TotSnapshotsRemovedFromMetaStore, records_removed);
    entries_durable_ = std::set<std::string>(prepared.file_names.begin(), prepared.file_names.end());
    if (retention.owns_lock()) {
      // Whatever a retention pass removed before is durable now too.
      records_removed_unsynced_ = false;
      retention.unlock();
    }
    std::unique_lock lock(root_lock_);
    for (const auto& n : prepared.file_names) ineligible_for_removal_.erase(n);
    if (durable_epoch != nullptr && intro) *durable_epoch = std::max(*durable_epoch, intro->same_content_epoch);
    return vesko::Ok();
  }();
  if (!result) (void)tx->Rollback();

  // Segments the introducer did not take (they left the root meanwhile, or
  // the hand-over never happened) are ours to close.
  if (intro) {
    for (auto& [id, seg] : intro->persisted) (void)seg->Close();
    intro->persisted.clear();
  }
  for (auto& [id, seg] : prepared.opened) (void)seg->Close();
  prepared.opened.clear();
  if (!result && !introduced) {
    // Nothing refers to the files of this pass: remove exactly the ones it
    // created and lift their protection.
    std::error_code ec;
    for (const auto& [id, path] : prepared.new_files) std::filesystem::remove(path, ec);
    std::unique_lock lock(root_lock_);
    for (const auto& n : protected_names) ineligible_for_removal_.erase(n);
  }
  // After an introduction the root refers to the new files, so they stay
  // protected until a later pass commits a record naming them.
  return result;
}

}  // namespace brenix
