/*
 * Turns the reindex, cleanup and purge commands into calls on a client built from the process
 * configuration. Reindex and cleanup pass their call as an action to RunMaintenance, which starts
 * a progress display, runs the action on the calling thread, stops the display and only then
 * reports the outcome. Purge makes a dry-run call first and repeats it for real once the counts
 * and the answer allow it. Progress, questions and completion lines go to the error stream, while
 * counts go to the output stream, so redirected output holds just the results.
 */
#include "cmd/maintenance_commands.h"

#include <fmt/format.h>

#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/ascii.h"
#include "base/duration.h"
#include "client/client.h"
#include "cmd/output.h"
#include "cmd/resources.h"
#include "cmd/root.h"

namespace vesko::cmd {

namespace cli = ::vesko::platform::cli;
namespace types = ::vesko::server::types;

using MaintenanceClock = std::chrono::steady_clock;

namespace {

// The flush comes before the check so that a failure to write buffered text shows here too. A
// stream that had already failed also gives an error, because its state sticks.
Status WriteMaintenanceText(std::ostream& out, std::string_view text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out) return Fail("write output: the output stream failed");
  return Ok();
}

// The ticking progress line. The thread is the only writer to the stream
// while it runs; the line feed it writes when told to stop always comes
// before whatever the command writes next.
struct MaintenanceTicker {
  MaintenanceTicker(std::ostream& o, std::string l, MaintenanceClock::time_point s)
      : out(o), label(std::move(l)), start(s) {}

  // Runs on the ticker's thread until a stop is requested, holding `mu` except while it waits.
  void Loop(std::stop_token stop) {
    std::unique_lock lock(mu);
    MaintenanceClock::time_point next = start + std::chrono::seconds(1);
    while (true) {
      // The predicate is constantly false, so no notification can end the wait: it ends at `next`
      // or on a stop request. A stop requested before the wait began ends it at once.
      wake.wait_until(lock, stop, next, [] { return false; });
      if (stop.stop_requested()) break;
      const MaintenanceClock::time_point now = MaintenanceClock::now();
      if (now < next) continue;  // woken early
      // Rounding down means the line never claims a second that has not passed. If the thread gets
      // to run at 3.4 s with `next` at 2 s, it prints "3s" and moves `next` to 4 s.
      const auto whole = std::chrono::floor<std::chrono::seconds>(now - start);
      out << '\r' << label << "... " << FormatDuration(whole) << " elapsed";
      out.flush();
      // Like a ticker, skip the ticks that a slow writer missed.
      while (next <= now) next += std::chrono::seconds(1);
    }
    out << '\n';
    out.flush();
  }

