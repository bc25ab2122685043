/*
 * Decides which configured directory a path belongs to, whether that directory's rules select it,
 * and which user owns its files, and checks directory settings before use. Finding the directory
 * resolves symbolic links on both sides, whereas applying its hidden and exclude rules compares
 * cleaned paths as text. Both rest on the same containment test, which also finds overlapping rows
 * during validation. User names are turned into ids by a lookup function the caller supplies.
 */
#include "files/files.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/path.h"
#include "base/quote.h"

namespace vesko::files {

namespace fs = std::filesystem;

namespace {

// Dependency and cache folders that are treated like hidden directories: skipped unless hidden
// entries are included.
constexpr std::array<std::string_view, 5> kSkippedDirs = {
    "node_modules", "bower_components", "jspm_packages", "__pycache__", "__pypackages__"};

// Lower case, because the comparison lowers just the file's own suffix.
constexpr std::array<std::string_view, 9> kCompressedExtensions = {".gz",  ".tgz", ".bz2", ".xz", ".zst",
                                                                   ".zip", ".rar", ".7z",  ".tar"};

// The exclusion globs follow the directory selection's own glob rules: a
// probe entry that only excludes reports whether `glob` matches `name`.
bool GlobMatches(const std::string& glob, std::string_view name) {
  config::Directory probe;
  // Without this, a name starting with a dot would be rejected as hidden and look like a match for
  // any glob.
  probe.include_hidden = true;
  probe.excludes = {glob};
  return !probe.IsMatching(name);
}

// Lexically clean absolute form; empty when it cannot be made absolute.
std::string AbsoluteClean(std::string_view path) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(path), ec);
  if (ec) return "";
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The absolute, cleaned form with every symbolic link of its existing part
// resolved, so that ".." and links cannot step out of a directory.
std::string Resolved(std::string_view path) {
  std::string abs = AbsoluteClean(path);
  if (abs.empty()) return "";
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::path(abs), ec);
  // Falls back to the cleaned path when links cannot be resolved, for example for lack of
  // permission, so a comparison is still possible.
  if (ec) return abs;
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Compares whole path elements: "/srv/docs/a" is within "/srv/docs", but "/srv/docs2" is not,
// because the character after the prefix must be a slash. A directory ending in a slash, such as
// the root, needs no further one. Both paths must be cleaned already, and callers rule out an
// empty directory first.
bool Within(std::string_view path, std::string_view dir) {
  if (path == dir) return true;
  if (!path.starts_with(dir)) return false;
  if (!dir.empty() && dir.back() == '/') return true;
  return path.size() > dir.size() && path[dir.size()] == '/';
}

std::string EntryDir(const config::Directory& d) { return AbsoluteClean(ExpandHome(d.path)); }

}  // namespace

bool IsCompressedFile(std::string_view path) {
  // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole path is taken as the
  // name.
  const std::string_view name = path.substr(path.rfind('/') + 1);
  const std::size_t dot = name.rfind('.');
  // A name that only begins with a dot (".gz") is a hidden file, not an
  // extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  // Just the last suffix counts: "backup.tar.GZ" is tested as ".GZ" and matches ".gz".
  const std::string_view ext = name.substr(dot);
  for (const std::string_view c : kCompressedExtensions) {
    if (ext.size() != c.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < c.size() && same; ++i) {
      // The cast matters because tolower is undefined for negative values, which bytes above 127
      // can be where char is signed.
      same = static_cast<char>(std::tolower(static_cast<unsigned char>(ext[i]))) == c[i];
    }
    if (same) return true;
  }
  return false;
}

// Returns the first entry in configuration order that contains the path, or null. The pointer
// refers into the caller's vector, so it is valid only while that vector is neither changed nor
// destroyed.
const config::Directory* FindMatchingDir(const std::vector<config::Directory>& dirs,
                                         std::string_view path) {
  const std::string target = Resolved(path);
  if (target.empty()) return nullptr;
  for (const config::Directory& d : dirs) {
    const std::string dir = EntryDir(d);
    if (dir.empty()) continue;
    // The target has its links resolved, so an entry that is itself a link has to be resolved too:
    // with /notes linking to /data/notes, the target becomes /data/notes/a.md and matches on the
    // second test. The cheaper textual test comes first.
    if (Within(target, dir) || Within(target, Resolved(dir))) return &d;
  }
  return nullptr;
}

