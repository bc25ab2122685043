// File-writer identities: which ids the stored bytes of an index depend on,
// and the retirement of ids (root-file values re-encoded, segment files
// merged into new ones, the old files waited for).
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "korvi/index/brenix/brenix.h"
#include "korvi/index/brenix/merger.h"
#include "korvi/index/brenix/root_file.h"
#include "korvi/index/brenix/root_rewrite.h"

namespace brenix {
namespace {

constexpr std::string_view kIDSnapshotsBucket = "s";
constexpr std::string_view kIDMetaBucket = "m";
constexpr auto kCleanupTick = std::chrono::seconds(5);
constexpr auto kCleanupDeadline = std::chrono::seconds(300);

// The merger's answer to one request, posted once.
struct DoneQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<vesko::Status> outcome;
  bool closing = false;

  void Post(const vesko::Status& st) {
    {
      std::lock_guard lock(mu);
      if (outcome) return;
      outcome = st;
    }
    cv.notify_all();
  }
  void Close() {
    {
      std::lock_guard lock(mu);
      closing = true;
    }
    cv.notify_all();
  }
};

// Whether any entry of `dir` is in `files`.
vesko::Result<bool> AnyPresent(const std::string& dir, const std::vector<std::string>& files) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return vesko::Fail(fmt::format("open {}: {}", dir, ec.message()));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return vesko::Fail(fmt::format("read {}: {}", dir, ec.message()));
    const std::string name = it->path().filename().string();
    if (std::find(files.begin(), files.end(), name) != files.end()) return true;
  }
  return false;
}

}  // namespace

vesko::Result<std::set<std::string>> Brenix::FileWriterIDsInUse() {
  // The root file stays open meanwhile: Close waits (lifecycle lock first,
  // as Close takes them).
  std::lock_guard life(lifecycle_mu_);
  if (closed_) return vesko::Fail(segment::ErrIndexClosed);
  std::shared_lock lock(root_lock_);
  std::set<std::string> ids;
  if (root_) {
    for (const auto& ss : root_->Segments()) {
      if (auto* cb = dynamic_cast<segment::SegmentWithCallbacks*>(ss->Segment().get())) ids.insert(cb->CallbackId());
    }
  }
  // An index in memory has no root file: its segments are all there is.
  if (root_skorn_) {
    VESKO_ASSIGN_OR_RETURN(auto more, SkornFileWriterIDsInUse());
    ids.insert(more.begin(), more.end());
  }
  return ids;
}

vesko::Result<std::set<std::string>> Brenix::SkornFileWriterIDsInUse() {
  std::set<std::string> ids;
  if (!root_skorn_) return vesko::Fail(segment::ErrIndexClosed);
  VESKO_RETURN_IF_ERROR(root_skorn_->View([&](SkornTxImpl& tx) -> vesko::Status {
    auto snapshots = tx.Bucket(kIDSnapshotsBucket);
    if (!snapshots) return vesko::Ok();
    auto c = snapshots->Cursor();
    for (auto e = c.First(); e; e = c.Next()) {
      auto record = e->value ? nullptr : snapshots->GetBucket(e->key);
      if (!record) continue;
      auto meta = record->GetBucket(kIDMetaBucket);
      if (!meta) continue;
      VESKO_ASSIGN_OR_RETURN(auto id, meta->Get("fileWriterID", nullptr));
      ids.insert(id.value_or(""));
    }
    return vesko::Ok();
  }));
  return ids;
}

vesko::Status Brenix::RemoveSkornFileWriterIDs(const std::set<std::string>& ids) {
  std::lock_guard life(lifecycle_mu_);
  if (closed_ || !root_skorn_) return vesko::Fail(segment::ErrIndexClosed);
  const std::string root_path = path_ + "/" + std::string(kRootFileName);
  // The writer is asked for once up front, so that a hook that refuses
  // fails before the transaction.
  if (auto writer = korvi::util::NewFileWriter(root_path); !writer) return vesko::Fail(std::move(writer).error());
  SkornRecordRewrite rewrite;
  rewrite.select = [&ids](std::string_view id) { return ids.contains(std::string(id)); };
  return root_skorn_->Update([&](SkornTxImpl& tx) { return RewriteSkornRecords(tx, root_path, rewrite); });
}

vesko::Status Brenix::RequestMerge(MergeRequest request) {
  if (!merger_) return vesko::Fail(segment::ErrIndexClosed);
  return merger_->Submit(std::move(request));
}