  // Held by reference: the stream must outlive the ticker.
  std::ostream& out;
  const std::string label;
  const MaintenanceClock::time_point start;
  std::mutex mu;
  std::condition_variable_any wake;
  std::jthread thread;  // last: joined before the members it uses go
};

// True when no answer came from the server, which is when the hint to start it makes sense. An
// error without a code, or with a different one, gives false.
bool MaintenanceNoReply(const Error& err) {
  const Error* coded = err.FindCode();
  return coded != nullptr && (coded->code() == client::kCodeNoReply || coded->code() == client::kCodeDeadlinePassed);
}

// An empty string passes; the caller checks the total length first and hands over pieces of fixed
// size.
bool PurgeDateDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Expects digits already checked by PurgeDateDigits. With four at most there is no overflow:
// "2024" grows as 2, 20, 202, 2024.
int PurgeNumber(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

}  // namespace

// Rounds to the nearest second, with exact halves going to the even one: 2600 ms gives "3s", 500
// ms gives "0s" and 1500 ms gives "2s".
std::string FormatMaintenanceElapsed(MaintenanceClock::duration d) {
  return FormatDuration(std::chrono::round<std::chrono::seconds>(d));
}

MaintenanceProgressStop StartMaintenanceProgress(std::ostream& out, std::string_view label, bool terminal) {
  const MaintenanceClock::time_point start = MaintenanceClock::now();
  if (!terminal) {
    out << label << "...\n";
    out.flush();
    return [start] { return MaintenanceClock::now() - start; };
  }
  out << label << "... 0s elapsed";
  out.flush();
  // The returned std::function must be copyable and a jthread is not, so the copies share one
  // ticker.
  auto ticker = std::make_shared<MaintenanceTicker>(out, std::string(label), start);
  // The thread gets a plain pointer on purpose. A shared one would keep the ticker alive from its
  // own thread, and dropping the stop function uncalled would no longer end the loop through the
  // jthread's destructor.
  ticker->thread = std::jthread([t = ticker.get()](std::stop_token stop) { t->Loop(std::move(stop)); });
  return [ticker, start] {
    // After the first call the thread is no longer joinable, so calling again just returns the
    // time elapsed so far.
    if (ticker->thread.joinable()) {
      ticker->thread.request_stop();
      ticker->thread.join();
    }
    return MaintenanceClock::now() - start;
  };
}

Status RunMaintenance(cli::Command& cmd, std::string_view name, std::string_view label,
                      const std::function<Status()>& action) {
  cmd.set_usage_off(true);
  std::ostream& progress = cmd.Err();
  MaintenanceProgressStop stop = StartMaintenanceProgress(progress, label, IsTerminalWriter(progress));
  const Status st = action();
  // Must come before any further output: joining the ticker ends its line and leaves the stream to
  // this thread.
  const MaintenanceClock::duration elapsed = stop();
  if (!st) {
    // The cause is examined unwrapped in the next step; the hint goes below the wrapped text, and
    // the wrapped error stays on as its cause.
    Error err = Error::Wrap(fmt::format("{} error", name), st.error());
    if (MaintenanceNoReply(st.error())) {
      std::string text =
          fmt::format("{}\n  Make sure the Vesko server is running before executing {}", err.text(), cmd.Name());
      err = Error::WithCause(std::move(text), std::move(err));
    }
    return Fail(std::move(err));
  }
  return WriteMaintenanceText(progress, fmt::format("{} completed in {}.\n", name, FormatMaintenanceElapsed(elapsed)));
}

Result<TimePoint> ParsePurgeCutoff(std::string_view text) {
  // A timestamp with an offset is reduced to its instant: 10:11:12+02:00 becomes 08:11:12 UTC.
  if (Result<ZonedTime> t = ParseRFC3339(text)) return t->time;
  // YYYY-MM-DD, a real calendar day, midnight UTC.
  if (text.size() == 10 && text[4] == '-' && text[7] == '-' && PurgeDateDigits(text.substr(0, 4)) &&
      PurgeDateDigits(text.substr(5, 2)) && PurgeDateDigits(text.substr(8, 2))) {
    const std::chrono::year_month_day day{std::chrono::year(PurgeNumber(text.substr(0, 4))),
                                          std::chrono::month(static_cast<unsigned>(PurgeNumber(text.substr(5, 2)))),
                                          std::chrono::day(static_cast<unsigned>(PurgeNumber(text.substr(8, 2))))};
    // Digits alone don't make a date: 2024-02-29 passes, while 2023-02-29 falls through to the
    // error.
    if (day.ok()) return TimePoint(std::chrono::sys_days(day));
  }
  return Fail("--before requires a date (YYYY-MM-DD) or RFC3339 timestamp");
}

Status PrintPurgeCounts(std::ostream& out, std::string_view verb, const types::PurgeResult& r) {
  return WriteMaintenanceText(
      out, fmt::format("{} {} version(s), {} history entry(s), {} history query record(s), {} history URL record(s), "
                       "{} crawl job(s), and {} crawl URL record(s)\n",
                       verb, r.Versions, r.HistoryEntries, r.HistoryQueries, r.HistoryURLs, r.CrawlJobs, r.CrawlURLs));
}

cli::Hook RunReindex() {
  return [](cli::Command& cmd, cli::Args) -> Status {
    const config::Config& cfg = ProcessConfig();
    const client::Client c = NewClientForConfig(cfg, cmd, {client::WithTimeout(std::chrono::milliseconds(0))});
    const bool skip_sensitive = cmd.FlagBool("exclude-sensitive");
    const bool detect_languages = cfg.indexer.detect_languages;
    return RunMaintenance(cmd, "Reindex", "Reindexing",
                          [&]() -> Status { return c.Reindex(skip_sensitive, detect_languages); });
  };
}

cli::Hook RunCleanup() {
  return [](cli::Command& cmd, cli::Args) -> Status {
    const client::Client c =
        NewClientForConfig(ProcessConfig(), cmd, {client::WithTimeout(std::chrono::milliseconds(0))});
    client::CleanupResult result;
    // The action fills `result`. On failure the macro returns here, so counts that never arrived
    // are not printed.
    VESKO_RETURN_IF_ERROR(RunMaintenance(cmd, "Cleanup", "Cleaning up", [&]() -> Status { return c.Cleanup(result); }));
    return WriteMaintenanceText(
        cmd.Out(), fmt::format("Checked {} indexed local document(s)\nSkipped {} indexed local document(s)\n"
                               "Removed {} stale local document(s)\nRemoved {} orphaned HTML file(s)\n"
                               "Removed {} orphaned favicon file(s)\n",
                               result.LocalDocumentsChecked, result.LocalDocumentsSkipped, result.LocalDocumentsRemoved,
                               result.HTMLRemoved, result.FaviconRemoved));
  };
}

cli::Hook RunPurge() {
  return [](cli::Command& cmd, cli::Args) -> Status {
    VESKO_ASSIGN_OR_RETURN(const TimePoint before, ParsePurgeCutoff(cmd.FlagText("before")));
    types::PurgeRequest req;
    req.Before = before;
    req.Versions = cmd.FlagBool("versions");
    req.History = cmd.FlagBool("history");
    req.CrawlJobs = cmd.FlagBool("crawl-jobs");
    req.DryRun = true;
    // Parsing and validation come before usage printing is turned off, so a mistake in the flags
    // still shows the usage, whereas later failures do not. `req` serves this check; the calls
    // below pass their own dry-run flag.
    VESKO_RETURN_IF_ERROR(req.Validate());

    cmd.set_usage_off(true);
    const client::Client c =
        NewClientForConfig(ProcessConfig(), cmd, {client::WithTimeout(std::chrono::milliseconds(0))});
    const CancelToken ctx;
    Result<types::PurgeResult> preview = c.Purge(ctx, before, req.Versions, req.History, req.CrawlJobs, true);
    if (!preview) return FailWrap("failed to preview purge", preview.error());
    std::ostream& out = cmd.Out();
    VESKO_RETURN_IF_ERROR(PrintPurgeCounts(out, "Would purge", *preview));
    if (cmd.FlagBool("dry")) return Ok();
    if (preview->Versions == 0 && preview->HistoryEntries == 0 && preview->HistoryQueries == 0 &&
        preview->HistoryURLs == 0 && preview->CrawlJobs == 0 && preview->CrawlURLs == 0) {
      return Ok();
    }
    if (!cmd.FlagBool("yes")) {
      std::ostream& err = cmd.Err();
      VESKO_RETURN_IF_ERROR(WriteMaintenanceText(
          err,
          fmt::format("Permanently purge these records across all users before {}? [y/N] ", FormatRFC3339(before))));
      std::string line;
      // Text that ends without a line feed is still an answer, so a final "y" counts. Only input
      // with nothing left fails here, and it cancels the purge unless the stream itself broke.
      if (!std::getline(std::cin, line)) {
        if (std::cin.bad()) return Fail("read confirmation: the input stream failed");
        line.clear();  // the end of the input: no answer
      }
      std::string answer(TrimASCIISpace(line));
      for (char& ch : answer) ch = LowerASCII(ch);
      // The whole word must match after trimming and lowering: " Yes " purges, "yep" cancels. A
      // cancelled purge returns success.
      if (answer != "y" && answer != "yes") return WriteMaintenanceText(err, "Purge cancelled\n");
    }
    Result<types::PurgeResult> purged = c.Purge(ctx, before, req.Versions, req.History, req.CrawlJobs, false);
    if (!purged) return FailWrap("failed to purge retained data", purged.error());
    // Prints the counts of the second reply, which may differ from the preview if records changed
    // in between.
    return PrintPurgeCounts(out, "Purged", *purged);
  };
}

}  // namespace vesko::cmd
