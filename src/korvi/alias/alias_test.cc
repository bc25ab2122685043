/*
 * Puts small indexes of articles behind an alias and checks the merged answers, either against
 * values worked out by hand or against one index that holds the same articles. The usual path is
 * that Docs makes the articles, MakeIndex stores them in a named index, NewIndexAlias joins the
 * indexes, and IDs reduces the hits to their ids for comparison. Ranks are spread so that the
 * members' hits interleave, which simple concatenation of the lists would not reproduce. Where a
 * test needs fixed term lists or a member that fails to count its documents, a stub handle takes
 * the place of a real index. Each test builds its own members, so closing or removing one affects
 * no other test.
 */
#include "korvi/alias/alias.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"
#include "korvi/alias/multi_search.h"
#include "korvi/alias/presearch.h"
#include "korvi/batch.h"
#include "korvi/errors.h"
#include "korvi/search/query/match_all_query.h"
#include "korvi/search/query/compound_query.h"
#include "korvi/search/query/match_none_query.h"
#include "korvi/search/query/string/query_string_query.h"
#include "korvi/search/query/term_query.h"
#include "korvi/search_corpus_test.h"
#include "korvi/test_env_test.h"

namespace korvi {
namespace {

using testenv::Article;

// Returns null only when the index cannot be created. A failed batch is recorded as a test
// failure, but the index is still returned. EXPECT is used because gtest's ASSERT macros need a
// function that returns void.
std::shared_ptr<IndexImpl> MakeIndex(const std::string& name, const std::vector<Article>& docs,
                                     std::shared_ptr<mapping::IndexMappingImpl> m = testenv::ArticleMapping(),
                                     const std::string& path = "") {
  testenv::RegisterAll();
  auto made = NewIndexUsing(path, std::move(m), "brenix", "lindel", nullptr);
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // result that holds a value.
  EXPECT_TRUE(made.has_value()) << made.error().text();
  if (!made) return nullptr;
  std::shared_ptr<IndexImpl> index = std::move(*made);
  // The name matters to the tests: it appears as the Index of each hit and as the key of a failing
  // member in the status errors.
  index->SetName(name);
  // With no articles the batch is skipped and the index stays empty. Tests use such members as
  // ones to close or as ones that add no hits.
  if (!docs.empty()) {
    auto b = index->NewBatch();
    for (const auto& a : docs) EXPECT_TRUE(b->Index(a.id, testenv::ArticleValue(a)).has_value());
    auto st = index->Batch(*b);
    EXPECT_TRUE(st.has_value()) << st.error().text();
  }
  return index;
}

// Articles "<prefix>00".."<prefix>NN" whose body holds "common" and whose
// rank is the given value.
std::vector<Article> Docs(const std::string& prefix, const std::vector<double>& ranks,
                          const std::string& category = "news") {
  std::vector<Article> out;
  for (std::size_t i = 0; i < ranks.size(); ++i) {
    // The number is padded to two digits, so index 3 with prefix "a" gives "a03". Up to 100
    // articles, ids of one prefix therefore sort as strings in the order they were made.
    const std::string id = prefix + (i < 10 ? "0" : "") + std::to_string(i);
    out.push_back(Article{id, "title " + id, "common words here", category, static_cast<std::int64_t>(i), ranks[i]});
  }
  return out;
}

// Rank is the only sort key, so equal ranks would leave the order to a tie-break. The tests that
// sort by it give every article in a search its own rank, which makes the expected order unique.
search::SortOrder ByRank(bool desc) {
  search::SortOrder order;
  order.Append(std::make_unique<search::SortField>("rank", desc, search::SortFieldType::kNumber));
  return order;
}

// Keeps the order of the hits, so comparing two lists checks both which hits came back and how
// they were sorted.
std::vector<std::string> IDs(const search::DocumentMatchList& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h->ID);
  return out;
}

TEST(AliasSearchTest, OneMemberAnswersAsTheMember) {
  // Descending by rank the four articles are a02 (9), a00 (5), a01 (3), a03 (1). Skipping one and
  // taking two leaves a00 and a01, while Total still counts all four.
  auto index = MakeIndex("only", Docs("a", {5, 3, 9, 1}));
  auto alias = NewIndexAlias({index});

  // After the query come the size and then the offset, here two hits from position 1. The same
  // request then goes to the alias and to the index, so the first search must leave it fit for the
  // second.
  auto req = NewSearchRequestOptions(testenv::Term("common"), 2, 1, false);
  req.SortByCustom(ByRank(true));
  auto via_alias = alias->Search(req);
  ASSERT_TRUE(via_alias.has_value()) << via_alias.error().text();
  auto direct = index->Search(req);
  ASSERT_TRUE(direct.has_value());

  EXPECT_EQ(IDs(via_alias->Hits), IDs(direct->Hits));
  EXPECT_EQ(IDs(via_alias->Hits), (std::vector<std::string>{"a00", "a01"}));
  EXPECT_EQ(via_alias->Total, 4u);
  EXPECT_EQ(via_alias->Status.Total, 1);
  EXPECT_EQ(via_alias->Status.Successful, 1);
  // The hit carries the name of the member that holds it, not that of the alias.
  EXPECT_EQ(via_alias->Hits[0]->Index, "only");
}

TEST(AliasSearchTest, QueryStringsInCompoundsAreExpandedBeforeTheMembersShareTheTree) {
  // Members search the caller's tree on several threads at once, and
  // expanding a query string inside a compound query rewrites the tree: the
  // alias expands it first, so the members only read it.
  auto a = MakeIndex("a", Docs("a", {10, 7}));
  auto b = MakeIndex("b", Docs("b", {9}));
  auto alias = NewIndexAlias({a, b});
  // The test keeps its own pointer to the conjunction that the request shares, so it can look at
  // the tree after the search has run.
  auto conj = search::query::NewConjunctionQuery(
      {testenv::Term("common"), search::query::NewQueryStringQuery("+body:words")});
  auto req = NewSearchRequestOptions(conj, 10, 0, false);
  auto res = alias->Search(req);
  ASSERT_TRUE(res.has_value()) << res.error().text();
  EXPECT_EQ(res->Total, 3u);
  ASSERT_EQ(conj->Conjuncts.size(), 2u);
  // The second clause is still there but is no longer a query string, which shows that the
  // expansion was written into the caller's own tree.
  EXPECT_EQ(dynamic_cast<search::query::QueryStringQuery*>(conj->Conjuncts[1].get()), nullptr);

  // Searching the expanded tree again does not write it.
  const auto* children = conj->Conjuncts.data();
  ASSERT_TRUE(alias->Search(req).has_value());
  // Compares the address of the child array, not its contents: putting a newly built list in
  // place, even one with equal clauses, would normally move it.
  EXPECT_EQ(conj->Conjuncts.data(), children);

  // A query string that does not parse fails the search before any member
  // sees the tree (a half-expanded tree could have lost a clause).
  auto bad = search::query::NewConjunctionQuery(
      {testenv::Term("common"), search::query::NewQueryStringQuery("a:b:c")});
  auto bad_req = NewSearchRequestOptions(bad, 10, 0, false);
  auto failed = alias->Search(bad_req);
  ASSERT_FALSE(failed.has_value());
  // The parse error is the result of the whole search. It is not filed under a member in
  // Status.Errors, as a failure inside one member would be.
  EXPECT_TRUE(failed.error().text().starts_with("could not parse 'a:b:c': ")) << failed.error().text();
}

TEST(AliasSearchTest, MembersMergedSortedAndCutToThePage) {
  // The ranks alternate between the members: a has 10, 7, 4, 1 and b has 9, 8, 3, 2, 0.5. A page
  // in the middle thus needs hits from both, and no member can tell alone which of its hits fall
  // on it.
  auto a = MakeIndex("a", Docs("a", {10, 7, 4, 1}));
  auto b = MakeIndex("b", Docs("b", {9, 8, 3, 2, 0.5}));
  auto alias = NewIndexAlias({a, b});
  // Merged order by rank descending.
  const std::vector<std::string> all = {"a00", "b00", "b01", "a01", "a02", "b02", "b03", "a03", "b04"};

  struct Case {
    std::int64_t from, size;
    std::vector<std::string> want;
  };
  // From 2 with size 4 skips a00 and b00 and ends at b02. From 7 only two of the nine hits are
  // left, so the page is short. From 9, exactly the number of matches, and from 100 the page is
  // empty, yet the search succeeds and Total stays 9.
  const std::vector<Case> cases = {
      {0, 3, {"a00", "b00", "b01"}},
      {2, 4, {"b01", "a01", "a02", "b02"}},
      {7, 10, {"a03", "b04"}},
      {9, 5, {}},
      {100, 10, {}},
  };
  for (const auto& c : cases) {
    auto req = NewSearchRequestOptions(testenv::Term("common"), c.size, c.from, false);
    req.SortByCustom(ByRank(true));
    auto res = alias->Search(req);
    ASSERT_TRUE(res.has_value()) << res.error().text();
    EXPECT_EQ(IDs(res->Hits), c.want) << "from " << c.from;
    EXPECT_EQ(res->Total, 9u) << "from " << c.from;
    EXPECT_EQ(res->Status.Total, 2);
    EXPECT_EQ(res->Status.Successful, 1 + 1);
    EXPECT_EQ(res->Status.Failed, 0);
    // The caller's page is untouched.
    EXPECT_EQ(req.From, c.from);
    // Members may have to be asked for more than the caller's page, so this guards against such a
    // wider window leaking back into the request.
    EXPECT_EQ(req.Size, c.size);
  }

  // Score order: the merged hits come back sorted by score.
  auto req = NewSearchRequestOptions(testenv::Term("common"), 20, 0, false);
  auto res = alias->Search(req);
  ASSERT_TRUE(res.has_value());
  ASSERT_EQ(res->Hits.size(), all.size());
  // Without a custom sort only the falling order of scores is checked, not which article comes
  // first. The size of 20 exceeds the nine matches, so every hit is present.
  for (std::size_t i = 1; i < res->Hits.size(); ++i) EXPECT_GE(res->Hits[i - 1]->Score, res->Hits[i]->Score);
}

TEST(AliasSearchTest, FailingMembersAreReportedInTheStatus) {
  auto good = MakeIndex("good", Docs("g", {3, 2}));
  auto bad = MakeIndex("bad", {});
  auto worse = MakeIndex("worse", {});
  // Closing a member before the search is how the test makes it fail: the closed index answers
  // with "index is closed".
  ASSERT_TRUE(bad->Close().has_value());
  ASSERT_TRUE(worse->Close().has_value());

  {
    auto alias = NewIndexAlias({good, bad});
    auto req = NewSearchRequest(testenv::Term("common"));
    auto res = alias->Search(req);
    // One failing member does not fail the search. The hits of the other are returned, and the
    // caller must read Status to learn that the answer is partial.
    ASSERT_TRUE(res.has_value()) << res.error().text();
    EXPECT_EQ(IDs(res->Hits).size(), 2u);
    EXPECT_EQ(res->Total, 2u);
    EXPECT_EQ(res->Status.Total, 2);
    EXPECT_EQ(res->Status.Successful, 1);
    EXPECT_EQ(res->Status.Failed, 1);
    ASSERT_EQ(res->Status.Errors.size(), 1u);
    EXPECT_EQ(res->Status.Errors.at("bad").text(), "index is closed");
  }
  {
    auto alias = NewIndexAlias({bad, worse});
    auto req = NewSearchRequest(testenv::Term("common"));
    auto res = alias->Search(req);
    // Even when every member fails, the result holds a value with no hits and a Total of 0, so
    // success of the call alone does not mean that anything was searched.
    ASSERT_TRUE(res.has_value()) << res.error().text();
    EXPECT_TRUE(res->Hits.empty());
    EXPECT_EQ(res->Total, 0u);
    EXPECT_EQ(res->Status.Total, 2);
    EXPECT_EQ(res->Status.Failed, 2);
    EXPECT_EQ(res->Status.Successful, 0);
    // Errors is keyed by member name, so two entries appear only because the members are named
    // differently.
    EXPECT_EQ(res->Status.Errors.size(), 2u);
  }
}

TEST(AliasSearchTest, SearchBeforeOverOnDiskLanguageIndexes) {
  // Declared before the members and the alias, so it is destroyed after them and the directory
  // object outlives the indexes kept in it.
  vesko::testing::TempDir tmp;
  std::vector<IndexHandlePtr> members;
  const std::vector<std::string> languages = {"en", "de", "fr"};
  std::vector<std::string> all_ids;
  for (std::size_t l = 0; l < languages.size(); ++l) {
    auto m = testenv::ArticleMapping();
    // Each member analyzes text in its own language, both by default and for the body field. The
    // search below asks for the category instead, and all 21 articles match it whatever the
    // language.
    m->DefaultAnalyzer = languages[l];
    for (auto& [name, sub] : m->DefaultMapping.Properties) {
      for (auto& f : sub.Fields) {
        if (name == "body") f.Analyzer = languages[l];
      }
    }
    std::vector<Article> docs;
    for (int i = 0; i < 7; ++i) {
      // Member l gets every third number: "en" holds d10, d13 up to d28, "de" d11 to d29 and "fr"
      // d12 to d30. Neighbours in id order thus sit in different members, and with two digits
      // throughout, string order equals numeric order.
      const std::string id = "d" + std::to_string(10 + i * 3 + static_cast<int>(l));  // interleaved ids
      docs.push_back(Article{id, "title", "common", "news", i, static_cast<double>(i)});
      all_ids.push_back(id);
    }
    auto index = MakeIndex(languages[l], docs, m, (tmp.path() / languages[l]).string());
    ASSERT_NE(index, nullptr);
    members.push_back(index);
  }
  std::sort(all_ids.begin(), all_ids.end());
  auto alias = NewIndexAlias(members);

  struct Case {
    std::string sort;
    std::size_t position;  // of the search-before value in the sorted order
    std::size_t size;
  };
  // For "_id" at position 10 the value is d20, and the page is the four ids just before it, d16 to
  // d19. For "-_id" the order is reversed, so the page before d20 is d24, d23, d22, d21. At
  // position 2 only d10 and d11 come before the value, fewer than the size of 5.
  for (const Case& c : std::vector<Case>{{"_id", 10, 4}, {"-_id", 10, 4}, {"_id", 2, 5}, {"-_id", 20, 3}}) {
    std::vector<std::string> order = all_ids;
    if (c.sort == "-_id") std::reverse(order.begin(), order.end());
    auto req = NewSearchRequestOptions(testenv::Term("news", "category"), static_cast<std::int64_t>(c.size), 0, false);
    req.SortBy({c.sort});
    req.SetSearchBefore({order[c.position]});
    auto res = alias->Search(req);
    ASSERT_TRUE(res.has_value()) << res.error().text();
    // The positions are unsigned, so the subtraction is made only when it cannot wrap. Otherwise
    // the page starts at the beginning of the order.
    const std::size_t first = c.position > c.size ? c.position - c.size : 0;
    const std::vector<std::string> want(order.begin() + static_cast<std::ptrdiff_t>(first),
                                        order.begin() + static_cast<std::ptrdiff_t>(c.position));
    EXPECT_EQ(IDs(res->Hits), want) << c.sort << " before " << order[c.position];
    EXPECT_EQ(res->Total, all_ids.size());
    // The caller must get the request back as it was: the search-before value still set, no
    // search-after value put in its place, and the single sort key neither lost nor added to.
    ASSERT_TRUE(req.SearchBefore.has_value());
    EXPECT_EQ(*req.SearchBefore, std::vector<std::string>{order[c.position]});
    EXPECT_FALSE(req.SearchAfter.has_value());
    ASSERT_EQ(req.Sort.size(), 1u);
  }
}

TEST(AliasSearchTest, FacetsMergedAcrossMembersAreExact) {
  // Member A alone ranks a (5) and b (4) above c (3), while member B holds ten articles of c. If A
  // sent only its top two terms, its three articles of c would be lost and the merged count would
  // be 10 instead of 13.
  std::vector<Article> a_docs;
  for (const auto& [cat, n] : std::vector<std::pair<std::string, int>>{{"a", 5}, {"b", 4}, {"c", 3}}) {
    for (int i = 0; i < n; ++i) a_docs.push_back(Article{"A" + cat + std::to_string(i), "t", "common", cat, i, 1});
  }
  std::vector<Article> b_docs;
  for (int i = 0; i < 10; ++i) b_docs.push_back(Article{"Bc" + std::to_string(i), "t", "common", "c", i, 1});
  auto alias = NewIndexAlias({MakeIndex("A", a_docs), MakeIndex("B", b_docs)});

  // A size of 0 asks for no hits; the facet is still counted over all 22 matches.
  auto req = NewSearchRequestOptions(testenv::Term("common"), 0, 0, false);
  req.AddFacet("cats", NewFacetRequest("category", 2));
  auto res = alias->Search(req);
  ASSERT_TRUE(res.has_value()) << res.error().text();
  ASSERT_TRUE(res->Facets.has_value());
  const auto& facet = res->Facets->results.at("cats");
  ASSERT_TRUE(facet.Terms.has_value());
  std::vector<std::pair<std::string, std::int64_t>> got;
  for (const auto& t : facet.Terms->Terms()) got.emplace_back(t.Term, t.Count);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::int64_t>>{{"c", 13}, {"a", 5}}));
  EXPECT_EQ(facet.Total, 22);
  // Merged counts are c 13, a 5 and b 4. With room for two terms, b is cut and its 4 articles go
  // to Other, so 13 + 5 + 4 gives the Total of 22.
  EXPECT_EQ(facet.Other, 4);
}

