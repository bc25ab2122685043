#include "server/indexer/file_queue.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>

#include "base/cores.h"
#include "base/file.h"
#include "base/heap.h"
#include "base/path.h"
#include "korvi_index_api/batch.h"
#include "logging/log.h"
#include "server/indexer/indexer.h"
#include "server/indexer/multi_batch.h"

namespace vesko::server::indexer {

namespace {

using QueueClock = std::chrono::steady_clock;

// The queues at work, by indexer, for the statistics endpoint.
std::mutex queueRegistryMu;
std::vector<std::pair<const Indexer*, FileIndexQueue*>>& queueRegistry() {
  static auto* registry = new std::vector<std::pair<const Indexer*, FileIndexQueue*>>();
  return *registry;
}

int queueWorkers(int asked) {
  if (asked > 0) return asked;
  const unsigned cores = UsableCores();
  return static_cast<int>(std::clamp(cores, 1u, 8u));
}

}  // namespace

FileIndexQueue::FileIndexQueue(Indexer* indexer, FileQueueOptions options)
    : indexer_(indexer), options_(options) {
  std::lock_guard lock(queueRegistryMu);
  queueRegistry().emplace_back(indexer_, this);
}

FileIndexQueue::~FileIndexQueue() {
  std::lock_guard lock(queueRegistryMu);
  auto& r = queueRegistry();
  r.erase(std::remove_if(r.begin(), r.end(), [this](const auto& e) { return e.second == this; }), r.end());
}

std::size_t FileIndexQueue::Length() {
  std::lock_guard lock(mu_);
  std::size_t n = pending_.size() + deferred_.size() + busy_.size();
  // A path both busy and queued again counts once.
  for (const std::string& path : busy_) n -= pending_.contains(path) ? 1 : 0;
  return n;
}

std::uint64_t FileIndexQueue::LengthFor(const Indexer* indexer) {
  std::lock_guard lock(queueRegistryMu);
  std::uint64_t n = 0;
  for (const auto& [owner, queue] : queueRegistry()) {
    if (owner == indexer) n += queue->Length();
  }
  return n;
}

void FileIndexQueue::enqueue(fileIndexQueueItem item) {
  {
    std::lock_guard lock(mu_);
    std::string key = item.path;
    deferred_.erase(key);  // the later request replaces a set-aside one
    pending_.insert_or_assign(std::move(key), std::move(item));
    notified_ = true;
  }
  notify_.notify_one();
}

void FileIndexQueue::EnqueueIndex(std::string_view path, std::uint64_t owner) {
  enqueue({fileIndexOp::Index, std::string(path), owner});
}

void FileIndexQueue::EnqueueDelete(std::string_view path) { enqueue({fileIndexOp::Delete, std::string(path), 0}); }

void FileIndexQueue::EnqueueAll(const std::vector<config::Directory>& directories, const CancelToken& stop) {
  {
    std::lock_guard lock(mu_);
    if (!scan_.active) {
      scan_ = scanProgress{};
      scan_.active = true;
      scan_.start = QueueClock::now();
      scan_.nextLog = scan_.start + options_.progressEvery;
    }
    scan_.walking = true;
  }
  for (const config::Directory& d : directories) {
    if (stop.Done()) break;
    enqueueDirectory(d, stop);
  }
  {
    std::lock_guard lock(mu_);
    scan_.walking = false;
    notified_ = true;  // the worker may find the scan done now
  }
  notify_.notify_one();
}

void FileIndexQueue::enqueueDirectory(const config::Directory& directory, const CancelToken& stop) {
  const std::string root = ExpandHome(directory.path);
  logging::Debug().Str("directory", root).Msg("Queueing directory indexing");
  if (indexer_ == nullptr) {
    logging::Error().Str("directory", root).Msg("Cannot process file queue item before indexer initialization");
    return;
  }
  auto counts = indexer_->walkDirectoryFiles(
      root, directory,
      [this](const std::string& path, std::uint64_t owner) {
        {
          std::lock_guard lock(mu_);
          ++scan_.seen;
        }
        EnqueueIndex(path, owner);
        return true;
      },
      stop);
  if (!counts && stop.Done()) return;  // stopping: the next start scans again
  if (!counts) {
    logging::Error().Err(counts.error()).Str("directory", root).Msg("Failed to queue directory indexing");
    return;
  }
  logging::Debug().Str("directory", root).Uint("queued", counts->first).Msg("Directory indexing queued");
}

std::optional<fileIndexQueueItem> FileIndexQueue::pop() {
  std::lock_guard lock(mu_);
  if (pending_.empty()) return std::nullopt;
  auto node = pending_.extract(pending_.begin());
  return std::move(node.mapped());
}

bool FileIndexQueue::hasReadyLocked() const {
  for (const auto& [path, item] : pending_) {
    if (!busy_.contains(path)) return true;
  }
  return false;
}

std::optional<fileIndexQueueItem> FileIndexQueue::popReadyLocked() {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (busy_.contains(it->first)) continue;
    auto node = pending_.extract(it);
    return std::move(node.mapped());
  }
  return std::nullopt;
}

