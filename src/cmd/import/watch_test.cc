/*
 * Checks the queue on its own with chosen due times, then the retry rule, then the whole command
 * as a child process against a fake server. The process tests synchronise through what can be seen
 * from outside: the adds the server received and the child's log. They wait for one import before
 * they write the next file, so that the order of requests is fixed, and end with an interrupt,
 * after which the exit status and the printed counts are compared.
 */
#include "cmd/import/watch.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <thread>

#include "base/testing/temp_dir.h"
#include "client/client.h"
#include "cmd/cli_run_test.h"
#include "cmd/import/fake_test.h"

namespace vesko::cmd {
namespace {

using importfake::FakeServer;
using WatchClock = FileImportQueue::Clock;

TEST(FileImportQueue, MergesRetriesAndOrder) {
  FileImportQueue q;
  const WatchClock::time_point now = WatchClock::now();
  // Three changes of one file before its turn are one import; a change
  // during the first scan cancels the existence check.
  q.Enqueue("/a", true, now, false);
  q.Enqueue("/a", false, now, false);
  q.Enqueue("/a", true, now, false);
  EXPECT_EQ(q.pending(), 1u);
  auto [work, wait] = q.Next();
  ASSERT_TRUE(work);
  EXPECT_EQ(work->path, "/a");
  EXPECT_FALSE(work->skip);
  EXPECT_LE(wait, WatchClock::duration::zero());
  EXPECT_EQ(q.pending(), 0u);

  // A retry waits its turn and never replaces a pending entry; a change
  // replaces a waiting retry and is due at once.
  q.Enqueue("/b", false, now + std::chrono::hours(2), true);
  q.Enqueue("/c", false, now + std::chrono::hours(1), true);
  auto [later, until] = q.Next();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->path, "/c");
  EXPECT_GT(until, std::chrono::minutes(59));
  // Looking at work that is not due leaves it queued, so both retries are still counted. /c came
  // first although it was queued second, as it is due an hour earlier.
  EXPECT_EQ(q.pending(), 2u);
  q.Enqueue("/b", false, now, false);
  // This retry is dropped because the change above is pending. Had it replaced the change, /b
  // would be due in three hours and the next call would give /c.
  q.Enqueue("/b", true, now + std::chrono::hours(3), true);
  auto [b, b_wait] = q.Next();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->path, "/b");
  EXPECT_LE(b_wait, WatchClock::duration::zero());
  auto [c, c_wait] = q.Next();
  EXPECT_EQ(c->path, "/c");
  EXPECT_GT(c_wait, WatchClock::duration::zero());
  q.Enqueue("/c", false, now, false);
  EXPECT_EQ(q.Next().first->path, "/c");
  // Two stale heap items are left here, /c at one hour and /b at two; Next drops both and reports
  // the idle wait instead of theirs.
  auto [none, idle] = q.Next();
  EXPECT_FALSE(none);
  EXPECT_EQ(idle, kFileWatchIdleWait);
}

TEST(FileImportQueue, RunCountsLastAttempts) {
  FileImportQueue q;
  const WatchClock::time_point now = WatchClock::now();
  for (const char* p : {"/ok", "/skip", "/bad", "/flaky"}) q.Enqueue(p, false, now, false);
  CancelSource stop;
  std::map<std::string, int> attempts;
  const ImportCounts counts = q.Run(
      stop.token(),
      [&](const CancelToken&, const std::string& path, bool) -> Result<bool> {
        const int n = ++attempts[path];
        if (path == "/skip") return true;
        if (path == "/bad") return Fail(client::MakeHTTPError(422, "no").AsError());
        if (path == "/flaky" && n == 1) return Fail(client::MakeHTTPError(503, "busy").AsError());
        // Cancelling from inside the import does not deadlock: Run calls it without holding the
        // queue's mutex, which the cancel callback takes.
        if (path == "/flaky") stop.Cancel();
        return false;
      },
      std::chrono::milliseconds(1));
  EXPECT_EQ(attempts, (std::map<std::string, int>{{"/bad", 1}, {"/flaky", 2}, {"/ok", 1}, {"/skip", 1}}));
  // The flaky file's second attempt ran as the run was stopped: not counted,
  // but its failure stays.
  EXPECT_EQ(counts, (ImportCounts{1, 1, 2}));
}

TEST(RetryableFileImportError, Kinds) {
  EXPECT_TRUE(RetryableFileImportError(client::MakeHTTPError(503, "").AsError()));
  EXPECT_TRUE(RetryableFileImportError(client::MakeHTTPError(429, "").AsError()));
  EXPECT_TRUE(RetryableFileImportError(client::MakeHTTPError(408, "").AsError()));
  EXPECT_FALSE(RetryableFileImportError(client::MakeHTTPError(422, "").AsError()));
  EXPECT_FALSE(RetryableFileImportError(client::MakeHTTPError(413, "").AsError()));
  // Neither this error nor the next has an HTTP status, so the code decides: a missing reply is
  // tried again, an error without a code is final.
  EXPECT_TRUE(RetryableFileImportError(Error("POST x: connection refused", std::string(client::kCodeNoReply))));
  EXPECT_FALSE(RetryableFileImportError(Error("binary file")));
}

