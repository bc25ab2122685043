#include "server/crawler/persistent.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/eventually.h"
#include "server/crawler/test_util.h"
#include "server/model/crawl.h"
#include "server/model/test_support.h"

namespace vesko::server::crawler {
namespace {

using ::testing::ElementsAre;
using platform::http::testing::Redirect;
using platform::http::testing::Reply;
using platform::http::testing::Server;
using platform::http::testing::ServerRequest;
using testing::Page;

class PersistentTest : public model::testing::StoreTest {
 protected:
  // "path|status|depth|error|code" per row in queue order, the server's
  // address cut off.
  std::vector<std::string> Rows(const std::string& job, const Server& srv) {
    std::vector<std::string> out;
    const std::string prefix = srv.URL("");
    auto st = db_->Query("SELECT url, status, depth, error, error_code FROM crawl_urls WHERE job_id = ? ORDER BY id",
                         {job}, [&](const platform::sql::Row& r) {
                           std::string url(r.Text(0));
                           if (url.starts_with(prefix)) url = url.substr(prefix.size());
                           out.push_back(url + "|" + std::string(r.Text(1)) + "|" + std::to_string(r.Int(2)) + "|" +
                                         std::string(r.Text(3)) + "|" + std::to_string(r.Int(4)));
                           return Ok();
                         });
    EXPECT_TRUE(st) << st.error().text();
    return out;
  }
  std::string JobStatus(const std::string& job) {
    auto j = model::GetCrawlJob(job);
    EXPECT_TRUE(j && *j);
    return j && *j ? (*j)->status : "";
  }
  std::unique_ptr<PersistentCrawler> Crawler(const std::string& job, std::shared_ptr<RobotsCache> robots = nullptr) {
    auto c = NewPersistent({}, job, std::move(robots));
    EXPECT_TRUE(c) << c.error().text();
    return std::move(*c);
  }
  static std::shared_ptr<Validator> Rules(std::int64_t depth, std::int64_t links, bool no_depth = false) {
    ValidatorRules r;
    r.MaxDepth = depth;
    r.MaxLinks = links;
    r.NoDepth = no_depth;
    return *NewValidator(r);
  }
  static Status Accept(document::Document&) { return Ok(); }
};

TEST_P(PersistentTest, RecordsEveryFate) {
  Server srv([](const ServerRequest& r) {
    const std::string p = r.Path();
    if (p == "/robots.txt") return Reply(200, "text/plain", "User-agent: *\nDisallow: /private\n");
    if (p == "/") {
      return Reply(200, "text/html", Page({"/a", "/a", "/missing", "/private/x", "/redir", "/refuse", "/b#frag"}));
    }
    if (p == "/a") return Reply(200, "text/html", Page({"/a/deep", "/"}));
    if (p == "/redir") return Redirect(302, "/target#t");
    if (p == "/target" || p == "/refuse" || p == "/b") return Reply(200, "text/html", "<p>page</p>");
    return Reply(404, "text/html", "missing");
  });
  ASSERT_TRUE(model::CreateCrawlJob("job", srv.URL("/"), "{}", ""));
  auto robots = NewRobotsCacheWithProxy("", "");
  ASSERT_TRUE(robots);
  std::vector<std::string> seen;
  auto c = Crawler("job", *robots);
  auto v = Rules(1, 0);
  auto st = c->Crawl({}, srv.URL("/"), *v, [&](document::Document& doc) -> Status {
    seen.push_back(doc.URL);
    EXPECT_FALSE(doc.HTML.empty());
    if (doc.URL.ends_with("/refuse")) return Fail(Error("url skipped by rules", "406"));
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(JobStatus("job"), "completed");
  EXPECT_THAT(Rows("job", srv), ElementsAre("/|done|0||0", "/a|done|1||0", "/missing|failed|1|unexpected status 404|0",
                                            "/private/x|skipped|1|robots.txt|0", "/redir|done|1||0",
                                            "/refuse|failed|1|url skipped by rules|406", "/b|done|1||0",
                                            "/a/deep|skipped|2||0", "/target|done|1||0"));
  EXPECT_THAT(seen, ElementsAre(srv.URL("/"), srv.URL("/a"), srv.URL("/target#t"), srv.URL("/refuse"), srv.URL("/b")));
  EXPECT_TRUE(c->Close());
}

TEST_P(PersistentTest, LinkLimitInterruptsAndResumeStopsAtOnce) {
  std::vector<std::string> links;
  for (int i = 1; i <= 8; ++i) links.push_back("/p" + std::to_string(i));
  Server srv(testing::Site({{"/", Page(links)}, {"/p1", ""}, {"/p2", ""}, {"/p3", ""}, {"/p4", ""}}));
  ASSERT_TRUE(model::CreateCrawlJob("j", srv.URL("/"), "{}", ""));
  auto c = Crawler("j");
  ASSERT_TRUE(c->Crawl({}, srv.URL("/"), *Rules(0, 5), Accept));
  EXPECT_EQ(JobStatus("j"), "interrupted");
  EXPECT_THAT(Rows("j", srv), ElementsAre("/|done|0||0", "/p1|done|1||0", "/p2|done|1||0", "/p3|done|1||0",
                                          "/p4|done|1||0", "/p5|pending|1||0", "/p6|pending|1||0", "/p7|pending|1||0",
                                          "/p8|pending|1||0"));
  const std::size_t requests = srv.Requests().size();
  auto resumed = Rules(0, 5);
  resumed->SetVisited(*model::CountCrawlURLsByStatus("j", "done") + *model::CountCrawlURLsByStatus("j", "failed"));
  ASSERT_TRUE(c->Crawl({}, srv.URL("/"), *resumed, Accept));
  EXPECT_EQ(JobStatus("j"), "interrupted");
  EXPECT_EQ(srv.Requests().size(), requests);
  EXPECT_EQ(*model::CountCrawlURLsByStatus("j", "pending"), 4);
}

TEST_P(PersistentTest, NoDepthFetchesOnlyListedURLs) {
  Server srv(testing::Site({{"/one", Page({"/elsewhere"})}, {"/two", Page({"/more"})}}));
  auto job = model::CreateNamedCrawlJobWithURLs("list", srv.URL("/one"), R"({"NoDepth":true})", "",
                                                {srv.URL("/one"), srv.URL("/two")});
  ASSERT_TRUE(job) << job.error().text();
  auto c = Crawler(*job);
  ASSERT_TRUE(c->Crawl({}, srv.URL("/one"), *Rules(0, 0, true), Accept));
  EXPECT_EQ(JobStatus(*job), "completed");
  EXPECT_THAT(Rows(*job, srv), ElementsAre("/one|done|0||0", "/two|done|0||0"));
  EXPECT_THAT(srv.Targets(), ElementsAre("/one", "/two"));
}

TEST_P(PersistentTest, CancelDuringFetchRequeuesAndRerunCompletes) {
  std::atomic<bool> hold{true};
  std::atomic<bool> arrived{false};
  Server srv([&](const ServerRequest& r) {
    if (r.Path() == "/") return Reply(200, "text/html", Page({"/slow", "/c"}));
    if (r.Path() == "/slow" && hold) {
      arrived = true;
      vesko::testing::Eventually([&] { return !hold; });  // held until the test has cancelled
    }
    return Reply(200, "text/html", "<p>x</p>");
  });
  ASSERT_TRUE(model::CreateCrawlJob("j", srv.URL("/"), "{}", ""));
  auto c = Crawler("j");
  CancelSource src;
  Status result = Ok();
  std::thread run([&] { result = c->Crawl(src.token(), srv.URL("/"), *Rules(0, 0), Accept); });
  EXPECT_TRUE(vesko::testing::Eventually([&] { return arrived.load(); }));
  src.Cancel();
  run.join();
  hold = false;
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(JobStatus("j"), "interrupted");
  EXPECT_THAT(Rows("j", srv), ElementsAre("/|done|0||0", "/slow|pending|1||0", "/c|pending|1||0"));

  ASSERT_TRUE(c->Crawl({}, srv.URL("/"), *Rules(0, 0), Accept));
  EXPECT_EQ(JobStatus("j"), "completed");
  EXPECT_THAT(Rows("j", srv), ElementsAre("/|done|0||0", "/slow|done|1||0", "/c|done|1||0"));
}

TEST_P(PersistentTest, CancelInCallbackRequeues) {
  Server srv(testing::Site({{"/", Page({})}}));
  ASSERT_TRUE(model::CreateCrawlJob("j", srv.URL("/"), "{}", ""));
  CancelSource src;
  auto c = Crawler("j");
  ASSERT_TRUE(c->Crawl(src.token(), srv.URL("/"), *Rules(0, 0), [&](document::Document&) -> Status {
    src.Cancel();
    return Fail("submit: context canceled");
  }));
  EXPECT_EQ(JobStatus("j"), "interrupted");
  EXPECT_THAT(Rows("j", srv), ElementsAre("/|pending|0||0"));
}

TEST_P(PersistentTest, SkipCheckerSkipsAreRecorded) {
  Server srv(testing::Site({{"/", Page({"/known", "/new"})}, {"/known", ""}, {"/new", ""}}));
  ASSERT_TRUE(model::CreateCrawlJob("j", srv.URL("/"), "{}", ""));
  auto c = NewPersistent({}, "j", nullptr, {WithSkipURLChecker([&](std::string_view url) -> Result<bool> {
                           return url == srv.URL("/known");
                         })});
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Crawl({}, srv.URL("/"), *Rules(0, 0), Accept));
  EXPECT_THAT(Rows("j", srv), ElementsAre("/|done|0||0", "/known|skipped|1|prefetch skip|0", "/new|done|1||0"));
}

TEST_P(PersistentTest, KilledRunIsRecoveredFirst) {
  Server srv(testing::Site({{"/", Page({})}}));
  ASSERT_TRUE(model::CreateCrawlJob("j", srv.URL("/"), "{}", ""));
  ASSERT_TRUE(model::InsertCrawlURLIfNotExists("j", srv.URL("/"), 0));
  auto row = model::NextPendingCrawlURL("j");
  ASSERT_TRUE(row && *row);
  ASSERT_TRUE(model::UpdateCrawlURLStatus((*row)->id, "in_progress", ""));
  ASSERT_TRUE(Crawler("j")->Crawl({}, srv.URL("/"), *Rules(0, 0), Accept));
  EXPECT_EQ(JobStatus("j"), "completed");
  EXPECT_THAT(Rows("j", srv), ElementsAre("/|done|0||0"));
}

TEST_P(PersistentTest, FinishedStartEndsAtOnceAndOtherSchemesFail) {
  Server srv(testing::Site({{"/", Page({})}}));
  ASSERT_TRUE(model::CreateCrawlJob("done", srv.URL("/"), "{}", ""));
  ASSERT_TRUE(model::InsertCrawlURLDone("done", srv.URL("/"), 0));
  ASSERT_TRUE(Crawler("done")->Crawl({}, srv.URL("/"), *Rules(0, 0), Accept));
  EXPECT_EQ(JobStatus("done"), "completed");
  EXPECT_TRUE(srv.Requests().empty());

  ASSERT_TRUE(model::CreateCrawlJob("file", "file:///etc/passwd", "{}", ""));
  ASSERT_TRUE(Crawler("file")->Crawl({}, "file:///etc/passwd", *Rules(0, 0), Accept));
  EXPECT_EQ(JobStatus("file"), "completed");
  EXPECT_THAT(Rows("file", srv), ElementsAre(R"(file:///etc/passwd|failed|0|unsupported URL scheme "file"|0)"));
}

VESKO_STORE_TEST_SUITE(PersistentTest);

}  // namespace
}  // namespace vesko::server::crawler
