/*
 * Builds a small reference index of three dated documents and runs date-range queries against it,
 * both with bounds given as time values and with bounds given as text. The fixture uses each
 * document's date as its id and indexes the matching nanosecond count under one field, so a result
 * list reads as the dates that matched. The tests cover which bounds are included, the accepted
 * limits, parser errors and the JSON form. Parsers must be registered before the first string
 * query is run or a time is read from JSON.
 */
#include "korvi/search/query/date_range_query.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvi/analysis/datetime/datetime.h"
#include "korvi/mapping/mapping.h"
#include "korvi/numeric/prefix_coded.h"
#include "korvi/search/pool.h"
#include "korvi/testing/reference_index.h"

namespace korvi::search::query {
namespace {

// A text that does not parse records a test failure and yields the zero time, which a query would
// take as no bound. EXPECT is used because ASSERT needs a function returning void.
vesko::TimePoint DateAt(std::string_view rfc3339) {
  auto t = vesko::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? t->time : vesko::kZeroTime;
}

class DateRangeQueryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(analysis::datetime::RegisterDateTimeParsers().has_value()); }

  void SetUp() override {
    for (const char* d : {"2023-12-31T23:59:59Z", "2024-01-01T00:00:00Z", "2024-06-01T12:00:00Z"}) {
      auto doc = index_.AddDocument(d);
      const std::int64_t ns = DateAt(d).time_since_epoch().count();
      // Adds 16 terms per document, at shifts 0, 4 and so on up to 60. The loop stops short of 64,
      // the full width of the value.
      for (unsigned shift = 0; shift < 64; shift += 4) {
        doc.AddTermFreq("when", numeric::MustNewPrefixCodedInt64(ns, shift).bytes(), 1);
      }
    }
    reader_ = index_.Reader();
    // The time-valued and text-valued queries run here leave FieldVal empty, so they reach the
    // dates through this default.
    mapping_.DefaultField = "when";
  }

  std::vector<std::string> Run(const Query& q) {
    auto s = q.Searcher(nullptr, *reader_, &mapping_, SearcherOptions{});
    EXPECT_TRUE(s) << s.error().text();
    // No expected list contains this marker, so a searcher that fails to build also fails the
    // caller's comparison.
    if (!s) return {"<error>"};
    DocumentMatchPool pool(10, 0);
    search::SearchContext ctx;
    ctx.DocumentMatchPool = &pool;
    std::vector<std::string> ids;
    for (;;) {
      auto hit = (*s)->Next(ctx);
      if (!hit || *hit == nullptr) break;
      // The id is read before the match goes back to the pool, since the pool may hand the same
      // object out again on the next step.
      ids.push_back(*reader_->ExternalID((*hit)->IndexInternalID));
      pool.Put(*hit);
    }
    return ids;
  }

  // Members are destroyed in reverse order, so the reader goes before the index it was taken from.
  korvi::testing::ReferenceIndex index_;
  std::unique_ptr<korvi::IndexReader> reader_;
  korvi::mapping::IndexMappingImpl mapping_;
};

// With the flags unset the range is half open: a start at 2024-01-01T00:00:00Z keeps the document
// of that instant and an end there drops it. The cases with a flag set turn each default around.
TEST_F(DateRangeQueryTest, TimeBounds) {
  const auto zero = vesko::kZeroTime;
  struct Case {
    vesko::TimePoint start, end;
    std::optional<bool> inc_start, inc_end;
    std::vector<std::string> want;
  } cases[] = {
      {zero, DateAt("2024-01-01T00:00:00Z"), std::nullopt, std::nullopt, {"2023-12-31T23:59:59Z"}},
      {zero, DateAt("2024-01-01T00:00:00Z"), std::nullopt, true, {"2023-12-31T23:59:59Z", "2024-01-01T00:00:00Z"}},
      {DateAt("2024-01-01T00:00:00Z"), zero, false, std::nullopt, {"2024-06-01T12:00:00Z"}},
      {DateAt("2024-01-01T00:00:00Z"), zero, std::nullopt, std::nullopt,
       {"2024-01-01T00:00:00Z", "2024-06-01T12:00:00Z"}},
  };
  for (const auto& c : cases) {
    auto q = NewDateRangeInclusiveQuery(c.start, c.end, c.inc_start, c.inc_end);
    EXPECT_TRUE(q->Validate());
    EXPECT_EQ(Run(*q), c.want);
  }
}

