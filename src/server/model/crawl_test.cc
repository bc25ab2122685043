/*
 * Exercises crawl jobs and their URL queues through the public functions, plus the internal bulk
 * insert for its statement count. The parameterized tests share a fixture whose helper flattens a
 * queue into strings, so one comparison checks order, status and depth together. Two of them
 * create a job "j" and job ids are unique, so a test must start with a store that lacks its ids.
 * Within a test the steps build on each other: later expectations count rows that earlier calls
 * queued or moved.
 */
#include "server/model/crawl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/model/test_support.h"

namespace vesko::server::model {
namespace {

using testing::StoreTest;

class CrawlTest : public StoreTest {
 protected:
  // Renders each visited row as "url|status|depth", in queue order. An empty `status` selects rows
  // of every status.
  std::vector<std::string> Walk(const std::string& job, const std::string& status) {
    std::vector<std::string> out;
    auto st = ForEachCrawlURLByStatus(job, status, [&](std::string_view s, std::int64_t depth, std::string_view url) {
      out.push_back(std::string(url) + "|" + std::string(s) + "|" + std::to_string(depth));
      return Ok();
    });
    // EXPECT rather than ASSERT, because a fatal assertion needs a void function; after a failed
    // walk the rows gathered so far are still returned.
    EXPECT_TRUE(st) << st.error().text();
    return out;
  }
};

TEST(CrawlJobIDTest, EightHexDigits) {
  auto a = GenerateCrawlJobID();
  auto b = GenerateCrawlJobID();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), 8u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
}

TEST_P(CrawlTest, JobsLifeCycle) {
  ASSERT_TRUE(CreateCrawlJob("j1", "https://start/", R"({"max_depth":2})", "docs"));
  EXPECT_FALSE(CreateCrawlJob("j1", "https://other/", "{}", "")) << "ids are unique";
  auto job = GetCrawlJob("j1");
  ASSERT_TRUE(job && *job);
  EXPECT_EQ((*job)->status, "running");
  EXPECT_EQ((*job)->validator_rules, R"({"max_depth":2})");
  EXPECT_EQ((*job)->label, "docs");
  ASSERT_TRUE(UpdateCrawlJobStatus("j1", "completed"));
  EXPECT_EQ((*GetCrawlJob("j1"))->status, "completed");
  // Updating an unknown id succeeds but must not create the job, which the next line checks.
  ASSERT_TRUE(UpdateCrawlJobStatus("absent", "completed"));
  EXPECT_FALSE(*GetCrawlJob("absent"));

  // Moves the store's clock an hour ahead so that "j2" is clearly newer than "j1"; two creations
  // in quick succession could otherwise get times too close to order reliably.
  SetClockForTesting([] { return Now() + std::chrono::hours(1); });
  ASSERT_TRUE(CreateCrawlJob("j2", "https://b/", "{}", ""));
  auto jobs = ListCrawlJobs();
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[0].id, "j2") << "newest first";

  // Gives "j1" a queued URL first, so that the count of 0 after the delete proves the queue went
  // with the job.
  ASSERT_TRUE(InsertCrawlURLIfNotExists("j1", "https://start/", 0));
  ASSERT_TRUE(DeleteCrawlJob("j1"));
  EXPECT_FALSE(*GetCrawlJob("j1"));
  EXPECT_EQ(*CountCrawlURLs("j1"), 0);
  ASSERT_TRUE(DeleteCrawlJob("absent"));
}

TEST_P(CrawlTest, NamedJobsFindAFreeID) {
  ASSERT_TRUE(CreateCrawlJob("N", "s", "{}", ""));
  ASSERT_TRUE(CreateCrawlJob("N-2", "s", "{}", ""));
  auto id = CreateNamedCrawlJobWithURLs("N", "https://s/", "{}", "l", {"https://a/", "https://b/", "https://a/"});
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "N-3");
  EXPECT_THAT(Walk("N-3", ""), ::testing::ElementsAre("https://a/|pending|0", "https://b/|pending|0"));

  auto none = CreateNamedCrawlJobWithURLs("M", "https://s/", "{}", "l", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "crawl job requires at least one URL");
  // The refused call must leave no job row behind.
  EXPECT_FALSE(*GetCrawlJob("M"));
}

