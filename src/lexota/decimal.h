// Exact decimal arithmetic for confidence values.
//
// Scores are sums of natural logarithms; their exponentials underflow a
// double for long texts, so the normalisation into confidence values is done
// on exact decimals (big integer mantissa times a power of ten).
#ifndef VESKO_LEXOTA_DECIMAL_H_
#define VESKO_LEXOTA_DECIMAL_H_

#include <gmpxx.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace lexota::decimal {

// mantissa × 10^exponent
struct Decimal {
  mpz_class mantissa;
  long exponent = 0;
  bool IsZero() const { return mantissa == 0; }
};

// The shortest decimal that reads back as `d` (d finite).
Decimal FromShortestDouble(double d);

// e^s as a decimal, for a score s ≤ 0: the double e^s when it does not
// underflow; otherwise, with y = s/1000 (its shortest decimal), e^y taken to
// 25 places (1 over the Taylor series of e^|y|, each term and the quotient
// to 26 places, half away from zero) raised to the power 1000 exactly.
Decimal Exponential(double s);

// The step of Exponential below the double range, exposed for tests:
// e^y (y ≤ 0) to 25 decimal places, as a mantissa over 10^25. Taken from a
// close bound on the series' sum when that decides the result, which it
// does for all but a few y of the long texts' range, else from the series.
mpz_class ExpTo25Places(double y);
// The same from the running series alone, and from the bound alone
// (nothing when it does not decide), for tests.
mpz_class ExpTo25PlacesBySeries(double y);
std::optional<mpz_class> ExpTo25PlacesFromBound(double y);
// The same computed term by term from |y|^k and k! in full: the definition
// that ExpTo25Places must match, for tests.
mpz_class ExpTo25PlacesExact(double y);

// Each value divided by their sum, rounded half away from zero to 16 places
// and converted to the nearest double. Empty when the sum is 0.
std::vector<double> Normalize(const std::vector<Decimal>& values);

// Normalize of the Exponential of each score (scores ≤ 0), with the same
// results bit for bit, reached faster: languages whose share is provably
// below 10^-34 get 0 without further work, a language whose value is more
// than e^50 times every other one's gets 1 and they 0, and otherwise the
// shares are computed in 160-bit binary floating point with a proven error
// bound far below the margin by which each share times 10^16 must stay
// away from a rounding boundary (x.5). When a share comes closer than the
// margin, the whole set is computed again exactly with Exponential and
// Normalize, and the fallback is counted.
std::vector<double> NormalizeScores(const std::vector<double>& scores);

// The same with another margin (in units of 10^-16); a margin of 0.5 sends
// every set with a share above 0 to the exact path. For tests.
std::vector<double> NormalizeScoresWithMargin(const std::vector<double>& scores, double margin);

// e^(hi + lo) for |hi + lo| ≤ 100 as a double-double (hi + lo, |lo| at
// most half an ulp of hi), the exponential NormalizeScores takes for the
// scores of texts of a few hundred words; the relative error it stays
// within. For tests.
std::pair<double, double> ExpOfDoubleDouble(double hi, double lo);
double ExpOfDoubleDoubleErrorBound();

// How often NormalizeScores fell back to the exact path in this process.
std::uint64_t ExactFallbackCount();

// The double nearest to q × 10^-16 (ties to even), for q ≤ 10^16.
double SixteenPlacesToDouble(std::uint64_t q);

}  // namespace lexota::decimal

#endif  // VESKO_LEXOTA_DECIMAL_H_
