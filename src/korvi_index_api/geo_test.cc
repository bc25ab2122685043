/*
 * Checks which size classes the pool creates and which buffer a request gets.
 */
#include "korvi_index_api/geo.h"

#include <gtest/gtest.h>

namespace korvi {
namespace {

TEST(GeoBufferPoolTest, SizeClassesFromMinimumToMaximum) {
  GeoBufferPool pool = NewGeoBufferPool(24576, 24);
  EXPECT_EQ(pool.slots(), 11u);
  EXPECT_EQ(pool.min_size(), 24u);
  EXPECT_EQ(pool.max_size(), 24576u);
  // A maximum between two classes ends at the class below it.
  GeoBufferPool odd(1000, 24);
  // 24 doubled five times is 768; the next, 1536, would pass 1000.
  EXPECT_EQ(odd.slots(), 6u);  // 24 … 768
  EXPECT_EQ(odd.max_size(), 768u);
  // A minimum above the maximum leaves no classes at all.
  EXPECT_EQ(GeoBufferPool(10, 24).slots(), 0u);
}

TEST(GeoBufferPoolTest, GetGivesTheSmallestClassThatFitsEmptied) {
  GeoBufferPool pool(24576, 24);
  std::string& a = pool.Get(20);
  EXPECT_GE(a.capacity(), 24u);
  a = "left over";
  std::string& again = pool.Get(24);
  EXPECT_EQ(&again, &a);  // the same class
  EXPECT_TRUE(again.empty());
  // One byte over the 24 class moves on to the 48 class.
  std::string& b = pool.Get(25);
  EXPECT_NE(&b, &a);
  EXPECT_GE(b.capacity(), 48u);
  // Beyond 24576, so this comes from the separate oversize buffer.
  std::string& big = pool.Get(100000);
  EXPECT_GE(big.capacity(), 100000u);
  EXPECT_NE(&big, &b);
}

}  // namespace
}  // namespace korvi
