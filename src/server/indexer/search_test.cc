/*
 * Runs searches against a real index in a temporary directory and checks what comes back:
 * documents, order, scores, facets, snippets and page keys. Most tests go through one fixture,
 * which opens an index, adds pages and passes a query to the search by reference, because the
 * search writes its page key, sort and end date back into that query. The remaining tests call the
 * hit conversion, the snippet styles and the JSON forms directly with hand-made values. Expected
 * figures follow from the pages each test adds, so a change to its pages means working its figures
 * out again. Some state outlives a test, namely the engine's highlighter cache and its union
 * threshold.
 */
#include "server/indexer/search.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.h"
#include "korvi/config.h"
#include "korvi/search/document_match.h"
#include "korvi/search/highlight/highlight.h"
#include "korvi/search/searcher/expansion_searcher.h"
#include "server/indexer/querybuilder/querybuilder.h"
#include "server/indexer/test_env_test.h"

namespace vesko::server::indexer {
namespace {

using document::Document;
using json = nlohmann::json;

// Whole seconds since the epoch, the unit of DateFrom, DateTo and the page's update time, so tests
// can do plain arithmetic on it.
std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Googletest builds a new fixture object for each test, so tests do not see each other's pages.
// The directory is declared before the index and is therefore destroyed after it.
class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ix = Indexer::New(testenv::Config(tmp_.path()));
    // A fatal failure here skips the test body but not TearDown, which is why TearDown checks the
    // pointer before closing.
    ASSERT_TRUE(ix.has_value()) << ix.error().text();
    ix_ = std::move(*ix);
  }
  void TearDown() override {
    if (ix_) ix_->Close();
  }

  // ASSERT leaves only this helper, not the test that called it. Callers therefore wrap the call
  // in ASSERT_NO_FATAL_FAILURE, without which a test would go on searching an index that lacks the
  // page.
  void Add(Document d) {
    auto st = ix_->Add(d);
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }
  // Adds a page and writes it back with the given update time and visit
  // count (an add always stamps the page with the current time).
  void AddAt(Document d, std::int64_t updated, std::uint64_t count = 1) {
    auto st = ix_->Add(d);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    d.Updated = updated;
    d.AddCount = count;
    st = ix_->Save(d);
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }
  // Takes the query by non-const reference so that the caller keeps what the search wrote into it:
  // running the same query again asks for the next page. A failed search is recorded and gives
  // empty results, so the test goes on to its other checks.
  Results Run(Query& q) {
    auto r = ix_->Search(q);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r ? std::move(*r) : Results{};
  }
  // Keeps the order of the hits, so comparing two of these lists also compares ranking.
  static std::vector<std::string> URLs(const Results& r) {
    std::vector<std::string> out;
    for (const auto& d : r.Documents) out.push_back(d.URL);
    return out;
  }

  vesko::testing::TempDir tmp_;
  std::unique_ptr<Indexer> ix_;
};

TEST_F(SearchTest, PagesByPageKey) {
  for (int i = 0; i < 12; ++i) {
    ASSERT_NO_FATAL_FAILURE(
        Add(testenv::WebDoc("http://example.com/p" + std::to_string(i), "page", "foo text " + std::to_string(i),
                            i % 2 ? "en" : "de")));
  }
  // Twelve matches at five a page make pages of 5, 5 and 2. The same query object is used for
  // every turn; setting it up anew inside the loop would fetch the first page three times.
  Query q;
  q.Text = "foo";
  q.Limit = 5;
  std::set<std::string> seen;
  std::vector<std::size_t> sizes;
  std::vector<bool> keys;
  for (int page = 0; page < 3; ++page) {
    Results r = Run(q);
    EXPECT_EQ(r.Total, 12u);
    sizes.push_back(r.Documents.size());
    keys.push_back(!r.PageKey.empty());
    // The key is found both in the answer and in the query it echoes, so a client can send either
    // on.
    EXPECT_EQ(r.Query.PageKey, r.PageKey);
    for (const auto& u : URLs(r)) seen.insert(u);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{5, 5, 2}));
  // The third page has 2 hits where 5 were allowed, so it is known to be the last and carries no
  // key.
  EXPECT_EQ(keys, (std::vector<bool>{true, true, false}));
  // The pages hold 5 + 5 + 2 = 12 hits and the set has 12 addresses, so no hit was repeated and
  // none was skipped between pages.
  EXPECT_EQ(seen.size(), 12u);

  // A full last page still carries a key; its next page is empty.
  Query full;
  // With 6 a page the 12 hits fill exactly two pages. The second is as full as the first, so the
  // end shows only on a third, empty page; a client that pages by key has to accept that.
  full.Text = "foo";
  full.Limit = 6;
  EXPECT_EQ(Run(full).Documents.size(), 6u);
  Results last = Run(full);
  EXPECT_EQ(last.Documents.size(), 6u);
  EXPECT_FALSE(last.PageKey.empty());
  Results after = Run(full);
  EXPECT_TRUE(after.Documents.empty());
  EXPECT_TRUE(after.PageKey.empty());

  // The limit is left at 0, which counts as 100, so one page holds all twelve.
  Query all;
  all.Text = "foo";
  EXPECT_EQ(Run(all).Documents.size(), 12u);

  Query first;
  first.Text = "foo";
  first.Limit = 5;
  const auto want = URLs(Run(first));
  // None of these is a JSON array made up of strings alone: broken text, numbers, an object, and a
  // mix. Such a key is ignored and the search begins at the first page instead of failing.
  for (const char* bad : {"not json", "[1,2]", "{\"a\":\"b\"}", "[\"x\", 3]"}) {
    Query b;
    b.Text = "foo";
    b.Limit = 5;
    b.PageKey = bad;
    EXPECT_EQ(URLs(Run(b)), want) << bad;
  }
}

