#include "drux/v17/rank_cursor.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace drux::v17 {
namespace {

struct BitmapDeleter {
  void operator()(roaring_bitmap_t* b) const { roaring_bitmap_free(b); }
};
using BitmapPtr = std::unique_ptr<roaring_bitmap_t, BitmapDeleter>;

// Counts below ascending bounds, with repeats, small steps and long jumps,
// against the library's rank from the start.
void ExpectCountsMatchRank(const roaring_bitmap_t* bm, std::uint32_t limit, std::mt19937& rng) {
  for (int round = 0; round < 20; ++round) {
    RankCursor cursor;
    cursor.Reset(bm);
    std::uint64_t x = 0;
    while (x <= limit) {
      const auto x32 = static_cast<std::uint32_t>(x);
      const std::uint64_t want = x32 == 0 ? 0 : roaring_bitmap_rank(bm, x32 - 1);
      ASSERT_EQ(cursor.Below(x32), want) << "x=" << x32 << " round " << round;
      switch (rng() % 4) {
        case 0: break;  // the same bound again
        case 1: x += 1; break;
        case 2: x += rng() % 200; break;
        default: x += rng() % 70000; break;
      }
    }
  }
}

TEST(RankCursorTest, CountsLikeRankInEveryKindOfContainer) {
  std::mt19937 rng(7);
  BitmapPtr bm(roaring_bitmap_create());
  // Container 0: sparse (an array); 1: dense (a bitset); 2: long runs;
  // 3 empty (no container); 4: a few values at the very end of its range.
  for (std::uint32_t v = 0; v < 65536; v += 1 + rng() % 40) roaring_bitmap_add(bm.get(), v);
  for (std::uint32_t v = 65536; v < 131072; ++v) {
    if (rng() % 3 != 0) roaring_bitmap_add(bm.get(), v);
  }
  for (std::uint32_t start = 131072; start < 196608; start += 1000) {
    roaring_bitmap_add_range(bm.get(), start, start + 1 + rng() % 600);
  }
  for (const std::uint32_t v : {327678u, 327679u, 327680u - 64u}) roaring_bitmap_add(bm.get(), v);
  roaring_bitmap_run_optimize(bm.get());
  const roaring_array_t& ra = bm->high_low_container;
  ASSERT_EQ(ra.size, 4);
  std::vector<int> types;
  for (int i = 0; i < ra.size; ++i) types.push_back(ra.typecodes[i]);
  // The three kinds of container are all there (1 bitset, 2 array, 3 run).
  EXPECT_NE(std::find(types.begin(), types.end(), 1), types.end());
  EXPECT_NE(std::find(types.begin(), types.end(), 2), types.end());
  EXPECT_NE(std::find(types.begin(), types.end(), 3), types.end());
  ExpectCountsMatchRank(bm.get(), 400000, rng);

  // Copies that share their containers count the same.
  roaring_bitmap_set_copy_on_write(bm.get(), true);
  BitmapPtr copy(roaring_bitmap_copy(bm.get()));
  ASSERT_EQ(copy->high_low_container.typecodes[0], 4);  // shared
  ExpectCountsMatchRank(copy.get(), 400000, rng);
}

TEST(RankCursorTest, EmptyBitmapAndTheLargestBound) {
  std::mt19937 rng(3);
  BitmapPtr empty(roaring_bitmap_create());
  RankCursor cursor;
  cursor.Reset(empty.get());
  EXPECT_EQ(cursor.Below(0), 0u);
  EXPECT_EQ(cursor.Below(0xFFFFFFFFu), 0u);

  BitmapPtr top(roaring_bitmap_create());
  for (const std::uint32_t v : {0u, 5u, 0xFFFFFFFEu, 0xFFFFFFFFu}) roaring_bitmap_add(top.get(), v);
  cursor.Reset(top.get());
  EXPECT_EQ(cursor.Below(5), 1u);
  EXPECT_EQ(cursor.Below(0xFFFFFFFFu), 3u);
  ExpectCountsMatchRank(top.get(), 100000, rng);
}

}  // namespace
}  // namespace drux::v17