TEST(AliasSearchTest, NestedAliasesMergeEverything) {
  auto inner1 = NewIndexAlias({MakeIndex("i1", Docs("p", {1, 5})), MakeIndex("i2", Docs("q", {3}))});
  auto inner2 = NewIndexAlias({MakeIndex("i3", Docs("r", {4, 2})), MakeIndex("i4", Docs("s", {6}))});
  // Both inner aliases would otherwise carry the default name "alias".
  inner1->SetName("inner1");
  inner2->SetName("inner2");
  auto outer = NewIndexAlias({inner1, inner2});
  auto req = NewSearchRequestOptions(testenv::Term("common"), 4, 1, false);
  req.SortByCustom(ByRank(true));
  auto res = outer->Search(req);
  ASSERT_TRUE(res.has_value()) << res.error().text();
  // By falling rank the six articles are s00, p01, r00, q00, r01, p00. The page skips s00, the
  // best hit of the second inner alias, and stops before p00, so the offset must be applied once
  // at the outermost level and not again inside.
  EXPECT_EQ(IDs(res->Hits), (std::vector<std::string>{"p01", "r00", "q00", "r01"}));
  EXPECT_EQ(res->Total, 6u);
  // The status counts the four indexes at the bottom, not the two aliases that the outer one holds
  // directly.
  EXPECT_EQ(res->Status.Total, 4);
  EXPECT_EQ(res->Status.Successful, 4);
}