TEST_P(CrawlTest, BulkInsertsIn500RowStatements) {
  ASSERT_TRUE(CreateCrawlJob("j", "s", "{}", ""));
  std::vector<std::string> urls;
  // 1201 URLs fill two statements of 500 rows and a third of 201, which gives the 3 expected
  // below.
  for (int i = 0; i < 1201; ++i) urls.push_back("https://x/" + std::to_string(i));
  auto statements = internal::InsertCrawlURLs(*db_, nullptr, "j", urls, 1);
  ASSERT_TRUE(statements) << statements.error().text();
  EXPECT_EQ(*statements, 3);
  EXPECT_EQ(*CountCrawlURLs("j"), 1201);
  // Already queued and repeated URLs are dropped.
  ASSERT_TRUE(BulkInsertCrawlURLs("j", {"https://x/0", "https://new/", "https://new/"}, 2));
  // Of the three URLs passed, one was already queued and one repeats, so the count grows by one,
  // from 1201 to 1202.
  EXPECT_EQ(*CountCrawlURLs("j"), 1202);
  EXPECT_EQ(*CountCrawlURLsByStatus("j", "pending"), 1202);
  ASSERT_TRUE(BulkInsertCrawlURLs("j", {}, 0));
}

TEST_P(CrawlTest, QueueWalk) {
  ASSERT_TRUE(CreateCrawlJob("j", "s", "{}", ""));
  ASSERT_TRUE(BulkInsertCrawlURLs("j", {"https://a/", "https://b/", "https://c/"}, 0));
  ASSERT_TRUE(InsertCrawlURLIfNotExists("j", "https://a/", 5));
  auto next = NextPendingCrawlURL("j");
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->url, "https://a/");
  EXPECT_EQ((*next)->depth, 0);
  ASSERT_TRUE(UpdateCrawlURLStatus((*next)->id, "in_progress", ""));
  EXPECT_EQ((*NextPendingCrawlURL("j"))->url, "https://b/");
  ASSERT_TRUE(MarkCrawlURLFailed("j", "https://b/", 404, "not found"));
  // Marking an unqueued URL as failed succeeds without adding a row; the walk below does not list
  // it.
  ASSERT_TRUE(MarkCrawlURLFailed("j", "https://absent/", 500, "x"));
  ASSERT_TRUE(InsertCrawlURLDone("j", "https://c/", 3));
  ASSERT_TRUE(InsertCrawlURLDone("j", "https://final/", 1));
  EXPECT_THAT(Walk("j", ""), ::testing::ElementsAre("https://a/|in_progress|0", "https://b/|failed|0",
                                                    "https://c/|done|0", "https://final/|done|1"));
  auto stats = GetCrawlJobStats("j");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->pending, 0);
  EXPECT_EQ(stats->in_progress, 1);
  EXPECT_EQ(stats->done, 2);
  EXPECT_EQ(stats->failed, 1);
  EXPECT_EQ(stats->skipped, 0);

  std::vector<std::string> failed;
  ASSERT_TRUE(ForEachFailedCrawlURLWithMessage("j", [&](std::int64_t code, std::string_view url, std::string_view msg) {
    failed.push_back(std::to_string(code) + " " + std::string(url) + " " + std::string(msg));
    return Ok();
  }));
  EXPECT_THAT(failed, ::testing::ElementsAre("404 https://b/ not found"));

  ASSERT_TRUE(ResetInProgressCrawlURLs("j"));
  EXPECT_EQ((*NextPendingCrawlURL("j"))->url, "https://a/");
  EXPECT_FALSE(*NextPendingCrawlURL("absent"));

  // A failing function stops the walk at its row.
  int visited = 0;
  auto st = ForEachCrawlURLByStatus("j", "", [&](std::string_view, std::int64_t, std::string_view) -> Status {
    if (++visited == 3) return Fail("stop here");
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "stop here");
  // The queue holds four rows, so 3 shows that the last one was never visited.
  EXPECT_EQ(visited, 3);
}

VESKO_STORE_TEST_SUITE(CrawlTest);

}  // namespace
}  // namespace vesko::server::model
