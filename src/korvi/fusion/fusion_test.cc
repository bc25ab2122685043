/*
 * Exercises both fusions, the two sort orders and the Rescorer around them on small hand-made hit
 * lists. The tables pair raw scores with the expected ids and fused scores in final order, so
 * ordering and arithmetic are checked together. The Rescorer tests follow a request through
 * preparation, fusion and restoration, then check how vector hits are merged by ID.
 */
#include "korvi/fusion/fusion.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "korvi/fusion/rescorer.h"
#include "korvi/search/explanation.h"
#include "korvi/search/query/term_query.h"

namespace korvi {
namespace {

using search::DocumentMatch;
using search::DocumentMatchList;

// Hits "d0", "d1", ... with the given raw scores, numbered in that order.
DocumentMatchList Hits(const std::vector<double>& scores) {
  DocumentMatchList out;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    auto h = std::make_unique<DocumentMatch>();
    h->ID = "d" + std::to_string(i);
    h->Score = scores[i];
    // Distinct numbers in list order make ties predictable. They start at 1, so a test can put a
    // hit ahead of the others by giving it 0.
    h->HitNumber = i + 1;
    out.push_back(std::move(h));
  }
  return out;
}

std::vector<std::string> IDs(const DocumentMatchList& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h->ID);
  return out;
}

TEST(FusionTest, ReciprocalRankFusion) {
  struct Case {
    std::string name;
    // Indexed by the original hit, unlike ids and scores below, which are parallel and in final
    // order: raw {1, 3, 2} puts d1 first.
    std::vector<double> raw;
    double weight;
    std::int64_t constant;
    std::int64_t window;
    std::vector<std::string> ids;
    std::vector<double> scores;
  };
  // The rank constant is added to a one-based rank, so constant 0 gives 1/1 and 1/2 where 60 gives
  // 1/61 and 1/62.
  const std::vector<Case> cases = {
      {"ranks by raw score", {1, 3, 2}, 1, 60, 10, {"d1", "d2", "d0"}, {1.0 / 61, 1.0 / 62, 1.0 / 63}},
      {"weight scales shares", {3, 2}, 2.5, 60, 10, {"d0", "d1"}, {2.5 / 61, 2.5 / 62}},
      {"rank constant", {3, 2}, 1, 0, 10, {"d0", "d1"}, {1.0, 0.5}},
      {"raw zero stops the walk", {5, 0, 0}, 1, 60, 10, {"d0", "d1", "d2"}, {1.0 / 61, 0, 0}},
      {"hits beyond the window are cut", {4, 3, 2, 1}, 1, 60, 2, {"d0", "d1"}, {1.0 / 61, 1.0 / 62}},
      {"equal raw scores keep hit order", {2, 2, 2}, 1, 60, 3, {"d0", "d1", "d2"}, {1.0 / 61, 1.0 / 62, 1.0 / 63}},
  };
  for (const auto& c : cases) {
    // Only the text weight is needed, because these cases run with 0 vector queries.
    const std::vector<double> weights{c.weight};
    FusionResult r = ReciprocalRankFusion(Hits(c.raw), weights, c.constant, c.window, 0, false);
    EXPECT_EQ(IDs(r.Hits), c.ids) << c.name;
    // Has to stop the test on a mismatch, as the loop below indexes the hits by the expected
    // count.
    ASSERT_EQ(r.Hits.size(), c.scores.size()) << c.name;
    for (std::size_t i = 0; i < c.scores.size(); ++i) EXPECT_DOUBLE_EQ(r.Hits[i]->Score, c.scores[i]) << c.name;
    // Total follows the cut: the case with four hits and window 2 expects 2.
    EXPECT_EQ(r.Total, c.ids.size()) << c.name;
    // The expected scores are in final order, so the first is the maximum.
    EXPECT_DOUBLE_EQ(r.MaxScore, c.scores.front()) << c.name;
  }
}

