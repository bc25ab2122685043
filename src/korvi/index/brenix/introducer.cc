// The introducer thread: the only writer of the engine's root.
#include <filesystem>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "korvi/index/brenix/brenix.h"

namespace brenix {
namespace {

// Counts a segment as a file or memory segment of the root.
struct Classifier {
  std::uint64_t files = 0;
  std::uint64_t memories = 0;
  std::uint64_t to_persist = 0;

  void Add(const SegmentSnapshot& ss) { Add(ss, ss.Count()); }
  void Add(const SegmentSnapshot& ss, std::uint64_t live) {
    if (dynamic_cast<segment::PersistedSegment*>(ss.Segment().get()) != nullptr) {
      ++files;
    } else {
      ++memories;
      to_persist += live;
    }
  }
  void Store(Stats& s) const {
    Set(s.TotItemsToPersist, to_persist);
    Set(s.TotMemorySegmentsAtRoot, memories);
    Set(s.TotFileSegmentsAtRoot, files);
  }
};

std::string FileNameOf(const SegmentSnapshot& ss) {
  const std::string p = ss.FilePath();
  return p.empty() ? std::string() : std::filesystem::path(p).filename().string();
}

std::shared_ptr<FieldStats> NewFieldStats(segment::Segment& seg) {
  auto stats = std::make_shared<FieldStats>();
  if (auto* r = dynamic_cast<segment::FieldStatsReporter*>(&seg)) r->UpdateFieldStats(*stats);
  return stats;
}

// Counts an introduction's end once: by Done before its waiter is told
// (whoever waited sees it counted), otherwise on the way out.
struct Counted {
  std::atomic<std::uint64_t>& end;
  bool done = false;
  void Done() {
    if (!std::exchange(done, true)) Inc(end);
  }
  ~Counted() { Done(); }
};

}  // namespace

vesko::Status Brenix::Send(Message message) {
  {
    std::lock_guard lock(mail_mu_);
    if (mail_closed_) return vesko::Fail(failed_ ? *failed_ : segment::ErrIndexClosed);
    mail_.push_back(std::move(message));
  }
  mail_cv_.notify_one();
  return vesko::Ok();
}

void Brenix::IntroducerLoop() {
  // The first pass is counted by Open, before this thread starts, so the
  // count is visible as soon as Open returns.
  for (bool first = true;; first = false) {
    if (!first) Inc(stats().TotIntroduceLoop);
    Message m;
    {
      std::unique_lock lock(mail_mu_);
      mail_cv_.wait(lock, [&] { return mail_closed_ || !mail_.empty(); });
      if (mail_closed_) return;
      m = std::move(mail_.front());
      mail_.pop_front();
    }
    std::optional<vesko::Error> failure;
    bool announce = true;
    try {
      if (inject_failure_.exchange(false)) throw std::runtime_error("injected introducer failure");
      std::visit(
          [&](auto& msg) {
            using T = std::decay_t<decltype(msg)>;
            if constexpr (std::is_same_v<T, std::shared_ptr<SegmentIntroduction>>) {
              announce = IntroduceSegment(*msg).has_value();
            } else if constexpr (std::is_same_v<T, std::shared_ptr<PersistIntroduction>>) {
              IntroducePersistNow(*msg);
            } else {
              IntroduceMergeNow(*msg);
            }
          },
          m);
    } catch (const std::exception& e) {
      failure = BrenixError("introducer", ErrAsyncPanic, fmt::format("panic: {}, path: {}", e.what(), path_));
    } catch (...) {
      failure = BrenixError("introducer", ErrAsyncPanic, fmt::format("panic: unknown failure, path: {}", path_));
    }
    if (failure) {
      // The engine stays open without its introducer: every waiter and every
      // later write is answered with this error instead of hanging.
      ReportAsyncError(*failure);
      FailMessage(m, *failure);
      Shutdown(*failure);
      return;
    }
    if (!announce) continue;
    std::uint64_t epoch = 0;
    {
      std::shared_lock lock(root_lock_);
      if (root_) epoch = root_->Epoch();
    }
    {
      std::lock_guard lock(epoch_mu_);
      announced_epoch_ = epoch;
    }
    epoch_cv_.notify_all();
    // The persister checks the root's epoch under its own lock: taking that
    // lock here orders this wake-up after its check.
    { std::lock_guard lock(persister_mu_); }
    persister_cv_.notify_all();
  }
}

vesko::Status Brenix::WaitForRootEpochAbove(std::uint64_t epoch) {
  {
    std::shared_lock lock(root_lock_);
    if (root_ && root_->Epoch() > epoch) return vesko::Ok();
  }
  std::unique_lock lock(epoch_mu_);
  epoch_cv_.wait(lock, [&] { return announced_epoch_ > epoch || epoch_closed_; });
  if (announced_epoch_ > epoch) return vesko::Ok();
  lock.unlock();
  std::lock_guard mail(mail_mu_);
  return vesko::Fail(failed_ ? *failed_ : segment::ErrIndexClosed);
}

void Brenix::InstallRoot(IndexSnapshotPtr snapshot, bool take_epoch, SegmentIntroduction* intro) {
  IndexSnapshotPtr old;
  {
    std::unique_lock lock(root_lock_);
    if (intro != nullptr) {
      if (intro->persisted) root_persisted_.push_back(intro->persisted);
      if (intro->persisted_callback) persisted_callbacks_.push_back(intro->persisted_callback);
    }
    if (take_epoch) snapshot->SetEpoch(next_snapshot_epoch_++);
    Set(stats().CurRootEpoch, snapshot->Epoch());
    old = std::exchange(root_, std::move(snapshot));
  }
  if (old) (void)old->DecRef();
}

vesko::Status Brenix::IntroduceSegment(SegmentIntroduction& intro) {
  Inc(stats().TotIntroduceSegmentBeg);
  Counted end{stats().TotIntroduceSegmentEnd};
  SnapshotRef root(CurrentSnapshot());

  auto snap = std::make_shared<IndexSnapshot>(shared_, "introduceSegment");
  if (root) snap->CarryUpdatedFields(*root);
  std::uint64_t running = 0;
  Classifier cls;
  std::vector<std::string> dropped_files;
  std::vector<SegmentSnapshotPtr> kept;
  PurgedByBatch purged;
  const std::size_t n = root ? root->Segments().size() : 0;
  kept.reserve(n + 1);

  for (std::size_t i = 0; i < n; ++i) {
    const SegmentSnapshot& ss = *root->Segments()[i];
    segment::Bitmap fresh;
    if (auto it = intro.obsoletes.find(ss.Id()); it != intro.obsoletes.end()) {
      fresh = std::move(it->second);
    } else {
      auto found = ss.Segment()->DocNumbers(intro.ids);
      if (!found) {
        intro.applied->Set(vesko::FailWrap("error computing doc numbers", found.error()));
        // The new snapshot was never published: give back the segment
        // references it took, without reporting an epoch.
        for (const auto& k : kept) (void)k->Segment()->DecRef();
        return vesko::Fail(found.error());
      }
      fresh = std::move(*found);
    }
    SegmentSnapshotPtr next;
    if (fresh.isEmpty()) {
      // Nothing newly deleted: the record is immutable, so the new root
      // shares it (and its computed counts) with the old one.
      next = root->Segments()[i];
    } else {
      auto* nested = dynamic_cast<segment::NestedSegment*>(ss.Segment().get());
      // Every batch's deletions are recorded as its own, whatever else it
      // holds: a repair undoes a deletion only when no batch that survives
      // made it too, and a batch that only deletes always survives. (The
      // documents found are those of the batch's ids, deleted already or
      // not: a later batch deleting an id again makes that deletion its own
      // as well. Deletions loaded from a record that did not keep their
      // origins stay of unknown origin, and so does the segment.)
      std::shared_ptr<const DeletionOrigins> origins = ss.Origins();
      if (origins || ss.Deleted() == nullptr) {
        // The batches without documents share one entry: none of them can
        // be lost, and one entry each would grow the record without end.
        const std::uint64_t origin = intro.data ? intro.id : kNoSegmentOrigin;
        origins = AddDeletionOrigin(origins, origin, nested != nullptr ? nested->AddNestedDocuments(fresh) : fresh);
      }
      segment::Bitmap merged = ss.Deleted() == nullptr ? std::move(fresh) : (*ss.Deleted() | fresh);
      if (nested != nullptr) merged = nested->AddNestedDocuments(std::move(merged));
      std::shared_ptr<const segment::Bitmap> deleted;
      if (!merged.isEmpty()) {
        deleted = (ss.Deleted() != nullptr && merged == *ss.Deleted())
                      ? ss.DeletedShared()
                      : std::make_shared<const segment::Bitmap>(std::move(merged));
      }
      next = std::make_shared<SegmentSnapshot>(ss.Id(), ss.Segment(), std::move(deleted), ss.Creator(),
                                               ss.FieldStatistics(), ss.Cache());
      next->CarryUpdatedFields(ss);
      next->SetOrigins(std::move(origins));
      next->SetPurged(ss.Purged());
    }
    if (next->Count() > 0) {
      next->Segment()->AddRef();
      kept.push_back(next);
    } else {
      // No file holds its deleted documents from now on: their batches'
      // deletions can no longer be undone.
      if (next->Deleted() != nullptr) CountPurged(*next, *next->Deleted(), {}, 0, purged);
      std::string f = FileNameOf(ss);
      if (!f.empty()) dropped_files.push_back(std::move(f));
    }
    cls.Add(ss);
  }
  cls.Store(stats());
  for (auto& k : kept) {
    if (auto p = purged.find(k->Id()); p != purged.end()) k = k->WithPurged(p->second);
    snap->AppendSegment(k, running);
    running += k->Segment()->Count();
  }

  if (intro.data) {
    auto ss = std::make_shared<SegmentSnapshot>(intro.id, intro.data, nullptr, "introduceSegment",
                                                NewFieldStats(*intro.data));
    auto own = std::make_shared<PurgedDeletions>();
    if (auto p = purged.find(intro.id); p != purged.end()) *own = std::move(p->second);
    ss->SetPurged(std::move(own));
    Add(stats().TotIntroducedItems, ss->Count());
    Inc(stats().TotIntroducedSegmentsBatch);
    snap->AppendSegment(std::move(ss), running);
  }

  if (intro.internal == nullptr || intro.internal->empty()) {
    // Internal maps are never changed in place, so an unchanged one is shared.
    snap->SetInternal(root ? root->InternalShared() : nullptr);
  } else {
    auto internal = std::make_shared<InternalMap>();
    if (root) *internal = root->Internal();
    for (const auto& [k, v] : *intro.internal) {
      if (v) {
        internal->insert_or_assign(k, *v);
      } else if (auto it = internal->find(k); it != internal->end()) {
        internal->erase(it);
      }
    }
    snap->SetInternal(std::move(internal));
  }
  snap->ComputeSize();
  (void)root.Release();
  InstallRoot(std::move(snap), true, &intro);
  for (const auto& f : dropped_files) UnmarkIneligibleForRemoval(f);
  end.Done();
  intro.applied->Set(vesko::Ok());
  return vesko::Ok();
}

void Brenix::IntroducePersistNow(PersistIntroduction& intro) {
  Inc(stats().TotIntroducePersistBeg);
  Counted end{stats().TotIntroducePersistEnd};
  IndexSnapshotPtr root;
  std::uint64_t epoch = 0;
  {
    std::unique_lock lock(root_lock_);
    root = root_;
    if (root) root->AddRef();
    epoch = next_snapshot_epoch_++;
  }
  SnapshotRef root_ref(root);

  auto snap = std::make_shared<IndexSnapshot>(shared_, "introducePersist");
  snap->SetEpoch(epoch);
  Classifier cls;
  if (root) {
    snap->SetInternal(root->InternalShared());
    snap->CarryUpdatedFields(*root);
    const auto& segs = root->Segments();
    for (std::size_t i = 0; i < segs.size(); ++i) {
      const SegmentSnapshotPtr& ss = segs[i];
      if (auto it = intro.persisted.find(ss->Id()); it != intro.persisted.end()) {
        auto next = std::make_shared<SegmentSnapshot>(ss->Id(), it->second, ss->DeletedShared(), "introducePersist",
                                                      ss->FieldStatistics(), ss->Cache());
        next->Mmaped().store(1, std::memory_order_relaxed);
        next->CarryUpdatedFields(*ss);
        next->SetOrigins(ss->Origins());
        next->SetPurged(ss->Purged());
        intro.persisted.erase(it);
        Add(stats().TotPersistedItems, next->Count());
        Inc(stats().TotPersistedSegments);
        ++cls.files;
        snap->AppendSegment(std::move(next), root->Offsets()[i]);
      } else {
        ss->Segment()->AddRef();
        cls.Add(*ss);
        snap->AppendSegment(ss, root->Offsets()[i]);
      }
    }
  }
  cls.Store(stats());
  snap->ComputeSize();
  // Swapping memory for files changes no content: when the root replaced is
  // the snapshot being saved, the persister need not save the new one again.
  const bool same_content = root && root->Epoch() == intro.record_epoch && intro.persisted.empty();
  InstallRoot(std::move(snap), false, nullptr);
  if (same_content) intro.same_content_epoch = epoch;
  end.Done();
  intro.applied->Set(vesko::Ok());
}

void Brenix::IntroduceMergeNow(SegmentMerge& merge) {
  Inc(stats().TotIntroduceMergeBeg);
  Counted end{stats().TotIntroduceMergeEnd};
  SnapshotRef root(CurrentSnapshot());

  auto snap = std::make_shared<IndexSnapshot>(shared_, "introduceMerge");
  if (root) {
    snap->SetInternal(root->InternalShared());
    snap->CarryUpdatedFields(*root);
  }
  const std::size_t results = merge.new_segments.size();
  std::vector<segment::Bitmap> new_deleted(results);
  auto history = merge.merged_seg_history;
  auto map_into = [&](const MergedSegmentHistory& h, std::uint64_t old_local) {
    if (h.batch_id >= results || old_local >= h.old_new_doc_ids.size()) return;
    const std::uint64_t n = h.old_new_doc_ids[old_local];
    if (n != kDeletedDoc) new_deleted[h.batch_id].add(static_cast<std::uint32_t>(n));
  };
  // The batches of the inputs are the result's now: deletions they made
  // anywhere belong to the result.
  std::map<std::uint64_t, std::uint64_t> renamed;
  for (const auto& [id, h] : history) {
    if (h.batch_id < merge.new_segment_ids.size()) renamed.emplace(id, merge.new_segment_ids[h.batch_id]);
  }
  std::vector<std::map<std::uint64_t, segment::Bitmap>> new_origins(results);
  // A result some of whose deletions have no known origin.
  std::vector<bool> origins_unknown(results, false);
  // The documents deleted when the merge started are left out of its
  // files: the deletions of batches outside the same result can no longer
  // be undone. A result's own count is the sum of its inputs'.
  PurgedByBatch purged;
  std::vector<PurgedDeletions> result_purged(results);
  std::vector<bool> purged_unknown(results, false);
  auto add_input_purged = [&](const MergedSegmentHistory& h, const SegmentSnapshot& input) {
    if (h.batch_id >= results) return;
    if (input.Purged()) {
      result_purged[h.batch_id].Add(*input.Purged());
    } else {
      purged_unknown[h.batch_id] = true;
    }
  };
  for (const auto& [id, h] : history) {
    if (!h.old_segment || h.old_segment->Deleted() == nullptr || h.batch_id >= merge.new_segment_ids.size()) continue;
    CountPurged(*h.old_segment, *h.old_segment->Deleted(), renamed, merge.new_segment_ids[h.batch_id], purged);
  }

  std::uint64_t running = 0;
  Classifier cls;
  std::vector<std::string> dropped_files;
  if (root) {
    for (const auto& ss : root->Segments()) {
      if (auto it = history.find(ss->Id()); it != history.end()) {
        const MergedSegmentHistory& h = it->second;
        if (ss->Deleted() != nullptr) {
          segment::Bitmap since = *ss->Deleted();
          if (h.old_segment && h.old_segment->Deleted() != nullptr) since -= *h.old_segment->Deleted();
          for (std::uint32_t d : since) map_into(h, d);
          // Whose those deletions were goes along with them.
          if (!ss->Origins() && h.batch_id < results && !since.isEmpty()) origins_unknown[h.batch_id] = true;
          if (ss->Origins() && h.batch_id < results && !since.isEmpty()) {
            for (const auto& [origin, bits] : *ss->Origins()) {
              const auto to = renamed.find(origin);
              auto& into = new_origins[h.batch_id][to == renamed.end() ? origin : to->second];
              for (std::uint32_t d : *bits & since) {
                if (d < h.old_new_doc_ids.size() && h.old_new_doc_ids[d] != kDeletedDoc) {
                  into.add(static_cast<std::uint32_t>(h.old_new_doc_ids[d]));
                }
              }
            }
          }
        }
        add_input_purged(h, *ss);
        history.erase(it);
        continue;
      }
      if (ss->Count() > 0) {
        ss->Segment()->AddRef();
        cls.Add(*ss);
        const auto more = purged.find(ss->Id());
        if (auto origins = RenameDeletionOrigins(ss->Origins(), renamed);
            origins != ss->Origins() || more != purged.end()) {
          auto next = ss->WithPurged(more != purged.end() ? more->second : PurgedDeletions{});
          next->SetOrigins(std::move(origins));
          snap->AppendSegment(std::move(next), running);
        } else {
          // Unchanged, so the immutable record is shared with the old root.
          snap->AppendSegment(ss, running);
        }
        running += ss->Segment()->Count();
      } else {
        std::string f = FileNameOf(*ss);
        if (!f.empty()) dropped_files.push_back(std::move(f));
      }
    }
  }
  // Inputs that left the root while the merge ran lost all their documents:
  // whatever was live in them then is deleted in the result.
  for (const auto& [id, h] : history) {
    if (!h.old_segment) continue;
    for (std::uint32_t d : h.old_segment->DocNumbersLive()) map_into(h, d);
    add_input_purged(h, *h.old_segment);
  }

  MergeTaskIntroStatus status;
  status.skipped.assign(results, true);
  for (std::size_t j = 0; j < results; ++j) {
    const SegmentPtr& seg = merge.new_segments[j];
    if (!seg) {
      Inc(merge.file_merge ? stats().TotFileMergeIntroductionsSkipped : stats().TotMemMergeIntroductionsSkipped);
      continue;
    }
    if (seg->Count() > new_deleted[j].cardinality()) {
      const std::uint64_t id = j < merge.new_segment_ids.size() ? merge.new_segment_ids[j] : 0;
      auto ss = std::make_shared<SegmentSnapshot>(id, seg, std::make_shared<const segment::Bitmap>(std::move(new_deleted[j])),
                                                  "introduceMerge", NewFieldStats(*seg));
      ss->Mmaped().store(merge.mmaped, std::memory_order_relaxed);
      if (!origins_unknown[j]) {
        auto origins = std::make_shared<DeletionOrigins>();
        for (auto& [origin, bits] : new_origins[j]) {
          if (!bits.isEmpty()) origins->emplace(origin, std::make_shared<const segment::Bitmap>(std::move(bits)));
        }
        ss->SetOrigins(std::move(origins));
      }
      if (!purged_unknown[j]) {
        if (auto p = purged.find(id); p != purged.end()) result_purged[j].Add(p->second);
        ss->SetPurged(std::make_shared<const PurgedDeletions>(std::move(result_purged[j])));
      }
      cls.Add(*ss);
      snap->AppendSegment(std::move(ss), running);
      running += seg->Count();
      Inc(stats().TotIntroducedSegmentsMerge);
      status.skipped[j] = false;
    } else {
      Inc(merge.file_merge ? stats().TotFileMergeIntroductionsObsoleted : stats().TotMemMergeIntroductionsObsoleted);
    }
  }
  cls.Store(stats());
  snap->AddRef();  // for the status receiver
  snap->ComputeSize();
  status.index_snapshot = snap;
  (void)root.Release();
  InstallRoot(std::move(snap), true, nullptr);
  for (const auto& f : dropped_files) UnmarkIneligibleForRemoval(f);
  end.Done();
  merge.notify->Set(std::move(status));
}

vesko::Status Brenix::IntroducePersist(std::shared_ptr<PersistIntroduction> intro) {
  auto applied = intro->applied;
  VESKO_RETURN_IF_ERROR(Send(std::move(intro)));
  return applied->Wait();
}

vesko::Result<MergeTaskIntroStatus> Brenix::IntroduceMerge(std::shared_ptr<SegmentMerge> merge) {
  auto notify = merge->notify;
  VESKO_RETURN_IF_ERROR(Send(std::move(merge)));
  return notify->Wait();
}

}  // namespace brenix
