/*
 * Converts between text and times in both directions, by percent layouts or as Unix integer
 * counts. Reading runs a Reader along the layout, turns the calendar fields into an Instant in UTC
 * and only then narrows it to the nanosecond clock, so a date outside that range is refused
 * instead of overflowing. Printing splits the time into an Instant, shifts it by the zone offset
 * and breaks it into calendar fields. The parsers report the layout or parser name that read the
 * text, which FormatStoredTime takes to print the time in the same form. RegisterDateTimeParsers
 * makes them available by name.
 */
#include "korvi/analysis/datetime/datetime.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "korvi/registry/registry.h"

namespace korvi::analysis::datetime {
namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;
constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day is the last day of its year.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // gives -400 / 400 = -1, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0. March 1 gives (0 + 2) / 5 + 1 - 1 = 0 and April 1 gives
  // (153 + 2) / 5 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01 the year is 1969, era 4, yoe 369, doy 306
  // and doe 135080; 4 * 146097 + 135080 = 719468, so the result is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

// Inverse of DaysFromCivil, with the time of day split off first. The remainder must not be
// negative: -1 second gives days -1 and rem 86399, which is 1969-12-31 23:59:59.
constexpr Civil CivilFromSeconds(std::int64_t secs) {
  std::int64_t days = secs / kSecondsPerDay;
  std::int64_t rem = secs % kSecondsPerDay;
  if (rem < 0) {
    rem += kSecondsPerDay;
    --days;
  }
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365, or the last day of a leap cycle would spill
  // into the next year. For the last day of an era, 146096 - 100 + 4 - 1 = 145999, and 145999 /
  // 365 = 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March = 0, so 10 and 11 are January and February; the next line moves
  // those two into the following civil year.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  return Civil{y, m, d, static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem / 60 % 60),
               static_cast<unsigned>(rem % 60)};
}

