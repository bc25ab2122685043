// The bounded-precision normalisation against the exact one.
#include "lexota/decimal.h"

#include <gtest/gtest.h>
#include <mpfr.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace lexota::decimal {
namespace {

std::vector<double> ExactShares(const std::vector<double>& scores) {
  std::vector<Decimal> values;
  for (double s : scores) values.push_back(Exponential(s));
  return Normalize(values);
}

std::string Bits(const std::vector<double>& values) {
  std::string out;
  char buf[32];
  for (double v : values) {
    std::snprintf(buf, sizeof buf, " %a", v);
    out += buf;
  }
  return out;
}

void ExpectSameShares(const std::vector<double>& scores) {
  const std::vector<double> want = ExactShares(scores);
  const std::vector<double> got = NormalizeScores(scores);
  std::string input;
  for (double s : scores) input += " " + std::to_string(s);
  EXPECT_EQ(Bits(got), Bits(want)) << "scores" << input;
}

// The running series gives the 25-place exponential of the term-by-term
// definition bit for bit: on values of every magnitude the scores take,
// on the edges of the range, and on values whose terms come close to a
// rounding boundary (short decimals, whole numbers).
TEST(DecimalExpTest, RunningSeriesSameAsTermByTerm) {
  std::vector<double> ys = {-0.0, -5e-324, -1e-300, -1e-17, -1e-9, -0.001, -0.5, -1.0, -2.5, -10.0, -20.0,
                            -42.999999999999, -43.0, -43.000000000001, -58.3, -59.0, -59.999999999999};
  for (int i = 1; i < 600; ++i) ys.push_back(-i / 10.0);   // short decimals
  for (int i = 1; i < 60; ++i) ys.push_back(-static_cast<double>(i));
  std::mt19937_64 rng(142);
  std::uniform_real_distribution<double> any(-60.0, 0.0);
  for (int i = 0; i < 2000; ++i) ys.push_back(any(rng));
  for (int i = 0; i < 300; ++i) ys.push_back(any(rng) / 1000.0);
  for (double y : ys) {
    EXPECT_EQ(ExpTo25Places(y).get_str(), ExpTo25PlacesExact(y).get_str()) << "y = " << y;
  }
}

// The bound on the series' sum decides the 25-place exponential of long
// texts' scores, and gives the definition's value whenever it decides: on
// the scores' thousandths that real detections take (s / 1000 for sums of
// thousands of n-grams), on whole and short decimals, on the edges of the
// range, and on small |y|, where the bound is too wide and the series runs.
TEST(DecimalExpTest, SumBoundSameAsTermByTerm) {
  std::vector<double> ys = {-1e-300, -1e-9, -0.5, -0.745, -1.0, -2.0, -4.0, -5.0, -8.0, -16.0,
                            -42.999999999999, -43.0, -59.0, -59.999999999999, -60.0};
  for (int i = 1; i < 120; ++i) ys.push_back(-i / 2.0);
  std::mt19937_64 rng(2026);
  std::uniform_real_distribution<double> sums(-60000.0, -745.0);
  for (int i = 0; i < 600; ++i) ys.push_back(sums(rng) / 1000.0);
  // Sums of log-probabilities in a double keep only their top bits.
  for (int i = 0; i < 200; ++i) ys.push_back(std::round(sums(rng) * 64.0) / 64.0 / 1000.0);
  std::size_t decided = 0;
  std::size_t long_texts = 0;
  for (double y : ys) {
    const mpz_class want = ExpTo25PlacesExact(y);
    const std::optional<mpz_class> bounded = ExpTo25PlacesFromBound(y);
    if (bounded) {
      ++decided;
      EXPECT_EQ(bounded->get_str(), want.get_str()) << "y = " << y;
    }
    if (y <= -6.0 && y > -60.0) {
      ++long_texts;
      EXPECT_TRUE(bounded.has_value()) << "y = " << y;
    }
    if (y > -1.0) {
      EXPECT_FALSE(bounded.has_value()) << "y = " << y;
    }
    EXPECT_EQ(ExpTo25Places(y).get_str(), want.get_str()) << "y = " << y;
    EXPECT_EQ(ExpTo25PlacesBySeries(y).get_str(), want.get_str()) << "y = " << y;
  }
  EXPECT_GT(long_texts, 500u);
  EXPECT_GE(decided, long_texts);
}

// The double-double exponential against a correctly rounded 200-bit one,
// over the arguments it serves (differences of scores of up to 80) and
// beyond, with low parts of every size.
TEST(DecimalExpTest, DoubleDoubleExponentialWithinItsBound) {
  std::mt19937_64 rng(31);
  std::uniform_real_distribution<double> any(-100.0, 100.0);
  std::vector<std::pair<double, double>> args = {{0.0, 0.0}, {1.0, 0.0}, {-1.0, 0.0}, {80.0, 0.0}, {-80.0, 0.0},
                                                 {0.34657359027997264, 0.0}, {-0.34657359027997264, 0.0},
                                                 {100.0, 0.0}, {-100.0, 0.0}, {1e-300, 0.0}};
  for (int i = 0; i < 3000; ++i) {
    const double hi = any(rng);
    const double lo = std::ldexp(std::uniform_real_distribution<double>(-0.5, 0.5)(rng), std::ilogb(hi) - 52);
    const double sum = hi + lo;  // renormalised
    args.emplace_back(sum, lo - (sum - hi));
  }
  mpfr_t want, got, arg;
  mpfr_inits2(200, want, got, arg, static_cast<mpfr_ptr>(nullptr));
  double worst = 0.0;
  for (const auto& [hi, lo] : args) {
    mpfr_set_d(arg, hi, MPFR_RNDN);
    mpfr_add_d(arg, arg, lo, MPFR_RNDN);  // exact at 200 bits
    mpfr_exp(want, arg, MPFR_RNDN);
    const auto [e_hi, e_lo] = ExpOfDoubleDouble(hi, lo);
    mpfr_set_d(got, e_hi, MPFR_RNDN);
    mpfr_add_d(got, got, e_lo, MPFR_RNDN);
    mpfr_sub(got, got, want, MPFR_RNDN);
    mpfr_div(got, got, want, MPFR_RNDN);
    const double error = std::fabs(mpfr_get_d(got, MPFR_RNDN));
    worst = std::max(worst, error);
    EXPECT_LT(error, ExpOfDoubleDoubleErrorBound() / 16) << hi << " + " << lo;
  }
  mpfr_clears(want, got, arg, static_cast<mpfr_ptr>(nullptr));
  std::printf("largest relative error 2^%.1f\n", std::log2(worst));
}

TEST(DecimalSharesTest, SixteenPlacesToDoubleRoundsLikeStrtod) {
  std::vector<std::uint64_t> cases = {0, 1, 5, 9007199254740991ULL, 9007199254740992ULL, 9007199254740993ULL,
                                      9999999999999999ULL, 10000000000000000ULL, 5000000000000000ULL};
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) cases.push_back(rng() % 10000000000000001ULL);
  for (int i = 0; i < 20000; ++i) cases.push_back(9007199254740992ULL + rng() % 992800745259008ULL);
  for (std::uint64_t q : cases) {
    const std::string text = std::to_string(q) + "e-16";
    ASSERT_EQ(std::bit_cast<std::uint64_t>(SixteenPlacesToDouble(q)),
              std::bit_cast<std::uint64_t>(std::strtod(text.c_str(), nullptr)))
        << q;
  }
}