// Both limits are themselves valid: 1677-12-01T00:00:00Z passes and one second earlier fails.
// Errors quote the offending instant, with its fraction when there is one.
TEST_F(DateRangeQueryTest, Limits) {
  struct Case {
    vesko::TimePoint start, end;
    std::string error;  // empty: valid
  } cases[] = {
      {vesko::kZeroTime, vesko::kZeroTime, "must specify start or end"},
      {DateAt("1677-11-30T23:59:59Z"), vesko::kZeroTime,
       "invalid/unsupported date range, start: 1677-11-30 23:59:59 +0000 UTC"},
      {DateAt("1677-12-01T00:00:00Z"), vesko::kZeroTime, ""},
      {vesko::kZeroTime, DateAt("2262-04-11T12:00:00.5Z"),
       "invalid/unsupported date range, end: 2262-04-11 12:00:00.5 +0000 UTC"},
      {vesko::kZeroTime, DateAt("2262-04-11T11:59:59Z"), ""},
  };
  for (const auto& c : cases) {
    auto q = NewDateRangeInclusiveQuery(c.start, c.end, std::nullopt, std::nullopt);
    auto v = q->Validate();
    auto s = q->Searcher(nullptr, *reader_, &mapping_, SearcherOptions{});
    if (c.error.empty()) {
      EXPECT_TRUE(v) << v.error().text();
      EXPECT_TRUE(s);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().text(), c.error);
    }
  }
}

// Parsing happens when the searcher is built, so bad text and unknown parser names show up there.
// The out-of-range message quotes the text as it was given, not a reformatted time.
TEST_F(DateRangeQueryTest, StringQuery) {
  struct Case {
    std::string start, end, parser;
    std::vector<std::string> want;
    std::string error;
  } cases[] = {
      {"2024-01-01", "", "", {"2024-01-01T00:00:00Z", "2024-06-01T12:00:00Z"}, ""},
      {"", "2024-01-01T00:00:00Z", "", {"2023-12-31T23:59:59Z"}, ""},
      {"not a date", "", "", {}, ", date time parser name: dateTimeOptional"},
      {"2024-01-01", "", "nope", {}, "no dateTimeParser named 'nope' registered"},
      {"", "", "", {}, "date range query must specify at least one of start/end"},
      {"1677-11-01T00:00:00Z", "", "", {}, "invalid/unsupported date range, start: 1677-11-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    DateRangeStringQuery q;
    q.Start = c.start;
    q.End = c.end;
    q.DateTimeParser = c.parser;
    if (!c.error.empty()) {
      auto s = q.Searcher(nullptr, *reader_, &mapping_, SearcherOptions{});
      ASSERT_FALSE(s) << c.start;
      // Looks for a part of the message, as some expected texts are only its tail.
      EXPECT_NE(s.error().text().find(c.error), std::string::npos) << s.error().text();
      continue;
    }
    EXPECT_EQ(Run(q), c.want) << c.start << ".." << c.end;
  }
  DateRangeStringQuery empty;
  ASSERT_FALSE(empty.Validate());
  EXPECT_EQ(empty.Validate().error().text(), "date range query must specify at least one of start/end");
}

TEST_F(DateRangeQueryTest, JSON) {
  DateRangeStringQuery s;
  ASSERT_TRUE(s.UnmarshalJSON(
      R"({"start":"2024-01-01","inclusive_start":false,"field":"when","boost":2,"datetime_parser":"dateTimeOptional"})"));
  EXPECT_EQ(s.Start, "2024-01-01");
  EXPECT_EQ(s.InclusiveStart, std::optional<bool>(false));
  EXPECT_FALSE(s.InclusiveEnd.has_value());
  EXPECT_EQ(s.Boost(), 2);
  // An unset flag is left out of the output, and a boost read as 2 is written as 2.0.
  EXPECT_EQ(s.MarshalJSON(),
            R"({"start":"2024-01-01","inclusive_start":false,"field":"when","boost":2.0,"datetime_parser":"dateTimeOptional"})");

  DateRangeQuery q;
  ASSERT_TRUE(q.UnmarshalJSON(R"({"end":"2024-01-01T00:00:00Z","inclusive_end":true})"));
  EXPECT_TRUE(q.Start.IsZero());
  EXPECT_EQ(q.End.time, DateAt("2024-01-01T00:00:00Z"));
  const std::string written = q.MarshalJSON();
  // A missing start is written out as the year 1 instant, unlike an unset flag, which is omitted.
  EXPECT_EQ(written, R"({"start":"0001-01-01T00:00:00Z","end":"2024-01-01T00:00:00Z","inclusive_end":true})");
  DateRangeQuery back;
  ASSERT_TRUE(back.UnmarshalJSON(written));
  // Reading that instant back and writing it again must give the same text.
  EXPECT_EQ(back.MarshalJSON(), written);

  // Covers a number for a time, a non-object, an unparsable date, text for a flag and a truncated
  // object.
  for (const char* bad : {R"({"start":5})", R"([1])", R"({"start":"garbage"})", R"({"inclusive_end":"yes"})", "{"}) {
    DateRangeQuery b;
    EXPECT_FALSE(b.UnmarshalJSON(bad)) << bad;
  }
}

}  // namespace
}  // namespace korvi::search::query
