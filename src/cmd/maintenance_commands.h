// The maintenance commands that ask the running server for long work:
// `reindex`, `cleanup` (both with a progress line and the elapsed time) and
// `purge` (with a preview of its counts and a confirmation).
#ifndef VESKO_CMD_MAINTENANCE_COMMANDS_H_
#define VESKO_CMD_MAINTENANCE_COMMANDS_H_

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string_view>

#include "base/error.h"
#include "base/rfc3339.h"
#include "platform/cli/command.h"
#include "server/types/types.h"

namespace vesko::cmd {

platform::cli::Hook RunReindex();
platform::cli::Hook RunCleanup();
platform::cli::Hook RunPurge();

// Stops a progress display and returns the time since it started.
using MaintenanceProgressStop = std::function<std::chrono::steady_clock::duration()>;

// On a terminal: "<label>... 0s elapsed", rewritten in place once a second
// by a background thread until the stop function ends it with a line feed.
// Elsewhere: "<label>...\n" once.
MaintenanceProgressStop StartMaintenanceProgress(std::ostream& out, std::string_view label, bool terminal);

// Runs `action` between a progress display on the command's error stream
// and "<name> completed in <time>.\n"; a failure becomes "<name> error: ..."
// with a hint to start the server when no reply came back. Turns usage
// printing off.
Status RunMaintenance(platform::cli::Command& cmd, std::string_view name, std::string_view label,
                      const std::function<Status()>& action);

// A duration rounded to whole seconds in the compact form: "0s", "3s",
// "2m5s", "1h0m5s".
std::string FormatMaintenanceElapsed(std::chrono::steady_clock::duration d);

// --before: an RFC 3339 timestamp, else a YYYY-MM-DD day (its first instant
// in UTC).
Result<TimePoint> ParsePurgeCutoff(std::string_view text);

// "<verb> N version(s), ... and N crawl URL record(s)\n".
Status PrintPurgeCounts(std::ostream& out, std::string_view verb, const server::types::PurgeResult& result);

}  // namespace vesko::cmd

#endif  // VESKO_CMD_MAINTENANCE_COMMANDS_H_
