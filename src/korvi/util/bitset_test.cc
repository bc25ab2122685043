/*
 * Exercises the bit set at sizes below, at and above one word, reading its contents back through
 * Iterate.
 */
#include "korvi/util/bitset.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <roaring/roaring.hh>

namespace korvi::util {
namespace {

std::vector<std::uint64_t> Bits(const Bitset& b) {
  std::vector<std::uint64_t> out;
  b.Iterate([&](std::uint64_t i) { out.push_back(i); });
  return out;
}

TEST(BitsetTest, ExcludedBitsNeverSet) {
  auto exclude = std::make_shared<Roaring>();
  exclude->add(1);
  Bitset b(3, exclude);
  b.Add(1);
  EXPECT_FALSE(b.Contains(1));
  b.Add(0);
  // Bit 0 flips off and bit 2 flips on; bit 1 was clear and would flip on as well, but the
  // exclusion set strips it, leaving {2}.
  b.Invert();
  EXPECT_FALSE(b.Contains(0));
  EXPECT_FALSE(b.Contains(1));
  EXPECT_TRUE(b.Contains(2));
  EXPECT_EQ(b.Count(), 1u);
  EXPECT_EQ(Bits(b), std::vector<std::uint64_t>({2}));
}

TEST(BitsetTest, InvertOfFullWordLeavesSpareWordZero) {
  // 64 / 64 + 1 gives two words, the second with no meaningful bit; an unmasked flip would count
  // 128.
  Bitset b(64, nullptr);
  ASSERT_EQ(b.words().size(), 2u);
  b.Invert();
  EXPECT_EQ(b.Count(), 64u);
  EXPECT_EQ(b.words()[0], ~std::uint64_t{0});
  EXPECT_EQ(b.words()[1], 0u);
}

TEST(BitsetTest, AddRemoveIterateClear) {
  Bitset b(200, nullptr);
  // 63 and 64 lie on either side of a word boundary.
  for (std::uint64_t i : {0, 63, 64, 130, 199}) b.Add(i);
  b.Remove(64);
  EXPECT_EQ(Bits(b), std::vector<std::uint64_t>({0, 63, 130, 199}));
  EXPECT_EQ(b.Count(), 4u);
  b.Invert();
  // 200 - 4 = 196; the four words hold 256 bits, so 200 to 255 must have been masked off.
  EXPECT_EQ(b.Count(), 196u);
  EXPECT_FALSE(b.Contains(199));
  EXPECT_TRUE(b.Contains(64));
  b.Clear();
  EXPECT_EQ(b.Count(), 0u);
  EXPECT_TRUE(Bits(b).empty());
}

}  // namespace
}  // namespace korvi::util
