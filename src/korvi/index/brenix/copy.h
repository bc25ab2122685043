// Copies of a segmented index taken while it serves: a copy reader pins the
// current snapshot and writes a self-contained copy of it (a fresh root file
// and every segment file) into a destination directory.
//
// The destination is a local directory whose writers are plain files: the
// copy opens its root store on the root file's name, and syncs what it
// wrote before the copy's root file names it, so that a copy that returned
// success survives a power loss whole.
#ifndef KORVI_INDEX_BRENIX_COPY_H_
#define KORVI_INDEX_BRENIX_COPY_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "korvi/index/brenix/snapshot.h"
#include "korvi_index_api/index.h"

namespace brenix {

class Brenix;

// A plain file of the local file system, created (or truncated) with mode
// 0600. Close syncs the file to stable storage before closing it and
// reports either failure; it is idempotent.
class LocalFileWriter final : public korvi::WriteCloser {
 public:
  static vesko::Result<std::unique_ptr<LocalFileWriter>> Create(const std::string& path);
  ~LocalFileWriter() override;
  LocalFileWriter(const LocalFileWriter&) = delete;
  LocalFileWriter& operator=(const LocalFileWriter&) = delete;

  vesko::Status Write(std::string_view data) override;
  vesko::Status Close() override;
  const std::string& Path() const { return path_; }

 private:
  LocalFileWriter(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

// A copy target in a local directory. Relative paths only, without ".."
// parts; missing directories on the way are created (0700).
class LocalDirectory final : public korvi::Directory {
 public:
  explicit LocalDirectory(std::string root) : root_(std::move(root)) {}
  vesko::Result<std::unique_ptr<korvi::WriteCloser>> GetWriter(std::string_view path) override;
  const std::string& Root() const { return root_; }

 private:
  std::string root_;
};

// The copy reader a Brenix hands out: one reference of the snapshot and the
// pins of its files, both dropped by CloseCopyReader (or on destruction).
class SnapshotCopyReader final : public korvi::CopyReader {
 public:
  // Takes over one reference of `snapshot`, whose pins are already counted.
  SnapshotCopyReader(Brenix& engine, IndexSnapshotPtr snapshot)
      : engine_(engine), snapshot_(std::move(snapshot)) {}
  ~SnapshotCopyReader() override;

  vesko::Status CopyTo(korvi::Directory& dir) override;
  vesko::Status CloseCopyReader() override;
  const IndexSnapshot& Snapshot() const { return *snapshot_; }
  // A reader over the pinned snapshot (a reference of its own); null once
  // the copy reader is closed.
  std::unique_ptr<korvi::IndexReader> PinnedReader() const;

 private:
  Brenix& engine_;
  IndexSnapshotPtr snapshot_;
};

// The name under which a copy reader pins a segment: its file's base name,
// or "%012x.dru" of its id for a segment that lives only in memory.
std::string PinnedName(const SegmentSnapshot& segment);

}  // namespace brenix

#endif  // KORVI_INDEX_BRENIX_COPY_H_
