/*
 * Watches configured directories and single files through inotify and reports changes once they
 * have settled. Construction cleans the configured paths, records which of them are reached
 * through symbolic links, and registers a watch on every directory the rules admit. Run then
 * sleeps in poll on the inotify descriptor and an eventfd, turns events into paths with a due time
 * in a pending map, and calls on_change when that time has passed; removals go to on_remove at
 * once. Watches are kept under real paths, while callbacks get configured paths, and remapPath
 * converts between the two. Close, cancellation and injectOverflow interrupt the sleep through the
 * eventfd.
 */
#include "files/watcher/watcher.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/file.h"
#include "base/path.h"
#include "files/files.h"
#include "logging/log.h"

namespace vesko::files {

namespace fs = std::filesystem;

namespace {

using WatchClock = std::chrono::steady_clock;

constexpr auto kWatchTick = std::chrono::milliseconds(100);
// Each new event for a path restarts this delay: with writes at 0 and 150 ms, the path falls due
// at 350 ms, not at 200.
constexpr auto kWatchDebounce = std::chrono::milliseconds(200);

// Every kind of change the watcher reacts to; attribute changes are not
// asked for.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE |
                                     IN_DELETE_SELF | IN_MOVED_FROM | IN_MOVE_SELF;
// A rename into a directory counts as a creation, so a file saved under a temporary name and then
// moved into place is noticed.
constexpr std::uint32_t kWatchCreate = IN_CREATE | IN_MOVED_TO;
constexpr std::uint32_t kWatchWrite = IN_MODIFY | IN_CLOSE_WRITE;
constexpr std::uint32_t kWatchRemove = IN_DELETE | IN_DELETE_SELF;
constexpr std::uint32_t kWatchRename = IN_MOVED_FROM | IN_MOVE_SELF;

// Links are not resolved here, so callbacks can later use the path as configured. "/w/a/../b/"
// becomes "/w/b"; without the trailing separator, comparisons with event paths can be plain string
// equality.
Result<std::string> watchAbsolute(std::string_view path) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(ExpandHome(path)), ec);
  if (ec) return Fail(ErrnoError(fmt::format("absolute path of {}", path), ec.value()));
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// True when `path` is `base` or lies below it.
bool watchWithin(std::string_view path, std::string_view base) {
  if (path == base) return true;
  if (!path.starts_with(base)) return false;
  if (!base.empty() && base.back() == '/') return true;
  // The separator is needed: "/w/a-extra" starts with "/w/a" but is not below it.
  return path.size() > base.size() && path[base.size()] == '/';
}

std::string watchJoin(const std::string& dir, std::string_view name) {
  if (dir == "/") return "/" + std::string(name);
  return dir + "/" + std::string(name);
}

std::string watchParent(const std::string& path) {
  std::string parent = fs::path(path).parent_path().string();
  return parent.empty() ? std::string("/") : parent;
}

}  // namespace

// Closing the inotify descriptor also drops its watches. Run uses both descriptors, so it must
// have returned before the watcher is destroyed. Either may still be -1 when newWatcher failed
// early.
Watcher::~Watcher() {
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

Result<std::unique_ptr<Watcher>> Watcher::newWatcher(const std::vector<config::Directory>& directories,
                                                     const std::vector<std::string>& file_paths, bool strict) {
  std::unique_ptr<Watcher> w(new Watcher());
  // Must be set before the scan below, because report consults it to choose between failing and
  // logging.
  w->strict_ = strict;
  w->fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w->fd_ < 0) return Fail(ErrnoError("create file watcher", errno));
  w->wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (w->wake_ < 0) return Fail(ErrnoError("create file watcher", errno));
  for (const config::Directory& d : directories) {
    config::Directory copy = d;
    VESKO_ASSIGN_OR_RETURN(copy.path, watchAbsolute(d.path));
    // The links must be known before the scan, which maps each configured root to its real path.
    w->addSymlinkRoot(copy.path);
    w->dirs_.push_back(std::move(copy));
  }
  for (const std::string& p : file_paths) {
    VESKO_ASSIGN_OR_RETURN(std::string abs, watchAbsolute(p));
    w->paths_.insert(abs);
    w->addSymlinkRoot(watchParent(abs));
  }
  // Registers every watch; reports nothing (the owner indexes what exists).
  VESKO_RETURN_IF_ERROR(w->scan(nullptr));
  return w;
}

// A path that cannot be watched is logged and passed over, so one bad directory does not stop the
// others.
Result<std::unique_ptr<Watcher>> NewDirectoryWatcher(const std::vector<config::Directory>& directories) {
  return Watcher::newWatcher(directories, {}, false);
}

