/*
 * Tests merging, size estimate, text rendering and JSON form of SearchResult. The helpers build
 * small results with fixed status counts and cost, so the expected sums can be worked out by hand.
 * The rendering test runs a table of setups against exact strings, which pins the layout down to
 * tabs and line ends. The JSON test writes a full result, reads it back and writes it again,
 * expecting the same text both times.
 */
#include "korvi/request/search_result.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "korvi/search/query/match_all_query.h"

namespace korvi {
namespace {

using nlohmann::json;
using search::DocumentMatch;
using search::FacetResult;
using search::FacetResults;
using search::TermFacet;
using ::testing::ElementsAre;

// Builds a hit with just an ID and a score; tests add fields, fragments or sort keys to it as
// needed.
std::unique_ptr<DocumentMatch> Hit(std::string id, double score) {
  auto h = std::make_unique<DocumentMatch>();
  h->ID = std::move(id);
  h->Score = score;
  return h;
}

// Builds a term facet whose Total is the sum of the bucket counts, then applies Fixup to keep the
// given number of terms. Buckets a:2 and b:1 with keep 1 give a total of 3, the term a and 1 under
// Other.
FacetResult Terms(std::vector<TermFacet> buckets, std::size_t keep) {
  FacetResult r;
  r.Field = "kind";
  r.Terms.emplace();
  for (const auto& b : buckets) {
    r.Terms->Add(b);
    r.Total += b.Count;
  }
  r.Fixup(keep);
  return r;
}

// Stands for the answer of one index that succeeded, at a cost of 100. The hits get a score of 1
// whatever max_score is, so a test sees the stored MaxScore and not one derived from the hits. A
// given facet is stored under "kinds".
SearchResult Result(std::vector<std::string> ids, double max_score, std::uint64_t total, const char* relation,
                    std::optional<FacetResult> facet = std::nullopt) {
  SearchResult r;
  r.Status.Total = 1;
  r.Status.Successful = 1;
  for (const auto& id : ids) r.Hits.push_back(Hit(id, 1));
  r.Total = total;
  r.TotalRelation = relation;
  r.Cost = 100;
  r.MaxScore = max_score;
  if (facet) {
    r.Facets.emplace();
    r.Facets->results.emplace("kinds", std::move(*facet));
  }
  return r;
}

// Reads through every pointer, so the list must hold no null hits.
std::vector<std::string> IDs(const SearchResult& r) {
  std::vector<std::string> ids;
  for (const auto& h : r.Hits) ids.push_back(h->ID);
  return ids;
}

TEST(SearchResultTest, MergeOfTwoAndThreeResults) {
  // A cut "c" in the first index and a full "c" in the second add up.
  SearchResult a = Result({"a1", "a2", "a3"}, 2.5, 30, "eq", Terms({{"a", 5}, {"b", 4}, {"c", 3}}, 2));
  SearchResult b = Result({"b1", "b2", "b3", "b4"}, 4.0, 12, "gte", Terms({{"c", 10}}, 2));
  // The failure comes on top of the successful count of 1 set by the helper. Merge adds the counts
  // separately and doesn't check that they agree.
  b.Status.Failed = 1;
  b.Status.Errors.emplace("idx-b", vesko::Error("disk on fire"));
  // Expected sums: hits 3 + 4, total 30 + 12 = 42, cost 100 + 100 = 200, and the greater of the
  // scores 2.5 and 4.0.
  a.Merge(std::move(b));
  EXPECT_THAT(IDs(a), ElementsAre("a1", "a2", "a3", "b1", "b2", "b3", "b4"));
  EXPECT_EQ(a.Total, 42u);
  EXPECT_EQ(a.Cost, 200u);
  EXPECT_EQ(a.TotalRelation, "gte");
  EXPECT_EQ(a.MaxScore, 4.0);
  EXPECT_EQ(a.Status.Total, 2);
  EXPECT_EQ(a.Status.Successful, 2);
  EXPECT_EQ(a.Status.Failed, 1);
  ASSERT_TRUE(a.Facets);
  // Works on a copy, so that the cut made by Fixup doesn't change the facets in a before the next
  // merge.
  FacetResult merged = a.Facets->results.at("kinds");
  merged.Fixup(2);
  // The c of the first result was cut by keep 2, yet its 3 still counts: 3 + 10 = 13 puts c ahead
  // of a with 5, and b with 4 drops out.
  EXPECT_THAT(merged.Terms->Terms(), ElementsAre(TermFacet{"c", 13}, TermFacet{"a", 5}));

  // A third result: no facets here and a lower score; "gte" stays, an
  // error of the same index name is replaced, another added.
  SearchResult c = Result({"c1"}, 1.0, 1, "eq");
  c.Status.Failed = 1;
  c.Status.Errors.emplace("idx-b", vesko::Error("disk still on fire"));
  c.Status.Errors.emplace("idx-c", vesko::Error("gone"));
  a.Merge(std::move(c));
  EXPECT_EQ(a.Hits.size(), 8u);
  EXPECT_EQ(a.Total, 43u);
  EXPECT_EQ(a.TotalRelation, "gte");
  EXPECT_EQ(a.MaxScore, 4.0);
  EXPECT_EQ(a.Status.Total, 3);
  EXPECT_EQ(a.Status.Failed, 2);
  // Three errors came in under two names, so two remain.
  ASSERT_EQ(a.Status.Errors.size(), 2u);
  EXPECT_EQ(a.Status.Errors.at("idx-b").text(), "disk still on fire");
  EXPECT_EQ(a.Status.Errors.at("idx-c").text(), "gone");
  EXPECT_EQ(a.Facets->results.size(), 1u);
}

TEST(SearchResultTest, MergeTakesOverFacetsAndLeavesTheRest) {
  // Starts without hits or facets, which sends Merge down the path that takes over the other's
  // facets instead of combining them.
  SearchResult a = Result({}, 0, 0, "eq");
  a.Took = std::chrono::milliseconds(5);
  a.BM25Stats.emplace();
  SearchResult b = Result({"x"}, 1, 1, "eq", Terms({{"t", 1}}, 5));
  b.Took = std::chrono::seconds(1);
  b.SynonymResult.emplace();
  a.Merge(std::move(b));
  ASSERT_TRUE(a.Facets);
  EXPECT_THAT(a.Facets->results.at("kinds").Terms->Terms(), ElementsAre(TermFacet{"t", 1}));
  // Both sides carry a time, and the 5 ms of the target must survive the 1 s of the other.
  EXPECT_EQ(a.Took, std::chrono::milliseconds(5));
  EXPECT_TRUE(a.BM25Stats);
  // The synonyms of b are not carried over, even though a has none of its own.
  EXPECT_FALSE(a.SynonymResult);
  EXPECT_EQ(a.TotalRelation, "eq");
}

TEST(SearchResultTest, SizeGrowsWithHitsAndFacets) {
  SearchResult empty;
  // Taking the fixed part from an empty result lets the sums below cover just what hits and facets
  // add.
  const std::size_t base = empty.Size();
  EXPECT_GE(base, sizeof(SearchResult) + sizeof(SearchStatus));

  SearchResult r = Result({"a", "b"}, 1, 2, "eq", Terms({{"x", 1}, {"y", 2}}, 5));
  std::size_t want = base + r.Hits[0]->Size() + r.Hits[1]->Size();
  const FacetResult& f = r.Facets->results.at("kinds");
  // The facet's share is a string object, the five characters of "kinds" and the facet's own size.
  want += sizeof(std::string) + std::string("kinds").size() + f.Size();
  EXPECT_EQ(r.Size(), want);
  EXPECT_GT(f.Size(), sizeof(FacetResult) + 2 * sizeof(TermFacet));
}

TEST(SearchResultTest, StringRendering) {
  // One rendering: setup changes a default result and a default request, and want is the complete
  // expected text. The request has no effect unless setup points r.Request at it.
  struct Case {
    const char* name;
    std::function<void(SearchResult&, SearchRequest&)> setup;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"no matches", [](SearchResult&, SearchRequest&) {}, "No matches\n"},
      {"no matches with facets",
       [](SearchResult& r, SearchRequest&) {
         r.Facets.emplace();
         // Total stays 0, so the first line is "No matches" although the facet counts 2 + 1 = 3.
         // With one term kept, b moves into Other.
         FacetResult f = Terms({{"a", 2}, {"b", 1}}, 1);
         r.Facets->results.emplace("kinds", std::move(f));
       },
       "No matches\nFacets:\nkinds(3)\n\ta(2)\n\tOther(1)\n"},
      {"page of a request",
       [](SearchResult& r, SearchRequest& req) {
         // With From at 10 the two hits are numbered 11 and 12.
         req.From = 10;
         req.Size = 2;
         r.Request = &req;
         r.Total = 12;
         r.Took = std::chrono::milliseconds(250);
         auto h = Hit("doc-11", 1.5);
         h->Fragments["title"] = {"a <mark>b</mark>"};
         h->Fields["title"] = search::FieldValue("a b");  // has fragments: not listed again
         h->Fields["tags"] = search::FieldValue(search::FieldValue::List{"x", "y"});
         h->DecodedSort = {"1.5", "doc-11"};
         r.Hits.push_back(std::move(h));
         r.Hits.push_back(Hit("doc-12", 0.25));
       },
       "12 matches, showing 11 through 12, took 250ms\n"
       "   11. doc-11 (1.500000)\n"
       "\ttitle\n\t\ta <mark>b</mark>\n"
       "\ttags\n\t\t[x y]\n"
       "\t_sort: [1.5, doc-11]\n"
       "   12. doc-12 (0.250000)\n"},
      {"request of size zero",
       [](SearchResult& r, SearchRequest& req) {
         req.Size = 0;
         r.Request = &req;
         r.Total = 3;
         r.Took = std::chrono::seconds(62);
         // Present in Hits to show that a request of size zero suppresses it.
         r.Hits.push_back(Hit("not shown", 1));
       },
       "3 matches, took 1m2s\n"},
      {"no request, nested hits",
       [](SearchResult& r, SearchRequest&) {
         r.Total = 1;
         r.Took = std::chrono::microseconds(1500);
         auto h = Hit("root", 2);
         search::NestedDocumentMatch n1 = search::NewNestedDocumentMatch(
             {{"name", search::FieldValue("kid")}, {"age", search::FieldValue(7)}},
             {{"name", {"<mark>kid</mark>"}}});
         search::NestedDocumentMatch n2 = search::NewNestedDocumentMatch({{"age", search::FieldValue(9)}}, {});
         // The name of the first nested hit has a fragment, so the expected text shows the marked
         // form and not the plain "kid", while age comes from its fields. The second has no
         // fragments and lists its field alone.
         h->Fields["_$nested"] = search::FieldValue(search::FieldValue::List{n1.ToFieldValue(), n2.ToFieldValue()});
         r.Hits.push_back(std::move(h));
       },
       "1 matches, took 1.5ms\n"
       "    1. root (2.000000)\n"
       "\t_$nested (2 nested documents)\n"
       "\t\tNested #1:\n\t\t\tname\n\t\t\t\t<mark>kid</mark>\n\t\t\tage\n\t\t\t\t7\n"
       "\t\tNested #2:\n\t\t\tage\n\t\t\t\t9\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchResult r;
    // Declared beside r so that the pointer a setup may store is still valid when String runs.
    SearchRequest req;
    c.setup(r, req);
    EXPECT_EQ(r.String(), c.want);
  }
}

TEST(SearchResultTest, JSONRoundTrip) {
  // Declared before r and in the same scope, because r holds just a pointer to it. Size 5 and
  // Explain are looked for again after the round trip.
  SearchRequest req = NewSearchRequestOptions(search::query::NewMatchAllQuery(), 5, 0, true);
  SearchResult r = Result({"a", "b"}, 3.5, 7, "gte", Terms({{"x", 4}, {"y", 3}}, 5));
  r.Request = &req;
  r.Hits[0]->Fields["title"] = search::FieldValue("T");
  r.Hits[0]->Sort = {"s"};
  r.Status.Failed = 1;
  // Added in descending order on purpose: the output must list alpha before zeta.
  r.Status.Errors.emplace("zeta", vesko::Error("late"));
  r.Status.Errors.emplace("alpha", vesko::Error("early"));
  r.Took = std::chrono::nanoseconds(1234567);
  r.SynonymResult = FieldTermSynonymMap{{"title", {{"car", {"auto"}}}}};
  r.BM25Stats = BM25Stats{4, {{"title", 11}}};

  auto text = r.ToJSON();
  ASSERT_TRUE(text) << text.error().text();
  // This json type sorts its keys, so the dump below shows "errors" first. The order actually
  // written is checked on the raw text further down.
  const json j = json::parse(*text);
  // Errors by index name, in ascending name order; took in nanoseconds.
  EXPECT_EQ(j["status"].dump(), R"({"errors":{"alpha":"early","zeta":"late"},"failed":1,"successful":1,"total":1})");
  EXPECT_EQ(j["took"], 1234567);
  EXPECT_EQ(j["total_hits"], 7);
  EXPECT_EQ(j["total_relation"], "gte");
  EXPECT_EQ(j["request"]["size"], 5);
  EXPECT_TRUE(text->starts_with(R"({"status":{"total":1,"failed":1,"successful":1,"errors":{"alpha")")) << *text;

  auto back = SearchResult::FromJSON(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->Status.Errors.at("alpha").text(), "early");
  EXPECT_THAT(IDs(*back), ElementsAre("a", "b"));
  EXPECT_EQ(back->Hits[0]->Fields.at("title"), search::FieldValue("T"));
  EXPECT_EQ(back->Took, r.Took);
  // The result read back points at a request of its own, not at req.
  ASSERT_NE(back->Request, nullptr);
  EXPECT_TRUE(back->Request->Explain);
  EXPECT_EQ(back->Facets, r.Facets);
  EXPECT_EQ(back->SynonymResult, r.SynonymResult);
  ASSERT_TRUE(back->BM25Stats);
  EXPECT_EQ(back->BM25Stats->FieldCardinality, r.BM25Stats->FieldCardinality);
  auto again = back->ToJSON();
  ASSERT_TRUE(again);
  // Equal text on the second pass shows that nothing written was lost or reordered by reading.
  EXPECT_EQ(*again, *text);

  // A result moved elsewhere keeps pointing at the request it read.
  SearchResult moved = std::move(*back);
  EXPECT_TRUE(moved.Request->Explain);

  // Absent parts: no request, null facets, no synonym or BM25 members.
  SearchResult bare;
  auto bare_text = bare.ToJSON();
  ASSERT_TRUE(bare_text);
  // MaxScore is a double and prints as 0.0, unlike the integer counts beside it.
  EXPECT_EQ(*bare_text,
            R"({"status":{"total":0,"failed":0,"successful":0},"hits":[],"total_hits":0,"total_relation":"eq",)"
            R"("cost":0,"max_score":0.0,"took":0,"facets":null})");
}

}  // namespace
}  // namespace korvi
