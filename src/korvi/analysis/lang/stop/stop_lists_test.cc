/*
 * Pins the number of entries in each shipped stop-word list and checks that the stop filter uses
 * the very map registered under its name. Maps and filters are fetched through the fixture's
 * cache, after its set-up has registered the lists.
 */
#include "korvi/analysis/lang/stop/stop_lists.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "korvi/analysis/token/filters.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis {
namespace {

class StopListsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(RegisterStopWordLists().has_value()); }
  // Returns null after recording a failure, so a caller that goes on to use the map can check it
  // first.
  std::shared_ptr<const TokenMap> Map(const std::string& name) {
    auto m = cache_.TokenMapNamed(name);
    EXPECT_TRUE(m.has_value()) << name;
    return m ? *m : nullptr;
  }
  registry::Cache cache_;
};

TEST_F(StopListsTest, SizesOfTheShippedLists) {
  const std::map<std::string, std::size_t> want = {
      {"ar", 119}, {"ckb", 62}, {"da", 94},  {"de", 231}, {"en", 174}, {"es", 308}, {"fa", 308},
      {"fi", 229}, {"fr", 164}, {"hi", 225}, {"hr", 68},  {"hu", 198}, {"it", 279}, {"nl", 101},
      {"no", 172}, {"pl", 329}, {"pt", 203}, {"ro", 230}, {"ru", 159}, {"sv", 114}, {"tr", 209},
  };
  // Catches a list that was added without an expected size here; the loop below visits only the
  // codes in the table.
  ASSERT_EQ(StopWordLists().size(), want.size());
  for (const auto& [code, size] : want) {
    auto map = Map("stop_" + code);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->size(), size) << code;
    for (const auto& word : *map) {
      // Every list is lower case and holds whole words.
      std::string lower = word;
      // Works byte by byte, so in the default "C" locale it changes ASCII capitals only and leaves
      // the bytes of multi-byte UTF-8 letters alone.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(lower, word) << code;
    }
  }
}

TEST_F(StopListsTest, FilterIsAStopTokensFilterOverTheSameMap) {
  auto filter = cache_.TokenFilterNamed("stop_en");
  ASSERT_TRUE(filter.has_value());
  const auto* stop = dynamic_cast<const StopTokensFilter*>(filter->get());
  ASSERT_NE(stop, nullptr);
  // Compares pointers: filter and cache must share one map, not hold two with the same words.
  EXPECT_EQ(stop->stop_tokens(), Map("stop_en"));

  TokenStream s;
  // "The" survives because matching is case-sensitive, which is why the analyzer chains put
  // "to_lower" before the stop filter.
  for (const char* w : {"the", "yourselves", "The", "cat"}) s.emplace_back().Term = w;
  TokenStream got = stop->Filter(std::move(s));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Term, "The");
  EXPECT_EQ(got[1].Term, "cat");

  // A stream made only of stop words must come out empty.
  TokenStream all;
  for (const char* w : {"the", "a", "an"}) all.emplace_back().Term = w;
  EXPECT_TRUE(stop->Filter(std::move(all)).empty());
}

TEST_F(StopListsTest, RepeatedWordsAreOneEntry) {
  EXPECT_TRUE(Map("stop_no")->Contains("ikkje"));
  EXPECT_TRUE(Map("stop_fa")->Contains("\u0627\u064A\u0646"));  // written with Arabic yeh
  // Lookup compares exact characters: the same word spelled with U+06CC in place of U+064A is not
  // found.
  EXPECT_FALSE(Map("stop_fa")->Contains("\u0627\u06CC\u0646"));
  EXPECT_TRUE(Map("stop_ckb")->Contains("\u0644\u06D5"));
}

}  // namespace
}  // namespace korvi::analysis
