/*
 * Checks the two CJK filters on their own and then the assembled analyzer. Width() feeds the
 * folding filter a single term, and its results are compared both with a hand-written table and
 * with ICU's decomposition and composition data, so folding is held to Unicode and not just to
 * chosen samples. Tok() builds input tokens for the bigram filter, and ExpectStream() compares its
 * output field by field. The last test registers the components first, since the analyzer finds
 * them by name, and then looks inside the chain.
 */
#include "korvi/analysis/lang/cjk/cjk.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "korvi/analysis/analyzer/analyzers.h"
#include "korvi/analysis/runes.h"
#include "korvi/analysis/token/filters.h"
#include "korvi/analysis/tokenizer/tokenizer.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis::cjk {
namespace {

// Reads element 0 unchecked, so it relies on the filter returning a token for the one it was
// given.
std::string Width(const std::string& term) {
  TokenStream s(1);
  s[0].Term = term;
  return CJKWidthFilter().Filter(std::move(s))[0].Term;
}

TEST(CJKWidthFilterTest, Table) {
  // A sound mark with no composed form is kept as the combining mark: half-width A with the voiced
  // mark gives A and U+3099. In the malformed rows each byte becomes one U+FFFD.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ＡＢＣ１２３", "ABC123"}, {"ｶﾞｷﾞ", "ガギ"}, {"ｶﾞ", "ガ"}, {"ﾊﾟ", "パ"}, {"ｳﾞ", "ヴ"}, {"ウﾞ", "ヴ"},
      {"ﾞ", "\u3099"}, {"ｱﾞ", "ア\u3099"}, {"ﾜﾞ", "\u30F7"}, {"ヽﾞ", "ヾ"}, {"ｶﾟ", "カ\u309A"},
      {"plain", "plain"}, {"\uFF61\uFF5F\uFF64\uFFA0", "\uFF61\uFF5F\uFF64\uFFA0"}, {"", ""},
      {"\xFF", "\uFFFD"}, {"\xEF\xBD", "\uFFFD\uFFFD"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Width(in), want) << in;
}

// Every half-width katakana folds to its compatibility decomposition.
TEST(CJKWidthFilterTest, HalfWidthKatakanaMatchUnicode) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  ASSERT_TRUE(U_SUCCESS(status));
  for (char32_t c = 0xFF65; c <= 0xFF9F; ++c) {
    icu::UnicodeString decomposition;
    ASSERT_TRUE(nfkd->getDecomposition(static_cast<UChar32>(c), decomposition));
    // Guards the comparison below: each character in the range must stand for exactly one code
    // point, the two sound marks included (U+FF9E gives U+3099).
    ASSERT_EQ(decomposition.countChar32(), 1);
    std::string want;
    icu::UnicodeString(decomposition).toUTF8String(want);
    EXPECT_EQ(Width(BuildTermFromRunes(std::u32string(1, c))), want) << std::hex << static_cast<int>(c);
  }
}

// Voicing composes exactly where Unicode defines a canonical composition.
TEST(CJKWidthFilterTest, VoicingMatchesUnicodeComposition) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  ASSERT_TRUE(U_SUCCESS(status));
  for (char32_t c = 0x30A6; c <= 0x30FD; ++c) {
    for (auto [half, mark] : {std::pair<char32_t, char32_t>{0xFF9E, 0x3099}, {0xFF9F, 0x309A}}) {
      // composePair() returns a negative value when the pair has no composition, and then both
      // code points are expected. U+30AB with U+3099 gives U+30AC, but U+30AB with U+309A stays
      // two characters.
      const UChar32 composed = nfc->composePair(static_cast<UChar32>(c), static_cast<UChar32>(mark));
      const std::u32string want = composed >= 0 ? std::u32string(1, static_cast<char32_t>(composed))
                                                : std::u32string{c, mark};
      EXPECT_EQ(Width(BuildTermFromRunes(std::u32string{c, half})), BuildTermFromRunes(want))
          << std::hex << static_cast<int>(c);
    }
  }
}

// End is Start plus the length in bytes, three for each ideograph used here. KeyWord is set so
// that a test can see the filter clear it.
Token Tok(std::string term, std::int64_t start, TokenType type = TokenType::Ideographic) {
  Token t;
  t.Term = std::move(term);
  t.Start = start;
  t.End = start + static_cast<std::int64_t>(t.Term.size());
  t.Type = type;
  t.KeyWord = true;
  return t;
}

using Want = std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t, TokenType>;  // term, start, end, pos, type

void ExpectStream(const TokenStream& got, const std::vector<Want>& want) {
  // The sizes must agree before the loop indexes got; a fatal assertion leaves this helper, not
  // the calling test.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].Term, std::get<0>(want[i])) << i;
    EXPECT_EQ(got[i].Start, std::get<1>(want[i])) << i;
    EXPECT_EQ(got[i].End, std::get<2>(want[i])) << i;
    EXPECT_EQ(got[i].Position, std::get<3>(want[i])) << i;
    EXPECT_EQ(got[i].Type, std::get<4>(want[i])) << i;
  }
}

