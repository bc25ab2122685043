// Checks the automata against an independent matcher over real word lists,
// both by whole-string tests and by walking a transducer of the words.
#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "tormel/builder.h"
#include "tormel/fst.h"
#include "tormel/regexp/regexp.h"

namespace tormel::regexp {
namespace {

std::vector<std::string> LoadWords() {
  // All English words and every third French and German one: the large
  // lists mostly repeat inflections, and the oracle is the slow side.
  std::set<std::string> words;
  const std::pair<const char*, int> lists[] = {
      {"/usr/share/dict/american-english", 1}, {"/usr/share/dict/french", 3}, {"/usr/share/dict/ngerman", 3}};
  for (const auto& [path, step] : lists) {
    std::ifstream in(path);
    std::string line;
    for (int n = 0; std::getline(in, line); ++n) {
      if (!line.empty() && n % step == 0) words.insert(line);
    }
  }
  return {words.begin(), words.end()};
}

const std::vector<std::string>& Words() {
  static const auto* words = new std::vector<std::string>(LoadWords());
  return *words;
}

constexpr std::string_view kPatterns[] = {
    ".*ion",
    "[a-c].*z",
    "abc.*",
    "colou?r",
    "(?i)paris",
    "(?i)stra(ss|\xc3\x9f)e.*",
    "[^aeiou]*",
    ".*[\xc3\xa0-\xc3\xbf].*",
    ".*(ing|ed)",
    "un.*able",
    "[A-Z][a-z]{3}",
    "[a-z]{2,3}",
    "[[:upper:]]+",
    "\\w+'s",
    ".*\\W.*",
    "\\p{Lu}\\p{Ll}*ung",
    ".*\xc3\xa9t\xc3\xa9",
    "(?i).*qu.*",
    "(ab|cd|ef)+.*",
    "z.*z",
    "(?:re|pre|de)?(?:form|port)(?:s|ed|ing)?",
    ".{15,}",
    ".{1,2}",
    "[^a-z]*",
    ".*(.)\\.?",
    "[a-f]{0,4}x?",
    "(?i)[k-m]+",
    ".*\xc3\xbc.*\xc3\xa4.*",
    "(?s).*ss.*",
    "\\d.*",
    "[\\p{Greek}\\p{Cyrillic}].*",
    "(a|e|i|o|u){3}.*",
    "\\PL.*",
    ".*[xz]{2}.*",
    "[b-df-hj-np-tv-z]{4}.*",
    "(?i)ÉCOLE.*",
    "th(e|a|o)[mnr]+.*",
    "..?.?e",
    "[^\\n]*q[^u].*",
    "(((a|b)c)|d)*e",
    "M(a|e)(i|y)er",
    "Sch.*",
    "[aeiou]{4,}.*",
    ".*(?:x|y|z)",
    "o[^aeiou]?o.*",
    ".*\\p{Ll}\\p{Lu}.*",
    "(?i)[aeiouy]*",
    "a{2}.*",
    "\xc3\x9f.*|.*\xc3\x9f",
    "(?i)\\Qo'\\E.*",
};

// One pass per pattern: the independent matcher's answer for every word is
// compared with the whole-string test, and the accepted words with those a
// transducer walk (bounded by the literal prefix) finds.
TEST(RegexpOracle, AgreesWithIndependentMatcher) {
  const auto& words = Words();
  ASSERT_GT(words.size(), 100000u);
  std::string bytes;
  StringOutput sink(&bytes);
  auto b = Builder::New(&sink);
  ASSERT_TRUE(b.has_value());
  for (std::size_t i = 0; i < words.size(); ++i) ASSERT_TRUE((*b)->Insert(words[i], i).has_value());
  ASSERT_TRUE((*b)->Close().has_value());
  auto fst = FST::Load(vesko::AsBytes(bytes));
  ASSERT_TRUE(fst.has_value());

  std::size_t total = 0;
  for (std::string_view pattern : kPatterns) {
    RE2 oracle(pattern);
    ASSERT_TRUE(oracle.ok()) << pattern << ": " << oracle.error();
    auto ours = ParseRegexp(pattern);
    ASSERT_TRUE(ours.has_value()) << pattern << ": " << ours.error().text();

    std::vector<std::string_view> want;
    int mismatches = 0;
    for (const auto& w : words) {
      const bool yes = RE2::FullMatch(w, oracle);
      if (yes) want.push_back(w);
      if (yes != ours->automaton.MatchesRegex(w) && ++mismatches <= 5) {
        ADD_FAILURE() << pattern << " on " << w << ": want " << yes;
      }
    }
    total += want.size();

    std::optional<std::string_view> end;
    if (ours->prefix_end) end = *ours->prefix_end;
    std::vector<std::string_view> got;
    auto it = fst->Search(&ours->automaton, ours->prefix_start, end);
    if (it.has_value()) {
      while (true) {
        const auto [key, value] = it->Current();
        ASSERT_LT(value, words.size());
        EXPECT_EQ(words[value], key);
        got.emplace_back(words[value]);
        auto st = it->Next();
        if (!st) {
          EXPECT_TRUE(st.error().Is(ErrIteratorDone)) << st.error().text();
          break;
        }
      }
    } else {
      EXPECT_TRUE(it.error().Is(ErrIteratorDone)) << it.error().text();
    }
    EXPECT_EQ(got, want) << pattern;
  }
  EXPECT_GT(total, 10000u);  // the patterns do select words
}

// Random patterns over a small alphabet, checked on every string of up to
// three of its characters. Case folding stays out: the independent matcher
// mis-merges a folded literal into a neighbouring class alternative
// ("[ab]|(?i)A" rejects "A"), and folding is checked above and on its own.
std::string RandomPattern(std::mt19937* rng, int depth) {
  static const char* const kAtoms[] = {"a", "b", "\xc3\xa9", ".", "[ab]", "[^a]", "[a-c\xc3\xa9]", "\\w", "\\W", ""};
  const int pick = static_cast<int>((*rng)() % (depth > 3 ? 2 : 7));
  switch (pick) {
    case 0:
    case 1:
      return kAtoms[(*rng)() % std::size(kAtoms)];
    case 2:
      return RandomPattern(rng, depth + 1) + RandomPattern(rng, depth + 1);
    case 3:
      return "(" + RandomPattern(rng, depth + 1) + "|" + RandomPattern(rng, depth + 1) + ")";
    case 4: {
      static const char* const kOps[] = {"*", "+", "?", "{2}", "{0,2}", "{1,}"};
      return "(?:" + RandomPattern(rng, depth + 1) + ")" + kOps[(*rng)() % std::size(kOps)];
    }
    case 5:
      return "(" + RandomPattern(rng, depth + 1) + ")";
    default:
      return RandomPattern(rng, depth + 1) + "b";
  }
}

TEST(RegexpOracle, RandomPatternsOnShortStrings) {
  const std::vector<std::string> letters = {"a", "b", "A", "\xc3\xa9", "\xc3\x89", "_", "\n"};
  std::vector<std::string> texts = {""};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i].size() >= 4) continue;
    std::size_t chars = 0;
    for (unsigned char c : texts[i]) chars += (c & 0xC0) != 0x80;
    if (chars >= 3) continue;
    for (const auto& l : letters) texts.push_back(texts[i] + l);
  }
  std::mt19937 rng(7);
  for (int n = 0; n < 1000; ++n) {
    const std::string pattern = RandomPattern(&rng, 0);
    RE2 oracle(pattern);
    ASSERT_TRUE(oracle.ok()) << pattern << ": " << oracle.error();
    auto ours = ParseRegexp(pattern);
    ASSERT_TRUE(ours.has_value()) << pattern << ": " << ours.error().text();
    for (const auto& t : texts) {
      ASSERT_EQ(ours->automaton.MatchesRegex(t), RE2::FullMatch(t, oracle)) << pattern << " on " << t;
    }
  }
}

}  // namespace
}  // namespace tormel::regexp
