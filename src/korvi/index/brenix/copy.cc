/*
 * Copies an index that stays open, either whole from a pinned snapshot or one file at a time. A
 * copy reader holds a reference on the root snapshot plus a count for each of its segment file
 * names, and overlapping readers share those counts, which are read and changed here under
 * root_lock_. A whole copy has the segments written through the target directory, then commits one
 * record to a new root store. The order matters: segment files and their names are synced before
 * the commit, and the store and its parent directory after it.
 */
#include "korvi/index/brenix/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/file.h"
#include "korvi/index/brenix/brenix.h"
#include "korvi/index/brenix/root_file.h"

namespace brenix {
namespace {

constexpr std::string_view kCopyStoreDir = "store";
constexpr std::string_view kCopySnapshotsBucket = "s";

// A relative path of plain parts: nothing that leaves the directory.
bool SafeRelativePath(std::string_view path) {
  // Absolute paths have to be refused, because joining one to a root with std::filesystem drops
  // the root and keeps only the absolute path.
  if (path.empty() || path.front() == '/') return false;
  for (const auto& part : std::filesystem::path(path)) {
    // Parts are compared whole: "store/../x" is refused at its second part, while "store/a..b"
    // passes because the dots are only a piece of a name.
    if (part == ".." || part == ".") return false;
  }
  return true;
}

// Closes whichever of the two is not null, writer first, and keeps the earliest failure. An error
// already in result wins over a close error, and a close error turns a success into a failure.
// Both are closed even when the first close fails.
vesko::Status CloseAll(korvi::WriteCloser* writer, RootSkornImpl* store, vesko::Status result) {
  if (writer != nullptr) {
    auto closed = writer->Close();
    if (result && !closed) result = closed;
  }
  if (store != nullptr) {
    auto closed = store->Close();
    if (result && !closed) result = closed;
  }
  return result;
}

}  // namespace

// --- LocalFileWriter and LocalDirectory ---

vesko::Result<std::unique_ptr<LocalFileWriter>> LocalFileWriter::Create(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return vesko::Fail(vesko::ErrnoError("create " + path, errno));
  return std::unique_ptr<LocalFileWriter>(new LocalFileWriter(path, fd));
}

// Only releases the descriptor. A writer destroyed without Close has not been synced, and nobody
// hears of an error.
LocalFileWriter::~LocalFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

vesko::Status LocalFileWriter::Write(std::string_view data) {
  if (fd_ < 0) return vesko::Fail(fmt::format("write {}: file already closed", path_));
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return vesko::Fail(vesko::ErrnoError("write " + path_, errno));
    }
    // write may accept less than it was given: if it takes 4 of 10 bytes, the loop goes round
    // again with the remaining 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return vesko::Ok();
}

vesko::Status LocalFileWriter::Close() {
  if (fd_ < 0) return vesko::Ok();
  const int fd = fd_;
  // Cleared before anything can fail, so a second Close or the destructor cannot close a
  // descriptor number that the process may have reused by then.
  fd_ = -1;
  if (::fsync(fd) != 0) {
    // Saved because the close that follows may overwrite errno, and the message has to carry the
    // reason of the failed sync.
    const int e = errno;
    ::close(fd);
    return vesko::Fail(vesko::ErrnoError("sync " + path_, e));
  }
  if (::close(fd) != 0) return vesko::Fail(vesko::ErrnoError("close " + path_, errno));
  return vesko::Ok();
}

