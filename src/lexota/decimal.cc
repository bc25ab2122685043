#include "lexota/decimal.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

namespace lexota::decimal {
namespace {

mpz_class Pow10(unsigned long n) {
  mpz_class r;
  mpz_ui_pow_ui(r.get_mpz_t(), 10, n);
  return r;
}

// round(a / b) half away from zero, b > 0.
mpz_class DivRoundHalfAway(const mpz_class& a, const mpz_class& b) {
  if (a < 0) return -DivRoundHalfAway(-a, b);
  mpz_class q = (2 * a + b) / (2 * b);  // floor division on non-negative values
  return q;
}

// Returns a × 10^e / b rounded half away from zero, b > 0.
mpz_class ScaledDivRound(const mpz_class& a, long e, const mpz_class& b) {
  if (e >= 0) return DivRoundHalfAway(a * Pow10(static_cast<unsigned long>(e)), b);
  return DivRoundHalfAway(a, b * Pow10(static_cast<unsigned long>(-e)));
}

}  // namespace

Decimal FromShortestDouble(double d) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf - 1, d, std::chars_format::scientific);
  *res.ptr = '\0';
  std::string digits;
  long exponent = 0;
  bool negative = false;
  long frac_digits = 0;
  bool in_frac = false;
  for (const char* p = buf; p < res.ptr; ++p) {
    const char c = *p;
    if (c == '-') {
      negative = true;
    } else if (c == '.') {
      in_frac = true;
    } else if (c == 'e') {
      exponent = std::strtol(p + 1, nullptr, 10);
      break;
    } else {
      digits.push_back(c);
      if (in_frac) ++frac_digits;
    }
  }
  Decimal out;
  out.mantissa = mpz_class(digits, 10);
  if (negative) out.mantissa = -out.mantissa;
  out.exponent = exponent - frac_digits;
  return out;
}

mpz_class ExpTo25Places(double y) {
  const Decimal x = FromShortestDouble(-y);  // |y|
  if (x.mantissa <= 0) return Pow10(25);      // e^0
  // e^-60 < 10^-26: every rounding below gives 0, so skip the long series.
  if (-y >= 60.0) return 0;
  // Terms |y|^k / k! to 26 places, added while they are not 0 at 26 places.
  mpz_class sum = Pow10(26);  // the term for k = 0
  mpz_class num = 1;          // mantissa^k
  mpz_class den = 1;          // k!
  for (unsigned long k = 1;; ++k) {
    num *= x.mantissa;
    den *= k;
    const mpz_class term = ScaledDivRound(num, x.exponent * static_cast<long>(k) + 26, den);
    if (term == 0) break;
    sum += term;
  }
  // 1 / sum to 26 places: sum is N × 10^-26, so the quotient is 10^52 / N.
  const mpz_class q26 = DivRoundHalfAway(Pow10(52), sum);
  return DivRoundHalfAway(q26, 10);
}

Decimal Exponential(double s) {
  const double e = std::exp(s);
  if (e > 0.0) return FromShortestDouble(e);
  const mpz_class base = ExpTo25Places(s / 1000.0);
  Decimal out;
  if (base == 0) return out;
  mpz_pow_ui(out.mantissa.get_mpz_t(), base.get_mpz_t(), 1000);
  out.exponent = -25 * 1000;
  return out;
}

std::vector<double> Normalize(const std::vector<Decimal>& values) {
  std::vector<double> out;
  if (values.empty()) return out;
  long emin = values.front().exponent;
  for (const Decimal& v : values) emin = std::min(emin, v.exponent);
  std::vector<mpz_class> scaled;
  scaled.reserve(values.size());
  mpz_class total = 0;
  for (const Decimal& v : values) {
    scaled.push_back(v.mantissa * Pow10(static_cast<unsigned long>(v.exponent - emin)));
    total += scaled.back();
  }
  if (total == 0) return out;
  out.reserve(values.size());
  for (const mpz_class& m : scaled) {
    const mpz_class q = ScaledDivRound(m, 16, total);
    const std::string text = q.get_str() + "e-16";
    out.push_back(std::strtod(text.c_str(), nullptr));
  }
  return out;
}

}  // namespace lexota::decimal
