/*
 * Turns JSON options into an index engine, opens and closes it, and reports its statistics and the
 * bookkeeping used for file removal. New checks the options and sets an empty root; Open loads the
 * root file when there is a path, then starts the introducer thread and, for a writable index on
 * disk, the persister and merger. Close saves what is still unsaved, fails the waiters and joins
 * the threads. lifecycle_mu_ keeps Open and Close apart, root_lock_ guards the root snapshot with
 * the removal and persist lists, and mail_mu_ and epoch_mu_ guard the gates of the worker loops.
 * Snapshots are reference counted: code that swaps the root out releases it after dropping the
 * lock.
 */
#include "korvi/index/brenix/brenix.h"

#include <cmath>
#include <limits>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/quote.h"
#include "korvi/index/brenix/merger.h"
#include "korvi/registry/registry.h"

namespace brenix {

const vesko::Error ErrAsyncPanic = vesko::Error::Sentinel("async panic error");
const vesko::Error ErrPersist = vesko::Error::Sentinel("persist error");
const vesko::Error ErrCleanup = vesko::Error::Sentinel("cleanup error");
const vesko::Error ErrReadOnly = vesko::Error::Sentinel("index is read only");
const vesko::Error ErrDamagedIndex = vesko::Error::Sentinel("damaged index");
const vesko::Error ErrDamagedRootRecord = vesko::Error::Sentinel("damaged root file record");

// The kind goes in twice: its text is printed in the message, and the error itself is attached as
// the cause, so a caller can still tell ErrPersist from ErrCleanup without reading the text.
vesko::Error BrenixError(std::string_view source, const vesko::Error& kind, std::string_view message) {
  return vesko::Error::WithCause(fmt::format("source: {}, {}: {}", source, kind.text(), message), kind);
}

// --- callback registries ---

namespace {

// One mutex guards both maps. The transparent comparator std::less<> lets find take a string_view
// without building a std::string first.
struct CallbackRegistries {
  std::mutex mu;
  std::map<std::string, EventCallback, std::less<>> events;
  std::map<std::string, AsyncErrorCallback, std::less<>> async_errors;
};

// The object is created on first use and never deleted, so callbacks can be registered from static
// initialisers and looked up during static destruction without depending on the order of either.
CallbackRegistries& Callbacks() {
  static CallbackRegistries* r = new CallbackRegistries();
  return *r;
}

// A signed integer as it is, a float truncated toward zero.
vesko::Result<std::int64_t> IntForm(const nlohmann::json& v) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // The unsigned test has to come first, because is_number_integer is also true for unsigned
  // values and reading 2^63 as signed would turn it negative. Here 2^63 saturates to kMax.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    // Values beyond the integer range saturate; converting them would be
    // undefined. 2^63 is exactly representable, so the bounds are exact.
    const double d = std::trunc(v.get<double>());
    // NaN compares false with both bounds below and would reach the cast, so it becomes 0 here.
    // Other values follow the bounds: -2.7 gives -2 and 1e19 gives kMax.
    if (std::isnan(d)) return std::int64_t{0};
    if (d >= 9223372036854775808.0) return kMax;
    // The comparison is strict because -2^63 is itself a valid int64, while the upper bound 2^63
    // is not, hence >= there.
    if (d < -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(d);
  }
  return vesko::Fail("expects int or float64 value");
}

vesko::Result<double> FloatForm(const nlohmann::json& v) {
  if (v.is_number_float()) return v.get<double>();
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  return vesko::Fail("expects float64, float32 or int value");
}

vesko::Result<std::chrono::nanoseconds> DurationForm(const nlohmann::json& v) {
  if (!v.is_string()) return vesko::Fail("expects a duration string");
  return vesko::ParseDuration(v.get<std::string>());
}

// Returns null for a missing key and also when options is not an object, so callers treat both as
// "not set". A key holding JSON null still gives a non-null pointer, so callers must test the
// type. The pointer aims into options and is valid only as long as that is.
const nlohmann::json* Find(const nlohmann::json& options, std::string_view key) {
  if (!options.is_object()) return nullptr;
  auto it = options.find(key);
  return it == options.end() ? nullptr : &*it;
}

}  // namespace

// Registering a name again replaces the earlier callback for later lookups. Engines look names up
// once, in New, and keep what they got.
void RegisterEventCallback(std::string_view name, EventCallback callback) {
  auto& r = Callbacks();
  std::lock_guard lock(r.mu);
  r.events.insert_or_assign(std::string(name), std::move(callback));
}

void RegisterAsyncErrorCallback(std::string_view name, AsyncErrorCallback callback) {
  auto& r = Callbacks();
  std::lock_guard lock(r.mu);
  r.async_errors.insert_or_assign(std::string(name), std::move(callback));
}

