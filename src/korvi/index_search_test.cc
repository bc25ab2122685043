/*
 * Runs searches against in-memory indexes and compares hits, totals, sort keys, costs and errors
 * with values worked out another way: from the corpus itself, from a reference index, or from a
 * second search that differs in one setting. The SearchTest cases share one corpus and one index,
 * built once for the suite, and they only read from that index, so their expected counts do not
 * depend on test order. The hit field tests build their own small index, reader or field objects
 * and call the loading functions more directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/cancel.h"
#include "base/rfc3339.h"
#include "base/testing/temp_dir.h"
#include "korvi/batch.h"
#include "korvi/errors.h"
#include "korvi/hit_fields.h"
#include "korvi/search/collector/topn.h"
#include "korvi/config.h"
#include "korvi/search/query/match_all_query.h"
#include "korvi/search/query/match_none_query.h"
#include "korvi/search/query/numeric_range_query.h"
#include "korvi/search/query/term_query.h"
#include "korvi/test_env_test.h"
#include "korvi/search_corpus_test.h"
#include "korvi/testing/reference_index.h"

namespace korvi {
namespace {

using nlohmann::json;
using testenv::Article;
using testenv::CheckEndToEndSearch;
using testenv::Corpus;
using testenv::DayText;
using testenv::kCorpusSize;
using testenv::MatchesByDateDesc;
using testenv::Term;

// Keeps the order of the hits, so comparing two of these lists compares ranking as well as
// membership.
std::vector<std::string> Ids(const SearchResult& r) {
  std::vector<std::string> out;
  for (const auto& h : r.Hits) out.push_back(h->ID);
  return out;
}

// The state is static so that the corpus is indexed once and not again for each test. A test must
// not add or delete documents here, because others compare totals with the corpus, such as the
// match-all count with kCorpusSize.
class SearchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    corpus_ = new std::vector<Article>(Corpus());
    // release() gives up the smart pointer's ownership, and TearDownTestSuite deletes the index
    // through the raw pointer.
    index_ = testenv::NewMemoryIndex().release();
    index_->SetName("articles");
    auto b = index_->NewBatch();
    // The ASSERT macros leave the function with a plain return, so this setup has to stay void.
    for (const auto& a : *corpus_) ASSERT_TRUE(b->Index(a.id, testenv::ArticleValue(a)).has_value());
    ASSERT_TRUE(index_->Batch(*b).has_value());
  }
  static void TearDownTestSuite() {
    delete index_;
    delete corpus_;
  }

  // The matches of `word` in the body, latest date first.
  static std::vector<const Article*> ByDateDesc(std::string_view word) { return MatchesByDateDesc(*corpus_, word); }

  static std::vector<Article>* corpus_;
  static IndexImpl* index_;
};
std::vector<Article>* SearchTest::corpus_ = nullptr;
IndexImpl* SearchTest::index_ = nullptr;

TEST_F(SearchTest, TermQueryFacetDateSortAndHighlightMatchBruteForce) {
  ASSERT_EQ(index_->Name(), "articles");
  CheckEndToEndSearch(*index_, *corpus_);
}

// Runs one term query two ways. The index answers through Search, while on the reference side a
// searcher is opened by hand on the reference reader and fed to a collector, so a difference in
// score points at what the index stores or at its search path.
TEST_F(SearchTest, ScoresEqualTheReferenceScorerOverTheSameCorpus) {
  korvi::testing::ReferenceIndex reference;
  for (const auto& a : *corpus_) reference.AddDocument(a.id).AddText("body", a.body);
  auto reader = reference.Reader();

  for (const char* word : {"delta", "zulu", "yankee"}) {
    SCOPED_TRACE(word);
    auto req = NewSearchRequestOptions(Term(word), 20, 0, false);
    auto res = index_->Search(req);
    ASSERT_TRUE(res.has_value()) << res.error().text();

    // Size 20, offset 0 and the request's own sort are repeated here, so that rank i means the
    // same thing on both sides.
    search::collector::TopNCollector collector(20, 0, req.Sort.Copy());
    auto searcher = Term(word)->Searcher(nullptr, *reader, nullptr, search::SearcherOptions{});
    ASSERT_TRUE(searcher.has_value()) << searcher.error().text();
    ASSERT_TRUE(collector.Collect(korvi::SearchContext{}, **searcher, *reader).has_value());
    ASSERT_TRUE((*searcher)->Close().has_value());

    EXPECT_EQ(res->Total, collector.Total());
    ASSERT_EQ(res->Hits.size(), collector.Results().size());
    for (std::size_t i = 0; i < res->Hits.size(); ++i) {
      const auto* ref = collector.Results()[i];
      // The collector keeps internal IDs, which only the reader that produced them can turn back.
      // The ID is checked to exist but is not compared.
      auto ext = reader->ExternalID(ref->IndexInternalID);
      ASSERT_TRUE(ext.has_value());
      // The tolerance is relative above a score of 1 and absolute below it: a score of 4 may
      // differ by 4e-9, a score of 0.2 by 1e-9.
      EXPECT_NEAR(res->Hits[i]->Score, ref->Score, 1e-9 * std::max(1.0, ref->Score)) << i;
      // Equal scores may come in either order; the score at each rank agrees.
    }
    EXPECT_NEAR(res->MaxScore, collector.MaxScore(), 1e-9 * std::max(1.0, collector.MaxScore()));
  }
}

// Reads all matches in pages of at most 97, each starting after the sort key of the last hit
// before it. With 250 matches the pages would hold 97, 97 and 56 hits, and a fourth, empty search
// would end the loop. Joined together they must equal the brute-force order, which rules out both
// gaps and repeats at the page borders.
TEST_F(SearchTest, SearchAfterAndBeforePagesTileTheOrder) {
  const auto want = ByDateDesc("echo");
  std::vector<std::string> want_ids;
  for (const Article* a : want) want_ids.push_back(a->id);

  std::vector<SearchResult> pages;
  std::vector<std::string> forward;
  // Unset for the first page, so that search starts at the top of the order.
  std::optional<std::vector<std::string>> after;
  for (;;) {
    auto req = NewSearchRequestOptions(Term("echo"), 97, 0, false);
    req.SortByCustom(testenv::ByDate(true));
    if (after) req.SetSearchAfter(*after);
    ASSERT_TRUE(req.Validate().has_value());
    auto res = index_->Search(req);
    ASSERT_TRUE(res.has_value()) << res.error().text();
    if (res->Hits.empty()) break;
    for (const auto& h : res->Hits) forward.push_back(h->ID);
    // The key must be copied before the result is moved into pages on the next line, since the
    // hits go with it.
    after = res->Hits.back()->DecodedSort;
    pages.push_back(std::move(*res));
  }
  EXPECT_EQ(forward, want_ids);
  // Three pages give the backward walk a page with neighbours on both sides. The check also keeps
  // pages.size() - 1 below from wrapping round on an empty vector.
  ASSERT_GE(pages.size(), 3u);

  // Walking back from the first hit of each page gives the page before it,
  // in the request's own order, and leaves the request as it came.
  for (std::size_t p = pages.size() - 1; p > 0; --p) {
    auto req = NewSearchRequestOptions(Term("echo"), 97, 0, false);
    req.SortByCustom(testenv::ByDate(true));
    // The bound itself is excluded: for p = 1 the key belongs to rank 97, counted from 0, and
    // ranks 0 to 96 are expected.
    req.SetSearchBefore(pages[p].Hits.front()->DecodedSort);
    auto res = index_->Search(req);
    ASSERT_TRUE(res.has_value()) << res.error().text();
    EXPECT_EQ(Ids(*res), Ids(pages[p - 1])) << "page " << p;
    EXPECT_TRUE(req.SearchBefore.has_value());
    EXPECT_FALSE(req.SearchAfter.has_value());
    EXPECT_TRUE(req.Sort[0].Descending());
  }
}

// Without scores or facets the search may stop as soon as the page is full, so the total is only a
// lower bound and its relation is "gte". With just 5 matches zulu runs out before filling a page
// of 10, which makes its total exact. A facet has to see each match, so the same echo search then
// counts them all and reports "eq".
TEST_F(SearchTest, UnscoredSearchSortedByScoreStopsEarly) {
  struct Case {
    const char* word;
    bool facet;
    std::uint64_t total;
    const char* relation;
  };
  const std::uint64_t echo_total = ByDateDesc("echo").size();
  const Case cases[] = {
      {"echo", false, 10, "gte"},
      {"yankee", false, 10, "gte"},  // exactly a page of matches still stops
      {"zulu", false, 5, "eq"},
      {"echo", true, echo_total, "eq"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.word) + (c.facet ? " with facet" : ""));
    auto req = NewSearchRequestOptions(Term(c.word), 10, 0, false);
    req.Score = "none";
    if (c.facet) req.AddFacet("categories", NewFacetRequest("category", 3));
    auto res = index_->Search(req);
    ASSERT_TRUE(res.has_value()) << res.error().text();
    EXPECT_EQ(res->Total, c.total);
    EXPECT_EQ(res->TotalRelation, c.relation);
    // The total can exceed the page but the hits cannot: zulu gives min(10, 5) = 5, and echo with
    // a facet gives 10 however large its total is.
    EXPECT_EQ(res->Hits.size(), std::min<std::uint64_t>(10, c.total));
  }
}

// Fills the stack below the caller with junk, as deeper calls would.
[[gnu::noinline]] void ScribbleStack() {
  // The array is volatile so that the writes are not optimised away although nothing reads them.
  // It covers 64 << 10 = 65536 bytes of stack.
  volatile unsigned char junk[64 << 10];
  for (std::size_t i = 0; i < sizeof(junk); ++i) junk[i] = 0xA5;
}

// A numeric range search tags a copy of the search context for the cost
// report; its term readers use that copy until they are closed.
TEST_F(SearchTest, NumericRangeSearchKeepsItsContextUntilClosed) {
  const double lo = 20, hi = 60;
  std::uint64_t expected = 0;
  // Mirrors the query's bounds, inclusive below and exclusive above: a rank of 20 counts and a
  // rank of 60 does not.
  for (const auto& a : *corpus_) expected += a.rank >= lo && a.rank < hi ? 1 : 0;
  ASSERT_GT(expected, 0u);

  // Through the index's own search path.
  auto numeric_reports = std::make_shared<std::atomic<std::uint64_t>>(0);
  korvi::SearchContext ctx;
  // The callback captures the shared pointer by value, so a copy of the context can still count
  // through it wherever that copy ends up.
  ctx.search_incremental_cost = [numeric_reports](SearchIncrementalCostCallbackMsg, SearchQueryType type,
                                                  std::uint64_t) {
    if (type == SearchQueryType::kNumeric) numeric_reports->fetch_add(1);
  };
  auto q = search::query::NewNumericRangeInclusiveQuery(lo, hi, true, false);
  q->SetField("rank");
  auto req = NewSearchRequestOptions(q, 10, 0, false);
  auto res = index_->SearchInContext(ctx, req);
  ASSERT_TRUE(res.has_value()) << res.error().text();
  EXPECT_EQ(res->Total, expected);
  // The range itself and each of its term readers report as numeric.
  EXPECT_GT(numeric_reports->load(), 1u);

  // The searcher on its own, used and closed after the frame that made it
  // is long gone.
  auto backend = index_->Advanced();
  ASSERT_TRUE(backend.has_value());
  auto reader = (*backend)->Reader();
  ASSERT_TRUE(reader.has_value());
  auto io_reports = std::make_shared<std::atomic<std::uint64_t>>(0);
  korvi::SearchContext direct;
  direct.search_io_stats = [io_reports](std::uint64_t) { io_reports->fetch_add(1); };
  // This time the searcher is opened directly, without a collector, so the test decides what
  // happens between creating, reading and closing it.
  auto searcher = q->Searcher(&direct, **reader, nullptr, search::SearcherOptions{});
  ASSERT_TRUE(searcher.has_value()) << searcher.error().text();
  // Had the tagged context stayed in the frame of the Searcher call, these writes would spoil it
  // before the first Next.
  ScribbleStack();
  // The pool holds what the searcher says it needs, plus one for the hit the loop has in hand.
  search::DocumentMatchPool pool((*searcher)->DocumentMatchPoolSize() + 1, 0);
  search::SearchContext sctx;
  sctx.DocumentMatchPool = &pool;
  std::uint64_t hits = 0;
  for (;;) {
    auto hit = (*searcher)->Next(sctx);
    ASSERT_TRUE(hit.has_value()) << hit.error().text();
    // A null hit inside a successful result marks the end of the matches; a failure arrives as an
    // error instead.
    if (*hit == nullptr) break;
    ++hits;
    // Handing each hit back before the next call keeps only one outstanding, which is what the
    // extra slot allows for.
    pool.Put(*hit);
  }
  EXPECT_EQ(hits, expected);
  // Reading may already have reported, so only growth from here on can be credited to Close.
  const std::uint64_t before_close = io_reports->load();
  ScribbleStack();
  ASSERT_TRUE((*searcher)->Close().has_value());
  // Closing the term readers reported through the tagged copy.
  EXPECT_GT(io_reports->load(), before_close);
  (void)(*reader)->Close();
}

TEST_F(SearchTest, CancelledSearchReturnsTheCancellation) {
  vesko::CancelSource source;
  // Cancelling before the search starts makes the outcome independent of timing.
  source.Cancel();
  korvi::SearchContext ctx;
  ctx.cancel = source.token();
  auto req = NewSearchRequestOptions(std::make_shared<search::query::MatchAllQuery>(), 10, 0, false);
  auto res = index_->SearchInContext(ctx, req);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(vesko::ErrCanceled)) << res.error().text();

  // The index still answers afterwards.
  auto ok = index_->Search(req);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Total, static_cast<std::uint64_t>(kCorpusSize));
}

// Compares the cost of searches that are equal except for Fields, so the difference is the price
// of loading stored fields. The page covers ranks 3 to 7, counted from 0. If the three skipped
// hits were loaded as well, the difference would be larger than the bytes summed over the page.
TEST_F(SearchTest, StoredFieldsAreReadOnlyForThePage) {
  auto plain = NewSearchRequestOptions(Term("delta"), 5, 3, false);
  plain.SortByCustom(testenv::ByDate(false));
  auto base = index_->Search(plain);
  ASSERT_TRUE(base.has_value());

  auto with_fields = NewSearchRequestOptions(Term("delta"), 5, 3, false);
  with_fields.SortByCustom(testenv::ByDate(false));
  with_fields.Fields = {"*"};
  auto loaded = index_->Search(with_fields);
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(Ids(*loaded), Ids(*base));

  std::uint64_t page_bytes = 0;
  for (const auto& h : loaded->Hits) {
    auto doc = index_->Document(h->ID);
    ASSERT_TRUE(doc.has_value());
    page_bytes += (*doc)->StoredFieldsBytes();
    EXPECT_EQ(h->Fields.size(), 5u);  // title, body, category, date, rank
  }
  EXPECT_GT(page_bytes, 0u);
  EXPECT_EQ(loaded->Cost - base->Cost, page_bytes);

  // Highlighting reads each page document too, but only loaded fields are
  // counted: fields on top of highlighting add exactly the page's bytes.
  auto highlighted = NewSearchRequestOptions(Term("delta"), 5, 3, false);
  highlighted.SortByCustom(testenv::ByDate(false));
  highlighted.Highlight = NewHighlight();
  auto lit = index_->Search(highlighted);
  ASSERT_TRUE(lit.has_value());
  for (const auto& h : lit->Hits) {
    EXPECT_TRUE(h->Fields.empty());
    EXPECT_FALSE(h->Fragments.empty());
  }
  // Only Fields changes between the two highlighted searches, so whatever highlighting itself
  // costs cancels out in the subtraction.
  highlighted.Fields = {"*"};
  auto lit_loaded = index_->Search(highlighted);
  ASSERT_TRUE(lit_loaded.has_value());
  EXPECT_EQ(lit_loaded->Cost - lit->Cost, page_bytes);

  // A page beyond the matches loads nothing.
  auto beyond = NewSearchRequestOptions(Term("delta"), 5, 100000, false);
  beyond.Fields = {"*"};
  auto empty = index_->Search(beyond);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->Hits.empty());
  auto beyond_plain = NewSearchRequestOptions(Term("delta"), 5, 100000, false);
  auto empty_plain = index_->Search(beyond_plain);
  ASSERT_TRUE(empty_plain.has_value());
  EXPECT_EQ(empty->Cost, empty_plain->Cost);
}

// Fields left out are not in the hits, whatever Fields says, but a
// highlighted one still gives its fragments, and the cost counts the
// stored documents whole as before.
TEST_F(SearchTest, OmittedFieldsAreLeftOutYetHighlightedAndCounted) {
  auto all = NewSearchRequestOptions(Term("delta"), 5, 3, false);
  all.SortByCustom(testenv::ByDate(false));
  all.Highlight = NewHighlight();
  all.Fields = {"*"};
  auto whole = index_->Search(all);
  ASSERT_TRUE(whole.has_value());

  for (const std::vector<std::string>& fields :
       {std::vector<std::string>{"*"}, std::vector<std::string>{"title", "body"}}) {
    auto some = NewSearchRequestOptions(Term("delta"), 5, 3, false);
    some.SortByCustom(testenv::ByDate(false));
    some.Highlight = NewHighlight();
    some.Fields = fields;
    // "body" is both highlighted and omitted, which separates the text used for fragments from the
    // fields handed back.
    some.OmitFields = {"body", "rank"};
    auto part = index_->Search(some);
    ASSERT_TRUE(part.has_value());
    ASSERT_EQ(Ids(*part), Ids(*whole));
    EXPECT_EQ(part->Cost, whole->Cost);
    for (std::size_t i = 0; i < part->Hits.size(); ++i) {
      const search::DocumentMatch& got = *part->Hits[i];
      const search::DocumentMatch& want = *whole->Hits[i];
      EXPECT_FALSE(got.Fields.contains("body"));
      EXPECT_FALSE(got.Fields.contains("rank"));
      // What remains must carry the same values as in the search without omissions, not merely the
      // same names.
      for (const auto& [name, value] : got.Fields) {
        ASSERT_TRUE(want.Fields.contains(name)) << name;
        EXPECT_TRUE(value == want.Fields.at(name)) << name;
      }
      // The one-element list is the "*" case, where body and rank go and 5 - 2 = 3 fields stay.
      // For title and body only title is left.
      EXPECT_EQ(got.Fields.size(), fields.size() == 1 ? want.Fields.size() - 2 : 1u);
      EXPECT_TRUE(got.Fragments.contains("body"));
      EXPECT_EQ(got.Fragments, want.Fragments);
    }
  }
}

// A bad highlight style or a bad facet pattern must fail the whole search with a message naming
// the culprit, and not return hits with that part silently dropped.
TEST_F(SearchTest, HighlighterAndFacetFailuresAreReported) {
  auto req = NewSearchRequestOptions(Term("delta"), 5, 0, false);
  req.Highlight = NewHighlightWithStyle("no_such_style");
  auto res = index_->Search(req);
  ASSERT_FALSE(res.has_value());
  EXPECT_NE(res.error().text().find("no_such_style"), std::string::npos);

  auto bad_regex = NewSearchRequestOptions(Term("delta"), 5, 0, false);
  auto facet = NewFacetRequest("category", 3);
  // An unclosed group is not a valid regular expression, so compiling it fails.
  facet.SetRegexFilter("(");
  bad_regex.AddFacet("cats", facet);
  auto res2 = index_->Search(bad_regex);
  ASSERT_FALSE(res2.has_value());
  // rfind with position 0 can match only at the very start, so this is a prefix test. The message
  // uses the facet's name, "cats", and not its field, "category".
  EXPECT_EQ(res2.error().text().rfind("error compiling regex pattern for facet 'cats': ", 0), 0u)
      << res2.error().text();
}

TEST_F(SearchTest, ExplainKeepsTheRequestAndCountersGrow) {
  // The counter is shared with the other tests on this index, so only its growth is checked.
  const auto before = index_->Stats()->searches.load();
  auto req = NewSearchRequestOptions(Term("zulu"), 10, 0, true);
  auto res = index_->Search(req);
  ASSERT_TRUE(res.has_value());
  // The result points at the caller's request and not at a copy, so the request has to outlive any
  // use of this pointer.
  EXPECT_EQ(res->Request, &req);
  EXPECT_EQ(index_->Stats()->searches.load(), before + 1);
  EXPECT_NE(res->Hits[0]->Expl, nullptr);
}

TEST(HitFieldsTest, LoadedValuesFollowTheRequestedNames) {
  auto index = testenv::NewMemoryIndex();
  using mapping::Value;
  auto b = index->NewBatch();
  ASSERT_TRUE(b->Index("multi", Value::Map({{"title", Value::Text("The title")},
                                             {"body", Value::List({Value::Text("first part"),
                                                                   Value::Text("second part")})}}))
                  .has_value());
  ASSERT_TRUE(index->Batch(*b).has_value());
  struct Case {
    std::vector<std::string> fields;
    std::map<std::string, search::FieldValue> want;
  };
  // A field stored once loads as a plain value, while one stored several times loads as a list in
  // the order it was given.
  const search::FieldValue title("The title");
  const search::FieldValue both(search::FieldValue::List{search::FieldValue("first part"),
                                                         search::FieldValue("second part")});
  // Repeats of a name are dropped before loading, so asking for title twice gives one value. "*"
  // and "title" are different names, however, and both pick the title, which therefore comes back
  // as a list of two. An unknown name adds no entry.
  const Case cases[] = {
      {{"*"}, {{"title", title}, {"body", both}}},
      {{"*", "title"}, {{"title", search::FieldValue(search::FieldValue::List{title, title})}, {"body", both}}},
      {{"title", "title"}, {{"title", title}}},
      {{"missing"}, {}},
  };
  for (const auto& c : cases) {
    auto req = NewSearchRequestOptions(Term("part"), 10, 0, false);
    req.Fields = c.fields;
    auto res = index->Search(req);
    ASSERT_TRUE(res.has_value()) << res.error().text();
    ASSERT_EQ(res->Hits.size(), 1u);
    std::map<std::string, search::FieldValue> got(res->Hits[0]->Fields.begin(), res->Hits[0]->Fields.end());
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.fields);
  }
  // The first occurrence of each name keeps its place: b, a, b, c, a becomes b, a, c.
  EXPECT_EQ(DeDuplicate(std::vector<std::string>{"b", "a", "b", "c", "a"}),
            (std::vector<std::string>{"b", "a", "c"}));
}

}  // namespace
}  // namespace korvi

namespace korvi {
namespace {

using testenv::Term;

// Fusion must hand back the page that was asked for and leave From and Size in the request as the
// caller set them. Five hits after skipping two also means that at least seven documents were
// available to page through.
TEST_F(SearchTest, FusionPagesTheFusedHitsAndRestoresTheRequest) {
  auto req = NewSearchRequestOptions(Term("delta"), 5, 2, false);
  req.Score = "rrf";
  ASSERT_TRUE(req.Validate().has_value());
  auto res = index_->Search(req);
  ASSERT_TRUE(res.has_value()) << res.error().text();
  EXPECT_EQ(req.From, 2);
  EXPECT_EQ(req.Size, 5);
  EXPECT_EQ(res->Hits.size(), 5u);
  // Starts at 1 because each hit is compared with the one before it.
  for (std::size_t i = 1; i < res->Hits.size(); ++i) EXPECT_GE(res->Hits[i - 1]->Score, res->Hits[i]->Score);
}

// A pre-search pass gathers statistics rather than hits. Even when nothing can match, the
// statistics must be present with a zero count, so a caller can tell "no documents" from "not
// collected".
TEST_F(SearchTest, PreSearchPassOnMatchNoneGivesEmptyStatistics) {
  korvi::SearchContext ctx;
  ctx.presearch = true;
  auto req = NewSearchRequest(std::make_shared<search::query::MatchNoneQuery>());
  auto res = index_->SearchInContext(ctx, req);
  ASSERT_TRUE(res.has_value()) << res.error().text();
  EXPECT_TRUE(res->Hits.empty());
  EXPECT_FALSE(res->SynonymResult.has_value());
  ASSERT_TRUE(res->BM25Stats.has_value());
  EXPECT_EQ(res->BM25Stats->DocCount, 0);
  EXPECT_EQ(res->Status.Successful, 1);
}

// The sort key alone decides where the page starts. Both requests must give ranks 3 to 5, counted
// from 0; if From still applied, the second would start five hits later.
TEST_F(SearchTest, SearchAfterIgnoresFrom) {
  auto first = NewSearchRequestOptions(Term("echo"), 3, 0, false);
  first.SortByCustom(testenv::ByDate(true));
  auto page1 = index_->Search(first);
  ASSERT_TRUE(page1.has_value());
  std::vector<std::string> after = page1->Hits.back()->DecodedSort;

  std::vector<std::vector<std::string>> pages;
  for (std::int64_t from : {0, 5}) {
    auto req = NewSearchRequestOptions(Term("echo"), 3, from, false);
    req.SortByCustom(testenv::ByDate(true));
    req.SetSearchAfter(after);
    auto res = index_->Search(req);
    ASSERT_TRUE(res.has_value()) << res.error().text();
    pages.push_back(Ids(*res));
  }
  EXPECT_EQ(pages[0], pages[1]);
  EXPECT_EQ(pages[0].size(), 3u);
}

TEST_F(SearchTest, SlowSearchesAreLoggedOnlyWithAThreshold) {
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  auto req = NewSearchRequestOptions(Term("zulu"), 3, 0, false);
  ASSERT_TRUE(index_->Search(req).has_value());
  EXPECT_TRUE(lines.empty());
  // One nanosecond is less than a search takes, so the next one counts as slow. The search above
  // ran with the threshold unchanged and logged nothing.
  Config().SlowSearchLogThreshold = std::chrono::nanoseconds(1);
  ASSERT_TRUE(index_->Search(req).has_value());
  Config().SlowSearchLogThreshold = std::chrono::nanoseconds(0);
  SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("korvi", 0), 0u);
  EXPECT_NE(lines[0].find(" slow search took "), std::string::npos);
  EXPECT_NE(lines[0].find("zulu"), std::string::npos);
}

// The values of a hit read straight from its stored record are those read
// from its rebuilt document (asked for with a repeated name), with the same
// cost: text and numbers alone, and with a date among them.
TEST_F(SearchTest, StoredValuesReadAsStoredEqualTheRebuiltDocument) {
  auto search = NewSearchRequestOptions(Term("delta"), 5, 0, false);
  auto found = index_->Search(search);
  ASSERT_TRUE(found.has_value()) << found.error().text();
  ASSERT_FALSE(found->Hits.empty());
  auto backend = index_->Advanced();
  ASSERT_TRUE(backend.has_value());
  auto reader = (*backend)->Reader();
  ASSERT_TRUE(reader.has_value()) << reader.error().text();
  const struct {
    std::vector<std::string> fields, omit;
  } cases[] = {
      {{"title"}, {}}, {{"rank"}, {}}, {{"*"}, {"date"}}, {{"*"}, {}}, {{"*"}, {"body", "title"}}, {{"nothing"}, {}},
  };
  for (const auto& c : cases) {
    for (const auto& found_hit : found->Hits) {
      // The result pairs the cost with the loaded fields, so one comparison covers both.
      auto load = [&](std::vector<std::string> fields) {
        return testenv::LoadFieldsOf(*found_hit, std::move(fields), c.omit, **reader);
      };
      std::vector<std::string> twice = c.fields;
      // Repeats the first name exactly, giving title, title or *, *. Such a repeat adds no second
      // value, so both loads should agree.
      twice.push_back(c.fields.front());
      const auto direct = load(c.fields);
      EXPECT_EQ(direct, load(twice)) << c.fields.front() << " " << found_hit->ID;
      // Even a name that matches no field costs something, because the stored document is read to
      // find that out.
      EXPECT_GT(direct.first, 0u);
      EXPECT_EQ(direct.second.empty(), c.fields.front() == "nothing");
    }
  }
  ASSERT_TRUE((*reader)->Close().has_value());
}

// Calls the loading functions on hand-made hits, without a search, so it can use an ID the index
// does not hold and set the descendants itself.
TEST(HitFieldsTest, MissingDocumentsAndNestedHits) {
  korvi::testing::ReferenceIndex reference;
  auto parent = reference.AddDocument("parent");
  parent.Store("title", "Parent");
  parent.AddChild("child-with").Store("note", "kept");
  parent.AddChild("child-without");
  auto reader = reference.Reader();

  auto req = NewSearchRequestOptions(nullptr, 10, 0, false);
  search::DocumentMatch ghost;
  ghost.ID = "ghost";
  // Nothing asked for: the document is not even read.
  auto none = LoadAndHighlightFields(ghost, req, "", *reader, nullptr);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);
  // Once a field is wanted the document has to be read, and a hit whose document is absent is
  // reported as an inconsistency.
  req.Fields = {"*"};
  auto missing = LoadAndHighlightFields(ghost, req, "", *reader, nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrIndexReadInconsistency));

  search::DocumentMatch hit;
  hit.ID = "parent";
  hit.Descendants = {reference.InternalIDOf("child-with"), reference.InternalIDOf("child-without")};
  // The note is stored only on a child and the title only on the parent, so each value shows which
  // document it came from.
  req.Fields = {"note", "title"};
  auto loaded = LoadAndHighlightAllFields(hit, req, "", *reader, nullptr);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(hit.Fields.at("title"), search::FieldValue("Parent"));
  ASSERT_TRUE(hit.Fields.contains("_$nested"));
  const auto& nested = hit.Fields.at("_$nested");
  ASSERT_TRUE(nested.IsList());
  // The hit has two descendants but the list has one entry: the child that stores none of the
  // wanted fields is left out.
  ASSERT_EQ(nested.AsList().size(), 1u);
  EXPECT_EQ(nested.AsList()[0], search::NewNestedDocumentMatch({{"note", search::FieldValue("kept")}}, {}).ToFieldValue());
}

TEST(HitFieldsTest, StoredValuesByFieldKind) {
  using analysis::datetime::Instant;
  // The extra 123 milliseconds tell the two date cases apart: one prints whole seconds, ending in
  // 22:13:20Z, and "unix_milli" keeps them all, as text and not as a number.
  const auto t = vesko::TimePoint(std::chrono::milliseconds(1700000000123));
  // Filled with emplace_back because the unique pointers cannot be copied out of an initializer
  // list. An empty optional means that the field yields no value.
  std::vector<std::pair<std::unique_ptr<korvi::Field>, std::optional<search::FieldValue>>> cases;
  cases.emplace_back(document::TextField::FromStored("t", {}, "text"), search::FieldValue("text"));
  cases.emplace_back(std::make_unique<document::NumericField>("n", std::vector<std::uint64_t>{}, 11, 2.5),
                     search::FieldValue(2.5));
  // A stored number that does not decode gives no value.
  cases.emplace_back(document::NumericField::FromStored("bad", {}, ""), std::nullopt);
  cases.emplace_back(std::make_unique<document::BooleanField>("b", std::vector<std::uint64_t>{}, true, 11),
                     search::FieldValue(true));
  cases.emplace_back(document::DateTimeField::New("d", {}, Instant::FromTimePoint(t), 11, "").value(),
                     search::FieldValue("2023-11-14T22:13:20Z"));
  cases.emplace_back(document::DateTimeField::New("d", {}, Instant::FromTimePoint(t), 11, "unix_milli").value(),
                     search::FieldValue("1700000000123"));
  // The length is given because the address contains zero bytes; read as a C string it would end
  // after the first byte.
  cases.emplace_back(std::make_unique<document::IPField>("ip", std::vector<std::uint64_t>{}, std::string("\x0a\0\0\x01", 4),
                                                         11),
                     search::FieldValue("10.0.0.1"));
  for (auto& [field, want] : cases) {
    EXPECT_EQ(StoredFieldValue(*field), want) << field->Name();
  }
}

}  // namespace
}  // namespace korvi
