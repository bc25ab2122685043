// The persister's in-memory merge: groups of in-memory segments become one
// segment file each, written in parallel and introduced together.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "korvi/index/brenix/brenix.h"

namespace brenix {
namespace {

using Clock = std::chrono::steady_clock;


}  // namespace

void Brenix::ReportBytesWritten(std::uint64_t bytes) {
  if (bytes != 0) Add(stats().TotFileMergeWrittenBytes, bytes);
}

// Works in three stages: write and reopen a file for each group, hand all results over in a single
// SegmentMerge, then sort them into introduced and skipped by the status that comes back. It is
// all or nothing up to the handover, because one failed group discards the files of the others
// too. On full success the outcome carries the reference on the new root, which the caller then
// has to release.
vesko::Result<Brenix::MemMergeOutcome> Brenix::MergeAndPersistInMemorySegments(
    const std::vector<std::vector<SegmentSnapshotPtr>>& groups) {
  Inc(stats().TotMemMergeBeg);
  const std::size_t n = groups.size();
  std::vector<std::uint64_t> ids(n, 0);
  std::vector<std::string> names(n);
  std::vector<SegmentPtr> merged(n);
  std::vector<std::vector<std::vector<std::uint64_t>>> doc_nums(n);
  std::vector<std::uint64_t> times(n, 0);
  std::atomic<std::uint64_t> segments_merged{0};
  std::mutex err_mu;
  std::vector<vesko::Error> errors;

  // Runs on several threads at once without locking the result vectors: they are sized up front
  // and each call touches index i alone. Only the error list is shared under err_mu, and the
  // merged count is atomic.
  auto work = [&](std::size_t i) {
    const auto& group = groups[i];
    ids[i] = NextSegmentID();
    names[i] = SegmentFileName(ids[i]);
    const std::string path = path_ + "/" + names[i];
    // Marked before MergeUsing creates the file, so the name is protected for as long as the
    // segment is in no root. The mark stays on after success; abandon and the skipped branch take
    // it off.
    MarkIneligibleForRemoval(names[i]);
    std::vector<SegmentPtr> segs;
    std::vector<const segment::Bitmap*> drops;
    segs.reserve(group.size());
    drops.reserve(group.size());
    for (const auto& ss : group) {
      segs.push_back(ss->Segment());
      // Parallel to segs: drops[k] holds the deletions of segs[k]. The pointers are borrowed from
      // the snapshots, which groups keeps alive during the merge.
      drops.push_back(ss->Deleted());
    }
    Inc(stats().TotMemMergeDruBeg);
    const auto start = Clock::now();
    auto r = seg_plugin_->MergeUsing(segs, drops, path, CloseToken(), this, segment_config_);
    Inc(stats().TotMemMergeDruEnd);
    times[i] = Nanos(Clock::now() - start);
    Add(stats().TotMemMergeDruTime, times[i]);
    vesko::Status st = vesko::Ok();
    if (!r) {
      st = vesko::Fail(r.error());
    } else {
      auto opened = seg_plugin_->OpenUsing(path, segment_config_);
      if (!opened) {
        st = vesko::Fail(opened.error());
      } else {
        merged[i] = std::move(*opened);
        Add(stats().TotFlushedFileBytes, r->bytes_written);
        doc_nums[i] = std::move(r->new_doc_nums);
        segments_merged.fetch_add(group.size(), std::memory_order_relaxed);
      }
    }
    if (!st) {
      Inc(stats().TotMemMergeErr);
      std::lock_guard lock(err_mu);
      errors.push_back(st.error());
    }
  };

  const std::size_t workers =
      static_cast<std::size_t>(std::max<std::int64_t>(1, persister_options_.NumPersisterWorkers));
  if (workers == 1 || n <= 1) {
    for (std::size_t i = 0; i < n; ++i) work(i);
  } else {
    std::mutex slot_mu;
    std::condition_variable slot_cv;
    std::size_t running = 0;
    std::vector<std::thread> threads;
    threads.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      {
        std::unique_lock lock(slot_mu);
        // Caps the running threads, not their total. With 2 workers and 5 groups, the third thread
        // starts only when one of the first two has given back its slot.
        slot_cv.wait(lock, [&] { return running < workers; });
        ++running;
      }
      threads.emplace_back([&, i] {
        work(i);
        {
          std::lock_guard lock(slot_mu);
          --running;
        }
        slot_cv.notify_all();
      });
    }
    // All threads must end before this block does, since they use slot_mu and slot_cv on its
    // stack. The joins also make the result vectors readable below without a lock.
    for (auto& t : threads) t.join();
  }