// The hits of `got` are those of `want`, in its order, each loaded whole as
// there: `fields` stored values and the same highlights.
void ExpectLoadedAs(const SearchResult& got, const SearchResult& want, std::size_t fields) {
  // Stops here when the lists differ, since the loop reads both by the same position. ASSERT
  // leaves only this helper, so the calling test goes on.
  ASSERT_EQ(IDs(got.Hits), IDs(want.Hits));
  for (std::size_t i = 0; i < got.Hits.size(); ++i) {
    const auto& hit = *got.Hits[i];
    SCOPED_TRACE(hit.ID);
    // A null pointer here means that the hit has no stored values still waiting to be loaded.
    EXPECT_EQ(hit.FieldsPending, nullptr);
    EXPECT_EQ(hit.Fields.size(), fields);
    EXPECT_EQ(hit.Fields, want.Hits[i]->Fields);
    EXPECT_FALSE(hit.Fragments.empty());
    EXPECT_EQ(hit.Fragments, want.Hits[i]->Fragments);
  }
}

// The members leave their hits' stored values and highlights to the merged
// page: the page's hits come back complete (through an alias inside an
// alias too), and only they are loaded.
TEST(AliasSearchTest, StoredValuesAndHighlightsAreLoadedForThePageOnly) {
  auto inner = NewIndexAlias({MakeIndex("i1", Docs("p", {1, 5})), MakeIndex("i2", Docs("q", {3, 7}))});
  inner->SetName("inner");
  auto outer = NewIndexAlias({inner, MakeIndex("i3", Docs("r", {4, 2, 6}))});
  // One index holding the articles of all three members gives the reference answer for the same
  // page.
  auto whole = MakeIndex("whole", [] {
    auto all = Docs("p", {1, 5});
    for (auto& more : {Docs("q", {3, 7}), Docs("r", {4, 2, 6})}) all.insert(all.end(), more.begin(), more.end());
    return all;
  }());
  auto search = [](IndexAliasImpl& index, std::int64_t size, bool fields, bool highlight = false) {
    auto req = NewSearchRequestOptions(testenv::Term("common"), size, 1, false);
    req.SortByCustom(ByRank(true));
    if (fields) req.Fields = {"title", "body"};
    if (highlight) req.Highlight.emplace();
    return index.Search(req);
  };
  auto single = NewIndexAlias({whole});

  auto res = search(*outer, 3, true, true);
  ASSERT_TRUE(res.has_value()) << res.error().text();
  // By falling rank the order starts q01 (7), r02 (6), p01 (5), r00 (4). The page after the first
  // hit takes r02 and r00 from the direct member and p01 from inside the inner alias, so both
  // routes of loading are covered.
  ASSERT_EQ(IDs(res->Hits), (std::vector<std::string>{"r02", "p01", "r00"}));
  auto want = search(*single, 3, true, true);
  ASSERT_TRUE(want.has_value()) << want.error().text();
  ExpectLoadedAs(*res, *want, 2);
  EXPECT_EQ(res->Status.Successful, 3);

  // The stored bytes a search reads are those of its page: one hit's
  // worth here, as over the single index, not one per member. (Without
  // highlights, whose term locations read differently from other
  // segments.)
  auto cost_of_loading = [&](IndexAliasImpl& index) -> std::int64_t {
    // The two searches differ only in the stored fields asked for, so the difference of their
    // costs is what loading those fields adds.
    auto bare = search(index, 1, false);
    auto loaded = search(index, 1, true);
    EXPECT_TRUE(bare.has_value() && loaded.has_value());
    // EXPECT records a failure but does not leave the lambda, so this return keeps a failed result
    // from being read. The -1 cannot pass the check below that the cost is above zero.
    if (!bare || !loaded) return -1;
    return static_cast<std::int64_t>(loaded->Cost) - static_cast<std::int64_t>(bare->Cost);
  };
  (void)cost_of_loading(*outer);  // first reads of the segments counted
  (void)cost_of_loading(*single);
  const std::int64_t one_page = cost_of_loading(*single);
  EXPECT_GT(one_page, 0);
  EXPECT_EQ(cost_of_loading(*outer), one_page);
}

