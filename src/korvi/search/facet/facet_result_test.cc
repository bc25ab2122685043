/*
 * Checks how facet results merge, get cut to size and pass through JSON, and how FacetsBuilder
 * hands terms to its builders. TermsResult makes consistent term results, with or without buckets
 * aside, and ExpectBalanced checks that view and Other still add up to Total after a merge or a
 * fixup. The FacetsBuilder tests use CountingBuilder, which counts terms and can write its calls
 * to a log shared by several builders, so that their order can be compared.
 */
#include "korvi/search/facet/facet_result.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "korvi/search/facet/facets_builder.h"

namespace korvi::search {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;

// `other` is a count that belongs to no known term, while `keep` moves real buckets aside. Buckets
// a 5, b 4, c 3 with keep 2 give Total 12, Other 3 and c aside.
FacetResult TermsResult(std::vector<TermFacet> buckets, std::int64_t other = 0, std::size_t keep = SIZE_MAX) {
  FacetResult r;
  r.Field = "tags";
  TermFacets terms;
  std::int64_t total = other;
  for (const auto& b : buckets) {
    terms.Add(b);
    total += b.Count;
  }
  // Must come before the trim, which cuts by position.
  terms.Sort();
  r.Other = other;
  if (keep < terms.Len()) {
    // The counts are added to Other before TrimToTopN takes the buckets out of Terms(); the trim
    // itself does not report them.
    for (std::size_t i = keep; i < terms.Len(); ++i) r.Other += terms.Terms()[i].Count;
    terms.TrimToTopN(keep);
  }
  r.Total = total;
  r.Terms = std::move(terms);
  return r;
}

// The sum of the buckets in view plus Other is the total of counted values.
void ExpectBalanced(const FacetResult& r) {
  std::int64_t visible = 0;
  for (const auto& t : r.Terms->Terms()) visible += t.Count;
  EXPECT_EQ(r.Total, visible + r.Other);
}

TEST(TermFacetsTest, MergeAndFixupOrderTheBuckets) {
  FacetResult a = TermsResult({{"a", 3}, {"b", 1}});
  const FacetResult b = TermsResult({{"b", 2}, {"c", 5}});
  a.Merge(b);
  // A merge leaves the order alone: b is raised in place and c is appended although it has the
  // highest count. Only Fixup sorts.
  EXPECT_THAT(a.Terms->Terms(), ElementsAre(TermFacet{"a", 3}, TermFacet{"b", 3}, TermFacet{"c", 5}));
  EXPECT_EQ(a.Total, 11);

  a.Fixup(2);
  // a and b tie at 3, so the name decides that a stays and b's 3 moves to Other.
  EXPECT_THAT(a.Terms->Terms(), ElementsAre(TermFacet{"c", 5}, TermFacet{"a", 3}));
  EXPECT_EQ(a.Other, 3);
  ExpectBalanced(a);
}

TEST(TermFacetsTest, EqualCountsSortByTermAndLargeFixupOnlySorts) {
  FacetResult r = TermsResult({{"b", 2}, {"a", 2}, {"c", 7}});
  // One size equals the number of buckets and one is above it; neither may cut anything.
  for (std::size_t size : {3u, 10u}) {
    FacetResult copy = r;
    copy.Fixup(size);
    EXPECT_THAT(copy.Terms->Terms(), ElementsAre(TermFacet{"c", 7}, TermFacet{"a", 2}, TermFacet{"b", 2}));
    EXPECT_EQ(copy.Other, 0);
  }
}

// A term that one index cut off and another index returned must end up with
// its whole count, whichever result the other is merged into.
TEST(TermFacetsTest, TrimmedTermsMergeIntoTheirWholeCountInAnyOrder) {
  const FacetResult index_a = TermsResult({{"a", 5}, {"b", 4}, {"c", 3}}, 0, 2);  // c cut
  const FacetResult index_b = TermsResult({{"c", 10}});
  ASSERT_THAT(index_a.Terms->Terms(), ElementsAre(TermFacet{"a", 5}, TermFacet{"b", 4}));
  ASSERT_EQ(index_a.Other, 3);

  struct Case {
    const char* name;
    const FacetResult* first;
    const FacetResult* second;
  };
  // The two orders take different paths: in the first, Add brings c back from aside; in the
  // second, AddCut adds the 3 to a c already in view.
  for (const Case& c : {Case{"a then b", &index_a, &index_b}, Case{"b then a", &index_b, &index_a}}) {
    SCOPED_TRACE(c.name);
    FacetResult merged = *c.first;
    merged.Merge(*c.second);
    ExpectBalanced(merged);
    merged.Fixup(2);
    EXPECT_THAT(merged.Terms->Terms(), ElementsAre(TermFacet{"c", 13}, TermFacet{"a", 5}));
    EXPECT_EQ(merged.Total, 22);
    // Total is 12 + 10. After c at 13 and a at 5, the 4 left over is b, which is now the one cut.
    EXPECT_EQ(merged.Other, 4);
    ExpectBalanced(merged);
  }
}

TEST(TermFacetsTest, CutTermsAreOutOfViewAndNotWritten) {
  const FacetResult r = TermsResult({{"a", 5}, {"b", 4}, {"c", 3}}, 0, 1);
  EXPECT_EQ(r.Terms->Len(), 1u);
  EXPECT_EQ(r.ToJSON()["terms"], json::parse(R"([{"term":"a","count":5}])"));

  // Merging another index's "b" brings b back with its whole count.
  FacetResult merged = r;
  // Other starts at 7 (b 4 and c 3). The 4 of b returns to the view and joins the incoming 1,
  // leaving 3 for c, and 5 + 5 + 3 matches the Total of 13.
  merged.Merge(TermsResult({{"b", 1}}));
  ExpectBalanced(merged);
  EXPECT_THAT(merged.Terms->Terms(), ElementsAre(TermFacet{"a", 5}, TermFacet{"b", 5}));
}

TEST(TermFacetsTest, MergingIntoResultWithoutTermsTakesThemOver) {
  // No list is present at all, unlike a list that is present and empty; Merge then copies the
  // other list but still sums Missing.
  FacetResult empty;
  empty.Field = "tags";
  empty.Missing = 2;
  FacetResult other = TermsResult({{"x", 1}});
  other.Missing = 1;
  empty.Merge(other);
  ASSERT_TRUE(empty.Terms.has_value());
  EXPECT_THAT(empty.Terms->Terms(), ElementsAre(TermFacet{"x", 1}));
  EXPECT_EQ(empty.Missing, 3);
}

TEST(RangeFacetsTest, SameBounds) {
  const auto inf = std::numeric_limits<double>::infinity();
  const auto nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    NumericRangeFacet a, b;
    bool same;
  };
  // Names and counts differ in the first pair to show that only bounds matter. The last pair shows
  // that an infinite maximum is not the same as none.
  const Case cases[] = {
      {{"x", 0.0, 10.0, 1}, {"y", 0.0, 10.0, 2}, true},
      {{"x", std::nullopt, 10.0, 1}, {"x", 0.0, 10.0, 1}, false},  // only a maximum vs minimum 0
      {{"x", std::nullopt, std::nullopt, 1}, {"x", std::nullopt, std::nullopt, 1}, true},
      {{"x", nan, 1.0, 1}, {"x", nan, 1.0, 1}, false},
      {{"x", 1.0, inf, 1}, {"x", 1.0, std::nullopt, 1}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.Same(c.b), c.same) << c.a.Name << " vs " << c.b.Name;

  EXPECT_TRUE((DateRangeFacet{"a", "2020-01-01T00:00:00Z", std::nullopt, 1}.Same(
      DateRangeFacet{"b", "2020-01-01T00:00:00Z", std::nullopt, 3})));
  // The same text on opposite sides must not match: one range is open at the end, the other at the
  // start.
  EXPECT_FALSE((DateRangeFacet{"a", "2020-01-01T00:00:00Z", std::nullopt, 1}.Same(
      DateRangeFacet{"a", std::nullopt, "2020-01-01T00:00:00Z", 1})));
}

TEST(RangeFacetsTest, MergeAddsSameRangesAndFixupCuts) {
  FacetResult a;
  a.NumericRanges.emplace();
  a.NumericRanges->Add({"low", 0.0, 10.0, 4}).Add({"high", 10.0, std::nullopt, 1});
  a.Total = 5;
  FacetResult b;
  b.NumericRanges.emplace();
  b.NumericRanges->Add({"low", 0.0, 10.0, 2});
  b.Total = 2;
  a.Merge(b);
  EXPECT_THAT(a.NumericRanges->ranges, ElementsAre(NumericRangeFacet{"low", 0.0, 10.0, 6},
                                                   NumericRangeFacet{"high", 10.0, std::nullopt, 1}));
  // low has 4 + 2 = 6 and stays; high is dropped and its 1 goes to Other.
  a.Fixup(1);
  EXPECT_THAT(a.NumericRanges->ranges, ElementsAre(NumericRangeFacet{"low", 0.0, 10.0, 6}));
  EXPECT_EQ(a.Other, 1);

  FacetResult d;
  d.DateRanges.emplace();
  d.DateRanges->Add({"old", std::nullopt, "2000-01-01T00:00:00Z", 2}).Add({"new", "2000-01-01T00:00:00Z", {}, 2});
  // Size 5 is above the number of ranges, so this only sorts.
  d.Fixup(5);
  // Equal counts: by name.
  EXPECT_EQ(d.DateRanges->ranges[0].Name, "new");
  EXPECT_EQ(d.DateRanges->ranges[1].Name, "old");
}

TEST(FacetResultsTest, MergeFixupByName) {
  FacetResults a, b;
  a.results["tags"] = TermsResult({{"x", 1}});
  b.results["tags"] = TermsResult({{"x", 2}, {"y", 1}});
  b.results["lang"] = TermsResult({{"en", 4}});
  a.Merge(b);
  // "tags" is merged with the existing result, while "lang" exists only in b and is taken over.
  ASSERT_EQ(a.results.size(), 2u);
  EXPECT_THAT(a.results["tags"].Terms->Terms(), ElementsAre(TermFacet{"x", 3}, TermFacet{"y", 1}));
  a.Fixup("tags", 1);
  a.Fixup("absent", 1);  // nothing happens
  EXPECT_THAT(a.results["tags"].Terms->Terms(), ElementsAre(TermFacet{"x", 3}));
  EXPECT_EQ(a.results["tags"].Other, 1);
}

TEST(FacetResultJSONTest, Forms) {
  FacetResult no_terms;
  no_terms.Field = "f";
  no_terms.NumericRanges.emplace();  // present but empty: left out
  // The four basic keys are written even when they are 0; the list keys depend on the content.
  EXPECT_EQ(no_terms.ToJSON(), json::parse(R"({"field":"f","total":0,"missing":0,"other":0})"));

  FacetResult ranges;
  ranges.Field = "size";
  ranges.Total = 3;
  ranges.NumericRanges.emplace();
  ranges.NumericRanges->Add({"small", std::nullopt, 10.5, 3});
  // The open minimum is left out instead of being written as null.
  EXPECT_EQ(ranges.ToJSON(), json::parse(R"({"field":"size","total":3,"missing":0,"other":0,
      "numeric_ranges":[{"name":"small","max":10.5,"count":3}]})"));

  FacetResult dates;
  dates.Field = "when";
  dates.DateRanges.emplace();
  dates.DateRanges->Add({"recent", "2024-01-01T00:00:00.5Z", std::nullopt, 1});
  EXPECT_EQ(dates.ToJSON()["date_ranges"],
            json::parse(R"([{"name":"recent","start":"2024-01-01T00:00:00.5Z","count":1}])"));
}

TEST(FacetResultJSONTest, RoundTrip) {
  FacetResults in;
  // No buckets are aside here, which the equality below needs: it compares the buckets aside as
  // well, and JSON does not carry them.
  in.results["tags"] = TermsResult({{"b", 2}, {"a", 2}, {"c", 9}}, 4);
  in.results["tags"].Missing = 7;
  FacetResult ranges;
  ranges.Field = "size";
  ranges.NumericRanges.emplace();
  ranges.NumericRanges->Add({"r", -1.25, 3.0, 2});
  in.results["size"] = ranges;
  FacetResult dates;
  dates.Field = "when";
  dates.DateRanges.emplace();
  dates.DateRanges->Add({"d", std::nullopt, "2020-02-03T04:05:06Z", 5});
  in.results["when"] = dates;

  // Going through text, not just the json value, also covers writing and parsing the numbers.
  auto out = FacetResults::FromJSON(json::parse(in.ToJSON().dump()));
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(*out, in);
  EXPECT_THAT(out->results["tags"].Terms->Terms(),
              ElementsAre(TermFacet{"c", 9}, TermFacet{"a", 2}, TermFacet{"b", 2}));
}

TEST(FacetResultJSONTest, ReadingMergesEqualTermsAndRejectsBadShapes) {
  auto merged = TermFacets::FromJSON(json::parse(R"([{"term":"a","count":1},{"term":"a","count":2}])"));
  ASSERT_TRUE(merged.has_value());
  EXPECT_THAT(merged->Terms(), ElementsAre(TermFacet{"a", 3}));

  // Each text fails at a different check: the outer shape, the shape of the list, an integer, a
  // term, a numeric bound and a date bound.
  const char* bad[] = {
      R"([])",
      R"({"terms":{}})",
      R"({"total":"3"})",
      R"({"terms":[{"term":1,"count":1}]})",
      R"({"numeric_ranges":[{"name":"x","min":"0"}]})",
      R"({"date_ranges":[{"name":"x","start":5}]})",
  };
  for (const char* text : bad) {
    auto r = FacetResult::FromJSON(json::parse(text));
    EXPECT_FALSE(r.has_value()) << text;
    // Guards the error access, since a result that was wrongly accepted holds no error to read.
    if (!r) {
      EXPECT_THAT(r.error().text(), ::testing::StartsWith("decode ")) << text;
    }
  }
}

// A terms counter standing in for the real builders: counts each term and
// the hits that gave none.
class CountingBuilder final : public FacetBuilder {
 public:
  // The log is not owned and must outlive the builder; without one, nothing is recorded.
  explicit CountingBuilder(std::string field, std::vector<std::string>* log = nullptr)
      : field_(std::move(field)), log_(log) {}
  void StartDoc() override {
    // Reset per document, or one document with a term would keep all later ones from counting as
    // missing.
    seen_ = false;
    if (log_) log_->push_back("start " + field_);
  }
  void EndDoc() override {
    // Decided only at the end, when all terms of the document have been seen.
    if (!seen_) ++missing_;
    if (log_) log_->push_back("end " + field_);
  }
  std::string_view Field() const override { return field_; }
  void UpdateVisitor(std::string_view term) override {
    seen_ = true;
    ++total_;
    // The view is copied into an owned key, so the counts do not depend on how long the caller
    // keeps the term.
    ++counts_[std::string(term)];
  }
  FacetResult Result() override {
    FacetResult r;
    r.Field = field_;
    r.Total = total_;
    r.Missing = missing_;
    TermFacets terms;
    // The map yields terms by name, so Sort is still needed to put higher counts first.
    for (const auto& [t, c] : counts_) terms.Add(TermFacet{t, c});
    terms.Sort();
    r.Terms = std::move(terms);
    return r;
  }
  // A fixed figure, so the test can tell what the builders contribute to FacetsBuilder::Size.
  std::size_t Size() const override { return 100; }

