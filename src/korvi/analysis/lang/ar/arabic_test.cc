/*
 * Tests the two Arabic filters on single terms through a small helper, then the registered
 * analyzer as a whole. The filter tests need no registry; the analyzer test registers just the
 * groups of components its chain draws on.
 */
#include "korvi/analysis/lang/ar/arabic.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "korvi/analysis/lang/stop/stop_lists.h"
#include "korvi/analysis/token/filters.h"
#include "korvi/analysis/tokenizer/tokenizer.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis::ar {
namespace {

// Runs one term through `f` and returns the resulting term. Taking element 0 relies on the filter
// giving back a token for its input even when the term ends up empty.
std::string Filter1(const TokenFilter& f, const std::string& term) {
  TokenStream s(1);
  s[0].Term = term;
  s[0].KeyWord = true;  // processed all the same
  return f.Filter(std::move(s))[0].Term;
}

TEST(ArabicNormalizeFilterTest, Table) {
  const ArabicNormalizeFilter f;
  // Includes a term made only of marks, which becomes empty, and a malformed byte, which comes
  // back as U+FFFD because each term is decoded and encoded again.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"أحمد", "احمد"}, {"إآ", "اا"}, {"مدرسة", "مدرسه"}, {"على", "علي"},
      {"كَتَـــبَ", "كتب"}, {"\u0651\u0652", ""}, {"abc", "abc"}, {"\xFF", "\uFFFD"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Filter1(f, in), want) << in;
}

TEST(ArabicStemmerFilterTest, Table) {
  const ArabicStemmerFilter f;
  // The short words pin the length limits: a two-letter word equal to a suffix stays, and a
  // three-letter word keeps its leading U+0648, which the four-letter one loses.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"والكتاب", "كتاب"}, {"مكتبات", "مكتب"}, {"ها", "ها"},     {"وزن", "وزن"},   {"بالبيت", "بيت"},
      {"كتابها", "كتاب"},   {"سياراته", "سيارات"}, {"الكتاب", "كتاب"}, {"لله", "لل"},  {"وكتب", "كتب"},
      {"معلمون", "معلم"},   {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Filter1(f, in), want) << in;
}

TEST(ArabicAnalyzerTest, Chain) {
  ASSERT_TRUE(RegisterTokenizers().has_value());
  ASSERT_TRUE(RegisterTokenFilters().has_value());
  ASSERT_TRUE(RegisterStopWordLists().has_value());
  ASSERT_TRUE(RegisterArabic().has_value());
  // The second call must succeed as well, although the names are already taken.
  ASSERT_TRUE(RegisterArabic().has_value());
  registry::Cache cache;
  auto a = cache.AnalyzerNamed("ar");
  ASSERT_TRUE(a.has_value()) << a.error().text();
  const auto* d = dynamic_cast<const DefaultAnalyzer*>(a->get());
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->CharFilters.empty());
  EXPECT_EQ(d->Tokenizer, *cache.TokenizerNamed("unicode"));
  ASSERT_EQ(d->TokenFilters.size(), 5u);
  EXPECT_EQ(d->TokenFilters[0], *cache.TokenFilterNamed("to_lower"));
  // This step has no registered name to compare with, so it is recognised by its type and its
  // form.
  const auto* nfkc = dynamic_cast<const UnicodeNormalizeFilter*>(d->TokenFilters[1].get());
  ASSERT_NE(nfkc, nullptr);
  EXPECT_EQ(nfkc->form(), UnicodeNormalizeFilter::Form::NFKC);
  EXPECT_EQ(d->TokenFilters[2], *cache.TokenFilterNamed("stop_ar"));
  EXPECT_NE(dynamic_cast<const StopTokensFilter*>(d->TokenFilters[2].get()), nullptr);
  EXPECT_EQ(d->TokenFilters[3], *cache.TokenFilterNamed("normalize_ar"));
  EXPECT_EQ(d->TokenFilters[4], *cache.TokenFilterNamed("stemmer_ar"));
  // Conjunction and article go together as one three-letter prefix, leaving four letters, the same
  // result as in the stemmer table.
  const TokenStream got = (*a)->Analyze("والكتاب");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Term, "كتاب");
}

}  // namespace
}  // namespace korvi::analysis::ar
