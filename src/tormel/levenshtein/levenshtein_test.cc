#include "tormel/levenshtein/levenshtein.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/quote.h"
#include "base/utf8.h"
#include "tormel/utf8/utf8.h"
#include "tormel/builder.h"
#include "tormel/fst.h"

namespace tormel::levenshtein {
namespace {

const LevenshteinAutomatonBuilder& Builder1() {
  static const LevenshteinAutomatonBuilder b = *LevenshteinAutomatonBuilder::New(1, true);
  return b;
}
const LevenshteinAutomatonBuilder& Builder2() {
  static const LevenshteinAutomatonBuilder b = *LevenshteinAutomatonBuilder::New(2, true);
  return b;
}

using Answer = std::pair<bool, std::uint8_t>;

TEST(ParametricDfaTest, ShapeCounts) {
  struct Case {
    std::uint8_t max;
    bool transpose;
    std::uint32_t shapes;
  };
  for (const Case c : {Case{1, true, 8}, Case{1, false, 6}, Case{2, true, 68}, Case{2, false, 31},
                       Case{3, true, 769}, Case{3, false, 197}}) {
    auto p = ParametricDfa::FromNfa(c.max, c.transpose);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->NumShapes(), c.shapes) << int(c.max) << " " << c.transpose;
    EXPECT_EQ(p->transitions().size(), static_cast<std::size_t>(c.shapes) * p->TransitionStride());
  }
  EXPECT_EQ(ParametricDfa::FromNfa(1, true)->transitions().size(), 64u);
  EXPECT_EQ(ParametricDfa::FromNfa(2, true)->transitions().size(), 2176u);
}

// Takes minutes: 10,000 shapes times 2,048 vectors. Run it by hand with
// --gtest_also_run_disabled_tests.
TEST(ParametricDfaTest, DISABLED_TooManyShapes) {
  auto b = LevenshteinAutomatonBuilder::New(5, true);
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().Is(ErrTooManyStates));
  EXPECT_EQ(b.error().text(), "dfa contains more than 10000 states");
}

TEST(DfaTest, QueryAbDistanceOne) {
  BuildStats stats;
  auto dfa = Builder1().BuildDfa("ab", 1, &stats);
  ASSERT_TRUE(dfa.has_value());
  EXPECT_EQ(stats.parametric_states, 10u);
  // One state where each character begins per parametric state, plus the
  // states inside multi-byte characters, shared by where they land.
  EXPECT_EQ(stats.byte_states, 37u);
  EXPECT_EQ(dfa->Start(), 1);
  EXPECT_EQ(dfa->RequestedDistance(), 1);
  const std::vector<std::pair<std::string, Answer>> cases = {
      {"ab", {true, 0}}, {"ba", {true, 1}}, {"acb", {true, 1}}, {"b", {true, 1}}, {"abc", {true, 1}},
      {"", {false, 0}}, {"bca", {false, 0}}, {"xy", {false, 0}},
  };
  for (const auto& [term, want] : cases) EXPECT_EQ(dfa->MatchAndDistance(term), want) << term;
}

TEST(DfaTest, QueryAbDistanceTwo) {
  auto dfa = Builder2().BuildDfa("ab", 2);
  ASSERT_TRUE(dfa.has_value());
  const std::vector<std::pair<std::string, Answer>> cases = {
      {"", {true, 2}}, {"xy", {true, 2}}, {"ba", {true, 1}}, {"xyz", {false, 0}}, {"ab", {true, 0}},
  };
  for (const auto& [term, want] : cases) EXPECT_EQ(dfa->MatchAndDistance(term), want) << term;
}

