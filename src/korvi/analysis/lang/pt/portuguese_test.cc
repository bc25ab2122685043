/*
 * Checks the stemmer word by word on one-token streams, then builds "pt" through a registry cache
 * and compares its parts with those the cache returns for the same names.
 */
#include "korvi/analysis/lang/pt/portuguese.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "korvi/analysis/lang/stop/stop_lists.h"
#include "korvi/analysis/token/filters.h"
#include "korvi/analysis/tokenizer/tokenizer.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis::pt {
namespace {

TEST(PortugueseLightStemmerFilterTest, Table) {
  const PortugueseLightStemmerFilter f;
  // Among the edge cases, "mar" is too short to change, the empty term stays empty, and "famosa",
  // "famoso" and "famosas" must share one stem.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"animais", "animal"},  {"papéis", "papel"},     {"homens", "homem"},       {"felizmente", "feliz"},
      {"canções", "canca"},   {"leões", "leao"},       {"brasileira", "brasileir"}, {"famosa", "famos"},
      {"famoso", "famos"},    {"famosas", "famos"},    {"mar", "mar"},            {"senhora", "senhor"},
      {"professora", "professor"}, {"portuguesa", "portugues"}, {"lençóis", "lencol"}, {"fuzis", "fuzil"},
      {"mulheres", "mulher"}, {"", ""},
  };
  for (const auto& [in, want] : cases) {
    TokenStream s(1);
    s[0].Term = in;
    EXPECT_EQ(f.Filter(std::move(s))[0].Term, want) << in;
  }
}

TEST(PortugueseAnalyzerTest, Chain) {
  // Tokenizers, general filters and stop lists are registered too, because building the chain
  // looks them up by name.
  ASSERT_TRUE(RegisterTokenizers().has_value());
  ASSERT_TRUE(RegisterTokenFilters().has_value());
  ASSERT_TRUE(RegisterStopWordLists().has_value());
  ASSERT_TRUE(RegisterPortuguese().has_value());
  // A repeated registration must succeed as well.
  ASSERT_TRUE(RegisterPortuguese().has_value());
  registry::Cache cache;
  auto a = cache.AnalyzerNamed("pt");
  ASSERT_TRUE(a.has_value()) << a.error().text();
  const auto* d = dynamic_cast<const DefaultAnalyzer*>(a->get());
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->CharFilters.empty());
  EXPECT_EQ(d->Tokenizer, *cache.TokenizerNamed("unicode"));
  ASSERT_EQ(d->TokenFilters.size(), std::size(kChain));
  for (std::size_t i = 0; i < std::size(kChain); ++i) {
    // Both sides are pointers, so equality means the analyzer holds the cache's own instance, not
    // an equal copy.
    EXPECT_EQ(d->TokenFilters[i], *cache.TokenFilterNamed(kChain[i])) << kChain[i];
    // Only index 1, "stop_pt", may be a StopTokensFilter.
    EXPECT_EQ(dynamic_cast<const StopTokensFilter*>(d->TokenFilters[i].get()) != nullptr,
              std::string(kChain[i]).starts_with("stop_"));
  }
}

}  // namespace
}  // namespace korvi::analysis::pt
