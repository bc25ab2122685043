/*
 * Checks the scorers against formulas worked out again in the tests, and their explanation trees
 * against exact text. The scoring tests take hits from the fixture's pool, read their scores,
 * explanations and locations, and put them back once checked. Trees are flattened into indented
 * lines, so one comparison covers values, wording, child order and depth. Several scorers are used
 * both before and after SetQueryNorm, because the norm can change the score as well as the shape
 * of the tree.
 */
#include "korvi/search/scorer/scorer.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvi/search/pool.h"

namespace korvi::search::scorer {
namespace {

// Builds a posting for "fox" with no locations; a test that wants some adds them to Vectors.
korvi::TermFieldDoc Posting(std::uint64_t id, std::uint64_t freq, double norm) {
  korvi::TermFieldDoc p;
  p.Term = "fox";
  p.ID = IndexInternalID(id);
  p.Freq = freq;
  p.Norm = norm;
  return p;
}

// "value message" lines, indented by depth; "-" for an absent child.
void Flatten(const ExplanationPtr& e, int depth, std::vector<std::string>& out) {
  if (!e) {
    out.push_back(std::string(depth * 2, ' ') + "-");
    return;
  }
  char value[64];
  // Six decimals absorb last-bit rounding differences, which lets computed values be compared as
  // text.
  std::snprintf(value, sizeof value, "%.6f", e->Value);
  out.push_back(std::string(depth * 2, ' ') + value + " " + e->Message);
  for (const auto& c : e->Children) Flatten(c, depth + 1, out);
}
std::vector<std::string> Flat(const ExplanationPtr& e) {
  std::vector<std::string> out;
  Flatten(e, 0, out);
  return out;
}
// Must keep the same format as Flatten, because expected lines are built with it and compared as
// strings.
std::string F(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.6f", v);
  return b;
}

// ctx_ points at pool_, so pool_ is declared first: it is built before the context and destroyed
// after it. The collector, reader and per-search values stay null, as scoring here needs only the
// pool.
class ScorerTest : public ::testing::Test {
 protected:
  DocumentMatchPool pool_{4, 0};
  SearchContext ctx_{&pool_, nullptr, nullptr, nullptr};
};

TEST(SqrtFreq, AgreesWithSqrt) {
  // Runs across the switch at n = 64 from table to computed root. The comparison is exact, so both
  // ways must give the very double std::sqrt gives.
  for (std::uint64_t n = 0; n < 200; ++n) EXPECT_EQ(SqrtFreq(n), std::sqrt(static_cast<double>(n))) << n;
  EXPECT_EQ(SqrtFreq(1u << 30), std::sqrt(static_cast<double>(1u << 30)));
}

TEST_F(ScorerTest, TermScoreIsNormTimesTfTimesIdfTimesQueryWeight) {
  struct Case {
    std::uint64_t freq;
    double norm;
    std::uint64_t n, df;
    double boost;
    std::optional<double> query_norm;
  };
  // The rows cover both sides of the square-root table (63 and 64), a zero frequency, and an index
  // of no documents, where ln(0 / 1) makes idf and score minus infinity. The row with frequency 64
  // has idf 1 + ln(1000 / 1000) = 1 and field score 0.125 × 8 × 1 = 1; times the query weight 3 ×
  // 1 × 0.7 that is 2.1.
  const std::vector<Case> cases = {
      {1, 1.0, 10, 1, 1.0, std::nullopt}, {4, 0.5, 10, 2, 2.0, std::nullopt}, {63, 0.25, 1000, 10, 1.0, 0.3},
      {64, 0.125, 1000, 999, 3.0, 0.7},   {0, 1.0, 5, 1, 1.0, std::nullopt},  {7, 0.5, 100, 100, 1.0, 1.0},
      {2, 0.5, 0, 0, 1.0, std::nullopt},
  };
  for (const auto& c : cases) {
    TermQueryScorer s("fox", "body", c.boost, c.n, c.df, 0, SearcherOptions{});
    const double idf = 1 + std::log(static_cast<double>(c.n) / static_cast<double>(c.df + 1));
    double want = c.norm * std::sqrt(static_cast<double>(c.freq)) * idf;
    // Without a norm the query weight stays 1 and the boost does not touch the score. With one,
    // idf counts twice: once in the field score and once in the query weight.
    if (c.query_norm) {
      s.SetQueryNorm(*c.query_norm);
      want *= c.boost * idf * *c.query_norm;
    }
    // Weight must leave the norm out even after SetQueryNorm, since compound searchers derive the
    // norm from the weights.
    EXPECT_DOUBLE_EQ(s.Weight(), (c.boost * idf) * (c.boost * idf));
    DocumentMatch* hit = s.Score(ctx_, Posting(3, c.freq, c.norm));
    // NaN compares unequal even to itself, so it needs a check of its own.
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(hit->Score));
    } else {
      EXPECT_DOUBLE_EQ(hit->Score, want) << c.freq << " " << c.n << " " << c.df;
    }
    EXPECT_EQ(hit->IndexInternalID, IndexInternalID(3));
    EXPECT_EQ(hit->Expl, nullptr);
    pool_.Put(hit);
  }
}