TEST(DfaTest, CharactersNotBytes) {
  auto cafe = Builder1().BuildDfa("caf\xc3\xa9", 1);
  ASSERT_TRUE(cafe.has_value());
  for (const char* term : {"cafe", "caf\xc3\xa8", "cfa\xc3\xa9", "caf", "caf\xc3\xa9s"}) {
    EXPECT_EQ(cafe->MatchAndDistance(term), (Answer{true, 1})) << term;
  }
  EXPECT_EQ(cafe->MatchAndDistance("caf\xc3\xa9"), (Answer{true, 0}));
  EXPECT_EQ(cafe->MatchAndDistance("cafe\xcc\x81"), (Answer{false, 0}));

  auto empty = Builder1().BuildDfa("", 1);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->MatchAndDistance(""), (Answer{true, 0}));
  EXPECT_EQ(empty->MatchAndDistance("\xc3\xa9"), (Answer{true, 1}));
  EXPECT_EQ(empty->MatchAndDistance("ab"), (Answer{false, 0}));

  // A character outside the alphabet costs one edit whatever its length and
  // ends in the same state.
  auto ab = Builder1().BuildDfa("ab", 1);
  ASSERT_TRUE(ab.has_value());
  std::int64_t want_state = -1;
  for (const char* mid : {"x", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
    const std::string term = std::string("a") + mid + "b";
    EXPECT_EQ(ab->MatchAndDistance(term), (Answer{true, 1})) << term;
    std::int64_t s = ab->Start();
    for (std::size_t i = 0; i + 1 < term.size(); ++i) s = ab->Accept(s, static_cast<std::uint8_t>(term[i]));
    if (want_state < 0) want_state = s;
    EXPECT_EQ(s, want_state);
  }
}

TEST(DfaTest, LongQueries) {
  std::string e40;
  for (int i = 0; i < 40; ++i) e40 += "\xc3\xa9";
  auto d = Builder2().BuildDfa(e40, 2);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->MatchAndDistance(e40), (Answer{true, 0}));

  std::string q;
  for (int i = 0; i < 17; ++i) q += "\xc3\xa4";
  q += "bc";
  auto d1 = Builder1().BuildDfa(q, 1);
  ASSERT_TRUE(d1.has_value());
  EXPECT_EQ(d1->MatchAndDistance(q), (Answer{true, 0}));
  std::string changed = q;
  changed.replace(10, 2, "o");
  EXPECT_EQ(d1->MatchAndDistance(changed), (Answer{true, 1}));
  EXPECT_EQ(d1->MatchAndDistance(q.substr(0, q.size() - 1) + "x"), (Answer{true, 1}));

  std::string abab;
  for (int i = 0; i < 15; ++i) abab += "ab";
  auto d2 = Builder1().BuildDfa(abab, 1);
  ASSERT_TRUE(d2.has_value());
  EXPECT_EQ(d2->MatchAndDistance(abab), (Answer{true, 0}));
  for (std::size_t i = 0; i + 1 < abab.size(); ++i) {
    std::string swapped = abab;
    std::swap(swapped[i], swapped[i + 1]);
    EXPECT_EQ(d2->MatchAndDistance(swapped), (Answer{true, 1})) << i;
  }
}

TEST(DfaTest, VeryLongQueryHasBoundedCost) {
  // Far beyond what 10,000 parametric states can unroll: refused at once.
  const std::string huge(200000, 'a');
  auto dfa = Builder2().BuildDfa(huge, 2);
  ASSERT_FALSE(dfa.has_value());
  EXPECT_TRUE(dfa.error().Is(ErrTooManyStates));
  // Just long enough to fail in the unrolling itself.
  std::string mixed;
  for (int i = 0; i < 6000; ++i) mixed += static_cast<char>('a' + i % 26);
  auto dfa2 = Builder1().BuildDfa(mixed, 1);
  ASSERT_FALSE(dfa2.has_value());
  EXPECT_EQ(dfa2.error().text(), "dfa contains more than 10000 states");
  // A query as long as the state limit cannot fit it.
  auto at_limit = Builder1().BuildDfa(std::string(kMaxStates - 2, 'a'), 1);
  ASSERT_FALSE(at_limit.has_value());
  EXPECT_TRUE(at_limit.error().Is(ErrTooManyStates));
  // Three thousand distinct characters would need a table of nine million
  // successors for the states the query itself passes through.
  std::string distinct;
  for (char32_t c = 0x4E00; c < 0x4E00 + 3000; ++c) vesko::AppendUTF8(distinct, c);
  auto wide = Builder2().BuildDfa(distinct, 2);
  ASSERT_FALSE(wide.has_value());
  EXPECT_TRUE(wide.error().Is(ErrTooManyStates));
  // A long but feasible query still works.
  const std::string long_ok(500, 'q');
  auto dfa3 = Builder1().BuildDfa(long_ok, 1);
  ASSERT_TRUE(dfa3.has_value());
  EXPECT_EQ(dfa3->MatchAndDistance(long_ok + "q"), (Answer{true, 1}));
}

