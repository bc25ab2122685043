// The flag groups that several commands share, and the argument rules of
// their own that some commands have.
#ifndef VESKO_CMD_COMMANDS_H_
#define VESKO_CMD_COMMANDS_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/cli/command.h"

namespace vesko::cmd {

// --backend, --backend-option, --proxy, --header, --cookie.
void AddCrawlerBackendFlags(platform::cli::Command& cmd);
// --format, --failed-urls, --force, --global, --user-id, the crawler backend
// flags, --no-robots, --delay, --timeout, --user-agent, --allow-sensitive.
void AddURLInputFlags(platform::cli::Command& cmd);
// --format, --start-date, --end-date, --batch-size, --skip-existing,
// --global, --user-id.
void AddCommonImportFlags(platform::cli::Command& cmd);
// The common import flags, --source (default `source_name`) and
// --allow-sensitive.
void AddDocumentImportFlags(platform::cli::Command& cmd, const std::string& source_name);
// The common import flags, --base-url and --allow-sensitive.
void AddZIMImportFlags(platform::cli::Command& cmd);
// The document import flags, the crawler backend flags and --api-token.
void AddServiceImportFlags(platform::cli::Command& cmd, const std::string& source_name, std::string_view display_name,
                           std::string_view variable);
// The ten flags of the qutebrowser companion.
void AddQutebrowserCompanionFlags(platform::cli::Command& cmd);
// The URL input flags and the flags of `index` alone (--url-list deprecated).
void AddIndexFlags(platform::cli::Command& cmd);

// The input path of `index`: --input, else --url-list, else empty; both
// non-empty: "--input and --url-list cannot be used together".
Result<std::string> IndexInput(const platform::cli::Command& cmd);
// The argument rule of `index`.
Status ValidateIndexArgs(platform::cli::Command& cmd, platform::cli::Args args);
// Empty, "pending", "failed", "done" or "skipped"; otherwise
// `invalid --status "X": expected pending, failed, done, or skipped`.
Status ValidateCrawlURLStatus(std::string_view status);
// The argument rule of `crawl urls`: exactly one job id, then the status.
Status ValidateCrawlURLsArgs(platform::cli::Command& cmd, platform::cli::Args args);

// The machine's host name, or "client" when it cannot be read or is blank.
std::string DefaultSourceName();

// Wraps each line of `text` longer than `width` at blanks; lines that begin
// with a blank (examples, tables) are kept as they are.
std::string WrapText(std::string_view text, std::size_t width = 80);

}  // namespace vesko::cmd

#endif  // VESKO_CMD_COMMANDS_H_