// Hands out a copy made under the lock, so the callback itself runs without the registry mutex. An
// unknown name gives an empty callback, which FireEvent treats as nothing to call.
EventCallback EventCallbackByName(std::string_view name) {
  auto& r = Callbacks();
  std::lock_guard lock(r.mu);
  auto it = r.events.find(name);
  return it == r.events.end() ? EventCallback() : it->second;
}

AsyncErrorCallback AsyncErrorCallbackByName(std::string_view name) {
  auto& r = Callbacks();
  std::lock_guard lock(r.mu);
  auto it = r.async_errors.find(name);
  return it == r.async_errors.end() ? AsyncErrorCallback() : it->second;
}

// --- creation and lifecycle ---

vesko::Result<std::unique_ptr<Brenix>> Brenix::New(std::string_view /*store_name*/, const nlohmann::json& options,
                                                    korvi::AnalysisQueue* queue) {
  // From here on each early return destroys the half-built engine through ~Brenix, which therefore
  // has to cope with a null root and with an engine that was never opened.
  std::unique_ptr<Brenix> b(new Brenix());
  b->config_ = std::make_shared<const nlohmann::json>(options);
  b->analysis_queue_ = queue;
  b->seg_plugin_ = DefaultSegmentPlugin();

  if (const auto* v = Find(options, "forceSegmentVersion")) {
    // A version that is not a number is passed over and the default plugin stays. A numeric one
    // requires a type, even when it is 0; then 0 or an empty type keeps the default, while -1 or
    // 4294967296 fails because neither fits in 32 unsigned bits.
    if (auto version = IntForm(*v)) {
      const auto* t = Find(options, "forceSegmentType");
      if (t == nullptr || !t->is_string()) {
        return vesko::Fail(fmt::format("forceSegmentVersion set to {}, must also specify forceSegmentType", *version));
      }
      const std::string type = t->get<std::string>();
      if (!type.empty() && *version != 0) {
        if (*version < 0 || *version > std::numeric_limits<std::uint32_t>::max()) {
          return vesko::Fail(fmt::format("unsupported version {} for segment type: {}", *version, type));
        }
        VESKO_ASSIGN_OR_RETURN(b->seg_plugin_, ChooseSegmentPlugin(type, static_cast<std::uint32_t>(*version)));
      }
    }
  }
  // Tested only after the override, so that a forced plugin can stand in for a default that is not
  // there.
  if (!b->seg_plugin_) return vesko::Fail("no default segment plugin is registered");

  if (const auto* v = Find(options, "segmentConfig"); v != nullptr && v->is_object()) {
    b->segment_config_.options = std::make_shared<const nlohmann::json>(*v);
  }
  b->segment_config_.stats = b->shared_->dru_stats;

  if (const auto* v = Find(options, "spatialPlugin"); v != nullptr && v->is_string()) {
    VESKO_RETURN_IF_ERROR(b->LoadSpatialAnalyzerPlugin(v->get<std::string>()));
  }

  auto root = std::make_shared<IndexSnapshot>(nullptr, "NewBrenix");
  root->ComputeSize();
  b->root_ = std::move(root);

  // Flags and names of the wrong JSON type are ignored and leave the default, so "read_only":
  // "true" as a string does not take effect. The snapshot and rollback options further down are
  // stricter: a wrong form makes New fail.
  if (const auto* v = Find(options, "read_only"); v != nullptr && v->is_boolean()) b->read_only_ = v->get<bool>();
  // Repair mode: opening may roll the index back from a newest record that
  // cannot be loaded to the newest one that can (see LoadFromSkorn).
  if (const auto* v = Find(options, "repair"); v != nullptr && v->is_boolean()) b->repair_ = v->get<bool>();
  if (b->repair_ && b->read_only_) return vesko::Fail("repair mode needs an index opened for writing");
  // Where repair mode moves the segment files it takes out; the owner of
  // the index keeps it outside anything that is ever removed whole.
  if (const auto* v = Find(options, "quarantine_dir"); v != nullptr && v->is_string()) {
    b->quarantine_dir_ = v->get<std::string>();
  }
  if (const auto* v = Find(options, "unsafe_batch"); v != nullptr && v->is_boolean()) {
    b->unsafe_batch_ = v->get<bool>();
  }
  if (const auto* v = Find(options, "eventCallbackName"); v != nullptr && v->is_string()) {
    b->on_event_ = EventCallbackByName(v->get<std::string>());
  }
  if (const auto* v = Find(options, "asyncErrorCallbackName"); v != nullptr && v->is_string()) {
    b->on_async_error_ = AsyncErrorCallbackByName(v->get<std::string>());
  }

  if (const auto* v = Find(options, "numSnapshotsToKeep")) {
    auto n = IntForm(*v);
    if (!n) return vesko::FailWrap("numSnapshotsToKeep parse err", n.error());
    // The clamp to 2^30 comes before the cast, so that a huge or saturated value cannot overflow
    // int. Zero and negative numbers keep the default.
    if (*n > 0) b->num_snapshots_to_keep_ = static_cast<int>(std::min<std::int64_t>(*n, 1 << 30));
  }
  if (const auto* v = Find(options, "rollbackSamplingInterval")) {
    auto d = DurationForm(*v);
    if (!d) return vesko::FailWrap("rollbackSamplingInterval parse err", d.error());
    b->rollback_sampling_interval_ = *d;
  }
  if (const auto* v = Find(options, "rollbackRetentionFactor")) {
    auto f = FloatForm(*v);
    if (!f) return vesko::FailWrap("rollbackRetentionFactor parse err", f.error());
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused as well.
    if (!(*f >= 0 && *f <= 1)) return vesko::Fail("rollbackRetentionFactor must be between 0 and 1");
    b->rollback_retention_factor_ = *f;
  }
  // Any other form leaves the pool off; the option is never an error.
  if (const auto* v = Find(options, "fieldTFRCacheThreshold")) {
    if (auto n = IntForm(*v)) b->shared_->field_tfr_cache_threshold.store(*n, std::memory_order_relaxed);
  }
  VESKO_ASSIGN_OR_RETURN(b->persister_options_, ParsePersisterOptions(options));
  // Must follow the persister options, because the merge planner options are parsed with one of
  // their limits as input.
  VESKO_ASSIGN_OR_RETURN(b->merge_planner_options_,
                         ParseMergePlannerOptions(options, b->persister_options_.MaxSizeInMemoryMergePerWorker));
  Brenix* self = b.get();
  // The check captures a bare pointer to the engine, which is why ~Brenix clears it before
  // anything else. It takes root_lock_ shared, so it must not be called by a thread that holds
  // that lock exclusively: it would wait for itself.
  b->shared_->SetRootCheck([self](const IndexSnapshot* s) {
    std::shared_lock lock(self->root_lock_);
    return self->root_.get() == s;
  });
  return b;
}

