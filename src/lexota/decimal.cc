#include "lexota/decimal.h"

#include <mpfr.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

namespace lexota::decimal {
namespace {

// 10^n. The powers the series needs on every call are made once; a larger
// one is made in a per-thread value that the next call on the same thread
// overwrites, so each use must be done before the next call.
const mpz_class& Pow10(unsigned long n) {
  static constexpr unsigned long kKept = 128;
  static const std::array<mpz_class, kKept>* kept = [] {
    auto* out = new std::array<mpz_class, kKept>();
    for (unsigned long i = 0; i < kKept; ++i) mpz_ui_pow_ui((*out)[i].get_mpz_t(), 10, i);
    return out;
  }();
  if (n < kKept) return (*kept)[n];
  thread_local mpz_class r;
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

mpz_class ExpTo25PlacesExact(double y) {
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

namespace {

// The guards of the running series (see ExpTo25Places).
constexpr unsigned long kGuard = 40;
// The error stays below e^60 × the number of terms (< 10^29), far below
// half a unit of the 26th place (5 × 10^39 units).
constexpr double kErrorLimit = 1e37;

// The running series on GMP integers, for every |y| = x below 60.
mpz_class GuardedSeries(double y, const Decimal& x) {
  // The same terms |y|^k / k! rounded to 26 places as the exact series, but
  // each from a running value carried with kGuard digits beyond the 26th
  // instead of from m^k and k! (numbers of thousands of digits for a long
  // series): a(k) = floor(a(k-1) × |y| / k) is never above the true term
  // and at most err(k) = err(k-1) × |y| / k + 1 units below it. A term is
  // taken from a(k) when no value within that bound rounds differently;
  // otherwise (rare) it is computed exactly.
  const mpz_class& guard = Pow10(kGuard);
  const mpz_class half = guard / 2;
  mpz_class multiplier = x.mantissa;  // a × multiplier / (k × divisor)
  mpz_class divisor = 1;
  if (x.exponent >= 0) {
    multiplier *= Pow10(static_cast<unsigned long>(x.exponent));
  } else {
    divisor = Pow10(static_cast<unsigned long>(-x.exponent));
  }
  const double ratio = std::fabs(y) * (1.0 + 1e-12);  // |y|, rounded up
  mpz_class sum = Pow10(26);
  mpz_class a = Pow10(26 + kGuard);  // the term for k = 0, exact
  mpz_class step, q, r;
  double err = 0.0;
  for (unsigned long k = 1;; ++k) {
    a *= multiplier;
    step = divisor * k;
    mpz_fdiv_q(a.get_mpz_t(), a.get_mpz_t(), step.get_mpz_t());
    err = err * ratio / static_cast<double>(k) * (1.0 + 1e-12) + 1.0;
    if (err >= kErrorLimit) return ExpTo25PlacesExact(y);
    mpz_fdiv_qr(q.get_mpz_t(), r.get_mpz_t(), a.get_mpz_t(), guard.get_mpz_t());
    // The true term lies in [a, a + err]: its rounding is q when even the
    // top of that range stays below the half, q + 1 when the bottom is at
    // or above it (and the top below the next half).
    const mpz_class top = r + mpz_class(std::ceil(err));
    mpz_class term;
    if (top < half) {
      term = q;
    } else if (r >= half && top < guard + half) {
      term = q + 1;
    } else {
      mpz_class num, den;
      mpz_pow_ui(num.get_mpz_t(), x.mantissa.get_mpz_t(), k);
      mpz_fac_ui(den.get_mpz_t(), k);
      term = ScaledDivRound(num, x.exponent * static_cast<long>(k) + 26, den);
    }
    if (term == 0) break;
    sum += term;
  }
  const mpz_class q26 = DivRoundHalfAway(Pow10(52), sum);
  return DivRoundHalfAway(q26, 10);
}

// A number below 2^512 in 64-bit limbs, least significant first, for the
// running series without a heap allocation per term.
struct Limbs {
  static constexpr mp_size_t kMax = 8;
  std::array<mp_limb_t, kMax> d{};
  mp_size_t n = 0;  // no high zero limb
  void Normalize() {
    while (n > 0 && d[static_cast<std::size_t>(n - 1)] == 0) --n;
  }
  // Appends a carry; false when there is no room.
  bool Carry(mp_limb_t carry) {
    if (carry == 0) return true;
    if (n == kMax) return false;
    d[static_cast<std::size_t>(n++)] = carry;
    return true;
  }
  // The remainder of dividing by `divisor`, the quotient kept.
  mp_limb_t DivideBy(mp_limb_t divisor) {
    if (n == 0) return 0;
    const mp_limb_t r = mpn_divrem_1(d.data(), 0, d.data(), n, divisor);
    Normalize();
    return r;
  }
};

bool SetLimbs(Limbs* out, const mpz_class& v) {
  const std::size_t n = mpz_size(v.get_mpz_t());
  if (n > static_cast<std::size_t>(Limbs::kMax)) return false;
  out->n = static_cast<mp_size_t>(n);
  for (std::size_t i = 0; i < n; ++i) out->d[i] = mpz_getlimbn(v.get_mpz_t(), static_cast<mp_size_t>(i));
  return true;
}

// a += b; false when the sum leaves the limbs.
bool AddLimbs(Limbs* a, const Limbs& b) {
  if (b.n == 0) return true;
  if (a->n >= b.n) return a->Carry(mpn_add(a->d.data(), a->d.data(), a->n, b.d.data(), b.n));
  const Limbs shorter = *a;
  a->n = b.n;
  return a->Carry(mpn_add(a->d.data(), b.d.data(), b.n, shorter.d.data(), shorter.n));
}

// GuardedSeries in limbs, for the common case where |y|'s mantissa and
// 10^digits × k each fit in one limb: the same running value, error bound
// and rounding decisions, with the division by 10^40 made as divisions by
// 10^19, 10^19 and 100 and the remainder judged in units of 10^38. Nothing
// when a value would leave the limbs or a term needs its exact value; the
// caller then runs GuardedSeries, which decides every term alike.
std::optional<mpz_class> SeriesInLimbs(double y, const Decimal& x) {
  static_assert(kGuard == 40, "the remainder below is split as 10^40 = 10^19 × 10^19 × 100");
  constexpr mp_limb_t kTen19 = 10000000000000000000ULL;
  constexpr unsigned __int128 kTen38 = static_cast<unsigned __int128>(kTen19) * kTen19;
  static_assert(sizeof(mp_limb_t) == 8);
  if (!mpz_fits_ulong_p(x.mantissa.get_mpz_t())) return std::nullopt;
  mp_limb_t multiplier = mpz_get_ui(x.mantissa.get_mpz_t());
  mp_limb_t divisor = 1;
  constexpr mp_limb_t kMaxLimb = ~mp_limb_t{0};
  for (long e = 0; e < x.exponent; ++e) {
    if (multiplier > kMaxLimb / 10) return std::nullopt;
    multiplier *= 10;
  }
  for (long e = 0; e < -x.exponent; ++e) {
    if (divisor > kMaxLimb / 10) return std::nullopt;
    divisor *= 10;
  }
  const double ratio = std::fabs(y) * (1.0 + 1e-12);  // as in GuardedSeries
  Limbs a, sum, term;
  if (!SetLimbs(&a, Pow10(26 + kGuard)) || !SetLimbs(&sum, Pow10(26))) return std::nullopt;
  double err = 0.0;
  for (mp_limb_t k = 1;; ++k) {
    const unsigned __int128 step = static_cast<unsigned __int128>(divisor) * k;
    if ((step >> 64) != 0) return std::nullopt;
    if (a.n > 0) {
      if (!a.Carry(mpn_mul_1(a.d.data(), a.d.data(), a.n, multiplier))) return std::nullopt;
      a.DivideBy(static_cast<mp_limb_t>(step));
    }
    err = err * ratio / static_cast<double>(k) * (1.0 + 1e-12) + 1.0;
    if (err >= kErrorLimit) return std::nullopt;
    // a = q × 10^40 + r, r = r3 × 10^38 + r2 × 10^19 + r1.
    term = a;
    const mp_limb_t r1 = term.DivideBy(kTen19);
    const mp_limb_t r2 = term.DivideBy(kTen19);
    const mp_limb_t r3 = term.DivideBy(100);
    // top = r + ceil(err) (err below 10^37, so the low part stays below
    // 2^128); half = 50 × 10^38, guard + half = 150 × 10^38.
    const unsigned __int128 low = static_cast<unsigned __int128>(r2) * kTen19 + r1 +
                                  static_cast<unsigned __int128>(std::ceil(err));
    const unsigned __int128 top_high = r3 + low / kTen38;
    if (top_high < 50) {
      // term = q
    } else if (r3 >= 50 && top_high < 150) {
      if (term.n == 0) {
        term.d[0] = 1;
        term.n = 1;
      } else if (!term.Carry(mpn_add_1(term.d.data(), term.d.data(), term.n, 1))) {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
    if (term.n == 0) break;
    if (!AddLimbs(&sum, term)) return std::nullopt;
  }
  mpz_t view;
  const mpz_class total(mpz_roinit_n(view, sum.d.data(), sum.n));
  const mpz_class q26 = DivRoundHalfAway(Pow10(52), total);
  return DivRoundHalfAway(q26, 10);
}

// The shortest decimal of d > 0 as m × 10^p (defined below).
bool ShortestDecimalParts(double d, std::uint64_t* m, int* p);

// The series' sum without its terms. Each of the terms is at most half a
// unit from x^k / k! × 10^26 (x = |y| as its shortest decimal, below 60):
//  - at most 300 terms are not 0 (60^300 / 300! < 10^-80), so the terms'
//    roundings move the sum by at most 150 units;
//  - the first term that rounds to 0 is below 0.5, and so are the ones
//    after it, each at most half the one before (every term up to k = 2x
//    is at least 10^26 (e/2)^k / (e √k) > 1, so the first 0 comes after
//    2x, where the ratio x / (k + 1) is below 1/2): together below 1 unit.
// So the sum S lies within 151 units of e^x × 10^26, which 192-bit
// arithmetic gives within 2^-12 units (x is rounded once, the exponential
// and the product by 10^26 correctly rounded: relative error below
// 64 × 2^-192 of a value below 2^174). 10^52 / S rounded half away from
// zero is then the same for every S within kSumSlack units of that value
// unless it lies close to a rounding boundary, which the two ends of the
// range show; then nothing is returned and the caller runs the series.
// For the |y| of long texts (above about 5) the range of 10^52 / S is far
// narrower than a unit, so the series is almost never needed there.
constexpr unsigned long kSumSlack = 256;
constexpr mpfr_prec_t kBoundPrecision = 192;
// 10^n for n up to this is exact at kBoundPrecision bits (5^82 < 2^191).
constexpr int kExactPowers = 82;

struct BoundScratch {
  mpfr_t x, e, scale;
  mpz_t lo, hi, q_lo, q_hi, numerator, twice;
  BoundScratch() {
    mpfr_inits2(kBoundPrecision, x, e, scale, static_cast<mpfr_ptr>(nullptr));
    mpz_inits(lo, hi, q_lo, q_hi, numerator, twice, static_cast<mpz_ptr>(nullptr));
    mpz_mul_2exp(numerator, Pow10(52).get_mpz_t(), 1);  // 2 × 10^52
    mpfr_set_z(scale, Pow10(26).get_mpz_t(), MPFR_RNDN);  // exact: below 2^87
  }
  ~BoundScratch() {
    mpfr_clears(x, e, scale, static_cast<mpfr_ptr>(nullptr));
    mpz_clears(lo, hi, q_lo, q_hi, numerator, twice, static_cast<mpz_ptr>(nullptr));
  }
  BoundScratch(const BoundScratch&) = delete;
  BoundScratch& operator=(const BoundScratch&) = delete;
};

// round(10^52 / s) half away from zero into `q` (s > 0), as DivRoundHalfAway.
void RoundedQuotient(BoundScratch& b, mpz_ptr q, mpz_srcptr s) {
  mpz_add(q, b.numerator, s);
  mpz_mul_2exp(b.twice, s, 1);
  mpz_fdiv_q(q, q, b.twice);
}

// ExpTo25Places of |y| = m × 10^p from a bound on the series' sum, when
// the bound decides it.
std::optional<mpz_class> ExpFromSumBound(std::uint64_t m, int p) {
  for (; p > 0; --p) m *= 10;  // x below 60: a whole number of two digits
  if (-p > kExactPowers) return std::nullopt;
  thread_local BoundScratch b;
  mpfr_set_ui(b.x, static_cast<unsigned long>(m), MPFR_RNDN);  // exact: below 2^64
  if (p < 0) {
    mpfr_set_z(b.e, Pow10(static_cast<unsigned long>(-p)).get_mpz_t(), MPFR_RNDN);  // exact
    mpfr_div(b.x, b.x, b.e, MPFR_RNDN);
  }
  mpfr_exp(b.e, b.x, MPFR_RNDN);
  mpfr_mul(b.e, b.e, b.scale, MPFR_RNDN);
  mpfr_get_z(b.lo, b.e, MPFR_RNDD);
  mpz_sub_ui(b.lo, b.lo, kSumSlack);
  mpfr_get_z(b.hi, b.e, MPFR_RNDU);
  mpz_add_ui(b.hi, b.hi, kSumSlack);
  if (mpz_sgn(b.lo) <= 0) return std::nullopt;
  RoundedQuotient(b, b.q_lo, b.hi);
  RoundedQuotient(b, b.q_hi, b.lo);
  if (mpz_cmp(b.q_lo, b.q_hi) != 0) return std::nullopt;
  // round(q26 / 10) half away from zero, q26 ≥ 0.
  mpz_class out;
  mpz_add_ui(out.get_mpz_t(), b.q_lo, 5);
  mpz_fdiv_q_ui(out.get_mpz_t(), out.get_mpz_t(), 10);
  return out;
}

}  // namespace

std::optional<mpz_class> ExpTo25PlacesFromBound(double y) {
  std::uint64_t m = 0;
  int p = 0;
  if (!(y < 0.0 && -y < 60.0) || !ShortestDecimalParts(-y, &m, &p)) return std::nullopt;
  return ExpFromSumBound(m, p);
}

mpz_class ExpTo25Places(double y) {
  if (std::optional<mpz_class> bounded = ExpTo25PlacesFromBound(y)) return *std::move(bounded);
  return ExpTo25PlacesBySeries(y);
}

mpz_class ExpTo25PlacesBySeries(double y) {
  const Decimal x = FromShortestDouble(-y);  // |y| = m × 10^e
  if (x.mantissa <= 0) return Pow10(25);      // e^0
  if (-y >= 60.0) return 0;
  if (std::optional<mpz_class> fast = SeriesInLimbs(y, x)) return *std::move(fast);
  return GuardedSeries(y, x);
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

// --- Bounded-precision normalisation -------------------------------------------

namespace {

std::atomic<std::uint64_t> exact_fallbacks{0};

constexpr mpfr_prec_t kSharePrecision = 160;
constexpr double kLn10 = 2.302585092994045684;
// A value whose natural logarithm lies this far below the largest value's
// is less than e^-79.99 (< 10^-34) of the sum, whatever the sum, so it rounds
// to 0 at 16 places; all such values together move any other share by less
// than 76 × e^-79.99 × 10^16 < 2 × 10^-17 units of the 16th place, which the
// margin covers. (The logarithms below are estimated within 10^-3.)
constexpr double kNegligibleGap = 80.0;
// A value whose logarithm lies this far above every other one's has the
// share 1 at 16 places and they 0: the others are together less than
// 79 × e^-49.99 < 2 × 10^-20 of it, so its share times 10^16 lies within
// 2 × 10^-4 below 10^16 and each other one's below 2 × 10^-6, far from a
// rounding boundary whichever way the values are computed. Neither its
// 25-place exponential nor a division is needed.
constexpr double kDecidedGap = 50.0;
// Above this y = s/1000, e^y × 10^25 exceeds 2 × 10^6, so the 25-place value
// is within a relative 3 × 10^-7 of e^y, and s estimates the logarithm of
// its thousandth power within 3 × 10^-4.
constexpr double kEstimableY = -43.0;
// Below this y the 25-place value is 0 (e^-60 < 10^-26).
constexpr double kZeroY = -60.0;
// Units of the 16th place by which each share times 10^16 must stay away
// from x.5. The bounded-precision error is below 10^-16 units (160-bit
// values with at most 85 correctly rounded operations per share: relative
// error below 85 × 2^-160, times at most 10^16), the neglected values add
// below 2 × 10^-17.
constexpr double kDefaultMargin = 1e-9;
// Below this x = |s| / 1000 a value below double range is taken as
// e^(-1000 x), not as the thousandth power of x's 25-place exponential
// (x its shortest decimal), which costs a series. That 25-place value is
// e^-x within a relative δ: the series' sum S lies within 151 units of
// 10^26 e^x (see ExpFromSumBound), so 10^52 / S is within a relative
// 1.52 × 10^-24 of 10^26 e^-x, and its two roundings (to units, then to
// tens) add at most 5.5 units of 10^26 e^-x, a relative 5.5 × 10^-26 e^x.
// Its thousandth power is off by a relative ε below 1010 δ (1000 δ is far
// below 10^-3 here); the shares must then stay a further 2.01 × 10^16 ε
// units from x.5 (at most 4.4 × 10^-4 units at x = 6). Above this x the
// 25-place value itself comes cheaply from the bound on the series' sum.
// The exponential's argument, 1000 x or its difference from another one
// (at most 80 apart), is within 2^-144 of its value (1000 x below 6000,
// rounded twice, the difference once), so e^(-1000 x) is within a relative
// 2^-143, which the default margin covers many times over.
constexpr double kApproximateX = 6.0;
inline double ApproximationError(double x) { return 1010.0 * (1.52e-24 + 5.5e-26 * std::exp(x)); }
// The shortest decimal of a double in (0, 1] is m × 10^p with p in
// [-340, 0].
constexpr int kLowestPower = -360;

// --- Double-double arithmetic ---------------------------------------------------
//
// A value as the unevaluated sum hi + lo of two doubles (|lo| at most half
// an ulp of hi), carried to about 104 bits, for exponentials of small
// arguments far cheaper than a multiple-precision one. Error-free steps
// without fused multiply-add, so that no instruction set is assumed.

struct DoubleDouble {
  double hi = 0.0;
  double lo = 0.0;
};

inline DoubleDouble TwoSum(double a, double b) {
  const double s = a + b;
  const double v = s - a;
  return {s, (a - (s - v)) + (b - v)};
}

inline DoubleDouble QuickTwoSum(double a, double b) {
  const double s = a + b;
  return {s, b - (s - a)};
}

inline void SplitDouble(double a, double* hi, double* lo) {
  const double t = 134217729.0 * a;  // 2^27 + 1
  *hi = t - (t - a);
  *lo = a - *hi;
}

inline DoubleDouble TwoProduct(double a, double b) {
  const double p = a * b;
  double ah, al, bh, bl;
  SplitDouble(a, &ah, &al);
  SplitDouble(b, &bh, &bl);
  return {p, ((ah * bh - p) + ah * bl + al * bh) + al * bl};
}

inline DoubleDouble Add(const DoubleDouble& a, const DoubleDouble& b) {
  DoubleDouble s = TwoSum(a.hi, b.hi);
  const DoubleDouble t = TwoSum(a.lo, b.lo);
  s.lo += t.hi;
  s = QuickTwoSum(s.hi, s.lo);
  s.lo += t.lo;
  return QuickTwoSum(s.hi, s.lo);
}

inline DoubleDouble Negate(const DoubleDouble& a) { return {-a.hi, -a.lo}; }

inline DoubleDouble Multiply(const DoubleDouble& a, const DoubleDouble& b) {
  DoubleDouble p = TwoProduct(a.hi, b.hi);
  p.lo += a.hi * b.lo + a.lo * b.hi;
  return QuickTwoSum(p.hi, p.lo);
}

inline DoubleDouble Divide(const DoubleDouble& a, double b) {
  const double q1 = a.hi / b;
  const DoubleDouble p = TwoProduct(q1, b);
  const DoubleDouble r = Add(a, Negate(p));
  const double q2 = r.hi / b;
  return QuickTwoSum(q1, q2);
}

// A whole number below 2^63, exactly.
inline DoubleDouble FromWhole(std::uint64_t m) {
  const double hi = static_cast<double>(m);
  const auto rest = static_cast<std::int64_t>(m - static_cast<std::uint64_t>(hi));
  return {hi, static_cast<double>(rest)};
}

// 1/k! for k = 0 .. kExpTerms - 1 and ln 2, to double-double precision.
constexpr int kExpTerms = 28;
struct ExpConstants {
  std::array<DoubleDouble, kExpTerms> inverse_factorials;
  DoubleDouble ln2{0x1.62e42fefa39efp-1, 0x1.abc9e3b39803fp-56};
  ExpConstants() {
    inverse_factorials[0] = {1.0, 0.0};
    for (int k = 1; k < kExpTerms; ++k) inverse_factorials[k] = Divide(inverse_factorials[k - 1], k);
  }
};

const ExpConstants& GetExpConstants() {
  static const ExpConstants* constants = new ExpConstants();  // never destroyed
  return *constants;
}

// e^d for |d| ≤ 100. d = n ln 2 + r with |r| ≤ 0.35, e^r from its Taylor
// series to r^27 / 27! (the rest is below 10^-42 of it) by Horner's rule.
// Each of the about 60 steps is off by a relative 2^-104 or so, and the
// reduction by n ln 2 (|n| ≤ 145) by less than 2^-96 absolute: the result
// is within a relative 2^-92 of e^d.
DoubleDouble ExpDoubleDouble(const DoubleDouble& d) {
  const ExpConstants& c = GetExpConstants();
  const double n = std::nearbyint(d.hi / c.ln2.hi);
  const DoubleDouble n_ln2 = Add(TwoProduct(n, c.ln2.hi), TwoProduct(n, c.ln2.lo));
  const DoubleDouble r = Add(d, Negate(n_ln2));
  DoubleDouble acc = c.inverse_factorials[kExpTerms - 1];
  for (int k = kExpTerms - 2; k >= 0; --k) acc = Add(Multiply(acc, r), c.inverse_factorials[k]);
  const int e = static_cast<int>(n);
  return {std::ldexp(acc.hi, e), std::ldexp(acc.lo, e)};
}

// A bound on ExpDoubleDouble's relative error, with room to spare: the
// 2^-92 above plus the argument's own error (see thousand_x below).
constexpr double kExpDoubleDoubleError = 0x1p-86;

// The shortest decimal of d > 0 as m × 10^p.
bool ShortestDecimalParts(double d, std::uint64_t* m, int* p) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (res.ec != std::errc()) return false;
  std::uint64_t mantissa = 0;
  int fraction_digits = 0;
  bool in_fraction = false;
  int exponent = 0;
  for (const char* c = buf; c < res.ptr; ++c) {
    if (*c == '.') {
      in_fraction = true;
    } else if (*c == 'e') {
      const char* e = c + 1;
      if (e < res.ptr && *e == '+') ++e;
      if (std::from_chars(e, res.ptr, exponent).ec != std::errc()) return false;
      break;
    } else {
      mantissa = mantissa * 10 + static_cast<std::uint64_t>(*c - '0');
      if (in_fraction) ++fraction_digits;
    }
  }
  *m = mantissa;
  *p = exponent - fraction_digits;
  return true;
}

// 10^-i (0 ≤ i ≤ -kLowestPower) and 10^-25000, correctly rounded to the
// share precision; made once, read by every thread.
struct ShareConstants {
  std::array<mpfr_t, -kLowestPower + 1> negative_powers;
  mpfr_t underflow_scale;
  ShareConstants() {
    for (std::size_t i = 0; i < negative_powers.size(); ++i) {
      mpfr_init2(negative_powers[i], kSharePrecision);
      mpfr_set_ui(negative_powers[i], 10, MPFR_RNDN);
      mpfr_pow_si(negative_powers[i], negative_powers[i], -static_cast<long>(i), MPFR_RNDN);
    }
    mpfr_init2(underflow_scale, kSharePrecision);
    mpfr_set_ui(underflow_scale, 10, MPFR_RNDN);
    mpfr_pow_si(underflow_scale, underflow_scale, -25000, MPFR_RNDN);
  }
};

const ShareConstants& GetShareConstants() {
  static const ShareConstants* constants = new ShareConstants();  // never destroyed
  return *constants;
}

// Per-thread working values, one per possible language.
struct ShareScratch {
  static constexpr std::size_t kValues = 80;
  std::array<mpfr_t, kValues> values;
  mpfr_t sum;
  mpfr_t share;
  ShareScratch() {
    for (auto& v : values) mpfr_init2(v, kSharePrecision);
    mpfr_init2(sum, kSharePrecision);
    mpfr_init2(share, kSharePrecision);
  }
  ~ShareScratch() {
    for (auto& v : values) mpfr_clear(v);
    mpfr_clear(sum);
    mpfr_clear(share);
  }
  ShareScratch(const ShareScratch&) = delete;
  ShareScratch& operator=(const ShareScratch&) = delete;
};

enum class TermKind { kDouble, kUnderflow, kZero };

struct ShareTerm {
  TermKind kind = TermKind::kDouble;
  std::uint64_t mantissa = 0;  // kDouble: the value is mantissa × 10^power
  int power = 0;
  double y = 0.0;              // kUnderflow: s / 1000
  bool has_base = false;       // kUnderflow: base holds e^y to 25 places
  mpz_class base;
  double log_estimate = 0.0;   // the value's natural logarithm within 10^-3
  bool negligible = false;
};

std::vector<double> ExactNormalizeScores(const std::vector<double>& scores) {
  std::vector<Decimal> values;
  values.reserve(scores.size());
  for (double s : scores) values.push_back(Exponential(s));
  return Normalize(values);
}

double LogOfUnderflowValue(const mpz_class& base) {
  return 1000.0 * (std::log(base.get_d()) - 25.0 * kLn10);
}

}  // namespace

double SixteenPlacesToDouble(std::uint64_t q) {
  constexpr std::uint64_t kTen16 = 10000000000000000ULL;
  // Both exact, and IEEE division rounds correctly.
  if (q < (std::uint64_t{1} << 53)) return static_cast<double>(q) / 1e16;
  // Here q × 10^-16 lies in [0.9, 1], where doubles are k × 2^-53.
  const unsigned __int128 scaled = static_cast<unsigned __int128>(q) << 53;
  auto k = static_cast<std::uint64_t>(scaled / kTen16);
  const auto rem = static_cast<std::uint64_t>(scaled % kTen16);
  if (2 * rem > kTen16 || (2 * rem == kTen16 && (k & 1) != 0)) ++k;
  return std::ldexp(static_cast<double>(k), -53);
}

std::uint64_t ExactFallbackCount() { return exact_fallbacks.load(std::memory_order_relaxed); }

std::vector<double> NormalizeScores(const std::vector<double>& scores) {
  return NormalizeScoresWithMargin(scores, kDefaultMargin);
}

std::pair<double, double> ExpOfDoubleDouble(double hi, double lo) {
  const DoubleDouble e = ExpDoubleDouble({hi, lo});
  return {e.hi, e.lo};
}

double ExpOfDoubleDoubleErrorBound() { return kExpDoubleDoubleError; }

std::vector<double> NormalizeScoresWithMargin(const std::vector<double>& scores, double margin) {
  std::vector<double> out;
  if (scores.empty()) return out;
  auto fall_back = [&] {
    exact_fallbacks.fetch_add(1, std::memory_order_relaxed);
    return ExactNormalizeScores(scores);
  };
  if (scores.size() > ShareScratch::kValues) return fall_back();

  // The kind of each value and an estimate of its logarithm; values far
  // below double range wait until the largest estimate is known.
  std::vector<ShareTerm> terms(scores.size());
  bool any = false;
  double best = 0.0;
  auto note = [&](double log_estimate) {
    if (!any || log_estimate > best) best = log_estimate;
    any = true;
  };
  for (std::size_t i = 0; i < scores.size(); ++i) {
    ShareTerm& t = terms[i];
    const double e = std::exp(scores[i]);
    if (e > 0.0) {
      t.kind = TermKind::kDouble;
      if (!ShortestDecimalParts(e, &t.mantissa, &t.power) || t.power > 0 || t.power < kLowestPower) {
        return fall_back();
      }
      t.log_estimate = std::log(static_cast<double>(t.mantissa)) + t.power * kLn10;
      note(t.log_estimate);
      continue;
    }
    t.kind = TermKind::kUnderflow;
    t.y = scores[i] / 1000.0;
    if (t.y < kZeroY) {
      t.kind = TermKind::kZero;
    } else if (t.y >= kEstimableY) {
      t.log_estimate = scores[i];
      note(t.log_estimate);
    }
  }
  for (ShareTerm& t : terms) {
    if (t.kind != TermKind::kUnderflow || t.y >= kEstimableY) continue;
    // An upper bound of the value's logarithm first: the 25-place value is
    // at most e^y × 10^25 + 0.6.
    const double upper = 1000.0 * (std::log(std::exp(t.y) * 1e25 + 0.6) - 25.0 * kLn10) + 0.01;
    if (any && upper < best - kNegligibleGap) {
      t.negligible = true;
      continue;
    }
    t.base = ExpTo25Places(t.y);
    t.has_base = true;
    if (t.base == 0) {
      t.kind = TermKind::kZero;
      continue;
    }
    t.log_estimate = LogOfUnderflowValue(t.base);
    note(t.log_estimate);
  }
  if (!any) return out;  // every value is 0

  std::size_t near = 0;  // values within kDecidedGap of the largest
  std::size_t only = 0;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    ShareTerm& t = terms[i];
    if (t.kind == TermKind::kZero) continue;
    if (t.negligible || t.log_estimate < best - kNegligibleGap) {
      t.negligible = true;
      continue;
    }
    if (t.log_estimate < best - kDecidedGap) continue;
    ++near;
    only = i;
  }
  // A value alone above the negligible ones is its own sum, and one far
  // enough above the others all but so (see kDecidedGap): its share is 1
  // and theirs 0 at 16 places, which needs no 25-place exponential and no
  // division, the common case of a text that one language clearly wins.
  if (near == 1) {
    if (0.5 < margin) return fall_back();
    out.assign(scores.size(), 0.0);
    out[only] = 1.0;
    return out;
  }

  const ShareConstants& constants = GetShareConstants();
  thread_local ShareScratch scratch;
  mpfr_set_zero(scratch.sum, 1);
  double widest = 0.0;  // the largest relative error of a value taken in place of the exact one
  // 1000 x (x = |y| = m × 10^p, its shortest decimal) into `v` for a value
  // below double range that is taken as e^(-1000 x) (see kApproximateX).
  auto approximable = [](const ShareTerm& t) { return t.kind == TermKind::kUnderflow && !t.has_base && -t.y < kApproximateX; };
  auto thousand_x = [&](const ShareTerm& t, mpfr_ptr v) {
    std::uint64_t m = 0;
    int p = 0;
    if (!ShortestDecimalParts(-t.y, &m, &p)) return false;
    for (; p > 0; --p) m *= 10;  // x below kApproximateX: few digits
    mpfr_set_ui(v, static_cast<unsigned long>(m), MPFR_RNDN);  // exact: below 2^64
    if (p + 3 >= 0) {
      mpfr_mul_ui(v, v, p == -3 ? 1 : p == -2 ? 10 : p == -1 ? 100 : 1000, MPFR_RNDN);  // exact
    } else {
      mpfr_mul(v, v, constants.negative_powers[static_cast<std::size_t>(-(p + 3))], MPFR_RNDN);
    }
    return true;
  };
  // When every value that counts is so taken, they are all taken relative
  // to the first one's, e^(1000 x0 - 1000 x), which leaves the shares as
  // they are and needs far smaller exponentials.
  bool all_approximable = true;
  std::size_t first = terms.size();
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const ShareTerm& t = terms[i];
    if (t.kind == TermKind::kZero || t.negligible) continue;
    if (first == terms.size()) first = i;
    all_approximable = all_approximable && approximable(t);
  }
  all_approximable = all_approximable && first < terms.size();
  // The same 1000 x in double-double: m × 10^(p + 3) with m below 10^17,
  // exact or divided once by an exact power of ten (a relative 2^-103).
  auto thousand_x_dd = [](const ShareTerm& t, DoubleDouble* out) {
    static constexpr double kTens[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    std::uint64_t m = 0;
    int p = 0;
    if (!ShortestDecimalParts(-t.y, &m, &p) || m >= (std::uint64_t{1} << 60)) return false;
    for (; p > 0; --p) m *= 10;  // x below kApproximateX: few digits
    if (p + 3 >= 0) {
      for (int k = 0; k < p + 3; ++k) m *= 10;  // below 6 × 10^3 × 10^3
      *out = FromWhole(m);
      return true;
    }
    if (-(p + 3) > 22) return false;
    *out = Divide(FromWhole(m), kTens[-(p + 3)]);
    return true;
  };
  // Then each value is e^(1000 x0 - 1000 x), an argument of at most 80,
  // within 2^-89 of its value.
  DoubleDouble reference;
  bool double_double = all_approximable && thousand_x_dd(terms[first], &reference);
  if (double_double) {
    for (std::size_t i = 0; i < terms.size(); ++i) {
      ShareTerm& t = terms[i];
      if (t.kind == TermKind::kZero || t.negligible) continue;
      DoubleDouble x;
      if (!thousand_x_dd(t, &x)) {
        double_double = false;
        break;
      }
      const DoubleDouble value = ExpDoubleDouble(Add(reference, Negate(x)));
      mpfr_ptr v = scratch.values[i];
      mpfr_set_d(v, value.hi, MPFR_RNDN);
      mpfr_add_d(v, v, value.lo, MPFR_RNDN);
      widest = std::max(widest, ApproximationError(-t.y) + kExpDoubleDoubleError);
      mpfr_add(scratch.sum, scratch.sum, v, MPFR_RNDN);
    }
    if (!double_double) {  // (not for the shortest decimals of these scores)
      mpfr_set_zero(scratch.sum, 1);
      widest = 0.0;
    }
  }
  if (!double_double && all_approximable && !thousand_x(terms[first], scratch.share)) return fall_back();
  for (std::size_t i = 0; i < terms.size() && !double_double; ++i) {
    ShareTerm& t = terms[i];
    if (t.kind == TermKind::kZero || t.negligible) continue;
    mpfr_ptr v = scratch.values[i];
    if (t.kind == TermKind::kDouble) {
      mpfr_set_ui(v, static_cast<unsigned long>(t.mantissa), MPFR_RNDN);  // exact: below 2^57
      mpfr_mul(v, v, constants.negative_powers[static_cast<std::size_t>(-t.power)], MPFR_RNDN);
    } else if (approximable(t)) {
      if (!thousand_x(t, v)) return fall_back();
      if (all_approximable) {
        mpfr_sub(v, scratch.share, v, MPFR_RNDN);
      } else {
        mpfr_neg(v, v, MPFR_RNDN);
      }
      mpfr_exp(v, v, MPFR_RNDN);
      widest = std::max(widest, ApproximationError(-t.y));
    } else {
      if (!t.has_base) {
        t.base = ExpTo25Places(t.y);
        t.has_base = true;
      }
      mpfr_set_z(v, t.base.get_mpz_t(), MPFR_RNDN);  // exact: below 2^84
      mpfr_pow_ui(v, v, 1000, MPFR_RNDN);
      mpfr_mul(v, v, constants.underflow_scale, MPFR_RNDN);
    }
    mpfr_add(scratch.sum, scratch.sum, v, MPFR_RNDN);
  }

  // Values off by a relative ε at most move each share, at most 1, by a
  // relative 2ε / (1 - ε): in units of the 16th place below 2.01 × 10^16 ε.
  const double shift = 2.01e16 * widest;
  out.assign(scores.size(), 0.0);
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const ShareTerm& t = terms[i];
    if (t.kind == TermKind::kZero || t.negligible) continue;
    mpfr_div(scratch.share, scratch.values[i], scratch.sum, MPFR_RNDN);
    mpfr_mul_ui(scratch.share, scratch.share, 10000000000000000UL, MPFR_RNDN);
    const unsigned long whole = mpfr_get_ui(scratch.share, MPFR_RNDZ);
    mpfr_frac(scratch.share, scratch.share, MPFR_RNDN);
    const double fraction = mpfr_get_d(scratch.share, MPFR_RNDN);
    if (std::fabs(fraction - 0.5) < margin + shift) return fall_back();
    out[i] = SixteenPlacesToDouble(whole + (fraction >= 0.5 ? 1 : 0));
  }
  return out;
}

}  // namespace lexota::decimal