// Tells whether the entry's rules select the path. The path is cleaned but not made absolute or
// resolved, so it must be given in the form of the configured root; a relative path never matches.
// The root itself is not a match either.
bool DirectoryMatchesPath(const config::Directory* dir, std::string_view path) {
  if (dir == nullptr) return false;
  const std::string root = EntryDir(*dir);
  if (root.empty()) return false;
  std::string clean = fs::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  if (clean == root || !Within(clean, root)) return false;
  std::string_view rel = std::string_view(clean).substr(root.size());
  while (rel.starts_with('/')) rel.remove_prefix(1);
  // Every element but the last is a directory between the root and the file.
  for (;;) {
    // For "a/b/c.txt" under the root, a and b are tested as directories and c.txt is left for the
    // file rules below. One skipped parent rules out everything beneath it.
    const std::size_t slash = rel.find('/');
    if (slash == std::string_view::npos) break;
    if (ShouldSkipDir(rel.substr(0, slash), dir->excludes, dir->include_hidden)) return false;
    rel.remove_prefix(slash + 1);
  }
  return dir->IsMatching(clean);
}

// Gives 0 both when no directory contains the path and when the directory has no owner, so callers
// cannot tell those apart. An owner that is set but cannot be found is an error instead of falling
// back to 0.
Result<std::uint64_t> FindDirUser(const std::vector<config::Directory>& dirs, std::string_view path,
                                  const UserLookup& lookup) {
  const config::Directory* d = FindMatchingDir(dirs, path);
  if (d == nullptr || d->user.empty()) return std::uint64_t{0};
  auto id = lookup(d->user);
  if (!id) return Fail(fmt::format("user {} not found", Quote(d->user)));
  return *id;
}

// Takes a single name, not a path. Including hidden entries turns off both the dot rule and the
// built-in list, but the configured globs still apply.
bool ShouldSkipDir(std::string_view name, const std::vector<std::string>& excludes,
                   bool include_hidden) {
  if (!include_hidden) {
    if (name.starts_with('.')) return true;
    for (std::string_view s : kSkippedDirs) {
      if (name == s) return true;
    }
  }
  for (const std::string& g : excludes) {
    if (GlobMatches(g, name)) return true;
  }
  return false;
}

// Goes through all rows and collects the errors instead of stopping at the first, so the user can
// correct them together. A row whose directory is unusable is reported once and takes no part in
// the overlap check.
std::vector<config::FieldError> ValidateDirectorySettings(const config::Config& cfg,
                                                          const UserLookup& lookup) {
  std::vector<config::FieldError> errors;
  std::vector<std::string> seen;
  const auto& dirs = cfg.indexer.directories;
  auto fail = [&](std::size_t n, std::string_view text) {
    errors.push_back({"indexer.directories", config::kCodeInvalidValue,
                      fmt::format("Directory {}: {}", n, text)});
  };
  constexpr std::string_view kExisting = "Choose an existing directory accessible to the server.";
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    // Messages count rows from 1.
    const std::size_t n = i + 1;
    const config::Directory& d = dirs[i];
    std::error_code ec;
    // Fails if the path does not exist and resolves every link, so the overlap check below
    // compares real locations and two links to one tree are noticed.
    const fs::path real = fs::canonical(fs::path(ExpandHome(d.path)), ec);
    if (ec) {
      fail(n, kExisting);
      continue;
    }
    const fs::path abs = fs::absolute(real, ec);
    if (ec) {
      fail(n, "Cannot resolve the server directory path.");
      continue;
    }
    struct stat st {};
    if (::stat(abs.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      fail(n, kExisting);
      continue;
    }
    DIR* dh = ::opendir(abs.c_str());
    bool readable = dh != nullptr;
    if (dh != nullptr) {
      // A null entry means either the end or an error, and errno alone tells them apart, so it
      // must be cleared first. An empty directory therefore still counts as readable.
      errno = 0;
      if (::readdir(dh) == nullptr && errno != 0) readable = false;
      ::closedir(dh);
    }
    if (!readable) {
      fail(n, "Choose a directory the server can read.");
      continue;
    }
    const std::string dir = abs.string();
    for (const std::string& s : seen) {
      // Tested both ways because the parent may come before or after the child in the list; equal
      // paths count as well. The first overlap ends the search, giving one such message per row.
      if (Within(dir, s) || Within(s, dir)) {
        fail(n, "Directory paths must not overlap, including symbolic links. Use one row for each tree.");
        break;
      }
    }
    // Overlapping rows are recorded too, so later rows are compared with them, and the owner check
    // still runs for this row.
    seen.push_back(dir);
    if (d.user.empty()) continue;
    if (!cfg.app.user_handling) {
      fail(n, "An owner requires multi user mode. Leave the owner empty for global files.");
      continue;
    }
    // Reached only in multi user mode and with an owner set, so the lookup is not called for
    // global directories.
    if (!lookup(d.user)) fail(n, "The owner could not be resolved. Choose an existing username.");
  }
  return errors;
}

}  // namespace vesko::files