Brenix::~Brenix() {
  // Snapshots may outlive the engine; they must no longer ask it for its root.
  shared_->SetRootCheck(nullptr);
  (void)Close();
  // Close leaves the root in place for an index in memory and for one that was never opened, so
  // its reference is dropped here. A null pointer means that Close or a failed open already
  // released it.
  IndexSnapshotPtr root;
  {
    std::unique_lock lock(root_lock_);
    root = std::move(root_);
  }
  if (root) (void)root->DecRef();
}

// Holds lifecycle_mu_ throughout, so Close cannot run halfway through an open. An engine opens at
// most once: a failed load of the root file or a failed clean-up also sets closed_, and a second
// try then gets ErrIndexClosed. Earlier failures, such as a missing path, leave closed_ alone.
vesko::Status Brenix::Open() {
  std::lock_guard life(lifecycle_mu_);
  if (closed_) return vesko::Fail(segment::ErrIndexClosed);
  if (opened_) return vesko::Fail("index is already open");

  VESKO_RETURN_IF_ERROR(OpenRootFileLocked());
  const bool on_disk = !path_.empty();

  bool snapshot_loaded = false;
  {
    std::shared_lock lock(root_lock_);
    std::uint64_t files = 0;
    if (root_) {
      snapshot_loaded = true;
      for (const auto& ss : root_->Segments()) {
        if (!ss->FilePath().empty()) ++files;
      }
    }
    Set(stats().TotFileSegmentsAtRoot, files);
  }

  // Unreferenced files are only told apart once a record was read: without
  // one, every file would look unreferenced. Leftovers of an unfinished
  // first persist go with the clean-up after the first persist.
  if (on_disk && !read_only_ && snapshot_loaded) {
    // Runs before the persister and merger are started, so neither can be writing a segment file
    // while the directory is being cleaned.
    if (auto removed = RemoveOldDruFiles(); !removed) {
      CloseRootFileLocked();
      closed_ = true;
      return removed;
    }
  }

  {
    // Both gates are opened before any thread starts, so that a loop cannot mistake an old flag
    // for a shutdown.
    std::lock_guard lock(mail_mu_);
    mail_closed_ = false;
    failed_.reset();
  }
  {
    std::lock_guard lock(epoch_mu_);
    epoch_closed_ = false;
  }
  opened_ = true;
  Inc(stats().TotIntroduceLoop);
  introducer_ = std::thread([this] { IntroducerLoop(); });
  if (on_disk && !read_only_) {
    persister_ = std::thread([this] { PersisterLoop(); });
    merger_ = std::make_unique<Merger>(*this);
    merger_->Start();
  }
  return vesko::Ok();
}

