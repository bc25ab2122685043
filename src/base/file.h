// Writing files that must never be seen torn, and bounded reads.
#ifndef VESKO_BASE_FILE_H_
#define VESKO_BASE_FILE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vesko {

// Sentinels that ErrnoError wraps for the matching errno values, so callers
// can ask `err.Is(ErrNotExist)` whatever operation failed.
extern const Error ErrFileExists;   // "file exists" (EEXIST)
extern const Error ErrNotExist;     // "file does not exist" (ENOENT)
extern const Error ErrPermission;   // "permission denied" (EACCES, EPERM)
extern const Error ErrNoSpace;      // "no space left on device" (ENOSPC, EDQUOT)

// Whether `err` failed for want of disk space: ErrNoSpace anywhere in its
// chain, or the text of a layer that reports it in words only (SQLite's
// "database or disk is full").
bool IsNoSpace(const Error& err);

// Replaces `path` with `data`: the bytes go to a temporary file in the same
// directory, which is synced, given `mode` and renamed over the target; then
// the directory is synced. Readers see the old or the new content, never a
// mix; on failure the old content stays and the temporary file is removed.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode = 0644);

// As WriteFileAtomic, but fails with ErrFileExists (wrapped) when `path`
// already exists; the complete file appears at once or not at all.
Status WriteFileExclusive(const std::filesystem::path& path, std::string_view data, mode_t mode = 0644);

// Reads the whole file.
Result<std::string> ReadFile(const std::filesystem::path& path);

// Syncs a directory, so that renames and creations in it are durable.
Status SyncDirectory(const std::filesystem::path& dir);

// "<what>: <system message>" with the system message in lower case
// ("open /x: no such file or directory"), wrapping the sentinel above that
// matches errnum.
Error ErrnoError(std::string_view what, int errnum);

// "file too large"; ReadAllBounded wraps it with the limit.
extern const Error ErrFileTooLarge;

// A byte stream: fills `buf` and returns the number of bytes read, 0 at the
// end of the stream, or an error.
using ReadFn = std::function<Result<std::size_t>(std::span<char> buf)>;

// Reads the stream to its end, but fails with "file too large: limit is N
// bytes" when it holds more than `limit` bytes. No data is returned with an
// error.
Result<std::string> ReadAllBounded(const ReadFn& read, std::int64_t limit);
// The same over an open file descriptor (not closed here).
Result<std::string> ReadAllBoundedFd(int fd, std::int64_t limit);

}  // namespace vesko

#endif  // VESKO_BASE_FILE_H_
