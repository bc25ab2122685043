/*
 * Converts between a signed 64-bit count of nanoseconds and its text form. Formatting fills a
 * fixed buffer from its end towards its start, so the last character is written first and each
 * helper takes and returns the index of the first used byte. Parsing walks the text once and adds
 * up groups of number and unit. Both directions work on the unsigned magnitude, which has room for
 * 2^63, the size of the most negative value, and deal with the sign last.
 */
#include "base/duration.h"

#include <cstdint>
#include <string>

#include "base/quote.h"

namespace vesko {

namespace {

constexpr std::uint64_t kNanosecond = 1;
constexpr std::uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;

// Writes v's `prec` low decimal digits as a fraction (without trailing zeros,
// without the dot when they are all zero) in front of buf[w], returning the
// new start and leaving v / 10^prec.
int FormatFrac(char* buf, int w, std::uint64_t v, int prec, std::uint64_t* rest) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const int digit = static_cast<int>(v % 10);
    // Stays false through the zeros on the right, which are thereby dropped. For v = 1500 and prec
    // = 3 the digits come as 0, 0, 5, so ".5" is written and 1 is left in *rest.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

int FormatInt(char* buf, int w, std::uint64_t v) {
  // The loop below writes nothing for zero, yet "1h0m0.001s" needs its zeros.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

Error InvalidDuration(std::string_view orig) { return Error("time: invalid duration " + Quote(orig)); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::uint64_t UnitOf(std::string_view u) {
  if (u == "ns") return kNanosecond;
  // The micro sign (U+00B5) and the Greek letter mu (U+03BC) look alike but differ in UTF-8; both
  // are accepted.
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return kMicrosecond;
  if (u == "ms") return kMillisecond;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  // No unit is zero, so 0 can mean unknown; ParseDuration must check for it before dividing by the
  // unit.
  return 0;
}

}  // namespace

std::string FormatDuration(Duration d) {
  const std::int64_t n = d.count();
  // Large enough for the longest value, "-2562047h47m16.854775808s".
  char buf[32];
  int w = sizeof(buf);
  const bool neg = n < 0;
  // Negating after the cast is defined for the minimum value too and gives 2^63; negating the
  // signed value would overflow.
  std::uint64_t u = neg ? -static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);

  if (u < kSecond) {
    if (u == 0) return "0s";
    int prec = 0;
    buf[--w] = 's';
    // Reserves the byte in front of 's' for the prefix letter; the two-byte micro sign moves w
    // once more.
    --w;
    if (u < kMicrosecond) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      // "µs" in UTF-8.
      --w;
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    std::uint64_t rest = 0;
    w = FormatFrac(buf, w, u, prec, &rest);
    w = FormatInt(buf, w, rest);
  } else {
    buf[--w] = 's';
    std::uint64_t rest = 0;
    w = FormatFrac(buf, w, u, 9, &rest);
    u = rest;
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    // u now counts whole minutes. Once it is non-zero the minutes are written even when u % 60 is
    // 0, so 24 hours give "24h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(InvalidDuration(orig));

  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(InvalidDuration(orig));

    // Integer part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Checked before multiplying, so v * 10 plus a digit cannot wrap; the check after it catches
      // the last few values above 2^63.
      if (v > kLimit / 10) return Fail(InvalidDuration(orig));
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return Fail(InvalidDuration(orig));
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction: digits beyond what fits are read but ignored.
    std::uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        if (overflow) continue;
        if (frac > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t y = frac * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        frac = y;
        // Grows only together with frac, so frac / scale stays the right fraction when later
        // digits are ignored.
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A dot needs a digit on at least one side: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return Fail(InvalidDuration(orig));

    // Unit.
    std::size_t k = 0;
    while (k < s.size() && s[k] != '.' && !IsDigit(s[k])) ++k;
    if (k == 0) return Fail(Error("time: missing unit in duration " + Quote(orig)));
    const std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    const std::uint64_t unit = UnitOf(unit_text);
    if (unit == 0) {
      return Fail(Error("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(orig)));
    }
    // Dividing the limit avoids an overflowing product: for hours the quotient is 2562047, so
    // "3000000h" fails here.
    if (v > kLimit / unit) return Fail(InvalidDuration(orig));
    v *= unit;
    if (frac > 0) {
      // For "1.5h" frac is 5 and scale 10, which adds 5 * 360000000000 ns, half an hour. Parts of
      // a nanosecond are cut off.
      v += static_cast<std::uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return Fail(InvalidDuration(orig));
    }
    total += v;
    if (total > kLimit) return Fail(InvalidDuration(orig));
  }
  // Subtracting 1 before the cast and again after negating reaches the minimum without signed
  // overflow: 2^63 becomes -(2^63 - 1) - 1. A total of 0 still comes out as 0.
  if (neg) return Duration(-static_cast<std::int64_t>(total - 1) - 1);
  // 2^63 itself is allowed only with a minus sign.
  if (total > kLimit - 1) return Fail(InvalidDuration(orig));
  return Duration(static_cast<std::int64_t>(total));
}

}  // namespace vesko
