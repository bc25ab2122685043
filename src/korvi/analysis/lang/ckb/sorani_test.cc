/*
 * Runs each Sorani filter over single terms through Filter1() and then checks the analyzer "ckb"
 * as the registry builds it. The stemmer table uses runs of the letter beh as a neutral stem, so
 * that length and ending alone decide which rule fires. Tokenizers, token filters and stop lists
 * are registered before the analyzer is requested, because its chain is looked up by name.
 */
#include "korvi/analysis/lang/ckb/sorani.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "korvi/analysis/lang/stop/stop_lists.h"
#include "korvi/analysis/token/filters.h"
#include "korvi/analysis/tokenizer/tokenizer.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis::ckb {
namespace {

std::string Filter1(const TokenFilter& f, const std::string& term, bool keyword = false) {
  TokenStream s(1);
  s[0].Term = term;
  s[0].KeyWord = keyword;
  return f.Filter(std::move(s))[0].Term;
}

TEST(SoraniNormalizeFilterTest, Table) {
  const SoraniNormalizeFilter f;
  // The U+200B row shows that the end of a term is judged on the input: the heh is followed by a
  // character that is itself deleted, so it stays U+0647.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"رر", "ڕر"},           // initial reh only
      {"ههه", "ههە"},         // final heh only
      {"ه\u200Cب", "ەب"},     // heh before a ZWNJ
      {"ب\u200D\uFEFFك", "بک"}, {"يى", "یی"}, {"ة", "ە"}, {"ھ", "ه"}, {"بھ", "به"}, {"ڒ", "ڕ"},
      {"بَـب", "بب"},         {"ه\u200B", "ه"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Filter1(f, in), want) << in;
}

TEST(SoraniStemmerFilterTest, Table) {
  const SoraniStemmerFilter f;
  // The first two rows sit on either side of a limit: a term of five characters loses its final
  // U+06D5, one of four keeps it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ببببە", "بببب"},         {"بببە", "بببە"},         {"ببببەکان", "بببب"},   {"بببەکان", "بببە"},
      {"ببببدا", "بببب"},        {"ببببنا", "ببببن"},      {"ببببببمان", "بببببب"}, {"بببببایە", "بببببا"},
      {"بببببیەکی", "ببببب"},   {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Filter1(f, in), want) << in;
  // The same term as in the first row, left whole because of the keyword flag.
  EXPECT_EQ(Filter1(f, "ببببە", true), "ببببە");
  // A term no rule shortens keeps its bytes, malformed ones included.
  EXPECT_EQ(Filter1(f, "\xFF\xFE"), "\xFF\xFE");
}

TEST(SoraniAnalyzerTest, Chain) {
  ASSERT_TRUE(RegisterTokenizers().has_value());
  ASSERT_TRUE(RegisterTokenFilters().has_value());
  ASSERT_TRUE(RegisterStopWordLists().has_value());
  ASSERT_TRUE(RegisterSorani().has_value());
  ASSERT_TRUE(RegisterSorani().has_value());
  registry::Cache cache;
  auto a = cache.AnalyzerNamed("ckb");
  ASSERT_TRUE(a.has_value()) << a.error().text();
  const auto* d = dynamic_cast<const DefaultAnalyzer*>(a->get());
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->CharFilters.empty());
  EXPECT_EQ(d->Tokenizer, *cache.TokenizerNamed("unicode"));
  ASSERT_EQ(d->TokenFilters.size(), std::size(kChain));
  for (std::size_t i = 0; i < std::size(kChain); ++i) {
    EXPECT_EQ(d->TokenFilters[i], *cache.TokenFilterNamed(kChain[i])) << kChain[i];
    // A name must resolve to a StopTokensFilter exactly when it starts with "stop_".
    EXPECT_EQ(dynamic_cast<const StopTokensFilter*>(d->TokenFilters[i].get()) != nullptr,
              std::string(kChain[i]).starts_with("stop_"));
  }
}

}  // namespace
}  // namespace korvi::analysis::ckb
