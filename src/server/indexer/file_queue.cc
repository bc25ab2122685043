#include "server/indexer/file_queue.h"

#include <algorithm>
#include <utility>

#include "base/file.h"
#include "base/path.h"
#include "korvi_index_api/batch.h"
#include "logging/log.h"
#include "server/indexer/indexer.h"

namespace vesko::server::indexer {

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
  for (const config::Directory& d : directories) {
    if (stop.Done()) return;
    enqueueDirectory(d, stop);
  }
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
  Status st = indexer_->IndexFile(item.path, item.owner, ctx);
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
  indexer_->logFileIndexError(st.error(), item.path);
}

Status FileIndexQueue::Run(const CancelToken& ctx) {
  // Cancellation wakes the wait below.
  CancelRegistration wake = ctx.OnCancel([this] {
    { std::lock_guard lock(mu_); }
    notify_.notify_all();
  });
  for (;;) {
    // Stopping is noticed between two items, however many are queued.
    if (auto err = ctx.Err()) return Fail(*err);
    if (auto item = pop()) {
      process(*item, ctx);
      continue;
    }
    std::unique_lock lock(mu_);
    const auto ready = [&] { return notified_ || ctx.Done(); };
    // A deadline fires no callback, and neither does the retry time of the
    // set-aside files: wait for the earlier of them on the clock.
    std::optional<std::chrono::steady_clock::time_point> until = ctx.Deadline();
    if (!deferred_.empty() && (!until || retryAt_ < *until)) until = retryAt_;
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
    if (!deferred_.empty() && std::chrono::steady_clock::now() >= retryAt_) {
      // The pause grows while the disk stays full; a success resets it.
      retryDelay_ = std::min<std::chrono::milliseconds>(retryDelay_ * 2, kMaxRetryDelay);
      retryAt_ = std::chrono::steady_clock::now() + retryDelay_;
      retryDeferredLocked();
    }
  }
}

}  // namespace vesko::server::indexer
