#include "server/types/types.h"

#include <gtest/gtest.h>

namespace vesko::server::types {
namespace {

using nlohmann::json;

TEST(DocumentChangesTest, Empty) {
  EXPECT_TRUE(DocumentChangesFromJSON(json::object())->Empty());
  auto label = DocumentChangesFromJSON(json::parse(R"({"label":""})"));
  ASSERT_TRUE(label.has_value());
  EXPECT_FALSE(label->Empty());
  EXPECT_EQ(ToJSON(*label), json::parse(R"({"label":""})"));
  auto owner = DocumentChangesFromJSON(json::parse(R"({"user_id":0})"));
  EXPECT_FALSE(owner->Empty());
  EXPECT_FALSE(DocumentChangesFromJSON(json::parse(R"({"user_id":"x"})")).has_value());
}

TEST(UpdateDocumentsTest, Shapes) {
  UpdateDocumentsRequest req;
  req.Query = "site:a";
  req.Changes.Title = "T";
  EXPECT_EQ(ToJSON(req), json::parse(R"({"query":"site:a","changes":{"title":"T"}})"));
  req.DryRun = true;
  auto back = UpdateDocumentsRequestFromJSON(ToJSON(req));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->DryRun);
  EXPECT_EQ(back->Changes.Title, "T");

  UpdateDocumentsResult res{3, 2, 1, 0, {{"u", 1, 2}}};
  EXPECT_EQ(ToJSON(res), json::parse(R"({"matched":3,"updated":2,"unchanged":1,"conflicts":0})"));
}

TEST(DiagnosticCheckTest, RoundTrip) {
  DiagnosticCheck c{"index", "warning", "slow"};
  EXPECT_EQ(ToJSON(c), json::parse(R"({"name":"index","status":"warning","message":"slow"})"));
  EXPECT_EQ(DiagnosticCheckFromJSON(ToJSON(c))->Message, "slow");
}

TEST(DocumentPreviewResponseTest, OptionalMembers) {
  DocumentPreviewResponse p;
  p.Title = "T";
  p.Details.Type = "web";
  const json j = ToJSON(p);
  for (const char* absent : {"meta", "version_id", "version_created_at", "version_count"}) {
    EXPECT_FALSE(j.contains(absent)) << absent;
  }
  EXPECT_TRUE(j.at("details").at("metadata").is_object());

  p.Meta["headline"] = "H";
  p.VersionID = 4;
  p.VersionCount = 2;
  p.VersionCreatedAt = ParseRFC3339("2026-01-02T03:04:05.5Z").value().time;
  const json full = ToJSON(p);
  EXPECT_EQ(full.at("version_created_at"), "2026-01-02T03:04:05.5Z");
  auto back = DocumentPreviewResponseFromJSON(full);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(ToJSON(*back), full);
}

TEST(PurgeRequestTest, Validate) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    PurgeRequest req;
    const char* want;  // empty: valid
  };
  const TimePoint ago = Now() - 1s;
  const Case cases[] = {
      {"nothing selected", {.Before = ago, .DryRun = true}, "select versions, history, or crawl_jobs to purge"},
      {"zero time", {.History = true}, "before must be a nonzero timestamp in the past"},
      {"future", {.Before = Now() + 1s, .History = true}, "before must be a nonzero timestamp in the past"},
      {"history a second ago", {.Before = ago, .History = true}, ""},
      {"crawl jobs dry run", {.Before = ago, .CrawlJobs = true, .DryRun = true}, ""},
  };
  for (const auto& c : cases) {
    auto st = c.req.Validate();
    if (*c.want == '\0') {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().text(), c.want) << c.name;
    }
  }
}

TEST(PurgeRequestTest, JSONLeavesOutFalseChoicesAndRoundTrips) {
  auto before = ParseRFC3339("2026-01-02T03:04:05Z");
  ASSERT_TRUE(before.has_value());
  PurgeRequest req{.Before = before->time, .History = true};
  nlohmann::json j = ToJSON(req);
  EXPECT_EQ(j, nlohmann::json::parse(R"({"before":"2026-01-02T03:04:05Z","history":true})"));
  auto back = PurgeRequestFromJSON(j);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->Before, req.Before);
  EXPECT_TRUE(back->History);
  EXPECT_FALSE(back->Versions || back->CrawlJobs || back->DryRun);

  EXPECT_FALSE(PurgeRequestFromJSON(nlohmann::json::parse(R"({"before":5})")).has_value());
  EXPECT_FALSE(PurgeRequestFromJSON(nlohmann::json::parse(R"({"before":"yesterday"})")).has_value());
  EXPECT_FALSE(PurgeRequestFromJSON(nlohmann::json::parse(R"({"versions":"yes"})")).has_value());
}

TEST(PurgeResultTest, JSONHasEveryCounter) {
  PurgeResult r{.DryRun = true, .Versions = 1, .HistoryEntries = 2, .HistoryQueries = 3,
                .HistoryURLs = 4, .CrawlJobs = 5, .CrawlURLs = 6};
  nlohmann::json j = ToJSON(r);
  EXPECT_EQ(j, nlohmann::json::parse(R"({"dry_run":true,"versions":1,"history_entries":2,"history_queries":3,
                                         "history_urls":4,"crawl_jobs":5,"crawl_urls":6})"));
  auto back = PurgeResultFromJSON(j);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->CrawlURLs, 6);
  EXPECT_EQ(ToJSON(PurgeResult{})["versions"], 0);
}

}  // namespace
}  // namespace vesko::server::types
