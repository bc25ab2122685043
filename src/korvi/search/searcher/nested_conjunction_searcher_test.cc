/*
 * Runs the nested conjunction over an index of three small document trees and checks which hits
 * come out, in what order and with what scores. The fixture builds the index, and Make turns lists
 * of ids into child searchers behind the factory. A table test covers joins at different depths;
 * the other tests cover a lowered join depth, Advance and a reader without nesting.
 */
#include "korvi/search/searcher/nested_conjunction_searcher.h"

#include <memory>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvi/search/searcher/disjunction_test_support.h"
#include "korvi/testing/reference_index.h"

namespace korvi::search::searcher {
namespace {

using testing::Drive;
using testing::List;
using NestedIds = std::vector<std::uint64_t>;

// Internal ids: r1 = 0 with children 1 and 2; r2 = 3 with child 4, which has
// child 5; r3 = 6 without children.
class NestedConjunctionSearcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r1 = index_.AddDocument("r1");
    r1.AddChild("r1.a");
    r1.AddChild("r1.b");
    auto r2 = index_.AddDocument("r2");
    r2.AddChild("r2.a").AddChild("r2.a.x");
    index_.AddDocument("r3");
    reader_ = index_.Reader();
    // The tests write ids as literals, so the numbering they rely on is pinned here; a changed
    // order of additions stops the test before its body runs.
    ASSERT_EQ(index_.InternalIDOf("r2.a.x").Value(), 5u);
    ASSERT_EQ(index_.InternalIDOf("r3").Value(), 6u);
  }

  // Each child is a list of ids sharing one score. The check is an EXPECT because the ASSERT
  // macros need a function that returns void.
  std::unique_ptr<Searcher> Make(std::vector<std::pair<NestedIds, double>> children, int join) {
    std::vector<std::unique_ptr<Searcher>> searchers;
    for (auto& [ids, score] : children) searchers.push_back(List(ids, score));
    auto s = NewNestedConjunctionSearcher(nullptr, *reader_, std::move(searchers), join, SearcherOptions{});
    EXPECT_TRUE(s) << s.error().text();
    return std::move(*s);
  }

  korvi::testing::ReferenceIndex index_;
  // Declared after index_, so it is destroyed before the index it was obtained from.
  std::unique_ptr<korvi::IndexReader> reader_;
};

TEST_F(NestedConjunctionSearcherTest, JoinsHitsThatShareTheAncestorAtTheJoinDepth) {
  struct Case {
    const char* name;
    std::vector<std::pair<NestedIds, double>> children;
    int join;
    std::vector<std::pair<std::uint64_t, double>> want;
  };
  // In "root and descendants", 0 and 2 share root 0 while 5 and 4 share root 3, so two groups come
  // out in turn. At depth 1, documents 1 and 2 are their own keys and do not join, but 4 and 5
  // share key 4. In the last case keys 2 and 1 differ, both children move on to 6, and the scores
  // add up to 3.
  const std::vector<Case> cases = {
      {"siblings under one root", {{{1}, 1}, {{2}, 2}}, 0, {{1, 1}, {2, 2}}},
      {"root where only one child matches", {{{1, 4}, 1}, {{2}, 2}}, 0, {{1, 1}, {2, 2}}},
      {"same document merged", {{{1}, 1}, {{1}, 2}}, 0, {{1, 3}}},
      {"root and descendants", {{{0, 5}, 1}, {{2, 4}, 2}}, 0, {{0, 1}, {2, 2}, {4, 2}, {5, 1}}},
      {"deeper join separates siblings", {{{1}, 1}, {{2}, 2}}, 1, {}},
      {"deeper join under one child", {{{4}, 1}, {{5}, 2}}, 1, {{4, 1}, {5, 2}}},
      {"a child without hits", {{{1}, 1}, {{}, 2}}, 0, {}},
      // The second child's hits move from depth 1 to a root after the first
      // positioning; a shallower hit is keyed by itself and never reaches
      // outside its ancestry.
      {"shallow hit after positioning", {{{2, 6}, 1}, {{1, 6}, 2}}, 1, {{6, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Make(c.children, c.join);
    Drive drive;
    auto hits = drive.All(*s);
    ASSERT_TRUE(hits) << hits.error().text();
    std::vector<std::pair<std::uint64_t, double>> got;
    for (const auto& h : *hits) got.emplace_back(h.id, h.score);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(NestedConjunctionSearcherTest, JoinDepthIsLoweredToTheFirstHitsDepth) {
  std::vector<std::unique_ptr<Searcher>> searchers;
  searchers.push_back(List({6}));
  searchers.push_back(List({6}));
  // Built directly rather than through Make, so that join_idx() can be read from the concrete
  // type.
  NestedConjunctionSearcher s(dynamic_cast<korvi::NestedReader*>(reader_.get()), std::move(searchers), 3,
                              SearcherOptions{});
  Drive drive;
  auto hits = drive.Ids(s);
  ASSERT_TRUE(hits);
  EXPECT_THAT(*hits, ::testing::ElementsAre(6u));
  // Document 6 is a root with an ancestry of length 1, which brings the requested depth of 3 down
  // to 0.
  EXPECT_EQ(s.join_idx(), 0);
}

TEST_F(NestedConjunctionSearcherTest, AdvanceInsideAGroupDropsEarlierHits) {
  auto s = Make({{{0, 1, 2}, 1}, {{2}, 1}}, 0);
  Drive drive;
  auto first = s->Next(drive.ctx);
  ASSERT_TRUE(first);
  ASSERT_NE(*first, nullptr);
  EXPECT_EQ((*first)->IndexInternalID.Value(), 0u);
  // After 0 is handed out, 1 and two hits on 2 remain queued. Advancing drops 1 and merges the
  // hits on 2, giving 1 + 1 = 2.
  auto adv = s->Advance(drive.ctx, korvi::IndexInternalID(2));
  ASSERT_TRUE(adv);
  ASSERT_NE(*adv, nullptr);
  EXPECT_EQ((*adv)->IndexInternalID.Value(), 2u);
  EXPECT_DOUBLE_EQ((*adv)->Score, 2.0);
  // Both children ran out while the group was gathered, so nothing follows once the queue is
  // empty.
  auto end = s->Next(drive.ctx);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, nullptr);
}

TEST_F(NestedConjunctionSearcherTest, AdvanceToADescendantFindsItsGroup) {
  auto s = Make({{{1, 4}, 1}, {{2, 5}, 1}}, 0);
  Drive drive;
  // As the first call, Advance also positions the children, on 1 and 2. Their target for id 5 is
  // its ancestor at their depth, 4, so they land on 4 and 5; 4 is then dropped as smaller than 5.
  auto adv = s->Advance(drive.ctx, korvi::IndexInternalID(5));
  ASSERT_TRUE(adv);
  ASSERT_NE(*adv, nullptr);
  EXPECT_EQ((*adv)->IndexInternalID.Value(), 5u);
}

TEST_F(NestedConjunctionSearcherTest, RefusesAReaderWithoutNesting) {
  korvi::testing::ReferenceIndex flat(korvi::testing::ReferenceCapabilities{.nested = false});
  flat.AddDocument("x");
  auto reader = flat.Reader();
  std::vector<std::unique_ptr<Searcher>> searchers;
  searchers.push_back(List({0}));
  auto s = NewNestedConjunctionSearcher(nullptr, *reader, std::move(searchers), 0, SearcherOptions{});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "indexReader does not support nested documents");
}

}  // namespace
}  // namespace korvi::search::searcher
