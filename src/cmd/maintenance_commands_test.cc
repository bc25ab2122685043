// `reindex`, `cleanup` and `purge`: the built program against a fake
// server on 127.0.0.1, with the error stream in a file and on a tmux
// terminal; the progress display and the cutoff parsing in process.
#include "cmd/maintenance_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "cmd/cli_run_test.h"
#include "platform/http/testing/server.h"

namespace vesko::cmd {
namespace {

using nlohmann::json;
using platform::http::testing::ClosedPort;
using platform::http::testing::Reply;
using platform::http::testing::Server;
using platform::http::testing::ServerRequest;
using platform::http::testing::ServerResponse;

// Covers rounding on both sides of half a second and the carry into minutes and hours: 125 s is 2
// min 5 s, and 3605 s keeps its zero minutes.
TEST(MaintenanceFormat, ElapsedAndCutoffs) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  EXPECT_EQ(FormatMaintenanceElapsed(milliseconds(0)), "0s");
  EXPECT_EQ(FormatMaintenanceElapsed(milliseconds(499)), "0s");
  EXPECT_EQ(FormatMaintenanceElapsed(milliseconds(2600)), "3s");
  EXPECT_EQ(FormatMaintenanceElapsed(seconds(125)), "2m5s");
  EXPECT_EQ(FormatMaintenanceElapsed(seconds(3605)), "1h0m5s");

  struct Case {
    std::string text;
    std::string want;  // RFC 3339 in UTC; empty: refused
  };
  // The accepted rows cover a leap day, an offset that shifts the hour and a fraction that the
  // printed form drops. The refused ones include a day missing from the calendar, an unpadded
  // month and a time without seconds.
  const Case cases[] = {
      {"2024-03-07", "2024-03-07T00:00:00Z"},
      {"2024-02-29", "2024-02-29T00:00:00Z"},
      {"2024-03-07T10:11:12+02:00", "2024-03-07T08:11:12Z"},
      {"2024-03-07T10:11:12.5Z", "2024-03-07T10:11:12Z"},
      {"", ""},
      {"07-03-2024", ""},
      {"2023-02-29", ""},
      {"2024-3-7", ""},
      {"2024-03-07T10:11Z", ""},
      {"yesterday", ""},
  };
  for (const Case& c : cases) {
    auto t = ParsePurgeCutoff(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(t) << c.text;
      EXPECT_EQ(t.error().text(), "--before requires a date (YYYY-MM-DD) or RFC3339 timestamp");
    } else {
      ASSERT_TRUE(t) << c.text;
      EXPECT_EQ(FormatRFC3339(*t), c.want) << c.text;
    }
  }
}

// Off a terminal there is no thread, so stopping adds no text and just returns a duration.
TEST(MaintenanceProgress, OffTerminalWritesTheLabelOnce) {
  std::ostringstream out;
  MaintenanceProgressStop stop = StartMaintenanceProgress(out, "Reindexing", false);
  EXPECT_EQ(out.str(), "Reindexing...\n");
  EXPECT_GE(stop().count(), 0);
  EXPECT_EQ(out.str(), "Reindexing...\n");
}

// The stop comes well within the first second, before a tick is due, so the line feed is all the
// thread writes. Reading `out` afterwards is sound because stop() has joined that thread.
TEST(MaintenanceProgress, OnTerminalTheLineFeedComesFirst) {
  std::ostringstream out;
  MaintenanceProgressStop stop = StartMaintenanceProgress(out, "Cleaning up", true);
  stop();
  EXPECT_EQ(out.str(), "Cleaning up... 0s elapsed\n");
}

// Records every request and answers each path from the table; a delay
// holds the reply back.
class MaintenanceFakeServer {
 public:
  explicit MaintenanceFakeServer(std::map<std::string, ServerResponse> replies,
                                 std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : server_([replies = std::move(replies), delay](const ServerRequest& r) -> ServerResponse {
          // The delay applies to each request, even one that ends in 404. It is what makes a
          // command run long enough to show ticks.
          std::this_thread::sleep_for(delay);
          auto it = replies.find(r.Path());
          if (it == replies.end()) return Reply(404, "text/plain", "no");
          if (r.Path() == "/api/purge" && it->second.status == 200) {
            // The preview and the purge differ only in the dry-run flag.
            json body = json::parse(it->second.body);
            // Copies the flag from the request into the reply. A request that leaves it out counts
            // as a real purge, which is how the client sends one.
            body["dry_run"] = json::parse(r.body, nullptr, false).value("dry_run", false);
            if (!body["dry_run"].get<bool>()) {
              for (auto& [k, v] : body.items()) {
                // Raises each count by 10 for a real purge, so a preview of 1 is followed by 11
                // and a test can tell which reply was printed. The flag itself is a boolean, not a
                // number, and stays as it is.
                if (v.is_number()) v = v.get<int>() + 10;
              }
            }
            return Reply(200, "application/json", body.dump());
          }
          return it->second;
        }) {}

  std::string URL() const { return server_.URL(""); }
  // Returns a copy, so a list taken earlier does not grow with later requests; tests fetch it anew
  // after more runs.
  std::vector<ServerRequest> Requests() const { return server_.Requests(); }

 private:
  Server server_;
};

ServerResponse MaintenanceJSON(json body) { return Reply(200, "application/json", body.dump()); }

// Runs the command twice against one server and compares the two request bodies. The "0s" holds as
// long as the call takes no more than half a second.
TEST(ReindexCommand, RedirectedProgressAndRequest) {
  testcli::Sandbox box;
  MaintenanceFakeServer srv({{"/api/reindex", MaintenanceJSON(json::object())}});
  const testcli::Outcome o = box.Run({"-u", srv.URL(), "reindex"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "Reindexing...\nReindex completed in 0s.\n");
  EXPECT_EQ(o.out, "");
  // The working directory's config.yml takes effect from the next run on. That run therefore
  // changes both fields: language detection through the file, the sensitive filter through -x.
  box.Write("work/config.yml", "indexer:\n  detect_languages: false\n");
  const testcli::Outcome x = box.Run({"-u", srv.URL(), "reindex", "-x"});
  ASSERT_EQ(x.status, 0) << x.err;
  const auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, "{\"skipSensitive\":false,\"detectLanguages\":true}");
  EXPECT_EQ(reqs[1].body, "{\"skipSensitive\":true,\"detectLanguages\":false}");
}

// Separates a server that can't be reached, which earns the hint to start it, from one that
// answers with a refusal, which does not.
TEST(ReindexCommand, Failures) {
  testcli::Sandbox box;
  const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort());
  const testcli::Outcome down = box.Run({"-u", closed, "reindex"});
  EXPECT_EQ(down.status, 1);
  // The system's own wording of the connection error lies between the two compared ends, so just
  // the start and the end of the text are checked.
  EXPECT_TRUE(down.err.starts_with("Reindexing...\nError: Reindex error: POST " + closed + "/api/reindex: "))
      << down.err;
  EXPECT_TRUE(down.err.ends_with("\n  Make sure the Vesko server is running before executing reindex\n")) << down.err;
  EXPECT_FALSE(testcli::Has(down.err, "Usage:")) << down.err;