// Called with lifecycle_mu_ held. The path must be present as a string, but it may be empty, which
// selects an index in memory and skips the root file altogether.
vesko::Status Brenix::OpenRootFileLocked() {
  const auto* p = Find(*config_, "path");
  if (p == nullptr || !p->is_string()) return vesko::Fail("must specify path");
  path_ = p->get<std::string>();
  // No persister runs for an index in memory, so this flag is forced on whatever the option said.
  if (path_.empty()) unsafe_batch_ = true;

  SkornOptions store_options;
  store_options.read_only = read_only_;
  if (const auto* t = Find(*config_, "skorn_timeout"); t != nullptr && t->is_string()) {
    auto d = vesko::ParseDuration(t->get<std::string>());
    if (!d) return vesko::FailWrap("invalid duration specified for skorn_timeout", d.error());
    store_options.timeout = *d;
  }
  if (!path_.empty() && !root_skorn_) {
    if (!read_only_) {
      std::error_code ec;
      std::filesystem::create_directories(path_, ec);
      if (ec) return vesko::Fail(fmt::format("mkdir {}: {}", path_, ec.message()));
      ::chmod(path_.c_str(), 0700);
    }
    const std::string root_path = path_ + "/" + std::string(kRootFileName);
    // A root file is made before any segment file is written, so segment
    // files beside a missing or empty one mean that it was lost; starting a
    // new one would give their data up.
    struct stat root_stat {};
    if (::stat(root_path.c_str(), &root_stat) != 0 || root_stat.st_size == 0) {
      VESKO_ASSIGN_OR_RETURN(const std::uint64_t max_id, MaxSegmentIDOnDisk(path_));
      // A highest segment id above 0 counts as segment files being present. With 0 the open goes
      // on to RootSkornImpl::Open.
      if (max_id > 0) {
        return vesko::Fail(fmt::format("root file {} is missing or empty but segment files are present", root_path));
      }
    }
    root_store_options_ = store_options;
    VESKO_ASSIGN_OR_RETURN(root_skorn_, RootSkornImpl::Open(root_path, 0600, store_options));
    if (auto loaded = LoadFromSkorn(); !loaded) {
      CloseRootFileLocked();
      closed_ = true;
      return loaded;
    }
  }
  return vesko::Ok();
}

// Called with lifecycle_mu_ held and only while no worker thread runs: after a failed open, or
// from Close on an engine that was never opened. The root is taken out under root_lock_ and
// released after it, so the work of the release never runs inside the lock.
void Brenix::CloseRootFileLocked() {
  IndexSnapshotPtr root;
  {
    std::unique_lock lock(root_lock_);
    root = std::move(root_);
    root_ = nullptr;
  }
  if (root) (void)root->DecRef();
  if (root_skorn_) {
    (void)root_skorn_->Close();
    root_skorn_.reset();
  }
}

// A second call returns Ok at once, even if the first one reported an error. The order of the
// steps matters: save, cancel, wake, fail the waiters, join, and only then give up the root file
// and the root.
vesko::Status Brenix::Close() {
  std::lock_guard life(lifecycle_mu_);
  if (closed_) return vesko::Ok();
  closed_ = true;
  if (!opened_) {
    if (root_skorn_) CloseRootFileLocked();
    return vesko::Ok();
  }
  const auto start = std::chrono::steady_clock::now();
  FireEvent(EventKind::kCloseBegin, std::chrono::nanoseconds(0));
  // Batches applied but not yet on disk (a pass that failed on a full disk,
  // or one still running) were acknowledged as not yet durable: a clean
  // close saves them rather than drop them.
  if (persister_.joinable() && !read_only_) {
    // Has to come before Cancel and Shutdown, while the threads still run and the mailbox is still
    // open. A failed save is reported through the async error callback and counted, but it does
    // not stop the close or change its result.
    if (auto saved = PersistBeforeClose(); !saved) {
      ReportAsyncError(BrenixError("persister", ErrPersist,
                                   fmt::format("closing with batches not saved: {}", saved.error().text())));
    }
  }
  close_source_.Cancel(segment::ErrIndexClosed);
  std::vector<std::shared_ptr<EpochWatcher>> watchers;
  {
    std::lock_guard lock(persister_mu_);
    // The watchers are swapped out under the lock and notified after it, so a notify function that
    // takes persister_mu_ cannot deadlock.
    watchers.swap(persister_inbox_);
  }
  persister_cv_.notify_all();
  for (auto& w : watchers) {
    if (w->notify) w->notify();
  }
  // Must precede the joins: a worker that sleeps on the mailbox or epoch condition, or waits for a
  // completion that Shutdown fails, is released by this call, and joining it first could wait
  // forever.
  Shutdown(segment::ErrIndexClosed);
  if (merger_) merger_->Join();
  if (persister_.joinable()) persister_.join();
  if (introducer_.joinable()) introducer_.join();
  vesko::Status result = vesko::Ok();
  if (root_skorn_) {
    // An index on disk releases its root with its root file; an index in
    // memory keeps its root so that readers and statistics still answer.
    IndexSnapshotPtr root;
    {
      std::unique_lock lock(root_lock_);
      root = std::move(root_);
      root_ = nullptr;
    }
    result = root_skorn_->Close();
    if (root) {
      auto released = root->DecRef();
      // The first failure wins: an error from closing the root file is kept, and one from
      // releasing the snapshot is returned only if the file closed well.
      if (result && !released) result = released;
    }
    root_skorn_.reset();
  }
  FireEvent(EventKind::kCloseDone, std::chrono::steady_clock::now() - start);
  return result;
}

