/*
 * Checks the Croatian filters and the analyzer "hr" on tables of words with known results. The
 * stemmer is also checked against itself: stem() must pick the same rule as stemTryingEveryRule()
 * on chosen words and on many more built from the system's message catalogues. hasVowel() is
 * compared with a regular expression in the same way. The last test registers the components
 * first, then builds "hr" through a cache.
 */
#include "korvi/analysis/lang/hr/croatian.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "korvi/analysis/lang/stop/stop_lists.h"
#include "korvi/analysis/token/filters.h"
#include "korvi/analysis/tokenizer/tokenizer.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis::hr {
namespace {

std::string Filter1(const TokenFilter& f, const std::string& term) {
  TokenStream s(1);
  s[0].Term = term;
  s[0].KeyWord = true;  // processed all the same
  return f.Filter(std::move(s))[0].Term;
}

TEST(SuffixTransformationFilterTest, Table) {
  const SuffixTransformationFilter f;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"vojci", "vojka"},     {"jacima", "jak"},        {"bogatan", "bogatni"}, {"teticima", "tetika"},
      {"mladenac", "mladenca"}, {"konjac", "konjca"},   {"kanjac", "kanjca"},   {"prst", "prst"},
      {"", ""},               {"centar", "centra"},     {"kosti", "kosti"},     {"radošću", "radosti"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Filter1(f, in), want) << in;
}

// "ssa" and "ne" stay whole because cutting the last letter would leave "ss" or "n", which have no
// vowel.
TEST(CroatianStemmerTest, Table) {
  const CroatianStemmerFilter f;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"knjigama", "knjig"}, {"kompanija", "kompanij"}, {"kompanij", "kompanij"}, {"pjevati", "pjeva"},
      {"pjevao", "pjeva"},   {"kućama", "kuć"},         {"gradovima", "gradov"},   {"lijepa", "lijep"},
      {"bogatni", "bogatn"}, {"crvima", "crv"},         {"ssa", "ssa"},            {"ne", "ne"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Filter1(f, in), want) << in;
}

// Words where the rule set's answer must pick the same rule as trying the
// rules in order: a first match whose stem has no vowel, a syllabic "r",
// words no rule matches, letters outside ASCII, an upper-case "R".
TEST(CroatianStemmerTest, RuleSetPicksTheSameRule) {
  // "Rima" gives "R" because an upper-case "R" counts as a vowel, and "ra" gives "r" because an
  // "r" with nothing on either side counts too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"knjigama", "knjig"}, {"prstima", "prst"},   {"krvi", "krv"},       {"brzo", "brz"},
      {"ska", "ska"},        {"trgovima", "trg"}, {"bbbima", "bbbim"},  {"xyz", "xyz"},
      {"ćao", "ća"},        {"žene", "žen"},       {"đaka", "đak"},       {"Rima", "R"},
      {"srba", "srb"},       {"ra", "r"},          {"arar", "arar"},      {"pjevajući", "pjeva"},
      {"mudrošću", "mudrošć"}, {"drva", "drv"},     {"a", "a"},            {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(stem(in), want) << in;
    EXPECT_EQ(stemTryingEveryRule(in), want) << in;
  }
}

// The vowel test as a plain rewrite: every "r" between non-vowels becomes "R".
bool HasVowelByRewriting(std::string_view text) {
  static const RE2 syllabic_r("(^|[^aeiou])r($|[^aeiou])");
  std::string s(text);
  // Matches do not overlap: in "rr" the first match takes both letters and gives "Rr". One "R" is
  // enough for the answer.
  RE2::GlobalReplace(&s, syllabic_r, R"(\1R\2)");
  return s.find_first_of("aeiouR") != std::string::npos;
}