TEST_F(SearchTest, SortDirectivesDatesAndMatchAll) {
  const auto now = Now();
  for (int i = 0; i < 3; ++i) {
    auto d = testenv::WebDoc("http://example.com/d" + std::to_string(i), "t", "foo");
    // Ages are 3, 2 and 1 days for d0, d1 and d2, so sorting by date, newest first, gives d2, d1,
    // d0.
    ASSERT_NO_FATAL_FAILURE(AddAt(d, now - 86400 * (3 - i)));
  }
  Query q;
  // The directive is taken out of the text and moved into Sort; "foo" alone is left to match the
  // pages.
  q.Text = "sort:date foo";
  Results r = Run(q);
  EXPECT_EQ(r.Query.Sort, "date");
  EXPECT_EQ(URLs(r), (std::vector<std::string>{"http://example.com/d2", "http://example.com/d1",
                                               "http://example.com/d0"}));

  // A directive in the text wins over the Sort field. Relevance is stored as the empty string, so
  // "date" is cleared and not replaced by a word.
  Query reset;
  reset.Text = "sort:relevance foo";
  reset.Sort = "date";
  EXPECT_EQ(Run(reset).Query.Sort, "");

  Query bad;
  bad.Text = "foo (";
  auto err = ix_->Search(bad);
  ASSERT_FALSE(err.has_value());
  // The unclosed bracket is reported as the invalid query error, which lets a caller tell a
  // mistyped query from a failure of the search itself.
  EXPECT_TRUE(err.error().Is(querybuilder::ErrInvalidQuery));

  // Neither the words nor the priority list plays a part when everything is asked for: no page
  // holds these words, and the pattern "(" would make an ordinary search fail.
  Query all;
  all.Text = "no such words here";
  all.MatchAll = true;
  all.PriorityPatterns = {"("};
  EXPECT_EQ(Run(all).Documents.size(), 3u);

  Query from;
  from.Text = "foo";
  // The lower bound lies 10 seconds before d1's time, exactly two days back, so d1 and d2 are
  // inside and d0, a day older, is outside.
  from.DateFrom = now - 86400 * 2 - 10;
  Results fr = Run(from);
  EXPECT_EQ(fr.Documents.size(), 2u);
  // An end date of 0 is filled in with the time of the search. The 5 seconds allow for the time
  // that passes between the search and this check.
  EXPECT_NEAR(static_cast<double>(fr.Query.DateTo), static_cast<double>(Now()), 5);
  // The filled-in date also stays in the caller's query, so fetching a further page with it keeps
  // the same range.
  EXPECT_EQ(from.DateTo, fr.Query.DateTo);
}

TEST_F(SearchTest, PriorityPatterns) {
  ASSERT_NO_FATAL_FAILURE(Add(testenv::WebDoc("http://docs.example.org/a", "t", "foo bar")));
  Query plain;
  plain.Text = "foo";
  // The unboosted score of the same page is the base line, which keeps the test free of the
  // scoring formula.
  const double base = Run(plain).Documents.at(0).Score;
  Query boosted;
  boosted.Text = "foo";
  // Two patterns match the address and add 100 each, hence base + 200. The empty one adds nothing,
  // although as a regular expression it would match every address.
  boosted.PriorityPatterns = {"docs\\.", "", "example\\.org"};
  EXPECT_NEAR(Run(boosted).Documents.at(0).Score, base + 200, 1e-9);

  Query bad;
  bad.Text = "foo";
  bad.PriorityPatterns = {"("};
  auto r = ix_->Search(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("invalid priority rule \"(\": ")) << r.error().text();
  // A bad rule is not the fault of the query text, so it must not pass for an invalid query.
  EXPECT_FALSE(r.error().Is(querybuilder::ErrInvalidQuery));
}

// A long list is matched in slices of patterns at a time; every pattern
// that matches counts, in whichever slice it stands, a repeated one twice.
TEST_F(SearchTest, PriorityPatternsInManySlices) {
  ASSERT_NO_FATAL_FAILURE(Add(testenv::WebDoc("http://docs.example.org/a", "t", "foo bar")));
  Query plain;
  plain.Text = "foo";
  const double base = Run(plain).Documents.at(0).Score;
  std::vector<std::string> patterns;
  for (int i = 0; i < 9000; ++i) patterns.push_back("site" + std::to_string(i) + "\\.test");
  // The matching patterns stand near the start, in the middle and in the very last place. "docs\."
  // appears twice and counts twice, and the empty pattern at 2000 counts nothing, so the sum is 3
  // x 100 = 300.
  patterns[10] = "docs\\.";
  patterns[5000] = "example\\.org";
  patterns[8999] = "docs\\.";
  patterns[2000] = "";
  Query boosted;
  boosted.Text = "foo";
  boosted.PriorityPatterns = patterns;
  EXPECT_NEAR(Run(boosted).Documents.at(0).Score, base + 300, 1e-9);

  // The message must name this one pattern, though it stands among thousands of valid ones.
  patterns[6000] = "a(b";
  Query bad;
  bad.Text = "foo";
  bad.PriorityPatterns = patterns;
  auto r = ix_->Search(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("invalid priority rule \"a(b\": ")) << r.error().text();
}

