#include "drux/v17/segment.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/bytes.h"
#include "base/file.h"
#include "drux/v17/chunk.h"
#include "drux/v17/crc32.h"
#include "drux/v17/reader.h"

namespace drux::v17 {
namespace {

// Reads `len` bytes at `offset`, through interruptions and short reads.
vesko::Status PreadFull(int fd, void* to, std::size_t len, std::uint64_t offset, const std::string& path) {
  auto* p = static_cast<char*>(to);
  while (len > 0) {
    const ssize_t n = ::pread(fd, p, len, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return vesko::Fail(vesko::ErrnoError(fmt::format("read segment file {}", path), errno));
    }
    if (n == 0) return vesko::Fail(fmt::format("segment file {} ends before byte {}", path, offset + len));
    p += n;
    len -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return vesko::Ok();
}

// The checksum of the first `len` bytes of the file. It reads through the
// descriptor in bounded pieces rather than through a mapping: a pass over a
// whole file would otherwise leave every page of it resident in the process
// for as long as the file stays mapped.
vesko::Result<std::uint32_t> ChecksumFile(int fd, std::uint64_t len, const std::string& path) {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  const std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(len, kPiece));
  std::unique_ptr<char[]> buf(new char[cap == 0 ? 1 : cap]);
  std::uint32_t crc = 0;
  for (std::uint64_t at = 0; at < len;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(len - at, cap));
    VESKO_RETURN_IF_ERROR(PreadFull(fd, buf.get(), n, at, path));
    crc = Crc32(crc, std::string_view(buf.get(), n));
    at += n;
  }
  return crc;
}

}  // namespace

Segment::~Segment() {
  if (map_ != nullptr) ::munmap(map_, map_len_);
  if (fd_ >= 0) ::close(fd_);
}

void Segment::AddRef() {
  std::lock_guard lock(m_);
  ++refs_;
}

vesko::Status Segment::DecRef() {
  std::lock_guard lock(m_);
  --refs_;
  if (refs_ == 0) return CloseActual();
  return vesko::Ok();
}

std::int64_t Segment::RefCount() const {
  std::lock_guard lock(m_);
  return refs_;
}

bool Segment::IsOpen() const {
  std::lock_guard lock(m_);
  return map_ != nullptr;
}

vesko::Status Segment::CloseActual() {
  ClearCaches();
  vesko::Status result = vesko::Ok();
  if (map_ != nullptr) {
    if (::munmap(map_, map_len_) != 0) result = vesko::Fail(vesko::ErrnoError("unmap segment file " + path_, errno));
    map_ = nullptr;
    map_len_ = 0;
    data_ = {};
    mem_ = {};
  }
  if (fd_ >= 0) {
    if (::close(fd_) != 0 && result) result = vesko::Fail(vesko::ErrnoError("close segment file " + path_, errno));
    fd_ = -1;
  }
  stats_->TotSegmentsClosed.fetch_add(1, std::memory_order_relaxed);
  return result;
}

std::size_t Segment::Size() const { return SegmentBase::Size() + (sizeof(Segment) - sizeof(SegmentBase)) + path_.size(); }