TEST(DecimalSharesTest, SameAsExactOnEveryPath) {
  const std::vector<std::vector<double>> cases = {
      {-1.0, -2.0},                                // double range
      {-0.5, -0.7, -30.0, -31.25},                 // double range, spread
      {-1e-9, -3.0},                               // a share rounding to 1 at 16 places
      {-10.0, -200.0, -400.0},                     // far below: shares of 0
      {-700.0, -745.0, -745.2, -746.0},            // subnormal e^S and just below double range
      {-800.0, -800.0001, -801.0},                 // every value below double range
      {-2000.0, -2000.5, -2100.0, -5000.0},        // typical long texts
      {-25000.0, -25000.3, -30000.0},              // very long texts
      {-25000.0, -25300.0, -26000.0},              // one value alone above the negligible ones
      {-1.5, -150.0},                              // the same in double range
      {-2700.0, -2755.0},                          // one value far above another that counts
      {-2700.0, -2750.5, -2760.0, -2779.0},        // the same with several, near the limit
      {-3000.0, -3049.9, -3070.0},                 // just within the limit: shares computed
      {-1.0, -52.0, -60.0},                        // far above in double range
      {-43100.0, -43050.0, -42990.0},              // around the estimable limit
      {-58257.0, -58258.0, -58300.0},              // around e^y rounding to 0 at 25 places
      {-58300.0, -59000.0},                        // a single value above 0
      {-61000.0, -70000.0},                        // all 0: no shares
      {-3.0, -3.0, -3.0},                          // equal values
      {-0.0000001},                                // one value
  };
  for (const auto& scores : cases) ExpectSameShares(scores);
}

