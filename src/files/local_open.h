// Opening a file of a watched directory for reading without ever leaving
// that directory: the file is opened beneath a handle of the directory's
// real location, so no symbolic link, ".." or rename race can lead the read
// to a file outside it.
#ifndef VESKO_FILES_LOCAL_OPEN_H_
#define VESKO_FILES_LOCAL_OPEN_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace vesko::files {

// "file URL is not allowed": a path that no configured directory admits, or
// one that leads out of its directory.
extern const Error ErrFileURLNotAllowed;

// An open regular file of a configured directory. Size and modification
// time come from the open descriptor, so they describe the bytes a read
// returns. Closes the descriptor when destroyed.
class LocalFile {
 public:
  LocalFile() = default;
  LocalFile(int fd, std::string path, const config::Directory* dir, std::int64_t size, std::int64_t mtime_ns,
            std::int64_t ctime_ns, std::int64_t stat_ns)
      : fd_(fd),
        path_(std::move(path)),
        dir_(dir),
        size_(size),
        mtimeNs_(mtime_ns),
        ctimeNs_(ctime_ns),
        statNs_(stat_ns) {}
  ~LocalFile();
  LocalFile(LocalFile&& other) noexcept;
  LocalFile& operator=(LocalFile&& other) noexcept;
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  int fd() const { return fd_; }
  // The absolute, cleaned path as asked for (links not resolved).
  const std::string& path() const { return path_; }
  // The configured directory that admits the file (an entry of the list
  // given to OpenLocalFile).
  const config::Directory* directory() const { return dir_; }
  std::int64_t size() const { return size_; }
  // Modification time in whole Unix seconds.
  std::int64_t mtime() const { return mtimeNs_ >= 0 ? mtimeNs_ / 1000000000 : (mtimeNs_ + 1) / 1000000000 - 1; }
  // Modification and status-change times in Unix nanoseconds, as fine as
  // the file system keeps them.
  std::int64_t mtimeNs() const { return mtimeNs_; }
  std::int64_t ctimeNs() const { return ctimeNs_; }
  // The clock (Unix nanoseconds) just before size and times were taken:
  // every write after it stamps the file with a time no earlier than this,
  // less the file system's timestamp granularity.
  std::int64_t statNs() const { return statNs_; }

 private:
  int fd_ = -1;
  std::string path_;
  const config::Directory* dir_ = nullptr;
  std::int64_t size_ = 0;
  std::int64_t mtimeNs_ = 0;
  std::int64_t ctimeNs_ = 0;
  std::int64_t statNs_ = 0;
};

// Opens `path` read-only when a configured directory admits it (its
// selection included) and the file's real location lies inside that
// directory's real location. A path outside every directory, or one that a
// link leads out of its directory, fails with ErrFileURLNotAllowed; a path
// that is not a regular file fails with "not a regular file: <path>"; other
// failures are the system's ("open <path>: no such file or directory").
Result<LocalFile> OpenLocalFile(const std::vector<config::Directory>& dirs, std::string_view path);

}  // namespace vesko::files

#endif  // VESKO_FILES_LOCAL_OPEN_H_
