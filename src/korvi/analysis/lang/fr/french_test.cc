/*
 * Checks both French stemmers on word tables, then the elision filter and the analyzer "fr" taken
 * from a cache. The fixture registers the tokenizer, filters and stop lists that the chain names.
 * Elision is tested alone and again inside the chain, where lower-casing comes first.
 */
#include "korvi/analysis/lang/fr/french.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "korvi/analysis/lang/stop/stop_lists.h"
#include "korvi/analysis/token/filters.h"
#include "korvi/analysis/tokenizer/tokenizer.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis::fr {
namespace {

std::string Filter1(const TokenFilter& f, const std::string& term) {
  TokenStream s(1);
  s[0].Term = term;
  s[0].KeyWord = true;  // processed all the same
  return f.Filter(std::move(s))[0].Term;
}

// Several rows show the length limits. "nation" is too short for the "ation" rule, and "pâté"
// keeps its accents because folding starts at five letters. "créatrice" becomes "créer", then
// "creer" and "crer", where four letters are too few to lose the final r. "établissement" goes
// through "établir" to "etabli".
TEST(FrenchLightStemmerFilterTest, Table) {
  const FrenchLightStemmerFilter f;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"généralement", "general"}, {"chanteuse", "chant"},  {"chevaux", "cheval"},   {"heureuse", "heureu"},
      {"bijoux", "bijou"},         {"beaux", "beau"},       {"jeux", "jeu"},         {"établissement", "etabli"},
      {"finissant", "fini"},      {"activement", "actif"}, {"modificatrice", "modifi"},
      {"indicateur", "indiqu"},  {"créatrice", "crer"},  {"acteur", "acteu"},     {"chanteurs", "chant"},
      {"deuxième", "deux"},        {"première", "premier"}, {"sportive", "sportif"}, {"folle", "fou"},
      {"personnelle", "person"},   {"musique", "musiqu"},   {"tristesse", "trist"},  {"jardinage", "jardin"},
      {"organisation", "organ"},   {"nation", "nation"},    {"addition", "adition"},   {"allée", "ale"},
      {"pâté", "pâté"},            {"père", "père"},        {"", ""},                {"tête", "tête"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Filter1(f, in), want) << in;
}

// "mangé" has five letters and stays, while "mangée" has six and loses both e and é. "chanteurs"
// loses s and r but keeps "eu", since this stemmer has no suffix rules.
TEST(FrenchMinimalStemmerFilterTest, Table) {
  const FrenchMinimalStemmerFilter f;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"chevaux", "cheval"}, {"chanteurs", "chanteu"}, {"mangée", "mang"}, {"grosse", "gros"},
      {"mangé", "mangé"},    {"allées", "al"},         {"bijoux", "bijou"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Filter1(f, in), want) << in;
}

class FrenchAnalyzerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(RegisterTokenizers().has_value());
    ASSERT_TRUE(RegisterTokenFilters().has_value());
    ASSERT_TRUE(RegisterStopWordLists().has_value());
    ASSERT_TRUE(RegisterFrench().has_value());
    // Repeated to show that a second registration succeeds and does not clash with the names
    // already taken.
    ASSERT_TRUE(RegisterFrench().has_value());
  }
  registry::Cache cache_;
};

TEST_F(FrenchAnalyzerTest, Elision) {
  auto e = cache_.TokenFilterNamed("elision_fr");
  ASSERT_TRUE(e.has_value()) << e.error().text();
  auto map = cache_.TokenMapNamed("articles_fr");
  ASSERT_TRUE(map.has_value());
  // Thirteen articles: the line breaks at both ends of the list add no empty entry.
  EXPECT_EQ((*map)->size(), 13u);
  // "L'avion" stays whole because the filter is used here without "to_lower" and the articles are
  // lower case. "aujourd'hui" stays because "aujourd" is not an article. The typographic
  // apostrophe U+2019 is accepted like the plain one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"l'avion", "avion"}, {"jusqu'ici", "ici"}, {"L'avion", "L'avion"}, {"aujourd'hui", "aujourd'hui"},
      {"qu\u2019il", "il"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Filter1(**e, in), want) << in;
}

TEST_F(FrenchAnalyzerTest, Chain) {
  auto a = cache_.AnalyzerNamed("fr");
  ASSERT_TRUE(a.has_value()) << a.error().text();
  const auto* d = dynamic_cast<const DefaultAnalyzer*>(a->get());
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->CharFilters.empty());
  EXPECT_EQ(d->Tokenizer, *cache_.TokenizerNamed("unicode"));
  ASSERT_EQ(d->TokenFilters.size(), std::size(kChain));
  for (std::size_t i = 0; i < std::size(kChain); ++i) {
    // The analyzer must hold the cache's own filter objects, in the order of the chain.
    EXPECT_EQ(d->TokenFilters[i], *cache_.TokenFilterNamed(kChain[i])) << kChain[i];
    EXPECT_EQ(dynamic_cast<const StopTokensFilter*>(d->TokenFilters[i].get()) != nullptr,
              std::string(kChain[i]).starts_with("stop_"));
  }
  // Both spellings must give "avion": inside the chain the capital article is lower-cased before
  // elision looks it up.
  const TokenStream upper = (*a)->Analyze("L'avion"), lower = (*a)->Analyze("l'avion");
  ASSERT_EQ(upper.size(), 1u);
  ASSERT_EQ(lower.size(), 1u);
  EXPECT_EQ(upper[0].Term, "avion");
  EXPECT_EQ(lower[0].Term, "avion");
}

}  // namespace
}  // namespace korvi::analysis::fr
