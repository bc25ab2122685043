/*
 * Checks reading and printing of times, through parsers fetched by name from a registry cache and
 * through the layout functions directly. Parser results are turned back into UTC text by one
 * helper, so the tables can state the expected instant as a string. Much of the data sits on an
 * edge: the first and last nanosecond the clock can hold, month lengths, offsets and rounding
 * before 1970.
 */
#include "korvi/analysis/datetime/datetime.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "korvi/registry/registry.h"

namespace korvi::analysis::datetime {
namespace {

std::string Utc(vesko::TimePoint t) { return FormatWithLayout(Instant::FromTimePoint(t), 0, "%Y-%m-%dT%H:%M:%S%f%Z"); }

class DateTimeTest : public ::testing::Test {
 protected:
  // Runs before every test of the fixture, so registration is repeated within a test and across
  // tests, and must succeed each time.
  void SetUp() override {
    ASSERT_TRUE(RegisterDateTimeParsers().has_value());
    ASSERT_TRUE(RegisterDateTimeParsers().has_value());
  }
  std::shared_ptr<const DateTimeParser> Parser(std::string_view name) {
    auto p = cache_.DateTimeParserNamed(name);
    // EXPECT is used because the ASSERT macros return without a value and can't stand in a
    // function that returns one; a failed lookup gives a null pointer.
    EXPECT_TRUE(p.has_value()) << name;
    return p ? *p : nullptr;
  }
  // The test framework builds a new fixture for each test, so parsers defined under names like
  // "mine" don't carry over to another test.
  registry::Cache cache_;
};

TEST_F(DateTimeTest, DateTimeOptionalAccepts) {
  struct Case {
    std::string text, want;
    int layout;  // index into BuiltinLayouts
  };
  // Index 1 is never expected: "%f" may match nothing, so layout 0 reads whatever layout 1 could
  // and comes first.
  const Case cases[] = {
      {"2024-03-05T14:07:09Z", "2024-03-05T14:07:09Z", 0},
      {"2024-03-05T14:07:09.123+01:00", "2024-03-05T13:07:09.123Z", 0},
      {"2024-03-05T14:07:09.5+01:00", "2024-03-05T13:07:09.5Z", 0},
      {"2024-03-05T14:07:09,5Z", "2024-03-05T14:07:09.5Z", 0},
      {"2024-03-05T14:07:09+01:00", "2024-03-05T13:07:09Z", 0},
      {"2024-03-05T9:07:09Z", "2024-03-05T09:07:09Z", 0},
      {"2024-03-05T14:07:09.1234567891234Z", "2024-03-05T14:07:09.123456789Z", 0},
      {"2024-03-05T14:07:09", "2024-03-05T14:07:09Z", 2},
      {"2024-03-05 14:07:09", "2024-03-05T14:07:09Z", 3},
      {"2024-03-05 14:07:09.25", "2024-03-05T14:07:09.25Z", 3},
      {"2024-03-05 14:07:09 +0100", "2024-03-05T13:07:09Z", 4},
      {"2024-03-05 14:07:09 -0130", "2024-03-05T15:37:09Z", 4},
      {"2024-03-05", "2024-03-05T00:00:00Z", 5},
      {"2024-02-29", "2024-02-29T00:00:00Z", 5},
      {"1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43.145224192Z", 0},
  };
  auto parser = Parser(kDateTimeOptionalName);
  for (const Case& c : cases) {
    auto got = parser->ParseDateTime(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(Utc(got->time), c.want) << c.text;
    // The reported layout matters as well as the time, since it decides how a stored time is
    // printed again.
    EXPECT_EQ(got->layout, BuiltinLayouts()[static_cast<std::size_t>(c.layout)]) << c.text;
  }
}

TEST_F(DateTimeTest, DateTimeOptionalRefuses) {
  auto parser = Parser(kDateTimeOptionalName);
  // Each text breaks one rule. February 30 passes the digit checks and fails on the month's
  // length, "+01:00" has a colon that "%z" doesn't take, and the last text fits layout 0 but lies
  // one nanosecond before the clock's range.
  for (std::string_view text :
       {"2024-3-5", "2024-02-30", "2023-02-29", "2024-03-05 14:07:09 +01:00", "2024-03-05 14:07:09 Z",
        "2024-03-05T24:00:00Z", "2024-03-05T14:60:00Z", "2024-03-05T14:07:09+25:00", "2024-03-05x", " 2024-03-05",
        "", "2024-13-01", "1677-09-21T00:12:43.145224191Z"}) {
    auto got = parser->ParseDateTime(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().text(), "unable to parse datetime with any of the layouts");
    EXPECT_TRUE(got.error().Is(ErrNoMatchingLayout));
  }
}

TEST_F(DateTimeTest, Timestamps) {
  struct Case {
    // An empty error means the text must be read and give want; otherwise want is unused.
    std::string_view parser, text, want, error;
  };
  // Limits are tested from both sides for several units. 9223372036855 ms is out of range because
  // times 1000000 it exceeds 9223372036854775807, while 9223372036854 ms still fits. Numbers that
  // don't fit 64 bits at all give the parse error instead.
  const Case cases[] = {
      {kUnixSecName, "1700000000", "2023-11-14T22:13:20Z", ""},
      {kUnixSecName, "+42", "1970-01-01T00:00:42Z", ""},
      {kUnixSecName, "-9223372036", "1677-09-21T00:12:44Z", ""},
      {kUnixSecName, "9223372036", "2262-04-11T23:47:16Z", ""},
      {kUnixSecName, " 42", "", "unable to parse timestamp string"},
      {kUnixSecName, "4.2", "", "unable to parse timestamp string"},
      {kUnixSecName, "", "", "unable to parse timestamp string"},
      {kUnixSecName, "+", "", "unable to parse timestamp string"},
      {kUnixSecName, "+-4", "", "unable to parse timestamp string"},
      {kUnixSecName, "0x10", "", "unable to parse timestamp string"},
      {kUnixSecName, "9223372037", "", "timestamp out of range"},
      {kUnixSecName, "-9223372037", "", "timestamp out of range"},
      {kUnixSecName, "99999999999999999999", "", "unable to parse timestamp string"},
      {kUnixMilliName, "-1", "1969-12-31T23:59:59.999Z", ""},
      {kUnixMilliName, "9223372036855", "", "timestamp out of range"},
      {kUnixMilliName, "9223372036854", "2262-04-11T23:47:16.854Z", ""},
      {kUnixMicroName, "-9223372036854775", "1677-09-21T00:12:43.145225Z", ""},
      {kUnixMicroName, "9223372036854776", "", "timestamp out of range"},
      {kUnixNanoName, "-9223372036854775808", "1677-09-21T00:12:43.145224192Z", ""},
      {kUnixNanoName, "9223372036854775807", "2262-04-11T23:47:16.854775807Z", ""},
      {kUnixNanoName, "9223372036854775808", "", "unable to parse timestamp string"},
  };
  for (const Case& c : cases) {
    auto got = Parser(c.parser)->ParseDateTime(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.parser << " " << c.text;
      EXPECT_EQ(Utc(got->time), c.want) << c.text;
      // A timestamp parser reports its own name as the layout, which FormatStoredTime recognizes.
      EXPECT_EQ(got->layout, c.parser);
    } else {
      ASSERT_FALSE(got.has_value()) << c.parser << " " << c.text;
      EXPECT_EQ(got.error().text(), c.error) << c.text;
    }
  }
}

TEST_F(DateTimeTest, FlexibleConfiguration) {
  // The number 1 in the list is dropped, leaving a single layout that reads the day first, so
  // "05/03/2024" is 5 March.
  auto built = cache_.DefineDateTimeParser(
      "mine", nlohmann::json{{"type", "flexiblego"}, {"layouts", nlohmann::json::array({1, "%d/%m/%Y"})}});
  ASSERT_TRUE(built.has_value()) << built.error().text();
  auto got = (*built)->ParseDateTime("05/03/2024");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Utc(got->time), "2024-03-05T00:00:00Z");
  EXPECT_EQ(got->layout, "%d/%m/%Y");

  // An empty list is a valid configuration; the parser is built but reads nothing.
  auto empty = cache_.DefineDateTimeParser("none", nlohmann::json{{"type", "flexiblego"}, {"layouts", nlohmann::json::array()}});
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE((*empty)->ParseDateTime("2024-03-05").has_value());

  for (const nlohmann::json& config : {nlohmann::json{{"type", "flexiblego"}},
                                       nlohmann::json{{"type", "flexiblego"}, {"layouts", "%Y"}}}) {
    // Calls the constructor itself, so the message is compared exactly as it returns it.
    auto bad = FlexibleParserConstructor(config, cache_);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text(), "must specify layouts");
  }
}

TEST(LayoutTest, FormatRoundTrip) {
  for (const std::string& layout : BuiltinLayouts()) {
    // Only tests that printed text can be read again, not that the instant is the same: some
    // layouts drop the zone, the fraction or the time of day.
    auto parsed = ParseWithLayout(layout, FormatWithLayout(Instant{1709647629, 500000000}, 3600, layout));
    ASSERT_TRUE(parsed.has_value()) << layout;
  }
  EXPECT_EQ(FormatWithLayout(Instant{1709647629, 500000000}, 3600, BuiltinLayouts()[0]),
            "2024-03-05T15:07:09.5+01:00");
  // -5400 seconds is one and a half hours west, so 14:07:09 UTC shows as 12:37:09.
  EXPECT_EQ(FormatWithLayout(Instant{1709647629, 0}, -5400, BuiltinLayouts()[4]), "2024-03-05 12:37:09 -0130");
  EXPECT_EQ(FormatWithLayout(Instant{1709647629, 0}, 0, kLayoutRFC3339), "2024-03-05T14:07:09Z");
}

TEST(LayoutTest, StoredTimeOfTimestampParsersPrintsTheInteger) {
  // One millisecond before 1970: rounding toward the past makes it -1 in whole seconds too, and
  // puts the date on the last day of 1969.
  const vesko::TimePoint t(std::chrono::nanoseconds(-1000000));
  EXPECT_EQ(FormatStoredTime(t, kUnixMilliName), "-1");
  EXPECT_EQ(FormatStoredTime(t, kUnixSecName), "-1");
  EXPECT_EQ(FormatStoredTime(t, kUnixNanoName), "-1000000");
  EXPECT_EQ(FormatStoredTime(t, "%Y-%m-%d"), "1969-12-31");
}

TEST(InstantTest, RangeAndText) {
  // The earliest time the clock holds; the nanos count forward from the second, so one nanosecond
  // less falls outside.
  const Instant min{-9223372037, 145224192};
  ASSERT_TRUE(min.ToTimePoint().has_value());
  EXPECT_EQ(min.ToTimePoint()->time_since_epoch().count(), std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE((Instant{-9223372037, 145224191}).ToTimePoint().has_value());
  const Instant max{9223372036, 854775807};
  EXPECT_EQ(max.ToTimePoint()->time_since_epoch().count(), std::numeric_limits<std::int64_t>::max());
  // These nanos are still a valid part of a second, so only the range check can refuse the value.
  EXPECT_FALSE((Instant{9223372036, 854775808}).ToTimePoint().has_value());
  EXPECT_EQ(Instant::FromTimePoint(*min.ToTimePoint()), min);
  // Printing doesn't go through the nanosecond clock, so an instant just outside its range still
  // has a text.
  EXPECT_EQ(InstantString(Instant{-9223372037, 145224191}), "1677-09-21 00:12:43.145224191 +0000 UTC");
  EXPECT_EQ(InstantString(Instant{0, 0}), "1970-01-01 00:00:00 +0000 UTC");
}

}  // namespace
}  // namespace korvi::analysis::datetime
