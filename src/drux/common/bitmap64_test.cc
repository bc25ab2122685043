/*
 * Checks the 64-bit bitmap against CRoaring's Roaring64Map, used as the reference for the portable
 * serialized form. Random sets must give the same bytes as the library, then survive a round trip
 * through AppendTo, ReadFrom and the iterator. The other tests cover the empty set, refusal of cut
 * or altered bytes, and ascending iteration over values with different upper halves.
 */
#include "drux/common/bitmap64.h"

#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <roaring/roaring64map.hh>

namespace drux::common {
namespace {

std::string Portable(const Roaring64Map& m) {
  std::string out(m.getSizeInBytes(true), '\0');
  out.resize(m.write(out.data(), true));
  return out;
}

TEST(Bitmap64Test, BytesEqualTheLibrarysOwnWriterForRandomSetsAboveTwoToTheThirtyTwo) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 20; ++round) {
    Bitmap64 ours;
    Roaring64Map theirs;
    const int n = 1 + static_cast<int>(rng() % 3000);
    for (int i = 0; i < n; ++i) {
      // A few upper halves, some dense runs and some scattered values.
      const std::uint64_t hi = (std::uint64_t{1} + rng() % 5) << 32;
      // Every third value falls in 0 to 69999, which straddles the 65536 limit of one roaring
      // container; the rest spread over all 32 lower bits.
      const std::uint64_t lo = (i % 3 == 0) ? (rng() % 70000) : (rng() & 0xFFFFFFFFu);
      ours.Add(hi | lo);
      theirs.add(hi | lo);
    }
    std::string mine;
    ours.AppendTo(mine);
    ASSERT_EQ(mine, Portable(theirs)) << "round " << round;
    EXPECT_EQ(mine.size(), ours.SerializedSize());
    EXPECT_EQ(ours.Cardinality(), theirs.cardinality());

    Bitmap64 back;
    ASSERT_TRUE(back.ReadFrom(mine).has_value());
    std::vector<std::uint64_t> got;
    for (Bitmap64::Iterator it(&back); it.HasNext();) got.push_back(it.Next());
    std::vector<std::uint64_t> want;
    for (auto v : theirs) want.push_back(v);
    EXPECT_EQ(got, want);
  }
}

TEST(Bitmap64Test, EmptySetIsACountOfZero) {
  Bitmap64 empty;
  std::string out;
  empty.AppendTo(out);
  EXPECT_EQ(out, std::string(8, '\0'));
  Bitmap64 back;
  ASSERT_TRUE(back.ReadFrom(out).has_value());
  EXPECT_TRUE(back.IsEmpty());
  EXPECT_FALSE(Bitmap64::Iterator(&back).HasNext());
}

TEST(Bitmap64Test, DamagedBytesAreRefused) {
  Bitmap64 b;
  for (std::uint64_t v : {1ull, 5ull, (3ull << 32) | 9, (3ull << 32) | 70000, (9ull << 32)}) b.Add(v);
  std::string good;
  b.AppendTo(good);

  // Every cut is refused, and leaves the set empty.
  for (std::size_t n = 0; n < good.size(); ++n) {
    Bitmap64 r;
    // A value put in beforehand makes the IsEmpty check below meaningful: a failed read must drop
    // old contents, not just add none.
    r.Add(42);
    EXPECT_FALSE(r.ReadFrom(std::string_view(good).substr(0, n)).has_value()) << n;
    EXPECT_TRUE(r.IsEmpty());
  }
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string huge_count = good;
  // The bucket count is eight little-endian bytes, so byte 7 is its highest one, and the count
  // becomes far larger than the data could hold.
  huge_count[7] = '\x7f';
  std::string trailing = good + "x";
  std::string swapped = good;
  // The second bucket's key (3) made equal to the first's (0).
  const std::size_t second_key = 8 + 4 + Roaring(2, std::vector<std::uint32_t>{1, 5}.data()).getSizeInBytes(true);
  swapped[second_key] = '\0';
  // An array container whose two values are in the wrong order.
  std::string unordered;
  {
    Roaring one;
    one.add(1);
    one.add(5);
    std::string inner(one.getSizeInBytes(true), '\0');
    one.write(inner.data(), true);
    // The array's values are the last 4 bytes: swap 1 and 5.
    std::swap(inner[inner.size() - 4], inner[inner.size() - 2]);
    unordered = std::string("\x01\0\0\0\0\0\0\0", 8) + std::string("\0\0\0\0", 4) + inner;
  }
  const Case cases[] = {
      {"count beyond the bytes", huge_count},
      {"trailing bytes", trailing},
      {"keys not ascending", swapped},
      {"unordered container", unordered},
  };
  for (const Case& c : cases) {
    Bitmap64 r;
    auto st = r.ReadFrom(c.bytes);
    EXPECT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(r.IsEmpty()) << c.name;
  }
}

TEST(Bitmap64Test, ContainsAndIterationCrossBuckets) {
  Bitmap64 b;
  std::set<std::uint64_t> want;
  // Added out of order on purpose; the std::set supplies the expected ascending order. 2^32 - 1
  // and 2^32 are neighbours in different buckets, and 0 and ~0 are the two ends of the range.
  for (std::uint64_t v : {~0ull, 0ull, (1ull << 32), (1ull << 32) - 1, 77ull}) {
    b.Add(v);
    want.insert(v);
  }
  for (std::uint64_t v : want) EXPECT_TRUE(b.Contains(v));
  EXPECT_FALSE(b.Contains(78));
  Bitmap64::Iterator it(&b);
  for (std::uint64_t v : want) {
    ASSERT_TRUE(it.HasNext());
    EXPECT_EQ(it.Peek(), v);
    EXPECT_EQ(it.Next(), v);
  }
  EXPECT_FALSE(it.HasNext());
}

}  // namespace
}  // namespace drux::common
