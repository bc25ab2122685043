/*
 * Checks the two Hindi filters on single terms through Filter1, then the registered analyzer as a
 * whole. The tables pin down edge cases such as empty results and terms too short to stem. The
 * analyzer test needs the tokenizers, generic filters, stop lists and Indic filter registered
 * first, because the chain names them.
 */
#include "korvi/analysis/lang/hi/hindi.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "korvi/analysis/lang/in/indic.h"
#include "korvi/analysis/lang/stop/stop_lists.h"
#include "korvi/analysis/token/filters.h"
#include "korvi/analysis/tokenizer/tokenizer.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis::hi {
namespace {

std::string Filter1(const TokenFilter& f, const std::string& term, bool keyword = false) {
  TokenStream s(1);
  s[0].Term = term;
  s[0].KeyWord = keyword;
  return f.Filter(std::move(s))[0].Term;
}

TEST(HindiNormalizeFilterTest, Table) {
  const HindiNormalizeFilter f;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\u0958", "\u0915"},          {"\u0915\u093C", "\u0915"},        {"\u0928\u094D\u0924", "\u0902\u0924"},
      {"\u0906", "\u0905"},          {"\u0940", "\u093F"},              {"\u094D", ""},
      {"\u0901\u0929\u0931\u0934", "\u0902\u0928\u0930\u0933"},       {"\u0915\u200D\u094D\u200C", "\u0915"},
      {"\u0945\u0946\u0949\u094A", "\u0947\u0947\u094B\u094B"},       {"\u0972\u0908\u090A\u0910\u0914", "\u0905\u0907\u0909\u090F\u0913"},
      {"\u0928\u094D\u094D", "\u0902"},  {"abc", "abc"},                {"", ""},
  };
  // The keyword flag is set on purpose, to show that normalising ignores it.
  for (const auto& [in, want] : cases) EXPECT_EQ(Filter1(f, in, true), want) << in;
}

// "कि" has two runes, below the minimum of three, so it stays. "खाएंगी" has six, too few for the
// five-rune group, so it loses the four-rune suffix and keeps "खा".
TEST(HindiStemmerFilterTest, Table) {
  const HindiStemmerFilter f;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"लडकियाँ", "लडक"},   {"लडकों", "लडक"},    {"लडका", "लडक"},  {"कि", "कि"},   {"का", "का"},
      {"खाएंगी", "खा"},        {"पढ़ाएंगी", "पढ़"},  {"", ""},        {"घर", "घर"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Filter1(f, in), want) << in;
  EXPECT_EQ(Filter1(f, "लडकियाँ", true), "लडकियाँ");
}

TEST(HindiAnalyzerTest, ChainAndNukta) {
  ASSERT_TRUE(RegisterTokenizers().has_value());
  ASSERT_TRUE(RegisterTokenFilters().has_value());
  ASSERT_TRUE(RegisterStopWordLists().has_value());
  ASSERT_TRUE(in::RegisterIndic().has_value());
  ASSERT_TRUE(RegisterHindi().has_value());
  // The repeated call checks that registering twice still succeeds.
  ASSERT_TRUE(RegisterHindi().has_value());
  registry::Cache cache;
  auto a = cache.AnalyzerNamed("hi");
  ASSERT_TRUE(a.has_value()) << a.error().text();
  const auto* d = dynamic_cast<const DefaultAnalyzer*>(a->get());
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->CharFilters.empty());
  // Compares pointers, so the analyzer must hold the very instance that the cache returns for that
  // name.
  EXPECT_EQ(d->Tokenizer, *cache.TokenizerNamed("unicode"));
  ASSERT_EQ(d->TokenFilters.size(), std::size(kChain));
  for (std::size_t i = 0; i < std::size(kChain); ++i) {
    EXPECT_EQ(d->TokenFilters[i], *cache.TokenFilterNamed(kChain[i])) << kChain[i];
    // Exactly the entries named "stop_" must be stop filters, which catches a name bound to the
    // wrong kind of filter.
    EXPECT_EQ(dynamic_cast<const StopTokensFilter*>(d->TokenFilters[i].get()) != nullptr,
              std::string(kChain[i]).starts_with("stop_"));
  }
  // The inputs differ only by a nukta, which the chain has to remove for both to end in one term.
  const TokenStream x = (*a)->Analyze("लडकियाँ"), y = (*a)->Analyze("लड\u093Cकियाँ");
  ASSERT_EQ(x.size(), 1u);
  ASSERT_EQ(y.size(), 1u);
  EXPECT_EQ(x[0].Term, y[0].Term);
}

}  // namespace
}  // namespace korvi::analysis::hi
