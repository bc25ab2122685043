/*
 * Drives the two German filters with single terms and then the whole analyzer with a short phrase.
 * Filter1() flags its token as a keyword, so each table row also shows that neither filter honours
 * that flag. The analyzer test registers the components, checks that the chain holds the instances
 * the cache returns, and follows one phrase through to its stem.
 */
#include "korvi/analysis/lang/de/german.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "korvi/analysis/analyzer/analyzers.h"
#include "korvi/analysis/lang/stop/stop_lists.h"
#include "korvi/analysis/token/filters.h"
#include "korvi/analysis/tokenizer/tokenizer.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis::de {
namespace {

std::string Filter1(const TokenFilter& f, const std::string& term) {
  TokenStream s(1);
  s[0].Term = term;
  s[0].KeyWord = true;  // processed all the same
  return f.Filter(std::move(s))[0].Term;
}

TEST(GermanNormalizeFilterTest, Table) {
  const GermanNormalizeFilter f;
  // "Schoen" and "SCHOEN" show the effect of case: the lower-case "oe" is folded after any
  // capital, while "OE" matches no rule. That is why the analyzer lower-cases first.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"schoen", "schon"}, {"schön", "schon"},   {"mueller", "muller"}, {"müller", "muller"},
      {"strasse", "strasse"}, {"straße", "strasse"}, {"blaue", "blaue"}, {"quelle", "quelle"},
      {"ae", "a"},         {"aee", "ae"},         {"ß", "ss"},           {"Schoen", "Schon"},
      {"SCHOEN", "SCHOEN"}, {"äe", "ae"},         {"", ""},              {"\xFF" "oe", "\uFFFD" "o"},
      {"ßoe", "sso"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Filter1(f, in), want) << in;
}

TEST(GermanLightStemmerFilterTest, Table) {
  const GermanLightStemmerFilter f;
  // Several rows pin the length limits: "die" has three characters and keeps its "e", and "gast"
  // has four and keeps its "st". "häusern" is folded to "hausern" and then loses "ern".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"häusern", "haus"}, {"kindes", "kind"}, {"katze", "katz"}, {"tages", "tag"}, {"langsten", "lang"},
      {"die", "die"},      {"stern", "stern"}, {"feste", "fest"}, {"gast", "gast"}, {"hunds", "hund"},
      {"", ""},            {"größe", "groß"},  {"café", "café"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Filter1(f, in), want) << in;
}

TEST(GermanAnalyzerTest, ChainAndExample) {
  ASSERT_TRUE(RegisterTokenizers().has_value());
  ASSERT_TRUE(RegisterTokenFilters().has_value());
  ASSERT_TRUE(RegisterStopWordLists().has_value());
  ASSERT_TRUE(RegisterGerman().has_value());
  ASSERT_TRUE(RegisterGerman().has_value());
  registry::Cache cache;
  auto a = cache.AnalyzerNamed("de");
  ASSERT_TRUE(a.has_value()) << a.error().text();
  const auto* d = dynamic_cast<const DefaultAnalyzer*>(a->get());
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->CharFilters.empty());
  EXPECT_EQ(d->Tokenizer, *cache.TokenizerNamed("unicode"));
  ASSERT_EQ(d->TokenFilters.size(), std::size(kChain));
  for (std::size_t i = 0; i < std::size(kChain); ++i) {
    EXPECT_EQ(d->TokenFilters[i], *cache.TokenFilterNamed(kChain[i])) << kChain[i];
    // The cast succeeds only for a stop filter, so this ties the "stop_" names to that type and
    // the others to something else.
    EXPECT_EQ(dynamic_cast<const StopTokensFilter*>(d->TokenFilters[i].get()) != nullptr,
              std::string(kChain[i]).starts_with("stop_"));
  }
  const TokenStream got = (*a)->Analyze("Die Häusern");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Term, "haus");
  // "die" was removed as a stop word but still counts, so the remaining token keeps position 2.
  EXPECT_EQ(got[0].Position, 2);
}

}  // namespace
}  // namespace korvi::analysis::de
