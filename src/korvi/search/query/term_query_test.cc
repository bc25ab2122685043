/*
 * Runs one term query over three single-term documents, first with a request context that holds
 * synonyms and then with none, and compares the ids found.
 */
#include "korvi/search/query/term_query.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvi/search/searcher/expansion_test_support.h"
#include "korvi/testing/reference_index.h"

namespace korvi::search::query {
namespace {

// The request's synonyms widen a term query; without them it matches the term only.
TEST(TermQueryTest, SearchesTheRequestsSynonyms) {
  korvi::testing::ReferenceIndex index;
  index.AddDocument("a").AddTokens("f", {"car"});
  index.AddDocument("b").AddTokens("f", {"auto"});
  index.AddDocument("c").AddTokens("f", {"boat"});
  auto reader = index.Reader();
  // The map is keyed by field and then by term, so "auto" is added only for "car" in field "f".
  auto syn = std::make_shared<korvi::FieldTermSynonymMap>();
  (*syn)["f"]["car"] = {"auto"};
  korvi::SearchContext with_synonyms;
  with_synonyms.field_term_synonym_map = syn;

  TermQuery q("car");
  q.SetField("f");
  struct Case {
    const korvi::SearchContext* ctx;
    std::vector<std::string> want;
  } cases[] = {{&with_synonyms, {"a", "b"}}, {nullptr, {"a"}}};
  // Document c appears in neither list, so a searcher that matched everything would fail both
  // cases.
  for (const auto& c : cases) {
    auto s = q.Searcher(c.ctx, *reader, nullptr, SearcherOptions{});
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(searcher::testsupport::Ids(searcher::testsupport::Drain(**s, *reader)), c.want);
  }
}

}  // namespace
}  // namespace korvi::search::query
