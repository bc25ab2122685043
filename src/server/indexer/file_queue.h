// The queue of local files to index or delete. The directory watcher and
// the start-up scan put paths in; one worker takes them out and hands them
// to the indexer one at a time. A path is held once: a later request for it
// replaces the earlier one, whatever either asked for.
//
// A file that fails for want of disk space is logged by path and set aside;
// the set-aside files are tried again after a pause that grows while the
// disk stays full, so that they are indexed once space returns.
#ifndef VESKO_SERVER_INDEXER_FILE_QUEUE_H_
#define VESKO_SERVER_INDEXER_FILE_QUEUE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "config/config.h"

namespace vesko::server::indexer {

class Indexer;

enum class fileIndexOp : int { Index = 0, Delete = 1 };

struct fileIndexQueueItem {
  fileIndexOp op = fileIndexOp::Index;
  std::string path;
  std::uint64_t owner = 0;  // 0 for a delete
};

class FileIndexQueue {
 public:
  // `indexer` (may be null: items are then logged and dropped) must
  // outlive the queue's worker.
  explicit FileIndexQueue(Indexer* indexer) : indexer_(indexer) {}
  FileIndexQueue(const FileIndexQueue&) = delete;
  FileIndexQueue& operator=(const FileIndexQueue&) = delete;

  // Never block on the worker.
  void EnqueueIndex(std::string_view path, std::uint64_t owner);
  void EnqueueDelete(std::string_view path);
  // Queues every admitted file of every directory for indexing with its
  // directory's owner; a directory that fails is logged and passed over.
  // The walk ends early once `stop` is done.
  void EnqueueAll(const std::vector<config::Directory>& directories, const CancelToken& stop = CancelToken());

  // The worker: takes and works items until the context ends, then returns
  // its error. The end is noticed between two items and ends the extraction
  // and write of the item at hand: what stays queued is found again by the
  // next start's scan.
  Status Run(const CancelToken& ctx);

  // Takes any one pending item.
  std::optional<fileIndexQueueItem> pop();
  void process(const fileIndexQueueItem& item, const CancelToken& ctx = CancelToken());
  void enqueueDirectory(const config::Directory& directory, const CancelToken& stop = CancelToken());

  // The first pause before set-aside files are tried again, and the
  // longest one while the disk stays full.
  static constexpr std::chrono::milliseconds kFirstRetryDelay{1000};
  static constexpr std::chrono::milliseconds kMaxRetryDelay{30000};

 private:
  void enqueue(fileIndexQueueItem item);
  // Sets a file aside after it failed for want of space.
  void defer(const fileIndexQueueItem& item);
  // Puts the set-aside files back among the pending ones, unless a newer
  // request for the same path is pending; under mu_.
  void retryDeferredLocked();

  Indexer* indexer_;
  std::mutex mu_;
  std::unordered_map<std::string, fileIndexQueueItem> pending_;   // guarded by mu_
  std::unordered_map<std::string, fileIndexQueueItem> deferred_;  // guarded by mu_
  std::unordered_set<std::string> reported_;                      // guarded by mu_; logged as deferred
  std::chrono::steady_clock::time_point retryAt_;                 // guarded by mu_
  std::chrono::milliseconds retryDelay_ = kFirstRetryDelay;       // guarded by mu_
  bool notified_ = false;                                         // guarded by mu_; one pending signal
  std::condition_variable notify_;
};

}  // namespace vesko::server::indexer

#endif  // VESKO_SERVER_INDEXER_FILE_QUEUE_H_