// Every word of the Croatian message catalogues shipped with the system's
// programs, and those words with their endings swapped, stem the same with
// the rule set as with every rule tried in turn.
TEST(CroatianStemmerTest, RuleSetAgreesOnManyWords) {
  std::set<std::string> words;
  auto add_words = [&words](const std::string& text) {
    std::string word;
    // Goes one step past the end, with a space in place of a byte, so that a word at the very end
    // is stored too.
    for (std::size_t i = 0; i <= text.size(); ++i) {
      const unsigned char c = i < text.size() ? static_cast<unsigned char>(text[i]) : ' ';
      // Bytes from 0x80 up are kept as they are, so that UTF-8 letters such as "š" do not split a
      // word.
      if ((c >= 'a' && c <= 'z') || c >= 0x80) {
        word.push_back(static_cast<char>(c));
      } else if (c >= 'A' && c <= 'Z') {
        word.push_back(static_cast<char>(c - 'A' + 'a'));
      } else {
        if (word.size() > 1 && word.size() < 30) words.insert(word);
        word.clear();
      }
    }
  };
  const std::filesystem::path dir = "/usr/share/locale/hr/LC_MESSAGES";
  std::error_code ec;
  // With `ec`, a missing directory gives an empty loop and no exception; the check on the number
  // of words then reports it.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream in(entry.path(), std::ios::binary);
    add_words(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  ASSERT_GT(words.size(), 1000u) << "no Croatian message catalogues in " << dir;
  // Endings taken from the words themselves, put on other words' beginnings.
  const std::vector<std::string> found(words.begin(), words.end());
  std::mt19937 rnd(7);
  for (int i = 0; i < 30000; ++i) {
    const std::string& head = found[rnd() % found.size()];
    const std::string& tail = found[rnd() % found.size()];
    // Takes at least one byte of the head and the last 1 to 6 bytes of the tail: for a tail of 8
    // bytes, `cut` lies between 2 and 7. The draw is bounded by the tail's length, so `cut` cannot
    // wrap below zero. Both cuts go by bytes and may split a two-byte letter.
    const std::size_t keep = 1 + rnd() % head.size();
    const std::size_t cut = tail.size() - 1 - rnd() % std::min<std::size_t>(tail.size(), 6);
    words.insert(head.substr(0, keep) + tail.substr(cut));
  }
  std::size_t changed = 0;
  for (const std::string& word : words) {
    const std::string want = stemTryingEveryRule(word);
    ASSERT_EQ(stem(word), want) << word;
    // Runs from the empty prefix to the whole word, byte by byte, so the two vowel tests must also
    // agree on text that ends inside a letter.
    for (std::size_t n = 0; n <= word.size(); ++n) {
      ASSERT_EQ(hasVowel(word.substr(0, n)), HasVowelByRewriting(word.substr(0, n))) << word.substr(0, n);
    }
    changed += want != word;
  }
  // Agreement would mean little if both functions returned their input, so more than a quarter of
  // the words must change.
  EXPECT_GT(changed, words.size() / 4);
}

TEST(CroatianStemmerTest, HasVowel) {
  EXPECT_TRUE(hasVowel("prst"));
  EXPECT_TRUE(hasVowel("krv"));
  EXPECT_FALSE(hasVowel("bbb"));
  EXPECT_TRUE(hasVowel("aa"));
  EXPECT_FALSE(hasVowel(""));
  EXPECT_FALSE(hasVowel("ss"));
  EXPECT_TRUE(hasVowel("R"));
  EXPECT_TRUE(hasVowel("rr"));
  EXPECT_TRUE(hasVowel("r"));
  EXPECT_TRUE(hasVowel("čr"));
  EXPECT_FALSE(hasVowel("čšž"));
}

TEST(CroatianAnalyzerTest, ChainAndExample) {
  ASSERT_TRUE(RegisterTokenizers().has_value());
  ASSERT_TRUE(RegisterTokenFilters().has_value());
  ASSERT_TRUE(RegisterStopWordLists().has_value());
  ASSERT_TRUE(RegisterCroatian().has_value());
  ASSERT_TRUE(RegisterCroatian().has_value());
  registry::Cache cache;
  auto a = cache.AnalyzerNamed("hr");
  ASSERT_TRUE(a.has_value()) << a.error().text();
  const auto* d = dynamic_cast<const DefaultAnalyzer*>(a->get());
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->CharFilters.empty());
  // Compares pointers: the analyzer must hold the very objects that the same cache hands out by
  // name.
  EXPECT_EQ(d->Tokenizer, *cache.TokenizerNamed("unicode"));
  ASSERT_EQ(d->TokenFilters.size(), std::size(kChain));
  for (std::size_t i = 0; i < std::size(kChain); ++i) {
    EXPECT_EQ(d->TokenFilters[i], *cache.TokenFilterNamed(kChain[i])) << kChain[i];
    EXPECT_EQ(dynamic_cast<const StopTokensFilter*>(d->TokenFilters[i].get()) != nullptr,
              std::string(kChain[i]).starts_with("stop_"));
  }
  // The term is lowered to "bogatan", rewritten to "bogatni" and then cut to "bogatn", as in the
  // tables above.
  const TokenStream got = (*a)->Analyze("Bogatan");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Term, "bogatn");
}

}  // namespace
}  // namespace korvi::analysis::hr
