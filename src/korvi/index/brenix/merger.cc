// The merger task of an index on disk, its merge passes, forced merges and
// the parsing of the merge-plan options.
#include "korvi/index/brenix/merger.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "brenix_segment_api/segment.h"
#include "korvi/index/brenix/brenix.h"
#include "korvi/index/brenix/introducer.h"
#include "korvi/index/brenix/root_file.h"
#include "korvi/index/brenix/snapshot.h"
#include "korvi/index/brenix/stats.h"

namespace brenix {
namespace {

using Clock = std::chrono::steady_clock;

// After a failed pass the same request is planned again; the pause between
// attempts doubles from the first to the last value, so that a lasting
// failure (a full disk, say) neither spins nor floods the error callback.
constexpr std::chrono::milliseconds kRetryFirst{20};
constexpr std::chrono::milliseconds kRetryMax{2000};
// How long the loop waits before asking again after the event callback
// declined a merge check.
constexpr std::chrono::milliseconds kMergeCheckPause{20};
// The merger thread's scheduling priority (nice value), below the default 0.
constexpr int kMergerNice = 5;
// When the persister wakes the loop without the root having moved on, the
// loop waits this long (doubling) before handing the next watcher.
constexpr std::chrono::milliseconds kIdleFirst{5};
constexpr std::chrono::milliseconds kIdleMax{1000};

// The file name of a segment file relative to the index directory.
std::string RelativeFileName(const std::string& dir, const std::string& path) {
  if (!dir.empty() && path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/') {
    return path.substr(dir.size() + 1);
  }
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The planner's view of one segment snapshot. The values are taken once:
// some of them examine the file, and the planner asks for them many times.
class SnapshotSegment final : public mergeplan::Segment {
 public:
  explicit SnapshotSegment(SegmentSnapshotPtr ss)
      : ss_(std::move(ss)),
        file_size_(ss_->FileSize()),
        full_size_(ss_->FullSize()),
        live_size_(ss_->LiveSize()),
        has_vector_(ss_->HasVector()) {
    if (full_size_ > 0 && live_size_ > 0 && file_size_ > 0) {
      const double live_share = static_cast<double>(live_size_) / static_cast<double>(full_size_);
      live_file_size_ = static_cast<std::int64_t>(static_cast<double>(file_size_) * live_share);
    }
  }
  std::int64_t FileSize() const override { return file_size_; }
  std::int64_t FullSize() const override { return full_size_; }
  bool HasVector() const override { return has_vector_; }
  std::uint64_t Id() const override { return ss_->Id(); }
  std::int64_t LiveFileSize() const override { return live_file_size_; }
  std::int64_t LiveSize() const override { return live_size_; }
  const SegmentSnapshotPtr& snapshot() const { return ss_; }

 private:
  SegmentSnapshotPtr ss_;
  std::int64_t file_size_;
  std::int64_t full_size_;
  std::int64_t live_size_;
  std::int64_t live_file_size_ = 0;
  bool has_vector_;
};

// The work and result of one merge task.
struct MergeBatch {
  std::vector<SegmentSnapshotPtr> snapshots;  // inputs with live documents
  std::vector<std::string> filenames;         // every input file, empty ones included
  std::vector<SegmentPtr> segments;
  std::vector<const segment::Bitmap*> drops;
  SegmentPtr new_segment;
  std::uint64_t new_id = 0;
  std::vector<std::vector<std::uint64_t>> new_doc_nums;
  std::string new_filename;  // empty when the task wrote no file
  std::chrono::nanoseconds new_time{0};
};

}  // namespace

// The merger's state, which the header declares, holds these: they are
// named outside the anonymous namespace, whose types such a member may not
// use.

// The answer to a forced request.
struct Ticket {
  bool done = false;
  vesko::Status outcome;
};

struct Pending {
  MergeRequest request;
  std::shared_ptr<Ticket> ticket;  // null for the merger's own requests
};

// What the loop waits on, shared with the persister's watchers and the
// cancellation callbacks, which may outlive the merger.
struct Signals {
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;    // the index closes (or the merger is destroyed)
  bool loop_ended = false;  // the task has ended
  std::optional<vesko::Error> end_error;
  std::optional<Pending> pending;  // a forced request not yet taken
  std::uint64_t watcher_seq = 0;   // the watcher handed out last
  bool watcher_fired = false;
};

namespace {

void Answer(Signals& sig, Ticket& ticket, vesko::Status outcome) {
  {
    std::lock_guard lock(sig.mu);
    if (ticket.done) return;
    ticket.done = true;
    ticket.outcome = std::move(outcome);
  }
  sig.cv.notify_all();
}

// Waits up to `d`; true when the index is closing. A forced request that
// arrives meanwhile ends the wait early when `wake_on_request` is set.
bool Pause(Signals& sig, std::chrono::nanoseconds d, bool wake_on_request) {
  std::unique_lock lock(sig.mu);
  sig.cv.wait_for(lock, d, [&] { return sig.stopping || (wake_on_request && sig.pending.has_value()); });
  return sig.stopping;
}

// The outcome a forced request gets when its pass stopped on the closed
// error: the request's own cancellation when that is what stopped it.
vesko::Error StoppedError(const vesko::CancelToken& stop, const MergeRequest& request) {
  if (!stop.Done()) {
    if (auto err = request.ctx.Err()) return *err;
  }
  return segment::ErrIndexClosed;
}

// Closes the new segments of a pass that introduces nothing and lets their
// files go.
void DiscardBatches(Brenix& engine, std::vector<MergeBatch>& batches) {
  for (MergeBatch& b : batches) {
    if (b.new_segment) {
      (void)b.new_segment->Close();
      b.new_segment.reset();
    }
    if (!b.new_filename.empty()) engine.UnmarkIneligibleForRemoval(b.new_filename);
  }
}


// One merge pass over `snap`: plan, write every task's merged file, and hand
// all results to the introducer in one introduction.
vesko::Status PlanMergeAtSnapshot(Brenix& engine, const vesko::CancelToken& stop, const MergeRequest& request,
                                  IndexSnapshot& snap) {
  Stats& s = engine.stats();

  std::vector<SnapshotSegment> described;
  described.reserve(snap.Segments().size());
  std::vector<const mergeplan::Segment*> offered;
  offered.reserve(snap.Segments().size());
  std::optional<mergeplan::MergePlan> plan;
  if (request.plan) {
    for (const auto& ss : snap.Segments()) described.emplace_back(ss);
    for (const auto& d : described) offered.push_back(&d);
    auto planned = request.plan(snap, offered);
    if (!planned) {
      Inc(s.TotFileMergePlanErr);
      return vesko::FailWrap("merge planning err", std::move(planned).error());
    }
    plan = std::move(*planned);
  } else {
    // Segments still in memory are the persister's business.
    for (const auto& ss : snap.Segments()) {
      if (dynamic_cast<segment::PersistedSegment*>(ss->Segment().get()) != nullptr) described.emplace_back(ss);
    }
    for (const auto& d : described) offered.push_back(&d);
    Inc(s.TotFileMergePlan);
    auto planned = mergeplan::Plan(offered, request.options ? &*request.options : nullptr);
    if (!planned) {
      Inc(s.TotFileMergePlanErr);
      return vesko::FailWrap("merge planning err", std::move(planned).error());
    }
    plan = std::move(*planned);
  }
  if (!plan || plan->Tasks.empty()) {
    Inc(s.TotFileMergePlanNone);
    return vesko::Ok();
  }
  const std::size_t ntasks = plan->Tasks.size();
  Inc(s.TotFileMergePlanOk);
  Add(s.TotFileMergePlanTasks, ntasks);

  // The plugin's merges stop when the index closes or the request is
  // cancelled (the source inherits the request's deadline as well).
  vesko::CancelSource cancel(request.ctx);
  vesko::CancelRegistration on_close = stop.OnCancel([&cancel] { cancel.Cancel(segment::ErrIndexClosed); });
  const vesko::CancelToken cancel_token = cancel.token();

  std::vector<MergeBatch> batches;
  batches.reserve(ntasks);
  bool introduced = false;
  struct Cleanup {
    Brenix& engine;
    std::vector<MergeBatch>& batches;
    bool& introduced;
    ~Cleanup() {
      if (!introduced) DiscardBatches(engine, batches);
    }
  } cleanup{engine, batches, introduced};

  const std::string& dir = engine.Path();
  for (std::size_t i = 0; i < ntasks; ++i) {
    const mergeplan::MergeTask& task = plan->Tasks[i];
    if (task.Segments.empty()) Inc(s.TotFileMergePlanTasksSegmentsEmpty);
    Add(s.TotFileMergePlanTasksSegments, task.Segments.size());

    MergeBatch& b = batches.emplace_back();
    b.new_id = engine.NextSegmentID();
    for (const mergeplan::Segment* seg : task.Segments) {
      const auto* d = dynamic_cast<const SnapshotSegment*>(seg);
      if (d == nullptr) continue;
      const SegmentSnapshotPtr& ss = d->snapshot();
      auto* persisted = dynamic_cast<segment::PersistedSegment*>(ss->Segment().get());
      if (persisted == nullptr) continue;
      if (ss->Count() > 0) {
        b.snapshots.push_back(ss);
        b.segments.push_back(ss->Segment());
        b.drops.push_back(ss->Deleted());
      } else {
        Inc(s.TotFileMergeSegmentsEmpty);
      }
      b.filenames.push_back(RelativeFileName(dir, persisted->Path()));
    }
    // A task whose inputs lost all their documents writes nothing; the
    // introducer drops those inputs.
    if (b.segments.empty()) continue;

    if (cancel_token.Done()) return vesko::Fail(segment::ErrIndexClosed);
    b.new_filename = SegmentFileName(b.new_id);
    engine.MarkIneligibleForRemoval(b.new_filename);
    const std::string path = dir + "/" + b.new_filename;
    std::uint64_t bytes_read = 0;
    for (const SegmentPtr& seg : b.segments) bytes_read += seg->BytesRead();

    Inc(s.TotFileMergeDruBeg);
    const auto t0 = Clock::now();
    auto merged = engine.SegPlugin()->MergeUsing(b.segments, b.drops, path, cancel_token, &engine,
                                                 engine.SegmentConfiguration());
    Inc(s.TotFileMergeDruEnd);
    b.new_time = Clock::now() - t0;
    Add(s.TotFileMergeDruTime, Nanos(b.new_time));
    StoreMax(s.MaxFileMergeDruTime, Nanos(b.new_time));
    if (!merged) {
      Inc(s.TotFileMergePlanTasksErr);
      return vesko::Fail(std::move(merged).error());
    }
    Add(s.TotMergedFileBytes, merged->bytes_written);
    b.new_doc_nums = std::move(merged->new_doc_nums);

    auto opened = engine.SegPlugin()->OpenUsing(path, engine.SegmentConfiguration());
    if (!opened) {
      Inc(s.TotFileMergePlanTasksErr);
      return vesko::Fail(std::move(opened).error());
    }
    b.new_segment = std::move(*opened);
    b.new_segment->ResetBytesRead(b.new_segment->BytesRead() + bytes_read);
    Add(s.TotFileMergeSegments, b.segments.size());
  }

  auto merge = std::make_shared<SegmentMerge>();
  merge->new_segment_ids.reserve(ntasks);
  merge->new_segments.reserve(ntasks);
  for (std::size_t i = 0; i < ntasks; ++i) {
    MergeBatch& b = batches[i];
    merge->new_segment_ids.push_back(b.new_id);
    merge->new_segments.push_back(b.new_segment);
    for (std::size_t k = 0; k < b.snapshots.size(); ++k) {
      MergedSegmentHistory h;
      h.batch_id = i;
      if (k < b.new_doc_nums.size()) h.old_new_doc_ids = std::move(b.new_doc_nums[k]);
      h.old_segment = b.snapshots[k];
      merge->merged_seg_history.emplace(b.snapshots[k]->Id(), std::move(h));
    }
  }
  merge->mmaped = 1;
  merge->file_merge = true;

  engine.FireEvent(EventKind::kMergeTaskIntroBegin, std::chrono::nanoseconds{0});
  // A pass cancelled after its last file was written still introduces
  // nothing.
  if (cancel_token.Done()) return vesko::Fail(segment::ErrIndexClosed);
  Add(s.TotFileMergeIntroductions, ntasks);
  const auto t_intro = Clock::now();
  auto status = engine.IntroduceMerge(merge);
  if (!status) return vesko::Fail(std::move(status).error());
  introduced = true;
  const auto waited = Clock::now() - t_intro;
  Add(s.TotFileMergeDruIntroductionTime, Nanos(waited));
  StoreMax(s.MaxFileMergeDruIntroductionTime, Nanos(waited));
  Add(s.TotFileMergeIntroductionsDone, ntasks);

  (void)SnapshotRef(std::move(status->index_snapshot)).Release();
  for (std::size_t i = 0; i < ntasks; ++i) {
    const bool skipped = i >= status->skipped.size() || status->skipped[i];
    if (!skipped) continue;
    MergeBatch& b = batches[i];
    if (b.new_segment) {
      (void)b.new_segment->Close();
      b.new_segment.reset();
    }
    if (!b.new_filename.empty()) engine.UnmarkIneligibleForRemoval(b.new_filename);
  }
  // The merged inputs are gone from the root; their files need no
  // protection any more.
  for (const MergeBatch& b : batches) {
    for (const std::string& f : b.filenames) engine.UnmarkIneligibleForRemoval(f);
  }
  Add(s.TotFileMergePlanTasksDone, ntasks);
  engine.FireEvent(EventKind::kMergeTaskIntroDone, std::chrono::nanoseconds{0});
  return vesko::Ok();
}

}  // namespace

struct Merger::State {
  std::shared_ptr<Signals> sig = std::make_shared<Signals>();
  // Cancelled with the engine's close token, or by the destructor.
  vesko::CancelSource stop;
  vesko::CancelRegistration stop_reg;
  std::thread thread;
  std::atomic<bool> started{false};
  // One forced merge at a time.
  std::mutex force_mu;

