// The watched-directory tests shared by everything that deals with local
// files: which configured directory holds a path, whether its selection
// takes a file, who owns it, and the checks of the directory settings.
// Bounded reads and file URLs are in base/file.h and base/path.h.
//
// Every function is stateless and may run on any thread.
#ifndef VESKO_FILES_FILES_H_
#define VESKO_FILES_FILES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/field_error.h"

namespace vesko::files {

// The first entry (in list order) whose directory is `path` or holds it.
// Both sides are cleaned and resolved first, so "/w/../etc" never matches
// "/w". Returns null when none matches.
const config::Directory* FindMatchingDir(const std::vector<config::Directory>& dirs,
                                         std::string_view path);

// True when the file at `path` lies below the entry's directory, no
// directory between them is skipped, and the entry's selection takes it.
bool DirectoryMatchesPath(const config::Directory* dir, std::string_view path);

// Finds a user by name and returns the user's id. The caller builds it over
// the relational store, which this package does not depend on.
using UserLookup = std::function<Result<std::uint64_t>(std::string_view username)>;

// The id of the owner of the directory holding `path`: 0 for none or a
// global directory; "user %q not found" when the owner is unknown.
Result<std::uint64_t> FindDirUser(const std::vector<config::Directory>& dirs,
                                  std::string_view path, const UserLookup& lookup);

// True for a compressed file or archive (.gz, .tgz, .bz2, .xz, .zst, .zip,
// .rar, .7z, .tar, by the name's last extension in any case): no file
// extraction reads text from one, so the watched directories are never
// indexed from them. (A DOCX is a ZIP archive by another name and is not
// one of them.)
bool IsCompressedFile(std::string_view path);

// True when a directory walk passes over the directory named `name`.
bool ShouldSkipDir(std::string_view name, const std::vector<std::string>& excludes,
                   bool include_hidden);

// Checks indexer.directories, resolving owners through `lookup`; an empty
// list means all is well.
std::vector<config::FieldError> ValidateDirectorySettings(const config::Config& cfg,
                                                          const UserLookup& lookup);

}  // namespace vesko::files

#endif  // VESKO_FILES_FILES_H_
