/*
 * Tests numeric and IP range searching from the splitting of a range into terms up to the
 * documents a searcher returns. The numeric half first checks the split of an integer interval by
 * decoding its terms, then runs searchers over an index that stores each value at several
 * precisions. The IP half checks CIDR parsing and the low and high address of a network, then
 * searches addresses stored as 16-byte terms. Both halves compare drained document ids with lists
 * written in index order.
 */
#include "korvi/search/searcher/numeric_range_searcher.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "korvi/numeric/prefix_coded.h"
#include "korvi/search/searcher/expansion_test_support.h"
#include "korvi/testing/reference_index.h"

namespace korvi::search::searcher {
namespace {

using testsupport::Drain;
using testsupport::Ids;

// One decoded range. The bounds name the first value of their block, so shift 4 with lo 16 and hi
// 16 stands for the values 16 to 31.
struct Sub {
  unsigned shift;
  std::int64_t lo, hi;  // unshifted bounds as decoded from the terms
  bool operator==(const Sub&) const = default;
};

// Dereferences every decode result unchecked, so each term must be a valid prefix-coded one. The
// shift comes from the start term alone.
std::vector<Sub> Decode(const std::vector<TermRange>& ranges) {
  std::vector<Sub> rv;
  for (const auto& r : ranges) {
    rv.push_back(Sub{*numeric::PrefixCodedShift(r.start_term), *numeric::PrefixCodedInt64(r.start_term),
                     *numeric::PrefixCodedInt64(r.end_term)});
  }
  return rv;
}

TEST(SplitInt64RangeTest, Examples) {
  struct Case {
    std::int64_t min, max;
    std::vector<Sub> want;
    std::size_t terms;
  } cases[] = {
      {3, 40, {{0, 3, 15}, {0, 32, 40}, {4, 16, 16}}, 23},
      {0, 15, {{4, 0, 0}}, 1},
      {16, 31, {{4, 16, 16}}, 1},
      {100, 1000, {{0, 100, 111}, {0, 992, 1000}, {4, 112, 240}, {4, 768, 976}, {8, 256, 512}}, 46},
      {7, 7, {{0, 7, 7}}, 1},  // the one-term range of an exact value
      {5, 4, {}, 0},
  };
  for (const auto& c : cases) {
    auto ranges = SplitInt64Range(c.min, c.max, 4);
    EXPECT_EQ(Decode(ranges), c.want) << c.min << ".." << c.max;
    auto terms = EnumerateTermRanges(ranges, nullptr);
    EXPECT_EQ(terms.size(), c.terms) << c.min << ".." << c.max;
    // Sorted order must hold across ranges too, not just inside one: the shift 0 terms come before
    // those of shift 4.
    EXPECT_TRUE(std::is_sorted(terms.begin(), terms.end()));
  }
}

TEST(SplitInt64RangeTest, WholeRangeCoversEveryValue) {
  const auto lo = std::numeric_limits<std::int64_t>::min();
  const auto hi = std::numeric_limits<std::int64_t>::max();
  // With 4 bits per step, shift 60 leaves only the top 4 bits of a 64-bit value, hence 2^4 terms
  // for the full span.
  auto terms = EnumerateTermRanges(SplitInt64Range(lo, hi, 4), nullptr);
  ASSERT_EQ(terms.size(), 16u);  // the sixteen terms of the top shift
  EXPECT_EQ(*numeric::PrefixCodedShift(terms[0]), 60u);
}

// Documents "v<value>" holding `value` indexed at every shift.
std::unique_ptr<korvi::IndexReader> NumericIndex(const std::vector<double>& values, bool contains) {
  korvi::testing::ReferenceCapabilities caps;
  caps.contains = contains;
  korvi::testing::ReferenceIndex index(caps);
  for (double v : values) {
    auto d = index.AddDocument(fmt::format("v{}", v));
    const std::int64_t i = numeric::Float64ToInt64(v);
    // The step of 4 gives sixteen terms per value, shifts 0 to 60, matching the precision step
    // passed to SplitInt64Range above.
    for (unsigned shift = 0; shift < 64; shift += 4) {
      d.AddTermFreq("n", numeric::MustNewPrefixCodedInt64(i, shift).bytes(), 1);
    }
  }
  return index.Reader();
}

// Unset inclusive flags mean an included minimum and an excluded maximum, so 3..40 without flags
// drops v40. The same default keeps vinf out of the fully open range, while an open maximum with
// max_inc true brings it in.
TEST(NumericRangeSearcherTest, Ranges) {
  const std::vector<double> values = {-1e300, -5, -0.5, 0, 3, 5, 40, 41, 100, 1e300,
                                      std::numeric_limits<double>::infinity()};
  using O = std::optional<double>;
  using B = std::optional<bool>;
  struct Case {
    O min, max;
    B min_inc, max_inc;
    std::vector<std::string> want;
  } cases[] = {
      {3, 40, true, true, {"v3", "v5", "v40"}},
      {3, 40, std::nullopt, std::nullopt, {"v3", "v5"}},
      {3, 40, false, false, {"v5"}},
      {5, 5, false, false, {}},
      {5, 5, true, true, {"v5"}},
      {-5, 0, true, true, {"v-5", "v-0.5", "v0"}},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       {"v-1e+300", "v-5", "v-0.5", "v0", "v3", "v5", "v40", "v41", "v100", "v1e+300"}},
      {41, std::nullopt, false, true, {"v100", "v1e+300", "vinf"}},
  };
  // The expected hits are the same whether or not the index reader offers the contains capability.
  for (bool contains : {true, false}) {
    auto reader = NumericIndex(values, contains);
    for (const auto& c : cases) {
      auto s = NewNumericRangeSearcher(nullptr, *reader, c.min, c.max, c.min_inc, c.max_inc, "n", 1,
                                       SearcherOptions{});
      ASSERT_TRUE(s) << s.error().text();
      EXPECT_EQ(Ids(Drain(**s, *reader)), c.want)
          << (contains ? "contains " : "scan ") << c.min.value_or(NAN) << ".." << c.max.value_or(NAN);
    }
  }
}

TEST(NumericRangeSearcherTest, CostReported) {
  auto reader = NumericIndex({1, 2}, true);
  int calls = 0;
  korvi::SearchContext ctx;
  ctx.search_io_stats = [&](std::uint64_t) { ++calls; };
  auto s = NewNumericRangeSearcher(&ctx, *reader, 1, 2, true, true, "n", 1, SearcherOptions{});
  ASSERT_TRUE(s);
  // Checked before draining, so the one report has to come from building the searcher.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Ids(Drain(**s, *reader)), (std::vector<std::string>{"v1", "v2"}));
}

// A full-length prefix makes the network a single address, so its low limit is the address itself
// in 16-byte form.
std::string Ip16(std::string_view text) {
  auto net = ParseCIDR(std::string(text) + (text.find(':') == std::string_view::npos ? "/32" : "/128"));
  EXPECT_TRUE(net) << text;
  auto limits = NetLimits(*net);
  return limits ? limits->first : "";
}

TEST(IPRangeTest, NetLimits) {
  struct Case {
    std::string cidr, low, high;
  } cases[] = {
      {"192.168.1.0/24", "192.168.1.0", "192.168.1.255"},
      {"192.168.1.77/24", "192.168.1.0", "192.168.1.255"},
      {"10.0.0.0/8", "10.0.0.0", "10.255.255.255"},
      {"2001:db8::1/128", "2001:db8::1", "2001:db8::1"},
      {"2001:db8::/32", "2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const auto& c : cases) {
    auto net = ParseCIDR(c.cidr);
    ASSERT_TRUE(net) << c.cidr;
    auto limits = NetLimits(*net);
    ASSERT_TRUE(limits);
    EXPECT_EQ(limits->first, Ip16(c.low)) << c.cidr;
    EXPECT_EQ(limits->second, Ip16(c.high)) << c.cidr;
    EXPECT_EQ(limits->first.size(), 16u);
  }
  // IPv4 addresses take the IPv4-mapped form: ten zero bytes, two 0xff bytes, then the four
  // address bytes. The explicit length keeps the literal from ending at its first zero byte.
  EXPECT_EQ(Ip16("192.168.1.0"), std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff\xc0\xa8\x01\x00", 16));
  // Covers a missing prefix length, lengths above 32 and 128 bits, a non-address, an empty length
  // and a non-numeric one.
  for (const char* bad : {"192.168.1.0", "192.168.1.0/33", "::1/129", "x/8", "1.2.3.4/", "1.2.3.4/a"}) {
    auto r = ParseCIDR(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().text().find("invalid CIDR address"), std::string::npos);
  }
  // A mask whose one bits are not contiguous has no single low-to-high range, so no limits are
  // returned.
  EXPECT_FALSE(NetLimits(IPNetwork{std::string(4, '\0'), std::string("\xff\x00\xff\x00", 4)}));
}

TEST(IPRangeTest, Searcher) {
  korvi::testing::ReferenceIndex index;
  for (const char* ip : {"192.168.0.255", "192.168.1.0", "192.168.1.9", "192.168.1.255", "192.168.2.0", "::1"}) {
    index.AddDocument(ip).AddTermFreq("ip", Ip16(ip), 1);
  }
  auto reader = index.Reader();
  struct Case {
    std::string cidr;
    std::vector<std::string> want;
  } cases[] = {
      {"192.168.1.0/24", {"192.168.1.0", "192.168.1.9", "192.168.1.255"}},
      {"192.168.1.9/32", {"192.168.1.9"}},
      {"::1/128", {"::1"}},
      {"10.0.0.0/8", {}},
  };
  for (const auto& c : cases) {
    auto net = ParseCIDR(c.cidr);
    ASSERT_TRUE(net);
    auto s = NewIPRangeSearcher(nullptr, *reader, *net, "ip", 1, SearcherOptions{});
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(Ids(Drain(**s, *reader)), c.want) << c.cidr;
  }
}

}  // namespace
}  // namespace korvi::search::searcher
