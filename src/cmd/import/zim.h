// `vesko import zim ARCHIVE`: the HTML pages and plain-text entries of a
// local ZIM archive (Kiwix offline collections), each submitted raw under
// the address it had on its website, with its links rewritten to the
// original addresses of their targets.
//
// The archive's header and pointer lists are checked by our own code on the
// open file before the archive reader is given that same file: a truncated
// download or one part of a split archive is refused with a clear message
// instead of failing somewhere inside the reader. Then two passes: the first
// identifies the original URL of every page and records the redirects; the
// second reads each identified page again, rewrites its links and hands it
// to the service import buffer, which filters, labels and submits batches.
// No page content is kept between entries.
#ifndef VESKO_CMD_IMPORT_ZIM_H_
#define VESKO_CMD_IMPORT_ZIM_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "cmd/import/service/buffer.h"
#include "cmd/import/zim_url.h"
#include "platform/cli/command.h"

namespace zim {
class Archive;
}

namespace vesko::cmd {

inline constexpr std::string_view kZIMLongHelp =
    "Import HTML and plain text from a local Kiwix ZIM archive.\n\n"
    "Original page URLs are read from canonical, Open Graph, or Twitter metadata,\n"
    "or absolute archive entry URLs. Relative URL metadata is resolved using the\n"
    "page's HTML base or another known original URL. Use --base-url to supply a\n"
    "fallback website base when archive paths match the original website paths.\n"
    "Page URL metadata takes priority over this fallback.\n\n"
    "Every document whose original URL cannot be identified is reported on stderr\n"
    "and skipped. Relative article links are resolved through their target archive\n"
    "entries. Links without an identifiable destination are disabled.\n\n"
    "Images, scripts, other assets, and redirects are skipped. Previews do not\n"
    "reproduce archive navigation or embedded assets. Each entry is limited by\n"
    "indexer.max_file_size_mb, with a maximum of 32 MiB. Date filters use the archive\n"
    "publication date. Rerun with --skip-existing to keep already imported URLs.\n\n"
    "Examples:\n"
    "  vesko import zim collection.zim --label reference\n"
    "  vesko import zim collection.zim --label reference --base-url https://docs.example.org/";

// The source name, label and "source" metadata of imported documents.
inline constexpr std::string_view kZIMSource = "kiwix";
// The per-entry limit never exceeds this, whatever the configuration says.
inline constexpr std::int64_t kZIMMaxEntryBytes = 32 << 20;
// Metadata values are read up to this size.
inline constexpr std::int64_t kZIMMetadataBytes = 64 << 10;

// indexer.max_file_size_mb in bytes, at most kZIMMaxEntryBytes; 1 MiB when
// the setting is 0 or less.
std::int64_t ZIMEntrySizeLimit(std::int64_t max_file_size_mb);

// Opens `path` for reading (an open error as it is) and checks that it is a
// regular file ("ZIM input must be a regular file"). The descriptor is
// closed on failure.
Result<int> OpenZIMArchiveFile(const std::string& path);
// The structural check of the open file: header, magic, every header
// position and every directory and cluster pointer within the file, the
// cluster pointers increasing. The cancel token is consulted before every
// pointer.
Status ValidateZIMArchive(const CancelToken& cancel, int fd);

// The first pass: the original URL of every importable content entry goes
// into the resolver's page map and the redirects into its redirect map; the
// indexes of the identified entries are returned in path order. Entries
// that are skipped or fail are counted, the failures and unidentified pages
// reported on `err`. The resolver's prefix must be set for the archive.
Result<std::vector<std::uint32_t>> IdentifyZIMEntries(const CancelToken& cancel, const zim::Archive& archive,
                                                      ZIMURLResolver& resolver, ImportCounts& counts,
                                                      std::int64_t entry_limit, std::ostream& err);
// The two passes over an opened archive; the counts go to the buffer, the
// per-entry lines to `err`. A run-level failure is returned; it comes after
// a final flush unless `cancel` ended the run.
Status ImportZIMArchive(const CancelToken& cancel, const zim::Archive& archive, ServiceImportBuffer& buffer,
                        ZIMURLResolver& resolver, std::int64_t entry_limit, std::ostream& err);

// The run function of `import zim`.
platform::cli::Hook RunImportZIM();

}  // namespace vesko::cmd

#endif  // VESKO_CMD_IMPORT_ZIM_H_
