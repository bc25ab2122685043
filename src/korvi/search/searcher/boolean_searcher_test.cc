/*
 * Runs the searcher that NewBooleanSearcher builds over in-memory id lists, so each expected hit
 * and score can be worked out by hand. Child wraps a list as a ListSearcher, and the tests pass
 * such children as the must, should and must-not clauses, in that order. The first test compares
 * whole result lists, the second mixes Next with Advance, and the third checks weights, norms and
 * closing. ListStats objects are shared between a test and its children, so what happened to a
 * child can be read after ownership has moved into the searcher.
 */
#include "korvi/search/searcher/boolean_searcher.h"

#include <memory>
#include <optional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvi/search/searcher/disjunction_test_support.h"

namespace korvi::search::searcher {
namespace {

using testing::Drive;
using testing::EmptyReader;
using testing::ListSearcher;
using testing::ListStats;

using BoolIds = std::vector<std::uint64_t>;

// An absent id list gives a null child, meaning the clause is not there at all; an empty list
// gives a real child with no hits. The two differ: an empty must clause ends the search, while an
// absent one lets the should clause match alone.
std::unique_ptr<Searcher> Child(const std::optional<BoolIds>& ids, double score, int min = 0,
                                std::shared_ptr<ListStats> stats = std::make_shared<ListStats>()) {
  if (!ids) return nullptr;
  auto s = std::make_unique<ListSearcher>(*ids, score, 1.0, std::move(stats));
  s->SetMin(min);
  return s;
}

TEST(BooleanSearcherTest, CombinesMustShouldAndMustNot) {
  struct Case {
    const char* name;
    std::optional<BoolIds> must;
    std::optional<BoolIds> should;
    int should_min;
    std::optional<BoolIds> must_not;
    std::vector<std::pair<std::uint64_t, double>> want;  // id, score (must 1, should 2)
  };
  // With should_min 1, must {1, 2, 3, 6} and should {0, 2, 5, 6} share 2 and 6, each scoring 1 + 2
  // = 3. With should_min 0 the must clause alone decides the hits: 2 scores 3, 1 and 3 stay at 1,
  // and 5 is no hit.
  const std::vector<Case> cases = {
      {"must only", BoolIds{1, 2, 3}, std::nullopt, 0, std::nullopt, {{1, 1}, {2, 1}, {3, 1}}},
      {"should only", std::nullopt, BoolIds{2, 4}, 0, std::nullopt, {{2, 2}, {4, 2}}},
      {"should min 0 adds score", BoolIds{1, 2, 3}, BoolIds{2, 5}, 0, std::nullopt, {{1, 1}, {2, 3}, {3, 1}}},
      {"should min 1 is required", BoolIds{1, 2, 3, 6}, BoolIds{0, 2, 5, 6}, 1, std::nullopt, {{2, 3}, {6, 3}}},
      {"must not removes", BoolIds{1, 2, 3, 4}, std::nullopt, 0, BoolIds{0, 2, 4, 9}, {{1, 1}, {3, 1}}},
      {"must not beyond removes nothing", BoolIds{1, 2}, std::nullopt, 0, BoolIds{7}, {{1, 1}, {2, 1}}},
      {"empty must ends at once", BoolIds{}, BoolIds{1, 2}, 0, std::nullopt, {}},
      {"should only with must not", std::nullopt, BoolIds{1, 2, 3}, 0, BoolIds{2}, {{1, 2}, {3, 2}}},
      {"all three", BoolIds{1, 2, 3, 4, 5}, BoolIds{3, 4, 8}, 0, BoolIds{4}, {{1, 1}, {2, 1}, {3, 3}, {5, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Drive drive;
    // The must-not child scores 100 so that any leak of its score into a hit would show in the
    // comparison.
    auto s = NewBooleanSearcher(nullptr, EmptyReader(), Child(c.must, 1), Child(c.should, 2, c.should_min),
                                Child(c.must_not, 100), SearcherOptions{});
    ASSERT_TRUE(s);
    auto hits = drive.All(**s);
    ASSERT_TRUE(hits) << hits.error().text();
    std::vector<std::pair<std::uint64_t, double>> got;
    for (const auto& h : *hits) got.emplace_back(h.id, h.score);
    EXPECT_EQ(got, c.want);
    // Finished stays finished.
    auto adv = (*s)->Advance(drive.ctx, korvi::IndexInternalID(0));
    // Id 0 is not beyond any listed id, so a child that started over would produce a hit here.
    ASSERT_TRUE(adv);
    EXPECT_EQ(*adv, nullptr);
  }
}

TEST(BooleanSearcherTest, AdvanceKeepsAShouldHitBeyondTheTarget) {
  // The should child already sits beyond the candidate when the caller
  // advances to its hit: that hit must still join.
  auto should_stats = std::make_shared<ListStats>();
  auto s = NewBooleanSearcher(nullptr, EmptyReader(), Child(BoolIds{1, 3, 5, 6, 7}, 1),
                              Child(BoolIds{2, 6}, 2, 0, should_stats), nullptr, SearcherOptions{});
  ASSERT_TRUE(s);
  Drive drive;
  // After hit 3 the should child has passed 2 and can only join again at 6.
  for (std::uint64_t want : {1, 3}) {
    auto hit = (*s)->Next(drive.ctx);
    ASSERT_TRUE(hit);
    ASSERT_NE(*hit, nullptr);
    EXPECT_EQ((*hit)->IndexInternalID.Value(), want);
    drive.pool.Put(*hit);
  }
  auto adv = (*s)->Advance(drive.ctx, korvi::IndexInternalID(6));
  ASSERT_TRUE(adv);
  ASSERT_NE(*adv, nullptr);
  EXPECT_EQ((*adv)->IndexInternalID.Value(), 6u);
  // Must gives 1 and should gives 2; a lost should hit would leave 1.
  EXPECT_DOUBLE_EQ((*adv)->Score, 3.0);
  EXPECT_FALSE(should_stats->moved_back);
}

TEST(BooleanSearcherTest, WeightNormAndClose) {
  auto must = std::make_shared<ListStats>();
  auto should = std::make_shared<ListStats>();
  auto must_not = std::make_shared<ListStats>();
  auto m = std::make_unique<ListSearcher>(BoolIds{1}, 1.0, 1.0, must);
  auto sh = std::make_unique<ListSearcher>(BoolIds{1}, 1.0, 3.0, should);
  auto mn = std::make_unique<ListSearcher>(BoolIds{1}, 1.0, 100.0, must_not);
  sh->CloseError("should close failed");
  mn->CloseError("must not close failed");
  auto s = NewBooleanSearcher(nullptr, EmptyReader(), std::move(m), std::move(sh), std::move(mn), SearcherOptions{});
  ASSERT_TRUE(s);
  // The weights 1 and 3 add up to 4, without the must-not child's 100, and the norm is 1 / sqrt(4)
  // = 0.5.
  EXPECT_DOUBLE_EQ((*s)->Weight(), 4.0);
  EXPECT_DOUBLE_EQ(must->norm, 0.5);
  EXPECT_DOUBLE_EQ(should->norm, 0.5);
  EXPECT_DOUBLE_EQ(must_not->norm, -1);  // never normalised
  EXPECT_EQ((*s)->DocumentMatchPoolSize(), 6);
  auto st = (*s)->Close();
  ASSERT_FALSE(st);
  // Two children fail to close: the should child's error is the one reported, and the closes still
  // total three.
  EXPECT_EQ(st.error().text(), "should close failed");
  EXPECT_EQ(must->closes + should->closes + must_not->closes, 3);
}

}  // namespace
}  // namespace korvi::search::searcher
