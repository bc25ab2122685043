/*
 * Checks the RFC 3339 code against literal texts and against instants that At builds from calendar
 * fields. Formatting and parsing are tried apart and then chained in a round trip. The ends of the
 * nanosecond range, the zero time and malformed texts have cases of their own.
 */
#include "base/rfc3339.h"

#include <gtest/gtest.h>

namespace vesko {
namespace {

using namespace std::chrono;

// Builds the expected instant with chrono's calendar, independently of the parser. The fields are
// UTC.
TimePoint At(int y, unsigned m, unsigned d, int hh, int mm, int ss, std::int64_t ns = 0) {
  return TimePoint(sys_days(year_month_day{year(y), month(m), day(d)}) + hours(hh) + minutes(mm) + seconds(ss) +
                   nanoseconds(ns));
}

TEST(RFC3339, Format) {
  EXPECT_EQ(FormatRFC3339Nano(At(2024, 1, 2, 15, 4, 5)), "2024-01-02T15:04:05Z");
  EXPECT_EQ(FormatRFC3339Nano(At(2024, 1, 2, 15, 4, 5, 120'000'000)), "2024-01-02T15:04:05.12Z");
  EXPECT_EQ(FormatRFC3339Nano(At(2024, 1, 2, 15, 4, 5, 1)), "2024-01-02T15:04:05.000000001Z");
  EXPECT_EQ(FormatRFC3339(At(2024, 1, 2, 15, 4, 5, 999'999'999)), "2024-01-02T15:04:05Z");
  // The wall clock moves with the offset; the instant stays.
  EXPECT_EQ(FormatRFC3339Nano(At(2024, 1, 2, 23, 30, 0), 2 * 3600), "2024-01-03T01:30:00+02:00");
  EXPECT_EQ(FormatRFC3339Nano(At(2024, 1, 2, 0, 30, 0), -(5 * 3600 + 30 * 60)), "2024-01-01T19:00:00-05:30");
  // A negative count: the fraction must still run forward from second 59.
  EXPECT_EQ(FormatRFC3339Nano(At(1969, 12, 31, 23, 59, 59, 500'000'000)), "1969-12-31T23:59:59.5Z");
}

TEST(RFC3339, ParseWithOffsets) {
  auto z = ParseRFC3339("2024-03-10T12:00:00Z");
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(z->time, At(2024, 3, 10, 12, 0, 0));
  EXPECT_EQ(z->offset_seconds, 0);

  auto plus2 = ParseRFC3339("2024-03-10T14:00:00.5+02:00");
  ASSERT_TRUE(plus2.has_value());
  EXPECT_EQ(plus2->time, At(2024, 3, 10, 12, 0, 0, 500'000'000));
  EXPECT_EQ(plus2->offset_seconds, 7200);

  auto minus = ParseRFC3339("2024-02-29T23:59:59.123456789-01:30");
  ASSERT_TRUE(minus.has_value());
  // Subtracting a negative offset moves forward: 23:59:59 plus 1:30 is 01:29:59 on the next day, 1
  // March in a leap year.
  EXPECT_EQ(minus->time, At(2024, 3, 1, 1, 29, 59, 123'456'789));
}

TEST(RFC3339, RoundTrip) {
  // These texts are already in the form the formatter writes. "+00:00" would come back as "Z", and
  // ".50" as ".5".
  for (const char* text : {"2024-01-02T15:04:05Z", "2024-01-02T15:04:05.000000001+02:00",
                           "1999-12-31T23:59:59.999-08:00", "2000-02-29T00:00:00+14:00", "0001-01-01T00:00:00Z",
                           "1678-01-01T00:00:00Z", "2261-12-31T23:59:59.999999999Z"}) {
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t.has_value()) << text << ": " << t.error().text();
    EXPECT_EQ(FormatRFC3339Nano(t->time, t->offset_seconds), text);
  }
}

TEST(RFC3339, EndsOfTheRangeFormatWithoutOverflow) {
  EXPECT_EQ(FormatRFC3339Nano(kZeroTime + nanoseconds(1)), "1677-09-21T00:12:43.145224193Z");
  EXPECT_EQ(FormatRFC3339Nano(kZeroTime + nanoseconds(1), -3600), "1677-09-20T23:12:43.145224193-01:00");
  // Adding 14 hours to the nanosecond count itself would overflow here; the shift is made on whole
  // seconds.
  EXPECT_EQ(FormatRFC3339Nano(TimePoint::max(), 14 * 3600), "2262-04-12T13:47:16.854775807+14:00");
}

TEST(RFC3339, ZeroTimeMapsToItsOwnValue) {
  auto z = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(z.has_value());
  EXPECT_TRUE(IsZeroTime(z->time));
  EXPECT_EQ(FormatRFC3339Nano(kZeroTime, 3600), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(kZeroTime), "0001-01-01T00:00:00Z");
}

TEST(RFC3339, ParseErrors) {
  // "0001-01-01T00:00:00.5Z" misses the zero time because of its fraction, and so fails the range
  // check.
  for (const char* text : {"", "2024-01-02", "2024-01-02 15:04:05Z", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                           "2024-01-02T24:00:00Z", "2024-01-02T15:04:05", "2024-01-02T15:04:05+0200",
                           "2024-01-02T15:04:05.Z", "2024-01-02T15:04:05.1234567890Z", "2024-01-02T15:04:05Zjunk",
                           "2024-01-02T15:04:60Z", "1600-01-01T00:00:00Z", "0001-01-01T00:00:00.5Z",
                           "9999-12-31T23:59:59Z"}) {
    auto t = ParseRFC3339(text);
    ASSERT_FALSE(t.has_value()) << text;
    // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
    // reason open.
    EXPECT_EQ(t.error().text().rfind(std::string("parsing time \"") + text + "\": ", 0), 0u) << t.error().text();
  }
}

}  // namespace
}  // namespace vesko
