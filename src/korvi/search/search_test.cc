/*
 * Covers the helpers that the searchers share: edit distance, explanation trees, the limit on term
 * searchers, cost reporting, synonym map merging and field sets. Most tests build their own small
 * inputs and compare exact results, including error texts and pointer identity. The edit distance
 * is also checked against the index's own automaton over random byte strings, since both must
 * accept the same terms. Within a test the steps often build on each other, as in the merge test,
 * where one sum grows from step to step.
 */
#include "korvi/search/search.h"

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "korvi/search/explanation.h"
#include "tormel/levenshtein/levenshtein.h"

namespace korvi::search {
namespace {

// When exceeded is set, the distance reported is max itself, not the true one: "kitten" and
// "sitting" are 3 apart, so max 3 gives 3 and not exceeded, while max 2 gives 2 and exceeded.
// Swapped letters count as two edits, so "ab" and "ba" are 2 apart.
TEST(Levenshtein, DistanceWithEarlyStop) {
  struct Case {
    std::string a, b;
    int max;
    int want;
    bool exceeded;
  };
  // One buffer serves all rows, so values left by a longer pair must not leak into the next
  // result.
  std::vector<int> buffer;
  for (const auto& c : {Case{"abc", "abd", 1, 1, false}, Case{"abc", "xyz", 1, 1, true}, Case{"", "ab", 5, 2, false},
                        Case{"a", "abcd", 2, 2, true}, Case{"kitten", "sitting", 3, 3, false},
                        Case{"kitten", "sitting", 2, 2, true}, Case{"same", "same", 0, 0, false},
                        Case{"ab", "ba", 2, 2, false},
                        // Characters, not bytes.
                        Case{"\xc3\xa9", "e", 2, 1, false}, Case{"don\xe2\x80\x99t", "doqnat", 2, 2, false},
                        Case{"\xc3\xa9\xc3\xa9\xc3\xa9", "e", 1, 1, true}, Case{"\xe2\x80\x99", "'", 1, 1, false},
                        Case{"na\xc3\xafve", "naive", 1, 1, false}, Case{"\xf0\x9f\x8d\x8e", "", 1, 1, false},
                        // A byte that begins no valid sequence is a character
                        // of its own, unequal to any other and to U+FFFD.
                        Case{"a\xff", "a\xc3\xbf", 1, 1, false}, Case{"a\xff", "a\xef\xbf\xbd", 1, 1, false},
                        Case{"a\xff", "a\xfe", 1, 1, false}, Case{"\xfe" "bad", "\xfe" "bad", 1, 0, false},
                        Case{"e", "\xfe" "bad", 1, 1, true}, Case{"caf\xc3", "caf\xc3\xa9", 1, 1, false},
                        Case{"x\xe2\x82", "x\xe2\x82\xac", 2, 2, false}}) {
    const auto r = LevenshteinDistanceMaxReuseSlice(c.a, c.b, c.max, buffer);
    EXPECT_EQ(r.distance, c.want) << c.a << " " << c.b;
    EXPECT_EQ(r.exceeded, c.exceeded) << c.a << " " << c.b;
  }
  // The row buffer is reused once large enough.
  buffer.reserve(64);
  // Taken after the reserve, which may itself move the storage. From here on the pointer changes
  // only if the call reallocates.
  const int* data = buffer.data();
  LevenshteinDistanceMaxReuseSlice("abcdef", "abcdeg", 2, buffer);
  EXPECT_EQ(buffer.data(), data);
}

// The distance of two terms and the index's fuzzy automaton read text the
// same way, invalid bytes included: over random byte strings they agree on
// every pair (the automaton built without transpositions, which the direct
// distance does not count).
TEST(Levenshtein, AgreesWithTheIndexAutomatonOnAnyBytes) {
  // Single bytes, valid or not where they stand, and whole characters of
  // two, three and four bytes.
  const std::vector<std::string> pieces = {"a", "b", "\x80", "\xbf", "\xc3", "\xa9", "\xe2", "\x82", "\xac",
                                           "\xed", "\xa0", "\xf0", "\x9f", "\x98", "\xfe", "\xff", "\xc0",
                                           "\xe0", "\xc3\xa9", "\xe2\x82\xac", "\xe2\x80\x99",
                                           "\xf0\x9f\x98\x80"};
  // The fixed seed makes every run draw the same strings. Terms and queries share this generator,
  // so an added or reordered draw changes all that follow.
  std::mt19937 rng(11);
  auto random = [&](std::size_t max_pieces) {
    std::string out;
    // Draws 0 to max_pieces pieces, so the empty string occurs too. Pieces are joined blindly:
    // "\xc3" followed by "\xa9" forms a valid character, while either alone stays an invalid byte.
    for (std::size_t n = rng() % (max_pieces + 1); n > 0; --n) out += pieces[rng() % pieces.size()];
    return out;
  };
  std::vector<std::string> terms;
  for (int i = 0; i < 200; ++i) terms.push_back(random(7));
  std::vector<int> buffer;
  for (const int max : {1, 2}) {
    const auto builder = tormel::levenshtein::LevenshteinAutomatonBuilder::New(static_cast<std::uint8_t>(max), false);
    ASSERT_TRUE(builder.has_value());
    for (int round = 0; round < 100; ++round) {
      const std::string query = random(5);
      auto dfa = builder->BuildDfa(query, static_cast<std::uint8_t>(max));
      ASSERT_TRUE(dfa.has_value());
      for (const auto& term : terms) {
        const auto direct = LevenshteinDistanceMaxReuseSlice(query, term, max, buffer);
        const auto [match, distance] = dfa->MatchAndDistance(term);
        // The flag has to be tested: a pair beyond the limit reports max as its distance, so the
        // comparison alone would accept it.
        const bool within = !direct.exceeded && direct.distance <= max;
        ASSERT_EQ(match, within) << vesko::Quote(query) << " ~ " << vesko::Quote(term);
        if (match) {
          ASSERT_EQ(distance, direct.distance) << vesko::Quote(query) << " ~ " << vesko::Quote(term);
        }
      }
    }
  }
}

// Checks results by pointer, because MergeWith may hand back one of its arguments instead of a new
// node. The value of the sum is followed through the steps: 3, 6, 10, 12.
TEST(Explanation, MergeWith) {
  auto one = NewExplanation(1, "one");
  auto two = NewExplanation(2, "two");
  EXPECT_EQ(Explanation::MergeWith(nullptr, one), one);
  EXPECT_EQ(Explanation::MergeWith(one, nullptr), one);
  // Merging a node with itself gives the node back rather than a sum that counts it twice.
  EXPECT_EQ(Explanation::MergeWith(one, one), one);

  auto sum = Explanation::MergeWith(one, two);
  EXPECT_EQ(sum->Message, kMergedExplanationMessage);
  EXPECT_DOUBLE_EQ(sum->Value, 3);
  ASSERT_EQ(sum->Children.size(), 2u);
  EXPECT_EQ(sum->Children[0], one);

  auto three = NewExplanation(3, "three");
  // A receiver that is already a sum is extended in place: 3 + 3 = 6 with three direct children,
  // not a new sum around the old one.
  auto again = Explanation::MergeWith(sum, three);
  EXPECT_EQ(again, sum);
  EXPECT_DOUBLE_EQ(sum->Value, 6);
  EXPECT_EQ(sum->Children.size(), 3u);

  // Plain receiver into a merged sum: the sum is returned with it appended.
  auto four = NewExplanation(4, "four");
  auto r = Explanation::MergeWith(four, sum);
  EXPECT_EQ(r, sum);
  EXPECT_DOUBLE_EQ(sum->Value, 10);
  EXPECT_EQ(sum->Children.back(), four);

  // Two sums: children joined into the receiver.
  auto other = Explanation::MergeWith(NewExplanation(1, "a"), NewExplanation(1, "b"));
  auto both = Explanation::MergeWith(sum, other);
  EXPECT_EQ(both, sum);
  // The other sum's two children are taken over one by one, giving 10 + 2 = 12 and 4 + 2 = 6
  // children. Nesting it as a single child would give 5.
  EXPECT_DOUBLE_EQ(sum->Value, 12);
  EXPECT_EQ(sum->Children.size(), 6u);
}

// Pins the exact text: keys in alphabetical order, a whole value written as 1.0, a null child kept
// as null, the invalid byte replaced by U+FFFD, and partial_match absent from the leaf, where it
// was not set.
TEST(Explanation, StringIsIndentedJSON) {
  auto e = NewExplanation(1.5, "top \xff", {NewExplanation(1, "leaf"), nullptr});
  e->PartialMatch = true;
  EXPECT_EQ(e->String(),
            "{\n  \"children\": [\n    {\n      \"message\": \"leaf\",\n      \"value\": 1.0\n    },\n    null\n  ],\n"
            "  \"message\": \"top \xEF\xBF\xBD\",\n  \"partial_match\": true,\n  \"value\": 1.5\n}");
  EXPECT_GT(e->Size(), sizeof(Explanation));
}

// A missing, zero or negative maximum means no limit, and then no counter is created. With a
// maximum of 2, two calls succeed and the third fails with "3 > korviMaxTerms, which is set to 2".
TEST(TermSearcherLimit, CountsAgainstLimit) {
  struct Case {
    std::optional<std::int64_t> max;
    int ok_calls;  // -1: unlimited
  };
  for (const auto& c : {Case{2, 2}, Case{0, -1}, Case{-3, -1}, Case{std::nullopt, -1}, Case{1, 1}}) {
    korvi::SearchContext base;
    base.max_term_searchers = c.max;
    const korvi::SearchContext ctx = ContextWithTermSearchersCounter(base);
    EXPECT_EQ(ctx.term_searchers_counter != nullptr, c.ok_calls >= 0);
    // Unlimited rows have no count to reach, so ten calls stand in for any number.
    const int calls = c.ok_calls >= 0 ? c.ok_calls : 10;
    for (int i = 0; i < calls; ++i) EXPECT_TRUE(RecordTermSearcher(&ctx).has_value());
    if (c.ok_calls >= 0) {
      auto st = RecordTermSearcher(&ctx);
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), fmt::format("TooManyTermSearchers [{} > korviMaxTerms, which is set to {}]",
                                               c.ok_calls + 1, *c.max));
    }
  }
  EXPECT_TRUE(RecordTermSearcher(nullptr).has_value());
}

