/*
 * Checks the JSON records by the exact text they write and by what they read back from it. Parse
 * and Reparse turn text into values, the record's own FromJSON function decodes them, and most
 * expectations compare dumped strings, so key order and omitted keys count as much as values.
 * Error cases run from tables and compare the full message. Row and Table, bound here through
 * JsonFields, exercise lists and nullable fields directly through EncodeRecord and DecodeRecord.
 * PurgeRequest::Validate is tested apart from JSON, since it depends on the current time.
 */
#include "server/types/types.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "server/types/json_binding.h"

namespace vesko::server::types {
namespace {

// A record of the test's own, for the kinds no API record uses yet.
struct Row {
  std::string Name;
  std::int64_t Count = 0;
};
struct Table {
  std::vector<Row> Rows;
  std::vector<std::string> Tags;
  std::optional<bool> Pinned;
};

}  // namespace

// An explicit specialisation must stand in a namespace that encloses the template's own, so the
// unnamed namespace is closed before these two and opened again after them. Both must come before
// EncodeRecord and DecodeRecord are first used with Table.
template <>
struct JsonFields<Row> {
  static constexpr auto kFields = std::make_tuple(Field("name", &Row::Name), OmitEmpty("count", &Row::Count));
};
template <>
struct JsonFields<Table> {
  // Tags uses OmitEmpty and vanishes when empty, while Pinned uses Field and is written as null
  // when unset; BindingTest relies on that difference.
  static constexpr auto kFields = std::make_tuple(Field("rows", &Table::Rows), OmitEmpty("tags", &Table::Tags),
                                                  Field("pinned", &Table::Pinned));
};

namespace {

using nlohmann::json;

// Uses EXPECT because ASSERT macros need a function that returns void. After bad text the test
// goes on with a null value, and the failure already shows the text.
json Parse(std::string_view text) {
  auto j = ParseJson(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j.value_or(json());
}

// What a record reads back from the text it writes.
json Reparse(const nlohmann::ordered_json& j) { return Parse(j.dump()); }

TEST(DocumentChangesTest, Empty) {
  // An empty object decodes to a record in which no change is present.
  EXPECT_TRUE(DocumentChangesFromJSON(json::object())->Empty());
  auto label = DocumentChangesFromJSON(Parse(R"({"label":""})"));
  ASSERT_TRUE(label.has_value());
  // An empty label is a present value, so it counts as a change and is written back instead of
  // being dropped.
  EXPECT_FALSE(label->Empty());
  EXPECT_EQ(ToJSON(*label).dump(), R"({"label":""})");
  auto owner = DocumentChangesFromJSON(Parse(R"({"user_id":0})"));
  EXPECT_FALSE(owner->Empty());
  // A present value of the wrong type fails the decode; it is not treated as an absent field.
  EXPECT_FALSE(DocumentChangesFromJSON(Parse(R"({"user_id":"x"})")).has_value());
}

TEST(UpdateDocumentsTest, Shapes) {
  UpdateDocumentsRequest req;
  req.Query = "site:a";
  req.Changes.Title = "T";
  // DryRun is false here, so no dry_run key appears, and of the changes just the one that is set
  // is written.
  EXPECT_EQ(ToJSON(req).dump(), R"({"query":"site:a","changes":{"title":"T"}})");
  req.DryRun = true;
  auto back = UpdateDocumentsRequestFromJSON(Reparse(ToJSON(req)));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->DryRun);
  EXPECT_EQ(back->Changes.Title, "T");

  // The fifth member holds an ownership change from user 1 to user 2, and the expected text shows
  // that it leaves no trace in the JSON.
  UpdateDocumentsResult res{3, 2, 1, 0, {{"u", 1, 2}}};
  EXPECT_EQ(ToJSON(res).dump(), R"({"matched":3,"updated":2,"unchanged":1,"conflicts":0})");
}

TEST(DiagnosticCheckTest, RoundTrip) {
  DiagnosticCheck c{"index", "warning", "slow"};
  EXPECT_EQ(ToJSON(c).dump(), R"({"name":"index","status":"warning","message":"slow"})");
  EXPECT_EQ(DiagnosticCheckFromJSON(Reparse(ToJSON(c)))->Message, "slow");
}

TEST(DocumentPreviewResponseTest, OptionalMembers) {
  DocumentPreviewResponse p;
  p.Title = "T";
  p.Details.Type = "web";
  const auto j = ToJSON(p);
  // Zero counters, an unset time and an empty Meta leave no key at all.
  for (const char* absent : {"meta", "version_id", "version_created_at", "version_count"}) {
    EXPECT_FALSE(j.contains(absent)) << absent;
  }
  // Unlike meta, the metadata inside details is written even when empty, as an object and not as
  // null.
  EXPECT_TRUE(j.at("details").at("metadata").is_object());

  p.Meta["headline"] = "H";
  p.VersionID = 4;
  p.VersionCount = 2;
  p.VersionCreatedAt = ParseRFC3339("2026-01-02T03:04:05.5Z").value().time;
  const auto full = ToJSON(p);
  // The half second comes back as ".5", without padding zeros.
  EXPECT_EQ(full.at("version_created_at"), "2026-01-02T03:04:05.5Z");
  auto back = DocumentPreviewResponseFromJSON(Reparse(full));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  // Comparing the written forms covers all written fields at once, so the record needs no equality
  // operator.
  EXPECT_EQ(ToJSON(*back), full);
}

// The keys come out in the order the record declares its fields, nested
// records included; outside maps keep their (sorted) keys.
TEST(DocumentPreviewResponseTest, GoldenKeyOrder) {
  DocumentPreviewResponse p;
  p.Title = "Zebra notes";
  p.Content = "<p>stripes</p>";
  p.Template = "article";
  p.Added = 1767322800;
  p.Updated = 1767409200;
  // Metadata is given with site_name first, yet the expected text has author first, because
  // JSONMap is a sorted std::map.
  p.Details = {.Type = "web", .Language = "en", .Label = "animals", .Visits = 3, .UserID = 7,
               .Metadata = {{"site_name", "Zoo"}, {"author", "A. Keeper"}}};
  p.Meta["headline"] = "Stripes";
  // Parse returns the plain json type, which sorts object keys, so "z","a" comes out as "a","z".
  p.Meta["description"] = Parse(R"({"z":1,"a":2})");
  p.VersionID = 12;
  // Nine fractional digits check that the time keeps its nanoseconds in both parsing and writing.
  p.VersionCreatedAt = ParseRFC3339("2026-01-02T03:04:05.123456789Z").value().time;
  p.VersionCount = 2;
  EXPECT_EQ(ToJSON(p).dump(),
            R"({"title":"Zebra notes","content":"<p>stripes</p>","template":"article",)"
            R"("added":1767322800,"updated":1767409200,)"
            R"("details":{"type":"web","language":"en","label":"animals","visits":3,"user_id":7,)"
            R"("metadata":{"author":"A. Keeper","site_name":"Zoo"}},)"
            R"("meta":{"description":{"a":2,"z":1},"headline":"Stripes"},)"
            R"("version_id":12,"version_created_at":"2026-01-02T03:04:05.123456789Z","version_count":2})");
}

// Drops the decoded value and keeps the error, so that decoders with different result types fit
// the one function pointer type in the case table.
template <class T>
Status Outcome(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return Ok();
}

TEST(DecodeTest, Errors) {
  struct Case {
    const char* name;
    const char* text;
    Status (*decode)(const json&);
    const char* want;
  } const cases[] = {
      {"not an object", "[1]", [](const json& j) { return Outcome(PurgeResultFromJSON(j)); },
       "expected a JSON object"},
      {"nested not an object", R"({"query":"q","changes":3})",
       [](const json& j) { return Outcome(UpdateDocumentsRequestFromJSON(j)); },
       "expected a JSON object"},
      {"nested field", R"({"details":{"visits":"many"}})",
       [](const json& j) { return Outcome(DocumentPreviewResponseFromJSON(j)); },
       "field visits has the wrong type"},
      {"map", R"({"meta":[1]})",
       [](const json& j) { return Outcome(DocumentPreviewResponseFromJSON(j)); },
       "field meta has the wrong type"},
      {"time", R"({"version_created_at":1})",
       [](const json& j) { return Outcome(DocumentPreviewResponseFromJSON(j)); },
       "field version_created_at has the wrong type"},
      {"text", R"({"name":false})", [](const json& j) { return Outcome(DiagnosticCheckFromJSON(j)); },
       "field name has the wrong type"},
  };
  for (const auto& c : cases) {
    Status st = c.decode(Parse(c.text));
    // Must be an ASSERT: the next line reads the error, which exists only when the decode failed.
    ASSERT_FALSE(st.has_value()) << c.name;
    // For nested records the message names the innermost field alone: a bad details.visits is
    // reported as "visits".
    EXPECT_EQ(st.error().text(), c.want) << c.name;
  }
  // Null stands for absent: the defaults stay.
  auto nulls = PurgeResultFromJSON(Parse(R"({"dry_run":null,"versions":null})"));
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE(nulls->DryRun);
}

TEST(BindingTest, ListsAndNulls) {
  Table t;
  t.Rows = {{"b", 2}, {"a", 0}};
  // The second row's zero count and the empty tags are left out, the unset pinned becomes null,
  // and the rows keep their order, "b" before "a".
  EXPECT_EQ(EncodeRecord(t).dump(), R"({"rows":[{"name":"b","count":2},{"name":"a"}],"pinned":null})");
  auto back = DecodeRecord<Table>(Parse(R"({"rows":[{"name":"x","count":3}],"tags":["p","q"],"pinned":false})"));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  ASSERT_EQ(back->Rows.size(), 1u);
  EXPECT_EQ(back->Rows[0].Count, 3);
  EXPECT_EQ(back->Tags, (std::vector<std::string>{"p", "q"}));
  // A false that was sent is kept as a value, distinct from an unset optional.
  EXPECT_EQ(back->Pinned, false);
  struct Case {
    const char* text;
    const char* want;
  } const cases[] = {
      {R"({"rows":{}})", "field rows has the wrong type"},
      {R"({"rows":[{"name":"x"},7]})", "expected a JSON object"},
      {R"({"rows":[{"count":"many"}]})", "field count has the wrong type"},
      {R"({"tags":["p",1]})", "field tags has the wrong type"},
  };
  for (const auto& c : cases) {
    auto got = DecodeRecord<Table>(Parse(c.text));
    ASSERT_FALSE(got.has_value()) << c.text;
    // A bad element of a plain list is blamed on the list's field, while a bad row reports its own
    // error: 7 is not an object, and "many" is a wrong count.
    EXPECT_EQ(got.error().text(), c.want) << c.text;
  }
}

TEST(PurgeRequestTest, Validate) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    PurgeRequest req;
    const char* want;  // empty: valid
  };
  const TimePoint ago = Now() - 1s;
  // Every case but the one under test has valid settings elsewhere: "nothing selected" has a good
  // time, and the two bad times have history selected. One second either side of now separates
  // past from future.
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
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a valid status.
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
  const auto j = ToJSON(req);
  EXPECT_EQ(j.dump(), R"({"before":"2026-01-02T03:04:05Z","history":true})");
  auto back = PurgeRequestFromJSON(Reparse(j));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->Before, req.Before);
  EXPECT_TRUE(back->History);
  // Choices left out of the text decode to false.
  EXPECT_FALSE(back->Versions || back->CrawlJobs || back->DryRun);

  EXPECT_FALSE(PurgeRequestFromJSON(Parse(R"({"before":5})")).has_value());
  // A string is the right JSON type here but not a timestamp, so this checks the time parser,
  // where the line above checks the type.
  EXPECT_FALSE(PurgeRequestFromJSON(Parse(R"({"before":"yesterday"})")).has_value());
  EXPECT_FALSE(PurgeRequestFromJSON(Parse(R"({"versions":"yes"})")).has_value());
}

TEST(PurgeResultTest, JSONHasEveryCounter) {
  PurgeResult r{.DryRun = true, .Versions = 1, .HistoryEntries = 2, .HistoryQueries = 3,
                .HistoryURLs = 4, .CrawlJobs = 5, .CrawlURLs = 6};
  const auto j = ToJSON(r);
  EXPECT_EQ(j.dump(), R"({"dry_run":true,"versions":1,"history_entries":2,"history_queries":3,)"
                      R"("history_urls":4,"crawl_jobs":5,"crawl_urls":6})");
  auto back = PurgeResultFromJSON(Reparse(j));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->CrawlURLs, 6);
  // Zero counters are written too. Were the key missing, operator[] would add a null, which does
  // not equal 0.
  EXPECT_EQ(ToJSON(PurgeResult{})["versions"], 0);
}

}  // namespace
}  // namespace vesko::server::types