TEST_F(ScorerTest, TermExplanationTexts) {
  SearcherOptions o;
  o.Explain = true;
  const double idf = 1 + std::log(10.0 / 3.0);
  {
    TermQueryScorer s("fox", "body", 2.0, 10, 2, 0, o);
    DocumentMatch* hit = s.Score(ctx_, Posting(7, 4, 0.5));
    EXPECT_EQ(Flat(hit->Expl), (std::vector<std::string>{
                                   F(0.5 * 2 * idf) + " fieldWeight(body:fox in 7), as per tf-idf model, product of:",
                                   "  2.000000 tf(termFreq(body:fox)=4",
                                   "  0.500000 fieldNorm(field=body, doc=7)",
                                   "  " + F(idf) + " idf(docFreq=2, maxDocs=10)",
                               }));
    pool_.Put(hit);
    s.SetQueryNorm(0.25);
    hit = s.Score(ctx_, Posting(7, 4, 0.5));
    // The query weight is 2 × 2.204 × 0.25, about 1.102, and the score 2.204 × 1.102, about 2.429.
    // The tree seen before the norm was set becomes the second child of a new weight node.
    const double qw = 2 * idf * 0.25;
    EXPECT_EQ(Flat(hit->Expl), (std::vector<std::string>{
                                   F(0.5 * 2 * idf * qw) + " weight(body:fox^2.000000 in 7), product of:",
                                   "  " + F(qw) + " queryWeight(body:fox^2.000000), product of:",
                                   "    2.000000 boost",
                                   "    " + F(idf) + " idf(docFreq=2, maxDocs=10)",
                                   "    0.250000 queryNorm",
                                   "  " + F(0.5 * 2 * idf) +
                                       " fieldWeight(body:fox in 7), as per tf-idf model, product of:",
                                   "    2.000000 tf(termFreq(body:fox)=4",
                                   "    0.500000 fieldNorm(field=body, doc=7)",
                                   "    " + F(idf) + " idf(docFreq=2, maxDocs=10)",
                               }));
    pool_.Put(hit);
  }
  {
    // A query norm that makes the weight exactly 1 adds no weight node.
    TermQueryScorer s("fox", "body", 1.0, 3, 2, 0, o);
    // ln(3 / (2 + 1)) is 0, so idf is exactly 1 and so is the query weight 1 × 1 × 1. The rest of
    // the block means nothing unless this holds to the last bit, hence ASSERT.
    ASSERT_EQ(s.idf(), 1.0);
    s.SetQueryNorm(1.0);
    DocumentMatch* hit = s.Score(ctx_, Posting(1, 1, 1.0));
    EXPECT_EQ(Flat(hit->Expl).front(), "1.000000 fieldWeight(body:fox in 1), as per tf-idf model, product of:");
    pool_.Put(hit);
  }
}