void FileIndexQueue::defer(const fileIndexQueueItem& item) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (deferred_.empty()) retryAt_ = std::chrono::steady_clock::now() + retryDelay_;
    deferred_.insert_or_assign(item.path, item);
    first = reported_.insert(item.path).second;
  }
  // Once per file and spell of full disk: a retry that fails again is not
  // news.
  if (first) {
    logging::Warn().Str("path", item.path).Msg("File indexing deferred until disk space is available");
  }
}

void FileIndexQueue::retryDeferredLocked() {
  for (auto& [path, item] : deferred_) pending_.try_emplace(path, std::move(item));
  deferred_.clear();
}

void FileIndexQueue::settle(const fileIndexQueueItem& item, const Status& st, const CancelToken& ctx) {
  if (st) {
    std::lock_guard lock(mu_);
    // A write went through: the next spell of full disk starts with the
    // shortest pause again. (Set-aside files wait for their retry time: a
    // file that needed no write proves nothing about the disk.)
    retryDelay_ = kFirstRetryDelay;
    reported_.erase(item.path);
    return;
  }
  if (ctx.Done()) return;  // stopping: not a failure of the file
  // Either nothing was written, or the index holds the file but cannot save
  // it yet: in both cases the file is tried again later. (A file the index
  // holds is found unchanged then, and costs nothing.)
  if (IsNoSpace(st.error()) || st.error().Is(korvi::ErrBatchNotDurable)) {
    defer(item);
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (scan_.active) ++scan_.failed;
  }
  indexer_->logFileIndexError(st.error(), item.path);
}

void FileIndexQueue::process(const fileIndexQueueItem& item, const CancelToken& ctx) {
  if (indexer_ == nullptr) {
    logging::Error().Str("path", item.path).Msg("Cannot process file queue item before indexer initialization");
    return;
  }
  if (item.op == fileIndexOp::Delete) {
    if (auto st = indexer_->DeleteFile(item.path); !st) {
      logging::Debug().Err(st.error()).Str("path", item.path).Msg("Failed to delete file from index");
    }
    return;
  }
  settle(item, indexer_->IndexFile(item.path, item.owner, ctx), ctx);
}

FileIndexQueue::preparedFile FileIndexQueue::prepare(fileIndexQueueItem item, const CancelToken& ctx) {
  preparedFile out;
  auto doc = indexer_->prepareFile(item.path, item.owner, ctx);
  out.item = std::move(item);
  if (!doc) {
    out.status = Fail(std::move(doc).error());
  } else {
    out.doc = std::move(*doc);
  }
  return out;
}

void FileIndexQueue::extractLoop(const CancelToken& ctx) {
  for (;;) {
    fileIndexQueueItem item;
    {
      std::unique_lock lock(mu_);
      work_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      item = std::move(jobs_.front());
      jobs_.pop_front();
    }
    preparedFile done = prepare(std::move(item), ctx);
    {
      std::lock_guard lock(mu_);
      --extracting_;
      done_.push_back(std::move(done));
      notified_ = true;
    }
    notify_.notify_one();
  }
}

