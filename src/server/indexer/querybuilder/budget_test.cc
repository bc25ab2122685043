#include "server/indexer/querybuilder/budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"
#include "korvi/search/query/compound_query.h"
#include "server/indexer/querybuilder/internal.h"

namespace vesko::server::indexer::querybuilder {
namespace {

std::string Repeat(const std::string& part, std::size_t n, const std::string& sep = " ") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += sep;
    out += part;
  }
  return out;
}

// Distinct words, so that nothing folds them together.
std::string Words(std::size_t n, const std::string& sep = " ") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += sep;
    out += "w" + std::to_string(i);
  }
  return out;
}

// `n` distinct ideographs, written without spaces.
std::string Ideographs(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) AppendUTF8(out, static_cast<char32_t>(0x4E00 + i));
  return out;
}

TEST(QueryBudget, RefusalsNameTheLimit) {
  struct Case {
    std::string text;
    int position;  // 0: anywhere
    std::string message;
  };
  const std::vector<Case> cases = {
      {std::string(kMaxWordChars + 1, 'b'), 1, "search word has more than 2048 characters"},
      {"a title:" + std::string(5000, 'x'), 9, "search word has more than 2048 characters"},
      {"*" + std::string(kMaxWildcardChars, 'b'), 1, "wildcard term has more than 256 characters"},
      {Repeat("b?", 200, ""), 1, "wildcard term has more than 256 characters"},
      {Words(kMaxQueryTerms + 1), 0, "query has more than 256 terms"},
      {Repeat("*", kMaxQueryTerms + 1), 0, "query has more than 256 terms"},
      {Words(kMaxQueryOrs + 2, " OR "), 0, "query has more than 128 OR operators"},
      {Repeat("a", kMaxQueryOrs + 2, " | "), 0, "query has more than 128 OR operators"},
      {"x " + Repeat("-y", kMaxQueryNegations + 1), 0, "query has more than 64 negations"},
      {"x " + Repeat("NOT y", kMaxQueryNegations + 1), 0, "query has more than 64 negations"},
      {"\"" + Words(kMaxPhraseWords + 1) + "\"", 1, "quoted phrase has more than 512 words"},
      {"\"" + Words(kMaxPhraseWords + 1, "-") + "\"", 1, "quoted phrase has more than 512 words"},
      {Repeat(Repeat("a", 1000, "-"), 2), 0, "query has more than 1024 words"},
      {"x \"" + Repeat("Tea tea", 9) + "\"", 3, "a word stands more than 16 times in a quoted phrase"},
      // Words that become address patterns, together: the third crosses.
      {std::string(kMaxWordChars, 'x') + " " + std::string(kMaxWordChars, 'y') + " z", static_cast<int>(2 * kMaxWordChars + 3),
       "query has more than 4096 characters of unquoted words"},
      {Repeat(std::string(200, 'x'), 20) + " -" + std::string(200, 'y') + " domain:" + std::string(100, 'z') + "*", 0,
       "query has more than 4096 characters of unquoted words"},
      {Repeat("\u0436", 1000, "") + " x " + Repeat("\u0436", 1049, ""), 0,
       "query has more than 2048 characters of unquoted words beyond ASCII"},
  };
  for (const Case& c : cases) {
    auto got = BuildValidated(c.text);
    ASSERT_FALSE(got.has_value()) << c.text.substr(0, 60);
    if (c.position != 0) {
      EXPECT_EQ(got.error().Position, c.position) << c.text.substr(0, 60);
    }
    EXPECT_EQ(got.error().Message, c.message) << c.text.substr(0, 60);
    EXPECT_TRUE(got.error().ToError().Is(ErrInvalidQuery));
  }
}

TEST(QueryBudget, WhatPeopleTypeStillCompiles) {
  const std::vector<std::string> texts = {
      // A pasted paragraph of two hundred words, bare and quoted.
      Words(200),
      "\"" + Words(200) + "\"",
      // At every limit.
      std::string(kMaxWordChars, 'b'),
      "*" + std::string(kMaxWildcardChars - 1, 'b'),
      Words(kMaxQueryTerms),
      Words(kMaxQueryOrs + 1, " OR "),
      "x " + Repeat("-y", kMaxQueryNegations),
      "\"" + Words(kMaxPhraseWords) + "\"",
      "\"" + Repeat("tea", kMaxPhraseRepeats) + "\"",
      Repeat("tea", kMaxPhraseRepeats + 1),
      // Patterns of words together up to their limit; field values without
      // a * are no patterns.
      std::string(kMaxWordChars, 'x') + " " + std::string(kMaxWordChars, 'y'),
      std::string(kMaxWordChars, 'x') + " " + std::string(kMaxWordChars, 'y') + " title:" +
          std::string(kMaxWordChars, 'z') + " \"" + std::string(kMaxWordChars, 'q') + "\"",
      Repeat("\u0436", 1000, "") + " " + Repeat("\u0436", 1048, "") + " " + std::string(2000, 'x'),
      // A url_re: expression has its own byte limit, above the word's.
      "url_re:" + std::string(3000, 'a') + ".*",
      // Ideographs count one word each.
      "\"" + Ideographs(kMaxPhraseWords) + "\"",
  };
  for (const std::string& t : texts) {
    auto got = BuildValidated(t);
    EXPECT_TRUE(got.has_value()) << t.substr(0, 60) << ": " << (got ? "" : got.error().Text());
  }
}