TEST(DecimalSharesTest, SameAsExactOnRandomScores) {
  std::mt19937_64 rng(42);
  // Scores of one set lie close together, as those of one text do.
  const double scales[] = {1, 10, 100, 745, 1000, 3000, 20000};
  for (int i = 0; i < 120; ++i) {
    const double centre = -scales[i % std::size(scales)] * std::uniform_real_distribution<double>(0.5, 1.5)(rng);
    const double spread = std::uniform_real_distribution<double>(0.0, 60.0)(rng);
    std::vector<double> scores(1 + rng() % 25);
    for (double& s : scores) s = std::min(-1e-6, centre - std::uniform_real_distribution<double>(0.0, spread)(rng));
    ExpectSameShares(scores);
  }
}

// Scores of a few thousand (texts of a few hundred words) are weighed as
// e^s rather than from their 25-place exponentials; these pairs, found by
// search, have a share within 10^-4 units of x.5 at 16 places, where e^s
// and the 25-place values round the other way: the wider margin must send
// them to the exact path.
TEST(DecimalSharesTest, ApproximatedValuesNearARoundingBoundaryFallBackToExact) {
  const std::vector<std::vector<double>> cases = {
      {-5603.0423596037663, -5604.9799602443254},
      {-5318.1304015093137, -5319.0319392849715},
      {-5770.4491068845664, -5770.9108487000094},
      {-5626.5333371001543, -5627.828244531458},
      {-5626.5333371001543, -5627.828244531458, -5700.0},  // with a value that counts little
  };
  for (const auto& scores : cases) {
    const std::uint64_t before = ExactFallbackCount();
    ExpectSameShares(scores);
    EXPECT_EQ(ExactFallbackCount(), before + 1);
  }
  // Random sets of that range, most decided without the exact path.
  std::mt19937_64 rng(77);
  const std::uint64_t before = ExactFallbackCount();
  for (int i = 0; i < 150; ++i) {
    const double best = std::uniform_real_distribution<double>(-5999.0, -746.0)(rng);
    std::vector<double> scores(2 + rng() % 4);
    for (double& s : scores) s = best - std::uniform_real_distribution<double>(0.0, 8.0)(rng);
    ExpectSameShares(scores);
  }
  EXPECT_LT(ExactFallbackCount() - before, 5u);
}

TEST(DecimalSharesTest, CloseToARoundingBoundaryFallsBackToExact) {
  const std::vector<double> scores = {-2.5, -3.0, -800.0, -800.5};
  const std::uint64_t before = ExactFallbackCount();
  const std::vector<double> got = NormalizeScoresWithMargin(scores, 0.5);
  EXPECT_EQ(ExactFallbackCount(), before + 1);
  EXPECT_EQ(Bits(got), Bits(ExactShares(scores)));
  // The default margin decides these without the exact path.
  EXPECT_EQ(Bits(NormalizeScores(scores)), Bits(ExactShares(scores)));
  EXPECT_EQ(ExactFallbackCount(), before + 1);
}

}  // namespace
}  // namespace lexota::decimal
