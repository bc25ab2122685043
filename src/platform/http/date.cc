/*
 * Turns the text of an HTTP date into Unix seconds without using the locale or the C library's
 * date parsing. ParseHTTPDate tries the three allowed forms in turn, each with a fresh DateReader,
 * because a failed attempt may already have consumed part of the text. A form counts only if the
 * reader is at the end of the text; the fields then go to DateUnix, which rejects days that the
 * calendar does not have.
 */
#include "platform/http/date.h"

#include <array>
#include <chrono>

namespace vesko::platform::http {
namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A reader over the text that consumes exact pieces.
class DateReader {
 public:
  explicit DateReader(std::string_view s) : s_(s) {}
  bool done() const { return s_.empty(); }
  // Consumes the text only on a match, so a failed call can be followed by another try at the same
  // place.
  bool Lit(std::string_view lit) {
    if (!s_.starts_with(lit)) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  template <std::size_t N>
  bool Name(const std::array<std::string_view, N>& names, int& index) {
    // No name in these tables is the beginning of another in the same table, so the order of the
    // search does not matter. The index counts from 0.
    for (std::size_t i = 0; i < N; ++i) {
      if (s_.starts_with(names[i])) {
        s_.remove_prefix(names[i].size());
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // Exactly `n` digits.
  bool Digits(int n, int& out) {
    // The length is checked first, so the loop stays inside the text. Signs and blanks are
    // refused, and on failure nothing is consumed, though out may have changed.
    if (s_.size() < static_cast<std::size_t>(n)) return false;
    out = 0;
    for (int i = 0; i < n; ++i) {
      const char c = s_[static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    s_.remove_prefix(static_cast<std::size_t>(n));
    return true;
  }
  // "hh:mm:ss"
  bool Clock(int& h, int& m, int& sec) {
    // Second 60 is let through for leap seconds: 23:59:60 gives the same value as 00:00:00 on the
    // next day.
    return Digits(2, h) && Lit(":") && Digits(2, m) && Lit(":") && Digits(2, sec) && h <= 23 && m <= 59 &&
           sec <= 60;
  }

 private:
  std::string_view s_;
};

std::optional<std::int64_t> DateUnix(int year, int month, int day, int h, int m, int s) {
  using namespace std::chrono;
  // The month comes in as a table index from 0, while chrono counts from 1. Nov is index 10 and
  // becomes month 11.
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month + 1)),
                           std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;
  // A leap second is read as the second after it, as the clock shows it.
  return sys_days(ymd).time_since_epoch().count() * 86400 + h * 3600 + m * 60 + s;
}

int NowYear(std::int64_t now_unix) {
  using namespace std::chrono;
  // Rounds down and not toward zero, so that times before 1970 fall on the right day: -1 is in
  // 1969.
  const year_month_day ymd{floor<days>(sys_seconds(seconds(now_unix)))};
  return static_cast<int>(ymd.year());
}

}  // namespace

std::optional<std::int64_t> ParseHTTPDate(std::string_view text, std::int64_t now_unix) {
  int wday = 0, day = 0, month = 0, year = 0, h = 0, m = 0, s = 0;
  {
    DateReader r(text);
    // The weekday must be a known name but is not compared with the date. "Sunday, ..." also
    // begins with "Sun", but then fails at the comma and goes on to the next form.
    if (r.Name(kShortDays, wday) && r.Lit(", ") && r.Digits(2, day) && r.Lit(" ") && r.Name(kMonths, month) &&
        r.Lit(" ") && r.Digits(4, year) && r.Lit(" ") && r.Clock(h, m, s) && r.Lit(" GMT") && r.done()) {
      return DateUnix(year, month, day, h, m, s);
    }
  }
  {
    DateReader r(text);
    if (r.Name(kLongDays, wday) && r.Lit(", ") && r.Digits(2, day) && r.Lit("-") && r.Name(kMonths, month) &&
        r.Lit("-") && r.Digits(2, year) && r.Lit(" ") && r.Clock(h, m, s) && r.Lit(" GMT") && r.done()) {
      const int now_year = NowYear(now_unix);
      // The two digits are first put in the current century. With 2023 as the current year, 94
      // gives 2094, which is after 2073 and becomes 1994, while 30 stays 2030.
      int full = now_year / 100 * 100 + year;
      if (full > now_year + 50) full -= 100;
      return DateUnix(full, month, day, h, m, s);
    }
  }
  {
    DateReader r(text);
    if (r.Name(kShortDays, wday) && r.Lit(" ") && r.Name(kMonths, month) && r.Lit(" ")) {
      // The day is two digits, or a blank and one digit.
      const bool padded = r.Lit(" ");
      if (r.Digits(padded ? 1 : 2, day) && r.Lit(" ") && r.Clock(h, m, s) && r.Lit(" ") && r.Digits(4, year) &&
          r.done()) {
        return DateUnix(year, month, day, h, m, s);
      }
    }
  }
  return std::nullopt;
}

}  // namespace vesko::platform::http
