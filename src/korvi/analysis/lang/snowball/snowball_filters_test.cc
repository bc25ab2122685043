/*
 * Runs the registered Snowball filters against the reference vocabularies installed on the
 * machine, then checks keyword tokens, empty terms and concurrent use. The fixture registers the
 * stemmers before each test and gets filters by language code from its own cache.
 */
#include "korvi/analysis/lang/snowball/snowball_filters.h"

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvi/registry/registry.h"

namespace korvi::analysis {
namespace {

class SnowballFiltersTest : public ::testing::Test {
 protected:
  // Runs before every test, so it relies on registration being repeatable within one process.
  void SetUp() override { ASSERT_TRUE(RegisterSnowballStemmers().has_value()); }
  std::shared_ptr<const TokenFilter> Filter(std::string_view code) {
    auto f = cache_.TokenFilterNamed("stemmer_" + std::string(code) + "_snowball");
    EXPECT_TRUE(f.has_value()) << code;
    return f ? *f : nullptr;
  }
  registry::Cache cache_;
};

// Each filter reproduces snowball-data's vocabulary and expected output for
// its language, word for word.
TEST_F(SnowballFiltersTest, MatchesSnowballData) {
  int languages = 0;
  for (const auto& lang : SnowballLanguages()) {
    const std::string dir = "/usr/share/snowball/data/" + std::string(lang.algorithm) + "/";
    std::ifstream voc(dir + "voc.txt"), out(dir + "output.txt");
    // A language whose files are absent is passed over here; the count at the end decides whether
    // that is acceptable.
    if (!voc || !out) continue;
    ++languages;
    auto filter = Filter(lang.code);
    ASSERT_NE(filter, nullptr);
    // Stem in batches so that one call sees many tokens.
    std::vector<std::string> words, want;
    std::string w, o;
    // Line n of one file belongs to line n of the other, so both are read in step.
    while (std::getline(voc, w) && std::getline(out, o)) {
      words.push_back(w);
      want.push_back(o);
    }
    TokenStream s(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) s[i].Term = words[i];
    const TokenStream got = filter->Filter(std::move(s));
    ASSERT_EQ(got.size(), words.size());
    int mismatches = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
      // The counter rises at every mismatch, but only the first five are printed, which keeps a
      // broken stemmer from flooding the log.
      if (got[i].Term != want[i] && ++mismatches <= 5) {
        ADD_FAILURE() << lang.algorithm << ": " << words[i] << " -> " << got[i].Term << ", want " << want[i];
      }
    }
    EXPECT_EQ(mismatches, 0) << lang.algorithm;
    // Guards against empty or truncated data files, with which the comparison would pass without
    // testing much.
    EXPECT_GT(words.size(), 1000u) << lang.algorithm;
  }
  // Skips only when no language had data; with some present, all fourteen must be, so 13 is a
  // failure.
  if (languages == 0) GTEST_SKIP() << "snowball-data is not installed";
  EXPECT_EQ(languages, 14);
}

TEST_F(SnowballFiltersTest, KeywordTokensAndEmptyTerms) {
  TokenStream s(2);
  s[0].Term = "running";
  // The keyword mark does not protect the term: "running" is still stemmed to "run". The second
  // token keeps its default empty term.
  s[0].KeyWord = true;
  const TokenStream got = Filter("en")->Filter(std::move(s));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Term, "run");
  EXPECT_EQ(got[1].Term, "");
}

TEST_F(SnowballFiltersTest, ThreadsStemConcurrently) {
  auto filter = Filter("de");
  std::vector<std::thread> threads;
  std::vector<std::string> results(4);
  for (int t = 0; t < 4; ++t) {
    // The index is copied because the loop goes on changing it; the rest is shared by reference
    // and outlives the threads, which are joined below. Each thread writes only its own slot, so
    // no lock is needed.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        TokenStream s(1);
        s[0].Term = "häuser";
        results[static_cast<std::size_t>(t)] = filter->Filter(std::move(s))[0].Term;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& r : results) EXPECT_EQ(r, "haus");
}

}  // namespace
}  // namespace korvi::analysis
