/*
 * Gives memory, files and file sections one read convention, in which bytes can arrive together
 * with an end or an error. Random-access readers take the offset from the caller and keep no
 * position, while sequential sources advance their own. A section bridges the two, and the helper
 * loops drain a sequential source, counting its bytes before they look at the status.
 */
#include "pdf/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/file.h"

namespace pdf {

ReadResult ReadFull(ByteSource& src, std::span<char> dst) {
  std::size_t got = 0;
  while (got < dst.size()) {
    ReadResult r = src.Read(dst.subspan(got));
    got += r.n;
    // A full buffer wins over an end or error that came with its last bytes; an empty dst never
    // reaches the source.
    if (got == dst.size()) return ReadResult::Ok(got);
    if (r.status == ReadResult::kEof) {
      if (got == 0) return ReadResult::Eof(0);
      return ReadResult::Err(got, "unexpected EOF");
    }
    if (r.status == ReadResult::kError) return ReadResult::Err(got, std::move(r.error));
  }
  return ReadResult::Ok(got);
}

vesko::Result<std::string> ReadAll(ByteSource& src, std::size_t limit) {
  std::string out;
  char buf[4096];
  for (;;) {
    ReadResult r = src.Read(buf);
    // Checked before appending, so out never outgrows limit. With limit 10 and 8 bytes held, 2
    // more pass and 3 fail.
    if (out.size() + r.n > limit) return vesko::Fail("stream exceeds limit");
    out.append(buf, r.n);
    if (r.status == ReadResult::kEof) return out;
    if (r.status == ReadResult::kError) return vesko::Fail(std::move(r.error));
  }
}

ReadResult StringSource::Read(std::span<char> dst) {
  if (pos_ >= s_.size()) return ReadResult::Eof(0);
  std::size_t n = std::min(dst.size(), s_.size() - pos_);
  std::memcpy(dst.data(), s_.data() + pos_, n);
  pos_ += n;
  return ReadResult::Ok(n);
}

ReadResult MemoryReaderAt::ReadAt(std::span<char> dst, std::int64_t off) const {
  if (off < 0) return ReadResult::Err(0, "negative offset");
  if (off >= size()) return ReadResult::Eof(0);
  // The checks above keep off within the data, so the subtraction cannot wrap: size 10, off 8 and
  // a 4-byte dst give 2 bytes with kEof.
  std::size_t n = std::min<std::size_t>(dst.size(), data_.size() - static_cast<std::size_t>(off));
  std::memcpy(dst.data(), data_.data() + off, n);
  if (n < dst.size()) return ReadResult::Eof(n);
  return ReadResult::Ok(n);
}

vesko::Result<std::shared_ptr<FileReaderAt>> FileReaderAt::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return vesko::Fail(vesko::ErrnoError("open " + path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Built before close, which may overwrite errno.
    auto err = vesko::ErrnoError("stat " + path, errno);
    ::close(fd);
    return vesko::Fail(std::move(err));
  }
  return std::shared_ptr<FileReaderAt>(new FileReaderAt(fd, st.st_size));
}

FileReaderAt::~FileReaderAt() { ::close(fd_); }

ReadResult FileReaderAt::ReadAt(std::span<char> dst, std::int64_t off) const {
  if (off < 0) return ReadResult::Err(0, "negative offset");
  std::size_t got = 0;
  while (got < dst.size()) {
    ssize_t n = ::pread(fd_, dst.data() + got, dst.size() - got, off + static_cast<std::int64_t>(got));
    if (n < 0) {
      // A signal interrupted the call before any data moved; retry from the same got.
      if (errno == EINTR) continue;
      return ReadResult::Err(got, std::strerror(errno));
    }
    if (n == 0) return ReadResult::Eof(got);
    got += static_cast<std::size_t>(n);
  }
  return ReadResult::Ok(got);
}

ReadResult SectionSource::Read(std::span<char> dst) {
  if (pos_ >= limit_) return ReadResult::Eof(0);
  std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(
      static_cast<std::int64_t>(dst.size()), limit_ - pos_));
  ReadResult r = f_.ReadAt(dst.first(want), pos_);
  pos_ += static_cast<std::int64_t>(r.n);
  // Bytes that came with the end are delivered as kOk; the next Read then reports the end with
  // none.
  if (r.status == ReadResult::kEof && r.n > 0) r.status = ReadResult::kOk;
  return r;
}

}  // namespace pdf