// merger_ is created only by Open, and only for a writable index on disk, so the null test covers
// an index in memory, a read-only one and one not yet opened.
vesko::Status Brenix::ForceMerge(const vesko::CancelToken& ctx, const mergeplan::MergePlanOptions* options) {
  if (!merger_) return vesko::Fail("force merge needs an index on disk that is open and writable");
  return merger_->ForceMerge(ctx, options);
}

// Works in three stages, each under its own lock, so the locks are never nested. Completions and
// callbacks run outside all of them, because they may call back into the engine.
void Brenix::Shutdown(const vesko::Error& why) {
  std::deque<Message> pending;
  vesko::Error reason = why;
  {
    std::lock_guard lock(mail_mu_);
    mail_closed_ = true;
    // The first reason sticks. If failed_ already holds a disk error when Close passes
    // ErrIndexClosed, the waiters are told of the disk error.
    if (!failed_) failed_ = why;
    reason = *failed_;
    // Setting mail_closed_ and emptying the mailbox happen in one locked step, so a sender that
    // tests the flag under mail_mu_ cannot leave a message behind that nobody answers.
    pending.swap(mail_);
  }
  mail_cv_.notify_all();
  for (auto& m : pending) FailMessage(m, reason);
  {
    std::lock_guard lock(epoch_mu_);
    epoch_closed_ = true;
  }
  epoch_cv_.notify_all();
  std::vector<std::shared_ptr<StatusCompletion>> waiters;
  std::vector<korvi::BatchCallback> callbacks;
  {
    std::unique_lock lock(root_lock_);
    // Swapping leaves both lists empty, so a later call finds nothing and no waiter is completed
    // twice from here.
    waiters.swap(root_persisted_);
    callbacks.swap(persisted_callbacks_);
  }
  for (auto& w : waiters) w->Set(vesko::Fail(reason));
  for (auto& cb : callbacks) {
    if (cb) cb(vesko::Status(vesko::Fail(reason)));
  }
}

// Completes what a queued message's sender may be waiting on. persisted can be null and is then
// skipped; applied and notify are taken to be set. The last branch takes every remaining message
// type, so a new one without a notify member does not compile.
void Brenix::FailMessage(Message& m, const vesko::Error& why) {
  std::visit(
      [&](auto& msg) {
        using T = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<T, std::shared_ptr<SegmentIntroduction>>) {
          msg->applied->Set(vesko::Fail(why));
          if (msg->persisted) msg->persisted->Set(vesko::Fail(why));
        } else if constexpr (std::is_same_v<T, std::shared_ptr<PersistIntroduction>>) {
          msg->applied->Set(vesko::Fail(why));
        } else {
          msg->notify->Set(vesko::Fail(why));
        }
      },
      m);
}

// Runs the callback on the calling thread. The counter grows with or without a callback, but only
// after it returned, so a callback that reads the statistics does not yet see its own error.
void Brenix::ReportAsyncError(const vesko::Error& err) {
  if (on_async_error_) on_async_error_(err, path_);
  Inc(stats().TotOnErrors);
}

// Without a callback the answer is true, the same as a callback that agrees. The two counters
// bracket the call, and NumEventsBlocking derives the running callbacks from their difference.
bool Brenix::FireEvent(EventKind kind, std::chrono::nanoseconds duration) {
  if (!on_event_) return true;
  Inc(stats().TotEventTriggerStarted);
  const bool r = on_event_(Event{kind, this, duration});
  Inc(stats().TotEventTriggerCompleted);
  return r;
}

void Brenix::FireIndexEvent() { FireEvent(EventKind::kIndexBegin, std::chrono::nanoseconds(0)); }

