/*
 * Tests the phase in which an alias asks its members for statistics before the search proper. The
 * helpers build small in-memory indexes from five repeating bodies, so that document counts are
 * known beforehand. The tests cover when the phase is required, how members' answers are summed or
 * joined, and how the outcome is handed to members under their index names. Two of them go through
 * a whole alias search, one comparing its scores with searches given the same statistics by hand,
 * the other closing a member first.
 */
#include "korvi/alias/presearch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "korvi/alias/alias.h"
#include "korvi/batch.h"
#include "korvi/search/query/match_none_query.h"
#include "korvi/search_corpus_test.h"
#include "korvi/test_env_test.h"

namespace korvi {
namespace {

using search::query::kBM25PreSearchDataKey;
using search::query::kKnnPreSearchDataKey;
using search::query::kSynonymPreSearchDataKey;
using testenv::Article;

std::shared_ptr<mapping::IndexMappingImpl> BM25Mapping() {
  auto m = testenv::ArticleMapping();
  // The phase depends on this setting: WhenAPhaseIsRequired expects none for the article mapping
  // left as it comes.
  m->ScoringModel = "bm25";
  return m;
}

// Builds an index from one batch, or leaves it empty when there are no documents. The name must
// differ between members of one alias, since errors and per-member data are looked up by it.
std::shared_ptr<IndexImpl> PreSearchIndex(const std::string& name, const std::vector<Article>& docs,
                                     std::shared_ptr<mapping::IndexMappingImpl> m) {
  auto index = testenv::NewMemoryIndex(std::move(m));
  if (index == nullptr) return nullptr;
  index->SetName(name);
  if (!docs.empty()) {
    auto b = index->NewBatch();
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // that return void.
    for (const auto& a : docs) EXPECT_TRUE(b->Index(a.id, testenv::ArticleValue(a)).has_value());
    EXPECT_TRUE(index->Batch(*b).has_value());
  }
  return std::shared_ptr<IndexImpl>(std::move(index));
}

// Three of the five bodies contain "apple", so 10 documents give 6 matches and 3 give 2. The
// prefix keeps ids distinct between indexes, which lets a test gather the hits of several in one
// map keyed by id.
std::vector<Article> PreSearchDocs(const std::string& prefix, int n) {
  static const char* const kBodies[] = {"red apple pie", "green apple", "red wine and cheese", "blue cheese",
                                        "apple apple apple tart"};
  std::vector<Article> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(Article{prefix + std::to_string(i), "t", kBodies[i % 5], "news", i, 1});
  }
  return out;
}

TEST(PreSearchTest, WhenAPhaseIsRequired) {
  auto bm25 = BM25Mapping();
  auto tfidf = testenv::ArticleMapping();
  korvi::SearchContext global;
  global.search_type = std::string(kGlobalScoring);
  const korvi::SearchContext plain;
  struct Case {
    std::string name;
    const korvi::SearchContext* ctx;
    search::query::QueryPtr query;
    const mapping::IndexMappingImpl* mapping;
    bool want;
  };
  // The first row meets every condition. Each later row changes one thing about it (context,
  // mapping or query), and that alone must be enough to make the phase unnecessary.
  const std::vector<Case> cases = {
      {"global bm25", &global, testenv::Term("apple"), bm25.get(), true},
      {"bm25 without global scoring", &plain, testenv::Term("apple"), bm25.get(), false},
      {"global tf-idf", &global, testenv::Term("apple"), tfidf.get(), false},
      {"match none", &global, std::make_shared<search::query::MatchNoneQuery>(), bm25.get(), false},
      {"no mapping", &global, testenv::Term("apple"), nullptr, false},
  };
  for (const auto& c : cases) {
    auto req = NewSearchRequest(c.query);
    // The answer has two layers: the outer one tells whether the decision succeeded, the inner one
    // holds flags only when a phase is needed.
    auto flags = PreSearchRequired(*c.ctx, req, c.mapping);
    ASSERT_TRUE(flags.has_value()) << c.name;
    EXPECT_EQ(flags->has_value(), c.want) << c.name;
    if (c.want) {
      EXPECT_TRUE((*flags)->bm25);
      EXPECT_FALSE((*flags)->knn);
      EXPECT_FALSE((*flags)->synonyms);
    }
  }
}

TEST(PreSearchTest, StatisticsAreSummedOverMembers) {
  auto a = PreSearchIndex("a", PreSearchDocs("a", 10), BM25Mapping());
  auto b = PreSearchIndex("b", PreSearchDocs("b", 5), BM25Mapping());
  const std::vector<IndexHandlePtr> members{a, b};
  auto req = NewSearchRequest(testenv::Term("apple"));
  // The third flag is the one for BM25 statistics, so this phase asks for neither kNN hits nor
  // synonyms.
  const PreSearchFlags flags{false, false, true};

  // Each member's own answer.
  korvi::SearchContext ctx;
  // With this set, a member answers with its statistics, which is what the phase collects.
  // PreSearch below gets a plain context, so its callers need not set it.
  ctx.presearch = true;
  std::int64_t body_sum = 0;
  for (const auto& m : members) {
    auto r = m->SearchInContext(ctx, req);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_TRUE(r->BM25Stats.has_value());
    body_sum += r->BM25Stats->FieldCardinality.at("body");
  }
  // Guards the comparison below, which would prove nothing if both sides were zero.
  ASSERT_GT(body_sum, 0);

  SearchResult pre = PreSearch(korvi::SearchContext{}, req, flags, members);
  EXPECT_TRUE(pre.Hits.empty());
  EXPECT_EQ(pre.Status.Total, 2);
  EXPECT_EQ(pre.Status.Successful, 2);
  ASSERT_TRUE(pre.BM25Stats.has_value());
  // 10 documents in a and 5 in b.
  EXPECT_EQ(pre.BM25Stats->DocCount, 15);
  EXPECT_EQ(pre.BM25Stats->FieldCardinality.at("body"), body_sum);

  // A nested alias answers the sums over its own members.
  auto inner = NewIndexAlias({a, b});
  inner->SetName("inner");
  ASSERT_TRUE(inner->SetIndexMapping(BM25Mapping()).has_value());
  auto c = PreSearchIndex("c", PreSearchDocs("c", 3), BM25Mapping());
  // The inner alias adds its 15 documents to the 3 of c, giving 18. The status counts indexes
  // rather than direct members: inner stands for two, so the total is 3 and not 2.
  SearchResult nested = PreSearch(korvi::SearchContext{}, req, flags, std::vector<IndexHandlePtr>{inner, c});
  ASSERT_TRUE(nested.BM25Stats.has_value());
  EXPECT_EQ(nested.BM25Stats->DocCount, 18);
  EXPECT_EQ(nested.Status.Total, 3);
}

TEST(PreSearchTest, GlobalScoringGivesEveryMemberTheSums) {
  auto a = PreSearchIndex("a", PreSearchDocs("a", 10), BM25Mapping());
  auto b = PreSearchIndex("b", PreSearchDocs("b", 3), BM25Mapping());
  const std::vector<IndexHandlePtr> members{a, b};
  auto alias = NewIndexAlias(members);
  ASSERT_TRUE(alias->SetIndexMapping(BM25Mapping()).has_value());
  korvi::SearchContext ctx;
  ctx.search_type = std::string(kGlobalScoring);

  // A page of 20 is larger than the 13 documents, so no match is cut off and the alias's hits can
  // be compared with the members' one for one.
  auto req = NewSearchRequestOptions(testenv::Term("apple"), 20, 0, false);
  auto via_alias = alias->SearchInContext(ctx, req);
  ASSERT_TRUE(via_alias.has_value()) << via_alias.error().text();
  EXPECT_TRUE(req.PreSearchData.empty());  // the caller's request carries no data afterwards

  // Every member scored with the summed statistics.
  SearchResult pre = PreSearch(ctx, req, PreSearchFlags{false, false, true}, members);
  ASSERT_TRUE(pre.BM25Stats.has_value());
  EXPECT_EQ(pre.BM25Stats->DocCount, 13);
  auto stats = std::make_shared<const korvi::BM25Stats>(*pre.BM25Stats);
  std::map<std::string, double> want;
  std::map<std::string, double> local;
  for (const auto& m : members) {
    auto with = NewSearchRequestOptions(testenv::Term("apple"), 20, 0, false);
    // Data under this key replaces the member's own statistics in scoring. The request further
    // down leaves it out, and so yields the local scores.
    with.PreSearchData[std::string(kBM25PreSearchDataKey)] = stats;
    auto r = m->Search(with);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    for (const auto& h : r->Hits) want[h->ID] = h->Score;
    auto without = NewSearchRequestOptions(testenv::Term("apple"), 20, 0, false);
    auto l = m->Search(without);
    ASSERT_TRUE(l.has_value());
    for (const auto& h : l->Hits) local[h->ID] = h->Score;
  }
  // Equal sizes show that no match was lost; the lookups by id below throw if the alias returned a
  // hit that no member did.
  ASSERT_EQ(via_alias->Hits.size(), want.size());
  bool differs = false;
  for (const auto& h : via_alias->Hits) {
    EXPECT_DOUBLE_EQ(h->Score, want.at(h->ID)) << h->ID;
    // Without this check the test would also pass if the summed statistics were ignored
    // throughout, as both sides would then carry local scores.
    differs |= h->Score != local.at(h->ID);
  }
  EXPECT_TRUE(differs) << "global statistics changed no score";
}

TEST(PreSearchTest, AFailingMemberFailsThePhase) {
  auto a = PreSearchIndex("a", PreSearchDocs("a", 4), BM25Mapping());
  auto closed = PreSearchIndex("closed", {}, BM25Mapping());
  // The member stays in the alias but can no longer answer, which makes the phase fail while index
  // a is still able to search.
  ASSERT_TRUE(closed->Close().has_value());
  auto alias = NewIndexAlias({a, closed});
  ASSERT_TRUE(alias->SetIndexMapping(BM25Mapping()).has_value());
  korvi::SearchContext ctx;
  ctx.search_type = std::string(kGlobalScoring);
  auto req = NewSearchRequest(testenv::Term("apple"));
  auto res = alias->SearchInContext(ctx, req);
  // The failure is reported in the status, not as an error of the call.
  ASSERT_TRUE(res.has_value()) << res.error().text();
  EXPECT_TRUE(res->Hits.empty());
  EXPECT_EQ(res->Status.Successful, 0);
  EXPECT_EQ(res->Status.Total, 2);
  // The open member counts as failed too: when the phase fails, no member's hits are returned,
  // rather than hits scored with partial statistics.
  EXPECT_EQ(res->Status.Failed, res->Status.Total);
  EXPECT_EQ(res->Status.Errors.at("closed").text(), "index is closed");
  EXPECT_FALSE(res->BM25Stats.has_value());
}

TEST(PreSearchTest, ProcessorsUniteAndSum) {
  auto req = NewSearchRequest(testenv::Term("t"));
  const PreSearchFlags flags{false, true, true};
  auto processor = CreatePreSearchResultProcessor(&req, &flags);
  ASSERT_NE(processor, nullptr);
  SearchResult one;
  // Both answers hold synonyms for term t of field f, with y in each, while field g occurs only in
  // the second.
  one.SynonymResult = FieldTermSynonymMap{{"f", {{"t", {"x", "y"}}}}};
  one.BM25Stats = korvi::BM25Stats{10, {{"title", 100}}};
  SearchResult two;
  two.SynonymResult = FieldTermSynonymMap{{"f", {{"t", {"y", "z"}}}}, {"g", {{"u", {"v"}}}}};
  two.BM25Stats = korvi::BM25Stats{5, {{"title", 50}}};
  processor->Add(one, "one");
  processor->Add(two, "two");
  SearchResult out;
  processor->Finalize(out);
  ASSERT_TRUE(out.SynonymResult.has_value());
  // Lists for the same term are joined in the order the answers were added, and duplicates stay:
  // x, y and y, z give x, y, y, z.
  EXPECT_EQ(out.SynonymResult->at("f").at("t"), (std::vector<std::string>{"x", "y", "y", "z"}));
  EXPECT_EQ(out.SynonymResult->at("g").at("u"), std::vector<std::string>{"v"});
  ASSERT_TRUE(out.BM25Stats.has_value());
  EXPECT_EQ(out.BM25Stats->DocCount, 15);
  EXPECT_EQ(out.BM25Stats->FieldCardinality.at("title"), 150);

  const PreSearchFlags none{};
  // With no flag set, or no flags at all, there is nothing to collect and no processor is made, so
  // callers must expect null.
  EXPECT_EQ(CreatePreSearchResultProcessor(&req, &none), nullptr);
  EXPECT_EQ(CreatePreSearchResultProcessor(&req, nullptr), nullptr);
}

TEST(PreSearchTest, DataForMembers) {
  auto a = PreSearchIndex("a", {}, BM25Mapping());
  auto b = PreSearchIndex("b", {}, BM25Mapping());
  const std::vector<IndexHandlePtr> members{a, b};
  auto req = NewSearchRequest(testenv::Term("t"));

  // Missing flags and a missing result are reported as an error whose text names both.
  auto bad = ConstructPreSearchData(req, nullptr, nullptr, members);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "invalid input, flags: <nil>, preSearchResult: <nil>");