  // The test for no groups keeps max_element from returning end(), which must not be dereferenced.
  StoreMax(stats().MaxMemMergeDruTime, n == 0 ? 0 : *std::max_element(times.begin(), times.end()));
  Add(stats().TotMemMergeSegments, segments_merged.load());

  auto abandon = [&] {
    for (std::size_t i = 0; i < n; ++i) {
      // A group that failed has a null entry here, but its name is still marked.
      if (merged[i]) (void)merged[i]->Close();
      if (!names[i].empty()) UnmarkIneligibleForRemoval(names[i]);
    }
  };
  if (!errors.empty()) {
    abandon();
    const bool all_closed = std::all_of(errors.begin(), errors.end(),
                                        [](const vesko::Error& e) { return e.Is(segment::ErrIndexClosed); });
    // The closed error is passed on only when every failure was that one, so callers can tell a
    // plain shutdown from a real fault. One closed error beside a write error gives the joined
    // text instead.
    if (all_closed) return vesko::Fail(segment::ErrIndexClosed);
    std::string joined;
    for (const auto& e : errors) {
      if (!joined.empty()) joined += '\n';
      joined += e.text();
    }
    return vesko::Fail(std::move(joined));
  }

  auto intro = std::make_shared<SegmentMerge>();
  intro->new_segment_ids = ids;
  // A copy, not a move: merged is still needed to close results if the introduction fails or skips
  // them.
  intro->new_segments = merged;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < groups[i].size(); ++j) {
      MergedSegmentHistory h;
      h.batch_id = i;
      // Inputs without a renumbering table keep an empty old_new_doc_ids.
      if (j < doc_nums[i].size()) h.old_new_doc_ids = std::move(doc_nums[i][j]);
      h.old_segment = groups[i][j];
      intro->merged_seg_history.emplace(groups[i][j]->Id(), std::move(h));
    }
  }
  intro->mmaped = 1;
  intro->file_merge = false;

  Add(stats().TotMemMergeIntroductions, n);
  const auto sent = Clock::now();
  auto status = IntroduceMerge(intro);
  if (!status) {
    abandon();
    return vesko::Fail(status.error());
  }
  const std::uint64_t waited = Nanos(Clock::now() - sent);
  Add(stats().TotMemMergeDruIntroductionTime, waited);
  StoreMax(stats().MaxMemMergeDruIntroductionTime, waited);
  Add(stats().TotMemMergeIntroductionsDone, n);

  MemMergeOutcome out;
  for (std::size_t i = 0; i < n; ++i) {
    // A result past the end of the skipped list counts as introduced.
    const bool skipped = i < status->skipped.size() && status->skipped[i];
    if (skipped) {
      if (merged[i]) (void)merged[i]->Close();
      UnmarkIneligibleForRemoval(names[i]);
    } else {
      out.new_ids.insert(ids[i]);
      for (const auto& ss : groups[i]) out.renamed.emplace(ss->Id(), ids[i]);
    }
  }
  Inc(stats().TotMemMergeDone);
  // Once a result was skipped, the outcome is returned empty but without an error, and the root's
  // reference is released here because nobody receives it.
  if (out.new_ids.size() != n) {
    if (status->index_snapshot) (void)status->index_snapshot->DecRef();
    return MemMergeOutcome{};
  }
  out.snapshot = std::move(status->index_snapshot);
  return out;
}

}  // namespace brenix