TEST_F(ScorerTest, BM25ScoreAndExplanation) {
  SearcherOptions o;
  o.Explain = true;
  TermQueryScorer s("fox", "body", 1.0, 10, 2, 4.0, o);
  const double idf = std::log(1 + (10 - 2 + 0.5) / (2 + 0.5));
  EXPECT_DOUBLE_EQ(s.idf(), idf);
  DocumentMatch* hit = s.Score(ctx_, Posting(5, 4, 0.5));  // field length 4, tf 2
  // The field is as long as the average, so the length factor is 1 and the score is 2.4 × idf /
  // 3.2 = 0.75 × idf, with idf = ln(4.4). The explanation splits the same product into tf 2 ×
  // saturation 0.375 × idf.
  const double want = (1.2 * 2 * idf) / ((1 - 0.75 + 0.75 * 4 / 4.0) * 1.2 + 2);
  EXPECT_DOUBLE_EQ(hit->Score, want);
  EXPECT_EQ(Flat(hit->Expl), (std::vector<std::string>{
                                 F(want) + " fieldWeight(body:fox in 5), as per bm25 model, product of:",
                                 "  2.000000 tf(termFreq(body:fox)=4",
                                 "  " + F(1.2 / (1.2 + 2)) +
                                     " saturation(term:fox), k1=1.200000/(tf=2.000000 + k1*fieldNorm=1.000000))",
                                 "    1.000000 fieldNorm(field=body), b=0.750000, fieldLength=4.000000, "
                                 "avgFieldLength=4.000000)",
                                 "  " + F(idf) + " idf(docFreq=2, maxDocs=10)",
                             }));
  pool_.Put(hit);

  struct Idf {
    double avg;
    std::uint64_t n;
    double want;
  };
  // A term found in all 50 documents: TF-IDF gives about 0.980, while BM25 gives about 0.00985,
  // still above zero because of the 1 inside the logarithm.
  for (const auto& c : {Idf{0, 50, 1 + std::log(50.0 / 51.0)}, Idf{1, 50, std::log(1 + 0.5 / 50.5)}}) {
    TermQueryScorer all("t", "f", 1, c.n, c.n, c.avg, SearcherOptions{});
    EXPECT_DOUBLE_EQ(all.idf(), c.want);
  }
  // Norm 1, average length 1: saturation k1 / (k1 + tf).
  TermQueryScorer unit("t", "f", 1, 10, 1, 1.0, o);
  hit = unit.Score(ctx_, Posting(1, 9, 1.0));
  // Frequency 9 gives tf 3. Child 1 is the saturation node, between tf and idf.
  EXPECT_DOUBLE_EQ(hit->Expl->Children[1]->Value, 1.2 / (1.2 + 3));
  pool_.Put(hit);
}

TEST_F(ScorerTest, ScoreNoneAndTermVectors) {
  SearcherOptions none;
  none.Score = "none";
  // Explain stays on while scoring is off, to show that the two scorers differ: the term scorer
  // still builds a tree, the constant scorer does not.
  none.Explain = true;
  TermQueryScorer s("fox", "body", 1.0, 10, 2, 0, none);
  korvi::TermFieldDoc p = Posting(2, 4, 0.5);
  p.Vectors.push_back(korvi::TermFieldVector{"body", {}, 1, 0, 3});
  // This location names another field than the scorer's "body"; the hit must keep the field of the
  // vector, along with its array positions.
  p.Vectors.push_back(korvi::TermFieldVector{"title", {2, 1}, 4, 9, 12});
  DocumentMatch* hit = s.Score(ctx_, p);
  EXPECT_EQ(hit->Score, 0);
  ASSERT_NE(hit->Expl, nullptr);  // the term scorer still explains
  ASSERT_EQ(hit->FieldTermLocations.size(), 2u);
  EXPECT_EQ(hit->FieldTermLocations[1].Field, "title");
  EXPECT_EQ(hit->FieldTermLocations[1].Term, "fox");
  EXPECT_EQ(hit->FieldTermLocations[1].Location.Pos, 4u);
  EXPECT_EQ(hit->FieldTermLocations[1].Location.End, 12u);
  EXPECT_EQ(hit->FieldTermLocations[1].Location.ArrayPositions, (ArrayPositions{2, 1}));
  pool_.Put(hit);

  ConstantScorer c(1.0, 2.0, none);
  c.SetQueryNorm(0.5);
  hit = c.Score(ctx_, IndexInternalID(9));
  EXPECT_EQ(hit->IndexInternalID, IndexInternalID(9));
  EXPECT_EQ(hit->Score, 0);
  EXPECT_EQ(hit->Expl, nullptr);
  pool_.Put(hit);
}

TEST_F(ScorerTest, ConstantScorer) {
  SearcherOptions o;
  o.Explain = true;
  ConstantScorer c(1.0, 3.0, o);
  EXPECT_EQ(c.Weight(), 9.0);
  // No norm yet, so the boost of 3 shows only in Weight and the score is the bare constant.
  DocumentMatch* hit = c.Score(ctx_, IndexInternalID(4));
  EXPECT_EQ(hit->Score, 1.0);
  EXPECT_EQ(Flat(hit->Expl), std::vector<std::string>{"1.000000 ConstantScore()"});
  pool_.Put(hit);
  c.SetQueryNorm(0.5);
  hit = c.Score(ctx_, IndexInternalID(4));
  // The query weight is now 3 × 0.5 = 1.5, which multiplies the constant 1.
  EXPECT_EQ(hit->Score, 1.5);
  EXPECT_EQ(Flat(hit->Expl), (std::vector<std::string>{
                                 "1.500000 weight(^3.000000), product of:",
                                 "  1.500000 ConstantScore()^3.000000, product of:",
                                 "    3.000000 boost",
                                 "    0.500000 queryNorm",
                                 "  1.000000 ConstantScore()",
                             }));
  pool_.Put(hit);
}