// Four calls leave two records: the one made before the callback is set and the one with a null
// context report nothing.
TEST(SearchCost, ReportsUnderTheContextQueryType) {
  std::vector<std::tuple<int, int, std::uint64_t>> calls;
  korvi::SearchContext ctx;
  RecordSearchCost(&ctx, korvi::SearchIncrementalCostCallbackMsg::kAdd, 5);  // no callback: nothing
  ctx.search_incremental_cost = [&](korvi::SearchIncrementalCostCallbackMsg m, korvi::SearchQueryType t,
                                    std::uint64_t b) { calls.emplace_back(int(m), int(t), b); };
  RecordSearchCost(&ctx, korvi::SearchIncrementalCostCallbackMsg::kAdd, 10);
  ctx.query_type = korvi::SearchQueryType::kNumeric;
  RecordSearchCost(&ctx, korvi::SearchIncrementalCostCallbackMsg::kDone, 0);
  RecordSearchCost(nullptr, korvi::SearchIncrementalCostCallbackMsg::kAbort, 1);
  // The casts pin the numeric values of the enums as well: kAdd is 1, kDone and kNumeric are both
  // 4, and a context whose query type was never set reports 8.
  EXPECT_EQ(calls, (std::vector<std::tuple<int, int, std::uint64_t>>{{1, 8, 10}, {4, 4, 0}}));
}

