#include "cmd/output.h"

#include "base/quote.h"

namespace vesko::cmd {

namespace cli = ::vesko::platform::cli;

void AddOutputFormatFlag(cli::Command& cmd) {
  cmd.Flags().Text("format", 'f', "text", "Output format: text, json, jsonl, csv");
  cli::ArgRule before = cmd.args();
  cmd.set_args([before = std::move(before)](cli::Command& c, cli::Args args) -> Status {
    if (before) VESKO_RETURN_IF_ERROR(before(c, args));
    return ValidateOutputFormat(CommandOutputFormat(c));
  });
}

std::string CommandOutputFormat(const cli::Command& cmd) {
  const cli::Flag* f = cmd.Flags().Lookup("format");
  return f == nullptr ? std::string() : f->text();
}

Status ValidateOutputFormat(std::string_view format) {
  if (format == "text" || format == "json" || format == "jsonl" || format == "csv") return Ok();
  return Fail("invalid --format " + Quote(format) + ": expected text, json, jsonl, or csv");
}

}  // namespace vesko::cmd