vesko::Status Segment::LoadConfig() {
  const std::string_view d = data_;
  const auto bytes = vesko::AsBytes(d);
  const std::uint64_t l = d.size();
  if (l < kFooterSize) {
    return vesko::Fail(fmt::format("segment file of {} bytes is shorter than its {}-byte footer", l, kFooterSize));
  }
  VESKO_ASSIGN_OR_RETURN(crc_, vesko::LoadU32BE(bytes, l - 4));
  VESKO_ASSIGN_OR_RETURN(version_, vesko::LoadU32BE(bytes, l - 8));
  if (version_ != kVersion) return vesko::Fail(fmt::format("unsupported version {} != {}", version_, kVersion));
  VESKO_ASSIGN_OR_RETURN(chunk_mode_, vesko::LoadU32BE(bytes, l - 12));
  VESKO_ASSIGN_OR_RETURN(sections_index_offset_, vesko::LoadU64BE(bytes, l - 20));
  VESKO_ASSIGN_OR_RETURN(stored_index_offset_, vesko::LoadU64BE(bytes, l - 28));
  VESKO_ASSIGN_OR_RETURN(num_docs_, vesko::LoadU64BE(bytes, l - 36));
  VESKO_ASSIGN_OR_RETURN(std::uint32_t id_len, vesko::LoadU32BE(bytes, l - 40));
  if (id_len > l - kFooterSize) {
    return vesko::Fail(fmt::format("writer id of {} bytes reaches before the start of the file", id_len));
  }
  const std::string_view id = d.substr(l - kFooterSize - id_len, id_len);
  VESKO_ASSIGN_OR_RETURN(file_reader_, FileReader::New(id, path_));
  AddBytesRead(id_len + kFooterSize);
  mem_ = d.substr(0, l - kFooterSize - id_len);
  if (stored_index_offset_ != 0 &&
      (stored_index_offset_ > mem_.size() || num_docs_ > (mem_.size() - stored_index_offset_) / 8)) {
    return vesko::Fail(fmt::format("stored index of {} documents at {} beyond the segment data of {} bytes",
                                   num_docs_, stored_index_offset_, mem_.size()));
  }
  if (stored_index_offset_ == 0 && num_docs_ != 0) {
    return vesko::Fail(fmt::format("segment of {} documents without a stored index", num_docs_));
  }
  if (auto cs = GetChunkSize(chunk_mode_, 1, 1); !cs) {
    return vesko::Fail(fmt::format("segment footer: {}", cs.error().text()));
  }
  // The fields come after the stored documents, their index and the edge
  // list that follows it.
  const std::uint64_t stored_index_end = stored_index_offset_ + 8 * num_docs_;
  if (num_docs_ != 0 && sections_index_offset_ != 0 && sections_index_offset_ <= stored_index_end) {
    return vesko::Fail(fmt::format("sections index offset {} within the stored index that ends at {}",
                                   sections_index_offset_, stored_index_end));
  }
  return vesko::Ok();
}

// Stored records lie back to back from the first byte of the file up to the
// stored index. Looking at the first two and the last one costs a few reads
// and catches a footer or stored index that does not fit the records, and a
// damaged length at the very start of the file.
vesko::Status Segment::CheckStoredBounds() const {
  if (num_docs_ == 0) return vesko::Ok();
  VESKO_ASSIGN_OR_RETURN(StoredOffsets first, GetDocStoredOffsets(0));
  if (first.record != 0) {
    return vesko::Fail(fmt::format("stored record of document 0 at {} instead of the start of the file", first.record));
  }
  const auto end_of = [](const StoredOffsets& o) { return o.record + o.header_len + o.meta_len + o.data_len; };
  if (num_docs_ > 1) {
    VESKO_ASSIGN_OR_RETURN(StoredOffsets second, GetDocStoredOffsets(1));
    if (second.record != end_of(first)) {
      return vesko::Fail(fmt::format("stored record of document 0 ends at {} but document 1 starts at {}",
                                     end_of(first), second.record));
    }
  }
  VESKO_ASSIGN_OR_RETURN(StoredOffsets last, GetDocStoredOffsets(num_docs_ - 1));
  if (end_of(last) != stored_index_offset_) {
    return vesko::Fail(fmt::format("stored records end at {} but the stored index starts at {}", end_of(last),
                                   stored_index_offset_));
  }
  return vesko::Ok();
}

vesko::Status Segment::Verify() const {
  std::lock_guard lock(m_);
  if (map_ == nullptr) return vesko::Fail(fmt::format("segment {} is closed", path_));
  VESKO_ASSIGN_OR_RETURN(const std::uint32_t got, ChecksumFile(fd_, map_len_ - 4, path_));
  return MatchesStoredChecksum(got);
}

vesko::Status Segment::VerifyMapped() const {
  std::lock_guard lock(m_);
  if (map_ == nullptr) return vesko::Fail(fmt::format("segment {} is closed", path_));
  return MatchesStoredChecksum(Crc32(0, std::string_view(static_cast<const char*>(map_), map_len_ - 4)));
}

vesko::Status Segment::MatchesStoredChecksum(std::uint32_t got) const {
  if (got != crc_) {
    return vesko::Fail(fmt::format("segment {}: checksum {:08x} does not match the stored {:08x}", path_, got, crc_));
  }
  return vesko::Ok();
}

void Segment::ReleaseResidentPages() const {
  std::lock_guard lock(m_);
  // The mapping is shared and read-only: this only lets go of the pages the
  // process has mapped; the file's data stays in the page cache and a later
  // read maps it again.
  if (map_ != nullptr) (void)::madvise(map_, map_len_, MADV_DONTNEED);
}

