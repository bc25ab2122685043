// Helpers shared by everything that deals with local files: bounded reads,
// "~/" expansion, file URLs, and the watched-directory tests.
//
// Every function is stateless and may run on any thread.
#ifndef VESKO_FILES_FILES_H_
#define VESKO_FILES_FILES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/field_error.h"

namespace vesko::files {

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

// "~/x" becomes <home>/x (cleaned); anything else is returned unchanged.
std::string ExpandHome(std::string_view path);

// "file://" + the path with "/" separators. "%" is written as "%25" so that
// the URL stays parseable and FileURLToPath gives the name back; no other
// character is encoded, so the URLs of ordinary names stay as they were.
std::string PathToFileURL(std::string_view path);

// The path of a "file://" URL; other texts are returned unchanged. Percent
// escapes are decoded (the inverse of PathToFileURL).
std::string FileURLToPath(std::string_view url);

// The first entry (in list order) whose directory is `path` or holds it.
// Both sides are cleaned and resolved first, so "/w/../etc" never matches
// "/w". Returns null when none matches.
const config::Directory* FindMatchingDir(const std::vector<config::Directory>& dirs,
                                         std::string_view path);

// True when the file at `path` lies below the entry's directory, no
// directory between them is skipped, and the entry's selection takes it.
bool DirectoryMatchesPath(const config::Directory* dir, std::string_view path);

// The id of the owner of the directory holding `path`: 0 for none or a
// global directory; "user %q not found" when the owner is unknown.
Result<std::uint64_t> FindDirUser(const std::vector<config::Directory>& dirs,
                                  std::string_view path);

// True when a directory walk passes over the directory named `name`.
bool ShouldSkipDir(std::string_view name, const std::vector<std::string>& excludes,
                   bool include_hidden);

// Checks indexer.directories; an empty list means all is well.
std::vector<config::FieldError> ValidateDirectorySettings(const config::Config& cfg);

// The owner lookup used by FindDirUser and ValidateDirectorySettings; tests
// may replace it. Returns the user's id.
using UserLookup = std::function<Result<std::uint64_t>(std::string_view username)>;
void SetUserLookupForTesting(UserLookup lookup);

}  // namespace vesko::files

#endif  // VESKO_FILES_FILES_H_
