/*
 * Turns a requested path into an open descriptor for a regular file inside a configured directory.
 * OpenLocalFile first puts the cleaned path to FindMatchingDir and DirectoryMatchesPath, then
 * resolves directory and file, opens the file relative to a descriptor of the directory, and reads
 * size and times from what it opened. Until that succeeds localOpenFd owns each descriptor, so
 * every early return closes it; on success ownership passes to the returned LocalFile.
 */
#include "files/local_open.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/file.h"
#include "base/path.h"
#include "files/files.h"

namespace vesko::files {

namespace fs = std::filesystem;

const Error ErrFileURLNotAllowed = Error::Sentinel("file URL is not allowed");

namespace {

// The lexically cleaned absolute form without a trailing separator.
Result<std::string> localOpenAbsolute(std::string_view path) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(path), ec);
  if (ec) return Fail(ErrnoError(fmt::format("absolute path of {}", path), ec.value()));
  // The size test keeps "/" itself from becoming an empty string.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

class localOpenFd {
 public:
  explicit localOpenFd(int fd) : fd_(fd) {}
  ~localOpenFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  localOpenFd(const localOpenFd&) = delete;
  localOpenFd& operator=(const localOpenFd&) = delete;
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor no longer closes the descriptor the caller now owns.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

LocalFile::~LocalFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The source keeps -1 as its descriptor, so exactly one of the two objects closes it.
LocalFile::LocalFile(LocalFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      dir_(other.dir_),
      size_(other.size_),
      mtimeNs_(other.mtimeNs_),
      ctimeNs_(other.ctimeNs_),
      statNs_(other.statNs_) {}

LocalFile& LocalFile::operator=(LocalFile&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far must be closed before it is overwritten, or it would leak.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    dir_ = other.dir_;
    size_ = other.size_;
    mtimeNs_ = other.mtimeNs_;
    ctimeNs_ = other.ctimeNs_;
    statNs_ = other.statNs_;
  }
  return *this;
}

Result<LocalFile> OpenLocalFile(const std::vector<config::Directory>& dirs, std::string_view path) {
  VESKO_ASSIGN_OR_RETURN(std::string abs, localOpenAbsolute(path));
  const config::Directory* dir = FindMatchingDir(dirs, abs);
  if (dir == nullptr || !DirectoryMatchesPath(dir, abs)) return Fail(ErrFileURLNotAllowed);

  VESKO_ASSIGN_OR_RETURN(std::string dir_abs, localOpenAbsolute(ExpandHome(dir->path)));
  std::error_code ec;
  const fs::path dir_real = fs::canonical(fs::path(dir_abs), ec);
  if (ec) return Fail(ErrnoError("resolve " + dir_abs, ec.value()));
  // O_PATH gives a handle that serves just as the starting point for openat2; the directory is not
  // opened for reading.
  localOpenFd dir_fd(::open(dir_real.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return Fail(ErrnoError("open " + dir_real.string(), errno));

  const fs::path file_real = fs::canonical(fs::path(abs), ec);
  if (ec) return Fail(ErrnoError("resolve " + abs, ec.value()));
  const fs::path rel = file_real.lexically_relative(dir_real);
  const std::string rel_text = rel.string();
  // With "/w" as directory, "/w/x/a.txt" gives "x/a.txt" and passes, while "/etc/passwd" gives
  // "../etc/passwd" and is refused. A name such as "..a" passes, as the test looks for "../" with
  // its slash.
  if (rel.empty() || rel.is_absolute() || rel_text == "." || rel_text == ".." || rel_text.starts_with("../")) {
    return Fail(ErrFileURLNotAllowed);
  }

  // The open itself is confined as well: a link swapped in after the
  // check above still cannot lead outside the directory. O_NONBLOCK keeps a
  // FIFO from stalling the open; it is refused below as not regular.
  struct open_how how {};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dir_fd.get(), rel_text.c_str(), &how, sizeof how);
  if (fd < 0) {
    const int err = errno;
    // With these resolve flags the kernel answers EXDEV for a step out of the directory and ELOOP
    // for a magic link, so both count as a refusal, not as a system failure.
    if (err == EXDEV || err == ELOOP) return Fail(ErrFileURLNotAllowed);
    return Fail(ErrnoError("open " + abs, err));
  }
  localOpenFd file_fd(static_cast<int>(fd));
  const auto ns = [](const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + static_cast<std::int64_t>(t.tv_nsec);
  };
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct stat st {};
  if (::fstat(file_fd.get(), &st) != 0) return Fail(ErrnoError("stat " + abs, errno));
  // The check uses the open descriptor, so it judges the very file that will be read.
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("not a regular file: {}", abs));
  return LocalFile(file_fd.release(), std::move(abs), dir, static_cast<std::int64_t>(st.st_size), ns(st.st_mtim),
                   ns(st.st_ctim), ns(now));
}

}  // namespace vesko::files