std::uint64_t Brenix::NumEventsBlocking() const {
  // completed is read before started, because started grows first: the other order could miss a
  // start whose completion is already counted. With 5 started and 3 completed the answer is 2; the
  // clamp keeps an odd interleaving from wrapping below zero.
  const std::uint64_t completed = Get(shared_->stats.TotEventTriggerCompleted);
  const std::uint64_t started = Get(shared_->stats.TotEventTriggerStarted);
  return started >= completed ? started - completed : 0;
}

nlohmann::json Brenix::Stats() const { return shared_->stats.ToJSON(); }

vesko::Status Brenix::Train(korvi::Batch&) { return vesko::Fail("training is not supported with this build"); }

// --- snapshots and removal bookkeeping ---

IndexSnapshotPtr Brenix::CurrentSnapshot() {
  std::shared_lock lock(root_lock_);
  if (!root_) return nullptr;
  // The reference is added while the lock is still held; otherwise the root could be swapped out
  // and released between reading the pointer and counting it. The caller owes one DecRef, or hands
  // the snapshot to an owner such as SnapshotRef.
  root_->AddRef();
  return root_;
}

// Stops at the first file that fails and remembers its path, so later files stay unchecked in that
// call. Segments that are not PersistedSegment give a null cast and are skipped.
vesko::Status Brenix::VerifySegmentFiles() {
  SnapshotRef root(CurrentSnapshot());
  if (!root) return vesko::Fail(segment::ErrIndexClosed);
  for (const auto& ss : root->Segments()) {
    if (const auto* file = dynamic_cast<const segment::PersistedSegment*>(ss->Segment().get()); file != nullptr) {
      if (auto verified = file->Verify(); !verified) {
        RememberFailedChecksum(file->Path());
        return verified;
      }
    }
  }
  return vesko::Ok();
}

vesko::Result<std::unique_ptr<korvi::IndexReader>> Brenix::Reader() {
  IndexSnapshotPtr s = CurrentSnapshot();
  if (!s) return vesko::Fail(segment::ErrIndexClosed);
  return std::make_unique<SnapshotReader>(std::move(s), shared_->spatial_plugin);
}

void Brenix::AddEligibleForRemoval(std::uint64_t epoch) {
  std::unique_lock lock(root_lock_);
  // The epoch of the current root is still in use and must not be offered for removal. Duplicates
  // are not filtered out.
  if (root_ && root_->Epoch() == epoch) return;
  eligible_for_removal_.push_back(epoch);
}

std::vector<std::uint64_t> Brenix::EligibleForRemoval() {
  // Runs before the shared lock is taken, because AddEligibleForRemoval locks root_lock_
  // exclusively and would deadlock under it.
  for (std::uint64_t e : shared_->TakeReleased()) AddEligibleForRemoval(e);
  std::shared_lock lock(root_lock_);
  return eligible_for_removal_;
}

// The map serves as a set, not as a count: marking a file twice leaves one entry, and a single
// unmark clears it.
void Brenix::MarkIneligibleForRemoval(const std::string& file_name) {
  std::unique_lock lock(root_lock_);
  ineligible_for_removal_[file_name] = true;
}

void Brenix::UnmarkIneligibleForRemoval(const std::string& file_name) {
  std::unique_lock lock(root_lock_);
  ineligible_for_removal_.erase(file_name);
}

std::size_t Brenix::NumIneligibleForRemoval() {
  std::shared_lock lock(root_lock_);
  return ineligible_for_removal_.size();
}

// Takes both lists in one locked step and leaves them empty. Shutdown swaps the same lists under
// the same lock, so each waiter ends up with exactly one of the two.
std::pair<std::vector<std::shared_ptr<StatusCompletion>>, std::vector<korvi::BatchCallback>>
Brenix::TakeRootPersisted() {
  std::unique_lock lock(root_lock_);
  return {std::exchange(root_persisted_, {}), std::exchange(persisted_callbacks_, {})};
}

// --- read-outs ---

std::error_code ForEachDirectoryEntry(const std::string& path,
                                      const std::function<void(std::string_view name, unsigned char kind)>& fn,
                                      bool& opened) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Tells a directory that could not be opened from a listing that broke off midway, since both
  // come back as an error code.
  opened = fd >= 0;
  if (fd < 0) return std::error_code(errno, std::generic_category());
  // Closes the descriptor on every return below, and also if fn throws.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The entries are read straight into a buffer of the caller's stack: the
  // persister lists its directory on every pass, and a listing through the
  // library's directory stream allocates (and gives back) a buffer of this
  // size each time.
  alignas(dirent64) char buf[32 * 1024];
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::error_code(errno, std::generic_category());
    }
    if (n == 0) return {};
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + at);
      // Advances before the test for "." and "..", or the continue would read the same record
      // forever. Records vary in length: with lengths 24, 24 and 32 in n = 80 bytes, at takes the
      // values 0, 24, 48 and then 80, which ends the batch.
      at += e->d_reclen;
      const std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      // The name points into buf, which the next read overwrites, so fn must copy it if it wants
      // to keep it.
      fn(name, e->d_type);
    }
  }
}