constexpr bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// m must be 1 to 12, since it indexes the table directly; ParseWithLayout checks the month before
// it calls this.
constexpr unsigned DaysInMonth(std::int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Bounds of the nanosecond range as (seconds, nanos).
constexpr Instant kMinInstant{-9223372037, 145224192};
// The largest 64-bit nanosecond count, 9223372036854775807, split at the second. In the lower
// bound the nanos count forward from the second below, hence 1000000000 - 854775808 = 145224192.
constexpr Instant kMaxInstant{9223372036, 854775807};

// A cursor over the text being read.
struct Reader {
  std::string_view s;
  std::size_t pos = 0;

  bool AtEnd() const { return pos >= s.size(); }
  bool Digit(std::size_t at) const { return at < s.size() && s[at] >= '0' && s[at] <= '9'; }
  // Exactly n digits.
  bool Fixed(int n, unsigned& out) {
    unsigned v = 0;
    for (int i = 0; i < n; ++i) {
      // A failed read can leave pos past some digits. That is harmless because ParseWithLayout
      // gives up on the text and starts each layout with a new Reader.
      if (!Digit(pos)) return false;
      v = v * 10 + static_cast<unsigned>(s[pos++] - '0');
    }
    out = v;
    return true;
  }
  // Moves only on a match, so a caller can try something else at the same place, as "%Z" does with
  // 'Z' and then an offset.
  bool Literal(char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  // "." or "," and one or more digits; the first nine count.
  bool Fraction(std::int32_t& nanos) {
    // A missing fraction is no failure, and nanos then keeps its value. In "%S%f" the "%S" already
    // takes the fraction, and "%f" must not reset it. A separator with no digit after it stays
    // unread.
    if (pos >= s.size() || (s[pos] != '.' && s[pos] != ',') || !Digit(pos + 1)) return true;
    ++pos;
    std::int32_t v = 0;
    int n = 0;
    while (Digit(pos)) {
      // Digits past the ninth are consumed but cut off, not rounded, which also keeps v within 32
      // bits.
      if (n < 9) {
        v = v * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    // Scales to nanoseconds: ".25" leaves v = 25 and n = 2, and seven more steps give 250000000.
    for (; n < 9; ++n) v *= 10;
    nanos = v;
    return true;
  }
  // Sign, hours (at most 24), optional ':', minutes (at most 60).
  bool Offset(bool colon, int& offset) {
    if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return false;
    const bool negative = s[pos++] == '-';
    unsigned h = 0, m = 0;
    if (!Fixed(2, h) || h > 24) return false;
    if (colon && !Literal(':')) return false;
    if (!Fixed(2, m) || m > 60) return false;
    offset = static_cast<int>(h * 3600 + m * 60) * (negative ? -1 : 1);
    return true;
  }
};

void AppendFraction(std::string& out, std::int32_t nanos) {
  if (nanos == 0) return;
  char buf[10];
  fmt::format_to(buf, "{:09d}", nanos);
  // nanos is not zero here, so the trimming stops at a digit: 500000000 is cut to "5".
  int n = 9;
  while (n > 0 && buf[n - 1] == '0') --n;
  out.push_back('.');
  out.append(buf, static_cast<std::size_t>(n));
}

void AppendOffset(std::string& out, int offset, bool colon, bool z_for_utc) {
  if (offset == 0 && z_for_utc) {
    out.push_back('Z');
    return;
  }
  const char sign = offset < 0 ? '-' : '+';
  // The sign is removed before dividing so that both parts come out positive: -5400 prints as "-",
  // 01 and 30.
  const int a = offset < 0 ? -offset : offset;
  if (colon) {
    fmt::format_to(std::back_inserter(out), "{}{:02d}:{:02d}", sign, a / 3600, a / 60 % 60);
  } else {
    fmt::format_to(std::back_inserter(out), "{}{:02d}{:02d}", sign, a / 3600, a / 60 % 60);
  }
}

}  // namespace

Instant Instant::FromTimePoint(vesko::TimePoint t) {
  const std::int64_t ns = t.time_since_epoch().count();
  std::int64_t secs = ns / kNanosPerSecond;
  std::int64_t rem = ns % kNanosPerSecond;
  // Rounds toward the past so that nanos is never negative: -1 ns becomes second -1 with 999999999
  // nanos. Comparing Instants by seconds first relies on this.
  if (rem < 0) {
    rem += kNanosPerSecond;
    --secs;
  }
  return Instant{secs, static_cast<std::int32_t>(rem)};
}

std::optional<vesko::TimePoint> Instant::ToTimePoint() const {
  // Must come before the multiplications below, which would overflow for a distant year.
  if (*this < kMinInstant || *this > kMaxInstant) return std::nullopt;
  // Compute from the side nearest zero so the intermediate product cannot
  // overflow at the lower bound.
  std::int64_t ns;
  if (seconds < 0) {
    // At the lower bound, seconds * 1000000000 would already be below the 64-bit minimum. Starting
    // one second higher gives -9223372036000000000 - 854775808, exactly the minimum.
    ns = (seconds + 1) * kNanosPerSecond - (kNanosPerSecond - nanos);
  } else {
    ns = seconds * kNanosPerSecond + nanos;
  }
  return vesko::TimePoint(std::chrono::nanoseconds(ns));
}

// Works on the Instant itself, so it can also print times that ToTimePoint refuses.
std::string InstantString(Instant t) {
  const Civil c = CivilFromSeconds(t.seconds);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                                c.minute, c.second);
  AppendFraction(out, t.nanos);
  out += " +0000 UTC";
  return out;
}

const std::vector<std::string>& BuiltinLayouts() {
  static const std::vector<std::string> layouts = {
      "%Y-%m-%dT%H:%M:%S%f%Z", "%Y-%m-%dT%H:%M:%S%Z",   "%Y-%m-%dT%H:%M:%S",
      "%Y-%m-%d %H:%M:%S",     "%Y-%m-%d %H:%M:%S %z", "%Y-%m-%d",
  };
  return layouts;
}

std::optional<LayoutTime> ParseWithLayout(std::string_view layout, std::string_view text) {
  Reader r{text};
  // Fields the layout doesn't mention keep these values, so a layout with only a date yields
  // midnight UTC.
  unsigned year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::int32_t nanos = 0;
  int offset = 0;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    const char c = layout[i];
    // A '%' at the very end of the layout has no letter to go with and is matched as itself.
    if (c != '%' || i + 1 == layout.size()) {
      if (!r.Literal(c)) return std::nullopt;
      continue;
    }
    switch (layout[++i]) {
      case 'Y':
        if (!r.Fixed(4, year)) return std::nullopt;
        break;
      case 'm':
        if (!r.Fixed(2, month) || month < 1 || month > 12) return std::nullopt;
        break;
      case 'd':
        if (!r.Fixed(2, day) || day < 1) return std::nullopt;
        break;
      case 'H':
        if (!r.Fixed(1, hour)) return std::nullopt;
        // A second digit is taken whenever there is one: "9:07" reads hour 9, but "907" under
        // "%H%M" reads hour 90 and is refused.
        if (r.Digit(r.pos)) hour = hour * 10 + static_cast<unsigned>(text[r.pos++] - '0');
        if (hour > 23) return std::nullopt;
        break;
      case 'M':
        if (!r.Fixed(2, minute) || minute > 59) return std::nullopt;
        break;
      case 'S':
        if (!r.Fixed(2, second) || second > 59) return std::nullopt;
        r.Fraction(nanos);
        break;
      case 'f':
        r.Fraction(nanos);
        break;
      case 'Z':
        if (!r.Literal('Z') && !r.Offset(true, offset)) return std::nullopt;
        break;
      case 'z':
        if (!r.Offset(false, offset)) return std::nullopt;
        break;
      case '%':
        if (!r.Literal('%')) return std::nullopt;
        break;
      default:
        // With an unknown letter, the text must contain both the percent sign and the letter.
        if (!r.Literal('%') || !r.Literal(layout[i])) return std::nullopt;
    }
  }
  if (!r.AtEnd()) return std::nullopt;
  // The day can only be checked here, because a layout such as "%d/%m/%Y" reads it before the
  // month and year that decide the limit.
  if (day > DaysInMonth(year, month)) return std::nullopt;
  // The offset is subtracted to reach UTC: 14:07:09+01:00 is stored as 13:07:09.
  const std::int64_t secs =
      DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  return LayoutTime{Instant{secs, nanos}, offset};
}

std::string FormatWithLayout(Instant t, int offset_seconds, std::string_view layout) {
  const Civil c = CivilFromSeconds(t.seconds + offset_seconds);
  std::string out;
  out.reserve(layout.size() + 16);
  // Appends to out itself, so it can be mixed with the push_back calls and the order is kept.
  auto it = std::back_inserter(out);
  for (std::size_t i = 0; i < layout.size(); ++i) {
    const char ch = layout[i];
    if (ch != '%' || i + 1 == layout.size()) {
      out.push_back(ch);
      continue;
    }
    switch (layout[++i]) {
      case 'Y': fmt::format_to(it, "{:04d}", c.year); break;
      case 'm': fmt::format_to(it, "{:02d}", c.month); break;
      case 'd': fmt::format_to(it, "{:02d}", c.day); break;
      case 'H': fmt::format_to(it, "{:02d}", c.hour); break;
      case 'M': fmt::format_to(it, "{:02d}", c.minute); break;
      case 'S': fmt::format_to(it, "{:02d}", c.second); break;
      case 'f': AppendFraction(out, t.nanos); break;
      case 'Z': AppendOffset(out, offset_seconds, true, true); break;
      case 'z': AppendOffset(out, offset_seconds, false, false); break;
      case '%': out.push_back('%'); break;
      default:
        out.push_back('%');
        out.push_back(layout[i]);
    }
  }
  return out;
}

std::string FormatStoredTime(vesko::TimePoint t, std::string_view layout) {
  const std::int64_t ns = t.time_since_epoch().count();
  // A timestamp parser's name cannot print a date; the stored time prints
  // as the integer in that parser's unit (whole units, toward the past).
  auto floor_div = [](std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); };
  // Plain division would turn -1000000 ns into 0 seconds; floor_div gives -1, the second in which
  // the time lies.
  if (layout == kUnixSecName) return fmt::format("{}", floor_div(ns, 1000000000));
  if (layout == kUnixMilliName) return fmt::format("{}", floor_div(ns, 1000000));
  if (layout == kUnixMicroName) return fmt::format("{}", floor_div(ns, 1000));
  if (layout == kUnixNanoName) return fmt::format("{}", ns);
  if (layout.empty()) return FormatWithLayout(Instant::FromTimePoint(t), 0, "%Y-%m-%dT%H:%M:%S%f%Z");
  return FormatWithLayout(Instant::FromTimePoint(t), 0, layout);
}

