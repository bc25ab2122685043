/*
 * Checks purging against a real store, with rows placed just before, at or after a cutoff. Most
 * store tests run the same request first as a dry run and then for real, and compare the counts
 * with the rows left in the tables. The fixture moves the package clock to give rows their age, so
 * the order of At calls and inserts decides what is old. Request validation is tested separately
 * without a store.
 */
#include "server/model/purge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/model/crawl.h"
#include "server/model/history.h"
#include "server/model/test_support.h"

namespace vesko::server::model {
namespace {

using namespace std::chrono_literals;
using testing::StoreTest;

class PurgeTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Whole seconds leave no fraction to be rounded in storage, so a row written exactly at
    // cutoff_ compares as equal. A day back also keeps cutoff_ + 1h in the past.
    cutoff_ = std::chrono::floor<std::chrono::seconds>(Now()) - 24h;
  }
  // Holds the clock still for everything written afterwards, until the next At call or TearDown.
  void At(TimePoint t) {
    SetClockForTesting([t] { return t; });
  }
  // Selects no group, so a test must switch one on before the request is valid.
  PurgeRequest Request() {
    PurgeRequest r;
    r.Before = cutoff_;
    return r;
  }
  // A failed purge marks the test as failed but doesn't stop it; the result is returned either
  // way.
  PurgeResult Run(const PurgeRequest& r) {
    auto out = Purge(CancelToken(), r);
    EXPECT_TRUE(out.status) << out.status.error().text();
    return out.result;
  }
  std::int64_t Rows(const char* table) { return QueryInt(std::string("SELECT count(*) FROM ") + table); }

  TimePoint cutoff_;
};

TEST(PurgeRequestTest, Validate) {
  PurgeRequest r;
  r.DryRun = true;
  r.Before = Now() - 1s;
  // The time is valid here, so the error can only come from the missing selection.
  EXPECT_EQ(r.Validate().error().text(), "select versions, history, or crawl_jobs to purge");
  r.History = true;
  EXPECT_TRUE(r.Validate());
  r.Before = Now() + 1min;
  EXPECT_EQ(r.Validate().error().text(), "before must be a nonzero timestamp in the past");
  r.Before = kZeroTime;
  EXPECT_EQ(r.Validate().error().text(), "before must be a nonzero timestamp in the past");
}

TEST_P(PurgeTest, InvalidRequestKeepsDryRun) {
  PurgeRequest r = Request();
  r.DryRun = true;
  // Fails because no group is selected.
  auto out = Purge(CancelToken(), r);
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(out.result.DryRun);
}

TEST_P(PurgeTest, VersionsStrictlyBeforeCutoff) {
  // One row on each side of the cutoff and one exactly on it: only 'a' qualifies, so three rows
  // become two.
  Exec("INSERT INTO document_versions (created_at, url, user_id) VALUES (?, 'a', 0), (?, 'b', 0), (?, 'c', 0)",
       {cutoff_ - 1s, cutoff_, cutoff_ + 1s});
  PurgeRequest r = Request();
  r.Versions = true;
  r.DryRun = true;
  PurgeResult dry = Run(r);
  EXPECT_TRUE(dry.DryRun);
  EXPECT_EQ(dry.Versions, 1);
  EXPECT_EQ(Rows("document_versions"), 3);
  r.DryRun = false;
  EXPECT_EQ(Run(r).Versions, 1);
  EXPECT_EQ(Rows("document_versions"), 2);
}