vesko::Status Brenix::DropFileWriterIDs(const std::set<std::string>& ids) {
  if (path_.empty() || !root_skorn_) {
    return vesko::Fail("dropping file writer ids needs an index on disk with its root file");
  }
  if (read_only_ || !merger_) return vesko::Fail("dropping file writer ids needs an open, writable index");
  VESKO_RETURN_IF_ERROR(RemoveSkornFileWriterIDs(ids));

  auto done = std::make_shared<DoneQueue>();
  // Filled by the plan function on the merger's thread; read here only once
  // the merger posted its outcome.
  auto retired = std::make_shared<std::vector<std::string>>();
  MergeRequest request;
  request.options = merge_planner_options_;
  request.plan = [this, ids, retired](const IndexSnapshot& snap, std::span<const mergeplan::Segment* const> segments)
      -> vesko::Result<std::optional<mergeplan::MergePlan>> {
    Inc(stats().TotFileMergePlan);
    std::vector<const mergeplan::Segment*> chosen;
    const auto& all = snap.Segments();
    for (std::size_t i = 0; i < all.size() && i < segments.size(); ++i) {
      const auto& seg = all[i]->Segment();
      if (dynamic_cast<segment::PersistedSegment*>(seg.get()) == nullptr) continue;
      auto* cb = dynamic_cast<segment::SegmentWithCallbacks*>(seg.get());
      if (cb == nullptr || !ids.contains(cb->CallbackId())) continue;
      chosen.push_back(segments[i]);
      retired->push_back(SegmentFileName(all[i]->Id()));
    }
    auto planned = mergeplan::Plan(chosen, &merge_planner_options_);
    if (!planned) {
      Inc(stats().TotFileMergePlanErr);
      return vesko::Fail(fmt::format("merge plan creation err: {}", planned.error().text()));
    }
    mergeplan::MergePlan plan = planned->value_or(mergeplan::MergePlan{});
    // A segment the planner leaves alone still has to be written again.
    for (const mergeplan::Segment* s : chosen) {
      bool planned_in = false;
      for (const auto& task : plan.Tasks) {
        if (std::find(task.Segments.begin(), task.Segments.end(), s) != task.Segments.end()) {
          planned_in = true;
          break;
        }
      }
      if (!planned_in) plan.Tasks.push_back(mergeplan::MergeTask{{s}});
    }
    return std::optional<mergeplan::MergePlan>(std::move(plan));
  };
  request.on_done = [done](const vesko::Status& st) { done->Post(st); };

  int saved = 0;
  {
    std::unique_lock lock(root_lock_);
    saved = num_snapshots_to_keep_.exchange(1);
  }
  struct Restore {
    Brenix& engine;
    int saved;
    ~Restore() {
      std::unique_lock lock(engine.root_lock_);
      engine.num_snapshots_to_keep_.store(saved);
    }
  } restore{*this, saved};

  VESKO_RETURN_IF_ERROR(RequestMerge(std::move(request)));
  vesko::CancelRegistration on_close = CloseToken().OnCancel([done] { done->Close(); });
  vesko::Status outcome = vesko::Ok();
  {
    std::unique_lock lock(done->mu);
    done->cv.wait(lock, [&] { return done->outcome.has_value() || done->closing; });
    if (!done->outcome) return vesko::Fail(segment::ErrIndexClosed);
    outcome = *done->outcome;
  }
  if (!outcome) return outcome;
  return WaitTillFileCleanup(*retired);
}

vesko::Status Brenix::WaitTillFileCleanup(const std::vector<std::string>& files) {
  if (files.empty()) return vesko::Ok();
  // Retention removes old files after each persist; a pass now spares the
  // wait for one when nothing else is being written. Never while the
  // engine closes: the pass needs the root file.
  auto nudge_retention = [this] {
    std::lock_guard life(lifecycle_mu_);
    if (!closed_ && root_skorn_) RemoveOldData();
  };
  nudge_retention();
  VESKO_ASSIGN_OR_RETURN(bool present, AnyPresent(path_, files));
  if (!present) return vesko::Ok();
  CleanupClock clock = cleanup_clock_;
  if (!clock.now) clock.now = [] { return std::chrono::steady_clock::now(); };
  if (!clock.sleep) {
    clock.sleep = [](std::chrono::nanoseconds d, const vesko::CancelToken& close) { return close.WaitFor(d); };
  }
  const auto deadline = clock.now() + kCleanupDeadline;
  const vesko::CancelToken close = CloseToken();
  for (;;) {
    const auto now = clock.now();
    if (now >= deadline) {
      return vesko::Fail(fmt::format("timeout waiting for file cleanup for files: [{}]", fmt::join(files, " ")));
    }
    const auto wait = std::min<std::chrono::nanoseconds>(kCleanupTick, deadline - now);
    if (clock.sleep(wait, close)) return vesko::Fail(segment::ErrIndexClosed);
    if (clock.now() >= deadline) {
      return vesko::Fail(fmt::format("timeout waiting for file cleanup for files: [{}]", fmt::join(files, " ")));
    }
    nudge_retention();
    VESKO_ASSIGN_OR_RETURN(present, AnyPresent(path_, files));
    if (!present) return vesko::Ok();
  }
}

}  // namespace brenix