TEST(FusionTest, RelativeScoreFusion) {
  struct Case {
    std::string name;
    std::vector<double> raw;
    double weight;
    std::int64_t window;
    std::vector<std::string> ids;
    std::vector<double> scores;
  };
  // In the window case the range is 8 to 6, so d1 gets 0 even though lower raw scores exist beyond
  // the window. In the last case the range is 6 to 2: d2 normalises to 0, ties with the unscored
  // hits, and hit order then places it between d0 and d3.
  const std::vector<Case> cases = {
      {"min-max normalised", {4, 2, 1}, 1, 3, {"d0", "d1", "d2"}, {1, 1.0 / 3, 0}},
      {"weighted", {1, 4, 2}, 2, 3, {"d1", "d2", "d0"}, {2, 2.0 / 3, 0}},
      {"equal scores all get the weight", {3, 3, 3}, 0.5, 3, {"d0", "d1", "d2"}, {0.5, 0.5, 0.5}},
      {"window bounds the range and the list", {8, 6, 4, 2}, 1, 2, {"d0", "d1"}, {1, 0}},
      {"zero raw scores stay out of the range", {0, 6, 2, 0}, 1, 4, {"d1", "d0", "d2", "d3"}, {1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const std::vector<double> weights{c.weight};
    FusionResult r = RelativeScoreFusion(Hits(c.raw), weights, c.window, 0, false);
    EXPECT_EQ(IDs(r.Hits), c.ids) << c.name;
    ASSERT_EQ(r.Hits.size(), c.scores.size()) << c.name;
    for (std::size_t i = 0; i < c.scores.size(); ++i) EXPECT_DOUBLE_EQ(r.Hits[i]->Score, c.scores[i]) << c.name;
    EXPECT_EQ(r.Total, c.ids.size()) << c.name;
    EXPECT_DOUBLE_EQ(r.MaxScore, c.scores.front()) << c.name;
  }
}

TEST(FusionTest, EmptyInputOrWindow) {
  const std::vector<double> w{1};
  // Covers each early return on its own: window 0 with two hits, then window 5 with no hits.
  for (std::int64_t window : {0, 5}) {
    auto hits = window == 0 ? Hits({3, 2}) : Hits({});
    FusionResult rrf = ReciprocalRankFusion(Hits(window == 0 ? std::vector<double>{3, 2} : std::vector<double>{}), w,
                                            60, window, 0, false);
    EXPECT_TRUE(rrf.Hits.empty());
    EXPECT_EQ(rrf.Total, 0u);
    EXPECT_EQ(rrf.MaxScore, 0);
    FusionResult rsf = RelativeScoreFusion(std::move(hits), w, window, 0, false);
    EXPECT_TRUE(rsf.Hits.empty());
    EXPECT_EQ(rsf.Total, 0u);
  }
}

TEST(FusionTest, ExplanationsAndBreakdown) {
  // The three hits take different paths: one has a raw explanation with a child, one has a leaf
  // explanation, and one has no raw score.
  auto hits = Hits({2, 1, 0});
  auto child = search::NewExplanation(2, "weight(body:a)");
  hits[0]->Expl = search::NewExplanation(2, "sum of", {child});
  hits[1]->Expl = search::NewExplanation(1, "leaf");  // no child
  // No vector query runs in this test, yet the entry must still be gone afterwards.
  hits[0]->ScoreBreakdown[0] = 0.5;
  const std::vector<double> w{1.5};
  FusionResult r = ReciprocalRankFusion(std::move(hits), w, 60, 10, 0, true);
  ASSERT_EQ(r.Hits.size(), 3u);
  for (const auto& h : r.Hits) EXPECT_TRUE(h->ScoreBreakdown.empty());

  const auto& top = *r.Hits[0]->Expl;
  EXPECT_EQ(top.Message, "sum of");
  // There is a single component, so the sum equals its share: weight 1.5 at rank 1.
  EXPECT_DOUBLE_EQ(top.Value, 1.5 / 61);
  ASSERT_EQ(top.Children.size(), 1u);
  EXPECT_EQ(top.Children[0]->Message, "rrf score (weight=1.500, rank=1, rank_constant=60), normalized score of");
  EXPECT_DOUBLE_EQ(top.Children[0]->Value, 1.5 / 61);
  ASSERT_EQ(top.Children[0]->Children.size(), 1u);
  // The raw explanation is carried over as the same node, not rebuilt.
  EXPECT_EQ(top.Children[0]->Children[0], child);

  const auto& second = *r.Hits[1]->Expl;
  // The component node is made even when the raw explanation has no child to put under it.
  ASSERT_EQ(second.Children.size(), 1u);
  EXPECT_TRUE(second.Children[0]->Children.empty());
  // The unscored hit has a "sum of" node without components.
  EXPECT_EQ(r.Hits[2]->Expl->Message, "sum of");
  EXPECT_TRUE(r.Hits[2]->Expl->Children.empty());

  auto rsf_hits = Hits({4, 2, 1});
  FusionResult rsf = RelativeScoreFusion(std::move(rsf_hits), std::vector<double>{1}, 3, 0, true);
  // Raw score 2 in the range 1 to 4 normalises to (2 - 1) / 3.
  EXPECT_EQ(rsf.Hits[1]->Expl->Children[0]->Message,
            "rsf score (weight=1.000, normalized=0.333333, min=1.000000, max=4.000000), normalized score of");
  EXPECT_DOUBLE_EQ(rsf.Hits[1]->Expl->Children[0]->Value, 1.0 / 3);
}

TEST(FusionTest, Orderings) {
  auto hits = Hits({1, 3, 3, 2});
  hits[2]->HitNumber = 0;  // d2 arrived first
  // d1 and d2 tie at 3, and HitNumber 0 decides for d2.
  SortDocMatchesByScore(hits);
  EXPECT_EQ(IDs(hits), (std::vector<std::string>{"d2", "d1", "d3", "d0"}));

  auto by = Hits({0, 0, 0, 0, 0});
  by[1]->ScoreBreakdown[0] = 0.2;
  by[3]->ScoreBreakdown[0] = 0.9;
  by[4]->ScoreBreakdown[0] = 0.2;
  by[0]->ScoreBreakdown[1] = 5;  // another query's entry does not count
  // d1 and d4 tie at 0.2 and fall back to HitNumber, as do d0 and d2, which have no entry for
  // query 0.
  SortDocMatchesByBreakdown(by, 0);
  EXPECT_EQ(IDs(by), (std::vector<std::string>{"d3", "d1", "d4", "d0", "d2"}));
}

TEST(FusionTest, VectorComponentsAddTheirShares) {
  auto hits = Hits({3, 2, 1});
  hits[2]->ScoreBreakdown[0] = 0.9;
  hits[0]->ScoreBreakdown[0] = 0.1;
  // The second weight doubles the vector shares, which is enough to lift the last text hit to the
  // top.
  FusionResult r = ReciprocalRankFusion(std::move(hits), std::vector<double>{1, 2}, 60, 10, 1, false);
  // d0: text rank 1 + vector rank 2; d2: text rank 3 + vector rank 1.
  EXPECT_EQ(IDs(r.Hits), (std::vector<std::string>{"d2", "d0", "d1"}));
  // About 0.04866 against 0.04865 for d0, so a small change in shares or weights would swap the
  // two. d1 has no vector entry and keeps its text share alone.
  EXPECT_DOUBLE_EQ(r.Hits[0]->Score, 1.0 / 63 + 2.0 / 61);
  EXPECT_DOUBLE_EQ(r.Hits[1]->Score, 1.0 / 61 + 2.0 / 62);
}

TEST(RescorerTest, PrepareRescoreRestore) {
  auto query = search::query::NewTermQuery("a");
  query->SetBoost(3);
  SearchRequest req = NewSearchRequestOptions(query, 10, 0, false);
  req.Score = std::string(kScoreModeRRF);
  {
    // The inner scope ends the rescorer's life before the last checks, so the destructor's
    // restoration is tested too.
    Rescorer rescorer(req);
    rescorer.PrepareSearchRequest();
    ASSERT_TRUE(req.Params.has_value());
    EXPECT_EQ(req.Params->ScoreRankConstant, 60);
    // The default window is From + Size, here 0 + 10.
    EXPECT_EQ(req.Params->ScoreWindowSize, 10);
    EXPECT_EQ(req.From, 0);
    EXPECT_EQ(req.Size, 10);
    EXPECT_EQ(query->Boost(), 1.0);

    FusionResult r = rescorer.Rescore(Hits({0.7, 0.9}), {});
    ASSERT_EQ(r.Hits.size(), 2u);
    EXPECT_EQ(r.Hits[0]->ID, "d1");
    // The boost of 3 taken out of the query comes back as the text weight; d1 has the higher raw
    // score and so rank 1.
    EXPECT_DOUBLE_EQ(r.Hits[0]->Score, 3.0 / 61);
    EXPECT_DOUBLE_EQ(r.MaxScore, 3.0 / 61);

    rescorer.RestoreSearchRequest();
    EXPECT_EQ(query->Boost(), 3.0);
    // The 7 acts as a marker: a restoration that acted twice would set the boost back to 3.
    query->SetBoost(7);  // a second restoration changes nothing
    rescorer.RestoreSearchRequest();
    EXPECT_EQ(query->Boost(), 7.0);
  }
  // The destructor calls the restoration once more, and that call must do nothing either.
  EXPECT_EQ(query->Boost(), 7.0);
  EXPECT_TRUE(req.Params.has_value());  // parameters made by preparation stay
}

TEST(RescorerTest, WindowFromPageAndRestoreOnScopeExit) {
  auto query = search::query::NewTermQuery("a");
  SearchRequest req = NewSearchRequestOptions(query, 5, 20, false);
  req.Score = std::string(kScoreModeRSF);
  {
    Rescorer rescorer(req);
    rescorer.PrepareSearchRequest();
    // The page starts at 20 and holds 5 hits, so ranking has to cover the first 25.
    EXPECT_EQ(req.Params->ScoreWindowSize, 25);
    EXPECT_EQ(req.From, 0);
    EXPECT_EQ(req.Size, 25);
    EXPECT_EQ(rescorer.SavedBoosts(), std::vector<double>{1.0});
  }
  // Nothing restored the request explicitly; leaving the scope did it.
  EXPECT_EQ(req.From, 20);
  EXPECT_EQ(req.Size, 5);

  SearchRequest custom = NewSearchRequestOptions(query, 5, 0, false);
  custom.Score = std::string(kScoreModeRRF);
  // Rank constant 10 and window 50 are the request's own, and preparation must use them instead of
  // defaults.
  custom.AddParams(RequestParams{10, 50});
  Rescorer rescorer(custom);
  rescorer.PrepareSearchRequest();
  EXPECT_EQ(custom.Size, 50);
  FusionResult r = rescorer.Rescore(Hits({1, 2}), {});
  // Rank 1 with constant 10 gives 1 / (10 + 1).
  EXPECT_DOUBLE_EQ(r.Hits[0]->Score, 1.0 / 11);
}

TEST(RescorerTest, MergeDocsFoldsVectorHits) {
  SearchRequest req = NewSearchRequest(search::query::NewTermQuery("a"));
  Rescorer rescorer(req);
  auto text = Hits({2, 1});
  DocumentMatchList knn;
  auto twin = std::make_unique<DocumentMatch>();
  // Shares its ID with the second text hit, so it must be folded into that hit and not appended.
  twin->ID = "d1";
  twin->ScoreBreakdown[0] = 0.4;
  knn.push_back(std::move(twin));
  auto alone = std::make_unique<DocumentMatch>();
  alone->ID = "v9";
  alone->Score = 5;
  alone->ScoreBreakdown[0] = 0.8;
  knn.push_back(std::move(alone));
  auto merged = rescorer.MergeDocs(std::move(text), std::move(knn));
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[1]->ID, "d1");
  EXPECT_EQ(merged[1]->ScoreBreakdown.at(0), 0.4);
  EXPECT_EQ(merged[2]->ID, "v9");
  // The vector hit's own score of 5 is dropped, since Score stands for the text component at this
  // stage.
  EXPECT_EQ(merged[2]->Score, 0);

  auto unchanged = rescorer.MergeDocs(Hits({1}), {});
  EXPECT_EQ(IDs(unchanged), std::vector<std::string>{"d0"});
}

}  // namespace
}  // namespace korvi
