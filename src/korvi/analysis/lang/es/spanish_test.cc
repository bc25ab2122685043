/*
 * Checks the two Spanish filters on word tables, then builds "es" from the registry and compares
 * its parts with the cache's own entries. The last step sends a short phrase through the whole
 * chain.
 */
#include "korvi/analysis/lang/es/spanish.h"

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

namespace korvi::analysis::es {
namespace {

std::string Filter1(const TokenFilter& f, const std::string& term) {
  TokenStream s(1);
  s[0].Term = term;
  s[0].KeyWord = true;  // processed all the same
  return f.Filter(std::move(s))[0].Term;
}

// Besides the folded vowels, the table fixes what must stay: "ñ", "ã", "õ", "ç" and upper-case
// letters, which is why "to_lower" precedes this filter in the chain.
TEST(SpanishNormalizeFilterTest, Table) {
  const SpanishNormalizeFilter f;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"canción", "cancion"}, {"àáâä èéêë", "aaaa eeee"}, {"ìíîï òóôö ùúûü", "iiii oooo uuuu"},
      {"niño", "niño"},       {"ãõç", "ãõç"},             {"ÁRBOL", "ÁRBOL"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Filter1(f, in), want) << in;
}

// "casa" and "gris" have four letters and stay, while "chica" has five and loses its vowel.
// "lunes" is cut to "lun" because the rules look at the ending alone.
TEST(SpanishLightStemmerFilterTest, Table) {
  const SpanishLightStemmerFilter f;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"chicos", "chic"}, {"chica", "chic"},   {"luces", "luz"},   {"meses", "mes"}, {"flores", "flor"},
      {"papel", "papel"}, {"casa", "casa"},    {"peces", "pez"},   {"leones", "leon"}, {"mesas", "mes"},
      {"gris", "gris"},   {"cafés", "cafés"},  {"", ""},           {"lunes", "lun"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Filter1(f, in), want) << in;
  // The same word with its accent folded first, as in the chain: "cafes" now ends in "es" and
  // loses it.
  const SpanishNormalizeFilter n;
  EXPECT_EQ(Filter1(f, Filter1(n, "cafés")), "caf");
}

TEST(SpanishAnalyzerTest, ChainAndExample) {
  ASSERT_TRUE(RegisterTokenizers().has_value());
  ASSERT_TRUE(RegisterTokenFilters().has_value());
  ASSERT_TRUE(RegisterStopWordLists().has_value());
  ASSERT_TRUE(RegisterSpanish().has_value());
  ASSERT_TRUE(RegisterSpanish().has_value());
  registry::Cache cache;
  auto a = cache.AnalyzerNamed("es");
  ASSERT_TRUE(a.has_value()) << a.error().text();
  const auto* d = dynamic_cast<const DefaultAnalyzer*>(a->get());
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->CharFilters.empty());
  // Comparing pointers shows that the analyzer uses the very objects the cache gives out under
  // these names.
  EXPECT_EQ(d->Tokenizer, *cache.TokenizerNamed("unicode"));
  ASSERT_EQ(d->TokenFilters.size(), std::size(kChain));
  for (std::size_t i = 0; i < std::size(kChain); ++i) {
    EXPECT_EQ(d->TokenFilters[i], *cache.TokenFilterNamed(kChain[i])) << kChain[i];
    // The filter is a stop filter exactly when its name begins with "stop_".
    EXPECT_EQ(dynamic_cast<const StopTokensFilter*>(d->TokenFilters[i].get()) != nullptr,
              std::string(kChain[i]).starts_with("stop_"));
  }
  // "Las" is dropped but keeps position 1, and "canciones" loses "es".
  const TokenStream got = (*a)->Analyze("Las Canciones");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Term, "cancion");
  EXPECT_EQ(got[0].Position, 2);
}

}  // namespace
}  // namespace korvi::analysis::es
