// The bounded-precision normalisation against the exact one.
#include "lexota/decimal.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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
