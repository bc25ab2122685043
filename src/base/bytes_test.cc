/*
 * Tests the byte reader, the checked loads and the varint encoders, mostly by writing values and
 * reading them back. Hand-written byte strings pin the encoded form as well, since a round trip
 * alone would miss an encoder and a decoder that are wrong in the same way. Failure cases also
 * check that the reader has not moved.
 */
#include "base/bytes.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

namespace vesko {
namespace {

// Built byte by byte, so a zero byte is kept like any other and does not end the string.
std::string Raw(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(ByteReader, FixedWidthBothEndians) {
  const std::string data = Raw({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
  ByteReader le(data);
  EXPECT_EQ(le.ReadU16LE().value(), 0x0201);
  EXPECT_EQ(le.ReadU16LE().value(), 0x0403);
  EXPECT_EQ(le.ReadU32LE().value(), 0x08070605u);
  EXPECT_TRUE(le.empty());
  ByteReader be(data);
  EXPECT_EQ(be.ReadU64BE().value(), 0x0102030405060708u);
  ByteReader le64(data);
  EXPECT_EQ(le64.ReadU64LE().value(), 0x0807060504030201u);
  // Offset 4 selects the last four of the eight bytes, the furthest a 32-bit load can start.
  EXPECT_EQ(LoadU32BE(AsBytes(data), 4).value(), 0x05060708u);
  EXPECT_EQ(LoadU16LE(AsBytes(data), 6).value(), 0x0807);
}

TEST(ByteReader, TruncatedReadsFailAndKeepPosition) {
  const std::string data = Raw({0xAA, 0xBB, 0xCC});
  ByteReader r(data);
  ASSERT_TRUE(r.ReadU8().has_value());
  auto v = r.ReadU32LE();
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(v.error().Is(ErrTruncated));
  // Two bytes are left after the failed read. The reads of 3 below must fail as well, and the
  // 16-bit read then still finds BB CC.
  EXPECT_EQ(r.position(), 1u);
  EXPECT_FALSE(r.ReadBytes(3).has_value());
  EXPECT_FALSE(r.Skip(3).has_value());
  EXPECT_EQ(r.ReadU16BE().value(), 0xBBCC);
  EXPECT_FALSE(r.ReadU8().has_value());
  EXPECT_FALSE(r.Seek(4).has_value());
  // 3 is the size of the data: seeking to the end is valid, one past it is not.
  EXPECT_TRUE(r.Seek(3).has_value());
}

TEST(Bytes, CheckedOffsetsDoNotOverflow) {
  const std::string data(16, 'x');
  const Bytes b = AsBytes(data);
  EXPECT_TRUE(SubBytes(b, 0, 16).has_value());
  // An empty range may start exactly at the end, but not at 17.
  EXPECT_TRUE(SubBytes(b, 16, 0).has_value());
  EXPECT_FALSE(SubBytes(b, 17, 0).has_value());
  EXPECT_FALSE(SubBytes(b, 8, 9).has_value());
  // offset + len wraps around 2^64: must still be rejected.
  EXPECT_FALSE(SubBytes(b, 8, std::numeric_limits<std::uint64_t>::max()).has_value());
  // Here the sum would wrap to 1, which a plain offset + len test would accept.
  EXPECT_FALSE(SubBytes(b, std::numeric_limits<std::uint64_t>::max(), 2).has_value());
  // Only 7 bytes follow offset 9, one short of a 64-bit load.
  EXPECT_FALSE(LoadU64LE(b, 9).has_value());
  EXPECT_FALSE(LoadU32LE(b, std::numeric_limits<std::uint64_t>::max() - 1).has_value());
}

TEST(Varint, RoundTripsAcrossTheRange) {
  std::vector<std::uint64_t> values = {0, 1, 127, 128, 255, 300, 16383, 16384, 2097151, 2097152,
                                       (1ull << 32) - 1, 1ull << 32, (1ull << 63) - 1, 1ull << 63,
                                       std::numeric_limits<std::uint64_t>::max()};
  std::mt19937_64 rng(42);
  // The random shift spreads the values over all encoded lengths; unshifted 64-bit numbers would
  // nearly all take nine or ten bytes. The fixed seed gives the same values on each run.
  for (int i = 0; i < 1000; ++i) values.push_back(rng() >> (rng() % 64));
  std::string buf;
  // All values go back to back into one buffer, so an encoding of the wrong length would also
  // upset the values after it.
  for (auto v : values) AppendUvarint(buf, v);
  ByteReader r(buf);
  for (auto v : values) {
    auto got = r.ReadUvarint();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, v);
  }
  EXPECT_TRUE(r.empty());
  for (auto v : values) EXPECT_EQ(UvarintSize(v), [&] { std::string s; AppendUvarint(s, v); return s.size(); }());
}

TEST(Varint, KnownEncodings) {
  std::string s;
  AppendUvarint(s, 300);
  // The low seven bits of 300 are 0x2C, and the continuation bit makes that 0xAC. 300 >> 7 leaves
  // 2 for the last byte.
  EXPECT_EQ(s, Raw({0xAC, 0x02}));
  s.clear();
  // Each side of the three-byte range.
  AppendUvarint(s, 16384);
  AppendUvarint(s, 2097151);
  AppendUvarint(s, 2097152);
  // 16384 is 2^14, the first value to need three bytes, and 2097151 is 2^21 - 1, the last to fit
  // in them. 2097152 needs a fourth.
  EXPECT_EQ(s, Raw({0x80, 0x80, 0x01, 0xFF, 0xFF, 0x7F, 0x80, 0x80, 0x80, 0x01}));
  s.clear();
  AppendUvarint(s, std::numeric_limits<std::uint64_t>::max());
  // Nine bytes carry 63 bits, so the tenth holds just the top bit and cannot exceed 1.
  EXPECT_EQ(s, Raw({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
}

TEST(Varint, OverflowAndTruncation) {
  struct Case {
    std::string bytes;
    const Error* want;
  } cases[] = {
      {Raw({0x80}), &ErrTruncated},
      {Raw({0xFF, 0xFF}), &ErrTruncated},
      {"", &ErrTruncated},
      // Tenth byte above 1: more than 64 bits.
      {Raw({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}), &ErrVarintOverflow},
      // Eleven bytes.
      {Raw({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), &ErrVarintOverflow},
  };
  for (const auto& c : cases) {
    ByteReader r(c.bytes);
    auto v = r.ReadUvarint();
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(v.error().Is(*c.want)) << v.error().text();
    EXPECT_EQ(r.position(), 0u);
  }
}

TEST(Varint, SignedZigZag) {
  for (std::int64_t v : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1}, std::int64_t{-64}, std::int64_t{64},
                         std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    std::vector<std::byte> buf;
    AppendVarint(buf, v);
    // Braces are needed: with parentheses this line would declare a function taking a Bytes named
    // buf.
    ByteReader r{Bytes(buf)};
    // The minimum maps to 2^64 - 1 and so takes the full ten bytes, which tests the sign handling
    // at its limit.
    EXPECT_EQ(r.ReadVarint().value(), v);
  }
  EXPECT_EQ(ZigZagEncode(-1), 1u);
  EXPECT_EQ(ZigZagEncode(1), 2u);
}

TEST(ByteReader, LengthPrefixedAndSubReaders) {
  std::string buf;
  AppendUvarint(buf, 3);
  buf += "abc";
  AppendBE(buf, std::uint16_t{0x1234});
  ByteReader r(buf);
  // This consumes the length byte and three letters, leaving exactly the two bytes that the
  // sub-reader takes.
  EXPECT_EQ(AsStringView(r.ReadLengthPrefixed().value()), "abc");
  auto sub = r.ReadSub(2);
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(sub->ReadU16BE().value(), 0x1234);
  EXPECT_FALSE(sub->ReadU8().has_value()) << "a sub-reader stops at its own end";

  // A length that claims more than is there leaves the reader untouched.
  std::string bad;
  // The length claims 10 bytes while 3 follow.
  AppendUvarint(bad, 10);
  bad += "abc";
  ByteReader rb(bad);
  EXPECT_TRUE(rb.ReadLengthPrefixed().error().Is(ErrTruncated));
  EXPECT_EQ(rb.position(), 0u);
}

}  // namespace
}  // namespace vesko