TEST_F(ScorerTest, ConjunctionAndDisjunction) {
  SearcherOptions o;
  o.Explain = true;
  // Makes a pooled hit with a score, a one-node explanation of the same value and one location, so
  // that sums and merged lists can be traced back to their constituents.
  auto make = [&](double score, const char* term) {
    DocumentMatch* h = pool_.Get();
    h->Score = score;
    h->Expl = NewExplanation(score, term);
    FieldTermLocation f;
    f.Field = "f";
    f.Term = term;
    h->FieldTermLocations.push_back(f);
    return h;
  };
  {
    std::vector<DocumentMatch*> hits = {make(1, "a"), make(2, "b"), make(3, "c")};
    ConjunctionQueryScorer s(o);
    DocumentMatch* r = s.Score(ctx_, hits);
    EXPECT_EQ(r, hits[0]);
    EXPECT_EQ(r->Score, 6);
    EXPECT_EQ(Flat(r->Expl), (std::vector<std::string>{"6.000000 sum of:", "  1.000000 a", "  2.000000 b",
                                                         "  3.000000 c"}));
    ASSERT_EQ(r->FieldTermLocations.size(), 3u);
    EXPECT_EQ(r->FieldTermLocations[2].Term, "c");
    // The result is hits[0], so this loop returns it too; a separate Put of r would return it
    // twice.
    for (auto* h : hits) pool_.Put(h);
  }
  struct Case {
    int matched, total;
    bool partial;
  };
  // Two of three gives coord 2/3 and score 3 × 2/3 = 2, marked partial. Two of two gives coord 1
  // and score 3, and the coord node is still expected.
  for (const auto& c : {Case{2, 3, true}, Case{2, 2, false}}) {
    std::vector<DocumentMatch*> hits = {make(1, "a"), make(2, "b")};
    DisjunctionQueryScorer s(o);
    DocumentMatch* r = s.Score(ctx_, hits, c.matched, c.total);
    const double coord = double(c.matched) / c.total;
    EXPECT_DOUBLE_EQ(r->Score, 3 * coord);
    EXPECT_EQ(r->Expl->PartialMatch, c.partial);
    EXPECT_EQ(Flat(r->Expl), (std::vector<std::string>{F(3 * coord) + " product of:", "  3.000000 sum of:",
                                                         "    1.000000 a", "    2.000000 b",
                                                         "  " + F(coord) + " coord(" + std::to_string(c.matched) +
                                                             "/" + std::to_string(c.total) + ")"}));
    EXPECT_EQ(r->FieldTermLocations.size(), 2u);
    for (auto* h : hits) pool_.Put(h);
  }
  {
    std::vector<DocumentMatch*> hits = {make(1, "a"), make(2, "b")};
    // Now differs from the explanation's value of 1, which shows that the breakdown reads Score
    // while the tree reuses the constituent's explanation.
    hits[0]->Score = 7;
    DisjunctionQueryScorer s(o);
    // Child 1 of the three did not match, so it has no breakdown entry and an absent child in the
    // tree.
    const int slots[] = {0, 2};
    DocumentMatch* r = s.ScoreAndExplBreakdown(ctx_, hits, slots, {}, 3);
    EXPECT_EQ(r->Score, 7);  // unchanged
    EXPECT_EQ(r->ScoreBreakdown, (std::map<int, double>{{0, 7}, {2, 2}}));
    EXPECT_EQ(Flat(r->Expl), (std::vector<std::string>{"0.000000 ", "  1.000000 a", "  -", "  2.000000 b"}));
    // Slot 0 maps to place 2 and slot 2 to place 0, so the scores 7 and 2 swap keys.
    const int positions[] = {2, 1, 0};
    // The hit still holds the first call's entries; clearing them lets the second call be checked
    // alone.
    r->ScoreBreakdown.clear();
    r = s.ScoreAndExplBreakdown(ctx_, hits, slots, positions, 3);
    EXPECT_EQ(r->ScoreBreakdown, (std::map<int, double>{{2, 7}, {0, 2}}));
    for (auto* h : hits) pool_.Put(h);
  }
}

}  // namespace
}  // namespace korvi::search::scorer
