// The quarantine of the search indexes: the segment files that repair mode
// takes out of an index are the only copy of the documents they hold, so
// they live in "quarantine" inside the data directory, one directory per
// index and repair, outside every directory that a reindex, a re-created
// index or a clean-up removes whole. Nothing of the program removes them.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/file.h"
#include "logging/log.h"
#include "server/indexer/indexer.h"

namespace vesko::server::indexer {

namespace fs = std::filesystem;

namespace {

// Earlier builds kept a repair's files beside the engine's directory inside
// the index directory ("store.quarantine").
constexpr std::string_view kIndexQuarantineSuffix = ".quarantine";

std::string stampOf(std::time_t t) {
  std::tm utc{};
  if (::gmtime_r(&t, &utc) == nullptr) return "unknown-time";
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &utc);
  return n == 0 ? std::string("unknown-time") : std::string(buf, n);
}

// `want`, or `want` with ".1", ".2", ... when that name is taken.
fs::path freePath(const fs::path& want) {
  fs::path target = want;
  std::error_code ec;
  for (int n = 1; fs::exists(fs::symlink_status(target, ec)); ++n) target = fmt::format("{}.{}", want.string(), n);
  return target;
}

bool isIndexDir(std::string_view name) { return name == kMainIndexName || isLanguageIndexName(name); }

// Moves the quarantines inside the index directories of `parent` into the
// quarantine of `dir`.
Status rescueFrom(const std::string& dir, const fs::path& parent) {
  std::error_code ec;
  if (!fs::is_directory(parent, ec)) return Ok();
  std::vector<fs::path> found;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string index = it->path().filename().string();
    if (!isIndexDir(index) || !it->is_directory(ec)) continue;
    std::error_code inner;
    for (fs::directory_iterator q(it->path(), inner), qend; !inner && q != qend; q.increment(inner)) {
      const std::string name = q->path().filename().string();
      if (name.size() > kIndexQuarantineSuffix.size() && name.ends_with(kIndexQuarantineSuffix) &&
          q->is_directory(inner)) {
        found.push_back(q->path());
      }
    }
    if (inner) return Fail(ErrnoError("read directory " + it->path().string(), inner.value()));
  }
  if (ec) return Fail(ErrnoError("read directory " + parent.string(), ec.value()));
  std::sort(found.begin(), found.end());
  for (const fs::path& from : found) {
    // Named by the time the repair last put a file there.
    struct stat st {};
    const std::time_t when = ::stat(from.c_str(), &st) == 0 ? st.st_mtime : std::time(nullptr);
    const fs::path index_quarantine = quarantineDirOf(dir, from.parent_path().filename().string());
    fs::create_directories(index_quarantine, ec);
    if (ec) return Fail(ErrnoError("mkdir " + index_quarantine.string(), ec.value()));
    ::chmod(index_quarantine.c_str(), 0700);
    const fs::path to = freePath(index_quarantine / stampOf(when));
    fs::rename(from, to, ec);
    if (ec) return Fail(ErrnoError(fmt::format("move {} to {}", from.string(), to.string()), ec.value()));
    VESKO_RETURN_IF_ERROR(SyncDirectory(index_quarantine));
    VESKO_RETURN_IF_ERROR(SyncDirectory(from.parent_path()));
    logging::Warn()
        .Str("from", from.string())
        .Str("to", to.string())
        .Msg("Moved a search index quarantine out of the index directory");
  }
  return Ok();
}

// Removes the directories of `root` (the quarantine of the data
// directory) that hold nothing: those of repairs stopped before they moved
// their first file, and then an index's directory left empty.
void pruneEmpty(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return;
  for (fs::directory_iterator index(root, ec), end; !ec && index != end; index.increment(ec)) {
    std::error_code inner;
    if (!index->is_directory(inner)) continue;
    std::vector<fs::path> empty;
    for (fs::directory_iterator repair(index->path(), inner); !inner && repair != end; repair.increment(inner)) {
      std::error_code probe;
      if (repair->is_directory(probe) && fs::is_empty(repair->path(), probe) && !probe) empty.push_back(repair->path());
    }
    for (const fs::path& p : empty) fs::remove(p, inner);
    if (fs::is_empty(index->path(), inner) && !inner) fs::remove(index->path(), inner);
  }
}

}  // namespace

std::string quarantineDirOf(const std::string& dir, std::string_view index_name) {
  return (fs::path(dir) / kQuarantineDirName / std::string(index_name)).string();
}

std::string newQuarantineDir(const std::string& dir, std::string_view index_name) {
  return freePath(fs::path(quarantineDirOf(dir, index_name)) / stampOf(std::time(nullptr))).string();
}

Status RescueQuarantines(const std::string& dir) {
  pruneEmpty(fs::path(dir) / kQuarantineDirName);
  VESKO_RETURN_IF_ERROR(rescueFrom(dir, fs::path(dir)));
  // The old indexes of a reindex swap cut short, which finishing the swap
  // removes.
  return rescueFrom(dir, fs::path(dir) / kReindexAsideDirName);
}

Result<std::vector<QuarantineEntry>> ListQuarantines(const std::string& dir) {
  std::vector<QuarantineEntry> out;
  const fs::path root = fs::path(dir) / kQuarantineDirName;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const fs::path holder = it->path().parent_path();
    auto entry = std::find_if(out.begin(), out.end(), [&](const QuarantineEntry& e) { return e.path == holder; });
    if (entry == out.end()) {
      out.push_back({holder.string(), {}, 0});
      entry = out.end() - 1;
    }
    std::error_code size_ec;
    const std::uintmax_t size = it->file_size(size_ec);
    entry->files.push_back(it->path().filename().string());
    if (!size_ec) entry->bytes += size;
  }
  if (ec) return Fail(ErrnoError("read directory " + root.string(), ec.value()));
  std::sort(out.begin(), out.end(), [](const QuarantineEntry& a, const QuarantineEntry& b) { return a.path < b.path; });
  for (auto& e : out) std::sort(e.files.begin(), e.files.end());
  return out;
}

}  // namespace vesko::server::indexer
