/*
 * Checks both conversions against tables of texts and values, then checks that formatting followed
 * by parsing gives back the same count. The tables reach both ends of the 64-bit range, where the
 * handling of sign and limit matters most.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace vesko {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The rows cover each sub-second unit, zero units kept in the middle ("1h0m0.001s"), hours that do
// not turn into days, and the minimum, whose magnitude does not fit the signed type.
TEST(Duration, Format) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\xC2\xB5s"},
      {milliseconds(250), "250ms"},
      {microseconds(2200), "2.2ms"},
      {seconds(2), "2s"},
      {milliseconds(3500), "3.5s"},
      {minutes(2) + seconds(30), "2m30s"},
      {hours(1) + minutes(2) + milliseconds(3500), "1h2m3.5s"},
      {hours(1) + milliseconds(1), "1h0m0.001s"},
      {hours(24), "24h0m0s"},
      {-milliseconds(1500), "-1.5s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// Several rows are texts that FormatDuration does not write itself: a bare "0", a leading plus,
// ".5s", "1.s" and the other spellings of microseconds. The long fraction of an hour must land on
// exactly 20 minutes although it is computed in floating point.
TEST(Duration, Parse) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", Duration(0)},
      {"0s", Duration(0)},
      {"250ms", milliseconds(250)},
      {"2s", seconds(2)},
      {"1h2m3.5s", hours(1) + minutes(2) + milliseconds(3500)},
      {"1h0m0.001s", hours(1) + milliseconds(1)},
      {"-1.5h", -(hours(1) + minutes(30))},
      {"+5m", minutes(5)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"10us", microseconds(10)},
      {"10\xC2\xB5s", microseconds(10)},
      {"10\xCE\xBCs", microseconds(10)},
      {"1ns", nanoseconds(1)},
      {"3h30m", hours(3) + minutes(30)},
      {"0.3333333333333333333h", nanoseconds(1200000000000)},
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<std::int64_t>::min())},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // Stops at the first text that fails, since the next line reads the value.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().text();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

// "1h2" fails only in its second group, so the message must still quote the whole text.
// 9223372036854775808ns is one above the positive maximum, though the same digits are valid after
// a minus sign.
TEST(Duration, ParseErrors) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1h2", "time: missing unit in duration \"1h2\""},
      {"3d", "time: unknown unit \"d\" in duration \"3d\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

// Counts with a lone last digit, such as 3'600'000'000'001 ("1h0m0.000000001s"), would show an
// error of a single nanosecond in the fraction.
TEST(Duration, RoundTrip) {
  for (std::int64_t ns : {std::int64_t{1}, std::int64_t{999}, std::int64_t{1'000'001}, std::int64_t{3'600'000'000'001},
                          std::int64_t{-59'999'999'999}, std::int64_t{86'400'000'000'000}}) {
    const Duration d(ns);
    const std::string text = FormatDuration(d);
    auto back = ParseDuration(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->count(), ns) << text;
  }
}

}  // namespace
}  // namespace vesko
