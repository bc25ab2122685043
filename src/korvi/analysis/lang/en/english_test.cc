/*
 * Checks the English possessive and plural filters on single words, then the "en" analyzer built
 * from the registry. The fixture registers what the analyzer finds by name and holds the cache
 * that builds it. The later tests reach one answer by two routes: the analyzer's own Analyze or
 * AnalyzeFrequencies, and the tokenizer with the filters or the counter run step by step. They go
 * over their texts twice, since words already remembered by the thread take another path than new
 * ones.
 */
#include "korvi/analysis/lang/en/english.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "korvi/analysis/analyzer/analyzers.h"
#include "korvi/analysis/freq.h"
#include "korvi/analysis/freq_testing.h"
#include "korvi/analysis/memo_limit.h"
#include "korvi/analysis/lang/snowball/snowball_filters.h"
#include "korvi/analysis/lang/stop/stop_lists.h"
#include "korvi/analysis/token/filters.h"
#include "korvi/analysis/tokenizer/tokenizer.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis::en {
namespace {

// Sends a stream of one token through the filter and reads the first token back, so it suits only
// filters that keep their tokens: one that dropped the token would leave nothing at index 0.
std::string Filter1(const TokenFilter& f, const std::string& term) {
  TokenStream s(1);
  s[0].Term = term;
  s[0].KeyWord = true;  // neither filter looks at it
  return f.Filter(std::move(s))[0].Term;
}

// The ending is an apostrophe in one of three forms (ASCII, U+2019, U+FF07) followed by s or S.
// The opening quote U+2018 does not count, nor does a stray byte such as \x80. "'s" becomes an
// empty term, but its token stays in the stream.
TEST(PossessiveFilterTest, Table) {
  const PossessiveFilter f;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dog's", "dog"},   {"dogs'", "dogs'"}, {"DOG'S", "DOG"}, {"dog\uFF07s", "dog"}, {"John\u2019s", "John"},
      {"'s", ""},         {"its", "its"},     {"Johns", "Johns"}, {"s", "s"},            {"", ""},
      {"\x80s", "\x80s"}, {"x\u2018s", "x\u2018s"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Filter1(f, in), want) << in;
  // Filter1 sends one token each time, so the empty stream needs its own check.
  EXPECT_TRUE(f.Filter({}).empty());
}

// The table pins what the rules give, even where that is not an English word: "yes" becomes "ye",
// "gas" becomes "ga" and "toes" becomes "to". Upper case goes in and lower case comes out, so the
// filter folds case itself.
TEST(EnglishPluralStemmerFilterTest, Table) {
  const EnglishPluralStemmerFilter f;
  // In the last row the literal is split after \xFF because the "a" that follows would otherwise
  // be read as one more hex digit. The invalid byte comes out as U+FFFD.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Cats", "cat"},         {"CAT", "cat"},           {"Is", "is"},          {"US", "us"},
      {"class", "class"},      {"status", "status"},     {"spies", "spy"},      {"ponies", "pony"},
      {"pies", "pie"},         {"yes", "ye"},            {"boxes", "box"},      {"axes", "axe"},
      {"heroes", "hero"},      {"shoes", "shoe"},        {"snowshoes", "snowshoe"}, {"hoes", "hoe"},
      {"canoes", "canoe"},     {"oboes", "oboe"},        {"toes", "to"},        {"wishes", "wish"},
      {"classes", "class"},    {"churches", "church"},   {"headaches", "headache"}, {"tranches", "tranche"},
      {"caches", "cache"},     {"cases", "case"},        {"gas", "ga"},         {"bus", "bus"},
      {"", ""},                {"\xFF" "as", "\uFFFD" "a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Filter1(f, in), want) << in;
}

// GoogleTest makes a new fixture object for each test, so each one starts with its own cache,
// while the registration calls run again in the same process and must still succeed.
class EnglishAnalyzerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(RegisterTokenizers().has_value());
    ASSERT_TRUE(RegisterTokenFilters().has_value());
    ASSERT_TRUE(RegisterStopWordLists().has_value());
    ASSERT_TRUE(RegisterSnowballStemmers().has_value());
    ASSERT_TRUE(RegisterAnalyzers().has_value());
    ASSERT_TRUE(RegisterEnglish().has_value());
    // The second call in a row checks directly that repeating the registration is not an error.
    ASSERT_TRUE(RegisterEnglish().has_value());
  }
  registry::Cache cache_;
};

