#include "korvi/analysis/lang/hr/croatian.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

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

TEST(CroatianStemmerTest, HasVowel) {
  EXPECT_TRUE(hasVowel("prst"));
  EXPECT_TRUE(hasVowel("krv"));
  EXPECT_FALSE(hasVowel("bbb"));
  EXPECT_TRUE(hasVowel("aa"));
  EXPECT_FALSE(hasVowel(""));
  EXPECT_FALSE(hasVowel("ss"));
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
  EXPECT_EQ(d->Tokenizer, *cache.TokenizerNamed("unicode"));
  ASSERT_EQ(d->TokenFilters.size(), std::size(kChain));
  for (std::size_t i = 0; i < std::size(kChain); ++i) {
    EXPECT_EQ(d->TokenFilters[i], *cache.TokenFilterNamed(kChain[i])) << kChain[i];
    EXPECT_EQ(dynamic_cast<const StopTokensFilter*>(d->TokenFilters[i].get()) != nullptr,
              std::string(kChain[i]).starts_with("stop_"));
  }
  const TokenStream got = (*a)->Analyze("Bogatan");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Term, "bogatn");
}

}  // namespace
}  // namespace korvi::analysis::hr
