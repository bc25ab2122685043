/*
 * Checks the formatter by exact text for chosen values and by reading the text back to the
 * identical number, for double and float separately.
 */
#include "base/float_text.h"

#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

namespace vesko {
namespace {

TEST(FormatFloatTest, Table) {
  struct Case {
    double value;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {123456, "123456"},
      {1234567, "1.234567e+06"},
      {1e21, "1e+21"},
      {1.5e-300, "1.5e-300"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.value), c.want) << c.want;
}

TEST(FormatFloatTest, RoundTrips) {
  // 9.999999e5 is 999999.9, whose decimal exponent 5 keeps it in plain notation; 123.456e-10 has
  // exponent -8 and takes the exponent form.
  for (double v : {0.1 + 0.2, 1.0 / 3, 2.718281828459045, 123.456e-10, 9.999999e5}) {
    EXPECT_EQ(std::strtod(FormatFloat(v).c_str(), nullptr), v) << FormatFloat(v);
  }
}

TEST(FormatFloatTest, Float32) {
  // Passes only while the digits are chosen at float precision: widened to double first, 0.1f
  // would give 0.10000000149011612.
  EXPECT_EQ(FormatFloat32(0.1f), "0.1");
  EXPECT_EQ(FormatFloat32(1e-5f), "1e-05");
  EXPECT_EQ(FormatFloat32(3.4028235e38f), "3.4028235e+38");
  EXPECT_EQ(std::strtof(FormatFloat32(1.0f / 3).c_str(), nullptr), 1.0f / 3);
}

}  // namespace
}  // namespace vesko
