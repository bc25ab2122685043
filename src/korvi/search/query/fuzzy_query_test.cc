/*
 * Checks the JSON forms of the fuzzy query and the hits it finds. The first test reads and writes
 * queries without an index; the second builds one document per word and counts matches for fixed,
 * automatic and too large distances.
 */
#include "korvi/search/query/fuzzy_query.h"

#include <string>

#include <gtest/gtest.h>

#include "korvi/mapping/mapping.h"
#include "korvi/search/pool.h"
#include "korvi/testing/reference_index.h"

namespace korvi::search::query {
namespace {

TEST(FuzzyQueryTest, JSONForms) {
  struct Case {
    std::string json;
    int fuzziness;
    bool automatic;
    int prefix;
  } cases[] = {
      {R"({"term":"abc","fuzziness":"auto"})", 0, true, 0},
      {R"({"term":"abc","fuzziness":1.9})", 1, false, 0},
      {R"({"term":"abc","fuzziness":"two"})", 0, false, 0},
      {R"({"term":"abc","fuzziness":2,"prefix_length":3})", 2, false, 3},
  };
  for (const auto& c : cases) {
    // A fresh query starts at distance 0, so the case with "two" shows that unknown text leaves
    // that value alone.
    FuzzyQuery q;
    ASSERT_TRUE(q.UnmarshalJSON(c.json)) << c.json;
    EXPECT_EQ(q.Term, "abc");
    EXPECT_EQ(q.Fuzziness, c.fuzziness) << c.json;
    EXPECT_EQ(q.AutoFuzziness(), c.automatic) << c.json;
    EXPECT_EQ(q.Prefix, c.prefix);
  }
  auto q = NewFuzzyQuery("word");
  EXPECT_EQ(q->MarshalJSON(), R"({"term":"word","prefix_length":0,"fuzziness":1})");
  // The stored distance is still 1, but the output now says "auto" instead.
  q->SetAutoFuzziness(true);
  q->SetField("title");
  q->SetBoost(2);
  EXPECT_EQ(q->MarshalJSON(), R"({"term":"word","prefix_length":0,"fuzziness":"auto","field":"title","boost":2.0})");
  // These fail in turn on the term's type, on not being an object, on the prefix's type and on not
  // being JSON.
  for (const char* bad : {R"({"term":5})", R"("x")", R"({"prefix_length":"a"})", "nope"}) {
    FuzzyQuery b;
    EXPECT_FALSE(b.UnmarshalJSON(bad)) << bad;
  }
}

TEST(FuzzyQueryTest, Searcher) {
  korvi::testing::ReferenceIndex index;
  // From "word", "ward" and "wordy" are one edit away and "wild" is two, so distance 1 finds three
  // documents and distance 0 finds one.
  for (const char* t : {"word", "ward", "wild", "wordy"}) index.AddDocument(t).AddTokens("body", {t});
  auto reader = index.Reader();
  korvi::mapping::IndexMappingImpl mapping;
  // The queries set no field, so they search this default.
  mapping.DefaultField = "body";
  struct Case {
    int fuzziness;
    bool automatic;
    std::size_t hits;
    std::string error;
  } cases[] = {
      {1, false, 3, ""},  // word, ward, wordy
      {0, false, 1, ""},
      {0, true, 3, ""},  // 4 bytes: distance 1
      {3, false, 0, "fuzziness exceeds max (2)"},
  };
  for (const auto& c : cases) {
    auto q = NewFuzzyQuery("word");
    // Overrides the distance of 1 that NewFuzzyQuery sets.
    q->SetFuzziness(c.fuzziness);
    q->SetAutoFuzziness(c.automatic);
    auto s = q->Searcher(nullptr, *reader, &mapping, SearcherOptions{});
    if (!c.error.empty()) {
      // The distance limit is reported when the searcher is built, before any hit is asked for.
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(s) << s.error().text();
    DocumentMatchPool pool(10, 0);
    search::SearchContext ctx;
    ctx.DocumentMatchPool = &pool;
    std::size_t n = 0;
    for (;;) {
      auto hit = (*s)->Next(ctx);
      ASSERT_TRUE(hit);
      if (*hit == nullptr) break;
      ++n;
      // Hits are returned as soon as they are counted, so the pool can reuse them.
      pool.Put(*hit);
    }
    EXPECT_EQ(n, c.hits) << c.fuzziness << c.automatic;
  }
}

}  // namespace
}  // namespace korvi::search::query