// A page of many hits is loaded by several tasks side by side: every hit
// comes back as over one index, in page order, and the page's stored bytes
// are counted once each.
TEST(AliasSearchTest, ALargePageIsLoadedWholeAndInOrder) {
  auto ranks = [](double from, int n) {
    std::vector<double> out;
    // Steps of 3 from starts 1, 2 and 3 give the members the ranks 1, 4 to 118, then 2, 5 to 119,
    // then 3, 6 to 120. Neighbouring hits of the merged order thus come from different members.
    for (int i = 0; i < n; ++i) out.push_back(from + 3.0 * i);
    return out;
  };
  const auto p = Docs("p", ranks(1, 40));
  const auto q = Docs("q", ranks(2, 40));
  const auto r = Docs("r", ranks(3, 40));
  auto outer = NewIndexAlias({MakeIndex("i1", p), MakeIndex("i2", q), MakeIndex("i3", r)});
  std::vector<Article> all = p;
  all.insert(all.end(), q.begin(), q.end());
  all.insert(all.end(), r.begin(), r.end());
  auto single = NewIndexAlias({MakeIndex("whole", all)});
  auto search = [](IndexAliasImpl& index, std::int64_t size, bool fields) {
    auto req = NewSearchRequestOptions(testenv::Term("common"), size, 0, false);
    req.SortByCustom(ByRank(true));
    if (fields) {
      req.Fields = {"title", "body"};
      req.Highlight.emplace();
    }
    return index.Search(req);
  };
  // The sizes cover a small page, one of about half the matches, and all 120 articles at once.
  for (std::int64_t size : {9, 64, 120}) {
    SCOPED_TRACE(size);
    auto res = search(*outer, size, true);
    auto want = search(*single, size, true);
    ASSERT_TRUE(res.has_value()) << res.error().text();
    ASSERT_TRUE(want.has_value()) << want.error().text();
    ASSERT_EQ(res->Hits.size(), static_cast<std::size_t>(size));
    ExpectLoadedAs(*res, *want, 2);
    EXPECT_EQ(res->Status.Successful, 3);
  }
  // Without highlights, the bytes read for the stored values of a page are
  // those of loading it over one index.
  auto cost_of_loading = [&](IndexAliasImpl& index) -> std::int64_t {
    auto bare = search(index, 100, false);
    // Written out because the helper above turns on highlights together with the fields, and this
    // comparison must leave them out.
    auto req = NewSearchRequestOptions(testenv::Term("common"), 100, 0, false);
    req.SortByCustom(ByRank(true));
    req.Fields = {"title", "body"};
    auto loaded = index.Search(req);
    EXPECT_TRUE(bare.has_value() && loaded.has_value());
    if (!bare || !loaded) return -1;
    return static_cast<std::int64_t>(loaded->Cost) - static_cast<std::int64_t>(bare->Cost);
  };
  (void)cost_of_loading(*outer);
  (void)cost_of_loading(*single);
  const std::int64_t page = cost_of_loading(*single);
  EXPECT_GT(page, 0);
  EXPECT_EQ(cost_of_loading(*outer), page);
}
TEST(AliasSearchTest, ScoreFusionOverMembers) {
  auto a = MakeIndex("a", Docs("a", {1, 1, 1}));
  auto b = MakeIndex("b", Docs("b", {1, 1, 1}));
  auto alias = NewIndexAlias({a, b});
  for (const std::string mode : {"rrf", "rsf"}) {
    // The request is built on this same query object, so reading its boost after the search shows
    // whether the caller's value was kept.
    auto query = std::static_pointer_cast<search::query::TermQuery>(testenv::Term("common"));
    query->SetBoost(2);
    auto req = NewSearchRequestOptions(query, 3, 1, false);
    req.Score = mode;
    auto res = alias->Search(req);
    ASSERT_TRUE(res.has_value()) << mode << ": " << res.error().text();
    // Window = From + Size = 4 of the 6 matches; the page is hits 1..3.
    EXPECT_EQ(res->Total, 4u) << mode;
    ASSERT_EQ(res->Hits.size(), 3u) << mode;
    for (std::size_t i = 0; i < 3; ++i) {
      // All raw scores are equal: RRF ranks them, RSF gives each the weight.
      const double want = mode == "rrf" ? 2.0 / static_cast<double>(61 + 1 + i) : 2.0;
      EXPECT_DOUBLE_EQ(res->Hits[i]->Score, want) << mode << " hit " << i;
    }
    // The best score belongs to the first hit of the window, 2/61 for RRF, although the offset of
    // 1 keeps that hit off the page.
    EXPECT_DOUBLE_EQ(res->MaxScore, mode == "rrf" ? 2.0 / 61 : 2.0);
    // The request is given back as it came, with the fusion parameters.
    EXPECT_EQ(query->Boost(), 2.0);
    EXPECT_EQ(req.From, 1);
    EXPECT_EQ(req.Size, 3);
    ASSERT_TRUE(req.Params.has_value());
    // The test sets no parameters itself. The search fills them in and leaves them in the request,
    // with a window of offset 1 plus size 3.
    EXPECT_EQ(req.Params->ScoreWindowSize, 4);
  }

  // One member fuses its own hits; the alias passes the request through.
  auto single = NewIndexAlias({a});
  // With an offset of 0 the first two ranks are on the page, so a boost of 3 gives 3/61 and 3/62.
  auto query = std::static_pointer_cast<search::query::TermQuery>(testenv::Term("common"));
  query->SetBoost(3);
  auto req = NewSearchRequestOptions(query, 2, 0, false);
  req.Score = "rrf";
  auto res = single->Search(req);
  ASSERT_TRUE(res.has_value()) << res.error().text();
  ASSERT_EQ(res->Hits.size(), 2u);
  EXPECT_DOUBLE_EQ(res->Hits[0]->Score, 3.0 / 61);
  EXPECT_DOUBLE_EQ(res->Hits[1]->Score, 3.0 / 62);
  EXPECT_EQ(query->Boost(), 3.0);
}

