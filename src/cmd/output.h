// The `--format` flag of the commands that print records.
#ifndef VESKO_CMD_OUTPUT_H_
#define VESKO_CMD_OUTPUT_H_

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/rfc3339.h"
#include "platform/cli/command.h"
#include "platform/record/record.h"

namespace vesko::cmd {

// Registers `--format`/`-f` (default "text") and wraps the command's argument
// rule so that the format is checked right after it, before any pre-run:
// the earlier rule's error wins.
void AddOutputFormatFlag(platform::cli::Command& cmd);
// The command's --format value; empty when it has no such flag.
std::string CommandOutputFormat(const platform::cli::Command& cmd);
// "text", "json", "jsonl" and "csv" exactly; otherwise
// `invalid --format "X": expected text, json, jsonl, or csv`.
Status ValidateOutputFormat(std::string_view format);

// A record writer of `format` over `out` (same error for a bad format).
Result<platform::record::Writer> NewRecordWriter(std::ostream& out, std::string_view format,
                                                 std::vector<std::string> columns);

// Whether `fd` is an interactive terminal, never when TERM is "dumb".
bool IsTerminalFd(int fd);
// The same for a stream: only standard output and standard error have a
// descriptor; any other stream is no terminal.
bool IsTerminalWriter(const std::ostream& out);

// `t` in the local time zone as "2024-03-07 09:05:01".
std::string FormatLocalTimestamp(TimePoint t);

}  // namespace vesko::cmd

#endif  // VESKO_CMD_OUTPUT_H_
