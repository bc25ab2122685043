/*
 * Exercises the registered analyzers end to end: each test obtains one from a registry cache by
 * name or by configuration, runs text through it and compares the tokens. The fixture registers
 * the tokenizers, filters and stop lists as well, because analyzers look up their components by
 * name when they are built. Positions are compared along with terms, which shows that dropped stop
 * words leave gaps. The last test covers the exact error texts for bad "custom" configurations.
 */
#include "korvi/analysis/analyzer/analyzers.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "korvi/analysis/char/regexp.h"
#include "korvi/analysis/lang/stop/stop_lists.h"
#include "korvi/analysis/token/filters.h"
#include "korvi/analysis/tokenizer/tokenizer.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis {
namespace {

using nlohmann::json;

class AnalyzersTest : public ::testing::Test {
 protected:
  // Runs before each test, so these registrations are repeated when several tests share a process
  // and have to succeed every time. An ASSERT failure here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(RegisterTokenizers().has_value());
    ASSERT_TRUE(RegisterTokenFilters().has_value());
    ASSERT_TRUE(RegisterCharFilters().has_value());
    ASSERT_TRUE(RegisterStopWordLists().has_value());
    ASSERT_TRUE(RegisterAnalyzers().has_value());
    // The second call in a row checks directly that repeated registration still reports success.
    ASSERT_TRUE(RegisterAnalyzers().has_value());
  }
  // Each test gets a new fixture object and so its own cache; names defined in one test, such as
  // "mine", do not carry over to another.
  registry::Cache cache_;
};

std::vector<std::pair<std::string, std::int64_t>> TermsAndPositions(const TokenStream& s) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& t : s) out.emplace_back(t.Term, t.Position);
  return out;
}

TEST_F(AnalyzersTest, Standard) {
  auto standard = cache_.AnalyzerNamed("standard");
  ASSERT_TRUE(standard.has_value()) << standard.error().text();
  // "The" takes position 1 before it is removed, so "quick" keeps position 2 and the result does
  // not start at 1.
  EXPECT_EQ(TermsAndPositions((*standard)->Analyze("The Quick brown fox")),
            (std::vector<std::pair<std::string, std::int64_t>>{{"quick", 2}, {"brown", 3}, {"fox", 4}}));
  // English stop words go whatever the language; nothing is stemmed.
  EXPECT_EQ(TermsAndPositions((*standard)->Analyze("Die Häuser and the running")),
            (std::vector<std::pair<std::string, std::int64_t>>{{"die", 1}, {"häuser", 2}, {"running", 5}}));
}

TEST_F(AnalyzersTest, SharedAcrossThreads) {
  auto standard = *cache_.AnalyzerNamed("standard");
  const std::string text = "The QUICK brown fox jumps over the lazy dog \u039F\u0394\u039F\u03A3 42";
  const auto want = TermsAndPositions(standard->Analyze(text));
  std::vector<std::thread> threads;
  // One counter per thread, so no two threads write the same element and no lock is needed. The
  // counters are read only after every thread is joined.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs; the rest
    // is captured by reference and outlives the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (TermsAndPositions(standard->Analyze(text)) != want) ++mismatches[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST_F(AnalyzersTest, Keyword) {
  auto keyword = cache_.AnalyzerNamed("keyword");
  ASSERT_TRUE(keyword.has_value());
  const TokenStream got = (*keyword)->Analyze("Hello, World");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Term, "Hello, World");
}

TEST_F(AnalyzersTest, CustomChain) {
  auto a = cache_.DefineAnalyzer("mine", json{{"type", "custom"},
                                              {"char_filters", json::array({"zero_width_spaces"})},
                                              {"tokenizer", "unicode"},
                                              {"token_filters", json::array({"to_lower", "stop_en"})}});
  ASSERT_TRUE(a.has_value()) << a.error().text();
  // The character filter turns the text into "The a b" before tokenizing, giving the, a and b at
  // positions 1, 2 and 3. Without it there would be no space between "a" and "b".
  EXPECT_EQ(TermsAndPositions((*a)->Analyze("The a\u200Cb")),
            (std::vector<std::pair<std::string, std::int64_t>>{{"b", 3}}));  // "a" is a stop word too
  // Leaving out both filter lists is valid and gives a bare tokenizer, so case and spacing
  // survive.
  auto none = cache_.DefineAnalyzer("bare", json{{"type", "custom"}, {"tokenizer", "single"}});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ((*none)->Analyze("X Y")[0].Term, "X Y");
}

TEST_F(AnalyzersTest, CustomErrors) {
  struct Case {
    json config;
    std::string want;
  };
  const Case cases[] = {
      {{{"type", "custom"}, {"tokenizer", "unicode"}, {"token_filters", json::array({"to_lower", 5})}},
       "token filter name must be a string"},
      {{{"type", "custom"}, {"tokenizer", 5}}, "must specify tokenizer as string"},
      {{{"type", "custom"}}, "must specify tokenizer"},
      {{{"type", "custom"}, {"tokenizer", "unicode"}, {"char_filters", "x"}},
       "unsupported type for char_filters, must be slice"},
      {{{"type", "custom"}, {"tokenizer", "unicode"}, {"char_filters", nullptr}},
       "unsupported type for char_filters, must be slice"},
      {{{"type", "custom"}, {"tokenizer", "unicode"}, {"char_filters", json::array({1})}},
       "char filter name must be a string"},
      {{{"type", "custom"}, {"tokenizer", "unicode"}, {"token_filters", 7}},
       "unsupported type for token_filters, must be slice"},
      {{{"type", "custom"}, {"tokenizer", "nope"}}, "no tokenizer with name or type 'nope' registered"},
      {{{"type", "custom"}, {"tokenizer", "unicode"}, {"token_filters", json::array({"nope"})}},
       "no token filter with name or type 'nope' registered"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // The running number gives each case its own name, "a0" to "a8", so no case can meet an
    // earlier definition.
    auto got = cache_.DefineAnalyzer("a" + std::to_string(i++), c.config);
    ASSERT_FALSE(got.has_value()) << c.config.dump();
    // The constructor's own messages lack the "error building analyzer: " prefix; it is expected
    // from DefineAnalyzer, around lookup errors too.
    EXPECT_EQ(got.error().text(), "error building analyzer: " + c.want) << c.config.dump();
  }
}

}  // namespace
}  // namespace korvi::analysis
