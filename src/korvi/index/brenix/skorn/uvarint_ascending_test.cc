/*
 * Pins the exact bytes EncodeUvarintAscending appends and what DecodeUvarintAscending returns or
 * refuses. One test checks encodings at the edges of each length and decodes them back, one sweeps
 * sorted values and compares neighbouring encodings as strings, and the last two cover error texts
 * and a first byte lower than the one that encodes 0.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvi/index/brenix/skorn/skorn.h"

namespace brenix {
namespace {

// Takes unsigned values because 0x88 in a list of char would be a narrowing error where char is
// signed. A 0x00 stays in the string, whose length is kept apart from its content.
std::string Bytes(std::initializer_list<unsigned> bs) {
  std::string s;
  for (unsigned b : bs) s.push_back(static_cast<char>(b));
  return s;
}

TEST(UvarintAscendingTest, EncodesEachWidthAndDecodesBack) {
  struct Case {
    std::uint64_t v;
    std::string want;
  };
  // 109 is the last value to fit in the first byte (0x88 + 109 = 0xF5). From 110 on, the first
  // byte is 0xF5 plus the number of value bytes, high byte first: 300 = 0x012C gives F7 01 2C.
  const std::vector<Case> cases = {
      {0, Bytes({0x88})},
      {1, Bytes({0x89})},
      {109, Bytes({0xF5})},
      {110, Bytes({0xF6, 0x6E})},
      {255, Bytes({0xF6, 0xFF})},
      {256, Bytes({0xF7, 0x01, 0x00})},
      {300, Bytes({0xF7, 0x01, 0x2C})},
      {0xFFFF, Bytes({0xF7, 0xFF, 0xFF})},
      {0x10000, Bytes({0xF8, 0x01, 0x00, 0x00})},
      {0xFFFFFF, Bytes({0xF8, 0xFF, 0xFF, 0xFF})},
      {0x1000000, Bytes({0xF9, 0x01, 0x00, 0x00, 0x00})},
      {0xFFFFFFFFull, Bytes({0xF9, 0xFF, 0xFF, 0xFF, 0xFF})},
      {0x100000000ull, Bytes({0xFA, 0x01, 0, 0, 0, 0})},
      {0x10000000000ull, Bytes({0xFB, 0x01, 0, 0, 0, 0, 0})},
      {0x1000000000000ull, Bytes({0xFC, 0x01, 0, 0, 0, 0, 0, 0})},
      {0x100000000000000ull, Bytes({0xFD, 0x01, 0, 0, 0, 0, 0, 0, 0})},
      {UINT64_MAX, Bytes({0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    // The text already there shows that encoding appends; "tail" below shows that decoding stops
    // after the value.
    std::string out = "pre";
    EncodeUvarintAscending(out, c.v);
    EXPECT_EQ(out, "pre" + c.want);
    const std::string input = c.want + "tail";
    auto got = DecodeUvarintAscending(input);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->value, c.v);
    EXPECT_EQ(got->rest, "tail");
  }
}

TEST(UvarintAscendingTest, ByteOrderEqualsNumericOrder) {
  std::vector<std::uint64_t> values;
  for (std::uint64_t v = 0; v < 70000; v += (v < 600 ? 1 : 97)) values.push_back(v);
  for (int shift = 16; shift < 64; shift += 8) {
    const std::uint64_t edge = std::uint64_t{1} << shift;
    values.insert(values.end(), {edge - 2, edge - 1, edge, edge + 1});
  }
  values.push_back(UINT64_MAX - 1);
  values.push_back(UINT64_MAX);
  std::sort(values.begin(), values.end());
  // A repeated value would fail the strict comparison below.
  values.erase(std::unique(values.begin(), values.end()), values.end());
  std::string prev;
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::string enc;
    EncodeUvarintAscending(enc, values[i]);
    if (i > 0) {
      // std::string orders chars as unsigned bytes, so 0xF5 sorts after 0x88 even where char is
      // signed.
      EXPECT_LT(prev, enc) << values[i - 1] << " vs " << values[i];
    }
    prev = enc;
  }
}

TEST(UvarintAscendingTest, DecodeErrors) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The reported length is the first byte less 0xF5: 0xFE gives 9, one more than a 64-bit value
  // can fill.
  const std::vector<Case> cases = {
      {"", "insufficient bytes to decode uvarint value"},
      {Bytes({0xFE}), "invalid uvarint length of 9"},
      {Bytes({0xFF, 1, 2}), "invalid uvarint length of 10"},
      {Bytes({0xF7, 0x01}), "insufficient bytes to decode uvarint value: \"\\x01\""},
      {Bytes({0xF6}), "insufficient bytes to decode uvarint value: \"\""},
      {Bytes({0xFD, 'a', 'b', 'c'}), "insufficient bytes to decode uvarint value: \"abc\""},
  };
  for (const Case& c : cases) {
    auto got = DecodeUvarintAscending(c.in);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(UvarintAscendingTest, BytesBelowTheOneByteRangeWrap) {
  const std::string input = Bytes({0x00, 0x69});
  auto got = DecodeUvarintAscending(input);
  ASSERT_TRUE(got.has_value());
  // 0x00 less 0x88 (136) wraps in unsigned arithmetic; the second byte, 0x69, is left over as "i".
  EXPECT_EQ(got->value, static_cast<std::uint64_t>(0) - 136);
  EXPECT_EQ(got->rest, "i");
}

}  // namespace
}  // namespace brenix
