#include "drux/v17/inverted.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace drux::v17 {
namespace {

// Small buffers come from the heap, large ones from a mapping of their own;
// both must hold every element written, across growth and moves.
TEST(ScratchArrayTest, SmallAndLargeBuffersHoldWhatIsWritten) {
  for (const std::size_t n : {std::size_t{1}, std::size_t{1000}, std::size_t{200'000}}) {
    SCOPED_TRACE(n);
    ScratchArray<InterimFreqNorm> a;
    a.Reserve(n);
    InterimFreqNorm* p = a.data();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(InterimFreqNorm), 0u);
    for (std::size_t i = 0; i < n; ++i) {
      const auto v = static_cast<std::uint32_t>(i);
      p[i] = InterimFreqNorm{v, v + 1, v + 2, v + 3, v + 4};
    }
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(p[i].freq, i);
      ASSERT_EQ(p[i].num_locs, i + 2);
      ASSERT_EQ(p[i].loc_bytes, i + 4);
    }
    // Asking for no more than it has keeps the storage and its contents.
    a.Reserve(n / 2);
    EXPECT_EQ(a.data(), p);
    EXPECT_EQ(p[n - 1].doc, n + 2);
  }
}

TEST(ScratchArrayTest, GrowingPastTheMappingThresholdWorks) {
  ScratchArray<std::uint64_t> a;
  std::size_t n = 1000;
  for (int step = 0; step < 6; ++step, n *= 3) {
    a.Reserve(n);
    std::uint64_t* p = a.data();
    for (std::size_t i = 0; i < n; ++i) p[i] = i * 7;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += p[i];
    EXPECT_EQ(sum, 7 * (n * (n - 1) / 2));
  }
}

TEST(ScratchBytesTest, MovesHandOverTheStorage) {
  ScratchBytes a(std::size_t{3} << 20);
  void* p = a.data();
  std::memset(p, 0xAB, std::size_t{3} << 20);
  ScratchBytes b(std::move(a));
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(b.data(), p);
  ScratchBytes c(64);
  c = std::move(b);
  EXPECT_EQ(c.data(), p);
  EXPECT_EQ(static_cast<unsigned char*>(c.data())[(std::size_t{3} << 20) - 1], 0xAB);
}

// The bytes must be exactly what the roaring library writes, since readers
// deserialize them with it: compared over sizes, densities and container
// boundaries, with array and bitset containers.
TEST(AppendSortedDocsBitmapTest, MatchesTheLibrarysPortableLayout) {
  std::mt19937 rng(11);
  struct Case {
    std::size_t count;
    std::uint32_t range;
  };
  const Case cases[] = {{1, 1},       {1, 1u << 31}, {2, 70000},  {4096, 4096}, {4097, 4097}, {4097, 65536},
                        {5000, 140000}, {60000, 65536}, {100, 1u << 20}, {20000, 300000}, {65536, 65536}};
  for (const Case& c : cases) {
    std::set<std::uint32_t> pick;
    if (c.count == c.range) {
      for (std::uint32_t v = 0; v < c.range; ++v) pick.insert(v);
    }
    while (pick.size() < c.count) pick.insert(static_cast<std::uint32_t>(rng() % c.range));
    const std::vector<std::uint32_t> docs(pick.begin(), pick.end());
    segment::Bitmap bm;
    bm.addMany(docs.size(), docs.data());
    std::string want(bm.getSizeInBytes(true), '\0');
    want.resize(bm.write(want.data(), true));
    std::string got = "prefix";
    AppendSortedDocsBitmap(docs, got);
    ASSERT_EQ(got.substr(0, 6), "prefix");
    EXPECT_EQ(got.substr(6), want) << c.count << " of " << c.range;
    const segment::Bitmap back = segment::Bitmap::read(got.data() + 6, true);
    EXPECT_EQ(back.cardinality(), docs.size());
  }
}

// Terms sort in byte order whatever their first eight bytes share:
// prefixes of one another, bytes above 0x7F, zero bytes, long common starts.
// A few hundred terms take a comparison sort, thousands a sort by digits.
TEST(SortTermKeysTest, SortsInByteOrder) {
  for (const int random_terms : {200, 5000}) {
    SCOPED_TRACE(random_terms);
    std::vector<std::string> terms = {"b",
                                      "a",
                                      "",
                                      "ab",
                                      "abcdefgh",
                                      "abcdefghi",
                                      "abcdefgg",
                                      "abcdefgh\x01",
                                      std::string("ab\0", 3),
                                      "\xC3\xA9t\xC3\xA9",
                                      "zz",
                                      "abcdefghij",
                                      "abcdefghia",
                                      "\x7F",
                                      "\x80"};
    std::mt19937 rng(7);
    for (int i = 0; i < random_terms; ++i) {
      std::string t;
      const int len = static_cast<int>(rng() % 14);
      for (int k = 0; k < len; ++k) t += static_cast<char>("ab\0\xFF"[rng() % 4]);
      terms.push_back(t);
    }
    std::sort(terms.begin(), terms.end());
    terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
    std::vector<std::pair<std::string_view, std::uint32_t>> keys;
    for (std::size_t i = 0; i < terms.size(); ++i) keys.emplace_back(terms[i], static_cast<std::uint32_t>(i));
    std::vector<std::pair<std::string_view, std::uint32_t>> want = keys;
    std::shuffle(keys.begin(), keys.end(), rng);
    std::vector<std::pair<std::uint64_t, std::uint32_t>> prefixes;
    std::vector<std::pair<std::string_view, std::uint32_t>> scratch;
    SortTermKeys(keys, prefixes, scratch);
    EXPECT_EQ(keys, want);
  }
}

// An occurrence is encoded as appending each of its numbers as a uvarint
// encodes it, array positions included, numbers of 64 bits (and a negative
// offset, stored as its 64-bit pattern) whole, in no more room than the
// bound made for its array positions.
TEST(EncodeLocationTest, MatchesNumberByNumberEncoding) {
  const std::vector<std::uint64_t> aps = {0, 127, 128, 1ull << 40};
  struct Occurrence {
    std::uint64_t pos, start, end;
    std::span<const std::uint64_t> aps;
    std::uint16_t field;
  };
  const std::vector<Occurrence> occurrences = {
      {1, 0, 5, {}, 0},
      {127, 128, 16383, {}, 3},
      {16384, 1ull << 35, ~0ull, aps, 65535},
      {2, 10, 12, std::span(aps).subspan(1, 1), 7},
      {0xFFFFFFFFull, 0xFFFFFFFFull, 0xFFFFFFFFull, {}, 1},
      {1ull << 32, 3, 4, {}, 2},
      {5, static_cast<std::uint64_t>(std::int64_t{-1}), 6, aps, 9},
      {~0ull, ~0ull, ~0ull, {}, 65535},
  };
  std::string want;
  std::string got;
  for (const Occurrence& o : occurrences) {
    const std::size_t before = want.size();
    AppendUvarints(want, {o.field, o.pos, o.start, o.end, o.aps.size()});
    AppendUvarints(want, o.aps);
    std::vector<std::uint8_t> room(LocationBytesBound(o.aps.size()));
    const std::size_t n = EncodeLocation(room.data(), o.field, o.pos, o.start, o.end, o.aps);
    EXPECT_EQ(n, want.size() - before);
    EXPECT_LE(n, room.size());
    got.append(reinterpret_cast<const char*>(room.data()), n);
  }
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace drux::v17
