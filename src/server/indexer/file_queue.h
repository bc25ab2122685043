// The queue of local files to index or delete. The directory watcher and
// the start-up scan put paths in; the worker hands them to a pool of
// extraction threads (one per core) and writes what they prepared in
// batches bounded by count, bytes and time, so that a batch costs one wait
// for the index to be durable instead of one per file. A file counts as
// indexed only once its batch is durable. A path is held once: a later
// request for it replaces the earlier one, whatever either asked for, and
// a path being worked on is not taken again until its batch is written.
//
// A file that fails for want of disk space is logged by path and set aside;
// the set-aside files are tried again after a pause that grows while the
// disk stays full, so that they are indexed once space returns.
//
// While a start-up scan's files are worked, the queue logs its progress at
// info level every few seconds and once when they are all done.
#ifndef VESKO_SERVER_INDEXER_FILE_QUEUE_H_
#define VESKO_SERVER_INDEXER_FILE_QUEUE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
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
#include "server/document/document.h"

namespace vesko::server::indexer {

class Indexer;

enum class fileIndexOp : int { Index = 0, Delete = 1 };

struct fileIndexQueueItem {
  fileIndexOp op = fileIndexOp::Index;
  std::string path;
  std::uint64_t owner = 0;  // 0 for a delete
};

// How the worker groups and spreads its work.
struct FileQueueOptions {
  // Extraction threads; 0 takes one per core (at most 8).
  int workers = 0;
  // A batch is written once it holds this many files, or this many bytes
  // of text and HTML, or once its first file has waited this long.
  std::size_t batchFiles = 128;
  std::size_t batchBytes = 32u << 20;
  std::chrono::milliseconds batchDelay{1000};
  // The pause between two progress lines of a scan.
  std::chrono::milliseconds progressEvery{5000};
};

class FileIndexQueue {
 public:
  // `indexer` (may be null: items are then logged and dropped) must
  // outlive the queue's worker.
  explicit FileIndexQueue(Indexer* indexer, FileQueueOptions options = {});
  ~FileIndexQueue();
  FileIndexQueue(const FileIndexQueue&) = delete;
  FileIndexQueue& operator=(const FileIndexQueue&) = delete;

  // Files waiting or being worked on (set-aside ones included).
  std::size_t Length();
  // How many batches the worker has written.
  std::uint64_t batchesWritten() const { return batches_.load(std::memory_order_relaxed); }
  // The length of every queue working for `indexer` (for the statistics).
  static std::uint64_t LengthFor(const Indexer* indexer);

  // Never block on the worker.
  void EnqueueIndex(std::string_view path, std::uint64_t owner);
  void EnqueueDelete(std::string_view path);
  // Queues every admitted file of every directory for indexing with its
  // directory's owner; a directory that fails is logged and passed over.
  // The walk ends early once `stop` is done.
  void EnqueueAll(const std::vector<config::Directory>& directories, const CancelToken& stop = CancelToken());

  // The worker: takes and works items until the context ends, then returns
  // its error. The end is noticed between two items and ends the
  // extractions at hand and drops the batch not yet written: what was not
  // written is found again by the next start's scan.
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
  // What an extraction thread made of one index item.
  struct preparedFile {
    fileIndexQueueItem item;
    Status status;                            // the failure, when it failed
    std::optional<document::Document> doc;    // none: nothing to write
  };
  // The progress of a start-up scan.
  struct scanProgress {
    bool active = false;     // a scan's files are being worked
    bool walking = false;    // the scan is still walking its directories
    std::uint64_t seen = 0, indexed = 0, unchanged = 0, failed = 0;
    std::chrono::steady_clock::time_point start, nextLog;
  };

  void enqueue(fileIndexQueueItem item);
  // Takes a pending item whose path is not being worked on; under mu_.
  std::optional<fileIndexQueueItem> popReadyLocked();
  bool hasReadyLocked() const;
  // The extraction threads' loop.
  void extractLoop(const CancelToken& ctx);
  preparedFile prepare(fileIndexQueueItem item, const CancelToken& ctx);
  // Writes the staged batch; on success the files count as indexed.
  void flush(const CancelToken& ctx);
  void settle(const fileIndexQueueItem& item, const Status& st, const CancelToken& ctx);
  void logProgress(bool final);
  // Sets a file aside after it failed for want of space.
  void defer(const fileIndexQueueItem& item);
  // Puts the set-aside files back among the pending ones, unless a newer
  // request for the same path is pending; under mu_.
  void retryDeferredLocked();

  Indexer* indexer_;
  FileQueueOptions options_;
  std::mutex mu_;
  std::unordered_set<std::string> busy_;          // guarded by mu_; extracting or staged
  std::deque<fileIndexQueueItem> jobs_;           // guarded by mu_; for the extraction threads
  std::vector<preparedFile> done_;                // guarded by mu_; back from them
  std::size_t extracting_ = 0;                    // guarded by mu_
  bool stopping_ = false;                         // guarded by mu_
  std::condition_variable work_;                  // wakes the extraction threads
  scanProgress scan_;                             // guarded by mu_
  // The batch being filled (the worker's alone).
  std::vector<preparedFile> staged_;
  std::size_t stagedBytes_ = 0;
  std::chrono::steady_clock::time_point stagedSince_;
  std::atomic<std::uint64_t> batches_{0};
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
