/*
 * Checks the Italian stemmer on a table of words, then the article map, the elision filter and the
 * analyzer "it" as the cache delivers them. Tokenizers, general filters and stop lists are
 * registered before the lookups, because the chain refers to its components by name.
 */
#include "korvi/analysis/lang/it/italian.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "korvi/analysis/lang/stop/stop_lists.h"
#include "korvi/analysis/token/filters.h"
#include "korvi/analysis/tokenizer/tokenizer.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis::it {
namespace {

std::string Filter1(const TokenFilter& f, const std::string& term) {
  TokenStream s(1);
  s[0].Term = term;
  return f.Filter(std::move(s))[0].Term;
}

TEST(ItalianLightStemmerFilterTest, Table) {
  const ItalianLightStemmerFilter f;
  // "gatti" and "bacio" have five letters and stay whole, while "perché" with six is cut. "tennis"
  // is long enough but does not end in a vowel.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ragazzi", "ragazz"}, {"ragazze", "ragazz"}, {"amiche", "amic"},   {"perché", "perc"}, {"gatti", "gatti"},
      {"città", "città"},    {"libertà", "libert"}, {"ragazza", "ragazz"}, {"bacio", "bacio"}, {"camicia", "camic"},
      {"grigio", "grig"},    {"tennis", "tennis"},  {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Filter1(f, in), want) << in;
}

TEST(ItalianAnalyzerTest, ElisionAndChain) {
  ASSERT_TRUE(RegisterTokenizers().has_value());
  ASSERT_TRUE(RegisterTokenFilters().has_value());
  ASSERT_TRUE(RegisterStopWordLists().has_value());
  ASSERT_TRUE(RegisterItalian().has_value());
  // Registering again must succeed as well.
  ASSERT_TRUE(RegisterItalian().has_value());
  registry::Cache cache;
  auto map = cache.TokenMapNamed("articles_it");
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ((*map)->size(), 21u);
  auto e = cache.TokenFilterNamed("elision_it");
  ASSERT_TRUE(e.has_value()) << e.error().text();
  EXPECT_EQ(Filter1(**e, "dell'anno"), "anno");
  EXPECT_EQ(Filter1(**e, "un'altra"), "altra");
  auto a = cache.AnalyzerNamed("it");
  ASSERT_TRUE(a.has_value()) << a.error().text();
  const auto* d = dynamic_cast<const DefaultAnalyzer*>(a->get());
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->CharFilters.empty());
  EXPECT_EQ(d->Tokenizer, *cache.TokenizerNamed("unicode"));
  ASSERT_EQ(d->TokenFilters.size(), std::size(kChain));
  for (std::size_t i = 0; i < std::size(kChain); ++i) {
    // Compares pointers, so the analyzer must share its filters with the cache and keep them in
    // the order of kChain.
    EXPECT_EQ(d->TokenFilters[i], *cache.TokenFilterNamed(kChain[i])) << kChain[i];
    EXPECT_EQ(dynamic_cast<const StopTokensFilter*>(d->TokenFilters[i].get()) != nullptr,
              std::string(kChain[i]).starts_with("stop_"));
  }
  const TokenStream got = (*a)->Analyze("Dell'anno ragazzi");
  // "Dell'anno" yields a single token, since elision removes the article within the term, and
  // "ragazzi" yields the other.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Term, "ragazz");
}

}  // namespace
}  // namespace korvi::analysis::it