  const testcli::Outcome cleanup_down = box.Run({"-u", closed, "cleanup"});
  EXPECT_EQ(cleanup_down.status, 1);
  EXPECT_TRUE(cleanup_down.err.ends_with("Make sure the Vesko server is running before executing cleanup\n"))
      << cleanup_down.err;
  // Cleanup must not print counts when its call failed.
  EXPECT_EQ(cleanup_down.out, "");

  MaintenanceFakeServer refusing({{"/api/reindex", Reply(403, "text/plain", "admin required")}});
  const testcli::Outcome denied = box.Run({"-u", refusing.URL(), "reindex"});
  EXPECT_EQ(denied.status, 1);
  // The whole text is compared, which also proves that neither the start hint nor a completion
  // line is in it.
  EXPECT_EQ(denied.err,
            "Reindexing...\nError: Reindex error: access denied: the token is invalid or does not have permission for "
            "this operation (admin required)\nCheck the token with --token / -t or verify the user's permissions on "
            "the server\n");
}

TEST(ReindexCommand, TerminalProgressCountsTheSeconds) {
  testcli::Sandbox box;
  // 2.6 s leaves room for ticks at 1 s and 2 s, and rounds up to 3 s in the final line.
  MaintenanceFakeServer slow({{"/api/reindex", MaintenanceJSON(json::object())}}, std::chrono::milliseconds(2600));
  testcli::TerminalRun tty(box, {"-u", slow.URL(), "reindex"});
  EXPECT_EQ(tty.status(), "[exit 0]\n");
  // About 3 s: on a quiet machine "0s", "1s" and "2s elapsed", then
  // "completed in 3s". A busy one may stretch the run or hold the ticker
  // back (a missed tick is skipped), so the seconds are checked for order
  // and bounds rather than read off one schedule.
  const std::string out = tty.Output();
  std::smatch m;
  // Group 1 holds the rewritten ticks, at least one of them, each opened by a bare carriage
  // return. Group 2 is the completion line and group 3 its seconds. The terminal turns a line feed
  // into "\r\n", hence the pairs around group 2.
  ASSERT_TRUE(std::regex_search(out, m, std::regex("Reindexing\\.\\.\\. 0s elapsed((?:\rReindexing\\.\\.\\. \\d+s elapsed)+)"
                                                   "\r\n(Reindex completed in (\\d+)s\\.)\r\n")))
      << out;
  const int completed = std::stoi(m[3].str());
  EXPECT_GE(completed, 3) << out;  // the server held the answer back 2.6 s
  const std::string ticks = m[1].str();
  const std::regex tick_re("(\\d+)s elapsed");
  // Starts at 0 because "0s elapsed" lies outside group 1. Each tick must be strictly larger, so a
  // repeated second fails as well as one going backwards.
  int last = 0;
  for (std::sregex_iterator it(ticks.begin(), ticks.end(), tick_re), end; it != end; ++it) {
    const int tick = std::stoi((*it)[1].str());
    EXPECT_GT(tick, last) << out;
    last = tick;
  }
  // Ticks round down and the final time, taken later, rounds to nearest, so the last tick can't
  // exceed it.
  EXPECT_LE(last, completed) << out;
  // The raw output keeps all the rewrites; the screen shows what is left of them, the last tick
  // with the completion line right below it.
  EXPECT_TRUE(testcli::Has(tty.Screen(), "Reindexing... " + std::to_string(last) + "s elapsed\n" + m[2].str() + "\n"))
      << tty.Screen();
}

// The five counts are all different, so two fields swapped in parsing or printing would show. The
// counts belong on the output stream and the progress on the error stream.
TEST(CleanupCommand, PrintsTheCounts) {
  testcli::Sandbox box;
  MaintenanceFakeServer srv({{"/api/cleanup", MaintenanceJSON({{"localDocumentsChecked", 7},
                                                               {"localDocumentsSkipped", 1},
                                                               {"localDocumentsRemoved", 2},
                                                               {"htmlRemoved", 3},
                                                               {"faviconRemoved", 4}})}});
  const testcli::Outcome o = box.Run({"-u", srv.URL(), "cleanup"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "Cleaning up...\nCleanup completed in 0s.\n");
  EXPECT_EQ(o.out,
            "Checked 7 indexed local document(s)\nSkipped 1 indexed local document(s)\nRemoved 2 stale local "
            "document(s)\nRemoved 3 orphaned HTML file(s)\nRemoved 4 orphaned favicon file(s)\n");
  ASSERT_EQ(srv.Requests().size(), 1u);
  EXPECT_EQ(srv.Requests()[0].method, "POST");
}

// Gives all six counts the same value. The dry-run flag is missing because the fake server adds it
// to each purge reply.
json PurgeCounts(int n) {
  return {{"versions", n},     {"history_entries", n}, {"history_queries", n},
          {"history_urls", n}, {"crawl_jobs", n},      {"crawl_urls", n}};
}

// The input holds a "y", so a command that wrongly got as far as the question would go on and
// purge. The empty request list at the end shows that not even a preview was sent.
TEST(PurgeCommand, RefusedBeforeAnyRequest) {
  testcli::Sandbox box;
  MaintenanceFakeServer srv({{"/api/purge", MaintenanceJSON(PurgeCounts(1))}});
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The first two rows fail while parsing the cutoff, the next two in the request's own validation
  // (nothing selected, a cutoff in the future), and the last in the argument count.
  const Case cases[] = {
      {{"--versions"}, "Error: --before requires a date (YYYY-MM-DD) or RFC3339 timestamp\n"},
      {{"--versions", "--before", "16-12-2024"}, "Error: --before requires a date (YYYY-MM-DD) or RFC3339 timestamp\n"},
      {{"--before", "2024-01-01"}, "Error: select versions, history, or crawl_jobs to purge\n"},
      {{"--history", "--before", "2200-01-01"}, "Error: before must be a nonzero timestamp in the past\n"},
      {{"--crawl-jobs", "--before", "2024-01-01", "extra"}, "Error: accepts 0 arg(s), received 1\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-u", srv.URL(), "purge"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const testcli::Outcome o = box.Run(args, "y\n");
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.err.starts_with(c.error)) << o.err;
    // These errors arise before RunPurge turns usage printing off, so the usage follows each of
    // them.
    EXPECT_TRUE(testcli::Has(o.err, "Usage:")) << o.err;
    EXPECT_EQ(o.out, "");
  }
  EXPECT_TRUE(srv.Requests().empty());
}

const char kPurgeWould[] =
    "Would purge 1 version(s), 1 history entry(s), 1 history query record(s), 1 history URL record(s), 1 crawl "
    "job(s), and 1 crawl URL record(s)\n";
// 11 is the preview's 1 plus the 10 that the fake server adds for a real purge.
const char kPurgePurged[] =
    "Purged 11 version(s), 11 history entry(s), 11 history query record(s), 11 history URL record(s), 11 crawl "
    "job(s), and 11 crawl URL record(s)\n";
// The tests pass 10:00:00+02:00, and the question shows the same instant in UTC, two hours less on
// the clock.
const char kPurgeQuestion[] = "Permanently purge these records across all users before 2024-03-07T08:00:00Z? [y/N] ";

TEST(PurgeCommand, PreviewPromptAndPurge) {
  testcli::Sandbox box;
  MaintenanceFakeServer srv({{"/api/purge", MaintenanceJSON(PurgeCounts(1))}});
  const std::vector<std::string> base = {"-u",        srv.URL(),      "purge",    "--versions",
                                         "--history", "--crawl-jobs", "--before", "2024-03-07T10:00:00+02:00"};
  // Works on a copy of `base`, so the extra flags of one run don't reach the next.
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };

  // With --dry the waiting "y" is never asked for: the error stream stays empty and a single
  // request arrives.
  const testcli::Outcome dry = box.Run(with({"--dry"}), "y\n");
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, kPurgeWould);
  EXPECT_EQ(dry.err, "");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The exact body pins the key order and the cutoff converted to UTC.
  EXPECT_EQ(reqs[0].body,
            "{\"before\":\"2024-03-07T08:00:00Z\",\"versions\":true,\"history\":true,\"crawl_jobs\":true,\"dry_run\":"
            "true}");