TEST(AliasTest, MembershipRules) {
  auto x = MakeIndex("x", Docs("x", {1}));
  auto y = MakeIndex("y", Docs("y", {1, 2}));

  auto empty = NewIndexAlias();
  auto req = NewSearchRequest(testenv::Term("common"));
  EXPECT_TRUE(empty->Search(req).error().Is(ErrAliasEmpty));
  // Counting an empty alias is no error: the sum over no members is 0, while a search or a delete
  // is refused.
  EXPECT_EQ(empty->DocCount().value(), 0u);
  EXPECT_TRUE(empty->Delete("x00").error().Is(ErrAliasEmpty));
  EXPECT_EQ(empty->Name(), "alias");

  // The same index may be a member twice and is then counted twice: 1 + 2 + 1 gives 4.
  auto alias = NewIndexAlias({x, y, x});
  EXPECT_EQ(alias->DocCount().value(), 4u);
  EXPECT_TRUE(alias->Document("x00").error().Is(ErrAliasMulti));
  EXPECT_TRUE(alias->FieldDict("body").error().Is(ErrAliasMulti));
  // NewBatch and Mapping return pointers and so have no error to report; with several members they
  // answer null.
  EXPECT_EQ(alias->NewBatch(), nullptr);
  EXPECT_EQ(alias->Mapping(), nullptr);

  alias->Remove({x});  // the first occurrence only
  std::vector<std::string> names;
  alias->VisitIndexes([&](const IndexHandlePtr& m) { names.push_back(m->Name()); });
  // The order tells which entry went: removing the last x would leave x, y, and removing both
  // would leave only y.
  EXPECT_EQ(names, (std::vector<std::string>{"y", "x"}));

  alias->Swap({}, {y});  // one member left: operations pass through
  auto doc = alias->Document("x00");
  ASSERT_TRUE(doc.has_value()) << doc.error().text();
  EXPECT_NE(*doc, nullptr);
  // The alias has no mapping of its own, so it hands out the very object of its only member.
  EXPECT_EQ(alias->Mapping(), x->Mapping());
  EXPECT_NE(alias->NewBatch(), nullptr);

  ASSERT_TRUE(alias->Close().has_value());
  // The alias still has one member here, so these refusals come from its closed state and not from
  // the member count.
  EXPECT_TRUE(alias->Search(req).error().Is(ErrIndexClosed));
  EXPECT_TRUE(alias->DocCount().error().Is(ErrIndexClosed));
  EXPECT_TRUE(alias->Document("x00").error().Is(ErrIndexClosed));
  EXPECT_EQ(alias->Mapping(), nullptr);
  EXPECT_TRUE(x->IsOpen());  // members stay open
  alias->Add({y});           // membership still changes after Close
  names.clear();
  alias->VisitIndexes([&](const IndexHandlePtr& m) { names.push_back(m->Name()); });
  EXPECT_EQ(names, (std::vector<std::string>{"x", "y"}));
}