// Here a path that cannot be watched makes construction fail, and later errors of the same kind
// end Run.
Result<std::unique_ptr<Watcher>> NewWatcher(const std::vector<config::Directory>& directories,
                                            const std::vector<std::string>& file_paths) {
  return Watcher::newWatcher(directories, file_paths, true);
}

void Watcher::addSymlinkRoot(const std::string& path) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(fs::path(path), ec);
  // No entry is needed when the path is already real. One that cannot be resolved, for example
  // because it does not exist, gets none either, and remapPath then leaves it as it is.
  if (ec || resolved.string() == path) return;
  for (const symlinkRoot& r : links_) {
    if (r.configured == path) return;
  }
  links_.push_back({path, resolved.string()});
}

// Swaps the root of a path and keeps the rest. If "/w" resolves to "/data/w", the event path
// "/data/w/x/a.txt" becomes "/w/x/a.txt", and the watch direction does the reverse. The first link
// that holds the path wins, and a path below none of them comes back unchanged.
std::string Watcher::remapPath(const std::string& path, remapDirection direction) const {
  for (const symlinkRoot& r : links_) {
    const std::string& from = direction == remapDirection::watchPath ? r.configured : r.resolved;
    const std::string& to = direction == remapDirection::watchPath ? r.resolved : r.configured;
    if (!watchWithin(path, from)) continue;
    std::string_view rel = std::string_view(path).substr(from.size());
    while (rel.starts_with('/')) rel.remove_prefix(1);
    if (rel.empty()) return to;
    return watchJoin(to, rel);
  }
  return path;
}

// In strict mode the error comes back as a failure; otherwise it is logged and Ok returned.
// Callers therefore wrap this call in a return-if-error and simply carry on when it yields Ok.
Status Watcher::report(const Error& err) {
  if (strict_) return Fail(err);
  logging::Warn().Err(err).Msg("File watcher could not observe a path");
  return Ok();
}

bool Watcher::matchesDirectory(const std::string& path) const {
  for (const config::Directory& d : dirs_) {
    // A configured root is accepted whatever its name; the skip rules apply to the names below it.
    if (path == d.path) return true;
    if (!watchWithin(path, d.path)) continue;
    std::string_view rel = std::string_view(path).substr(d.path.size());
    bool skipped = false;
    // Tests each name between root and path, the last included. For "/w/src/node_modules" below
    // "/w", "src" passes and "node_modules" is then skipped unless the entry allows it. Another
    // entry in the list may still accept the path.
    while (!rel.empty() && !skipped) {
      while (rel.starts_with('/')) rel.remove_prefix(1);
      const std::size_t slash = rel.find('/');
      const std::string_view name = rel.substr(0, slash);
      if (!name.empty() && ShouldSkipDir(name, d.excludes, d.include_hidden)) skipped = true;
      rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash);
    }
    if (!skipped) return true;
  }
  return false;
}

bool Watcher::matches(const std::string& path) const {
  if (paths_.contains(path)) return true;
  for (const config::Directory& d : dirs_) {
    if (DirectoryMatchesPath(&d, path)) return true;
  }
  return false;
}

Status Watcher::addWatch(const std::string& real_path) {
  // For a directory already watched, the kernel returns the existing descriptor, so a rescan
  // refreshes the two maps instead of piling up watches.
  const int wd = ::inotify_add_watch(fd_, real_path.c_str(), kWatchMask);
  if (wd < 0) return Fail(ErrnoError(real_path, errno));
  wdPaths_[wd] = real_path;
  pathWds_[real_path] = wd;
  return Ok();
}

void Watcher::removeWatchesUnder(const std::string& real_path) {
  // The map is sorted, so paths sharing the text prefix are neighbours. Siblings can fall in
  // between: "/w/a-x" sorts before "/w/a/b", so it is stepped over rather than ending the loop.
  for (auto it = pathWds_.lower_bound(real_path); it != pathWds_.end() && it->first.starts_with(real_path);) {
    if (!watchWithin(it->first, real_path)) {
      ++it;
      continue;
    }
    ::inotify_rm_watch(fd_, it->second);
    wdPaths_.erase(it->second);
    it = pathWds_.erase(it);
  }
}