// The ranking boost of several words is a phrase of all of them: it is
// left out where a quoted phrase of those words would be refused.
TEST(QueryBudget, RankingPhraseWithinTheBudget) {
  auto should = [](const std::string& text) {
    auto built = BuildValidated(text);
    EXPECT_TRUE(built.has_value()) << text.substr(0, 60);
    auto boolean = built ? std::dynamic_pointer_cast<q::BooleanQuery>(*built) : nullptr;
    return boolean != nullptr && boolean->Should != nullptr;
  };
  EXPECT_TRUE(should("guitar tabs"));
  // Terms of two and of three words: as many words as a phrase holds, and
  // one more.
  std::string pairs, triples;
  for (std::size_t i = 0; i < kMaxPhraseWords / 2; ++i) pairs += "w" + std::to_string(i) + "-v" + std::to_string(i) + " ";
  for (std::size_t i = 0; i <= kMaxPhraseWords / 3; ++i) {
    triples += "w" + std::to_string(i) + "-v" + std::to_string(i) + "-u" + std::to_string(i) + " ";
  }
  EXPECT_TRUE(should(pairs));
  EXPECT_FALSE(should(triples));
  EXPECT_TRUE(should(Repeat("tea", kMaxPhraseRepeats)));
  EXPECT_FALSE(should(Repeat("tea", kMaxPhraseRepeats + 1)));
}

// A repeated operand is compiled once: "tea tea … tea" searches as many
// documents as "tea", and only its distinct operands are searched.
TEST(QueryBudget, RepeatedOperandsAreCompiledOnce) {
  auto built = BuildValidated(Repeat("tea", 200) + " -cup -cup " + Repeat("tea", 3));
  ASSERT_TRUE(built.has_value());
  auto boolean = std::dynamic_pointer_cast<q::BooleanQuery>(*built);
  ASSERT_NE(boolean, nullptr);
  ASSERT_NE(boolean->Must, nullptr);
  EXPECT_EQ(boolean->Must->Conjuncts.size(), 1u);
  ASSERT_NE(boolean->MustNot, nullptr);
  EXPECT_EQ(boolean->MustNot->Disjuncts.size(), 1u);
  auto any = BuildValidated("(tea | cup | tea | cup) kettle");
  ASSERT_TRUE(any.has_value());
  auto outer = std::dynamic_pointer_cast<q::BooleanQuery>(*any);
  ASSERT_NE(outer, nullptr);
  // The bare word beside the group makes the AND one whose clauses each
  // index weighs; the group is its first clause.
  q::QueryPtr first = outer->Must->Conjuncts.at(0);
  if (auto words = std::dynamic_pointer_cast<wordsConjunctionQuery>(first)) first = words->clauses().at(0).query;
  auto inner = std::dynamic_pointer_cast<q::DisjunctionQuery>(first);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->Disjuncts.size(), 2u);
}

TEST(QueryBudget, CostlyQueries) {
  for (const std::string& ordinary : {std::string("charlie commonword"), std::string(kCostlyPatternChars, 'b'),
                                      Words(kCostlyTerms, " OR "), "title:" + std::string(1000, 'b'),
                                      "\"" + std::string(1000, 'b') + "\""}) {
    EXPECT_FALSE(IsCostlyQuery(ordinary)) << ordinary.substr(0, 60);
  }
  for (const std::string& costly : {std::string(kCostlyPatternChars + 1, 'b'), Words(kCostlyTerms + 1),
                                    "url:" + std::string(kCostlyPatternChars, 'b') + "*", std::string("url_re:tea")}) {
    EXPECT_TRUE(IsCostlyQuery(costly)) << costly.substr(0, 60);
  }
}

TEST(QueryBudget, CountWords) {
  EXPECT_EQ(countWords(""), 0u);
  EXPECT_EQ(countWords("guitar tabs"), 2u);
  EXPECT_EQ(countWords("don't stop-me now!"), 5u);
  EXPECT_EQ(countWords("***"), 0u);
  EXPECT_EQ(countWords("\xe4\xb8\xad\xe6\x96\x87" "abc"), 3u);  // two ideographs, one word
  EXPECT_EQ(countWords("\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 1.5"), 3u);
}

TEST(QueryBudget, SortDirectives) {
  const std::string within = Repeat("sort:date", kMaxSortDirectives) + " x";
  EXPECT_FALSE(CheckSortDirectives(ParseSearch(within)).has_value());
  const std::string over = "x " + Repeat("sort:date", kMaxSortDirectives + 1);
  auto err = CheckSortDirectives(ParseSearch(over));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message, "query has more than 16 sort directives");
  EXPECT_EQ(err->Position, 3 + 10 * static_cast<int>(kMaxSortDirectives));
}

TEST(QueryBudget, HistoryFilter) {
  EXPECT_FALSE(CheckHistoryFilter(std::string(kMaxFilterChars, 'b')).has_value());
  auto err = CheckHistoryFilter(std::string(kMaxFilterChars + 1, 'b'));
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(ErrInvalidQuery));
  EXPECT_EQ(err->text(), "filter has more than 2048 characters");
}

}  // namespace
}  // namespace vesko::server::indexer::querybuilder