TEST(DfaTest, Sink) {
  auto dfa = Builder1().BuildDfa("ab", 1);
  ASSERT_TRUE(dfa.has_value());
  EXPECT_FALSE(dfa->CanMatch(0));
  EXPECT_FALSE(dfa->IsMatch(0));
  EXPECT_EQ(dfa->EditDistance(0), 2);
  // Every byte leads from the sink back to it.
  for (int b = 0; b < 256; ++b) EXPECT_EQ(dfa->Accept(0, static_cast<std::uint8_t>(b)), 0) << b;
  // The middle of a two-byte character: a term ending there ends with the
  // lead byte as a character by itself.
  const std::int64_t mid = dfa->Accept(dfa->Start(), 0xC3);
  EXPECT_TRUE(dfa->CanMatch(mid));
  EXPECT_FALSE(dfa->IsMatch(mid));
  auto a = Builder1().BuildDfa("a", 1);
  ASSERT_TRUE(a.has_value());
  const std::int64_t a_mid = a->Accept(a->Start(), 0xC3);
  EXPECT_TRUE(a->IsMatch(a_mid));
  EXPECT_EQ(a->EditDistance(a_mid), 1);
}

// Restricted Damerau-Levenshtein (optimal string alignment) distance over
// characters as edit distances read them.
std::vector<char32_t> Chars(const std::string& s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) out.push_back(utf8::NextEditChar(s, &i));
  return out;
}