TEST(AliasTest, OpenCursorDoesNotHoldBackMembershipChanges) {
  auto x = MakeIndex("x", Docs("x", {1, 2}));
  auto alias = NewIndexAlias({x});
  auto dict = alias->FieldDict("category");
  ASSERT_TRUE(dict.has_value()) << dict.error().text();
  // Would wait forever if the cursor held the alias's lock.
  alias->Add({MakeIndex("y", {})});
  auto req = NewSearchRequest(testenv::Term("common"));
  EXPECT_TRUE(alias->Search(req).has_value());
  // The cursor was opened while x was the only member, and it still closes without error now that
  // the alias has two.
  ASSERT_TRUE((*dict)->Close().has_value());
}

// A member with fixed term frequencies (the segmented index does not answer
// them yet); every other operation is refused.
class FrequencyMember final : public IndexHandle, public InsightsIndexHandle {
 public:
  FrequencyMember(std::vector<TermFreq> terms, std::vector<CentroidCardinality> centroids = {})
      : terms_(std::move(terms)), centroids_(std::move(centroids)) {}
  // Ignores the field, limit and direction and returns the whole list, so any summing, ordering or
  // cutting that a test sees was done by the alias.
  vesko::Result<std::vector<TermFreq>> TermFrequencies(std::string_view, int limit, bool) override {
    last_limit = limit;
    return terms_;
  }
  vesko::Result<std::vector<CentroidCardinality>> CentroidCardinalities(std::string_view, int limit, bool) override {
    last_limit = limit;
    return centroids_;
  }
  vesko::Result<korvi::Index*> Advanced() override { return vesko::Fail("none"); }
  vesko::Status Batch(WriteBatch&) override { return vesko::Fail("none"); }
  vesko::Status Close() override { return vesko::Ok(); }
  vesko::Status Delete(std::string_view) override { return vesko::Fail("none"); }
  vesko::Status DeleteInternal(std::string_view) override { return vesko::Fail("none"); }
  // This failure serves two tests: it makes the size of the member unknown to FanOutSearch, and it
  // is not needed by the frequency tests, which never count documents.
  vesko::Result<std::uint64_t> DocCount() override { return vesko::Fail("none"); }
  vesko::Result<std::unique_ptr<korvi::Document>> Document(std::string_view) override { return vesko::Fail("none"); }
  vesko::Result<std::unique_ptr<korvi::FieldDict>> FieldDict(std::string_view) override {
    return vesko::Fail("none");
  }
  vesko::Result<std::unique_ptr<korvi::FieldDict>> FieldDictPrefix(std::string_view, std::string_view) override {
    return vesko::Fail("none");
  }
  vesko::Result<std::unique_ptr<korvi::FieldDict>> FieldDictRange(std::string_view, std::string_view,
                                                                  std::string_view) override {
    return vesko::Fail("none");
  }
  vesko::Result<std::vector<std::string>> Fields() override { return vesko::Fail("none"); }
  vesko::Result<std::string> GetInternal(std::string_view) override { return vesko::Fail("none"); }
  vesko::Status Index(std::string_view, const mapping::Value&) override { return vesko::Fail("none"); }
  std::shared_ptr<const mapping::IndexMappingImpl> Mapping() const override { return nullptr; }
  std::string Name() const override { return "freq"; }
  std::unique_ptr<WriteBatch> NewBatch() override { return nullptr; }
  vesko::Result<SearchResult> Search(SearchRequest&) override { return vesko::Fail("none"); }
  vesko::Result<SearchResult> SearchInContext(const korvi::SearchContext&, SearchRequest&) override {
    return vesko::Fail("none");
  }
  vesko::Status SetInternal(std::string_view, std::string_view) override { return vesko::Fail("none"); }
  void SetName(std::string) override {}
  IndexStat* Stats() override { return nullptr; }
  nlohmann::json StatsMap() override { return nullptr; }