vesko::Result<ParsedDateTime> FlexibleParser::ParseDateTime(std::string_view input) const {
  for (const std::string& layout : layouts_) {
    auto parsed = ParseWithLayout(layout, input);
    // Neither a misfit nor a date out of range ends the search; only running out of layouts does,
    // and an empty list therefore refuses every text.
    if (!parsed) continue;
    // A date the nanosecond clock cannot hold is read by no layout.
    auto tp = parsed->instant.ToTimePoint();
    if (!tp) continue;
    return ParsedDateTime{*tp, layout};
  }
  return vesko::Fail(ErrNoMatchingLayout);
}

vesko::Result<ParsedDateTime> TimestampParser::ParseDateTime(std::string_view input) const {
  std::string_view digits = input;
  // std::from_chars takes a leading '-' but no '+', so the plus is removed by hand.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const std::size_t first = !digits.empty() && digits.front() == '-' ? 1 : 0;
  if (digits.size() <= first || digits[first] < '0' || digits[first] > '9') return vesko::Fail(ErrBadTimestampText);
  // Refuses "+-4", which would otherwise read as -4 once the plus is gone.
  if (first == 1 && input.front() == '+') return vesko::Fail(ErrBadTimestampText);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The end check refuses trailing text: "4.2" stops at the point. A number too large for 64 bits
  // also gets this error, not the out-of-range one.
  if (ec != std::errc() || end != digits.data() + digits.size()) return vesko::Fail(ErrBadTimestampText);
  const std::int64_t unit = static_cast<std::int64_t>(unit_);
  // Each enum value is its unit's length in nanoseconds. Dividing the limits by it bounds v so
  // that v * unit can't overflow: seconds may run from -9223372036 to 9223372036.
  const std::int64_t lo = std::numeric_limits<std::int64_t>::min() / unit;
  const std::int64_t hi = std::numeric_limits<std::int64_t>::max() / unit;
  if (v < lo || v > hi) return vesko::Fail(ErrTimestampOutOfRange);
  return ParsedDateTime{vesko::TimePoint(std::chrono::nanoseconds(v * unit)), name_};
}

