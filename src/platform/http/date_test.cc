/*
 * Checks ParseHTTPDate with one table of texts and expected values, where nullopt means that the
 * text must be refused. The clock is a fixed argument, so the results do not depend on the day of
 * the run.
 */
#include "platform/http/date.h"

#include <gtest/gtest.h>

namespace vesko::platform::http {
namespace {

TEST(HTTPDate, ReadsTheThreeFormsExactly) {
  constexpr std::int64_t kExample = 784111777;  // 1994-11-06 08:49:37 UTC
  // Matters only for two-digit years: it puts the last accepted future year at 2073.
  constexpr std::int64_t kNow = 1700000000;     // 2023-11-14
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  // The rows that must parse come first, then near misses that mostly change one detail of a valid
  // text. The row for 16 November keeps "Sun" although that day was no Sunday, which pins that the
  // weekday is not checked.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kExample},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kExample},
      {"Sun Nov  6 08:49:37 1994", kExample},
      {"Sun Nov 16 08:49:37 1994", kExample + 10 * 86400},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tuesday, 01-Jan-30 00:00:00 GMT", 1893456000},  // within 50 years of now: 2030
      {"Friday, 01-Jan-99 00:00:00 GMT", 915148800},    // 2099 would be too far: 1999
      {"Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {" Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Fri, 29 Feb 2023 12:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"120", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseHTTPDate(c.text, kNow), c.want) << c.text;
}

}  // namespace
}  // namespace vesko::platform::http
