/*
 * Checks the Persian letter folding alone, then the analyzer "fa" with its character filter,
 * tokenizer and token filters. The second test compares each part with the cache's entry and ends
 * with a word pair joined by a zero-width non-joiner.
 */
#include "korvi/analysis/lang/fa/persian.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "korvi/analysis/char/regexp.h"
#include "korvi/analysis/lang/ar/arabic.h"
#include "korvi/analysis/lang/stop/stop_lists.h"
#include "korvi/analysis/token/filters.h"
#include "korvi/analysis/tokenizer/tokenizer.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis::fa {
namespace {

// Each row isolates one folding: keheh, the final yeh, two heh forms, yeh barree and the deleted
// hamza above.
TEST(PersianNormalizeFilterTest, Table) {
  const PersianNormalizeFilter f;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"کتاب", "كتاب"}, {"خانی", "خاني"}, {"ۀہ", "هه"}, {"ے", "ي"}, {"ا\u0654ب", "اب"}, {"", ""},
  };
  for (const auto& [in, want] : cases) {
    TokenStream s(1);
    s[0].Term = in;
    EXPECT_EQ(f.Filter(std::move(s))[0].Term, want) << in;
  }
}

TEST(PersianAnalyzerTest, ChainAndZeroWidthNonJoiner) {
  ASSERT_TRUE(RegisterTokenizers().has_value());
  ASSERT_TRUE(RegisterTokenFilters().has_value());
  // This chain begins with a character filter, so those need registering too.
  ASSERT_TRUE(RegisterCharFilters().has_value());
  ASSERT_TRUE(RegisterStopWordLists().has_value());
  // Supplies "normalize_ar", which the chain of "fa" names but RegisterPersian does not register.
  ASSERT_TRUE(ar::RegisterArabic().has_value());
  ASSERT_TRUE(RegisterPersian().has_value());
  ASSERT_TRUE(RegisterPersian().has_value());
  registry::Cache cache;
  auto a = cache.AnalyzerNamed("fa");
  ASSERT_TRUE(a.has_value()) << a.error().text();
  const auto* d = dynamic_cast<const DefaultAnalyzer*>(a->get());
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->CharFilters.size(), 1u);
  EXPECT_EQ(d->CharFilters[0], *cache.CharFilterNamed("zero_width_spaces"));
  EXPECT_EQ(d->Tokenizer, *cache.TokenizerNamed("unicode"));
  ASSERT_EQ(d->TokenFilters.size(), std::size(kChain));
  for (std::size_t i = 0; i < std::size(kChain); ++i) {
    EXPECT_EQ(d->TokenFilters[i], *cache.TokenFilterNamed(kChain[i])) << kChain[i];
    EXPECT_EQ(dynamic_cast<const StopTokensFilter*>(d->TokenFilters[i].get()) != nullptr,
              std::string(kChain[i]).starts_with("stop_"));
  }
  // U+200C joins the two parts in the input, yet two tokens are expected, as the character filter
  // acts before the tokenizer. The first term also shows keheh folded to the Arabic kaf.
  const TokenStream got = (*a)->Analyze("کتاب\u200Cخانه");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Term, "كتاب");
  EXPECT_EQ(got[1].Term, "خانه");
}

}  // namespace
}  // namespace korvi::analysis::fa
