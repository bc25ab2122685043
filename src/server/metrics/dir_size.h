// The size of the data directory, kept up to date without walking the
// whole tree each time. The first call walks it and puts a change watch on
// every directory; later calls list again only the directories in which
// something was created, written, moved or removed since, so an idle data
// directory costs no reads at all. An overflow of the change queue, a
// failed listing or a watch that cannot be placed falls back to listing
// again what is not known to be unchanged.
#ifndef VESKO_SERVER_METRICS_DIR_SIZE_H_
#define VESKO_SERVER_METRICS_DIR_SIZE_H_

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "base/error.h"

namespace vesko::server::metrics {

class DirSizeTracker {
 public:
  explicit DirSizeTracker(std::string root);
  ~DirSizeTracker();
  DirSizeTracker(const DirSizeTracker&) = delete;
  DirSizeTracker& operator=(const DirSizeTracker&) = delete;

  const std::string& root() const { return root_; }
  // The total size of every non-directory entry below the root (symbolic
  // links with their own size); the first error met ends the update and is
  // returned, and the next call walks the whole tree again.
  Result<std::uint64_t> Size();
  // How many directory listings the tracker has made so far.
  std::uint64_t listings() const { return listings_; }

 private:
  struct Node {
    std::uint64_t files = 0;  // the sizes of the directory's own non-directory entries
    int wd = -1;              // its watch; -1 when none could be placed (listed every time)
    bool dirty = true;
  };
  void reset();
  void drainEvents();
  // Lists `path` again, adding new subdirectories (watched, then listed)
  // and dropping the ones that are gone.
  Status list(const std::string& path);
  void dropSubtree(const std::string& path);

  std::string root_;
  int fd_ = -1;
  bool full_ = true;
  std::map<std::string, Node> nodes_;          // directory path -> what it holds
  std::unordered_map<int, std::string> wds_;  // watch -> directory path
  std::uint64_t listings_ = 0;
};

}  // namespace vesko::server::metrics

#endif  // VESKO_SERVER_METRICS_DIR_SIZE_H_
