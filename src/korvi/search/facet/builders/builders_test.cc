/*
 * Feeds small documents to the terms, numeric and date builders and compares whole results with
 * counts worked out by hand. Feed drives a builder through StartDoc, one UpdateVisitor per term
 * and EndDoc; Result is read afterwards. Num and Nanos encode values as the prefix-coded terms
 * that the range builders decode, and a shift above 0 makes the coarser terms that must not count.
 * The expectations also pin Total, Missing and Other, which differ between terms and ranges: a
 * term kept out by a filter still counts in Total, a value in no range does not.
 */
#include "korvi/search/facet/builders/builders.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <string>
#include <vector>

#include "korvi/numeric/prefix_coded.h"

namespace korvi::search::facet {
namespace {

using Doc = std::vector<std::string>;

// Feeds each document's terms to the builder as the search does.
void Feed(FacetBuilder& b, const std::vector<Doc>& docs) {
  // A document without terms still gets StartDoc and EndDoc; that is how it comes to be counted as
  // missing.
  for (const auto& d : docs) {
    b.StartDoc();
    for (const auto& t : d) b.UpdateVisitor(t);
    b.EndDoc();
  }
}

// Shift 0 keeps the full value. The bytes are copied into a string because the coded object is a
// temporary that ends with this statement.
std::string Num(double v, unsigned shift = 0) {
  return std::string(numeric::MustNewPrefixCodedInt64(numeric::Float64ToInt64(v), shift).bytes());
}

// Encodes the raw tick count of the time point, so the terms order by instant and carry no zone.
std::string Nanos(vesko::TimePoint t, unsigned shift = 0) {
  return std::string(numeric::MustNewPrefixCodedInt64(t.time_since_epoch().count(), shift).bytes());
}

// Uses EXPECT rather than ASSERT because ASSERT returns without a value and so cannot stand in a
// function that returns one; a bad text marks the test as failed and goes on with kZeroTime.
vesko::TimePoint At(std::string_view rfc3339) {
  auto t = vesko::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? t->time : vesko::kZeroTime;
}

TEST(TermsFacetBuilderTest, CountsFiltersAndTrims) {
  const struct {
    std::string name;
    int size;
    std::string prefix;
    std::string regex;
    std::vector<Doc> docs;
    std::vector<TermFacet> want;
    std::int64_t total, missing, other;
  } cases[] = {
      {"plain", 10, "", "", {{"b", "a"}, {"a"}, {}}, {{"a", 2}, {"b", 1}}, 3, 1, 0},
      // Every visit counts, also a term seen twice in one document.
      {"repeat", 10, "", "", {{"a", "a"}}, {{"a", 2}}, 2, 0, 0},
      {"equal counts by name", 10, "", "", {{"c"}, {"a"}, {"b"}}, {{"a", 1}, {"b", 1}, {"c", 1}}, 3, 0, 0},
      {"trim", 2, "", "", {{"c", "c", "c"}, {"a"}, {"b", "b"}}, {{"c", 3}, {"b", 2}}, 6, 0, 1},
      {"size 0", 0, "", "", {{"a"}, {"b"}}, {}, 2, 0, 2},
      {"negative size", -1, "", "", {{"a"}}, {}, 1, 0, 1},
      // A document whose terms all lack the prefix is missing; its terms
      // still count in Total and so in Other.
      {"prefix", 10, "ab", "", {{"abc", "x"}, {"a", "zz"}}, {{"abc", 1}}, 4, 1, 3},
      {"regexp in the middle", 10, "", "ell", {{"hello", "world"}, {"bell"}}, {{"bell", 1}, {"hello", 1}}, 3, 0, 1},
      {"prefix and regexp", 10, "h", "l+o$", {{"hello", "halo", "hat", "yellow"}}, {{"halo", 1}, {"hello", 1}}, 4,
       0, 2},
  };
  // In the last case "hat" fails the expression and "yellow" the prefix, so 2 of the 4 visits land
  // in Other. Sizes 0 and -1 behave alike: no bucket is returned and every count is in Other.
  for (const auto& c : cases) {
    TermsFacetBuilder b("tags", c.size);
    b.SetPrefixFilter(c.prefix);
    if (!c.regex.empty()) b.SetRegexFilter(std::make_shared<re2::RE2>(c.regex));
    Feed(b, c.docs);
    const FacetResult r = b.Result();
    EXPECT_EQ(r.Field, "tags") << c.name;
    // Must stop the test on failure, since the next line dereferences Terms.
    ASSERT_TRUE(r.Terms.has_value()) << c.name;
    EXPECT_EQ(r.Terms->Terms(), c.want) << c.name;
    EXPECT_EQ(r.Total, c.total) << c.name;
    EXPECT_EQ(r.Missing, c.missing) << c.name;
    EXPECT_EQ(r.Other, c.other) << c.name;
  }
}

TEST(TermsFacetBuilderTest, SizeGrowsWithTerms) {
  TermsFacetBuilder b("f", 5);
  const std::size_t empty = b.Size();
  Feed(b, {{"alpha", "beta"}});
  // A lower bound only: each of the two new terms needs at least its 64-bit count, so the size
  // must grow by more than 16 bytes.
  EXPECT_GT(b.Size(), empty + 2 * (sizeof(std::int64_t)));
  b.SetRegexFilter(std::make_shared<re2::RE2>("a"));
  EXPECT_GT(b.Size(), empty + sizeof(re2::RE2));
}

TEST(NumericFacetBuilderTest, Ranges) {
  NumericFacetBuilder b("price", 10);
  // A range includes its minimum and excludes its maximum, and ranges may overlap, so one value
  // can count more than once.
  b.AddRange("cheap", std::nullopt, 10.0);
  b.AddRange("mid", 10.0, 20.0);
  b.AddRange("overlap", 5.0, 15.0);
  b.AddRange("dear", 20.0, std::nullopt);
  b.AddRange("empty", 100.0, 200.0);
  b.AddRange("dear", 50.0, std::nullopt);  // replaces the first "dear"
  Feed(b, {
              {Num(10.0)},                // = min of mid (counted), = max of cheap (not); in overlap
              {Num(-3.5), Num(-3.5, 4)},  // cheap; the shifted term is ignored
              {Num(60.0)},                // dear
              {Num(30.0, 8)},             // only a shifted term: counted nowhere, yet not missing
              {},                         // missing
              {"not a number"},           // does not decode: not missing either
          });
  const FacetResult r = b.Result();
  ASSERT_TRUE(r.NumericRanges.has_value());
  // All counts are 1, so the order is by name. The range "empty" matched nothing and is left out
  // instead of being returned with 0.
  const std::vector<NumericRangeFacet> want = {
      {"cheap", std::nullopt, 10.0, 1},
      {"dear", 50.0, std::nullopt, 1},
      {"mid", 10.0, 20.0, 1},
      {"overlap", 5.0, 15.0, 1},
  };
  EXPECT_EQ(r.NumericRanges->ranges, want);
  // 10.0 counts twice (mid and overlap), -3.5 and 60.0 once each, which makes 4.
  EXPECT_EQ(r.Total, 4);
  EXPECT_EQ(r.Missing, 1);
  EXPECT_EQ(r.Other, 0);

  // With room for one range, a has 2 (7 and 1) and b has 1 (7), so b is cut and its count goes to
  // Other.
  NumericFacetBuilder small("price", 1);
  small.AddRange("a", 0.0, 10.0);
  small.AddRange("b", 5.0, 10.0);
  Feed(small, {{Num(7.0)}, {Num(1.0)}});
  const FacetResult s = small.Result();
  ASSERT_EQ(s.NumericRanges->ranges.size(), 1u);
  EXPECT_EQ(s.NumericRanges->ranges[0].Name, "a");
  EXPECT_EQ(s.Total, 3);  // 7 counts in both ranges
  EXPECT_EQ(s.Other, 1);
}

TEST(DateTimeFacetBuilderTest, Ranges) {
  DateTimeFacetBuilder b("when", 10);
  // The second member is the zone offset in seconds. It does not move the instant, but the
  // expected text below shows the end with +01:00 again.
  const DateTimeBound y2020{At("2020-01-01T00:00:00Z"), 0};
  const DateTimeBound y2021{At("2021-01-01T00:00:00+01:00"), 3600};
  // A default DateTimeBound leaves that side open.
  b.AddRange("old", DateTimeBound{}, y2020);
  b.AddRange("2020", y2020, y2021);
  b.AddRange("new", DateTimeBound{At("2021-06-01T12:30:00.250Z"), 0}, DateTimeBound{});
  b.AddRange("never", DateTimeBound{At("1990-01-01T00:00:00Z"), 0}, DateTimeBound{At("1991-01-01T00:00:00Z"), 0});
  Feed(b, {
              {Nanos(At("2019-12-31T23:59:59.999999999Z"))},
              {Nanos(y2020.time), Nanos(y2020.time, 16)},
              // Bounds compare as instants: the end 2021-01-01T00:00+01:00 is
              // 2020-12-31T23:00Z, so this value is past it.
              {Nanos(At("2020-12-31T23:30:00Z"))},
              {Nanos(At("2022-01-01T00:00:00Z"))},
              {},
          });
  const FacetResult r = b.Result();
  ASSERT_TRUE(r.DateRanges.has_value());
  // The fraction .250 comes back as .25, and "never" is left out because nothing matched it.
  const std::vector<DateRangeFacet> want = {
      {"2020", "2020-01-01T00:00:00Z", "2021-01-01T00:00:00+01:00", 1},
      {"new", "2021-06-01T12:30:00.25Z", std::nullopt, 1},
      {"old", std::nullopt, "2020-01-01T00:00:00Z", 1},
  };
  EXPECT_EQ(r.DateRanges->ranges, want);
  // Four documents have a value, but 23:30Z lies in no range and so adds to neither Total nor
  // Other.
  EXPECT_EQ(r.Total, 3);
  EXPECT_EQ(r.Missing, 1);
  EXPECT_EQ(r.Other, 0);
}

}  // namespace
}  // namespace korvi::search::facet
