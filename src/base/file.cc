/*
 * Reads and writes whole files through POSIX calls. Both writers first build a complete, synced
 * temporary file beside the target, then give it the target's name in one step and sync the
 * directory; they differ in whether an existing target may be replaced. Failed calls go through
 * ErrnoError, so errno has to be taken before any cleanup call can change it. The bounded reader
 * works on a callback, and the descriptor version only adapts read() to it.
 */
#include "base/file.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>

namespace vesko {

const Error ErrFileExists = Error::Sentinel("file exists");
const Error ErrNotExist = Error::Sentinel("file does not exist");
const Error ErrPermission = Error::Sentinel("permission denied");
const Error ErrNoSpace = Error::Sentinel("no space left on device");
const Error ErrFileTooLarge = Error::Sentinel("file too large");

namespace fs = std::filesystem;

Error ErrnoError(std::string_view what, int errnum) {
  char buf[256];
  // The GNU strerror_r may return a pointer to a fixed string and leave buf untouched, so only the
  // returned pointer is used.
  const char* msg = strerror_r(errnum, buf, sizeof(buf));
  std::string text(what);
  text += ": ";
  const std::size_t at = text.size();
  text += msg;
  // Lowers just the first letter of the system message, "File exists" becoming "file exists"; the
  // check covers an empty message.
  if (at < text.size()) text[at] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at])));
  // The sentinel goes in as a cause with the text given whole, so its words are not repeated after
  // the system message.
  switch (errnum) {
    case EEXIST:
      return Error::WithCause(std::move(text), ErrFileExists);
    case ENOENT:
      return Error::WithCause(std::move(text), ErrNotExist);
    case EACCES:
    case EPERM:
      return Error::WithCause(std::move(text), ErrPermission);
    case ENOSPC:
    case EDQUOT:
      return Error::WithCause(std::move(text), ErrNoSpace);
    default:
      return Error(std::move(text));
  }
}

bool IsNoSpace(const Error& err) {
  if (err.Is(ErrNoSpace)) return true;
  // Looks at the text of each link, because an error made by WithCause need not repeat the words
  // of its cause. The search is case-sensitive, hence the two spellings.
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    const std::string& t = e->text();
    if (t.find("no space left on device") != std::string::npos ||
        t.find("No space left on device") != std::string::npos ||
        t.find("database or disk is full") != std::string::npos ||
        t.find("disk quota exceeded") != std::string::npos) {
      return true;
    }
  }
  return false;
}

namespace {

// write() may accept fewer bytes than asked, so the loop moves on by what was taken and retries
// when a signal interrupts it. Empty data makes no call at all.
Status WriteAll(int fd, std::string_view data, const std::string& name) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write " + name, errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return Ok();
}

// Writes `data` into a new synced temporary file beside `path`; returns its
// name. The file is removed again on failure.
Result<std::string> WriteTemp(const fs::path& path, std::string_view data, mode_t mode) {
  // The file must be in the target's directory, since a rename cannot cross file systems.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string name = ".";
  name += path.filename().string();
  name += ".tmp-XXXXXX";
  // mkostemp replaces the X's in place, so this string afterwards holds the real name: for
  // "rules.json" it is ".rules.json.tmp-" and six characters.
  std::string tmpl = (dir / name).string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("create temporary file for " + path.string(), errno));
  // The error is built as the argument, before the body runs, so it sees errno as the failed call
  // left it.
  auto cleanup = [&](Error e) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(std::move(e));
  };
  // mkostemp creates the file for its owner only. Unlike a mode given to open(), fchmod is not
  // reduced by the umask.
  if (::fchmod(fd, mode) != 0) return cleanup(ErrnoError("chmod " + tmpl, errno));
  if (auto st = WriteAll(fd, data, tmpl); !st) return cleanup(std::move(st).error());
  // The data has to be on disk before the rename; otherwise a crash could leave the final name on
  // an incomplete file.
  if (::fsync(fd) != 0) return cleanup(ErrnoError("sync " + tmpl, errno));
  // Not handled by cleanup, which would close the descriptor a second time; Linux releases it even
  // when close reports an error.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return Fail(ErrnoError("close " + tmpl, err));
  }
  return tmpl;
}