// Compiled priority lists are reused between searches: a changed list
// applies on the next search, and a list seen before gives the same answer
// (its error included) again.
TEST_F(SearchTest, PriorityPatternsChangeBetweenSearches) {
  // Both pages have the same title and text, so the priority list decides which comes first.
  ASSERT_NO_FATAL_FAILURE(Add(testenv::WebDoc("http://alpha.example/p", "t", "tea")));
  ASSERT_NO_FATAL_FAILURE(Add(testenv::WebDoc("http://beta.example/p", "t", "tea")));
  struct Case {
    std::vector<std::string> patterns;
    std::string first;  // empty: the search fails
  };
  // The order of the cases matters. The alpha list returns after a failing list, and the failing
  // list itself returns, so both a kept result and a kept error are asked for again; the last case
  // puts an empty entry before the one that matches.
  const Case cases[] = {
      {{"alpha\\."}, "http://alpha.example/p"},
      {{"beta\\."}, "http://beta.example/p"},
      {{"beta\\.", "("}, ""},
      {{"alpha\\."}, "http://alpha.example/p"},
      {{"beta\\.", "("}, ""},
      {{"", "beta"}, "http://beta.example/p"},
  };
  for (const auto& tc : cases) {
    Query q;
    q.Text = "tea";
    q.PriorityPatterns = tc.patterns;
    auto r = ix_->Search(q);
    if (tc.first.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().text().starts_with("invalid priority rule \"(\": ")) << r.error().text();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_EQ(r->Documents.size(), 2u);
    EXPECT_EQ(r->Documents[0].URL, tc.first);
    // The answer echoes the list as it was given, with its empty entries still in place.
    EXPECT_EQ(r->Query.PriorityPatterns, tc.patterns);
  }
}

