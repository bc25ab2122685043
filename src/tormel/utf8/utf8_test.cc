/*
 * Checks that a range of code points is split into byte-range sequences matching exactly the UTF-8
 * encodings of its values, surrogates left out. Fixed cases compare the sequences as text through
 * Format. The wider tests encode values independently with Encoding and count through CountMatches
 * how many sequences accept each one. A count of 1 shows both that the value is covered and that
 * no two sequences overlap on it.
 */
#include "tormel/utf8/utf8.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace tormel::utf8 {
namespace {

std::string Format(const std::vector<Sequence>& seqs) {
  std::string out;
  // The longest text is seven characters, such as "[80-BF]", so it fits with its terminator.
  char buf[16];
  for (const Sequence& s : seqs) {
    if (!out.empty()) out += "; ";
    for (const Range& r : s.ranges()) {
      if (r.start == r.end) {
        std::snprintf(buf, sizeof buf, "[%02X]", r.start);
      } else {
        std::snprintf(buf, sizeof buf, "[%02X-%02X]", r.start, r.end);
      }
      out += buf;
    }
  }
  return out;
}

// The UTF-8 form of a value, surrogates encoded as they are rather than as
// U+FFFD, so that a test can show that no sequence matches them.
std::vector<std::uint8_t> Encoding(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  if (u < 0x80) return {static_cast<std::uint8_t>(u)};
  if (u < 0x800) return {static_cast<std::uint8_t>(0xC0 | (u >> 6)), static_cast<std::uint8_t>(0x80 | (u & 0x3F))};
  if (u < 0x10000) {
    return {static_cast<std::uint8_t>(0xE0 | (u >> 12)), static_cast<std::uint8_t>(0x80 | ((u >> 6) & 0x3F)),
            static_cast<std::uint8_t>(0x80 | (u & 0x3F))};
  }
  return {static_cast<std::uint8_t>(0xF0 | (u >> 18)), static_cast<std::uint8_t>(0x80 | ((u >> 12) & 0x3F)),
          static_cast<std::uint8_t>(0x80 | ((u >> 6) & 0x3F)), static_cast<std::uint8_t>(0x80 | (u & 0x3F))};
}

int CountMatches(const std::vector<Sequence>& seqs, std::int32_t v) {
  const auto enc = Encoding(v);
  int n = 0;
  for (const Sequence& s : seqs) n += s.Matches(enc) ? 1 : 0;
  return n;
}

// The empty wants show that a range of surrogates alone and a reversed range both succeed with no
// sequences. In D000-E100 the surrogates cut the ED sequence at 9F, and E100 needs its own
// sequence because its last byte can only be 80.
TEST(Utf8Test, WorkedResults) {
  struct Case {
    std::int32_t start, end;
    const char* want;
  };
  const std::vector<Case> cases = {
      {0x61, 0x7A, "[61-7A]"},
      {0xE9, 0xE9, "[C3][A9]"},
      {0x7F, 0x80, "[7F]; [C2][80]"},
      {0x20AC, 0x20AC, "[E2][82][AC]"},
      {0x100, 0x2FF, "[C4-CB][80-BF]"},
      {0xD000, 0xE100, "[ED][80-9F][80-BF]; [EE][80-83][80-BF]; [EE][84][80]"},
      {0x1F600, 0x1F64F, "[F0][9F][98][80-BF]; [F0][9F][99][80-8F]"},
      {0xD800, 0xDFFF, ""},
      {0x50, 0x40, ""},
      {0, 0x10FFFF,
       "[00-7F]; [C2-DF][80-BF]; [E0][A0-BF][80-BF]; [E1-EC][80-BF][80-BF]; [ED][80-9F][80-BF]; "
       "[EE-EF][80-BF][80-BF]; [F0][90-BF][80-BF][80-BF]; [F1-F3][80-BF][80-BF][80-BF]; [F4][80-8F][80-BF][80-BF]"},
  };
  // Both are shared by all cases, so a call must replace the earlier sequences and leave the stack
  // empty for the next one.
  std::vector<Sequence> seqs;
  RangeStack stack;
  for (const auto& c : cases) {
    ASSERT_TRUE(NewSequencesPrealloc(c.start, c.end, &seqs, &stack).has_value());
    EXPECT_EQ(Format(seqs), c.want) << std::hex << c.start << "-" << c.end;
    EXPECT_TRUE(stack.Empty());
  }
}

TEST(Utf8Test, SequenceFromEncodedRange) {
  const std::uint8_t a[] = {0xC3, 0xA9, 0x80};
  const std::uint8_t b[] = {0xC3, 0xAF, 0x80};
  // Equal lengths here, so the length of one byte is the sole cause; the next call has lengths 2
  // and 3, which differ.
  EXPECT_EQ(SequenceFromEncodedRange({a, 1}, {b, 1}).error().text(), "invalid encoded byte length");
  EXPECT_EQ(SequenceFromEncodedRange({a, 2}, {b, 3}).error().text(), "byte slices must be the same length");
  auto s = SequenceFromEncodedRange({a, 2}, {b, 2});
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(s->size(), 2);
  EXPECT_EQ((*s)[1], (Range{0xA9, 0xAF}));
}

TEST(Utf8Test, SingleValuesGiveTheirOwnEncoding) {
  // Values on both sides of each change in encoded length and of the surrogate gap, plus the two
  // ends.
  for (std::int32_t v : {0, 0x41, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x10FFFF}) {
    auto seqs = NewSequences(v, v);
    ASSERT_TRUE(seqs.has_value());
    ASSERT_EQ(seqs->size(), 1u) << v;
    const auto enc = Encoding(v);
    const Sequence& s = (*seqs)[0];
    ASSERT_EQ(s.size(), static_cast<int>(enc.size()));
    for (int i = 0; i < s.size(); ++i) EXPECT_EQ(s[i], (Range{enc[static_cast<std::size_t>(i)], enc[static_cast<std::size_t>(i)]}));
  }
}

// Every value in a range matched once, its neighbours and the surrogates
// never.
TEST(Utf8Test, RandomRangesCoverExactly) {
  // A fixed seed makes each run test the same ranges.
  std::mt19937 rng(11);
  std::vector<Sequence> seqs;
  RangeStack stack;
  auto random_value = [&]() -> std::int32_t {
    // Favour the length and surrogate boundaries.
    static const std::int32_t kEdges[] = {0x7F, 0x7FF, 0xD7FF, 0xDFFF, 0xFFFF, 0x10FFFF};
    // About a third of the values lie from 100 below to 99 above an edge; the clamp holds those
    // past 0x10FFFF.
    if (rng() % 3 == 0) {
      return std::clamp<std::int32_t>(kEdges[rng() % 6] + static_cast<std::int32_t>(rng() % 200) - 100, 0, 0x10FFFF);
    }
    return static_cast<std::int32_t>(rng() % 0x110000);
  };
  for (int round = 0; round < 200; ++round) {
    std::int32_t a = random_value();
    std::int32_t b = random_value();
    if (a > b) std::swap(a, b);
    // Limits the per-value loops. The new b is at most a + 19999, below the old one, so it stays
    // within 0x10FFFF.
    if (b - a > 20000) b = a + static_cast<std::int32_t>(rng() % 20000);
    ASSERT_TRUE(NewSequencesPrealloc(a, b, &seqs, &stack).has_value());
    for (std::int32_t v = a; v <= b; ++v) {
      const bool surrogate = v >= 0xD800 && v <= 0xDFFF;
      ASSERT_EQ(CountMatches(seqs, v), surrogate ? 0 : 1) << std::hex << a << "-" << b << " at " << v;
    }
    if (a > 0) {
      ASSERT_EQ(CountMatches(seqs, a - 1), 0);
    }
    if (b < 0x10FFFF) {
      ASSERT_EQ(CountMatches(seqs, b + 1), 0);
    }
    // Ascending order of covered values.
    std::int32_t last = -1;
    for (std::int32_t v = a; v <= b; ++v) {
      if (v >= 0xD800 && v <= 0xDFFF) continue;
      const auto enc = Encoding(v);
      // The loop above proved a single match per value, so idx is that sequence's index, and it
      // may not fall as v rises.
      std::int32_t idx = -1;
      for (std::size_t i = 0; i < seqs.size(); ++i) {
        if (seqs[i].Matches(enc)) idx = static_cast<std::int32_t>(i);
      }
      ASSERT_GE(idx, last);
      last = idx;
    }
  }
}

TEST(Utf8Test, WholeRangeCoversEveryScalarValue) {
  auto seqs = NewSequences(0, 0x10FFFF);
  ASSERT_TRUE(seqs.has_value());
  for (std::int32_t v = 0; v <= 0x10FFFF; ++v) {
    if (v >= 0xD800 && v <= 0xDFFF) continue;
    ASSERT_EQ(CountMatches(*seqs, v), 1) << v;
  }
  // No surrogate encoding (ED A0..BF xx) is matched.
  for (std::uint8_t b2 = 0xA0; b2 <= 0xBF; ++b2) {
    // The loop above skips surrogates, so they are tried here as raw bytes. 80 is a valid third
    // byte, which leaves the second byte to rule out a match.
    const std::uint8_t enc[] = {0xED, b2, 0x80};
    for (const Sequence& s : *seqs) EXPECT_FALSE(s.Matches(enc));
  }
}

}  // namespace
}  // namespace tormel::utf8
