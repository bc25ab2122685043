// Watching the configured local directories (and single files) for files
// that are created, changed or removed, through the kernel's file-change
// notifications with one watch per directory.
//
// Changes are debounced: a path is reported once, 200 ms after its last
// event (checked every 100 ms). New subdirectories are watched as they
// appear, unless the directory's rules skip them; a directory configured
// through a symbolic link is watched at its real location and its files are
// reported under the configured path; an overflow of the notification queue
// leads to a full rescan that reports every matching file once.
#ifndef VESKO_FILES_WATCHER_WATCHER_H_
#define VESKO_FILES_WATCHER_WATCHER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "config/config.h"

namespace vesko::files {

using WatchFn = std::function<void(const std::string& path)>;

class Watcher {
 public:
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Runs the event loop in the caller's thread until the context ends (its
  // error), Close is called (success) or, for a strict watcher, a path
  // cannot be watched. `on_change` gets each created or changed file;
  // `on_remove` (may be empty) each removed path under a directory with
  // delete_on_remove that the directory's selection admits. Both are called
  // in this thread and must not block for long.
  Status Run(const CancelToken& ctx, const WatchFn& on_change, const WatchFn& on_remove);
  // Ends Run; may be called from any thread.
  void Close();

  // Makes Run behave as after an overflow of the notification queue.
  void injectOverflow();
  // How many times Run's loop has woken up so far (an idle watcher sleeps).
  std::uint64_t wakeups() const { return wakeups_.load(std::memory_order_relaxed); }

  // --- construction and inner steps (see watcher.cc) ---
  struct symlinkRoot {
    std::string configured;
    std::string resolved;
  };
  enum class remapDirection { watchPath, eventPath };

  static Result<std::unique_ptr<Watcher>> newWatcher(const std::vector<config::Directory>& directories,
                                                     const std::vector<std::string>& file_paths, bool strict);
  void addSymlinkRoot(const std::string& path);
  std::string remapPath(const std::string& path, remapDirection direction) const;
  Status report(const Error& err);
  bool matchesDirectory(const std::string& path) const;
  bool matches(const std::string& path) const;
  Status scanDirectory(const std::string& root, const WatchFn& on_change);
  Status scan(const WatchFn& on_change);

 private:
  Watcher() = default;

  Status addWatch(const std::string& real_path);
  void removeWatchesUnder(const std::string& real_path);
  Status walkReal(const std::string& real_dir, const WatchFn& on_change);
  void wake();

  int fd_ = -1;    // the notification instance
  int wake_ = -1;  // an eventfd that interrupts Run's wait
  std::unordered_map<int, std::string> wdPaths_;  // watch descriptor -> real path; Run's alone after construction
  std::map<std::string, int> pathWds_;            // real path -> watch descriptor
  std::vector<config::Directory> dirs_;
  std::vector<symlinkRoot> links_;
  std::set<std::string> paths_;
  bool strict_ = false;
  std::atomic<bool> closed_{false};
  std::atomic<bool> overflow_{false};
  std::atomic<std::uint64_t> wakeups_{0};
};

// A non-strict watcher over directories: paths it cannot watch are logged
// ("File watcher could not observe a path") and passed over.
Result<std::unique_ptr<Watcher>> NewDirectoryWatcher(const std::vector<config::Directory>& directories);
// A strict watcher over directories and single files: any path it cannot
// watch is an error.
Result<std::unique_ptr<Watcher>> NewWatcher(const std::vector<config::Directory>& directories,
                                            const std::vector<std::string>& file_paths);

}  // namespace vesko::files

#endif  // VESKO_FILES_WATCHER_WATCHER_H_