// A watch run of the program: started, its log followed, interrupted.
class WatchRun {
 public:
  WatchRun(testcli::Sandbox& box, const std::string& server, const std::string& dir) : box_(box) {
    pid_ = box_.Start({"-u", server, "import", "file", "--source", "testhost", "--watch", dir});
  }
  ~WatchRun() {
    // A failed ASSERT leaves the test before Interrupt, and the child, which runs until stopped,
    // would outlive it. After Interrupt pid_ is -1 and nothing is left to do.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      box_.Wait(pid_);
    }
  }
  // Waits until the log holds `text` (the deadline only bounds a failure).
  bool WaitForLog(std::string_view text, std::size_t times = 1) {
    // At most 600 rounds of 100 ms, about a minute. The log is read anew and counted from its
    // start each time, so `times` is a total over the run and not a number of new lines.
    for (int i = 0; i < 600; ++i) {
      const std::string log = testcli::ReadAll(box_.dir() / "stderr");
      std::size_t n = 0;
      for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
      if (n >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  testcli::Outcome Interrupt() {
    ::kill(pid_, SIGINT);
    testcli::Outcome o = box_.Wait(pid_);
    pid_ = -1;
    return o;
  }

 private:
  testcli::Sandbox& box_;
  pid_t pid_ = -1;
};

std::string WatchTestURL(const testcli::Sandbox& box, const std::string& name) {
  return "remote-file://testhost" + (box.work() / "w" / name).string();
}

TEST(ImportWatch, RetriesMergesAndSkips) {
  FakeServer server;
  testcli::Sandbox box;
  box.Write("work/w/a.txt", "apricots and almonds\n");
  box.Write("work/w/export.json", "[\n{\"url\":\"http://x.test/\",\"type\":0,\"processed\":true}\n]\n");
  box.Write("work/w/arch.7z", "7z");
  box.Write("work/w/page.html",
            "<html><head><link rel=\"canonical\" href=\"http://x.test/page\"><title>P</title></head>"
            "<body><p>page</p></body></html>");
  server.QueueAddStatuses({503});
  WatchRun run(box, server.URL(), "w");
  // Both adds are for a.txt, the 503 and its retry: the other three files are skipped before any
  // add is sent.
  ASSERT_TRUE(server.WaitForAdds(2)) << testcli::ReadAll(box.dir() / "stderr");
  ASSERT_TRUE(run.WaitForLog("Imported file snapshot"));
  std::vector<platform::http::testing::ServerRequest> adds;
  for (const auto& r : server.Requests()) {
    if (r.Path() == "/api/add") adds.push_back(r);
  }
  ASSERT_EQ(adds.size(), 2u);
  // The retry comes after the retry delay.
  EXPECT_GE(adds[1].at - adds[0].at, std::chrono::milliseconds(4500));

  // Three quick writes are one import; the file written after them comes
  // after it.
  for (int i = 0; i < 3; ++i) box.Write("work/w/b.txt", "blackberries " + std::to_string(i) + "\n");
  ASSERT_TRUE(server.WaitForAdds(3));
  box.Write("work/w/marker.txt", "medlars\n");
  ASSERT_TRUE(server.WaitForAdds(4));
  const auto added = server.Added();
  std::vector<std::string> urls;
  for (const auto& a : added) urls.push_back(a.doc["url"].get<std::string>());
  EXPECT_EQ(urls, (std::vector<std::string>{WatchTestURL(box, "a.txt"), WatchTestURL(box, "a.txt"),
                                            WatchTestURL(box, "b.txt"), WatchTestURL(box, "marker.txt")}));
  // The last of the three contents shows that the merged import read the file after the final
  // write.
  EXPECT_EQ(added[2].doc["text"], "blackberries 2\n");
  // Each import is counted once its reply is in.
  ASSERT_TRUE(run.WaitForLog("Imported file snapshot", 3));

  const testcli::Outcome o = run.Interrupt();
  EXPECT_EQ(o.status, 0) << o.err;
  // a.txt, b.txt and marker.txt were imported; the archive, the export and the saved page are the
  // three skipped. The 503 leaves no error, since the successful retry took a.txt off the failed
  // set.
  EXPECT_EQ(o.out, "\xE2\x9C\x93 Imported 3 document(s) (3 skipped)\n");
  EXPECT_TRUE(testcli::Has(o.err, "retry=true")) << o.err;
  for (const char* warning : {"Watch mode skips Vesko exports", "Watch mode skips export archives",
                              "Watch mode skips saved pages with source URLs"}) {
    EXPECT_TRUE(testcli::Has(o.err, warning)) << warning << "\n" << o.err;
  }
}

TEST(ImportWatch, FinalFailureCountsOnce) {
  FakeServer server;
  testcli::Sandbox box;
  box.Write("work/w/c.txt", "cherries\n");
  server.QueueAddStatuses({422});
  WatchRun run(box, server.URL(), "w");
  ASSERT_TRUE(server.WaitForAdds(1));
  ASSERT_TRUE(run.WaitForLog("retry=false"));
  box.Write("work/w/d.txt", "damsons\n");
  ASSERT_TRUE(server.WaitForAdds(2));
  ASSERT_TRUE(run.WaitForLog("Imported file snapshot"));
  const testcli::Outcome o = run.Interrupt();
  // One failed path is enough for status 2, even though d.txt went through afterwards: a 422 is
  // not tried again, so c.txt stays in the failed set until the end.
  EXPECT_EQ(o.status, 2) << o.err;
  EXPECT_EQ(o.out, "\xE2\x9C\x93 Imported 1 document(s) (1 errors)\n");
  EXPECT_TRUE(testcli::Has(o.err, "processing finished with 1 error(s)")) << o.err;
  EXPECT_EQ(server.Added().size(), 2u);
}

}  // namespace
}  // namespace vesko::cmd