// Searches on many threads share the compiled lists (run under the
// sanitizers).
TEST_F(SearchTest, PriorityPatternsFromManyThreads) {
  ASSERT_NO_FATAL_FAILURE(Add(testenv::WebDoc("http://alpha.example/p", "t", "tea")));
  ASSERT_NO_FATAL_FAILURE(Add(testenv::WebDoc("http://beta.example/p", "t", "tea")));
  // The threads add up mismatches in an atomic counter, judged once after the joins. The counter
  // is captured by reference, which holds because every thread is joined before it goes out of
  // scope.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t, &wrong] {
      for (int i = 0; i < 20; ++i) {
        // Neighbouring threads start on different lists and each thread switches list at every
        // step, so both lists are in demand throughout the 80 searches.
        const bool alpha = (t + i) % 2 == 0;
        Query q;
        q.Text = "tea";
        q.PriorityPatterns = {alpha ? "alpha" : "beta"};
        auto r = ix_->Search(q);
        if (!r || r->Documents.empty() ||
            r->Documents[0].URL != (alpha ? "http://alpha.example/p" : "http://beta.example/p")) {
          ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(SearchTest, FacetsAndFacetsOnly) {
  const auto now = Now();
  const char* domains[] = {"a.com", "a.com", "a.com", "b.com", "b.com", "c.com", "d.com", "e.com"};
  for (int i = 0; i < 8; ++i) {
    auto d = testenv::WebDoc(std::string("http://") + domains[i] + "/p" + std::to_string(i), "t", "tea");
    // Page 0 is two years old and the others one hour. Page 1 has 4 visits, page 2 has 10, and the
    // other six have 1 each; the visit and date counts below come from this line.
    ASSERT_NO_FATAL_FAILURE(AddAt(d, i == 0 ? now - 2 * 365 * 86400 : now - 3600, i == 1 ? 4 : i == 2 ? 10 : 1));
  }
  Query q;
  q.Text = "tea";
  q.Facets = true;
  q.FacetSizes = {{"domains", 3}};
  Results r = Run(q);
  ASSERT_TRUE(r.Facets.has_value());
  const auto& dom = r.Facets->Terms.at("domains");
  // Three buckets were asked for. The third is one of three domains tied at one page each, so only
  // the first two are compared. The buckets cover 3 + 2 + 1 of the 8 pages, which leaves 2 for
  // Other.
  ASSERT_EQ(dom.Terms.size(), 3u);
  EXPECT_EQ(dom.Terms[0], (TermCount{"a.com", 3, ""}));
  EXPECT_EQ(dom.Terms[1], (TermCount{"b.com", 2, ""}));
  EXPECT_EQ(dom.Other, 2);

  const auto& visits = r.Facets->Terms.at("visits");
  // Buckets are ordered by count, and equal counts by name as text, which puts "10.." before
  // "2..4".
  EXPECT_EQ(visits.Terms, (std::vector<TermCount>{{"1", 6, "1 visit"}, {"10..", 1, "10 or more"},
                                                  {"2..4", 1, "2 to 4"}}));
  const auto& types = r.Facets->Terms.at("types");
  EXPECT_EQ(types.Terms, (std::vector<TermCount>{{"web", 8, ""}}));
  EXPECT_EQ(types.Other, 0);
  // The date ranges overlap: each of the seven pages from the last hour counts in four of them, so
  // the counts do not add up to the 8 matches. Equal counts are again ordered by name.
  EXPECT_EQ(r.Facets->DateHistogram,
            (std::vector<RangeCount>{{"last_24h", 7}, {"last_30d", 7}, {"last_7d", 7}, {"last_year", 7}, {"older", 1}}));

  // A size below 1 does not mean "no buckets". The facet then uses its default size, which has
  // room for all five domains, so nothing is left for Other.
  for (std::int64_t size : {0, -1}) {
    Query z;
    z.Text = "tea";
    z.Facets = true;
    z.FacetSizes = {{"domains", size}};
    Results zr = Run(z);
    EXPECT_EQ(zr.Facets->Terms.at("domains").Terms.size(), 5u);
    EXPECT_EQ(zr.Facets->Terms.at("domains").Other, 0);
  }

  // Matches are still counted and the facets filled, but no hits are returned, and without a last
  // hit there is no page key.
  Query only;
  only.Text = "tea";
  only.Facets = true;
  only.FacetsOnly = true;
  Results o = Run(only);
  EXPECT_EQ(o.Total, 8u);
  EXPECT_TRUE(o.Documents.empty());
  EXPECT_TRUE(o.PageKey.empty());
  ASSERT_TRUE(o.Facets.has_value());
  EXPECT_EQ(o.Facets->Terms.at("domains").Terms.size(), 5u);
}

TEST_F(SearchTest, OwnerScoping) {
  for (std::uint64_t owner : {0, 5, 6}) {
    auto d = testenv::WebDoc("http://o" + std::to_string(owner) + ".com/", "t", "shared words");
    d.UserID = owner;
    ASSERT_NO_FATAL_FAILURE(Add(d));
  }
  struct Case {
    std::uint64_t owner;
    std::set<std::string> want;
  } cases[] = {{5, {"http://o0.com/", "http://o5.com/"}}, {0, {"http://o0.com/"}}};
  // A user sees their own pages and the ownerless ones; user 0 sees the ownerless ones alone. The
  // page of user 6 must turn up in neither case.
  for (const auto& c : cases) {
    Query q;
    q.Text = "shared";
    q.Facets = true;
    // Setting UserID alone would not do for owner 0, since 0 is also its default value;
    // ScopeToUser sets the flag that tells the two apart.
    q.ScopeToUser(c.owner);
    Results r = Run(q);
    auto urls = URLs(r);
    EXPECT_EQ(std::set<std::string>(urls.begin(), urls.end()), c.want) << c.owner;
    std::set<std::string> facet_domains;
    // Facets must obey the same restriction as hits, or the bucket list would reveal the domain of
    // another user's page.
    for (const auto& t : r.Facets->Terms.at("domains").Terms) facet_domains.insert(t.Term);
    EXPECT_FALSE(facet_domains.contains("o6.com"));
    EXPECT_EQ(facet_domains.size(), c.want.size());
  }
}

TEST_F(SearchTest, Snippets) {
  // The page text holds markup as well as a terminal sequence that clears the screen, so each
  // style can be checked for what it must neutralise and what it may leave as it is.
  ASSERT_NO_FATAL_FAILURE(Add(testenv::WebDoc("http://example.com/s", "Green tea",
                                               "<script>alert(1)</script> tea \x1b[2J time for tea")));
  auto run = [&](const std::string& style) {
    Query q;
    q.Text = "tea";
    q.Highlight = style;
    Results r = Run(q);
    EXPECT_EQ(r.Documents.size(), 1u);
    return r.Documents.empty() ? Document() : r.Documents[0];
  };
  const Document html = run("HTML");
  EXPECT_NE(html.Text.find("<mark>tea</mark>"), std::string::npos) << html.Text;
  // The page's own markup is escaped while the highlighter's mark tags stay real, so the text has
  // to be escaped before the tags go in.
  EXPECT_NE(html.Text.find("&lt;script&gt;"), std::string::npos) << html.Text;
  EXPECT_EQ(html.Text.find("<script>"), std::string::npos) << html.Text;
  EXPECT_EQ(html.Title, "Green tea");  // only the text is highlighted in HTML

  const Document text = run("text");
  // Reverse video on, the match, then reset. These sequences come from the highlighter; the one in
  // the page text must not reach the terminal.
  EXPECT_NE(text.Text.find("\x1b[7mtea\x1b[0m"), std::string::npos) << text.Text;
  EXPECT_EQ(text.Text.find("\x1b[2J"), std::string::npos);
  // Markup means nothing to a terminal, so it is left unescaped here.
  EXPECT_NE(text.Text.find("<script>alert(1)</script> "), std::string::npos) << text.Text;
  EXPECT_EQ(text.Title, "Green \x1b[7mtea\x1b[0m");

  const Document tui = run("tui");
  EXPECT_NE(tui.Text.find("\x1b[1;38;5;205mtea\x1b[0m"), std::string::npos) << tui.Text;
  EXPECT_EQ(tui.Text.find("\x1b[2J"), std::string::npos);

  // Plain: the words around the match, unmarked, without control characters.
  const Document plain = run("plain");
  // The escape character alone is dropped; the harmless "[2J" that followed it stays as ordinary
  // text.
  EXPECT_NE(plain.Text.find("</script> tea [2J time for tea"), std::string::npos) << plain.Text;
  EXPECT_EQ(plain.Text.find('\x1b'), std::string::npos) << plain.Text;
  EXPECT_EQ(plain.Title, "Green tea");

  // Style names are compared with their case, so "html" is as unknown as "markdown" and gives no
  // snippet.
  for (const char* style : {"", "html", "markdown"}) EXPECT_EQ(run(style).Text, "") << style;
}

// What a user typing sends, letter by letter: the address and domain
// clauses expand to many terms. Their searchers must give exactly the
// results of one term searcher per term: documents, order, scores, totals,
// snippets and page keys.
TEST_F(SearchTest, TypedPrefixesAsWithOneSearcherPerTerm) {
  const char* words[] = {"garden", "river", "engine", "coffee", "market", "planet", "silver"};
  // The 160 pages are spread over 40 sites, four to a site, each with its own page number, so a
  // short prefix expands to many different address terms.
  for (int n = 0; n < 160; ++n) {
    Document d;
    d.URL = fmt::format("https://site{}.example/{}/page{}", n % 40, words[n % 7], n);
    d.Title = fmt::format("{} {} {}", words[(n * 3) % 7], words[(n * 5 + 1) % 7], n);
    std::string text;
    for (int w = 0; w < 12 + n % 9; ++w) {
      // The index equals w * (n + 1) modulo 7, so the mix of words differs from page to page. For
      // n = 0 it walks through the list, while for n = 6 it is 0 at every step and the text is
      // "garden" 18 times.
      text += words[(n * w + w) % 7];
      text.push_back(' ');
    }
    d.Text = std::move(text);
    ASSERT_NO_FATAL_FAILURE(Add(std::move(d)));
  }
  auto run = [&](const char* text, const char* highlight, bool per_term) {
    const std::size_t saved = korvi::search::searcher::MinScoredUnionTerms;
    // At 0 the engine builds one searcher per term, which gives the reference result. The
    // threshold is a global, so it is put back straight after the search; otherwise the runs meant
    // for the union would use the reference path too.
    if (per_term) korvi::search::searcher::MinScoredUnionTerms = 0;
    Query q;
    q.Text = text;
    q.Limit = 10;
    q.Highlight = highlight;
    Results r = Run(q);
    korvi::search::searcher::MinScoredUnionTerms = saved;
    // Total, page key and each document go into one string, so a single comparison covers them and
    // a mismatch prints both sides.
    std::string out = fmt::format("total {} key {}\n", r.Total, r.PageKey);
    for (const auto& d : r.Documents) out += d.ToJSONValue().dump() + "\n";
    return std::make_pair(out, r.Documents.size());
  };
  for (const char* text : {"g", "ga", "gard", "garden", "p", "e", "site1", "page1", "example", "garden r"}) {
    for (const char* highlight : {"HTML", ""}) {
      SCOPED_TRACE(fmt::format("{} highlight {}", text, highlight));
      const auto want = run(text, highlight, true);
      // A full page for every text makes sure the comparison has ten ranked hits to work on, and
      // not two empty answers that agree.
      EXPECT_EQ(want.second, 10u);
      EXPECT_EQ(run(text, highlight, false).first, want.first);
      // Again, from what the first search kept with the index snapshot.
      EXPECT_EQ(run(text, highlight, false).first, want.first);
    }
  }
  // A change is seen at once: nothing kept for the earlier snapshot is used,
  // neither gathered postings ("g", and "site1": 44 addresses) nor the few
  // terms a pattern matched ("site39": the site-root pattern matches no
  // address, the address pattern fewer terms than a union takes).
  const auto before = run("g", "HTML", false);
  // The prefix covers site1 and site10 to site19, eleven sites with four pages each, which makes
  // the 44 addresses.
  const auto before_site = run("site1", "HTML", false);
  const auto before_few = run("site39", "HTML", false);
  // Each of the three new pages matches one of the searches just made, so an answer taken from the
  // earlier snapshot would differ from the right one.
  ASSERT_NO_FATAL_FAILURE(Add(testenv::WebDoc("https://gg.example/", "gg", "gg")));
  ASSERT_NO_FATAL_FAILURE(Add(testenv::WebDoc("https://site1.example/", "home", "home page")));
  ASSERT_NO_FATAL_FAILURE(Add(testenv::WebDoc("https://site39.example/", "home", "home page")));
  const auto after = run("g", "HTML", false);
  EXPECT_NE(after.first, before.first);
  // Being different from the earlier answer is not enough: the new one must also equal the
  // per-term reference on the changed index.
  EXPECT_EQ(after.first, run("g", "HTML", true).first);
  for (const auto& [text, earlier] : {std::pair{"site1", before_site}, std::pair{"site39", before_few}}) {
    SCOPED_TRACE(text);
    const auto later = run(text, "HTML", false);
    EXPECT_NE(later.first, earlier.first);
    EXPECT_NE(later.first.find(fmt::format("https://{}.example/", text)), std::string::npos);
    EXPECT_EQ(later.first, run(text, "HTML", true).first);
  }
}

TEST(SnippetStylesTest, LengthAndReuse) {
  auto bad = snippetStyles(0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "app.snippet_length must be a positive integer");

  vesko::testing::TempDir tmp;
  auto cfg = testenv::Config(tmp.path());
  // The same check guards opening an index, so a bad length is reported at start and not at the
  // first search.
  cfg.app.snippet_length = 0;
  auto ix = Indexer::New(cfg);
  ASSERT_FALSE(ix.has_value());
  EXPECT_EQ(ix.error().text(), "app.snippet_length must be a positive integer");

  // The styles are defined as highlighters of this type, so it has to be registered before
  // snippetStyles is called.
  ASSERT_TRUE(RegisterSnippetHighlighter().has_value());
  auto first = snippetStyles(77);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  auto again = snippetStyles(77);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(*first, *again);
  // The name is made of the type, the style and the length. Indexes with different lengths can
  // thus share the engine's cache, and asking for 77 again finds the same names.
  EXPECT_EQ(first->at("HTML"), "marvik_snippet_HTML_77");
  EXPECT_EQ(first->at("tui"), "marvik_snippet_tui_77");
  EXPECT_EQ(first->at("plain"), "marvik_snippet_plain_77");
}

TEST(TerminalFormatterTest, Locations) {
  ASSERT_TRUE(RegisterSnippetHighlighter().has_value());
  auto styles = snippetStyles(50);
  ASSERT_TRUE(styles.has_value());
  auto hl = korvi::Config().Cache->HighlighterNamed(styles->at("text"));
  ASSERT_TRUE(hl.has_value());
  namespace h = korvi::search::highlight;
  const std::string text = "hot tea and cold tea";
  h::Fragment f;
  f.Orig = text;
  f.Start = 0;
  f.End = 18;  // "hot tea and cold t"
  std::vector<std::uint64_t> none;
  // The last two numbers of each entry are its start and exclusive end. 4 to 7 is marked; 5 to 8
  // starts before 7, where the mark ended, and is passed over; 17 to 20 goes beyond the fragment's
  // end at 18, so its "t" is printed unmarked.
  h::TermLocations locs = {
      {"tea", none, 2, 4, 7, false},    // marked
      {"ea", none, 3, 5, 8, false},     // overlaps the first
      {"tea", none, 5, 17, 20, false},  // ends past the fragment
  };
  EXPECT_EQ((*hl)->FragmentFormatter()->Format(f, locs), "hot \x1b[7mtea\x1b[0m and cold t");
}

TEST(HitConversionTest, Fields) {
  vesko::testing::TempDir tmp;
  auto ix = Indexer::New(testenv::Config(tmp.path()));
  ASSERT_TRUE(ix.has_value()) << ix.error().text();
  korvi::search::DocumentMatch hit;
  hit.ID = "http://x.com/";
  hit.Score = 1.5;
  // Numbers may arrive as integers or, like user_id, as floating point. The entry "metadata." has
  // no name after its prefix and must be dropped.
  hit.Fields = {{"url", "http://x.com/"},  {"title", "Stored"},       {"text", "full text"},
                {"added", std::int64_t{100}}, {"type", std::int64_t{1}}, {"metadata.author", "Ann"},
                {"metadata.", "x"},           {"html", "<p>h</p>"},      {"favicon", "data:x"},
                {"add_count", std::int64_t{0}}, {"user_id", 7.0}};
  hit.Fragments["title"] = {"<mark>Frag</mark>"};
  hit.Fragments["text"] = {"snip"};
  // Without load flags the highlighted fragments take the place of the stored title and text, and
  // the HTML is left out.
  Document d = (*ix)->resFromHit(hit, 0);
  EXPECT_EQ(d.DocumentID, "http://x.com/");
  EXPECT_EQ(d.Title, "<mark>Frag</mark>");
  EXPECT_EQ(d.Text, "snip");
  // The hit has no "updated" field, so the time it was added stands in for it.
  EXPECT_EQ(d.Updated, 100);
  // A stored count of 0 is raised to 1: a page in the index has been visited at least once.
  EXPECT_EQ(d.AddCount, 1u);
  EXPECT_EQ(d.UserID, 7u);
  EXPECT_EQ(d.Type, document::DocType::Local);
  EXPECT_EQ(d.HTML, "");
  EXPECT_EQ(d.Favicon, "data:x");
  ASSERT_TRUE(d.Metadata.has_value());
  EXPECT_EQ(d.Metadata->size(), 1u);
  EXPECT_EQ(d.Metadata->at("author"), "Ann");

  // With kLoadText the stored text wins over the fragment.
  Document full = (*ix)->resFromHit(hit, kLoadText | kLoadHTML);
  EXPECT_EQ(full.Text, "full text");
  EXPECT_EQ(full.HTML, "<p>h</p>");

  // With keys, HTML and favicon come from the content store.
  Document stored = testenv::WebDoc("http://y.com/", "t", "words");
  stored.HTML = "<html><body><p>words</p></body></html>";
  stored.Favicon = "data:image/png;base64,AAAA";
  ASSERT_TRUE((*ix)->Add(stored).has_value());
  Query q;
  q.Text = "words";
  q.IncludeHTML = true;
  auto r = (*ix)->Search(q);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->Documents.size(), 1u);
  const auto& got = r->Documents[0];
  // The check applies when the page was stored under a key; its HTML must then have been fetched,
  // since the query asked for it.
  if (!got.HTMLKey.empty()) {
    EXPECT_NE(got.HTML.find("words"), std::string::npos);
  }
  if (!got.FaviconKey.empty()) {
    // The query did not ask for the favicon, so only its key is filled in.
    EXPECT_EQ(got.Favicon, "");
  }
  EXPECT_GE(got.AddCount, 1u);
  (*ix)->Close();
}

// Every stored field lands in its own member of the document, and names
// that only share a length or a beginning with one land nowhere.
TEST(HitConversionTest, EveryStoredFieldByName) {
  vesko::testing::TempDir tmp;
  auto ix = Indexer::New(testenv::Config(tmp.path()));
  ASSERT_TRUE(ix.has_value()) << ix.error().text();
  korvi::search::DocumentMatch hit;
  hit.ID = "id";
  // The wrong names differ from a real one in the last letter, or are a letter or more longer or
  // shorter. Wrong numbers are ten times the right ones, so a value in the wrong member shows at
  // once.
  hit.Fields = {{"url", "U"},          {"urx", "bad"},          {"title", "T"},       {"titles", "bad"},
                {"text", "X"},         {"texx", "bad"},         {"html", "H"},        {"domain", "D"},
                {"domaim", "bad"},     {"language", "L"},       {"languagf", "bad"},  {"language_override", "LO"},
                {"language_overrida", "bad"}, {"label", "B"},   {"lab", "bad"},       {"html_key", "HK"},
                {"html_kez", "bad"},   {"favicon", "F"},        {"favicom", "bad"},   {"favicon_key", "FK"},
                {"favicon_kez", "bad"}, {"added", std::int64_t{5}}, {"addex", std::int64_t{50}},
                {"updated", std::int64_t{9}}, {"updatex", std::int64_t{90}}, {"type", std::int64_t{2}},
                {"typx", std::int64_t{20}}, {"user_id", std::int64_t{3}}, {"user_ix", std::int64_t{30}},
                {"add_count", 4.0},    {"add_coun", std::int64_t{40}}};
  Document d = (*ix)->resFromHit(hit, kLoadText);
  EXPECT_EQ(d.URL, "U");
  EXPECT_EQ(d.Title, "T");
  EXPECT_EQ(d.Text, "X");
  EXPECT_EQ(d.HTML, "");
  EXPECT_EQ(d.Domain, "D");
  EXPECT_EQ(d.Language, "L");
  EXPECT_EQ(d.LanguageOverride, "LO");
  EXPECT_EQ(d.Label, "B");
  EXPECT_EQ(d.HTMLKey, "HK");
  EXPECT_EQ(d.FaviconKey, "FK");
  // A favicon key takes precedence over the stored favicon, which stays out unless loading is
  // asked for.
  EXPECT_EQ(d.Favicon, "");
  EXPECT_EQ(d.Added, 5);
  EXPECT_EQ(d.Updated, 9);
  EXPECT_EQ(d.Type, static_cast<document::DocType>(2));
  EXPECT_EQ(d.UserID, 3u);
  EXPECT_EQ(d.AddCount, 4u);
  // With no metadata field in the hit the member stays unset, which is different from an empty
  // map.
  EXPECT_FALSE(d.Metadata.has_value());

  // Without keys the stored HTML and favicon are the document's.
  hit.Fields.erase("html_key");
  // Both keys have to go, since a key would send the conversion to the content store instead of
  // the stored fields.
  hit.Fields.erase("favicon_key");
  Document plain = (*ix)->resFromHit(hit, kLoadHTML);
  EXPECT_EQ(plain.HTML, "H");
  EXPECT_EQ(plain.Favicon, "F");
  EXPECT_EQ(plain.Text, "");
  (*ix)->Close();
}

TEST_F(SearchTest, Metrics) {
  ASSERT_NO_FATAL_FAILURE(Add(testenv::WebDoc("http://m.com/", "t", "alpha")));
  auto m = metrics::Metrics::New(CancelToken(), ix_.get());
  ix_->SetMetrics(m.get());
  // One search finds a page, one finds nothing and one does not parse. Each is timed, the failed
  // one included, and each raises a different result counter.
  for (const char* text : {"alpha", "beta", "alpha ("}) {
    Query q;
    q.Text = text;
    (void)ix_->Search(q);
  }
  EXPECT_EQ(m->SearchDuration.Count(), 3u);
  EXPECT_EQ(m->QueriesTotal.Value("hit"), 1);
  EXPECT_EQ(m->QueriesTotal.Value("miss"), 1);
  EXPECT_EQ(m->QueriesTotal.Value("error"), 1);
  // The metrics object dies at the end of this body, before TearDown closes the index, so the
  // index must let go of the pointer first.
  ix_->SetMetrics(nullptr);
}

TEST(SearchJSONTest, QueryAndResults) {
  Query q;
  // The byte 0xff is not valid UTF-8. It is written as the replacement character U+FFFD, so a
  // stray byte does not make the whole message fail.
  q.Text = "tea \xff";
  q.Limit = 5;
  json j = json::parse(q.ToJSON());
  EXPECT_EQ(j["text"], "tea \xEF\xBF\xBD");
  // These members are written only when set; the next group is always present, even at its
  // default.
  for (const char* omitted : {"facets", "facet_sizes", "facets_only", "match_all", "priority_patterns"}) {
    EXPECT_FALSE(j.contains(omitted)) << omitted;
  }
  for (const char* kept : {"highlight", "limit", "sort", "date_from", "date_to", "user_id", "semantic_enabled",
                           "semantic_threshold", "semantic_weight", "page_key", "include_html", "include_text"}) {
    EXPECT_TRUE(j.contains(kept)) << kept;
  }
  q.Facets = true;
  q.FacetSizes = {{"domains", 3}};
  q.MatchAll = true;
  q.PriorityPatterns = {"x"};
  q.ScopeToUser(4);
  auto back = Query::FromJSON(q.ToJSON());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->FacetSizes, q.FacetSizes);
  EXPECT_EQ(back->UserID, 4u);
  EXPECT_TRUE(back->MatchAll);
  // The user number travels but the scoping does not, so whoever receives a query must call
  // ScopeToUser itself.
  EXPECT_FALSE(back->userScoped);
  EXPECT_FALSE(Query::FromJSON("[").has_value());

  Results r;
  r.Total = 2;
  r.Facets = FacetsResult{};
  r.Facets->Terms["visits"].Terms.push_back({"2..4", 1, "2 to 4"});
  json rj = json::parse(r.ToJSON());
  EXPECT_FALSE(rj.contains("error"));
  EXPECT_FALSE(rj.contains("semantic_hits"));
  // An Other of 0 and an empty date histogram are left out; reading the text back gives the
  // defaults, so the facets compare equal.
  EXPECT_EQ(rj["facets"], json::parse(R"({"terms":{"visits":{"terms":[{"term":"2..4","count":1,"label":"2 to 4"}]}}})"));
  for (const char* kept : {"total", "query", "documents", "history", "search_duration", "query_suggestion",
                           "page_key", "semantic_enabled"}) {
    EXPECT_TRUE(rj.contains(kept)) << kept;
  }
  auto rback = Results::FromJSON(r.ToJSON());
  ASSERT_TRUE(rback.has_value());
  EXPECT_EQ(rback->Facets, r.Facets);
}

// The answer is written straight into its text: every part, the optional
// ones too, gives the bytes the JSON library dumps for the same value.
TEST(SearchJSONTest, ResultsTextIsTheLibrarysDump) {
  Results r;
  r.Error = "bad \"query\" \xff";
  r.Total = 7;
  r.Query.Text = "caf\xc3\xa9 <b>";
  r.Query.Highlight = "HTML";
  r.Query.Limit = 3;
  r.Query.Sort = "date";
  r.Query.DateFrom = -5;
  r.Query.DateTo = 99;
  r.Query.UserID = 4;
  r.Query.SemanticEnabled = true;
  r.Query.SemanticThreshold = 0.25;
  r.Query.SemanticWeight = 1;
  r.Query.PageKey = "[\"k\"]";
  r.Query.IncludeHTML = true;
  r.Query.Facets = true;
  r.Query.FacetSizes = {{"domains", 3}, {"a", 1}};
  r.Query.FacetsOnly = true;
  r.Query.MatchAll = true;
  r.Query.PriorityPatterns = {"x", "y\n"};
  document::Document d;
  d.URL = "http://a.test/\xc3\xa9";
  d.Title = "t";
  d.Score = 0.5;
  // Two of each, so that the commas between elements are checked as well.
  r.Documents = {d, d};
  model::URLCount h;
  h.url = "http://h.test/";
  h.title = "h";
  h.count = 2;
  h.text = "x";
  h.doc_id = "id";
  h.added = 1;
  r.History = {h, h};
  r.SearchDuration = "1.5ms";
  r.QuerySuggestion = "cafe";
  r.PageKey = "[1]";
  r.SemanticHits.push_back({"s1", 0.75, "chunk", d});
  // This hit has neither a chunk nor a document, and both members are absent from its JSON.
  r.SemanticHits.push_back({"s2", 0.5, "", std::nullopt});
  r.SemanticEnabled = true;
  r.Facets = FacetsResult{};
  r.Facets->Terms["visits"].Terms.push_back({"2..4", 1, "2 to 4"});
  r.Facets->DateHistogram.push_back({"2026", 5});

  const json query = {{"text", r.Query.Text},
                      {"highlight", r.Query.Highlight},
                      {"limit", r.Query.Limit},
                      {"sort", r.Query.Sort},
                      {"date_from", r.Query.DateFrom},
                      {"date_to", r.Query.DateTo},
                      {"user_id", r.Query.UserID},
                      {"semantic_enabled", true},
                      {"semantic_threshold", 0.25},
                      {"semantic_weight", 1.0},
                      {"page_key", r.Query.PageKey},
                      {"include_html", true},
                      {"include_text", false},
                      {"facets", true},
                      {"facet_sizes", r.Query.FacetSizes},
                      {"facets_only", true},
                      {"match_all", true},
                      {"priority_patterns", r.Query.PriorityPatterns}};
  const json history = {{"url", h.url}, {"title", h.title}, {"count", 2}, {"pinned", false},
                        {"text", "x"},   {"id", "id"},       {"added", 1}};
  // The library keeps object members sorted by name, so the order written here does not matter,
  // but the hand-written output has to follow the alphabetical order exactly.
  json expected = {{"documents", {d.ToJSONValue(), d.ToJSONValue()}},
                   {"error", r.Error},
                   {"total", 7},
                   {"query", query},
                   {"history", {history, history}},
                   {"search_duration", "1.5ms"},
                   {"query_suggestion", "cafe"},
                   {"page_key", "[1]"},
                   {"semantic_hits",
                    {{{"doc_id", "s1"}, {"similarity", 0.75}, {"matched_chunk", "chunk"}, {"document", d.ToJSONValue()}},
                     {{"doc_id", "s2"}, {"similarity", 0.5}}}},
                   {"semantic_enabled", true},
                   {"facets", json::parse(R"({"terms":{"visits":{"terms":[{"term":"2..4","count":1,"label":"2 to 4"}]}},
                                              "date_histogram":[{"name":"2026","count":5}]})")}};
  // The replace handler is needed because the error text holds an invalid byte, on which a plain
  // dump would throw.
  const auto dump = [](const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); };
  EXPECT_EQ(r.ToJSON(), dump(expected));
  EXPECT_EQ(r.Query.ToJSON(), dump(query));

  // The plainest answer: no optional part at all.
  Results empty;
  // Empty lists are written as [] and not as null, and floating-point zeros keep their ".0", as in
  // the library's own output.
  EXPECT_EQ(empty.ToJSON(),
            R"({"documents":[],"history":[],"page_key":"","query":{"date_from":0,"date_to":0,"highlight":"",)"
            R"("include_html":false,"include_text":false,"limit":0,"page_key":"","semantic_enabled":false,)"
            R"("semantic_threshold":0.0,"semantic_weight":0.0,"sort":"","text":"","user_id":0},)"
            R"("query_suggestion":"","search_duration":"","semantic_enabled":false,"total":0})");
}

}  // namespace
}  // namespace vesko::server::indexer