 private:
  std::string field_;
  std::vector<std::string>* log_;
  bool seen_ = false;
  std::int64_t total_ = 0, missing_ = 0;
  std::map<std::string, std::int64_t> counts_;
};

TEST(FacetsBuilderTest, DispatchesByFieldInOrder) {
  std::vector<std::string> log;
  FacetsBuilder fb(nullptr);
  fb.Add("by_tag", std::make_shared<CountingBuilder>("tag", &log));
  fb.Add("by_tag_again", std::make_shared<CountingBuilder>("tag", &log));
  fb.Add("by_lang", std::make_shared<CountingBuilder>("lang", &log));
  // Fields come in the order the facets were added, and a field used by two facets is listed
  // twice.
  EXPECT_THAT(fb.RequiredFields(), ElementsAre("tag", "tag", "lang"));

  fb.StartDoc();
  fb.UpdateVisitor("tag", "x");
  // No builder has this field, so the term reaches none of them and shows up in no result.
  fb.UpdateVisitor("other", "ignored");
  fb.EndDoc();
  // All builders are started before any is ended, also "lang", which gets no term.
  EXPECT_THAT(log, ElementsAre("start tag", "start tag", "start lang", "end tag", "end tag", "end lang"));

  const FacetResults results = fb.Results();
  ASSERT_EQ(results.results.size(), 3u);
  // Both facets on "tag" receive the term, not just the first one registered for the field.
  for (const char* name : {"by_tag", "by_tag_again"}) {
    const auto& r = results.results.at(name);
    EXPECT_THAT(r.Terms->Terms(), ElementsAre(TermFacet{"x", 1})) << name;
    EXPECT_EQ(r.Missing, 0);
  }
  // The document gave no "lang" term, so it counts as missing for that facet alone.
  EXPECT_EQ(results.results.at("by_lang").Missing, 1);
  // Three builders report 100 each, so a size above 300 shows that FacetsBuilder adds its own
  // share.
  EXPECT_GT(fb.Size(), 300u);
}

TEST(FacetsBuilderTest, LaterFacetOfSameNameWins) {
  FacetsBuilder fb(nullptr);
  fb.Add("f", std::make_shared<CountingBuilder>("a"));
  fb.Add("f", std::make_shared<CountingBuilder>("b"));
  // The field tells the two builders apart: "b" shows that the result under the shared name is
  // from the one added last.
  EXPECT_EQ(fb.Results().results.at("f").Field, "b");
}

}  // namespace
}  // namespace korvi::search