void FileIndexQueue::flush(const CancelToken& ctx) {
  if (staged_.empty()) return;
  std::vector<preparedFile> batch = std::move(staged_);
  const std::size_t stagedTotal = stagedBytes_;
  staged_.clear();
  stagedBytes_ = 0;
  MultiBatch writes = indexer_->NewMultiBatch();
  std::vector<const preparedFile*> written;
  written.reserve(batch.size());
  {
    // The documents are processed already: this only looks up their stored
    // copies, with one search for the whole batch.
    std::vector<document::Document*> docs;
    docs.reserve(batch.size());
    for (preparedFile& f : batch) docs.push_back(&*f.doc);
    (void)writes.ProcessContext(ctx, docs, {});
  }
  for (preparedFile& f : batch) {
    if (auto st = writes.AddDocumentContext(ctx, *f.doc); !st) {
      settle(f.item, st, ctx);
      continue;
    }
    written.push_back(&f);
  }
  // One wait for the index to be durable for the whole batch.
  Status saved = written.empty() ? Ok() : writes.Save();
  if (!written.empty()) batches_.fetch_add(1, std::memory_order_relaxed);
  if (!saved && !ctx.Done() && !IsNoSpace(saved.error()) && !saved.error().Is(korvi::ErrBatchNotDurable)) {
    // One bad document must not cost the others: each goes again alone.
    logging::Warn().Err(saved.error()).Uint("files", written.size()).Msg("File batch failed, indexing its files one by one");
    for (const preparedFile* f : written) settle(f->item, indexer_->IndexFile(f->item.path, f->item.owner, ctx), ctx);
  } else {
    for (const preparedFile* f : written) {
      Status st = saved;
      if (st) {
        logging::Debug().Str("URL", f->doc->URL).Msg("item added to index");
        // The file's document from before file URLs were encoded goes once
        // the new one is stored.
        st = indexer_->DropLegacyFileDocument(f->item.path);
      }
      settle(f->item, st, ctx);
    }
  }
  // The batch's documents, their analysis and the engine's copy are freed
  // now: hand the pages back rather than keep the heap at the batch's peak.
  if (stagedTotal >= (4u << 20)) ReleaseFreeHeapMemory();
  std::lock_guard lock(mu_);
  if (saved && scan_.active) scan_.indexed += written.size();
  for (const preparedFile& f : batch) busy_.erase(f.item.path);
}

void FileIndexQueue::logProgress(bool final) {
  // Under mu_.
  const auto now = QueueClock::now();
  const double seconds = std::chrono::duration<double>(now - scan_.start).count();
  const std::uint64_t worked = scan_.indexed + scan_.unchanged + scan_.failed;
  const double rate = seconds > 0 ? static_cast<double>(worked) / seconds : 0;
  auto event = logging::Info();
  event.Uint("seen", scan_.seen)
      .Uint("indexed", scan_.indexed)
      .Uint("unchanged", scan_.unchanged)
      .Uint("failed", scan_.failed)
      .Float("files_per_second", std::round(rate * 10) / 10);
  if (final) {
    event.Float("seconds", std::round(seconds * 10) / 10).Msg("Local file scan complete");
  } else {
    event.Uint("queued", pending_.size() + busy_.size()).Msg("Local file scan progress");
  }
}

