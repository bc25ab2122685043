/*
 * Tests the multi-term factories and the I/O statistics hook against a small in-memory reference
 * index. The index holds one document per term, so the number of hits shows how many terms were
 * searched. The tests cover boosts from edit distances, the clause limit with and without scoring,
 * and folding that the index cannot complete. The clause limit is a global, so tests change it
 * only through a guard object.
 */
#include "korvi/search/searcher/multi_term_searcher.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvi/search/searcher/disjunction_searcher.h"
#include "korvi/search/searcher/expansion_test_support.h"
#include "korvi/testing/reference_index.h"

namespace korvi::search::searcher {
namespace {

using testsupport::Drain;
using testsupport::Ids;

// Document "d<term>" holds only its term, so all terms have equal
// statistics and score ratios are boost ratios.
std::unique_ptr<korvi::IndexReader> OneTermDocs(const std::vector<std::string>& terms, bool optimizable = false) {
  korvi::testing::ReferenceCapabilities caps;
  caps.optimizable = optimizable;
  korvi::testing::ReferenceIndex index(caps);
  for (const auto& t : terms) index.AddDocument("d" + t).AddTokens("f", {t});
  return index.Reader();
}

// Sets the global clause limit for one scope and puts the old value back on exit, also when a
// failed ASSERT returns early. Without that, later tests would run under the changed limit.
class ClauseLimit {
 public:
  explicit ClauseLimit(int n) : saved_(MaxClauseCount) { MaxClauseCount = n; }
  ~ClauseLimit() { MaxClauseCount = saved_; }

 private:
  int saved_;
};

TEST(MultiTermSearcherTest, EmptyListMatchesNothing) {
  auto reader = OneTermDocs({"a"});
  auto s = NewMultiTermSearcher(nullptr, *reader, {}, "f", 1, SearcherOptions{}, true);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(Drain(**s, *reader).empty());
}

TEST(MultiTermSearcherTest, BoostedByEditDistance) {
  auto reader = OneTermDocs({"a", "b", "c"});
  const std::vector<std::string> terms = {"a", "b", "c"};
  const std::vector<std::uint8_t> distances = {0, 1, 2};
  auto s = NewMultiTermSearcherBoosted(nullptr, *reader, terms, "f", 3, distances, SearcherOptions{}, true);
  ASSERT_TRUE(s) << s.error().text();
  std::map<std::string, double> score;
  for (const auto& h : Drain(**s, *reader)) score[h.id] = h.score;
  ASSERT_EQ(score.size(), 3u);
  // Only ratios are compared, so the test does not depend on the absolute scores. Boost 3 becomes
  // 3, 1.5 and 1 for a, b and c, which gives b/a = 1/2 and c/a = 1/3.
  EXPECT_NEAR(score["db"] / score["da"], 1.0 / 2, 1e-9);
  EXPECT_NEAR(score["dc"] / score["da"], 1.0 / 3, 1e-9);

  auto mismatch = NewMultiTermSearcherBoosted(nullptr, *reader, terms, "f", 3, std::vector<std::uint8_t>{0},
                                              SearcherOptions{}, true);
  EXPECT_FALSE(mismatch);
}

TEST(MultiTermSearcherTest, ClauseLimit) {
  const std::vector<std::string> terms = {"a", "b", "c", "d", "e"};
  auto reader = OneTermDocs(terms, /*optimizable=*/true);
  SearcherOptions scored;
  SearcherOptions unscored;
  unscored.Score = "none";
  struct Case {
    int max_clauses;
    std::size_t n;
    SearcherOptions options;
    bool limit;
    std::string error;  // empty: all n documents found
  } cases[] = {
      {0, 5, scored, true, ""},
      {2, 3, scored, true, "TooManyClauses over field: `f` [3 > maxClauseCount, which is set to 2]"},
      {2, 3, scored, false, ""},
      {2, 2, unscored, true, ""},
      {2, 2, scored, true, ""},
  };
  for (const auto& c : cases) {
    ClauseLimit limit(c.max_clauses);
    std::span<const std::string> list(terms.data(), c.n);
    // Both factories share the same limit handling, so text and byte terms must give the same
    // outcome.
    for (bool bytes : {false, true}) {
      auto s = bytes ? NewMultiTermSearcherBytes(nullptr, *reader, list, "f", 1, c.options, c.limit)
                     : NewMultiTermSearcher(nullptr, *reader, list, "f", 1, c.options, c.limit);
      if (!c.error.empty()) {
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().text(), c.error);
        continue;
      }
      ASSERT_TRUE(s) << s.error().text();
      EXPECT_EQ(Drain(**s, *reader).size(), c.n) << c.max_clauses << " " << c.n;
    }
  }
}

// Without scores, too many terms are folded by the index batch by batch;
// an index that cannot fold (or cannot fold a fold again, as the reference
// index) fails.
TEST(MultiTermSearcherTest, FoldFailsWhenIndexCannotFold) {
  ClauseLimit limit(2);
  const std::vector<std::string> terms = {"a", "b", "c"};
  SearcherOptions unscored;
  unscored.Score = "none";
  // Without folding support the first batch {a, b} already fails. With it, that batch folds, but
  // the second round {c} plus the fold is refused, so both runs end in the same error.
  for (bool optimizable : {false, true}) {
    auto reader = OneTermDocs(terms, optimizable);
    auto s = NewMultiTermSearcher(nullptr, *reader, terms, "f", 1, unscored, true);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "unable to optimize");
  }
}

TEST(ReportIOStatsTest, OnlyWithCallback) {
  // The first two calls pass if they simply return: one has no context, the other has a context
  // with no callback set.
  ReportIOStats(nullptr, 5);
  korvi::SearchContext without;
  ReportIOStats(&without, 5);
  std::uint64_t got = 0;
  korvi::SearchContext with;
  with.search_io_stats = [&](std::uint64_t b) { got += b; };
  ReportIOStats(&with, 5);
  EXPECT_EQ(got, 5u);
}

}  // namespace
}  // namespace korvi::search::searcher