  // The limit that the member was last asked for, or -1 before the first call. Tests read it to
  // see what the alias passes on.
  int last_limit = -1;

 private:
  std::vector<TermFreq> terms_;
  std::vector<CentroidCardinality> centroids_;
};

TEST(AliasSearchTest, MembersOfFewDocumentsAreSearchedOnTheCallingThread) {
  // Two indexes of a few documents, and two members whose size is unknown
  // (their DocCount fails): only those are handed to the pool, and the last
  // of them runs here too, after the small ones.
  auto small_a = MakeIndex("small_a", Docs("a", {1, 2, 3}));
  auto small_b = MakeIndex("small_b", Docs("b", {4}));
  std::vector<std::shared_ptr<IndexHandle>> members = {small_a, std::make_shared<FrequencyMember>(
                                                                    std::vector<TermFreq>{}),
                                                       small_b, std::make_shared<FrequencyMember>(
                                                                    std::vector<TermFreq>{})};
  // One slot per member, so each task writes its own. The lock is still needed because order is
  // shared and one of the tasks runs on another thread.
  std::vector<std::thread::id> ran_on(members.size());
  std::vector<std::size_t> order;
  std::mutex mu;
  std::size_t delivered = 0;
  FanOutSearch(
      members,
      [&](std::size_t i) -> vesko::Result<SearchResult> {
        std::lock_guard lock(mu);
        ran_on[i] = std::this_thread::get_id();
        order.push_back(i);
        return SearchResult{};
      },
      [&](AsyncSearchResult&& msg) {
        EXPECT_TRUE(msg.Result.has_value());
        // Counts without the lock, so it relies on the answers being delivered one at a time.
        ++delivered;
      });
  EXPECT_EQ(delivered, members.size());
  const std::thread::id self = std::this_thread::get_id();
  EXPECT_EQ(ran_on[0], self);
  EXPECT_EQ(ran_on[2], self);
  EXPECT_NE(ran_on[1], self);
  EXPECT_EQ(ran_on[3], self);
  // The small members before the last pooled one.
  std::vector<std::size_t> here;
  for (std::size_t i : order) {
    // Member 1 runs on another thread at a moment that varies from run to run, so only the members
    // run on this thread have an order that can be checked.
    if (i != 1) here.push_back(i);
  }
  EXPECT_EQ(here, (std::vector<std::size_t>{0, 2, 3}));
}

