/*
 * Checks the language catalogue as a whole against a hand-written table of the chain each analyzer
 * should have. Each test first makes sure the catalogue is registered, then builds analyzers
 * through a cache of its own, so no test depends on another having run. Components are mostly
 * compared by pointer: a chain passes only if it holds the very objects its cache hands out under
 * the expected names. The remaining tests cover remembered words, the variants without stop
 * filters and registration from several threads.
 */
#include "korvi/analysis/lang/all/catalogue.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvi/analysis/memo_limit.h"
#include "korvi/analysis/token/filters.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis::lang {
namespace {

// One expected analyzer. The order of the filters matters, since the tests compare step i of the
// chain with entry i here.
struct Chain {
  std::string name;
  std::vector<std::string> char_filters;
  std::vector<std::string> token_filters;  // "" marks a step built for the analyzer itself
};

// Every analyzer of the catalogue with its chain; the tokenizer is "unicode"
// for all of them.
const std::vector<Chain>& Chains() {
  // A new language needs a row here as well as its name in kCatalogue, or the size check in the
  // first test fails.
  static const std::vector<Chain> chains = {
      {"en", {}, {"possessive_en", "to_lower", "stop_en", "stemmer_porter"}},
      {"ar", {}, {"to_lower", "", "stop_ar", "normalize_ar", "stemmer_ar"}},
      {"cjk", {}, {"cjk_width", "to_lower", "cjk_bigram"}},
      {"ckb", {}, {"normalize_ckb", "to_lower", "stop_ckb", "stemmer_ckb"}},
      {"da", {}, {"to_lower", "stop_da", "stemmer_da_snowball"}},
      {"de", {}, {"to_lower", "stop_de", "normalize_de", "stemmer_de_light"}},
      {"es", {}, {"to_lower", "stop_es", "normalize_es", "stemmer_es_light"}},
      {"fa", {"zero_width_spaces"}, {"to_lower", "normalize_ar", "normalize_fa", "stop_fa"}},
      {"fi", {}, {"to_lower", "stop_fi", "stemmer_fi_snowball"}},
      {"fr", {}, {"to_lower", "elision_fr", "stop_fr", "stemmer_fr_light"}},
      {"hi", {}, {"to_lower", "normalize_in", "normalize_hi", "stop_hi", "stemmer_hi"}},
      {"hr", {}, {"to_lower", "stop_hr", "hr_suffix_transformation_filter", "stemmer_hr"}},
      {"hu", {}, {"to_lower", "stop_hu", "stemmer_hu_snowball"}},
      {"it", {}, {"to_lower", "elision_it", "stop_it", "stemmer_it_light"}},
      {"nl", {}, {"to_lower", "stop_nl", "stemmer_nl_snowball"}},
      {"no", {}, {"to_lower", "stop_no", "stemmer_no_snowball"}},
      {"pl", {}, {"to_lower", "stop_pl", "stemmer_pl"}},
      {"pt", {}, {"to_lower", "stop_pt", "stemmer_pt_light"}},
      {"ro", {}, {"to_lower", "stop_ro", "stemmer_ro_snowball"}},
      {"ru", {}, {"to_lower", "stop_ru", "stemmer_ru_snowball"}},
      {"sv", {}, {"to_lower", "stop_sv", "stemmer_sv_snowball"}},
      {"tr", {}, {"apostrophe", "to_lower", "stop_tr", "stemmer_tr_snowball"}},
  };
  return chains;
}

TEST(CatalogueTest, EveryAnalyzerBuildsFromAFreshCacheWithItsChain) {
  ASSERT_TRUE(RegisterLanguageAnalyzers().has_value());
  // Equal sizes, together with the lookup of each row's name below, make the table and the
  // catalogue the same set, given that no name is repeated in the table.
  ASSERT_EQ(Chains().size(), std::size(kCatalogue));
  registry::Cache cache;
  for (const Chain& want : Chains()) {
    SCOPED_TRACE(want.name);
    EXPECT_NE(std::find(std::begin(kCatalogue), std::end(kCatalogue), want.name), std::end(kCatalogue));
    auto a = cache.AnalyzerNamed(want.name);
    ASSERT_TRUE(a.has_value()) << a.error().text();
    EXPECT_EQ(*cache.AnalyzerNamed(want.name), *a);  // built once per cache
    const auto* d = dynamic_cast<const DefaultAnalyzer*>(a->get());
    ASSERT_NE(d, nullptr);
    // Both sides are shared pointers, so this asks for the same object and not merely for an equal
    // tokenizer.
    EXPECT_EQ(d->Tokenizer, *cache.TokenizerNamed("unicode"));
    ASSERT_EQ(d->CharFilters.size(), want.char_filters.size());
    for (std::size_t i = 0; i < want.char_filters.size(); ++i) {
      EXPECT_EQ(d->CharFilters[i], *cache.CharFilterNamed(want.char_filters[i]));
    }
    ASSERT_EQ(d->TokenFilters.size(), want.token_filters.size());
    for (std::size_t i = 0; i < want.token_filters.size(); ++i) {
      const std::string& name = want.token_filters[i];
      // An unnamed step cannot be fetched from the cache, so only its place in the chain is
      // checked here, through the size above. The one such step is the second of "ar".
      if (name.empty()) continue;
      auto f = cache.TokenFilterNamed(name);
      ASSERT_TRUE(f.has_value()) << f.error().text();
      EXPECT_EQ(d->TokenFilters[i], *f) << name;
      // The stop filters are exactly the steps named "stop_*".
      EXPECT_EQ(dynamic_cast<const StopTokensFilter*>(d->TokenFilters[i].get()) != nullptr, name.starts_with("stop_"))
          << name;
    }
    // Every analyzer analyses text; none fails on an empty input.
    EXPECT_TRUE((*a)->Analyze("").empty());
  }
}

// Every language's filters but the CJK bigrams act on each word alone, so
// that each thread remembers what its chain makes of a word; what it
// remembers gives the very tokens the chain gives, the first time a word
// is met and again.
TEST(CatalogueTest, AnalyzersRememberWordsAndGiveTheSameTokens) {
  ASSERT_TRUE(RegisterLanguageAnalyzers().has_value());
  registry::Cache cache;
  // Words from several languages, so that many stemmers have something to change. "casas" comes
  // twice in the same form, which lets a word be met again within a single call as well as in the
  // second round.
  const std::string text =
      "Bogatan bogatstvo bogatan Running runs ciudades las casas ragazzi Häuser maisons livros "
      "książki książkami الكتاب والكتب کتاب‌ها किताबें किताब ڕۆژنامەکان l'amico running casas";
  // The limit is a setting that outlives this test, so it is read first and put back afterwards.
  const std::size_t saved = ChainMemoBytes();
  for (const Chain& want : Chains()) {
    SCOPED_TRACE(want.name);
    auto a = cache.AnalyzerNamed(want.name);
    ASSERT_TRUE(a.has_value()) << a.error().text();
    const auto* d = dynamic_cast<const DefaultAnalyzer*>(a->get());
    ASSERT_NE(d, nullptr);
    const bool term_wise = std::all_of(d->TokenFilters.begin(), d->TokenFilters.end(),
                                       [](const auto& f) { return f->ActsOnTermsAlone(); });
    // Bigrams join neighbouring characters across tokens, so the "cjk" chain has a filter whose
    // result depends on more than one term, and all_of gives false for it alone.
    EXPECT_EQ(term_wise, want.name != "cjk");
    // The reference tokens are made with the limit at 0, and the saved limit is back in place
    // before the runs that are compared with them.
    SetChainMemoBytes(0);
    const TokenStream direct = (*a)->Analyze(text);
    SetChainMemoBytes(saved);
    // Whole token streams are compared, not just the terms. Round 0 meets this analyzer's words
    // for the first time under the saved limit, round 1 meets them again.
    for (int round = 0; round < 2; ++round) EXPECT_EQ((*a)->Analyze(text), direct) << "round " << round;
  }
  SetChainMemoBytes(saved);
}

TEST(CatalogueTest, KeepStopWordsVariantsDropExactlyTheStopFilters) {
  ASSERT_TRUE(RegisterLanguageAnalyzers().has_value());
  registry::Cache cache;
  for (const Chain& want : Chains()) {
    SCOPED_TRACE(want.name);
    auto a = cache.AnalyzerNamed(want.name);
    ASSERT_TRUE(a.has_value()) << a.error().text();
    auto keep = WithoutStopFilters(*a);
    ASSERT_TRUE(keep.has_value()) << keep.error().text();
    // Not checked for null, as the success of WithoutStopFilters just above already proves that
    // the analyzer is a DefaultAnalyzer.
    const auto* full = dynamic_cast<const DefaultAnalyzer*>(a->get());
    const auto* d = dynamic_cast<const DefaultAnalyzer*>(keep->get());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Tokenizer, full->Tokenizer);
    EXPECT_EQ(d->CharFilters, full->CharFilters);
    // Built from the full chain's own pointers, so the comparison below also proves that the kept
    // filters are shared and not rebuilt. The unnamed step of "ar" does not start with "stop_" and
    // has to survive.
    std::vector<std::shared_ptr<const TokenFilter>> expected;
    for (std::size_t i = 0; i < want.token_filters.size(); ++i) {
      if (!want.token_filters[i].starts_with("stop_")) expected.push_back(full->TokenFilters[i]);
    }
    EXPECT_EQ(d->TokenFilters, expected);
  }
  EXPECT_EQ(KeepStopWordsName("en"), "en_keep_stopwords");

