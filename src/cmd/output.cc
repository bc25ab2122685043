/*
 * Turns a command's --format text into a record writer, and offers terminal detection and local
 * time text beside it. The value stays a plain string between the flag and the writer: the
 * argument rule checks it and NewRecordWriter parses it again, so ParseFormat alone decides which
 * names pass.
 */
#include "cmd/output.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/quote.h"

namespace vesko::cmd {

namespace cli = ::vesko::platform::cli;

void AddOutputFormatFlag(cli::Command& cmd) {
  cmd.Flags().Text("format", 'f', "text", "Output format: text, json, jsonl, csv");
  // Fetched before set_args replaces it; the lambda then owns the earlier rule, and an empty one
  // is skipped.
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
  VESKO_RETURN_IF_ERROR(platform::record::ParseFormat(format));
  return Ok();
}

Result<platform::record::Writer> NewRecordWriter(std::ostream& out, std::string_view format,
                                                 std::vector<std::string> columns) {
  VESKO_ASSIGN_OR_RETURN(platform::record::Format f, platform::record::ParseFormat(format));
  return platform::record::Writer(out, f, std::move(columns));
}

bool IsTerminalFd(int fd) {
  if (fd < 0) return false;
  if (const char* term = std::getenv("TERM"); term != nullptr && std::string_view(term) == "dumb") return false;
  return ::isatty(fd) == 1;
}

bool IsTerminalWriter(const std::ostream& out) {
  // Streams are matched by address, so another stream that shares std::cout's buffer counts as no
  // terminal.
  if (&out == &std::cout) return IsTerminalFd(STDOUT_FILENO);
  if (&out == &std::cerr || &out == &std::clog) return IsTerminalFd(STDERR_FILENO);
  return false;
}

std::string FormatLocalTimestamp(TimePoint t) {
  // Rounding down, where a plain cast would cut toward zero, keeps times before the epoch right:
  // -0.5 s becomes -1, not 0.
  const std::time_t secs = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  struct tm local;
  // A time whose year does not fit tm_year yields an empty string.
  if (::localtime_r(&secs, &local) == nullptr) return {};
  char buf[80];  // room for any value of the fields, so no output is cut
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

}  // namespace vesko::cmd