  void Run(Brenix& engine);
};

void Merger::State::Run(Brenix& engine) {
  Stats& s = engine.stats();
  InternalStats& is = engine.istats();
  Signals& sg = *sig;
  const vesko::CancelToken stop_token = stop.token();

  std::uint64_t last_planned = 0;
  std::optional<Pending> current;
  std::chrono::milliseconds retry = kRetryFirst;
  std::chrono::milliseconds idle = kIdleFirst;
  bool woken_by_watcher = false;
  bool idle_wake = false;
  std::optional<vesko::Error> end_error;

  auto take_pending = [&]() -> bool {  // sg.mu held
    if (!sg.pending) return false;
    current = std::move(sg.pending);
    sg.pending.reset();
    // A submitter may be waiting for the slot.
    sg.cv.notify_all();
    return true;
  };

  try {
    for (;;) {
      Inc(s.TotFileMergeLoopBeg);
      if (stop_token.Done()) break;

      SnapshotRef snap(engine.CurrentSnapshot());
      if (!snap) break;  // only after the engine let its root go
      Set(is.mergeSnapshotSize, snap->Size());
      Set(is.mergeEpoch, snap->Epoch());

      idle_wake = woken_by_watcher && !current && snap->Epoch() == last_planned;
      woken_by_watcher = false;
      if (!current && snap->Epoch() != last_planned) {
        current = Pending{MergeRequest{{}, engine.MergePlannerOptions(), {}, {}}, nullptr};
      }

      if (current && current->ticket && current->request.ctx.Done()) {
        // The caller gave up before its pass could start.
        Answer(sg, *current->ticket, vesko::Fail(StoppedError(stop_token, current->request)));
        current.reset();
        continue;
      }

      if (current) {
        if (!engine.FireEvent(EventKind::kMergeCheck, std::chrono::nanoseconds{0})) {
          (void)snap.Release();
          if (Pause(sg, kMergeCheckPause, false)) break;
          continue;
        }
        const auto start = Clock::now();
        vesko::Status outcome = PlanMergeAtSnapshot(engine, stop_token, current->request, *snap);
        if (current->request.on_done) current->request.on_done(outcome);
        if (!outcome) {
          Set(is.mergeEpoch, 0);
          const vesko::Error& err = outcome.error();
          if (err.Is(segment::ErrIndexClosed)) {
            (void)snap.Release();
            if (current->ticket) Answer(sg, *current->ticket, vesko::Fail(StoppedError(stop_token, current->request)));
            if (stop_token.Done()) break;
            // Not the index closing: the request was cancelled (or the
            // introducer refused it). It is dropped and the loop goes on;
            // a request of the merger's own is tried again after a pause.
            const bool own = !current->ticket && !current->request.on_done;
            current.reset();
            if (own) {
              if (Pause(sg, retry, false)) break;
              retry = std::min(retry * 2, kRetryMax);
            }
            continue;
          }
          engine.ReportAsyncError(BrenixError("merger", ErrPersist, fmt::format("merging err: {}", err.text())));
          (void)snap.Release();
          Inc(s.TotFileMergeLoopErr);
          if (current->request.on_done) {
            if (current->ticket) Answer(sg, *current->ticket, outcome);
            current.reset();
          }
          if (Pause(sg, retry, false)) break;
          retry = std::min(retry * 2, kRetryMax);
          continue;
        }
        retry = kRetryFirst;
        idle = kIdleFirst;
        if (current->ticket) Answer(sg, *current->ticket, vesko::Ok());
        last_planned = snap->Epoch();
        Set(s.LastMergedEpoch, last_planned);
        engine.FireEvent(EventKind::kMergerPassDone, Clock::now() - start);
        current.reset();
      }
      (void)snap.Release();

      if (idle_wake) {
        // Woken although nothing moved on: do not ask again at once.
        if (Pause(sg, idle, true)) break;
        idle = std::min(idle * 2, kIdleMax);
      } else {
        idle = kIdleFirst;
      }

      auto watcher = std::make_shared<EpochWatcher>();
      watcher->epoch = last_planned;
      {
        std::lock_guard lock(sg.mu);
        if (sg.stopping) break;
        if (take_pending()) continue;
        watcher->notify = [weak = std::weak_ptr<Signals>(sig), seq = ++sg.watcher_seq] {
          auto sp = weak.lock();
          if (!sp) return;
          {
            std::lock_guard l(sp->mu);
            if (sp->watcher_seq == seq) sp->watcher_fired = true;
          }
          sp->cv.notify_all();
        };
        sg.watcher_fired = false;
      }
      engine.NotifyPersister(std::move(watcher));
      {
        std::unique_lock lock(sg.mu);
        sg.cv.wait(lock, [&] { return sg.stopping || sg.pending.has_value() || sg.watcher_fired; });
        if (sg.stopping) break;
        if (!take_pending()) woken_by_watcher = true;
      }
      Inc(s.TotFileMergeLoopEnd);
    }
  } catch (const std::exception& e) {
    end_error = BrenixError("merger", ErrAsyncPanic, fmt::format("panic: {}, path: {}", e.what(), engine.Path()));
  } catch (...) {
    end_error = BrenixError("merger", ErrAsyncPanic, fmt::format("panic: unknown failure, path: {}", engine.Path()));
  }
  if (end_error) engine.ReportAsyncError(*end_error);

  // Nobody serves requests any more: answer the one in hand and the one
  // waiting.
  const vesko::Error why = stop_token.Done() || !end_error ? segment::ErrIndexClosed : *end_error;
  if (current && current->ticket) Answer(sg, *current->ticket, vesko::Fail(why));
  {
    std::lock_guard lock(sg.mu);
    sg.loop_ended = true;
    sg.end_error = why;
    if (sg.pending && sg.pending->ticket && !sg.pending->ticket->done) {
      sg.pending->ticket->done = true;
      sg.pending->ticket->outcome = vesko::Fail(why);
    }
    sg.pending.reset();
  }
  sg.cv.notify_all();
}

Merger::Merger(Brenix& engine) : engine_(engine), state_(std::make_unique<State>()) {}

Merger::~Merger() {
  state_->stop.Cancel(segment::ErrIndexClosed);
  Join();
}

void Merger::Start() {
  State& st = *state_;
  if (st.started.exchange(true)) return;
  st.stop = vesko::CancelSource(engine_.CloseToken());
  st.stop_reg = st.stop.token().OnCancel([sig = st.sig] {
    {
      std::lock_guard lock(sig->mu);
      sig->stopping = true;
    }
    sig->cv.notify_all();
  });
  st.thread = std::thread([this] {
    // Merging is background work: at a lower priority it takes the cores
    // the writes and searches leave free instead of competing with them.
    // Merges that fall behind meanwhile only take more segments at once.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kMergerNice);
    state_->Run(engine_);
  });
}

void Merger::Join() {
  if (state_->thread.joinable()) state_->thread.join();
}

vesko::Status Merger::ForceMerge(const vesko::CancelToken& ctx, const mergeplan::MergePlanOptions* options) {
  Stats& s = engine_.stats();
  State& st = *state_;
  {
    std::lock_guard guard(st.force_mu);
    if (Get(s.TotFileMergeForceOpsCompleted) < Get(s.TotFileMergeForceOpsStarted)) {
      return vesko::Fail("force merge already in progress");
    }
    if (options != nullptr) VESKO_RETURN_IF_ERROR(mergeplan::ValidateMergePlannerOptions(*options));
    Inc(s.TotFileMergeForceOpsStarted);
  }
  // Counted on every way out, so that the guard never stays shut.
  struct Completed {
    Stats& s;
    ~Completed() { Inc(s.TotFileMergeForceOpsCompleted); }
  } completed{s};

  Signals& sg = *st.sig;
  auto ticket = std::make_shared<Ticket>();
  vesko::CancelRegistration wake = ctx.OnCancel([sig = st.sig] {
    { std::lock_guard lock(sig->mu); }
    sig->cv.notify_all();
  });

  std::unique_lock lock(sg.mu);
  if (!st.started) return vesko::Fail("merger is not running");
  if (sg.stopping || sg.loop_ended) return vesko::Fail(sg.end_error ? *sg.end_error : segment::ErrIndexClosed);
  if (sg.pending) return vesko::Fail("force merge already in progress");
  sg.pending = Pending{MergeRequest{ctx, options != nullptr ? *options : mergeplan::ForcedMergePlanOptions(), {}, {}},
                       ticket};
  sg.cv.notify_all();
  const std::optional<vesko::SteadyTime> deadline = ctx.Deadline();
  for (;;) {
    if (ticket->done) return ticket->outcome;
    const bool ours_waiting = sg.pending && sg.pending->ticket == ticket;
    if (sg.stopping || sg.loop_ended) {
      if (ours_waiting) sg.pending.reset();
      return vesko::Fail(sg.end_error ? *sg.end_error : segment::ErrIndexClosed);
    }
    const bool ctx_done = ctx.Done();
    if (ctx_done && ours_waiting) {
      sg.pending.reset();
      return vesko::Fail(ctx.Err().value_or(vesko::ErrCanceled));
    }
    // Once the merger holds the request, a cancelled caller waits for the
    // pass to stop: it answers promptly, and only then may another forced
    // merge begin.
    if (deadline && !ctx_done) {
      sg.cv.wait_until(lock, *deadline);
    } else {
      sg.cv.wait(lock);
    }
  }
}

vesko::Status Merger::Submit(MergeRequest request) {
  State& st = *state_;
  Signals& sg = *st.sig;
  std::unique_lock lock(sg.mu);
  if (!st.started) return vesko::Fail(segment::ErrIndexClosed);
  // The slot holds one request; a second waits until the loop took it.
  sg.cv.wait(lock, [&] { return sg.stopping || sg.loop_ended || !sg.pending.has_value(); });
  if (sg.stopping || sg.loop_ended) return vesko::Fail(segment::ErrIndexClosed);
  sg.pending = Pending{std::move(request), nullptr};
  lock.unlock();
  sg.cv.notify_all();
  return vesko::Ok();
}

// --- merge-plan options ---

namespace {

template <class Int>
vesko::Status DecodeInt(std::string_view name, const nlohmann::json& v, Int& out) {
  constexpr auto lo = std::numeric_limits<Int>::min();
  constexpr auto hi = std::numeric_limits<Int>::max();
  auto range_error = [&] {
    return vesko::Fail(fmt::format("merge plan option {}: value {} out of range [{}, {}]", name, v.dump(), lo, hi));
  };
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(hi)) return range_error();
    out = static_cast<Int>(u);
    return vesko::Ok();
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < static_cast<std::int64_t>(lo) || i > static_cast<std::int64_t>(hi)) return range_error();
    out = static_cast<Int>(i);
    return vesko::Ok();
  }
  return vesko::Fail(fmt::format("merge plan option {}: expects an integer, got {}", name, v.dump()));
}