TEST(AliasTest, TermFrequenciesSumOverMembers) {
  auto a = std::make_shared<FrequencyMember>(std::vector<TermFreq>{{"a", 2}, {"b", 1}, {"z", 3}});
  auto b = std::make_shared<FrequencyMember>(std::vector<TermFreq>{{"a", 2}, {"c", 3}});
  // A member without the capability (a closed index that fails) adds nothing.
  auto plain = MakeIndex("plain", {});
  auto alias = NewIndexAlias({a, b, plain});
  struct Case {
    int limit;
    bool descending;
    std::vector<std::pair<std::string, std::uint64_t>> want;
  };
  // The sums are a 4, b 1, c 3 and z 3. The tie of c and z is settled by the term, in rising order
  // for both directions, so the ascending case with limit 2 gives b and then c. A limit of 0 gives
  // an empty list, not an error.
  for (const auto& c : std::vector<Case>{{3, true, {{"a", 4}, {"c", 3}, {"z", 3}}},
                                         {2, false, {{"b", 1}, {"c", 3}}},
                                         {10, true, {{"a", 4}, {"c", 3}, {"z", 3}, {"b", 1}}},
                                         {0, true, {}}}) {
    auto got = alias->TermFrequencies("f", c.limit, c.descending);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    std::vector<std::pair<std::string, std::uint64_t>> pairs;
    for (const auto& tf : *got) pairs.emplace_back(tf.Term, tf.Frequency);
    EXPECT_EQ(pairs, c.want) << "limit " << c.limit;
    // Members are asked for more than the limit because a cut in each could lose a term that leads
    // in the sum. With a limit of 1, the first member's top term is z with 3 and the second's is c
    // with 3, while the true leader is a with 4.
    EXPECT_EQ(a->last_limit, c.limit * 5);
  }
}

TEST(AliasTest, CentroidCardinalitiesConcatenatedAndCut) {
  auto a = std::make_shared<FrequencyMember>(std::vector<TermFreq>{},
                                             std::vector<CentroidCardinality>{{"a", {}, 5}, {"a", {}, 1}});
  auto b = std::make_shared<FrequencyMember>(std::vector<TermFreq>{}, std::vector<CentroidCardinality>{{"b", {}, 3}});
  auto alias = NewIndexAlias({a, b});
  auto desc = alias->CentroidCardinalities("v", 2, true);
  ASSERT_TRUE(desc.has_value());
  ASSERT_EQ(desc->size(), 2u);
  EXPECT_EQ((*desc)[0].Cardinality, 5u);
  EXPECT_EQ((*desc)[1].Index, "b");
  // No extra is needed here, unlike for term frequencies: entries are never added together, so one
  // that belongs in the overall top two is also in the top two of its own member.
  EXPECT_EQ(a->last_limit, 2);  // members are asked for the limit itself
  auto asc = alias->CentroidCardinalities("v", 5, false);
  ASSERT_TRUE(asc.has_value());
  // A limit above the number of entries cuts nothing, and both entries of the first member stay
  // separate.
  ASSERT_EQ(asc->size(), 3u);
  EXPECT_EQ((*asc)[0].Cardinality, 1u);
  EXPECT_EQ((*asc)[2].Cardinality, 5u);
}

}  // namespace
}  // namespace korvi