Status FileIndexQueue::Run(const CancelToken& ctx) {
  // Cancellation wakes the waits below.
  CancelRegistration wake = ctx.OnCancel([this] {
    { std::lock_guard lock(mu_); }
    notify_.notify_all();
  });
  if (auto err = ctx.Err()) return Fail(*err);
  const int workers = indexer_ == nullptr ? 0 : queueWorkers(options_.workers);
  // Enough work in hand to keep every extraction thread busy.
  const std::size_t in_hand = static_cast<std::size_t>(workers) * 2;
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
  }
  std::vector<std::jthread> pool;
  pool.reserve(static_cast<std::size_t>(workers));
  for (int i = 0; i < workers; ++i) pool.emplace_back([this, ctx] { extractLoop(ctx); });
  struct stopPool {
    FileIndexQueue& q;
    std::vector<std::jthread>& pool;
    ~stopPool() {
      {
        std::lock_guard lock(q.mu_);
        q.stopping_ = true;
      }
      q.work_.notify_all();
      pool.clear();  // joins: an extraction at hand ends with the context
      // What was handed out and not written is found again by the next
      // scan; the paths are free for a later Run.
      std::lock_guard lock(q.mu_);
      q.jobs_.clear();
      q.done_.clear();
      q.busy_.clear();
      q.extracting_ = 0;
      q.staged_.clear();
      q.stagedBytes_ = 0;
    }
  } stop_pool{*this, pool};

  for (;;) {
    // Stopping is noticed between two steps, however much is queued.
    if (auto err = ctx.Err()) return Fail(*err);
    std::vector<preparedFile> back;
    std::vector<fileIndexQueueItem> deletes;
    bool handed = false;
    {
      std::lock_guard lock(mu_);
      back.swap(done_);
      // Hand out index items; a delete waits for the batch before it.
      while (extracting_ < in_hand && indexer_ != nullptr) {
        auto item = popReadyLocked();
        if (!item) break;
        busy_.insert(item->path);
        if (item->op == fileIndexOp::Delete) {
          deletes.push_back(std::move(*item));
          break;
        }
        ++extracting_;
        jobs_.push_back(std::move(*item));
        handed = true;
      }
      if (indexer_ == nullptr) {
        if (auto item = popReadyLocked()) deletes.push_back(std::move(*item));
      }
    }
    if (handed) work_.notify_all();
    for (preparedFile& f : back) {
      if (!f.status || !f.doc) {
        if (f.status) {
          std::lock_guard lock(mu_);
          if (scan_.active) ++scan_.unchanged;
        } else {
          settle(f.item, f.status, ctx);
        }
        std::lock_guard lock(mu_);
        busy_.erase(f.item.path);
        continue;
      }
      if (staged_.empty()) stagedSince_ = QueueClock::now();
      stagedBytes_ += f.doc->Text.size() + f.doc->HTML.size();
      staged_.push_back(std::move(f));
      if (staged_.size() >= options_.batchFiles || stagedBytes_ >= options_.batchBytes) flush(ctx);
    }
    if (!deletes.empty()) {
      // Earlier writes of the same path are made before it is removed.
      flush(ctx);
      for (const fileIndexQueueItem& d : deletes) {
        process(d, ctx);
        std::lock_guard lock(mu_);
        busy_.erase(d.path);
      }
      continue;
    }

    std::unique_lock lock(mu_);
    const bool idle = extracting_ == 0 && done_.empty() && jobs_.empty();
    const bool ready_item = hasReadyLocked();
    const bool more = !done_.empty() || (extracting_ < in_hand && ready_item);
    if (!staged_.empty() && idle && !ready_item) {
      // Nothing else is coming soon: write what is staged now.
      lock.unlock();
      flush(ctx);
      continue;
    }
    if (scan_.active && !scan_.walking && idle && pending_.empty() && staged_.empty()) {
      logProgress(true);
      scan_.active = false;
      lock.unlock();
      ReleaseFreeHeapMemory();
      continue;
    } else if (scan_.active && QueueClock::now() >= scan_.nextLog) {
      logProgress(false);
      scan_.nextLog = QueueClock::now() + options_.progressEvery;
    }
    if (more || notified_) {
      notified_ = false;
      if (more) continue;
    }
    if (!staged_.empty() && QueueClock::now() - stagedSince_ >= options_.batchDelay) {
      lock.unlock();
      flush(ctx);
      continue;
    }
    const auto ready = [&] { return notified_ || ctx.Done(); };
    // A deadline fires no callback, and neither do the retry time of the
    // set-aside files, the age of the staged batch and the next progress
    // line: wait for the earliest of them on the clock. With none of them
    // the worker sleeps until something is queued.
    std::optional<QueueClock::time_point> until = ctx.Deadline();
    const auto earlier = [&](QueueClock::time_point t) {
      if (!until || t < *until) until = t;
    };
    if (!deferred_.empty()) earlier(retryAt_);
    if (!staged_.empty()) earlier(stagedSince_ + options_.batchDelay);
    if (scan_.active) earlier(scan_.nextLog);
    if (until) {
      notify_.wait_until(lock, *until, ready);
    } else {
      notify_.wait(lock, ready);
    }
    if (notified_) {
      notified_ = false;
      continue;
    }
    if (auto err = ctx.Err()) return Fail(*err);
    if (!deferred_.empty() && QueueClock::now() >= retryAt_) {
      // The pause grows while the disk stays full; a success resets it.
      retryDelay_ = std::min<std::chrono::milliseconds>(retryDelay_ * 2, kMaxRetryDelay);
      retryAt_ = QueueClock::now() + retryDelay_;
      retryDeferredLocked();
    }
  }
}

}  // namespace vesko::server::indexer
