// A segment file opened by mapping it into memory. Opening reads only the
// footer, the fields index, the field records, the doc-value trailers, the
// nested-document edges and the bounds of the first and last stored records;
// everything else is read from the mapping on use.
#ifndef DRUX_V17_SEGMENT_H_
#define DRUX_V17_SEGMENT_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "drux/v17/segment_base.h"

namespace drux::v17 {

class Segment final : public SegmentBase, public segment::PersistedSegment {
 public:
  ~Segment() override;

  // Reference counting: the segment starts with one reference; the drop of
  // the last one clears the caches, unmaps and closes the file.
  void AddRef() override;
  vesko::Status DecRef() override;
  vesko::Status Close() override { return DecRef(); }
  std::uint64_t BytesRead() const override { return bytes_read_.load(std::memory_order_relaxed); }
  void ResetBytesRead(std::uint64_t v) override { bytes_read_.store(v, std::memory_order_relaxed); }
  std::uint64_t BytesWritten() const override { return 0; }
  std::size_t Size() const override;

  std::string Path() const override { return path_; }
  // The whole mapping, footer included.
  std::string_view Data() const { return data_; }
  std::uint32_t CRC() const { return crc_; }
  std::uint32_t Version() const { return version_; }
  std::int64_t RefCount() const;
  // Whether the file is still mapped.
  bool IsOpen() const;

  // Recomputes the checksum of the bytes before the stored checksum and
  // compares; opening does not, so that it stays fast. It reads the file,
  // not the mapping, so the pass leaves no pages resident in the process.
  vesko::Status Verify() const override;
  // The same check over the mapping, with no copy of the bytes: for a
  // caller about to read the whole file through the mapping anyway (a
  // merge), which lets go of the pages afterwards.
  vesko::Status VerifyMapped() const;
  // Lets go of the pages of the mapping that the process holds resident,
  // after a pass over much of the file (a merge reading it whole). The
  // segment reads as before; pages come back as they are read again.
  void ReleaseResidentPages() const;
  std::uint32_t StoredChecksum() const override { return crc_; }

 protected:
  // Stored records are read from the file into the reader's buffer, not
  // through the mapping: see the definition.
  bool ReadsStoredByCopy() const override { return fd_ >= 0; }
  vesko::Status CopyStoredBytes(std::uint64_t offset, std::size_t len, std::string& buf) const override;

 public:
  std::uint64_t FileSize() const override { return map_len_; }

 private:
  // The file's checksum `got` against the one its footer stores.
  vesko::Status MatchesStoredChecksum(std::uint32_t got) const;
  friend vesko::Result<std::unique_ptr<Segment>> OpenUsing(const std::string& path,
                                                           std::shared_ptr<segment::Stats> stats);
  Segment() = default;
  vesko::Status LoadConfig();
  vesko::Status CheckStoredBounds() const;
  vesko::Status CloseActual();

  int fd_ = -1;
  void* map_ = nullptr;
  std::size_t map_len_ = 0;
  std::string_view data_;
  std::string path_;
  std::uint32_t version_ = 0;
  std::uint32_t crc_ = 0;
  mutable std::mutex m_;
  std::int64_t refs_ = 0;
};

// Opens a segment file. The open counters, and the segment's own later, go
// to `stats`; when it is null the segment counts into a Stats of its own.
vesko::Result<std::unique_ptr<Segment>> OpenUsing(const std::string& path, std::shared_ptr<segment::Stats> stats);
inline vesko::Result<std::unique_ptr<Segment>> Open(const std::string& path) { return OpenUsing(path, nullptr); }

// Checks the checksum of the segment file at `path` without opening it as a
// segment: for diagnostics.
vesko::Status VerifyFile(const std::string& path);

}  // namespace drux::v17

#endif  // DRUX_V17_SEGMENT_H_
