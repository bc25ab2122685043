#include "server/metrics/dir_size.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/file.h"

namespace vesko::server::metrics {
namespace {

// Any change to a directory's entries or to the bytes of one of its files.
constexpr std::uint32_t kSizeWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO |
                                         IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::string sizeJoin(const std::string& dir, const char* name) {
  std::string out = dir;
  out += '/';
  out += name;
  return out;
}

bool sizeWithin(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

}  // namespace

DirSizeTracker::DirSizeTracker(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

DirSizeTracker::~DirSizeTracker() {
  if (fd_ >= 0) ::close(fd_);
}

void DirSizeTracker::reset() {
  for (const auto& [wd, path] : wds_) ::inotify_rm_watch(fd_, wd);
  wds_.clear();
  nodes_.clear();
  full_ = false;
}

void DirSizeTracker::drainEvents() {
  if (fd_ < 0) return;
  alignas(inotify_event) char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        full_ = true;
        continue;
      }
      auto it = wds_.find(ev->wd);
      if (it == wds_.end()) continue;
      if (ev->mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED)) {
        // A subdirectory that went away or moved is settled by its
        // parent's listing, which the same change marks; the root has no
        // parent here, so the whole tree is listed again.
        if (it->second == root_) full_ = true;
        continue;
      }
      auto node = nodes_.find(it->second);
      if (node != nodes_.end()) node->second.dirty = true;
    }
  }
}

void DirSizeTracker::dropSubtree(const std::string& path) {
  for (auto it = nodes_.lower_bound(path); it != nodes_.end() && (it->first == path || sizeWithin(it->first, path));) {
    if (it->second.wd >= 0) {
      ::inotify_rm_watch(fd_, it->second.wd);
      wds_.erase(it->second.wd);
    }
    it = nodes_.erase(it);
  }
}

Status DirSizeTracker::list(const std::string& path) {
  Node& node = nodes_[path];
  if (node.wd < 0 && fd_ >= 0) {
    // Watched before it is read, so no change after the listing is missed.
    const int wd = ::inotify_add_watch(fd_, path.c_str(), kSizeWatchMask);
    if (wd >= 0) {
      auto [it, fresh] = wds_.try_emplace(wd, path);
      if (!fresh && it->second != path) {
        full_ = true;  // one directory under two names: start over next time
      } else {
        node.wd = wd;
      }
    }
  }
  ++listings_;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return Fail(ErrnoError("open " + path, errno));
  std::uint64_t files = 0;
  std::vector<std::string> subdirs;
  Status result = Ok();
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) result = Fail(ErrnoError("read " + path, errno));
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    std::string child = sizeJoin(path, e->d_name);
    struct stat st;
    if (::lstat(child.c_str(), &st) != 0) {
      result = Fail(ErrnoError("lstat " + child, errno));
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      subdirs.push_back(std::move(child));
    } else {
      files += static_cast<std::uint64_t>(st.st_size);
    }
  }
  ::closedir(dir);
  VESKO_RETURN_IF_ERROR(result);
  // `node` may not survive the insertions below.
  {
    Node& n = nodes_[path];
    n.files = files;
    n.dirty = n.wd < 0;
  }
  // Subdirectories that are gone take their subtree with them.
  std::vector<std::string> gone;
  const std::string prefix = path + "/";
  std::sort(subdirs.begin(), subdirs.end());
  for (auto it = nodes_.upper_bound(prefix); it != nodes_.end() && it->first.starts_with(prefix); ++it) {
    if (it->first.find('/', prefix.size()) != std::string::npos) continue;  // deeper
    if (!std::binary_search(subdirs.begin(), subdirs.end(), it->first)) gone.push_back(it->first);
  }
  for (const std::string& g : gone) dropSubtree(g);
  for (const std::string& s : subdirs) {
    if (nodes_.contains(s)) continue;
    VESKO_RETURN_IF_ERROR(list(s));
  }
  return Ok();
}

Result<std::uint64_t> DirSizeTracker::Size() {
  drainEvents();
  if (full_ || nodes_.empty() || fd_ < 0) reset();
  // Dirty directories, outermost first (a parent's listing may drop them).
  std::vector<std::string> dirty;
  if (nodes_.empty()) dirty.push_back(root_);
  for (const auto& [path, node] : nodes_) {
    if (node.dirty) dirty.push_back(path);
  }
  for (const std::string& d : dirty) {
    if (d != root_ && !nodes_.contains(d)) continue;
    if (auto st = list(d); !st) {
      full_ = true;  // no partial picture is trusted
      return Fail(st.error());
    }
  }
  std::uint64_t total = 0;
  for (const auto& [path, node] : nodes_) total += node.files;
  return total;
}

}  // namespace vesko::server::metrics