namespace {

// Calls `fn(name, size)` for each regular file of the directory, links
// followed; directories, devices, pipes and sockets are left out. A file
// listed as regular costs a stat only when `sizes` asks for its size (else
// 0 is passed). A listing cut short by a read error gives what it got.
template <class Fn>
void ForEachRegularFile(const std::string& path, bool sizes, Fn&& fn) {
  std::string full;
  bool opened = false;
  (void)ForEachDirectoryEntry(path, [&](std::string_view name, unsigned char kind) {
    // A link or an entry of unknown kind may still turn out to be a regular file, and some file
    // systems report no kind at all; the stat below settles it.
    if (kind != DT_REG && kind != DT_LNK && kind != DT_UNKNOWN) return;
    std::uint64_t size = 0;
    if (kind != DT_REG || sizes) {
      full.assign(path).append("/").append(name);
      struct stat st {};
      // Also drops a file that was removed between the listing and the stat, and a link whose
      // target is gone.
      if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
      size = static_cast<std::uint64_t>(st.st_size);
    }
    fn(name, size);
  }, opened);
}

}  // namespace

// Returns the number of files, their total bytes and the bytes that belong to root_paths. Files of
// 100 and 50 bytes with only the first in the set give {2, 150, 100}; with a null set the root
// share is the total, {2, 150, 150}. All regular files count, the root file included.
std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> DiskFileStats(const std::string& path,
                                                                      const std::set<std::string>* root_paths) {
  std::uint64_t files = 0;
  std::uint64_t total = 0;
  std::uint64_t root = 0;
  if (path.empty()) return {0, 0, 0};
  std::string full;
  ForEachRegularFile(path, /*sizes=*/true, [&](std::string_view name, std::uint64_t size) {
    ++files;
    total += size;
    // Matches by exact text, so the set must hold paths built the same way, as directory, one
    // slash and name.
    if (root_paths != nullptr && root_paths->contains(full.assign(path).append("/").append(name))) root += size;
  });
  if (root_paths == nullptr) root = total;
  return {files, total, root};
}

std::uint64_t CountDiskFiles(const std::string& path) {
  if (path.empty()) return 0;
  std::uint64_t files = 0;
  ForEachRegularFile(path, /*sizes=*/false, [&](std::string_view, std::uint64_t) { ++files; });
  return files;
}

