#include "server/indexer/file_queue.h"

#include <utility>

#include "base/path.h"
#include "logging/log.h"
#include "server/indexer/indexer.h"

namespace vesko::server::indexer {

void FileIndexQueue::enqueue(fileIndexQueueItem item) {
  {
    std::lock_guard lock(mu_);
    std::string key = item.path;
    pending_.insert_or_assign(std::move(key), std::move(item));
    notified_ = true;
  }
  notify_.notify_one();
}

void FileIndexQueue::EnqueueIndex(std::string_view path, std::uint64_t owner) {
  enqueue({fileIndexOp::Index, std::string(path), owner});
}

void FileIndexQueue::EnqueueDelete(std::string_view path) { enqueue({fileIndexOp::Delete, std::string(path), 0}); }

void FileIndexQueue::EnqueueAll(const std::vector<config::Directory>& directories) {
  for (const config::Directory& d : directories) enqueueDirectory(d);
}

void FileIndexQueue::enqueueDirectory(const config::Directory& directory) {
  const std::string root = ExpandHome(directory.path);
  logging::Debug().Str("directory", root).Msg("Queueing directory indexing");
  if (indexer_ == nullptr) {
    logging::Error().Str("directory", root).Msg("Cannot process file queue item before indexer initialization");
    return;
  }
  auto counts = indexer_->walkDirectoryFiles(root, directory, [this](const std::string& path, std::uint64_t owner) {
    EnqueueIndex(path, owner);
    return true;
  });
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

void FileIndexQueue::process(const fileIndexQueueItem& item) {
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
  if (auto st = indexer_->IndexFile(item.path, item.owner); !st) indexer_->logFileIndexError(st.error(), item.path);
}

Status FileIndexQueue::Run(const CancelToken& ctx) {
  // Cancellation wakes the wait below.
  CancelRegistration wake = ctx.OnCancel([this] {
    { std::lock_guard lock(mu_); }
    notify_.notify_all();
  });
  for (;;) {
    if (auto item = pop()) {
      process(*item);
      continue;
    }
    std::unique_lock lock(mu_);
    const auto ready = [&] { return notified_ || ctx.Done(); };
    if (const auto deadline = ctx.Deadline()) {
      // A deadline fires no callback: wait for it on the clock.
      notify_.wait_until(lock, *deadline, ready);
    } else {
      notify_.wait(lock, ready);
    }
    if (notified_) {
      notified_ = false;
      continue;
    }
    if (auto err = ctx.Err()) return Fail(*err);
  }
}

}  // namespace vesko::server::indexer