vesko::Status DecodeFloat(std::string_view name, const nlohmann::json& v, double& out) {
  if (!v.is_number()) return vesko::Fail(fmt::format("merge plan option {}: expects a number, got {}", name, v.dump()));
  out = v.get<double>();
  return vesko::Ok();
}

// Overlays the members of `value` on `options`: members are the option
// names (matched exactly, else regardless of letter case), unknown members
// are ignored and null leaves a field as it is.
vesko::Status DecodeMergePlanOptions(const nlohmann::json& value, mergeplan::MergePlanOptions& o) {
  if (value.is_null()) return vesko::Ok();
  if (!value.is_object()) {
    return vesko::Fail(fmt::format("merge plan options: expects an object, got {}", value.dump()));
  }
  struct Field {
    std::string_view name;
    std::variant<int*, std::int64_t*, double*> target;
  };
  const Field fields[] = {
      {"MaxSegmentsPerTier", &o.MaxSegmentsPerTier},
      {"MaxSegmentSize", &o.MaxSegmentSize},
      {"MaxSegmentFileSize", &o.MaxSegmentFileSize},
      {"TierGrowth", &o.TierGrowth},
      {"SegmentsPerMergeTask", &o.SegmentsPerMergeTask},
      {"FloorSegmentSize", &o.FloorSegmentSize},
      {"FloorSegmentFileSize", &o.FloorSegmentFileSize},
      {"ReclaimDeletesWeight", &o.ReclaimDeletesWeight},
  };
  for (const auto& [key, v] : value.items()) {
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.name == key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const Field& f : fields) {
        if (vesko::EqualFoldASCII(f.name, key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr || v.is_null()) continue;
    VESKO_RETURN_IF_ERROR(std::visit(
        [&](auto* target) {
          if constexpr (std::is_same_v<decltype(target), double*>) {
            return DecodeFloat(match->name, v, *target);
          } else {
            return DecodeInt(match->name, v, *target);
          }
        },
        match->target));
  }
  return vesko::Ok();
}

}  // namespace

vesko::Result<mergeplan::MergePlanOptions> ParseMergePlannerOptions(const nlohmann::json& config,
                                                                    std::int64_t max_size_in_memory_merge_per_worker) {
  mergeplan::MergePlanOptions options = mergeplan::DefaultPlanOptions();
  options.FloorSegmentFileSize = max_size_in_memory_merge_per_worker;
  if (!config.is_object()) return options;
  auto it = config.find("brenixMergePlanOptions");
  if (it == config.end()) return options;
  VESKO_RETURN_IF_ERROR(DecodeMergePlanOptions(*it, options));
  VESKO_RETURN_IF_ERROR(mergeplan::ValidateMergePlannerOptions(options));
  return options;
}

}  // namespace brenix
