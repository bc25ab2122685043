/*
 * Turns instants into RFC 3339 text and back. Both public formatters call Format, which splits the
 * nanosecond count into whole seconds and a fraction, shifts the seconds by the offset and writes
 * the local calendar fields. ParseRFC3339 goes the other way: it reads fixed columns, checks their
 * ranges, takes the offset off and refuses instants that the nanosecond count cannot hold. The
 * zero time is handled apart in both directions. Nothing is remembered between calls.
 */
#include "base/rfc3339.h"

#include <cstdint>
#include <cstdio>

#include "base/quote.h"

namespace vesko {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Needs v in 0 to 99; 100 would make the first character ':'.
void Put2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

std::string Format(TimePoint t, int offset_seconds, bool with_fraction) {
  // The marker is the smallest count, so the arithmetic below would print it as a date in 1677.
  // The offset is ignored here.
  if (IsZeroTime(t)) return "0001-01-01T00:00:00Z";
  // Whole seconds first: the calendar arithmetic then stays far from the
  // ends of the nanosecond range, whatever the offset.
  const std::int64_t ns = t.time_since_epoch().count();
  std::int64_t whole = ns / 1'000'000'000;
  std::int64_t rest = ns % 1'000'000'000;
  // Division truncates toward zero, so an instant before 1970 can leave a negative rest. For
  // -500'000'000 ns, whole is 0 and rest is negative; borrowing one second gives -1 and
  // 500'000'000, which reads 23:59:59.5.
  if (rest < 0) {
    rest += 1'000'000'000;
    --whole;
  }
  const int frac = static_cast<int>(rest);
  const std::chrono::sys_seconds local{seconds(whole + offset_seconds)};
  // floor rounds toward the past, which keeps in_day within 0 to 86399 before 1970 too.
  const auto day = std::chrono::floor<days>(local);
  const std::chrono::year_month_day ymd{day};
  std::int64_t in_day = (local - day).count();
  const int hour = static_cast<int>(in_day / 3600);
  in_day %= 3600;
  const int minute = static_cast<int>(in_day / 60);
  const int second = static_cast<int>(in_day % 60);

  std::string out;
  out.reserve(35);
  const int year = static_cast<int>(ymd.year());
  char ybuf[16];
  if (year >= 0 && year <= 9999) {
    std::snprintf(ybuf, sizeof(ybuf), "%04d", year);
  } else {
    std::snprintf(ybuf, sizeof(ybuf), "%d", year);
  }
  out += ybuf;
  out.push_back('-');
  Put2(out, static_cast<int>(static_cast<unsigned>(ymd.month())));
  out.push_back('-');
  Put2(out, static_cast<int>(static_cast<unsigned>(ymd.day())));
  out.push_back('T');
  Put2(out, hour);
  out.push_back(':');
  Put2(out, minute);
  out.push_back(':');
  Put2(out, second);
  if (with_fraction && frac != 0) {
    char fbuf[16];
    std::snprintf(fbuf, sizeof(fbuf), "%09d", frac);
    // For 120'000'000 the digits are 120000000 and len ends at 2, giving ".12". At least one digit
    // stays, since frac is not 0.
    int len = 9;
    while (len > 0 && fbuf[len - 1] == '0') --len;
    out.push_back('.');
    out.append(fbuf, static_cast<std::size_t>(len));
  }
  if (offset_seconds == 0) {
    out.push_back('Z');
  } else {
    int off = offset_seconds;
    out.push_back(off < 0 ? '-' : '+');
    // The sign is already written, so the digits come from the magnitude: -19800 gives -05:30.
    if (off < 0) off = -off;
    Put2(out, off / 3600);
    out.push_back(':');
    Put2(out, (off / 60) % 60);
  }
  return out;
}

// On failure *out is left unset, so callers read it only after true. A sign or a space counts as a
// failure.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string FormatRFC3339Nano(TimePoint t, int offset_seconds) { return Format(t, offset_seconds, true); }

std::string FormatRFC3339(TimePoint t, int offset_seconds) { return Format(t, offset_seconds, false); }

Result<ZonedTime> ParseRFC3339(std::string_view text) {
  const auto fail = [&](std::string_view reason) {
    return Fail(Error("parsing time " + Quote(text) + ": " + std::string(reason)));
  };
  int year, month, day, hour, minute, second;
  // The chain stops at its first failure, so an index is read only after a size test covers it,
  // and all three numbers are set once it is passed.
  if (!Digits(text, 0, 4, &year) || text.size() < 5 || text[4] != '-' || !Digits(text, 5, 2, &month) ||
      text.size() < 8 || text[7] != '-' || !Digits(text, 8, 2, &day)) {
    return fail("bad date");
  }
  if (text.size() < 11 || (text[10] != 'T' && text[10] != 't')) return fail("missing time");
  if (!Digits(text, 11, 2, &hour) || text.size() < 14 || text[13] != ':' || !Digits(text, 14, 2, &minute) ||
      text.size() < 17 || text[16] != ':' || !Digits(text, 17, 2, &second)) {
    return fail("bad time");
  }
  if (month < 1 || month > 12) return fail("month out of range");
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // ok() knows month lengths and leap years: 2024-02-29 passes, 2023-02-29 does not.
  if (day < 1 || !ymd.ok()) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");

  std::size_t pos = 19;
  std::int64_t frac_ns = 0;
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    ++pos;
    const std::size_t start = pos;
    // Each digit is added at its own place value, so ".5" gives 500'000'000 without padding. A
    // tenth digit is refused, even a zero.
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (pos - start >= 9) return fail("fraction too long");
      frac_ns += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return fail("bad fraction");
  }

  int offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    int oh, om;
    if (!Digits(text, pos + 1, 2, &oh) || text.size() < pos + 4 || text[pos + 3] != ':' ||
        !Digits(text, pos + 4, 2, &om)) {
      return fail("bad zone offset");
    }
    if (oh > 23 || om > 59) return fail("zone offset out of range");
    offset = sign * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return fail("missing zone offset");
  }
  if (pos != text.size()) return fail("extra text after time");

  // The fields are local time, so the offset is subtracted: 14:00:00+02:00 is 12:00:00 UTC.
  const std::chrono::sys_seconds secs = std::chrono::sys_days(ymd) + std::chrono::hours(hour) +
                                        std::chrono::minutes(minute) + seconds(second) - seconds(offset);
  // Compared after the offset is applied, so 0001-01-01T01:00:00+01:00 also gives the zero time,
  // with offset 0.
  if (secs.time_since_epoch().count() == -62135596800 && frac_ns == 0) return ZonedTime{kZeroTime, 0};
  // Whole seconds that stay clear of the nanosecond range's ends.
  constexpr std::int64_t kMaxSeconds = 9'223'372'035;
  const std::int64_t s = secs.time_since_epoch().count();
  // Must come before the multiplication below, which would overflow for distant years.
  if (s < -kMaxSeconds || s > kMaxSeconds) return fail("year out of range");
  return ZonedTime{TimePoint(nanoseconds(s * 1'000'000'000 + frac_ns)), offset};
}

TimePoint Now() { return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()); }

}  // namespace vesko