TEST_F(EnglishAnalyzerTest, Examples) {
  auto en = cache_.AnalyzerNamed("en");
  ASSERT_TRUE(en.has_value()) << en.error().text();
  // Both lookups must give the same object, not merely an equal one: the cache builds the analyzer
  // once and hands it out again.
  EXPECT_EQ(*cache_.AnalyzerNamed("en"), *en);
  const TokenStream got = (*en)->Analyze("The dog's running");
  // "The" is dropped but still uses up position 1, so "dog" stands at 2 and "running" at 3. Start
  // and End refer to the source text, not to the stem: "running" covers 10 to 17, although its
  // term is the three-letter "run".
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Term, "dog");
  EXPECT_EQ(got[0].Position, 2);
  EXPECT_EQ(got[1].Term, "run");
  EXPECT_EQ(got[1].Position, 3);
  EXPECT_EQ(got[1].Start, 10);
  EXPECT_EQ(got[1].End, 17);
}

// The analyzer remembers per thread what its filters make of each word; a
// second pass over the same text, served from that memo, must equal running
// the filters one by one.
TEST_F(EnglishAnalyzerTest, RememberedWordsMatchTheFilters) {
  auto en = cache_.AnalyzerNamed("en");
  ASSERT_TRUE(en.has_value());
  // The cast opens up the tokenizer and filters, so that the test can run them itself and bypass
  // the analyzer's memo.
  const auto* chain = dynamic_cast<const DefaultAnalyzer*>(en->get());
  ASSERT_NE(chain, nullptr);
  // Several words differ only in case or in their last letter, such as "yearly" and "YEARLY" or
  // the two long runs of z, so a memo that confused neighbouring words would show up as a
  // difference.
  const std::vector<std::string> texts = {
      "The Dog's RUNNING dogs' yearly Yearly YEARLY the THE a A",
      "Caf\u00e9s na\u00efve \u00c9COLES Stra\u00dfe \u0130stanbul \u2019s dog\u2019s \uFF07s",
      "connection connections connective connected connecting internationalization's 42 4.2 x86_64",
      std::string(40, 'z') + " " + std::string(40, 'z') + "s " + "ab AB ab's",
  };
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::string& text : texts) {
      TokenStream want = chain->Tokenizer->Tokenize(text);
      for (const auto& f : chain->TokenFilters) want = f->Filter(std::move(want));
      EXPECT_EQ((*en)->Analyze(text), want) << "pass " << pass << ": " << text;
    }
  }
}

// Indexing counts terms straight from the tokenizer's spans; the counts
// must be those of the analysed tokens, on made-up and on real text.
TEST_F(EnglishAnalyzerTest, FrequenciesMatchTheTokens) {
  auto en = cache_.AnalyzerNamed("en");
  ASSERT_TRUE(en.has_value());
  std::vector<std::string> texts = {
      "The Dog's RUNNING dogs' yearly Yearly YEARLY the THE a A",
      "Caf\u00e9s na\u00efve \u00c9COLES Stra\u00dfe \u0130stanbul \u2019s dog\u2019s \uFF07s \u4e2d\u6587 \u30ab\u30bf",
      "connection connections connective connected connecting internationalization's 42 4.2 x86_64",
      std::string(40, 'z') + " " + std::string(40, 'z') + "s " + "ab AB ab's",
      "",
      "the a an",
  };
  // The licence text is optional: where the file does not exist, the test runs on the made-up
  // texts alone.
  std::ifstream license("/usr/share/common-licenses/GPL-3");
  if (license) texts.emplace_back(std::istreambuf_iterator<char>(license), std::istreambuf_iterator<char>());
  const std::vector<std::uint64_t> array_positions = {2};
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::string& text : texts) {
      for (const std::uint32_t bits : {1u | 4u, 1u}) {
        const FieldIndexingOptions options(bits);
        const TokenStream tokens = (*en)->Analyze(text);
        // No token count can be -1, so a call that failed to set the length would be caught below.
        std::int64_t length = -1;
        const TokenFrequencies got = (*en)->AnalyzeFrequencies(text, array_positions, options, &length);
        EXPECT_EQ(FrequencyRows(got), FrequencyRows(TokenFrequency(tokens, array_positions, options)))
            << "pass " << pass << ": " << text.substr(0, 80);
        EXPECT_EQ(length, static_cast<std::int64_t>(tokens.size()));
      }
    }
  }
}