  SearchResult pre;
  pre.BM25Stats = korvi::BM25Stats{15, {{"title", 150}}};
  const PreSearchFlags flags{false, true, true};
  auto data = ConstructPreSearchData(req, &flags, &pre, members);
  ASSERT_TRUE(data.has_value());
  // One entry per member, keyed by index name, each with the full sums and not a share of them.
  ASSERT_EQ(data->size(), 2u);
  for (const auto& name : {"a", "b"}) {
    const auto& member = data->at(name);
    EXPECT_FALSE(member.contains(kSynonymPreSearchDataKey));  // the answer had none
    const auto& stats = std::get<std::shared_ptr<const korvi::BM25Stats>>(member.at(std::string(kBM25PreSearchDataKey)));
    EXPECT_EQ(stats->DocCount, 15);
    EXPECT_EQ(stats->FieldCardinality.at("title"), 150);
  }

  // Passing data on in a nested alias.
  SearchRequest given = NewSearchRequest(testenv::Term("t"));
  auto hits = std::make_shared<search::DocumentMatchList>();
  // This hit is left as constructed, tied to neither a nor b, so both members must end up with an
  // empty kNN list.
  hits->push_back(std::make_unique<search::DocumentMatch>());
  auto syn = std::make_shared<const FieldTermSynonymMap>();
  auto stats = std::make_shared<const korvi::BM25Stats>(korvi::BM25Stats{3, {}});
  given.PreSearchData[std::string(kKnnPreSearchDataKey)] = hits;
  given.PreSearchData[std::string(kSynonymPreSearchDataKey)] = syn;
  given.PreSearchData[std::string(kBM25PreSearchDataKey)] = stats;
  // A key outside the three known ones is not passed on: four entries go in and each member gets
  // three.
  given.PreSearchData["other"] = stats;
  auto passed = RedistributePreSearchData(given, members);
  for (const auto& name : {"a", "b"}) {
    const auto& member = passed.at(name);
    EXPECT_EQ(member.size(), 3u);
    EXPECT_TRUE(std::get<std::shared_ptr<search::DocumentMatchList>>(member.at(std::string(kKnnPreSearchDataKey)))->empty());
    // These compare pointers, so the members must share the given synonyms and statistics rather
    // than receive copies.
    EXPECT_EQ(std::get<std::shared_ptr<const FieldTermSynonymMap>>(member.at(std::string(kSynonymPreSearchDataKey))), syn);
    EXPECT_EQ(std::get<std::shared_ptr<const korvi::BM25Stats>>(member.at(std::string(kBM25PreSearchDataKey))), stats);
  }
}

}  // namespace
}  // namespace korvi
