// The `--format` flag of the commands that print records.
#ifndef VESKO_CMD_OUTPUT_H_
#define VESKO_CMD_OUTPUT_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/cli/command.h"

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

}  // namespace vesko::cmd

#endif  // VESKO_CMD_OUTPUT_H_
