/*
 * Checks the disjunction against small in-memory lists of ids whose right answer is known or can
 * be computed naively. Most tests loop over kForms and call the list and heap builders directly,
 * so both forms face the same input whatever the number of children. Two tests go through
 * NewDisjunctionSearcher instead, to cover the choice of form and the query norm. Drive supplies
 * the search context and hit pool, and ListStats records what happened to a child after the
 * disjunction has taken ownership of it.
 */
#include "korvi/search/searcher/disjunction_searcher.h"

#include <map>
#include <memory>
#include <random>
#include <set>
#include <typeinfo>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvi/search/searcher/disjunction_test_support.h"

namespace korvi::search::searcher {
namespace {

using testing::Drive;
using testing::EmptyReader;
using testing::List;
using testing::ListSearcher;
using testing::ListStats;
using ::testing::ElementsAreArray;

using Builder = vesko::Result<std::unique_ptr<Searcher>> (*)(const korvi::SearchContext*, korvi::IndexReader&,
                                                             std::vector<std::unique_ptr<Searcher>>, double,
                                                             const SearcherOptions&, bool);

// A builder with the label that shows up in failure messages. The two factories share one
// signature, so a test body can be written once for both.
struct Form {
  const char* name;
  Builder build;
};
const Form kForms[] = {{"list", &NewDisjunctionSliceSearcher}, {"heap", &NewDisjunctionHeapSearcher}};

// Child i yields lists[i], and its position in the result is the position a score breakdown
// reports. Children without an entry in scores get 1.0.
std::vector<std::unique_ptr<Searcher>> DisjunctionLists(const std::vector<std::vector<std::uint64_t>>& lists,
                                             const std::vector<double>& scores = {}) {
  std::vector<std::unique_ptr<Searcher>> rv;
  for (std::size_t i = 0; i < lists.size(); ++i) rv.push_back(List(lists[i], i < scores.size() ? scores[i] : 1.0));
  return rv;
}

TEST(DisjunctionSearcherTest, YieldsDocumentsMatchedByAtLeastMinChildren) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint64_t>> children;
    double min;
    std::vector<std::uint64_t> want;
  };
  // In the "min 2" row, 4 is in all three lists, 5 in the first and third, and 6 in the second and
  // third, while 1 and 2 occur once and drop out. Raising min to 3 leaves just 4.
  const std::vector<Case> cases = {
      {"union", {{1, 4}, {2, 4, 6}, {3}}, 0, {1, 2, 3, 4, 6}},
      {"min 1", {{1, 4}, {2, 4, 6}, {3}}, 1, {1, 2, 3, 4, 6}},
      {"min 1.7 acts as 1", {{1, 4}, {2, 4, 6}, {3}}, 1.7, {1, 2, 3, 4, 6}},
      {"min 2", {{1, 4, 5}, {2, 4, 6}, {4, 5, 6}}, 2, {4, 5, 6}},
      {"min 3", {{1, 4, 5}, {2, 4, 6}, {4, 5, 6}}, 3, {4}},
      {"min above children", {{1, 4}, {4}}, 3, {}},
      {"all empty", {{}, {}}, 0, {}},
      {"one child", {{5, 9}}, 0, {5, 9}},
  };
  for (const auto& form : kForms) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(form.name) + ": " + c.name);
      Drive drive;
      auto s = form.build(nullptr, EmptyReader(), DisjunctionLists(c.children), c.min, SearcherOptions{}, true);
      ASSERT_TRUE(s) << s.error().text();
      auto ids = drive.Ids(**s);
      ASSERT_TRUE(ids) << ids.error().text();
      EXPECT_THAT(*ids, ElementsAreArray(c.want));
      // Min reports the truncated value, 1 for 1.7, and is not capped by the number of children:
      // the row with min 3 over two children still reports 3.
      EXPECT_EQ((*s)->Min(), static_cast<int>(c.min));
    }
  }
}

TEST(DisjunctionSearcherTest, ScoresAreCoordinatedByTheShareOfMatchingChildren) {
  for (const auto& form : kForms) {
    SCOPED_TRACE(form.name);
    Drive drive;
    auto s = form.build(nullptr, EmptyReader(), DisjunctionLists({{1, 2}, {2}, {2, 3}}, {1.0, 2.0, 4.0}), 0,
                        SearcherOptions{}, true);
    ASSERT_TRUE(s);
    auto hits = drive.All(**s);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 3u);
    // Document 1 matches only the first child: 1.0 * 1/3. Document 2 matches all three: (1 + 2 +
    // 4) * 3/3 = 7. Document 3 matches only the last: 4.0 * 1/3.
    EXPECT_DOUBLE_EQ((*hits)[0].score, 1.0 / 3.0);
    EXPECT_DOUBLE_EQ((*hits)[1].score, 7.0);
    EXPECT_DOUBLE_EQ((*hits)[2].score, 4.0 / 3.0);
  }
}

