/*
 * Checks the synonym disjunction by score ratio, then which kind of searcher the request's synonym
 * map leads to and which documents it finds.
 */
#include "korvi/search/searcher/synonym_searcher.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvi/search/searcher/expansion_test_support.h"
#include "korvi/search/searcher/term_searcher.h"
#include "korvi/testing/reference_index.h"

namespace korvi::search::searcher {
namespace {

// Each document is one token and each word occurs in one document, so the scores differ only by
// boost: 2 for "car", 1 for a synonym, a ratio of 0.5. "boat" is not asked for, which leaves three
// hits.
TEST(SynonymSearcherTest, SynonymsAtHalfBoost) {
  korvi::testing::ReferenceIndex index;
  for (const char* t : {"car", "auto", "wagon", "boat"}) index.AddDocument(t).AddTokens("f", {t});
  auto reader = index.Reader();
  const std::vector<std::string> syns = {"auto", "wagon"};
  auto s = NewSynonymSearcher(nullptr, *reader, "car", syns, "f", 2, SearcherOptions{});
  ASSERT_TRUE(s) << s.error().text();
  std::map<std::string, double> score;
  for (const auto& h : testsupport::Drain(**s, *reader)) score[h.id] = h.score;
  ASSERT_EQ(score.size(), 3u);
  EXPECT_NEAR(score["auto"] / score["car"], 0.5, 1e-9);
  EXPECT_NEAR(score["wagon"] / score["car"], 0.5, 1e-9);
}

TEST(SynonymSearcherTest, TermOrSynonym) {
  korvi::testing::ReferenceIndex index;
  index.AddDocument("a").AddTokens("f", {"car"});
  index.AddDocument("b").AddTokens("f", {"auto"});
  auto reader = index.Reader();
  auto syn = std::make_shared<korvi::FieldTermSynonymMap>();
  (*syn)["f"]["car"] = {"auto"};
  (*syn)["f"]["bike"] = {};
  korvi::SearchContext ctx;
  ctx.field_term_synonym_map = syn;
  // `plain` says whether a bare term searcher is expected. `ctx` is a pointer so that a row can go
  // without a context.
  struct Case {
    const korvi::SearchContext* ctx;
    std::string field, term;
    bool plain;
    std::vector<std::string> want;
  } cases[] = {
      {&ctx, "f", "car", false, {"a", "b"}},
      {&ctx, "f", "bike", true, {}},      // entry without synonyms
      {&ctx, "g", "car", true, {}},       // no entry for the field
      {nullptr, "f", "car", true, {"a"}},  // no context: never consulted
  };
  for (const auto& c : cases) {
    auto s = NewTermOrSynonymSearcher(c.ctx, *reader, c.term, c.field, 1, SearcherOptions{});
    ASSERT_TRUE(s);
    // The cast gives null for the synonym disjunction, so it tells the two routes apart even where
    // both would find nothing, as for "bike".
    EXPECT_EQ(dynamic_cast<TermSearcher*>(s->get()) != nullptr, c.plain) << c.field << "/" << c.term;
    EXPECT_EQ(testsupport::Ids(testsupport::Drain(**s, *reader)), c.want);
  }
}

}  // namespace
}  // namespace korvi::search::searcher
