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

}  // namespace
}  // namespace vesko::server::types