fs::path DirOf(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

}  // namespace

Status SyncDirectory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + dir.string(), errno));
  const int rc = ::fsync(fd);
  // close() below may overwrite errno.
  const int err = errno;
  ::close(fd);
  // Some file systems cannot sync directories; the data itself is synced.
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return Fail(ErrnoError("sync " + dir.string(), err));
  return Ok();
}

Status WriteFileAtomic(const fs::path& path, std::string_view data, mode_t mode) {
  VESKO_ASSIGN_OR_RETURN(const std::string tmp, WriteTemp(path, data, mode));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(ErrnoError("rename " + tmp + " " + path.string(), err));
  }
  return SyncDirectory(DirOf(path));
}

Status WriteFileExclusive(const fs::path& path, std::string_view data, mode_t mode) {
  // Cheap early answer; the no-replace rename below is what makes it exclusive.
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing too. Passing
  // EEXIST gives the same error as losing the race at the rename.
  if (::lstat(path.c_str(), &st) == 0) return Fail(ErrnoError("create " + path.string(), EEXIST));
  VESKO_ASSIGN_OR_RETURN(const std::string tmp, WriteTemp(path, data, mode));
  int rc = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // File systems without no-replace renames: a hard link is exclusive too.
    rc = ::link(tmp.c_str(), path.c_str());
    // After link() the file has two names, and the temporary one is dropped. If link() fails, its
    // errno is the one reported below.
    if (rc == 0) ::unlink(tmp.c_str());
  }
  if (rc != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(ErrnoError("create " + path.string(), err));
  }
  return SyncDirectory(DirOf(path));
}

Result<std::string> ReadFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + path.string(), errno));
  std::string out;
  struct stat st;
  // The size is only a hint for the allocation. The loop reads until read() returns 0, so a file
  // that grows or reports size 0 is still read to its end.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(ErrnoError("read " + path.string(), err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Collects at most `limit` bytes, then probes for one more. With limit 4, "abcd" is returned
// because the probe finds the end, while "abcde" fails on its fifth byte.
Result<std::string> ReadAllBounded(const ReadFn& read, std::int64_t limit) {
  if (limit < 0) return Fail("read limit must not be negative");
  std::string out;
  const auto cap = static_cast<std::size_t>(limit);
  char buf[16384];
  while (out.size() < cap) {
    // Never asks for more than the room left, so the loop ends exactly at the limit. A limit of 0
    // skips it and goes straight to the probe.
    const std::size_t want = std::min(sizeof buf, cap - out.size());
    auto n = read(std::span<char>(buf, want));
    if (!n) return Fail(std::move(n).error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
  // Exactly `limit` bytes so far: one more byte tells whether the stream ended.
  for (;;) {
    char extra;
    auto n = read(std::span<char>(&extra, 1));
    if (!n) return Fail(std::move(n).error());
    if (*n == 0) return out;
    return Fail(Error::WithCause("file too large: limit is " + std::to_string(limit) + " bytes", ErrFileTooLarge));
  }
}

Result<std::string> ReadAllBoundedFd(int fd, std::int64_t limit) {
  return ReadAllBounded(
      [fd](std::span<char> buf) -> Result<std::size_t> {
        // An interrupted read is retried here, as the caller would take an error as final and 0 as
        // the end of the stream. Reading starts at the descriptor's current offset.
        for (;;) {
          const ssize_t n = ::read(fd, buf.data(), buf.size());
          if (n >= 0) return static_cast<std::size_t>(n);
          if (errno == EINTR) continue;
          return Fail(ErrnoError("read", errno));
        }
      },
      limit);
}

}  // namespace vesko