TEST(DisjunctionSearcherTest, ListAndHeapFormsAgreeOnRandomChildren) {
  // The fixed seed makes every run build the same children, so a reported round number can be
  // reproduced.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 40; ++round) {
    // Gives 1 to 14 children, on both sides of the default threshold, though each form is built
    // directly for every count.
    const int n = 1 + static_cast<int>(rng() % 14);
    std::vector<std::vector<std::uint64_t>> lists(n);
    std::vector<double> scores(n);
    for (int i = 0; i < n; ++i) {
      // The set sorts the ids and removes duplicates, as a child must yield increasing ids. A list
      // may therefore be shorter than len, and it is empty when len is 0.
      std::set<std::uint64_t> ids;
      const int len = static_cast<int>(rng() % 30);
      for (int k = 0; k < len; ++k) ids.insert(rng() % 60);
      lists[i].assign(ids.begin(), ids.end());
      scores[i] = 1.0 + static_cast<double>(rng() % 5);
    }
    // Runs from 0 to 3, so it can exceed the number of children, in which case no document is
    // expected.
    const double min = static_cast<double>(rng() % 4);
    // Naive answer.
    std::map<std::uint64_t, std::pair<int, double>> counts;
    for (int i = 0; i < n; ++i) {
      for (auto id : lists[i]) {
        counts[id].first++;
        counts[id].second += scores[i];
      }
    }
    std::vector<std::uint64_t> want;
    for (const auto& [id, c] : counts) {
      // counts holds only ids that occur in some list, so a min of 0 selects the plain union. The
      // map iterates in key order, which gives want the increasing order the searchers must
      // follow.
      if (c.first >= static_cast<int>(min)) want.push_back(id);
    }
    for (const auto& form : kForms) {
      Drive drive;
      auto s = form.build(nullptr, EmptyReader(), DisjunctionLists(lists, scores), min, SearcherOptions{}, true);
      ASSERT_TRUE(s);
      auto hits = drive.All(**s);
      ASSERT_TRUE(hits);
      std::vector<std::uint64_t> ids;
      for (const auto& h : *hits) {
        ids.push_back(h.id);
        // An unexpected id would be inserted here with a zero count, but want is already built, so
        // the comparison of ids below still fails.
        const auto& c = counts[h.id];
        // The sum is a double, so this is not an integer division. The tolerance allows for the
        // forms adding the scores in a different order.
        EXPECT_NEAR(h.score, c.second * c.first / n, 1e-9);
      }
      EXPECT_THAT(ids, ElementsAreArray(want)) << form.name << " round " << round;
    }
  }
}

TEST(DisjunctionSearcherTest, TheFormFollowsTheNumberOfChildren) {
  // Ten children use the list form, eleven the heap form; both give the
  // same documents in the same order.
  for (int n : {10, 11}) {
    std::vector<std::vector<std::uint64_t>> lists;
    // Each child has a low id and a high id of its own plus the shared 50, giving 2n + 1 distinct
    // documents: 21 for ten children, 23 for eleven. The n low ids come first, so 50 is at index
    // n.
    for (int i = 0; i < n; ++i) lists.push_back({static_cast<std::uint64_t>(i), 50, 100 + static_cast<std::uint64_t>(i)});
    Drive drive;
    auto s = NewDisjunctionSearcher(nullptr, EmptyReader(), DisjunctionLists(lists), 0, SearcherOptions{});
    ASSERT_TRUE(s);
    const std::string type = typeid(**s).name();
    // typeid of the dereferenced pointer names the concrete class. The check relies on the
    // compiler keeping the class name inside name(), a format the standard leaves to the
    // implementation.
    EXPECT_EQ(type.find("Heap") != std::string::npos, n > DisjunctionHeapThreshold) << type;
    auto ids = drive.Ids(**s);
    ASSERT_TRUE(ids);
    ASSERT_EQ(ids->size(), static_cast<std::size_t>(2 * n + 1));
    EXPECT_EQ((*ids)[n], 50u);
  }
}