Status Watcher::walkReal(const std::string& real_dir, const WatchFn& on_change) {
  DIR* dh = ::opendir(real_dir.c_str());
  if (dh == nullptr) return report(ErrnoError("open directory " + real_dir, errno));
  // Entries are collected and the handle closed before any recursion, so a deep tree does not hold
  // one open descriptor per level.
  std::vector<std::pair<std::string, bool>> entries;
  for (;;) {
    // A null from readdir means either the end or an error, and errno alone tells which, so it
    // must be cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(dh);
    if (e == nullptr) {
      if (errno != 0) {
        const int err = errno;
        ::closedir(dh);
        return report(ErrnoError("read directory " + real_dir, err));
      }
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not fill in the type, so it has to be asked for. Using lstat keeps a
    // symbolic link a non-directory, as d_type does, so this walk does not follow links and cannot
    // run in circles.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      const std::string p = watchJoin(real_dir, name);
      if (::lstat(p.c_str(), &st) != 0) {
        if (auto s = report(ErrnoError("stat " + p, errno)); !s) {
          ::closedir(dh);
          return s;
        }
        continue;
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    entries.emplace_back(std::string(name), is_dir);
  }
  ::closedir(dh);
  for (const auto& [name, is_dir] : entries) {
    const std::string real = watchJoin(real_dir, name);
    const std::string configured = remapPath(real, remapDirection::eventPath);
    if (is_dir) {
      if (!matchesDirectory(configured)) continue;
      // The watch comes before the listing: an entry created in between is either found by the
      // walk or raises an event. The other order would leave a gap.
      if (auto s = addWatch(real); !s) VESKO_RETURN_IF_ERROR(report(s.error()));
      VESKO_RETURN_IF_ERROR(walkReal(real, on_change));
      continue;
    }
    if (on_change && matches(configured)) on_change(configured);
  }
  return Ok();
}

Status Watcher::scanDirectory(const std::string& root, const WatchFn& on_change) {
  const std::string real = remapPath(root, remapDirection::watchPath);
  if (auto s = addWatch(real); !s) {
    VESKO_RETURN_IF_ERROR(report(s.error()));
    return Ok();  // nothing below a root that cannot be watched is seen
  }
  return walkReal(real, on_change);
}

Status Watcher::scan(const WatchFn& on_change) {
  for (const config::Directory& d : dirs_) {
    // The parent is watched so that the root's own creation, or its return after a removal, raises
    // an event.
    if (auto s = addWatch(watchParent(d.path)); !s) {
      VESKO_RETURN_IF_ERROR(report(Error::Wrap(fmt::format("watch parent of {}", d.path), s.error())));
    }
    if (auto s = scanDirectory(d.path, on_change); !s) {
      return Fail(Error::Wrap(fmt::format("watch directory {}", d.path), s.error()));
    }
  }
  for (const std::string& p : paths_) {
    // A single file is watched through its parent, since a watch on the file itself would stay
    // with the old inode when a rename replaces it.
    if (auto s = addWatch(watchParent(p)); !s) {
      return Fail(Error::Wrap(fmt::format("watch parent of {}", p), s.error()));
    }
    if (on_change) on_change(p);
  }
  return Ok();
}

void Watcher::wake() {
  const std::uint64_t one = 1;
  // The result can be ignored: a write to this non-blocking eventfd is refused when its counter is
  // full, and then it is already readable.
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

void Watcher::Close() {
  // The flag is set before the wake-up, so Run finds it when poll returns.
  closed_ = true;
  wake();
}

void Watcher::injectOverflow() {
  overflow_ = true;
  wake();
}

Status Watcher::Run(const CancelToken& ctx, const WatchFn& on_change, const WatchFn& on_remove) {
  std::unordered_map<std::string, WatchClock::time_point> pending;
  CancelRegistration wake_on_cancel = ctx.OnCancel([this] { wake(); });
  auto next_tick = WatchClock::now() + kWatchTick;
  const auto set_due = [&](const std::string& path) { pending[path] = WatchClock::now() + kWatchDebounce; };
  // Files found by a rescan join the pending map like ordinary changes, so they are debounced too
  // and merge with events for the same path.
  const auto rescan = [&]() -> Status { return scan(set_due); };

  const auto handle = [&](const inotify_event& ev) -> Status {
    auto dir = wdPaths_.find(ev.wd);
    // The queue can still hold events for a watch already dropped, such as IN_MOVE_SELF after the
    // parent's IN_MOVED_FROM. They are ignored, as their descriptor has no path any more.
    if (dir == wdPaths_.end()) return Ok();
    // A name is present when the event concerns an entry of the watched directory; without one it
    // concerns the directory itself.
    const std::string real = ev.len > 0 ? watchJoin(dir->second, ev.name) : dir->second;
    const std::string path = remapPath(real, remapDirection::eventPath);
    if (ev.mask & (kWatchRemove | kWatchRename)) {
      // Drops waiting changes for the path and all below it, so that removing "/w/x" does not lead
      // to a later report for "/w/x/a.txt".
      for (auto it = pending.begin(); it != pending.end();) {
        it = watchWithin(it->first, path) ? pending.erase(it) : std::next(it);
      }
      removeWatchesUnder(real);
      if (on_remove) {
        const config::Directory* d = FindMatchingDir(dirs_, path);
        if (d != nullptr && d->delete_on_remove && DirectoryMatchesPath(d, path)) on_remove(path);
      }
    }
    if (ev.mask & (kWatchCreate | kWatchWrite)) {
      struct stat st {};
      // The file may be gone by the time its event is read. It is then handled as a file, and a
      // removal event further back in the queue takes it out of pending again.
      const bool exists = ::stat(real.c_str(), &st) == 0;
      if (exists && S_ISDIR(st.st_mode)) {
        if ((ev.mask & kWatchCreate) && matchesDirectory(path)) {
          // Files may have been written to a new directory before its watch existed, so it is
          // scanned and its files marked as changed. A directory that vanished meanwhile is no
          // error, even in strict mode.
          if (auto s = scanDirectory(path, set_due); !s && !s.error().Is(ErrNotExist)) return s;
        }
        return Ok();
      }
      if (matches(path)) set_due(path);
    }
    return Ok();
  };

  // The events are read in place through a cast, so the buffer needs the alignment of
  // inotify_event.
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    if (closed_) return Ok();
    // With nothing pending the loop sleeps until an event, Close or the
    // end of the context wakes it: an idle watcher costs no wake-ups. The
    // tick only runs while changes wait for their debounce. A deadline
    // fires no cancel callback, so it bounds the sleep instead.
    int timeout = -1;
    if (!pending.empty()) {
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - WatchClock::now()).count();
      timeout = wait > 0 ? static_cast<int>(wait) : 0;
    } else if (auto deadline = ctx.Deadline()) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - WatchClock::now()).count();
      // Rounding up keeps poll from returning just before the deadline and spinning. The cap,
      // about 12 days, keeps the value within an int; after it the loop simply sleeps again.
      timeout = wait > 0 ? static_cast<int>(std::min<long long>(wait, 1 << 30)) : 0;
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    const bool was_idle = pending.empty();
    const int ready = ::poll(fds, 2, timeout);
    wakeups_.fetch_add(1, std::memory_order_relaxed);
    if (ready < 0 && errno != EINTR) return report(ErrnoError("wait for file events", errno));
    if (ready > 0 && (fds[1].revents & POLLIN)) {
      std::uint64_t count = 0;
      // Reading resets the counter, so several wake-ups collapse into one; left unread, it would
      // make every poll return at once.
      [[maybe_unused]] ssize_t n = ::read(wake_, &count, sizeof count);
    }
    if (closed_) return Ok();
    if (auto err = ctx.Err()) return Fail(*err);
    // The flag is cleared before the scan, so an overflow signalled during it causes another one.
    if (overflow_.exchange(false)) VESKO_RETURN_IF_ERROR(rescan());
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0) {
          // The descriptor is non-blocking, so EAGAIN means the queue has been drained.
          if (errno == EAGAIN || errno == EINTR) break;
          VESKO_RETURN_IF_ERROR(report(ErrnoError("read file events", errno)));
          break;
        }
        if (n == 0) break;
        for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
          // Events vary in size: the header is followed by len bytes of name, including padding.
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
          if (ev->mask & IN_Q_OVERFLOW) {
            // The kernel has dropped events and cannot say which, so the trees are walked again
            // and each matching file counts as changed.
            VESKO_RETURN_IF_ERROR(rescan());
            continue;
          }
          if (ev->mask & IN_IGNORED) {
            auto it = wdPaths_.find(ev->wd);
            if (it != wdPaths_.end()) {
              auto back = pathWds_.find(it->second);
              // The path may have been given a new watch since; its entry is erased only if it
              // still belongs to the descriptor that ended.
              if (back != pathWds_.end() && back->second == ev->wd) pathWds_.erase(back);
              wdPaths_.erase(it);
            }
            continue;
          }
          VESKO_RETURN_IF_ERROR(handle(*ev));
        }
      }
    }
    const auto tick = WatchClock::now();
    // The first change after an idle spell starts the tick afresh, so it is
    // reported 200 to 300 ms after its last event as before.
    if (was_idle) next_tick = tick + kWatchTick;
    if (tick >= next_tick) {
      next_tick = tick + kWatchTick;
      // Due paths leave pending before any callback runs, so each is reported once per quiet
      // period. Their order is that of the hash map, hence unspecified.
      std::vector<std::string> due;
      for (auto it = pending.begin(); it != pending.end();) {
        if (it->second <= tick) {
          due.push_back(it->first);
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
      if (on_change) {
        for (const std::string& p : due) on_change(p);
      }
    }
  }
}

}  // namespace vesko::files