vesko::Result<std::shared_ptr<const DateTimeParser>> FlexibleParserConstructor(const registry::Config& config,
                                                                              registry::Cache&) {
  auto it = config.is_object() ? config.find("layouts") : config.end();
  if (it == config.end() || !it->is_array()) return vesko::Fail("must specify layouts");
  std::vector<std::string> layouts;
  for (const auto& member : *it) {
    // Members that are not text are skipped without an error, so the parser can end up with fewer
    // layouts than the list has members, or none.
    if (member.is_string()) layouts.push_back(member.get<std::string>());
  }
  return std::make_shared<const FlexibleParser>(std::move(layouts));
}

vesko::Status RegisterDateTimeParsers() {
  auto& reg = registry::DateTimeParsers();
  auto add = [&](std::string_view name, registry::DateTimeParserConstructor c) -> vesko::Status {
    // Names already present are skipped, which is what lets repeated calls succeed.
    if (reg.Contains(name)) return vesko::Ok();
    return registry::RegisterDateTimeParser(name, std::move(c));
  };
  VESKO_RETURN_IF_ERROR(add(kFlexibleName, FlexibleParserConstructor));
  VESKO_RETURN_IF_ERROR(add(kDateTimeOptionalName,
                            [](const registry::Config&, registry::Cache&)
                                -> vesko::Result<std::shared_ptr<const DateTimeParser>> {
                              return std::make_shared<const FlexibleParser>(BuiltinLayouts());
                            }));
  struct Unix {
    std::string_view name;
    TimestampUnit unit;
  };
  for (const Unix u : {Unix{kUnixSecName, TimestampUnit::Seconds}, Unix{kUnixMilliName, TimestampUnit::Milliseconds},
                       Unix{kUnixMicroName, TimestampUnit::Microseconds},
                       Unix{kUnixNanoName, TimestampUnit::Nanoseconds}}) {
    // u is captured by value because the constructor runs later, when the loop variable is gone.
    VESKO_RETURN_IF_ERROR(add(u.name, [u](const registry::Config&, registry::Cache&)
                                          -> vesko::Result<std::shared_ptr<const DateTimeParser>> {
      return std::make_shared<const TimestampParser>(u.unit, std::string(u.name));
    }));
  }
  return vesko::Ok();
}

}  // namespace korvi::analysis::datetime