int Osa(const std::vector<char32_t>& a, const std::vector<char32_t>& b, int limit) {
  const std::size_t n = a.size(), m = b.size();
  if ((n > m ? n - m : m - n) > static_cast<std::size_t>(limit)) return limit + 1;
  // Three rolling rows: i-2, i-1 and i.
  static thread_local std::vector<int> rows;
  rows.assign(3 * (m + 1), 0);
  int* r2 = rows.data();
  int* r1 = r2 + (m + 1);
  int* r0 = r1 + (m + 1);
  for (std::size_t j = 0; j <= m; ++j) r1[j] = static_cast<int>(j);
  int prev_min = 0;
  for (std::size_t i = 1; i <= n; ++i) {
    r0[0] = static_cast<int>(i);
    int row_min = r0[0];
    for (std::size_t j = 1; j <= m; ++j) {
      const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      int v = std::min({r1[j] + 1, r0[j - 1] + 1, r1[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) v = std::min(v, r2[j - 2] + 1);
      r0[j] = v;
      row_min = std::min(row_min, v);
    }
    // Every later cell comes from this row or the one before at no lower
    // cost: once both exceed the limit, the distance does too.
    if (row_min > limit && prev_min > limit) return limit + 1;
    prev_min = row_min;
    int* t = r2;
    r2 = r1;
    r1 = r0;
    r0 = t;
  }
  return r1[m];
}

std::vector<std::string> WordList(const char* path) {
  std::ifstream in(path);
  std::vector<std::string> words;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) words.push_back(line);
  }
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

// The words found by walking a transducer of the list with the automaton
// equal those within the distance by dynamic programming, with the same
// distances.
TEST(DfaTest, OracleOverWordLists) {
  int lists = 0;
  for (const char* path : {"/usr/share/dict/ngerman", "/usr/share/dict/french", "/usr/share/dict/american-english"}) {
    const std::vector<std::string> words = WordList(path);
    if (words.empty()) continue;
    ++lists;
    SCOPED_TRACE(path);
    std::string bytes;
    {
      StringOutput sink(&bytes);
      auto b = tormel::Builder::New(&sink);
      ASSERT_TRUE(b.has_value());
      for (std::size_t i = 0; i < words.size(); ++i) ASSERT_TRUE((*b)->Insert(words[i], i).has_value());
      ASSERT_TRUE((*b)->Close().has_value());
    }
    auto f = FST::Load(vesko::AsBytes(bytes));
    ASSERT_TRUE(f.has_value());
    std::vector<std::vector<char32_t>> chars;
    chars.reserve(words.size());
    for (const auto& w : words) chars.push_back(Chars(w));

    std::mt19937 rng(5);
    for (int round = 0; round < 5; ++round) {
      const std::string& query = words[rng() % words.size()];
      const auto qc = Chars(query);
      for (std::uint8_t dist : {std::uint8_t{1}, std::uint8_t{2}}) {
        auto dfa = (dist == 1 ? Builder1() : Builder2()).BuildDfa(query, dist);
        ASSERT_TRUE(dfa.has_value()) << query;
        std::map<std::string, int> want;
        for (std::size_t i = 0; i < words.size(); ++i) {
          const int d = Osa(qc, chars[i], dist);
          if (d <= dist) want.emplace(words[i], d);
        }
        std::map<std::string, int> got;
        auto it = f->Search(&*dfa);
        if (it.has_value()) {
          for (;;) {
            got.emplace(std::string(it->Current().first), it->EditDistance());
            if (!it->Next()) break;
          }
        }
        EXPECT_EQ(got, want) << query << " d=" << int(dist);
      }
    }
  }
  EXPECT_GT(lists, 0);
}

// Bytes that begin no valid sequence are characters of their own, each
// unequal to every other byte and to every code point (U+FFFD included),
// whether the query or the term holds them.
TEST(DfaTest, InvalidBytesAreCharactersOfTheirOwn) {
  struct Case {
    std::string query, term;
    Answer want;
  };
  const std::vector<Case> cases = {
      {"e", "\xfe" "bad", {false, 0}},
      {"\xfe" "bad", "\xfe" "bad", {true, 0}},
      {"\xfe" "bad", "\xff" "bad", {true, 1}},
      {"\xfe" "bad", "\xef\xbf\xbd" "bad", {true, 1}},
      {"\xfe" "bad", "bad", {true, 1}},
      {"\xfe" "bad", "\xfe\xfe" "bad", {true, 1}},
      {"\xfe" "bad", "\xfe" "b" "\xc3" "d", {true, 1}},
      {"caf\xc3", "caf\xc3", {true, 0}},
      {"caf\xc3", "caf", {true, 1}},
      {"caf\xc3", "caf\xc3\xa9", {true, 1}},  // the lead byte against the whole character
      {"caf\xc3\xa9", "caf\xc3", {true, 1}},
      {"\xe2\x82", "\xe2\x82", {true, 0}},
      {"\xe2\x82", "\xe2\x82" "A", {true, 1}},
      {"x\xe2\x82", "x\xe2\x82\xac", {false, 0}},  // two invalid bytes against one character
      {"\xed\xa0\x80", "\xed\xa0\x80", {true, 0}},  // a surrogate: three characters
      {"\xed\xa0\x80", "\xed\xa0", {true, 1}},
      {"\xc0\x80", "\xc0\x80", {true, 0}},
  };
  for (const Case& c : cases) {
    auto dfa = Builder1().BuildDfa(c.query, 1);
    ASSERT_TRUE(dfa.has_value()) << c.query;
    EXPECT_EQ(dfa->MatchAndDistance(c.term), c.want) << vesko::Quote(c.query) << " ~ "
                                                     << vesko::Quote(c.term);
  }

  // Random byte strings, valid and invalid mixed, against the distance of
  // their characters.
  // Single bytes, valid or not where they stand, and whole characters of
  // two, three and four bytes.
  const std::vector<std::string> pieces = {"a", "b", "\x80", "\xbf", "\xc3", "\xa9", "\xe2", "\x82", "\xac",
                                           "\xed", "\xa0", "\xf0", "\x9f", "\x98", "\xfe", "\xff", "\xc0",
                                           "\xe0", "\xc3\xa9", "\xe2\x82\xac", "\xe2\x80\x99",
                                           "\xf0\x9f\x98\x80"};
  std::mt19937 rng(7);
  auto random = [&](std::size_t max_pieces) {
    std::string out;
    for (std::size_t n = rng() % (max_pieces + 1); n > 0; --n) out += pieces[rng() % pieces.size()];
    return out;
  };
  std::vector<std::string> terms;
  for (int i = 0; i < 300; ++i) terms.push_back(random(7));
  for (int round = 0; round < 150; ++round) {
    const std::string query = random(5);
    const auto qc = Chars(query);
    for (std::uint8_t dist : {std::uint8_t{1}, std::uint8_t{2}}) {
      auto dfa = (dist == 1 ? Builder1() : Builder2()).BuildDfa(query, dist);
      ASSERT_TRUE(dfa.has_value());
      for (const auto& term : terms) {
        const int d = Osa(qc, Chars(term), dist);
        const Answer want = d <= dist ? Answer{true, static_cast<std::uint8_t>(d)} : Answer{false, 0};
        ASSERT_EQ(dfa->MatchAndDistance(term), want)
            << vesko::Quote(query) << " ~ " << vesko::Quote(term) << " d=" << int(dist);
      }
    }
  }
}

}  // namespace
}  // namespace tormel::levenshtein