  struct Answer {
    std::string input;
    bool purges;
  };
  // Case and surrounding blanks don't matter, but the word must be whole, so "yep" refuses. The
  // empty string stands for input that ends at once, and counts as a no, like an empty line.
  for (const Answer& a : {Answer{"Yes\n", true}, Answer{" y\n", true}, Answer{"no\n", false}, Answer{"\n", false},
                          Answer{"", false}, Answer{"yep\n", false}}) {
    // The server's list spans all the runs, so each answer is judged by its growth: two requests
    // for preview and purge, one when the purge is cancelled. Cancelling still exits with 0.
    const std::size_t before = srv.Requests().size();
    const testcli::Outcome o = box.Run(with({}), a.input);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, std::string(kPurgeWould) + (a.purges ? kPurgePurged : "")) << a.input;
    EXPECT_EQ(o.err, std::string(kPurgeQuestion) + (a.purges ? "" : "Purge cancelled\n")) << a.input;
    EXPECT_EQ(srv.Requests().size(), before + (a.purges ? 2 : 1)) << a.input;
  }
  // By now there are 9 requests: the dry run, six previews and two purges. A real purge leaves the
  // flag out of its body instead of sending false, so those are told apart by its absence. The
  // --yes run below would add a third, so the count is taken before it.
  reqs = srv.Requests();
  EXPECT_EQ(
      std::count_if(reqs.begin(), reqs.end(), [](const ServerRequest& r) { return !testcli::Has(r.body, "dry_run"); }),
      2);  // the two accepted purges

  // No input is supplied and the error stream stays empty: --yes skips the question, not the
  // preview, whose counts are still printed first.
  const testcli::Outcome yes = box.Run(with({"--yes"}));
  ASSERT_EQ(yes.status, 0) << yes.err;
  EXPECT_EQ(yes.out, std::string(kPurgeWould) + kPurgePurged);
  EXPECT_EQ(yes.err, "");

  // Nothing to purge: only the preview, no question.
  MaintenanceFakeServer empty({{"/api/purge", MaintenanceJSON(PurgeCounts(0))}});
  // The "y" would approve a purge if the question came up. All six counts being zero ends the
  // command after the preview, with success.
  const testcli::Outcome nothing = box.Run({"-u", empty.URL(), "purge", "--history", "--before", "2024-01-01"}, "y\n");
  ASSERT_EQ(nothing.status, 0) << nothing.err;
  EXPECT_EQ(nothing.out,
            "Would purge 0 version(s), 0 history entry(s), 0 history query record(s), 0 history URL record(s), 0 "
            "crawl job(s), and 0 crawl URL record(s)\n");
  EXPECT_EQ(nothing.err, "");
  EXPECT_EQ(empty.Requests().size(), 1u);

  // The refusal already hits the preview, so the error names that step. Usage printing is off by
  // then, because the flags themselves were accepted.
  MaintenanceFakeServer failing({{"/api/purge", Reply(403, "text/plain", "")}});
  const testcli::Outcome denied = box.Run({"-u", failing.URL(), "purge", "--history", "--before", "2024-01-01"});
  EXPECT_EQ(denied.status, 1);
  EXPECT_TRUE(denied.err.starts_with("Error: failed to preview purge: access denied: ")) << denied.err;
  EXPECT_FALSE(testcli::Has(denied.err, "Usage:")) << denied.err;
}

}  // namespace
}  // namespace vesko::cmd