// Gives JSON null once the root is released, as after closing an index on disk. The counters are
// copied before the snapshot is taken, so the two can be slightly apart under load.
nlohmann::json Brenix::StatsMap() {
  auto counters = stats().ToMap();
  SnapshotRef root(CurrentSnapshot());
  if (!root) return nullptr;
  nlohmann::json m = nlohmann::json::object();
  for (const auto& [k, v] : counters) m[k] = v;

  const std::set<std::string> paths = root->DiskSegmentsPaths();
  m["CurFilesIneligibleForRemoval"] = static_cast<std::uint64_t>(NumIneligibleForRemoval());
  const auto [files, total, root_bytes] = DiskFileStats(path_, &paths);
  m["CurOnDiskBytes"] = total;
  m["CurOnDiskFiles"] = files;

  static constexpr std::pair<const char*, const char*> kAliases[] = {
      {"updates", "TotUpdates"},
      {"deletes", "TotDeletes"},
      {"batches", "TotBatches"},
      {"errors", "TotOnErrors"},
      {"analysis_time", "TotAnalysisTime"},
      {"index_time", "TotIndexTime"},
      {"term_searchers_started", "TotTermSearchersStarted"},
      {"term_searchers_finished", "TotTermSearchersFinished"},
      {"knn_searches", "TotKNNSearches"},
      {"synonym_searches", "TotSynonymSearches"},
      {"total_mutations_filtered", "TotMutationsFiltered"},
      {"num_bytes_read_at_query_time", "TotBytesReadAtQueryTime"},
      {"num_plain_text_bytes_indexed", "TotIndexedPlainTextBytes"},
      {"num_bytes_written_at_index_time", "TotBytesWrittenAtIndexTime"},
      {"num_items_introduced", "TotIntroducedItems"},
      {"num_items_persisted", "TotPersistedItems"},
      {"num_recs_to_persist", "TotItemsToPersist"},
  };
  // Publishes a counter a second time under its alias. at() throws on an unknown name, so renaming
  // a counter means changing these tables too.
  for (const auto& [alias, name] : kAliases) m[alias] = counters.at(name);
  m["num_bytes_used_disk"] = total;
  m["num_bytes_used_disk_by_root"] = root_bytes;
  // An estimate that spreads the ratio evenly over the bytes: 200 root bytes at a ratio of 0.25
  // give 50, with fractions cut off.
  m["num_bytes_used_disk_by_root_reclaimable"] =
      static_cast<std::uint64_t>(static_cast<double>(root_bytes) * root->ReClaimableDocsRatio());
  m["num_files_on_disk"] = files;
  static constexpr std::pair<const char*, const char*> kMore[] = {
      {"num_root_memorysegments", "TotMemorySegmentsAtRoot"},
      {"num_root_filesegments", "TotFileSegmentsAtRoot"},
      {"num_persister_nap_pause_completed", "TotPersisterNapPauseCompleted"},
      {"num_persister_nap_merger_break", "TotPersisterMergerNapBreak"},
      {"total_compaction_written_bytes", "TotFileMergeWrittenBytes"},
      {"num_bytes_flushed_to_files", "TotFlushedFileBytes"},
      {"num_bytes_written_by_file_merges", "TotMergedFileBytes"},
  };
  for (const auto& [alias, name] : kMore) m[alias] = counters.at(name);
  const std::uint64_t cur = counters.at("CurRootEpoch");
  // True while either the merger or the persister lags behind the root: with root epoch 7, merged
  // 7 and persisted 6 it is still true.
  m["index_bgthreads_active"] = cur != counters.at("LastMergedEpoch") || cur != counters.at("LastPersistedEpoch");

  FieldStats agg;
  for (const auto& ss : root->Segments()) {
    if (ss->FieldStatistics()) agg.Aggregate(*ss->FieldStatistics());
  }
  for (const auto& [stat, fields] : agg.Fetch()) {
    for (const auto& [field, v] : fields) m["field:" + field + ":" + stat] = v;
  }
  FieldStats vec;
  bool any_vec = false;
  for (const auto& ss : root->Segments()) {
    if (auto* r = dynamic_cast<segment::VectorFieldStatsReporter*>(ss->Segment().get())) {
      r->UpdateVectorFieldStats(vec);
      any_vec = true;
    }
  }
  if (any_vec) {
    for (const auto& [stat, fields] : vec.Fetch()) {
      // Uses the same key form as the field statistics above, so a vector statistic with the same
      // field and name replaces the earlier value.
      for (const auto& [field, v] : fields) m["field:" + field + ":" + stat] = v;
    }
  }

  nlohmann::json dru = nlohmann::json::object();
  for (const auto& [k, v] : shared_->dru_stats->StatsMap()) dru[k] = v;
  m["dru_stats"] = std::move(dru);
  return m;
}

std::uint64_t Brenix::MemoryUsed() {
  SnapshotRef root(CurrentSnapshot());
  if (!root) return 0;
  const auto& is = shared_->istats;
  std::uint64_t n = root->Size();
  const std::uint64_t epoch = root->Epoch();
  const std::uint64_t pe = Get(is.persistEpoch);
  // A snapshot being persisted or merged adds memory only if it is older than the root; at the
  // same epoch it is the root, already counted by Size(). With a root of 1000 bytes at epoch 9, a
  // persist of 300 bytes at epoch 8 and a merge at epoch 9, the sum is 1300.
  if (pe != 0 && pe < epoch) n += Get(is.persistSnapshotSize);
  const std::uint64_t me = Get(is.mergeEpoch);
  if (me != 0 && me < epoch) n += Get(is.mergeSnapshotSize);
  // Read each "removed" value before its "added" twin: added grows first,
  // so the difference cannot go below zero except through reordering, which
  // the clamp absorbs.
  const std::uint64_t seg_removed = Get(is.newSegBufBytesRemoved);
  const std::uint64_t seg_added = Get(is.newSegBufBytesAdded);
  if (seg_added > seg_removed) n += seg_added - seg_removed;
  const std::uint64_t an_removed = Get(is.analysisBytesRemoved);
  const std::uint64_t an_added = Get(is.analysisBytesAdded);
  if (an_added > an_removed) n += an_added - an_removed;
  return n;
}

// Makes the engine available by name in the registry. The factory passes the queue by address, so
// the queue must outlive the indexes made with it.
vesko::Status RegisterBrenixIndexType() {
  return korvi::registry::RegisterIndexType(
      "brenix",
      [](std::string_view store_name, const korvi::registry::Config& config,
         korvi::AnalysisQueue& queue) -> vesko::Result<std::unique_ptr<korvi::Index>> {
        VESKO_ASSIGN_OR_RETURN(auto b, Brenix::New(store_name, config, &queue));
        return std::unique_ptr<korvi::Index>(std::move(b));
      });
}

}  // namespace brenix