// Indexing counts through the thread's memo of what the chain makes of each
// word: words it does not know yet go through the filters together, with
// the stemmer's own memo left aside, and the words of a text are counted
// in a table sized for them as they are met. The counts must be those of
// the filters run one by one with no memo of the chain, on real text, from
// a fresh memo and from one that knows the words.
TEST_F(EnglishAnalyzerTest, CountsThroughTheMemoMatchTheFiltersOnRealText) {
  auto en = cache_.AnalyzerNamed("en");
  ASSERT_TRUE(en.has_value());
  const auto* chain = dynamic_cast<const DefaultAnalyzer*>(en->get());
  ASSERT_NE(chain, nullptr);
  const std::vector<std::string> texts = SystemTexts(80);
  // Too few texts fail the test here instead of letting it pass after comparing next to nothing.
  ASSERT_GT(texts.size(), 20u);
  const std::vector<std::uint64_t> array_positions = {1};
  std::size_t terms = 0;
  for (const std::uint32_t bits : {1u | 4u, 1u}) {
    const FieldIndexingOptions options(bits);
    // The memos are dropped once per option set and not once per pass: pass 0 starts fresh and
    // pass 1 meets known words. Moved into the inner loop, this call would leave the second case
    // untested.
    ReleaseThreadMemos();
    for (int pass = 0; pass < 2; ++pass) {
      for (const std::string& text : texts) {
        TokenStream tokens = chain->Tokenizer->Tokenize(text);
        for (const auto& f : chain->TokenFilters) tokens = f->Filter(std::move(tokens));
        const auto want = FrequencyRows(TokenFrequency(tokens, array_positions, options));
        std::int64_t length = -1;
        EXPECT_EQ(FrequencyRows((*en)->AnalyzeFrequencies(text, array_positions, options, &length)), want)
            << "pass " << pass << ": " << text.substr(0, 80);
        EXPECT_EQ(length, static_cast<std::int64_t>(tokens.size()));
        terms += want.size();
      }
    }
  }
  // Each text adds its rows four times, for two option sets and two passes. The floor guards
  // against texts that are present but nearly empty.
  EXPECT_GT(terms, 20000u);
}

// Without a stop filter "The" stays in the stream, lower-cased and at position 1. The possessive
// filter can stand before "to_lower" because it accepts a capital S as well.
TEST_F(EnglishAnalyzerTest, WithoutStopFilterKeepsThe) {
  auto a = NamedChainAnalyzer(cache_, {}, "unicode", {"possessive_en", "to_lower", "stemmer_porter"});
  ASSERT_TRUE(a.has_value());
  const TokenStream got = (*a)->Analyze("The dogs");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Term, "the");
  EXPECT_EQ(got[0].Position, 1);
  EXPECT_EQ(got[1].Term, "dog");
}

// The chain has no "to_lower", yet "Churches" comes out as "church", since the plural filter
// lower-cases what it reads.
TEST_F(EnglishAnalyzerTest, PluralFilterInACustomAnalyzer) {
  auto a = cache_.DefineAnalyzer(
      "plural", nlohmann::json{{"type", "custom"}, {"tokenizer", "unicode"}, {"token_filters", nlohmann::json::array({"stemmer_en_plural"})}});
  ASSERT_TRUE(a.has_value()) << a.error().text();
  const TokenStream got = (*a)->Analyze("Churches and Boxes");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Term, "church");
  EXPECT_EQ(got[2].Term, "box");
}

}  // namespace
}  // namespace korvi::analysis::en
