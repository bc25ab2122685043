// `import file --watch`: snapshots kept current for files only this machine
// can read. Everything is imported once, then every created or changed file
// again, through a queue that merges repeated changes of a file, takes the
// file that is due first and tries a file again after temporary server or
// network failures.
#ifndef VESKO_CMD_IMPORT_WATCH_H_
#define VESKO_CMD_IMPORT_WATCH_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "cmd/import/common.h"
#include "cmd/import/file.h"
#include "config/config.h"

namespace vesko::cmd {

inline constexpr std::chrono::seconds kFileWatchRetryDelay{5};
// Each server request of watch mode.
inline constexpr std::chrono::seconds kFileWatchRequestTimeout{30};
// The longest wait without pending work.
inline constexpr std::chrono::hours kFileWatchIdleWait{1};

// What is watched: directories with their rules, and files given on their
// own (absolute path to input).
struct FileWatchInputs {
  std::vector<config::Directory> dirs;
  std::map<std::string, ImportFileInput> paths;

  // The input of `path`, when it belongs to the inputs.
  std::optional<ImportFileInput> input(const std::string& path) const;
};
Result<FileWatchInputs> NewFileWatchInputs(const std::vector<std::string>& args,
                                           const std::vector<config::Directory>& dirs);

// The pending imports: at most one per path, taken in due order.
class FileImportQueue {
 public:
  using Clock = std::chrono::steady_clock;
  struct Work {
    std::string path;
    bool skip = false;  // ask the server first; skip an existing snapshot
    Clock::time_point due;
  };
  // The import of one path: whether it was skipped, or its failure.
  using ImportFn = std::function<Result<bool>(const CancelToken& ctx, const std::string& path, bool skip)>;

  // An ordinary entry replaces a pending one (skip only when both skip); a
  // retry never replaces a pending entry. Never blocks on an import.
  void Enqueue(const std::string& path, bool skip, Clock::time_point due, bool retry);
  // The earliest work and how long until it is due; a due entry leaves the
  // queue. Without work: none and the idle wait.
  std::pair<std::optional<Work>, Clock::duration> Next();
  // Imports due work one at a time until `ctx` ends; returns the counts,
  // errors being the paths whose last attempt failed.
  ImportCounts Run(const CancelToken& ctx, const ImportFn& import, Clock::duration retry_delay);

  std::size_t pending() const;

 private:
  struct Entry {
    bool skip = false;
    Clock::time_point due;
    std::uint64_t seq = 0;
  };
  struct HeapItem {
    Clock::time_point due;
    std::uint64_t seq = 0;
    std::string path;
    bool operator>(const HeapItem& o) const { return due != o.due ? due > o.due : seq > o.seq; }
  };

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool wake_ = false;
  std::uint64_t seq_ = 0;
  std::unordered_map<std::string, Entry> pending_;
  // Entries by due time; items whose sequence number no longer matches
  // their path's pending entry are stale and dropped when they surface.
  std::priority_queue<HeapItem, std::vector<HeapItem>, std::greater<HeapItem>> heap_;
};

// Whether a failed import is tried again: an HTTP status of 408, 429 or
// 500 and above, a network failure or a cut-off reply.
bool RetryableFileImportError(const Error& err);

// Watch mode: the counts of the whole run, and in `err` the watcher's own
// failure or a set-up failure.
ImportCounts WatchImportFiles(const FileImporter& importer, const CancelToken& ctx, const std::vector<std::string>& args,
                              const std::vector<config::Directory>& dirs, const FileImportOptions& options,
                              std::chrono::steady_clock::duration retry_delay, Status& err);

// One watched file: whether it was skipped, or its failure.
Result<bool> ImportWatchedFile(const FileImporter& importer, const CancelToken& ctx, const ImportFileInput& input,
                               bool skip, const FileImportOptions& options);

}  // namespace vesko::cmd

#endif  // VESKO_CMD_IMPORT_WATCH_H_
