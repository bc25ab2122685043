// Writing files that must never be seen torn.
#ifndef VESKO_BASE_FILE_H_
#define VESKO_BASE_FILE_H_

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vesko {

// Sentinels that ErrnoError wraps for the matching errno values, so callers
// can ask `err.Is(ErrNotExist)` whatever operation failed.
extern const Error ErrFileExists;   // "file exists" (EEXIST)
extern const Error ErrNotExist;     // "file does not exist" (ENOENT)
extern const Error ErrPermission;   // "permission denied" (EACCES, EPERM)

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

}  // namespace vesko

#endif  // VESKO_BASE_FILE_H_