// A page of results reads a hundred stored records scattered over the
// file. Read through the mapping, each read maps the whole block of pages
// around it that the page cache holds (64 KiB or more), and those stay
// counted in the process: a few thousand results keep every stored byte
// resident. Letting go of them after each read costs every thread of the
// process a flush of its address translations, which made searches with
// many clients several times slower. A read from the descriptor copies only
// the record, maps nothing and needs no flush.
vesko::Status Segment::CopyStoredBytes(std::uint64_t offset, std::size_t len, std::string& buf) const {
  const auto base = static_cast<std::uint64_t>(Mem().data() - static_cast<const char*>(map_));
  if (offset > Mem().size()) return vesko::Fail(fmt::format("offset {} beyond the segment data", offset));
  len = static_cast<std::size_t>(std::min<std::uint64_t>(len, Mem().size() - offset));
  const std::size_t at = buf.size();
  int failed = 0;
  // The read goes straight into the new room, which is not zeroed first: a
  // page of hits reads a hundred records, and zeroing cost about what the
  // copy does.
  buf.resize_and_overwrite(at + len, [&](char* p, std::size_t) {
    std::size_t done = 0;
    while (done < len) {
      const ssize_t n = ::pread(fd_, p + at + done, len - done, static_cast<off_t>(base + offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed = errno;
        break;
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return at + done;
  });
  if (failed != 0) return vesko::Fail(vesko::ErrnoError(fmt::format("read segment file {}", path_), failed));
  return vesko::Ok();
}

vesko::Result<std::unique_ptr<Segment>> OpenUsing(const std::string& path, std::shared_ptr<segment::Stats> stats) {
  if (!stats) stats = std::make_shared<segment::Stats>();
  stats->TotOpenBeg.fetch_add(1, std::memory_order_relaxed);
  auto fail_early = [&](vesko::Error e) -> vesko::Result<std::unique_ptr<Segment>> {
    stats->TotOpenErrors.fetch_add(1, std::memory_order_relaxed);
    return vesko::Fail(std::move(e));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_early(vesko::ErrnoError(fmt::format("open segment file {}", path), errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return fail_early(vesko::ErrnoError(fmt::format("stat segment file {}", path), e));
  }
  const auto len = static_cast<std::size_t>(st.st_size);
  void* map = len == 0 ? MAP_FAILED : ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    const int e = len == 0 ? EINVAL : errno;
    ::close(fd);
    return fail_early(vesko::ErrnoError(fmt::format("map segment file {}", path), e));
  }
  // The checksum pass through the descriptor reads exactly what it asks
  // for, into small blocks of the page cache: reading ahead would fill it
  // with large ones, of which a search touching a byte maps all. The
  // mapping keeps reading ahead: without it, the first searches on a file
  // not in the page cache wait for one small read per page.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  std::unique_ptr<Segment> s(new Segment());
  s->fd_ = fd;
  s->map_ = map;
  s->map_len_ = len;
  s->data_ = std::string_view(static_cast<const char*>(map), len);
  s->path_ = path;
  s->refs_ = 1;
  s->stats_ = stats;
  s->UpdateSize();
  vesko::Status loaded = s->LoadConfig();
  if (loaded) loaded = s->CheckStoredBounds();
  if (loaded) loaded = s->LoadAll();
  if (!loaded) {
    (void)s->DecRef();
    stats->TotOpenErrors.fetch_add(1, std::memory_order_relaxed);
    return vesko::Fail(loaded.error());
  }
  stats->TotOpenEnd.fetch_add(1, std::memory_order_relaxed);
  return s;
}

vesko::Status VerifyFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return vesko::Fail(vesko::ErrnoError(fmt::format("open segment file {}", path), errno));
  const auto checked = [&]() -> vesko::Status {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return vesko::Fail(vesko::ErrnoError(fmt::format("stat segment file {}", path), errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < kFooterSize) return vesko::Fail(fmt::format("segment file {} is shorter than its footer", path));
    char tail[4];
    VESKO_RETURN_IF_ERROR(PreadFull(fd, tail, sizeof tail, size - 4, path));
    VESKO_ASSIGN_OR_RETURN(const std::uint32_t stored,
                           vesko::LoadU32BE(vesko::AsBytes(std::string_view(tail, sizeof tail)), 0));
    VESKO_ASSIGN_OR_RETURN(const std::uint32_t got, ChecksumFile(fd, size - 4, path));
    if (got != stored) {
      return vesko::Fail(fmt::format("segment file {}: checksum {:08x} does not match the stored {:08x}", path, got,
                                     stored));
    }
    return vesko::Ok();
  }();
  ::close(fd);
  return checked;
}

}  // namespace drux::v17