TEST(DisjunctionSearcherTest, AdvanceNeverMovesAChildBack) {
  for (const auto& form : kForms) {
    SCOPED_TRACE(form.name);
    std::vector<std::shared_ptr<ListStats>> stats;
    std::vector<std::unique_ptr<Searcher>> children;
    for (const auto& ids : std::vector<std::vector<std::uint64_t>>{{1, 5, 9}, {2, 6}, {3, 20}}) {
      // The statistics are shared with the child, so they can still be read once the child has
      // been moved into the disjunction.
      stats.push_back(std::make_shared<ListStats>());
      children.push_back(std::make_unique<ListSearcher>(ids, 1.0, 1.0, stats.back()));
    }
    Drive drive;
    auto s = form.build(nullptr, EmptyReader(), std::move(children), 0, SearcherOptions{}, true);
    ASSERT_TRUE(s);
    // Pairs of target and expected id. Targets 0 and 1 lie behind the current position and must
    // give the next unreturned document, not an earlier one: after 5, a target of 0 yields 6, and
    // after 9, a target of 1 yields 20.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> steps = {{4, 5}, {0, 6}, {7, 9}, {1, 20}};
    for (auto [target, want] : steps) {
      auto hit = (*s)->Advance(drive.ctx, korvi::IndexInternalID(target));
      ASSERT_TRUE(hit);
      ASSERT_NE(*hit, nullptr) << target;
      EXPECT_EQ((*hit)->IndexInternalID.Value(), want) << target;
      // The hit belongs to the caller once returned, so the test gives it back to the pool.
      drive.pool.Put(*hit);
    }
    // 20 was the last document, so a further call reports the end with null and no error, even for
    // a target already passed.
    auto end = (*s)->Advance(drive.ctx, korvi::IndexInternalID(3));
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, nullptr);
    for (const auto& st : stats) EXPECT_FALSE(st->moved_back);
  }
}

TEST(DisjunctionSearcherTest, ScoreBreakdownUsesTheCallersPositions) {
  korvi::SearchContext ctx;
  ctx.include_score_breakdown = true;
  for (const auto& form : kForms) {
    SCOPED_TRACE(form.name);
    Drive drive;
    // The list form sorts by size: the largest child (position 0) ends last.
    auto s = form.build(&ctx, EmptyReader(), DisjunctionLists({{1, 2, 3, 4}, {2}, {2, 3}}, {1.0, 2.0, 4.0}), 0,
                        SearcherOptions{}, true);
    ASSERT_TRUE(s);
    // Document 2 is in all three lists, so the breakdown must hold one entry for each child. The
    // match ignores order because the forms may visit the children differently.
    auto hit = (*s)->Advance(drive.ctx, korvi::IndexInternalID(2));
    ASSERT_TRUE(hit);
    ASSERT_NE(*hit, nullptr);
    EXPECT_THAT((*hit)->ScoreBreakdown, ::testing::UnorderedElementsAre(::testing::Pair(0, 1.0),
                                                                         ::testing::Pair(1, 2.0),
                                                                         ::testing::Pair(2, 4.0)));
  }
}

TEST(DisjunctionSearcherTest, ClauseLimitAppliesOnlyWhenSet) {
  // MaxClauseCount is shared by the whole process, so its value is put back at the end for the
  // tests that follow.
  const int saved = MaxClauseCount;
  for (const auto& form : kForms) {
    SCOPED_TRACE(form.name);
    // Needed in each round, since the previous form leaves the limit at 2. At 0 the limit is off
    // even though the flag is true.
    MaxClauseCount = 0;
    auto unlimited = form.build(nullptr, EmptyReader(), DisjunctionLists({{1}, {2}, {3}}), 0, SearcherOptions{}, true);
    EXPECT_TRUE(unlimited);
    MaxClauseCount = 2;
    auto refused = form.build(nullptr, EmptyReader(), DisjunctionLists({{1}, {2}, {3}}), 0, SearcherOptions{}, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "TooManyClauses over field: `` [3 > maxClauseCount, which is set to 2]");
    // Three children again exceed the limit of 2, but a false flag skips the check.
    auto no_flag = form.build(nullptr, EmptyReader(), DisjunctionLists({{1}, {2}, {3}}), 0, SearcherOptions{}, false);
    EXPECT_TRUE(no_flag);
  }
  MaxClauseCount = saved;
}

TEST(DisjunctionSearcherTest, AllZeroWeightsLeaveTheChildrenUnnormalised) {
  auto stats = std::make_shared<ListStats>();
  std::vector<std::unique_ptr<Searcher>> children;
  children.push_back(std::make_unique<ListSearcher>(std::vector<std::uint64_t>{1}, 1.0, 0.0, stats));
  children.push_back(std::make_unique<ListSearcher>(std::vector<std::uint64_t>{2}, 1.0, 0.0));
  auto s = NewDisjunctionSearcher(nullptr, EmptyReader(), std::move(children), 0, SearcherOptions{});
  ASSERT_TRUE(s);
  // The zero weights sum to 0, for which 1/sqrt would be infinite. The child must have been handed
  // the fallback norm of 1 during construction, before any hit is requested.
  EXPECT_DOUBLE_EQ(stats->norm, 1.0);
}

}  // namespace
}  // namespace korvi::search::searcher
