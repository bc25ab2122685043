/*
 * Checks that the registered "nl" analyzer has the declared chain, drops stop words and stems what
 * remains. The fixture registers the components and the analyzer, and the tests then ask its cache
 * for "nl", which finds the components by name.
 */
#include "korvi/analysis/lang/nl/dutch.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "korvi/analysis/analyzer/analyzers.h"
#include "korvi/analysis/lang/snowball/snowball_filters.h"
#include "korvi/analysis/lang/stop/stop_lists.h"
#include "korvi/analysis/token/filters.h"
#include "korvi/analysis/tokenizer/tokenizer.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis::nl {
namespace {

class DutchAnalyzerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(RegisterTokenizers().has_value());
    ASSERT_TRUE(RegisterTokenFilters().has_value());
    ASSERT_TRUE(RegisterStopWordLists().has_value());
    ASSERT_TRUE(RegisterSnowballStemmers().has_value());
    // The repeated call must succeed too, although "nl" is registered by then.
    ASSERT_TRUE(RegisterDutch().has_value());
    ASSERT_TRUE(RegisterDutch().has_value());
  }
  // gtest makes a new fixture for each test, so nothing built in one test reaches the next through
  // this cache.
  registry::Cache cache_;
};

// The analyzer is exactly the chain, built from the cache's shared
// components; dropping its stop filters leaves the rest in order.
TEST_F(DutchAnalyzerTest, Chain) {
  auto a = cache_.AnalyzerNamed("nl");
  ASSERT_TRUE(a.has_value()) << a.error().text();
  const auto* d = dynamic_cast<const DefaultAnalyzer*>(a->get());
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->CharFilters.empty());
  EXPECT_EQ(d->Tokenizer, *cache_.TokenizerNamed("unicode"));
  ASSERT_EQ(d->TokenFilters.size(), std::size(kChain));
  std::size_t stops = 0;
  for (std::size_t i = 0; i < std::size(kChain); ++i) {
    EXPECT_EQ(d->TokenFilters[i], *cache_.TokenFilterNamed(kChain[i])) << kChain[i];
    const bool is_stop = dynamic_cast<const StopTokensFilter*>(d->TokenFilters[i].get()) != nullptr;
    EXPECT_EQ(is_stop, std::string(kChain[i]).starts_with("stop_")) << kChain[i];
    stops += is_stop;
  }
  EXPECT_EQ(stops, 1u);
}

TEST_F(DutchAnalyzerTest, DropsStopWordsAndStems) {
  auto a = cache_.AnalyzerNamed("nl");
  ASSERT_TRUE(a.has_value());
  const TokenStream got = (*a)->Analyze("Van huizen");
  ASSERT_EQ(got.size(), 1u);
  // "Van" held position 1 and is dropped once to_lower has made it match; "huizen" keeps position
  // 2, so the gap stays visible.
  EXPECT_EQ(got[0].Position, 2);
  auto stem = cache_.TokenFilterNamed("stemmer_nl_snowball");
  ASSERT_TRUE(stem.has_value());
  TokenStream one(1);
  one[0].Term = "huizen";
  // The expected stem comes from the filter itself, so its spelling is not fixed here; the next
  // check only requires that the word changed.
  EXPECT_EQ(got[0].Term, (*stem)->Filter(std::move(one))[0].Term);
  EXPECT_NE(got[0].Term, "huizen");
}

}  // namespace
}  // namespace korvi::analysis::nl
