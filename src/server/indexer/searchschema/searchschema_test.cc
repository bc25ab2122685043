/*
 * Checks the search schema tables through their public lookups, so a changed row, alias or bucket
 * name shows up here as a failed expectation. The lookup tests pin single names and values,
 * including the inputs that must find nothing. The last test builds the capabilities, checks the
 * sizes of their lists and compares the serialized JSON byte for byte with a golden file in the
 * source tree, which an environment variable makes it rewrite first.
 */
#include "server/indexer/searchschema/searchschema.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "base/file.h"

namespace vesko::server::indexer::searchschema {
namespace {

TEST(SearchSchema, PresenceField) {
  EXPECT_EQ(PresenceField("title"), "title");
  EXPECT_EQ(PresenceField("visits"), "add_count");
  EXPECT_EQ(PresenceField("add_count"), "add_count");
  EXPECT_EQ(PresenceField("user_id"), "user_id");
  EXPECT_EQ(PresenceField("metadata.author"), "metadata.author");
  // Names that must not resolve: "metadata." lacks a key after the dot, and "Title" differs from
  // "title" only in case, so matching is case-sensitive.
  for (const char* name : {"site", "url_re", "has", "metadata.", "bogus", "Title"}) {
    EXPECT_EQ(PresenceField(name), std::nullopt) << name;
  }
}

TEST(SearchSchema, ValueLookups) {
  auto remote = Value("document_types", "remote_file");
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->Value, "remote");
  auto file = Value("document_types", "file");
  ASSERT_TRUE(file);
  // Min is inclusive and Max exclusive, so 1 and 3 cover the values 1 and 2.
  EXPECT_EQ(file->Min, 1);
  EXPECT_EQ(file->Max, 3);
  auto visits = Value("visit_counts", "2..4");
  ASSERT_TRUE(visits);
  EXPECT_EQ(visits->Label, "2 to 4");
  // The lookup compares names and does not test ranges: 3 lies within "2..4" but names no entry.
  EXPECT_FALSE(Value("visit_counts", "3"));
  EXPECT_FALSE(Value("nope", "web"));

  std::vector<std::string> presence;
  for (const auto& v : Values("presence_fields")) presence.push_back(v.Value);
  EXPECT_EQ(presence, (std::vector<std::string>{"domain", "title", "url", "text", "type", "language", "label",
                                                "visits", "updated", "added", "metadata.author", "metadata.source"}));
  EXPECT_EQ(Values("presence_fields")[1].Label, "Title");
  EXPECT_TRUE(Values("nope").empty());

  auto week = FacetValue("updated", "last_7d");
  ASSERT_TRUE(week);
  EXPECT_EQ(week->Value, "<7d");
  auto web = FacetValue("types", "web");
  ASSERT_TRUE(web);
  EXPECT_EQ(web->Value, "web");
  EXPECT_FALSE(FacetValue("domains", "x"));
  EXPECT_FALSE(FacetValue("bogus", "web"));
}

TEST(SearchSchema, RelativeTimeBounds) {
  // A fixed clock keeps the bounds exact: 365 days are 31,536,000 seconds, giving a maximum of
  // 1,668,464,000.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  auto older = Value("time_ranges", ">365d");
  ASSERT_TRUE(older);
  auto b = older->RelativeTimeBounds(now);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->Min);
  EXPECT_EQ(b->Max, 1'700'000'000 - 365 * 86400);
  auto day = Value("time_ranges", "<24h");
  ASSERT_TRUE(day);
  b = day->RelativeTimeBounds(now);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Min, 1'700'000'000 - 86400);
  EXPECT_FALSE(b->Max);
  EXPECT_FALSE(Value("document_types", "web")->RelativeTimeBounds(now));
}

TEST(SearchSchema, Sort) {
  EXPECT_EQ(Sort("").Value, "relevance");
  EXPECT_EQ(Sort("bogus").Value, "relevance");
  auto least = Sort("-relevance");
  EXPECT_EQ(least.Value, "-relevance");
  EXPECT_FALSE(least.Visible);
  EXPECT_TRUE(least.ByScore);
  EXPECT_EQ(Sort("visits").Fields, (std::vector<std::string>{"-add_count", "-updated", "_id"}));
}

TEST(SearchSchema, CapabilitiesDocument) {
  Capabilities c = CapabilitiesDefinition();
  EXPECT_EQ(c.Version, 3);
  EXPECT_EQ(c.Fields.size(), 13u);
  EXPECT_EQ(c.Facets.size(), 5u);
  EXPECT_EQ(c.Sort.Options.size(), 8u);
  EXPECT_EQ(c.ValueSets.size(), 4u);
  // PresenceField accepts user_id, yet the field must stay out of what clients receive.
  for (const auto& f : c.Fields) EXPECT_NE(f.Name, "user_id");
  for (const auto& v : c.ValueSets["presence_fields"]) EXPECT_NE(v.Value, "user_id");

  const std::string path = std::string(VESKO_SOURCE_DIR) + "/src/server/indexer/searchschema/testdata/capabilities.json";
  const std::string got = c.MarshalJSON() + "\n";
  // With the variable set, the golden file is rewritten before it is read back, so the comparison
  // below then passes.
  if (std::getenv("VESKO_UPDATE_GOLDEN") != nullptr) {
    ASSERT_TRUE(WriteFileAtomic(path, got).has_value());
  }
  auto want = ReadFile(path);
  ASSERT_TRUE(want.has_value()) << want.error().text();
  EXPECT_EQ(got, *want);
}

}  // namespace
}  // namespace vesko::server::indexer::searchschema
