// The record writers of the `crawl` commands over a SQLite store.
#include "cmd/crawl_commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "base/testing/temp_dir.h"
#include "server/model/db.h"

namespace vesko::cmd {
namespace {

namespace model = ::vesko::server::model;

// The writers take no database handle, so each test opens a store in a SQLite file of its own
// before it calls them. Job ids such as "j1" can then be used without regard to other tests.
class CrawlWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model::Settings s;
    s.kind = model::DatabaseKind::kSQLite;
    s.target = (dir_ / "db.sqlite3").string();
    ASSERT_TRUE(model::Init(s));
  }
  // Runs before the fixture's members are destroyed, so the reset comes while the directory of the
  // database file still exists.
  void TearDown() override { model::ResetDB(); }

  vesko::testing::TempDir dir_;
};

TEST_F(CrawlWriterTest, DamagedRulesAreShownAsStored) {
  ASSERT_TRUE(model::CreateCrawlJob("j1", "http://x.test/", "{\"MaxDepth\": oops", "lbl"));
  // This one row is where the pending count of 1 in both output forms comes from.
  ASSERT_TRUE(model::InsertCrawlURLIfNotExists("j1", "http://x.test/", 0));
  auto job = LoadCrawlJob("j1");
  ASSERT_TRUE(job) << job.error().text();
  std::ostringstream out;
  ASSERT_TRUE(WriteCrawlJobs(out, "text", {*job}, true, false));
  const std::string text = out.str();
  // Only the start and the end of the text are compared; the lines between the label and the blank
  // line before STATE are left open.
  EXPECT_TRUE(text.starts_with("CRAWL JOB\nid: j1\nstatus: unfinished\nstart_url: http://x.test/\nlabel: lbl\n"))
      << text;
  EXPECT_TRUE(text.ends_with("\n\nSTATE\npending: 1\nin_progress: 0\ndone: 0\nfailed: 0\nskipped: 0\n\n"
                             "RULES\n{\"MaxDepth\": oops\n"))
      << text;

  std::ostringstream js;
  ASSERT_TRUE(WriteCrawlJobs(js, "json", {*job}, true, false));
  const nlohmann::json parsed = nlohmann::json::parse(js.str());
  // In JSON the broken rules become a plain string value, so the output as a whole still parses.
  EXPECT_EQ(parsed[0]["rules"], "{\"MaxDepth\": oops");
  EXPECT_EQ(parsed[0]["status"], "unfinished");
  EXPECT_EQ(parsed[0]["pending"], 1);

  ASSERT_TRUE(model::UpdateCrawlJobStatus("j1", "interrupted"));
  ASSERT_TRUE(model::CreateCrawlJob("j2", "http://y.test/", R"({"MaxDepth":2,"AllowedPatterns":["a<b"]})", ""));
  auto j2 = LoadCrawlJob("j2");
  ASSERT_TRUE(j2);
  std::ostringstream rules;
  ASSERT_TRUE(WriteCrawlJobs(rules, "text", {*j2}, true, false));
  EXPECT_TRUE(rules.str().ends_with("RULES\n{\n  \"MaxDepth\": 2,\n  \"MaxLinks\": 0,\n  \"AllowedDomains\": null,\n"
                                    "  \"ExcludeDomains\": null,\n  \"AllowedPatterns\": [\n    \"a\\u003cb\"\n  ],\n"
                                    "  \"ExcludePatterns\": null,\n  \"NoDepth\": false\n}\n"))
      << rules.str();
}

TEST_F(CrawlWriterTest, ErrorsKeepOneLinePerURL) {
  ASSERT_TRUE(model::CreateCrawlJob("j", "http://x.test/", "{}", ""));
  ASSERT_TRUE(model::BulkInsertCrawlURLs("j", {"http://x.test/a", "http://x.test/b", "http://x.test/c"}, 1));
  // The newline, the tab and the carriage return each become one space in the text form, which
  // leaves "first second third " with a space at its end. The CSV form keeps the characters and
  // quotes the field.
  ASSERT_TRUE(model::MarkCrawlURLFailed("j", "http://x.test/a", 0, "first\nsecond\tthird\r"));
  ASSERT_TRUE(model::MarkCrawlURLFailed("j", "http://x.test/c", 502, "server error (502)"));
  std::ostringstream out;
  ASSERT_TRUE(WriteCrawlJobErrors(out, "text", "j"));
  EXPECT_EQ(out.str(), "0\thttp://x.test/a\tfirst second third \n502\thttp://x.test/c\tserver error (502)\n");
  std::ostringstream csv;
  ASSERT_TRUE(WriteCrawlJobErrors(csv, "csv", "j"));
  EXPECT_EQ(csv.str(),
            "error_code,url,error\n0,http://x.test/a,\"first\nsecond\tthird\r\"\n502,http://x.test/c,server error "
            "(502)\n");

  std::ostringstream urls;
  // Marking a and c as failed does not move them: the rows still come out as a, b, c, the order
  // they were inserted in.
  ASSERT_TRUE(WriteCrawlJobURLs(urls, "jsonl", "j", "", false));
  EXPECT_EQ(urls.str(),
            "{\"depth\":1,\"status\":\"failed\",\"url\":\"http://x.test/a\"}\n"
            "{\"depth\":1,\"status\":\"pending\",\"url\":\"http://x.test/b\"}\n"
            "{\"depth\":1,\"status\":\"failed\",\"url\":\"http://x.test/c\"}\n");
  std::ostringstream count;
  // The count is written in the chosen format too, so CSV puts the column name "count" above the
  // 2.
  ASSERT_TRUE(WriteCrawlJobURLs(count, "csv", "j", "failed", true));
  EXPECT_EQ(count.str(), "count\n2\n");
}

}  // namespace
}  // namespace vesko::cmd