  // "en" without its stop filter keeps "the" at position 1.
  auto en = WithoutStopFilters(*cache.AnalyzerNamed("en"));
  // Three words give three tokens: nothing is dropped, "The" is lower-cased, and the stemmer still
  // runs after the gap left by the stop filter, turning "running" into "run".
  ASSERT_TRUE(en.has_value());
  const TokenStream got = (*en)->Analyze("The dog's running");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Term, "the");
  EXPECT_EQ(got[0].Position, 1);
  EXPECT_EQ(got[2].Term, "run");

  // An analyzer that is not a chain has no stop filters to drop.
  auto keyword = cache.AnalyzerNamed("keyword");
  ASSERT_TRUE(keyword.has_value());
  // The failure is expected only if "keyword" is in fact no DefaultAnalyzer; were it one, the call
  // would succeed and there would be nothing to check.
  if (dynamic_cast<const DefaultAnalyzer*>(keyword->get()) == nullptr) {
    EXPECT_FALSE(WithoutStopFilters(*keyword).has_value());
  }
}

TEST(CatalogueTest, RegistersOnceFromManyThreads) {
  std::vector<std::thread> threads;
  // One int per thread, so each thread writes an element of its own without a lock. A vector of
  // bool would pack the flags into shared words, and the writes would race.
  std::vector<int> ok(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&ok, i] { ok[i] = RegisterLanguageAnalyzers().has_value() ? 1 : 0; });
  }
  // The results are read only after every thread is joined, which orders the writes before the
  // reads.
  for (auto& t : threads) t.join();
  for (int v : ok) EXPECT_EQ(v, 1);
  // Registering again is harmless, and the same analyzers are there.
  ASSERT_TRUE(RegisterLanguageAnalyzers().has_value());
  // Looking up each name proves that the registrations took effect, beyond the calls having
  // reported success.
  registry::Cache cache;
  for (std::string_view name : kCatalogue) EXPECT_TRUE(cache.AnalyzerNamed(name).has_value()) << name;
}

}  // namespace
}  // namespace korvi::analysis::lang