TEST(FieldTermSynonymMap, MergeAppendsKeepingDuplicates) {
  korvi::FieldTermSynonymMap a{{"f", {{"car", {"auto"}}}}};
  korvi::FieldTermSynonymMap b{{"f", {{"car", {"auto", "vehicle"}}, {"big", {"large"}}}}, {"g", {}}};
  // Merges into the first map. "auto" stands in both lists for "car" and so appears twice
  // afterwards.
  MergeFieldTermSynonymMaps(a, b);
  EXPECT_EQ(a["f"]["car"], (std::vector<std::string>{"auto", "auto", "vehicle"}));
  EXPECT_EQ(a["f"]["big"], (std::vector<std::string>{"large"}));
  // Asked with contains, since operator[] would create the missing key and hide the failure. A
  // field with no terms is still carried over.
  EXPECT_TRUE(a.contains("g"));
}

// Three additions leave a size of 2, because the repeated "_id" counts once.
TEST(FieldSet, IDAndAll) {
  FieldSet s;
  EXPECT_FALSE(s.HasID());
  s.AddField("_id");
  s.AddField("_all");
  s.AddField("_id");
  EXPECT_TRUE(s.HasID());
  EXPECT_TRUE(s.HasAll());
  EXPECT_EQ(s.size(), 2u);
}

}  // namespace
}  // namespace korvi::search