constexpr TokenType kBi = TokenType::Bigram, kUni = TokenType::Unigram, kAlpha = TokenType::AlphaNumeric;

TEST(CJKBigramFilterTest, Runs) {
  const CJKBigramFilter plain(false), uni(true);
  ExpectStream(plain.Filter({Tok("東京都", 0)}), {{"東京", 0, 6, 1, kBi}, {"京都", 3, 9, 2, kBi}});
  // A unigram comes before the bigram that starts at the same character and shares its position;
  // the last character has only a unigram.
  const TokenStream with = uni.Filter({Tok("東京都", 0)});
  ExpectStream(with, {{"東", 0, 3, 1, kUni}, {"東京", 0, 6, 1, kBi}, {"京", 3, 6, 2, kUni},
                      {"京都", 3, 9, 2, kBi}, {"都", 6, 9, 3, kUni}});
  for (const Token& t : with) EXPECT_FALSE(t.KeyWord);
  // A run of one character has no pair, so it comes out as a unigram even with unigrams switched
  // off.
  ExpectStream(plain.Filter({Tok("東", 0)}), {{"東", 0, 3, 1, kUni}});
  ExpectStream(uni.Filter({Tok("東", 0)}), {{"東", 0, 3, 1, kUni}});
  ExpectStream(plain.Filter({Tok("東京", 0), Tok("abc", 7, kAlpha), Tok("都", 11)}),
               {{"東京", 0, 6, 1, kBi}, {"abc", 7, 10, 2, kAlpha}, {"都", 11, 14, 3, kUni}});
  // Offsets decide whether tokens join: the first ends at 3 and the second starts at 4, so no
  // bigram spans them. In the next case end and start are both 6, and the second bigram covers 3
  // to 9 across the two tokens.
  ExpectStream(plain.Filter({Tok("東", 0), Tok("京", 4)}), {{"東", 0, 3, 1, kUni}, {"京", 4, 7, 2, kUni}});
  ExpectStream(plain.Filter({Tok("東京", 0), Tok("都", 6)}), {{"東京", 0, 6, 1, kBi}, {"京都", 3, 9, 2, kBi}});
  ExpectStream(uni.Filter({Tok("東京", 0), Tok("x", 7, kAlpha)}),
               {{"東", 0, 3, 1, kUni}, {"東京", 0, 6, 1, kBi}, {"京", 3, 6, 2, kUni}, {"x", 7, 8, 3, kAlpha}});
  // An empty ideographic token yields nothing and uses up no position, so "x" gets position 1.
  ExpectStream(plain.Filter({Tok("", 0), Tok("x", 1, kAlpha)}), {{"x", 1, 2, 1, kAlpha}});
  EXPECT_TRUE(plain.Filter({}).empty());
  // Malformed bytes are cut into short pieces without reading past the term.
  EXPECT_EQ(plain.Filter({Tok("\xE6\x9D", 0)}).size(), 1u);
}

TEST(CJKAnalyzerTest, ChainAndConfiguration) {
  ASSERT_TRUE(RegisterTokenizers().has_value());
  ASSERT_TRUE(RegisterTokenFilters().has_value());
  ASSERT_TRUE(RegisterCJK().has_value());
  ASSERT_TRUE(RegisterCJK().has_value());
  registry::Cache cache;
  auto a = cache.AnalyzerNamed("cjk");
  ASSERT_TRUE(a.has_value()) << a.error().text();
  const auto* d = dynamic_cast<const DefaultAnalyzer*>(a->get());
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->CharFilters.empty());
  // Compares pointers: the analyzer must hold the same instance that the cache returns for the
  // name.
  EXPECT_EQ(d->Tokenizer, *cache.TokenizerNamed("unicode"));
  ASSERT_EQ(d->TokenFilters.size(), std::size(kChain));
  for (std::size_t i = 0; i < std::size(kChain); ++i) {
    EXPECT_EQ(d->TokenFilters[i], *cache.TokenFilterNamed(kChain[i])) << kChain[i];
  }
  // The two bigrams take positions 1 and 2, so the folded and lower-cased word lands on 3.
  const TokenStream got = (*a)->Analyze("東京都 ＡＢＣ");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Term, "東京");
  EXPECT_EQ(got[2].Term, "abc");
  EXPECT_EQ(got[2].Position, 3);

  // Only a JSON true turns unigrams on; the string "true", or a null in place of the object,
  // counts as false.
  for (const auto& [config, want] : std::vector<std::pair<nlohmann::json, bool>>{
           {nlohmann::json::object(), false}, {{{"output_unigram", true}}, true}, {{{"output_unigram", "true"}}, false},
           {{{"output_unigram", false}}, false}, {nullptr, false}}) {
    auto f = CJKBigramFilterConstructor(config, cache);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(dynamic_cast<const CJKBigramFilter&>(**f).output_unigram(), want) << config.dump();
  }
}

}  // namespace
}  // namespace korvi::analysis::cjk
