/*
 * Checks the integer terms, the float mapping and the bit interleaving, first against bytes and
 * numbers worked out by hand, then against properties over random input. Two helpers build the
 * expected and the actual byte strings, so most term tests compare plain strings. The generators
 * have fixed seeds, so a failing run can be repeated.
 */
#include "korvi/numeric/prefix_coded.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace korvi::numeric {
namespace {

// Takes a list of numbers rather than a literal because terms contain zero bytes, at which a
// string made from a C literal would end.
std::string Bytes(std::initializer_list<unsigned> b) {
  std::string s;
  for (unsigned x : b) s.push_back(static_cast<char>(x));
  return s;
}

std::string Code(std::int64_t v, unsigned shift) {
  auto p = NewPrefixCodedInt64(v, shift);
  EXPECT_TRUE(p.has_value());
  // Copies the bytes, since bytes() is a view into p, which dies on return.
  return std::string(p->bytes());
}

TEST(PrefixCodedTest, ByteExamplesAtShiftZero) {
  EXPECT_EQ(Code(0, 0), Bytes({0x20, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Flipping the sign bit of -1 leaves 63 one bits. The first group holds bit 63 alone, so it is 0
  // here and 1 for the value 0; the other nine groups are full.
  EXPECT_EQ(Code(-1, 0), Bytes({0x20, 0x00, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f}));
  EXPECT_EQ(PrefixCodedInt64(Code(0, 0)).value(), 0);
  EXPECT_EQ(PrefixCodedInt64(Code(-1, 0)).value(), -1);
}

TEST(PrefixCodedTest, LengthsAndHighShifts) {
  EXPECT_EQ(PrefixCodedLength(0), 11u);
  // Shift 4 leaves 60 bits, which need nine groups of 7 plus the marker: 59 / 7 + 2 = 10.
  EXPECT_EQ(PrefixCodedLength(4), 10u);
  EXPECT_EQ(PrefixCodedLength(63), 2u);

  // Shift 60: the marker and the top 4 bits of the flipped value.
  EXPECT_EQ(Code(0, 60), Bytes({0x5c, 0x08}));
  EXPECT_EQ(Code(std::numeric_limits<std::int64_t>::max(), 60), Bytes({0x5c, 0x0f}));

  // Shift 63 is written but not read back.
  EXPECT_EQ(Code(5, 63), Bytes({0x5f, 0x01}));
  // Only the flipped sign bit survives a shift of 63: 1 for 5 and 0 for -5.
  EXPECT_EQ(Code(-5, 63), Bytes({0x5f, 0x00}));
  auto shift = PrefixCodedShift(Code(5, 63));
  ASSERT_FALSE(shift.has_value());
  EXPECT_EQ(shift.error().text(), "invalid prefix coded value");
  EXPECT_TRUE(shift.error().Is(ErrInvalidPrefixCoded));
}

TEST(PrefixCodedTest, ShiftAbove63Fails) {
  auto p = NewPrefixCodedInt64(1, 64);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().text(), "cannot shift 64, must be between 0 and 63");
  std::string buf;
  EXPECT_FALSE(AppendPrefixCodedInt64(buf, 1, 64).has_value());
  // The shift is tested before the buffer grows, so nothing was appended.
  EXPECT_TRUE(buf.empty());
}

TEST(PrefixCodedTest, InvalidTermsFailToDecode) {
  // In turn: no bytes, a marker that wraps to shift 255, shift 63, and shift 223.
  for (const std::string& term : {std::string(), Bytes({0x1f, 0x01}), Bytes({0x5f, 0x00}), Bytes({0xff, 0x00})}) {
    auto v = PrefixCodedInt64(term);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().text(), "invalid prefix coded value");
  }
}

TEST(PrefixCodedTest, DecodingDropsLowBitsOfTheShift) {
  const std::int64_t v = 0x123456789abcdefLL;
  auto p = MustNewPrefixCodedInt64(v, 8);
  EXPECT_EQ(p.Shift().value(), 8u);
  EXPECT_EQ(p.Int64().value(), v & ~0xffLL);
  // Clearing low bits rounds towards negative infinity, so -300 comes back as -512, not -256.
  EXPECT_EQ(MustNewPrefixCodedInt64(-300, 8).Int64().value(), -300 & ~0xffLL);
}

TEST(PrefixCodedTest, ByteOrderFollowsNumbers) {
  // Strings compare bytes as unsigned, and the flipped sign bit gives -5 a smaller second byte
  // (0x00) than 3 has (0x01).
  EXPECT_LT(Code(-5, 0), Code(3, 0));
  EXPECT_LT(Code(3, 0), Code(1000, 0));
}

TEST(PrefixCodedTest, AppendSharesOneBuffer) {
  std::string buf;
  for (unsigned shift = 0; shift < 64; shift += 4) ASSERT_TRUE(AppendPrefixCodedInt64(buf, 42, shift).has_value());
  std::size_t off = 0;
  for (unsigned shift = 0; shift < 64; shift += 4) {
    // The terms have no separators; the shift alone tells where the next one starts.
    const std::string_view term = std::string_view(buf).substr(off, PrefixCodedLength(shift));
    EXPECT_EQ(term, Code(42, shift));
    off += term.size();
  }
  EXPECT_EQ(off, buf.size());

  char small[3];
  // Shift 0 needs 11 bytes and shift 60 only 2, so three bytes are too few for the first and
  // enough for the second.
  EXPECT_FALSE(EncodePrefixCodedInt64(1, 0, small, sizeof small).has_value());
  EXPECT_EQ(EncodePrefixCodedInt64(1, 60, small, sizeof small).value(), 2u);
}

TEST(PrefixCodedTest, ValidTermBytes) {
  struct Case {
    std::string term;
    bool valid;
    unsigned shift;
  };
  // The invalid cases are an empty term, a marker above 0x5F ('t' is 0x74), a term of 10 bytes
  // where shift 0 needs 11, and 0x60, the first byte past the range.
  const Case cases[] = {
      {Code(7, 0), true, 0},
      {Code(7, 60), true, 60},
      {Code(7, 63), true, 63},
      {"", false, 0},
      {"text", false, 0},
      {Code(7, 0).substr(0, 10), false, 0},
      {Bytes({0x60, 0x00}), false, 0},
  };
  for (const auto& c : cases) {
    auto [valid, shift] = ValidPrefixCodedTermBytes(c.term);
    EXPECT_EQ(valid, c.valid) << c.term;
    if (c.valid) {
      EXPECT_EQ(shift, c.shift);
    }
  }
}

// Over a million random values and shifts: within one shift, byte order is
// the signed order of the shifted values, and decoding gives back the value
// with its low `shift` bits cleared.
TEST(PrefixCodedTest, PropertyOrderAndRoundTrip) {
  std::mt19937_64 rng(20261214);
  // Stops at 62 because the test decodes its terms and shift 63 does not decode.
  std::uniform_int_distribution<unsigned> shift_dist(0, 62);
  auto value = [&rng]() -> std::int64_t {
    // Mix full-range values with small ones around zero.
    const std::uint64_t r = rng();
    if (r & 1) return static_cast<std::int64_t>(rng());
    // Gives -1000 to 1000. Such small values often become equal once shifted, which tests that
    // equal numbers give equal terms.
    return static_cast<std::int64_t>(rng() % 2001) - 1000;
  };
  for (int i = 0; i < 1'000'000; ++i) {
    const unsigned shift = shift_dist(rng);
    const std::int64_t a = value();
    const std::int64_t b = value();
    const PrefixCoded pa = MustNewPrefixCodedInt64(a, shift);
    const PrefixCoded pb = MustNewPrefixCodedInt64(b, shift);
    ASSERT_EQ(pa.size(), PrefixCodedLength(shift));
    // The signed shift keeps the sign and rounds down, which is the order the encoder gets by
    // flipping the sign bit and shifting unsigned.
    const std::int64_t sa = a >> shift;
    const std::int64_t sb = b >> shift;
    const int byte_order = pa.bytes().compare(pb.bytes());
    const int num_order = sa < sb ? -1 : sa > sb ? 1 : 0;
    ASSERT_EQ(byte_order < 0 ? -1 : byte_order > 0 ? 1 : 0, num_order) << a << " " << b << " shift " << shift;
    const std::int64_t mask = shift == 0 ? -1 : static_cast<std::int64_t>(~((std::uint64_t{1} << shift) - 1));
    ASSERT_EQ(pa.Int64().value(), a & mask);
    ASSERT_EQ(pa.Shift().value(), shift);
    ASSERT_TRUE(ValidPrefixCodedTermBytes(pa.bytes()).first);
  }
}

TEST(SortableFloatTest, OrderAndRoundTrip) {
  const double values[] = {-std::numeric_limits<double>::infinity(), -1.0, -0.5, -0.0, 0.0, 2.0,
                           std::numeric_limits<double>::infinity()};
  for (std::size_t i = 0; i + 1 < std::size(values); ++i) {
    // The strict comparison also covers the zeros: -0.0 maps to -1 and 0.0 to 0.
    EXPECT_LT(Float64ToInt64(values[i]), Float64ToInt64(values[i + 1])) << values[i] << " vs " << values[i + 1];
  }
  for (double f : {-1.0, -0.5, -0.0, 0.0, 2.0, 1e-300, -1e300, std::nan("")}) {
    const double back = Int64ToFloat64(Float64ToInt64(f));
    // Compares bits because == would take -0.0 for 0.0 and would fail for NaN, which is not equal
    // to itself.
    EXPECT_EQ(std::memcmp(&back, &f, sizeof f), 0) << f;
  }
  std::mt19937_64 rng(7);
  for (int i = 0; i < 100000; ++i) {
    std::uint64_t bits = rng();
    double a;
    std::memcpy(&a, &bits, sizeof a);
    bits = rng();
    double b;
    std::memcpy(&b, &bits, sizeof b);
    // NaN has no numeric order, and the two zeros are equal as doubles but not as mapped integers.
    if (std::isnan(a) || std::isnan(b) || a == b) continue;
    ASSERT_EQ(a < b, Float64ToInt64(a) < Float64ToInt64(b)) << a << " " << b;
  }
}

TEST(InterleaveTest, Examples) {
  EXPECT_EQ(Interleave(1, 0), 1u);
  EXPECT_EQ(Interleave(0, 1), 2u);
  EXPECT_EQ(Interleave(3, 3), 15u);
  EXPECT_EQ(Deinterleave(15), 3u);
  EXPECT_EQ(Deinterleave(15 >> 1), 3u);
  std::mt19937_64 rng(3);
  for (int i = 0; i < 10000; ++i) {
    // Interleave keeps only the low 32 bits of its inputs, so wider values would not come back.
    const std::uint64_t a = rng() & 0xffffffff, b = rng() & 0xffffffff;
    const std::uint64_t v = Interleave(a, b);
    ASSERT_EQ(Deinterleave(v), a);
    ASSERT_EQ(Deinterleave(v >> 1), b);
  }
}

}  // namespace
}  // namespace korvi::numeric
