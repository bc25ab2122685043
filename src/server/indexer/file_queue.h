// The queue of local files to index or delete. The directory watcher and
// the start-up scan put paths in; one worker takes them out and hands them
// to the indexer one at a time. A path is held once: a later request for it
// replaces the earlier one, whatever either asked for.
#ifndef VESKO_SERVER_INDEXER_FILE_QUEUE_H_
#define VESKO_SERVER_INDEXER_FILE_QUEUE_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
  void EnqueueAll(const std::vector<config::Directory>& directories);

  // The worker: takes and works items until the context ends, then returns
  // its error. Items already queued are worked before the end is noticed.
  Status Run(const CancelToken& ctx);

  // Takes any one pending item.
  std::optional<fileIndexQueueItem> pop();
  void process(const fileIndexQueueItem& item);
  void enqueueDirectory(const config::Directory& directory);

 private:
  void enqueue(fileIndexQueueItem item);

  Indexer* indexer_;
  std::mutex mu_;
  std::unordered_map<std::string, fileIndexQueueItem> pending_;  // guarded by mu_
  bool notified_ = false;                                        // guarded by mu_; one pending signal
  std::condition_variable notify_;
};

}  // namespace vesko::server::indexer

#endif  // VESKO_SERVER_INDEXER_FILE_QUEUE_H_