vesko::Result<std::unique_ptr<korvi::WriteCloser>> LocalDirectory::GetWriter(std::string_view path) {
  if (!SafeRelativePath(path)) return vesko::Fail(fmt::format("invalid path in copy target: {}", path));
  const std::filesystem::path full = std::filesystem::path(root_) / path;
  std::error_code ec;
  std::filesystem::create_directories(full.parent_path(), ec);
  if (ec) return vesko::Fail(fmt::format("mkdir {}: {}", full.parent_path().string(), ec.message()));
  std::filesystem::permissions(full.parent_path(), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  VESKO_ASSIGN_OR_RETURN(auto writer, LocalFileWriter::Create(full.string()));
  return std::unique_ptr<korvi::WriteCloser>(std::move(writer));
}

std::string PinnedName(const SegmentSnapshot& segment) {
  // Pinning and unpinning both look names up through this function, so for one segment it has to
  // give the same answer both times. Only the base name counts, which makes the pins independent
  // of the index directory.
  if (auto* file = dynamic_cast<segment::PersistedSegment*>(segment.Segment().get())) {
    return std::filesystem::path(file->Path()).filename().string();
  }
  return SegmentFileName(segment.Id());
}

// --- the copy reader ---

std::unique_ptr<korvi::CopyReader> Brenix::CopyReader() {
  // Exclusive, since the pin counts change. Taking the reference and counting the pins under one
  // lock also keeps the root from being swapped between the two steps.
  std::unique_lock lock(root_lock_);
  if (!root_) return nullptr;
  // This reference passes to the reader created below, which gives it back in CloseCopyReader.
  root_->AddRef();
  for (const auto& ss : root_->Segments()) ++copy_scheduled_[PinnedName(*ss)];
  return std::make_unique<SnapshotCopyReader>(*this, root_);
}

// Undoes the counting of CopyReader for one snapshot. With two readers on the same file the count
// goes 2, 1, and then the entry is erased, so the map holds no zero counts and a name found in it
// is pinned.
void Brenix::UnpinForCopy(const IndexSnapshot& snapshot) {
  std::unique_lock lock(root_lock_);
  for (const auto& ss : snapshot.Segments()) {
    auto it = copy_scheduled_.find(PinnedName(*ss));
    if (it == copy_scheduled_.end()) continue;
    if (it->second <= 1) {
      copy_scheduled_.erase(it);
    } else {
      --it->second;
    }
  }
}

std::map<std::string, std::uint64_t> Brenix::CopyScheduledForTesting() {
  std::shared_lock lock(root_lock_);
  return copy_scheduled_;
}

SnapshotCopyReader::~SnapshotCopyReader() { (void)CloseCopyReader(); }

std::unique_ptr<korvi::IndexReader> SnapshotCopyReader::PinnedReader() const {
  if (!snapshot_) return nullptr;
  snapshot_->AddRef();
  return std::make_unique<SnapshotReader>(snapshot_);
}

vesko::Status SnapshotCopyReader::CloseCopyReader() {
  if (!snapshot_) return vesko::Ok();
  // Moving the pointer out first makes a second call, such as the one from the destructor after an
  // explicit close, a no-op. The unpinning must precede DecRef because it still walks the segments
  // of the snapshot.
  IndexSnapshotPtr snapshot = std::move(snapshot_);
  snapshot_.reset();
  engine_.UnpinForCopy(*snapshot);
  return snapshot->DecRef();
}

vesko::Status SnapshotCopyReader::CopyTo(korvi::Directory& dir) {
  if (!snapshot_) return vesko::Fail("copy reader is closed");
  const std::string root_name = std::string(kCopyStoreDir) + "/" + std::string(kRootFileName);
  auto got = dir.GetWriter(root_name);
  if (!got) return vesko::Fail(fmt::format("failed to create the root.skorn file, err: {}", got.error().text()));
  if (!*got) return vesko::Fail("failed to create the root.skorn file, err: no writer");
  std::unique_ptr<korvi::WriteCloser> writer = std::move(*got);
  auto* file = dynamic_cast<LocalFileWriter*>(writer.get());
  // The root store is opened by path, so the writer must be backed by a real local file; another
  // kind of writer is closed and refused before a segment is written.
  if (file == nullptr) return CloseAll(writer.get(), nullptr, vesko::Fail("invalid root.skorn file found"));
  const std::string root_path = file->Path();
  const std::filesystem::path store_dir = std::filesystem::path(root_path).parent_path();

  // Opens the store on the file the writer just created empty. The writer stays open beside it and
  // receives no bytes; it served to create the file and to learn its path.
  auto opened = RootSkornImpl::Open(root_path, 0600, SkornOptions{});
  if (!opened) return CloseAll(writer.get(), nullptr, vesko::Fail(std::move(opened).error()));
  std::unique_ptr<RootSkornImpl> store = std::move(*opened);

  // A lambda, so that the early returns inside the macros leave only this block and the store and
  // writer are still closed below.
  auto result = [&]() -> vesko::Status {
    VESKO_ASSIGN_OR_RETURN(auto tx, store->Begin(true));
    PreparedSnapshot prepared;
    auto st = PrepareSkornSnapshot(*snapshot_, *tx, engine_.Path(), *engine_.SegPlugin(), &dir,
                                   &snapshot_->Parent()->stats, prepared);
    // Every file the record names is on stable storage, and so are their
    // names, before the record commits.
    if (st) st = vesko::SyncDirectory(store_dir);
    if (!st) {
      (void)tx->Rollback();
      return vesko::Fail(vesko::Error::WithCause(
          fmt::format("error backing up index snapshot: {}", st.error().text()), st.error()));
    }
    if (auto c = tx->Commit(); !c) {
      return vesko::Fail(vesko::Error::WithCause(
          fmt::format("error commit tx to backup root skorn: {}", c.error().text()), c.error()));
    }
    VESKO_RETURN_IF_ERROR(store->Sync());
    return vesko::Ok();
  }();
  result = CloseAll(writer.get(), store.get(), std::move(result));
  // The copy's directory entries themselves.
  if (result) result = vesko::SyncDirectory(store_dir.parent_path());
  return result;
}

// --- file by file ---

vesko::Status Brenix::CopyFile(std::string_view file, korvi::IndexDirectory& dir) {
  // Held until the file is copied, so other users of root_lock_ wait for the whole transfer.
  std::unique_lock lock(root_lock_);
  if (path_.empty()) return vesko::Fail("index kept in memory has no files to copy");
  // Only files of the index directory itself.
  if (file.empty() || file.find('/') != std::string_view::npos || file == "." || file == "..") {
    return vesko::Fail(fmt::format("invalid index file name: {}", file));
  }
  VESKO_ASSIGN_OR_RETURN(auto writer, dir.GetWriter(std::string(kCopyStoreDir) + "/" + std::string(file)));
  if (!writer) return vesko::Fail(fmt::format("no writer for file: {}", file));
  const std::string source = path_ + "/" + std::string(file);
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Kept aside because closing the writer may change errno before the message is built.
    const int e = errno;
    (void)writer->Close();
    return vesko::Fail(vesko::ErrnoError("open " + source, e));
  }
  vesko::Status result = vesko::Ok();
  // Reads go through a buffer of 65536 bytes, so memory use does not grow with the file. A read or
  // write error ends the loop, and the two closes below still run.
  std::string buf(1 << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = vesko::Fail(vesko::ErrnoError("read " + source, errno));
      break;
    }
    if (n == 0) break;
    if (auto w = writer->Write(std::string_view(buf.data(), static_cast<std::size_t>(n))); !w) {
      result = w;
      break;
    }
  }
  ::close(fd);
  // A copy that did not reach its target whole is no copy.
  auto closed = writer->Close();
  if (result && !closed) result = closed;
  return result;
}

vesko::Status Brenix::SetPathInSkorn(std::string_view /*key*/, std::string_view /*value*/) {
  if (!root_skorn_) return vesko::Fail("index has no root file");
  VESKO_ASSIGN_OR_RETURN(auto tx, root_skorn_->Begin(true));
  // A bucket that already exists is fine here, so the call can be repeated. On failure the write
  // transaction is rolled back before returning.
  if (auto b = tx->CreateBucketIfNotExists(kCopySnapshotsBucket); !b) {
    (void)tx->Rollback();
    return vesko::Fail(std::move(b).error());
  }
  VESKO_RETURN_IF_ERROR(tx->Commit());
  return root_skorn_->Sync();
}

}  // namespace brenix