TEST_P(PurgeTest, HistoryKeepsWhatIsReferenced) {
  At(cutoff_ - 1h);
  ASSERT_TRUE(UpdateHistory(1, "old", "https://old/", "T"));             // removed with its query and URL
  // Query, URL and entry are all older than the cutoff. The pinned entry stays, and its reference
  // keeps the other two.
  ASSERT_TRUE(SetHistoryPinned(1, "pinned", "https://pin/", "", true));  // stays, however old
  ASSERT_TRUE(UpdateHistory(1, "mixed", "https://m1/", "T"));
  ASSERT_TRUE(GetOrCreateHistory(1, "lonely"));  // old query without links
  ASSERT_TRUE(GetOrCreateLink("https://orphan/", "T"));
  At(cutoff_ + 1h);
  ASSERT_TRUE(UpdateHistory(1, "mixed", "https://m2/", "T"));  // keeps "mixed"

  PurgeRequest r = Request();
  r.History = true;
  r.DryRun = true;
  const PurgeResult dry = Run(r);
  // The dry run left all four entries in place: old, pinned, mixed/m1 and mixed/m2.
  EXPECT_EQ(Rows("history_links"), 4);
  const PurgeResult real = [&] {
    r.DryRun = false;
    return Run(r);
  }();
  // The same numbers must hold in both modes, although the dry run counts queries and URLs while
  // the doomed entries still refer to them.
  for (const PurgeResult& res : {dry, real}) {
    EXPECT_EQ(res.HistoryEntries, 2);  // old, mixed/m1
    EXPECT_EQ(res.HistoryQueries, 2);  // old, lonely
    EXPECT_EQ(res.HistoryURLs, 3);     // old, m1, orphan
  }
  EXPECT_EQ(GetURLsByQuery(1, "pinned")->size(), 1u);
  EXPECT_EQ(GetURLsByQuery(1, "mixed")->size(), 1u);
  EXPECT_EQ(Rows("histories"), 2);
  EXPECT_EQ(Rows("links"), 2);
}

TEST_P(PurgeTest, CrawlJobsInBatches) {
  At(cutoff_ - 1h);
  std::vector<std::string> ids;
  // 450 jobs need two full batches of 200 and one of 50. They can share one URL because the unique
  // index covers the job and URL together.
  for (int i = 0; i < 450; ++i) {
    const std::string id = "job-" + std::to_string(1000 + i);
    ASSERT_TRUE(CreateCrawlJob(id, "s", "{}", ""));
    ASSERT_TRUE(UpdateCrawlJobStatus(id, "completed"));
    ASSERT_TRUE(InsertCrawlURLDone(id, "https://x/", 0));
  }
  ASSERT_TRUE(CreateCrawlJob("busy", "s", "{}", ""));
  ASSERT_TRUE(UpdateCrawlJobStatus("busy", "completed"));
  // A pending URL keeps this job although it is completed and old.
  ASSERT_TRUE(InsertCrawlURLIfNotExists("busy", "https://pending/", 0));
  ASSERT_TRUE(CreateCrawlJob("running", "s", "{}", ""));
  At(cutoff_ + 1h);
  ASSERT_TRUE(CreateCrawlJob("recent", "s", "{}", ""));
  ASSERT_TRUE(UpdateCrawlJobStatus("recent", "completed"));

  PurgeRequest r = Request();
  r.CrawlJobs = true;
  r.DryRun = true;
  const PurgeResult dry = Run(r);
  EXPECT_EQ(dry.CrawlJobs, 450);
  EXPECT_EQ(dry.CrawlURLs, 450);
  // The 450 removable jobs plus busy, running and recent.
  EXPECT_EQ(Rows("crawl_jobs"), 453);
  r.DryRun = false;
  const PurgeResult real = Run(r);
  EXPECT_EQ(real.CrawlJobs, 450);
  EXPECT_EQ(real.CrawlURLs, 450);
  EXPECT_EQ(Rows("crawl_jobs"), 3);
  // What remains is the pending URL of "busy".
  EXPECT_EQ(Rows("crawl_urls"), 1);
}

TEST_P(PurgeTest, CancelledPurgeRemovesNothing) {
  Exec("INSERT INTO document_versions (created_at, url, user_id) VALUES (?, 'a', 0)", {cutoff_ - 1s});
  CancelSource src;
  // Cancelled before the call, so this covers the early check in Purge rather than a cancellation
  // halfway through.
  src.Cancel();
  PurgeRequest r = Request();
  r.Versions = true;
  auto out = Purge(src.token(), r);
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(out.status.error().Is(ErrCanceled));
  EXPECT_EQ(out.result.Versions, 0);
  EXPECT_EQ(Rows("document_versions"), 1);
}

VESKO_STORE_TEST_SUITE(PurgeTest);

}  // namespace
}  // namespace vesko::server::model
