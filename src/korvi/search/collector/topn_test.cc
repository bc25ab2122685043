/*
 * Runs TopNCollector over scripted hit lists and checks pages, totals, maximum scores, facets,
 * errors and the number of calls it makes. A corpus fills a reference index and records a list of
 * internal ids with scores; ListSearcher replays such a list as hits from the context's pool, and
 * Collect ranks them while reading sort values, facet terms and ids through the reader. Items and
 * reader must therefore come from the same index. Expected pages are mostly slices of one large
 * result, or come from a second run with staged dropping switched off. Helpers copy hits into
 * strings, so pages can still be compared after their collector is gone.
 */
#include "korvi/search/collector/topn.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/cancel.h"
#include "korvi/numeric/prefix_coded.h"
#include "korvi/search/facet/facets_builder.h"
#include "korvi/testing/forwarding_reader.h"
#include "korvi/testing/reference_index.h"

namespace korvi::search::collector {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Encodes a double the way numeric doc values are stored here: first as an int64, then as a
// prefix-coded term with shift 0, which keeps full precision. The bytes belong to a temporary, so
// they are copied into a string before it dies.
std::string Num(double v) {
  return std::string(numeric::MustNewPrefixCodedInt64(numeric::Float64ToInt64(v), 0).bytes());
}

// to_chars without a precision writes the shortest text that parses back to exactly the same
// double. A score sent back as an after value therefore compares equal to the score it came from.
// Such text needs at most 24 characters, and it is not null-terminated, hence the range
// constructor.
std::string ScoreText(double v) {
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, ptr);
}

// Yields the given (internal id, score) pairs in order, taking each hit from
// the context's pool.
class ListSearcher final : public Searcher {
 public:
  struct Item {
    korvi::IndexInternalID id;
    double score = 0;
  };
  explicit ListSearcher(std::vector<Item> items) : items_(std::move(items)) {}

  // Returns the next hit, nullptr at the end of the list, or the planned failure. The hit is taken
  // from the pool of the context, so whoever receives it decides when it goes back.
  vesko::Result<DocumentMatch*> Next(SearchContext& ctx) override {
    // Counted before anything can return, so calls that fail or find the end of the list are
    // included.
    ++next_calls;
    // Tested before the end of the list, so a failure can also be planned for the call that would
    // have reported the end. The position does not move, so a repeated call fails again.
    if (fail_at >= 0 && pos_ == static_cast<std::size_t>(fail_at)) return vesko::Fail("postings are corrupt");
    if (pos_ >= items_.size()) return nullptr;
    DocumentMatch* hit = ctx.DocumentMatchPool->Get();
    hit->IndexInternalID = items_[pos_].id;
    hit->Score = items_[pos_].score;
    ++pos_;
    // The position has already moved on, so the callback gets 1 for the first hit. It runs before
    // the hit is handed over: a cancellation made here takes effect while this hit is still on its
    // way to the collector.
    if (on_hit) on_hit(pos_);
    return hit;
  }
  // Moves forward only, to the first remaining item whose id is not below the target, which
  // presumes items in ascending id order. It ends in Next, so it counts as a call and can hit the
  // planned failure too.
  vesko::Result<DocumentMatch*> Advance(SearchContext& ctx, korvi::IndexInternalID id) override {
    while (pos_ < items_.size() && items_[pos_].id < id) ++pos_;
    return Next(ctx);
  }
  vesko::Status Close() override { return vesko::Ok(); }
  std::uint64_t Count() const override { return items_.size(); }
  int DocumentMatchPoolSize() const override { return 1; }
  int Min() const override { return 0; }
  void SetQueryNorm(double) override {}
  std::size_t Size() const override { return 0; }
  double Weight() const override { return 1; }

  int next_calls = 0;
  // Number of hits to give before failing; a negative value turns the failure off. With 5, the
  // first five calls give hits and the sixth fails.
  int fail_at = -1;
  std::function<void(std::size_t)> on_hit;  // called with the number of hits given so far

 private:
  std::vector<Item> items_;
  std::size_t pos_ = 0;
};

// A corpus of `n` documents "d<i>": score i % 7 (ties), doc value "n" =
// (i * 37) % 11 (absent for every 13th document), "tag" = "t<i % 3>".
struct Corpus {
  // Example: d3 gets score 3, "n" = 111 % 11 = 1 and tag t0, while d5 gets score 5, tag t2 and no
  // "n" at all. Items are listed in insertion order, which is the arrival order that the tests use
  // to settle ties.
  explicit Corpus(int n) {
    for (int i = 0; i < n; ++i) {
      auto doc = index.AddDocument("d" + std::to_string(i));
      if (i % 13 != 5) doc.AddDocValue("n", Num((i * 37) % 11));
      doc.AddDocValue("tag", "t" + std::to_string(i % 3));
      items.push_back({index.InternalIDOf("d" + std::to_string(i)), static_cast<double>(i % 7)});
    }
    reader = index.Reader();
  }
  korvi::testing::ReferenceIndex index;
  std::vector<ListSearcher::Item> items;
  // Declared after the index, so it is destroyed before it.
  std::unique_ptr<korvi::IndexReader> reader;
};

// Parses keys given as JSON texts: either a quoted string, where a leading minus means descending,
// or an object with the field's options. Collectors take their order by value, so the tests build
// a new one for each collector.
SortOrder Order(std::vector<std::string> keys) {
  auto order = ParseSortOrderJSON(keys);
  EXPECT_TRUE(order.has_value());
  return std::move(*order);
}

// Copies the ids, so the list stays usable after the collector and its hits are gone.
std::vector<std::string> IDs(const DocumentMatchCollection& hits) {
  std::vector<std::string> out;
  for (const auto* h : hits) out.push_back(h->ID);
  return out;
}

// The whole result in order, from a collector large enough to hold it.
std::vector<std::string> FullOrder(Corpus& corpus, const std::vector<std::string>& keys) {
  TopNCollector c(corpus.items.size(), 0, Order(keys));
  ListSearcher s(corpus.items);
  EXPECT_TRUE(c.Collect(korvi::SearchContext{}, s, *corpus.reader).has_value());
  return IDs(c.Results());
}

// The raw strings keep the JSON quotes, so the first key is the text "-_score" with its quotation
// marks. Orders with a single key leave many ties, which fall back to arrival order; the paging
// test recognises these orders by their key count and skips them.
const std::vector<std::vector<std::string>> kOrders = {
    {R"("-_score")"},
    {R"("_score")"},
    {R"({"by":"field","field":"n","type":"number"})", R"("-_score")"},
    {R"("-n")", R"("_id")"},
    {R"({"by":"field","field":"n","type":"number","missing":"first","desc":true})", R"("-_score")", R"("-_id")"},
    // Score first with later keys: once the page is full, hits that score
    // worse are dropped before their sort values are read, and ties still
    // go on to the later keys.
    {R"("-_score")", R"("-n")", R"("_id")"},
    {R"("_score")", R"({"by":"field","field":"n","type":"number","missing":"first"})", R"("-_id")"},
};

TEST(TopNCollectorTest, ListAndHeapStoresGiveTheSamePages) {
  Corpus corpus(150);
  for (const auto& keys : kOrders) {
    SCOPED_TRACE(keys.front());
    const auto full = FullOrder(corpus, keys);
    ASSERT_EQ(full.size(), 150u);

    // Independent check of the first order: higher score first, ties in
    // arrival order.
    if (keys.size() == 1 && keys.front() == R"("-_score")") {
      // Computes the expected order without the collector. The sort has to be stable: among equal
      // scores, the lower index arrived first and must stay first, so the result begins d6, d13,
      // d20.
      std::vector<int> idx(150);
      for (int i = 0; i < 150; ++i) idx[i] = i;
      std::stable_sort(idx.begin(), idx.end(), [](int a, int b) { return a % 7 > b % 7; });
      for (int i = 0; i < 150; ++i) ASSERT_EQ(full[i], "d" + std::to_string(idx[i]));
    }

    struct Page {
      std::size_t size, skip;
      bool list;
    };
    // The list store is expected while size plus skip is at most 10: 10 + 0 and 3 + 7 use it, 10 +
    // 1 is just over. The page of 1000 after 100 runs past the 150 hits and holds only 50, and the
    // page of size 0 holds none, yet totals and maximum score must still cover all hits.
    for (const Page& p : {Page{10, 0, true}, Page{10, 1, false}, Page{3, 7, true}, Page{1, 0, true},
                          Page{25, 40, false}, Page{1000, 100, false}, Page{0, 0, true}}) {
      TopNCollector c(p.size, p.skip, Order(keys));
      EXPECT_EQ(c.UsesListStore(), p.list);
      ListSearcher s(corpus.items);
      ASSERT_TRUE(c.Collect(korvi::SearchContext{}, s, *corpus.reader).has_value());
      // Both ends are clamped to the hit count, because iterators beyond the end of the full list
      // would be invalid when a page reaches past it.
      const std::size_t from = std::min(p.skip, full.size());
      const std::size_t to = std::min(p.skip + p.size, full.size());
      EXPECT_THAT(IDs(c.Results()), ElementsAreArray(full.begin() + from, full.begin() + to))
          << "size " << p.size << " skip " << p.skip;
      EXPECT_EQ(c.Total(), 150u);
      EXPECT_EQ(c.MaxScore(), 6);
    }
  }
}

TEST(TopNCollectorTest, SkipBeyondHitsAndNegativeScores) {
  Corpus corpus(5);
  // With five hits, a skip of 5 lands exactly on the end, 6 is one past it and 50 is far beyond.
  // The page is empty in all three cases, but the total still counts the skipped hits.
  for (std::size_t skip : {5u, 6u, 50u}) {
    TopNCollector c(3, skip, Order({R"("-_score")"}));
    ListSearcher s(corpus.items);
    ASSERT_TRUE(c.Collect(korvi::SearchContext{}, s, *corpus.reader).has_value());
    EXPECT_TRUE(c.Results().empty()) << skip;
    EXPECT_EQ(c.Total(), 5u);
  }
  auto items = corpus.items;
  for (auto& it : items) it.score = -1.5;
  TopNCollector c(3, 0, Order({R"("-_score")"}));
  ListSearcher s(items);
  ASSERT_TRUE(c.Collect(korvi::SearchContext{}, s, *corpus.reader).has_value());
  // The maximum does not go below 0 even though every hit scores -1.5; the hits themselves keep
  // their negative score.
  EXPECT_EQ(c.MaxScore(), 0);
  EXPECT_THAT(IDs(c.Results()), ElementsAre("d0", "d1", "d2"));  // equal scores: arrival order
  EXPECT_EQ(c.Results()[0]->Score, -1.5);
}

// The user-visible values of a hit, as a client sends them back to page on.
std::vector<std::string> AfterValues(const DocumentMatch& hit, const SortOrder& order) {
  std::vector<std::string> out;
  for (std::size_t k = 0; k < order.size(); ++k) {
    // A score key takes its text from the hit's score, the other keys from the decoded sort value
    // at the same position. The result therefore has one value per key, in key order, as After
    // expects.
    out.push_back(order[k].RequiresScoring() ? ScoreText(hit.Score) : hit.DecodedSort[k]);
  }
  return out;
}

TEST(TopNCollectorTest, SearchAfterAndBeforeTileTheOrder) {
  Corpus corpus(60);
  // Sixty hits in pages of 7 make eight full pages and a last one of 4; the tenth collection is
  // empty and ends the loop. The corpus size matters for the order by "n" then score, which has no
  // id key: "n" depends on i % 11 and the score on i % 7, so pairs repeat only after 77 documents.
  // The five documents without "n" score 5, 4, 3, 2 and 1, so they do not tie either.
  const std::size_t page = 7;
  for (const auto& keys : kOrders) {
    if (keys.size() < 2) continue;  // a total order needs a last key without ties
    SCOPED_TRACE(keys.front());
    const auto full = FullOrder(corpus, keys);

    std::vector<std::vector<std::string>> pages;
    std::vector<std::vector<std::string>> firsts, lasts;  // after values of each page's ends
    std::unique_ptr<TopNCollector> c = std::make_unique<TopNCollector>(page, 0, Order(keys));
    while (true) {
      ListSearcher s(corpus.items);
      ASSERT_TRUE(c->Collect(korvi::SearchContext{}, s, *corpus.reader).has_value());
      if (c->Results().empty()) break;
      const SortOrder order = Order(keys);
      pages.push_back(IDs(c->Results()));
      // The end values are copied out as strings before the collector that owns the page is
      // replaced below.
      firsts.push_back(AfterValues(*c->Results().front(), order));
      lasts.push_back(AfterValues(*c->Results().back(), order));
      c = TopNCollector::After(page, Order(keys), lasts.back());
      // Stops the loop if paging fails to advance, for instance when the boundary hit is returned
      // again and again.
      ASSERT_LE(pages.size(), 20u);
    }
    std::vector<std::string> joined;
    for (const auto& p : pages) joined.insert(joined.end(), p.begin(), p.end());
    EXPECT_EQ(joined, full);

    // Backwards: the page before each page's first hit is the previous page.
    std::map<std::string, std::size_t> rank;
    for (std::size_t i = 0; i < full.size(); ++i) rank[full[i]] = i;
    // Only the last page can be short, so each page before another one is full, and a backward
    // search of the same size must return exactly that page.
    for (std::size_t p = 1; p < pages.size(); ++p) {
      SortOrder reversed = Order(keys);
      // Reverse changes the order in place, so it works on a fresh copy. In the reversed order,
      // the hits after the first hit of page p are those that precede it in the forward order,
      // nearest first.
      reversed.Reverse();
      auto before = TopNCollector::After(page, std::move(reversed), firsts[p]);
      ListSearcher s(corpus.items);
      ASSERT_TRUE(before->Collect(korvi::SearchContext{}, s, *corpus.reader).has_value());
      auto ids = IDs(before->Results());
      // Puts the ids back into forward order by their rank in the full result, so the comparison
      // does not depend on the direction in which the backward page is delivered.
      std::sort(ids.begin(), ids.end(), [&](const auto& a, const auto& b) { return rank[a] < rank[b]; });
      EXPECT_EQ(ids, pages[p - 1]) << "page " << p;
    }
  }
}

TEST(TopNCollectorTest, SearchAfterBoundaryIsExcluded) {
  Corpus corpus(10);
  // Every score is distinct here; after d4's score the rest comes.
  auto items = corpus.items;
  for (std::size_t i = 0; i < items.size(); ++i) items[i].score = static_cast<double>(i);
  // The boundary is the score 4 itself, so d4 is left out along with the better hits d5 to d9. The
  // total below still counts all ten, because hits before the boundary are matches even though
  // they are not returned.
  auto c = TopNCollector::After(10, Order({R"("-_score")"}), std::vector<std::string>{"4"});
  ListSearcher s(items);
  ASSERT_TRUE(c->Collect(korvi::SearchContext{}, s, *corpus.reader).has_value());
  EXPECT_THAT(IDs(c->Results()), ElementsAre("d3", "d2", "d1", "d0"));
  EXPECT_EQ(c->Total(), 10u);
}

TEST(TopNCollectorTest, EncodeSearchAfter) {
  SortField number("n", false, SortFieldType::kNumber);
  SortField date("d", false, SortFieldType::kDate);
  SortField text("t");
  struct Case {
    const SearchSort* key;
    std::string in, want;
  };
  // Numbers and dates become prefix-coded terms, and text passes through unchanged. Input that
  // does not parse encodes as 0 instead of failing. The high term is kept as it is, since parsing
  // it as a number would turn it into 0. Dates count nanoseconds since 1970 in UTC: 1.5 seconds
  // gives 1500000000, and 01:00 at offset +01:00 is midnight UTC, so 0.
  const Case cases[] = {
      {&number, "2.5", Num(2.5)},
      {&number, "+1e3", Num(1000)},
      {&number, "abc", Num(0)},
      {&number, std::string(kHighTerm), std::string(kHighTerm)},
      {&date, "1970-01-01T00:00:01.5Z",
       std::string(numeric::MustNewPrefixCodedInt64(1'500'000'000, 0).bytes())},
      {&date, "1970-01-01T01:00:00+01:00", std::string(numeric::MustNewPrefixCodedInt64(0, 0).bytes())},
      {&date, "yesterday", std::string(numeric::MustNewPrefixCodedInt64(0, 0).bytes())},
      {&text, "2.5", "2.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeSearchAfter(*c.key, c.in), c.want) << c.in;
}

TEST(TopNCollectorTest, EarlyStop) {
  Corpus corpus(100);
  TopNCollector c(10, 0, Order({R"("-_score")"}));
  c.SetEarlyStop(5);
  ListSearcher s(corpus.items);
  ASSERT_TRUE(c.Collect(korvi::SearchContext{}, s, *corpus.reader).has_value());
  EXPECT_EQ(c.Total(), 5u);
  EXPECT_TRUE(c.EarlyStopped());
  EXPECT_EQ(c.Results().size(), 5u);
  // Exactly five calls: the collector stops once the fifth hit is counted and does not ask for a
  // sixth.
  EXPECT_EQ(s.next_calls, 5);
}

TEST(TopNCollectorTest, CancellationIsCheckedEvery1024Hits) {
  Corpus corpus(1);
  // The same document 3000 times is enough here, since only the number of hits received matters.
  // The list must be longer than 1024 for the second check to be reached.
  std::vector<ListSearcher::Item> items(3000, corpus.items[0]);

  {  // Cancelled before: the searcher is never asked.
    vesko::CancelSource source;
    source.Cancel();
    korvi::SearchContext ctx;
    ctx.cancel = source.token();
    int aborts = 0;
    ctx.search_incremental_cost = [&](korvi::SearchIncrementalCostCallbackMsg m, korvi::SearchQueryType,
                                      std::uint64_t) {
      aborts += m == korvi::SearchIncrementalCostCallbackMsg::kAbort;
    };
    TopNCollector c(10, 0, Order({R"("-_score")"}));
    ListSearcher s(items);
    auto st = c.Collect(ctx, s, *corpus.reader);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(vesko::ErrCanceled));
    EXPECT_EQ(s.next_calls, 0);
    // A cancelled collection reports its abort through the cost callback once, even though no hit
    // was ever fetched.
    EXPECT_EQ(aborts, 1);
  }
  {  // Cancelled during: noticed at the 1025th hit (received count 1024).
    vesko::CancelSource source;
    korvi::SearchContext ctx;
    ctx.cancel = source.token();
    TopNCollector c(10, 0, Order({R"("-_score")"}));
    ListSearcher s(items);
    s.on_hit = [&](std::size_t n) {
      if (n == 10) source.Cancel();
    };
    auto st = c.Collect(ctx, s, *corpus.reader);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "context canceled");
    // The cancellation happens while the 10th hit is given, but the token is looked at only when
    // the received count is a multiple of 1024. The 1025th hit has been fetched by then, hence
    // 1025 calls rather than 1024.
    EXPECT_EQ(s.next_calls, 1025);
    EXPECT_TRUE(c.Results().empty());
  }
}

TEST(TopNCollectorTest, ErrorsStopTheCollection) {
  Corpus corpus(20);
  {
    TopNCollector c(10, 0, Order({R"("-_score")"}));
    ListSearcher s(corpus.items);
    s.fail_at = 5;
    auto st = c.Collect(korvi::SearchContext{}, s, *corpus.reader);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "postings are corrupt");
    // Five hits had already been received when the sixth call failed; a failed collection returns
    // none of them.
    EXPECT_TRUE(c.Results().empty());
  }
  {
    // A replacement handler sees every prepared hit and then the end.
    TopNCollector c(10, 0, Order({R"("-_score")"}));
    std::vector<std::uint64_t> seen;
    // The maker gets the context the collector has prepared, with its Collector and pool already
    // set. The handler it returns then receives the hits in place of the collector's own store.
    c.SetMakeDocumentMatchHandler([&](SearchContext& ctx) -> vesko::Result<MadeDocumentMatchHandler> {
      EXPECT_EQ(ctx.Collector, &c);
      // The pool pointer is copied into the handler because the maker's ctx parameter is out of
      // scope when the handler runs. The handler returns each hit to the pool itself. A null hit
      // marks the end, and an error returned for it becomes the result of Collect.
      return MadeDocumentMatchHandler{[&, pool = ctx.DocumentMatchPool](DocumentMatch* hit) -> vesko::Status {
                                        if (hit == nullptr) return vesko::Fail("handler gave up");
                                        seen.push_back(hit->HitNumber);
                                        pool->Put(hit);
                                        return vesko::Ok();
                                      },
                                      true};
    });
    ListSearcher s(std::vector<ListSearcher::Item>(corpus.items.begin(), corpus.items.begin() + 3));
    auto st = c.Collect(korvi::SearchContext{}, s, *corpus.reader);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "handler gave up");
    EXPECT_THAT(seen, ElementsAre(1, 2, 3));
  }
  {
    // A hit the index does not know: the id lookup fails.
    TopNCollector c(10, 0, Order({R"("_id")"}));
    // The id 999 lies outside the 20 documents of the corpus. Sorting by "_id" needs the external
    // id, so the failed lookup must surface as an error.
    ListSearcher s({{korvi::IndexInternalID(999), 1}});
    EXPECT_FALSE(c.Collect(korvi::SearchContext{}, s, *corpus.reader).has_value());
  }
}

// Counts the terms of one field per facet.
class TermCounter final : public FacetBuilder {
 public:
  explicit TermCounter(std::string field) : field_(std::move(field)) {}
  void StartDoc() override { seen_ = false; }
  void EndDoc() override { missing_ += !seen_; }
  std::string_view Field() const override { return field_; }
  void UpdateVisitor(std::string_view term) override {
    seen_ = true;
    ++counts_[std::string(term)];
  }
  FacetResult Result() override {
    FacetResult r;
    r.Field = field_;
    r.Missing = missing_;
    r.Terms.emplace();
    for (const auto& [t, n] : counts_) {
      r.Terms->Add(TermFacet{t, n});
      // Sums term occurrences, not documents: a document with two terms adds 2.
      r.Total += n;
    }
    r.Terms->Sort();
    return r;
  }
  std::size_t Size() const override { return 0; }

 private:
  std::string field_;
  bool seen_ = false;
  std::int64_t missing_ = 0;
  std::map<std::string, std::int64_t> counts_;
};

TEST(TopNCollectorTest, FacetsCountEveryHitAndIOStatsAreReported) {
  Corpus corpus(30);
  TopNCollector c(2, 0, Order({R"("-_score")"}));
  auto facets = std::make_shared<FacetsBuilder>(corpus.reader.get());
  // Only two hits are returned, but the facets must cover all 30, which gives 10 documents for
  // each of the three tags.
  facets->Add("tags", std::make_shared<TermCounter>("tag"));
  facets->Add("numbers", std::make_shared<TermCounter>("n"));
  EXPECT_FALSE(c.FacetResults().has_value());
  c.SetFacetsBuilder(facets);

  korvi::SearchContext ctx;
  int io_calls = 0, adds = 0;
  ctx.search_io_stats = [&](std::uint64_t) { ++io_calls; };
  ctx.search_incremental_cost = [&](korvi::SearchIncrementalCostCallbackMsg m, korvi::SearchQueryType,
                                    std::uint64_t) { adds += m == korvi::SearchIncrementalCostCallbackMsg::kAdd; };
  ListSearcher s(corpus.items);
  ASSERT_TRUE(c.Collect(ctx, s, *corpus.reader).has_value());
  EXPECT_EQ(io_calls, 1);
  EXPECT_EQ(adds, 1);

  auto results = c.FacetResults();
  ASSERT_TRUE(results.has_value());
  EXPECT_THAT(results->results.at("tags").Terms->Terms(),
              ElementsAre(TermFacet{"t0", 10}, TermFacet{"t1", 10}, TermFacet{"t2", 10}));
  EXPECT_EQ(results->results.at("numbers").Missing, 2);  // d5 and d18 have no value
  EXPECT_EQ(c.Results().size(), 2u);
}

TEST(TopNCollectorTest, NestedChildrenFoldIntoTheirRoot) {
  korvi::testing::ReferenceIndex index;
  auto root1 = index.AddDocument("r1");
  root1.AddChild("r1.a");
  root1.AddChild("r1.b");
  root1.AddChild("r1.c");
  index.AddDocument("r2");
  auto reader = index.Reader();
  // The collector folds children only when given the reader's nested interface, so the test needs
  // a reader that implements it.
  auto* nested = dynamic_cast<korvi::NestedReader*>(reader.get());
  ASSERT_NE(nested, nullptr);

  // The root r1 is not among the hits; only its three children are. It must still appear once in
  // the result, with the sum 1 + 2 + 4 = 7 as its score and the children as descendants in arrival
  // order. The total counts the two roots, not the four hits.
  const std::vector<ListSearcher::Item> items = {
      {index.InternalIDOf("r1.a"), 1}, {index.InternalIDOf("r1.b"), 2}, {index.InternalIDOf("r1.c"), 4},
      {index.InternalIDOf("r2"), 0.5}};
  TopNCollector c(10, 0, Order({R"("-_score")"}), nested);
  ListSearcher s(items);
  ASSERT_TRUE(c.Collect(korvi::SearchContext{}, s, *reader).has_value());
  ASSERT_EQ(c.Results().size(), 2u);
  const DocumentMatch* r1 = c.Results()[0];
  EXPECT_EQ(r1->ID, "r1");
  EXPECT_EQ(r1->Score, 7);
  EXPECT_THAT(r1->Descendants, ElementsAre(index.InternalIDOf("r1.a"), index.InternalIDOf("r1.b"),
                                           index.InternalIDOf("r1.c")));
  EXPECT_EQ(c.Results()[1]->ID, "r2");
  EXPECT_EQ(c.Total(), 2u);
}

TEST(TopNCollectorTest, KNNHitsMergeOrJoin) {
  Corpus corpus(10);
  // The vector hits come from a pool of the test's own, not from the one the collector uses. It is
  // declared before the collector, so it outlives it.
  DocumentMatchPool foreign(4, 1);
  DocumentMatch* same = foreign.Get();
  same->ID = "d2";
  same->Score = 100;
  DocumentMatch* alone = foreign.Get();
  alone->ID = "d9";
  alone->Score = 50;

  TopNCollector c(10, 0, Order({R"("-_score")"}));
  auto facets = std::make_shared<FacetsBuilder>(corpus.reader.get());
  facets->Add("tags", std::make_shared<TermCounter>("tag"));
  c.SetFacetsBuilder(facets);
  std::vector<DocumentMatch*> knn = {same, alone};
  // Called when a vector hit has the same id as a searched hit. Here d2 scores 2 + 100 = 102. The
  // search covers only d0 to d4, so d9 finds no partner and joins as a hit of its own, making the
  // total 5 + 1 = 6.
  c.SetKNNHits(knn, [](DocumentMatch* hit, DocumentMatch* k) { hit->Score += k->Score; });
  ListSearcher s(std::vector<ListSearcher::Item>(corpus.items.begin(), corpus.items.begin() + 5));
  ASSERT_TRUE(c.Collect(korvi::SearchContext{}, s, *corpus.reader).has_value());

  EXPECT_EQ(c.Total(), 6u);
  EXPECT_THAT(IDs(c.Results()), ElementsAre("d2", "d9", "d4", "d3", "d1", "d0"));
  EXPECT_EQ(c.Results()[0]->Score, 102);
  EXPECT_EQ(c.MaxScore(), 102);
  // The lone vector hit's doc values reached the facets too.
  std::int64_t total = 0;
  const auto facet_results = c.FacetResults();
  for (const auto& t : facet_results->results.at("tags").Terms->Terms()) total += t.Count;
  EXPECT_EQ(total, 6);
}

// ---- hits that tie: key-by-key dropping against the full preparation ----

// Documents "k<j>" whose ids run in an order unrelated to arrival: "n" takes
// three values (absent from every eleventh document), "s" two strings per
// document, "c" the same value everywhere, "tag" three values.
struct StagedTiesCorpus {
  explicit StagedTiesCorpus(int n) {
    for (int i = 0; i < n; ++i) {
      // Multiplying by 53 visits each number below n once as long as n has no factor in common
      // with 53, so the ids are unique: with n = 240 the first ones are k000, k053 and k106. The
      // zero padding makes string order agree with numeric order.
      const std::string id = fmt::format("k{:03}", (i * 53) % n);
      auto doc = index.AddDocument(id);
      if (i % 11 != 4) doc.AddDocValue("n", Num(i % 3));
      // Two values under one field give the min and max modes something to choose from: document i
      // = 2 has s4 and s2, so it sorts by s2 with min and by s4 with max. For some documents, such
      // as i = 0, both values are equal.
      doc.AddDocValue("s", fmt::format("s{}", (i * 7) % 5));
      doc.AddDocValue("s", fmt::format("s{}", (i * 3) % 4));
      doc.AddDocValue("c", "same");
      doc.AddDocValue("tag", "t" + std::to_string(i % 3));
      mixed.push_back({index.InternalIDOf(id), static_cast<double>(i % 2)});
      // With one score for all hits, a leading score key never decides, and the later keys must
      // settle the order.
      level.push_back({index.InternalIDOf(id), 1.5});
    }
    reader = index.Reader();
  }
  korvi::testing::ReferenceIndex index;
  std::vector<ListSearcher::Item> mixed;  // two scores
  std::vector<ListSearcher::Item> level;  // one score for all
  std::unique_ptr<korvi::IndexReader> reader;
};

// Everything a caller reads of a page.
std::vector<std::string> StagedTiesPage(const DocumentMatchCollection& hits) {
  std::vector<std::string> out;
  for (const auto* h : hits) {
    // Includes the hit number and both forms of the sort values, so a returned hit whose later
    // keys were left unread shows up as a difference even when its id and position are right.
    out.push_back(fmt::format("{} score={} hit={} sort=[{}] decoded=[{}]", h->ID, h->Score, h->HitNumber,
                              fmt::join(h->Sort, "|"), fmt::join(h->DecodedSort, "|")));
  }
  return out;
}

struct StagedTiesRun {
  std::vector<std::string> page;
  std::uint64_t total = 0;
  double max_score = 0;
  std::vector<TermFacet> tags;
  std::int64_t tags_missing = 0;
};

// Runs one collection and copies out everything the comparison needs, since the collector is
// destroyed on return. When after values are given, skip is not used. Without facets, the tag
// fields of the run keep their defaults.
StagedTiesRun StagedTiesCollect(StagedTiesCorpus& corpus, const std::vector<ListSearcher::Item>& items,
                                const std::vector<std::string>& keys, std::size_t size, std::size_t skip,
                                const std::vector<std::string>* after, bool facets, bool staged) {
  std::unique_ptr<TopNCollector> c = after != nullptr ? TopNCollector::After(size, Order(keys), *after)
                                                      : std::make_unique<TopNCollector>(size, skip, Order(keys));
  c->SetStagedDrop(staged);
  if (facets) {
    auto builder = std::make_shared<FacetsBuilder>(corpus.reader.get());
    builder->Add("tags", std::make_shared<TermCounter>("tag"));
    c->SetFacetsBuilder(builder);
  }
  ListSearcher s(items);
  StagedTiesRun run;
  auto st = c->Collect(korvi::SearchContext{}, s, *corpus.reader);
  // The message is evaluated only when the check fails, so error() is not called on a successful
  // status.
  EXPECT_TRUE(st.has_value()) << st.error().text();
  run.page = StagedTiesPage(c->Results());
  run.total = c->Total();
  run.max_score = c->MaxScore();
  if (auto results = c->FacetResults(); results.has_value()) {
    const FacetResult& tags = results->results.at("tags");
    run.tags = tags.Terms->Terms();
    run.tags_missing = tags.Missing;
  }
  return run;
}

TEST(TopNCollectorTest, StagedDropGivesThePagesOfFullPreparation) {
  StagedTiesCorpus corpus(240);
  struct OrderCase {
    const char* name;
    std::vector<std::string> keys;
  };
  const std::vector<OrderCase> orders = {
      {"score, field, id", {R"("-_score")", R"("-n")", R"("_id")"}},
      {"field alone", {R"("n")"}},
      {"field and id descending", {R"("-n")", R"("-_id")"}},
      {"missing first", {R"({"by":"field","field":"n","type":"number","missing":"first"})", R"("_id")"}},
      {"missing last, descending", {R"({"by":"field","field":"n","type":"number","desc":true})", R"("-_score")"}},
      {"ascending score", {R"("_score")", R"("n")", R"("-_id")"}},
      {"string min and max",
       {R"({"by":"field","field":"s","mode":"min"})", R"({"by":"field","field":"s","mode":"max","desc":true})",
        R"("_id")"}},
      {"ties everywhere", {R"("-_score")", R"("-c")"}},
      {"id first", {R"("_id")", R"("-_score")"}},
      // More keys than the comparison packs: the general comparison.
      {"nine keys",
       {R"("-_score")", R"("-c")", R"("c")", R"("-c")", R"("c")", R"("-c")", R"("c")", R"("-n")", R"("-_id")"}},
      // A typed number with a mode: only full-precision terms count.
      {"typed number and id", {R"({"by":"field","field":"n","type":"number","desc":true,"mode":"max"})", R"("_id")"}},
  };
  struct Page {
    std::size_t size, skip;
  };
  // Covers both stores, an empty page and the end of the order: with 240 hits, the page of 12
  // after 230 holds only the last 10.
  const Page pages[] = {{10, 0}, {3, 4}, {1, 0}, {25, 40}, {0, 0}, {12, 230}};
  for (const auto& order : orders) {
    for (const auto* items : {&corpus.mixed, &corpus.level}) {
      for (bool facets : {false, true}) {
        SCOPED_TRACE(fmt::format("{}, {}, facets {}", order.name, items == &corpus.mixed ? "two scores" : "one score",
                                 facets));
        // The whole order, from a collector that never fills.
        const StagedTiesRun full = StagedTiesCollect(corpus, *items, order.keys, 1000, 0, nullptr, facets, true);
        ASSERT_EQ(full.page.size(), 240u);
        for (const Page& p : pages) {
          const StagedTiesRun staged =
              StagedTiesCollect(corpus, *items, order.keys, p.size, p.skip, nullptr, facets, true);
          const StagedTiesRun plain =
              StagedTiesCollect(corpus, *items, order.keys, p.size, p.skip, nullptr, facets, false);
          EXPECT_EQ(staged.page, plain.page) << "size " << p.size << " skip " << p.skip;
          const std::size_t from = std::min(p.skip, full.page.size());
          const std::size_t to = std::min(p.skip + p.size, full.page.size());
          EXPECT_THAT(staged.page, ElementsAreArray(full.page.begin() + from, full.page.begin() + to));
          EXPECT_EQ(staged.total, 240u);
          EXPECT_EQ(plain.total, 240u);
          EXPECT_EQ(staged.max_score, plain.max_score);
          EXPECT_EQ(staged.tags, plain.tags);
          EXPECT_EQ(staged.tags_missing, plain.tags_missing);
          if (facets) {
            // Hits dropped early must still reach the facets, so the counts of a small page equal
            // those of the collector that dropped nothing.
            EXPECT_EQ(staged.tags, full.tags);
          }
        }
        // Paging after a hit of the order, and after values no hit has.
        TopNCollector whole(1000, 0, Order(order.keys));
        ListSearcher s(*items);
        ASSERT_TRUE(whole.Collect(korvi::SearchContext{}, s, *corpus.reader).has_value());
        const SortOrder keys = Order(order.keys);
        // The first hit, one in the middle, and the last but one, after which a single hit is left
        // in orders without ties. In orders with ties, the hits equal to the boundary are affected
        // too, and both ways of preparing must treat them alike.
        for (std::size_t at : {0u, 37u, 238u}) {
          const std::vector<std::string> after = AfterValues(*whole.Results()[at], keys);
          const StagedTiesRun staged = StagedTiesCollect(corpus, *items, order.keys, 9, 0, &after, facets, true);
          const StagedTiesRun plain = StagedTiesCollect(corpus, *items, order.keys, 9, 0, &after, facets, false);
          EXPECT_EQ(staged.page, plain.page) << "after hit " << at;
          EXPECT_EQ(staged.total, plain.total);
          EXPECT_EQ(staged.tags, plain.tags);
        }
        std::vector<std::string> between = AfterValues(*whole.Results()[100], keys);
        // For the order with a single key this leaves no values at all.
        between.pop_back();  // fewer values than keys: the missing ones compare as empty
        const StagedTiesRun staged = StagedTiesCollect(corpus, *items, order.keys, 9, 0, &between, facets, true);
        const StagedTiesRun plain = StagedTiesCollect(corpus, *items, order.keys, 9, 0, &between, facets, false);
        EXPECT_EQ(staged.page, plain.page) << "short after";
      }
    }
  }
}

// Counts the ids read, so that a test sees which hits had theirs read.
class StagedTiesCountingReader final : public korvi::testing::ForwardingIndexReader {
 public:
  using ForwardingIndexReader::ForwardingIndexReader;
  // Counts the request before forwarding it, so lookups that fail are counted as well.
  vesko::Result<std::string> ExternalID(korvi::IndexInternalID id) override {
    ++ids_read;
    return inner_.ExternalID(id);
  }

  int ids_read = 0;
};

TEST(TopNCollectorTest, StagedDropReadsIdsOnlyWhenEarlierKeysTie) {
  // Distinct "n" values: the id key never decides, so ids are read for the
  // returned hits alone; with every "n" equal, the id decides every hit.
  korvi::testing::ReferenceIndex index;
  std::vector<ListSearcher::Item> items;
  for (int i = 0; i < 200; ++i) {
    // 37 and 200 share no factor, so the 200 ids are all different and their order does not follow
    // the order of arrival or of "n".
    const std::string id = fmt::format("k{:03}", (i * 37) % 200);
    index.AddDocument(id).AddDocValue("n", Num(i)).AddDocValue("c", "same");
    items.push_back({index.InternalIDOf(id), 1});
  }
  auto inner = index.Reader();
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    bool staged;
    int min_ids_read, max_ids_read;
  };
  const Case cases[] = {
      // Every hit enters the page (each has a greater "n"), and is pushed
      // out again before its id matters.
      {"distinct, staged", {R"("-_score")", R"("-n")", R"("_id")"}, true, 10, 10},
      {"distinct, full preparation", {R"("-_score")", R"("-n")", R"("_id")"}, false, 10, 10},
      {"all equal, staged", {R"("-_score")", R"("c")", R"("_id")"}, true, 190, 200},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    StagedTiesCountingReader reader(*inner);
    TopNCollector c(10, 0, Order(tc.keys));
    c.SetStagedDrop(tc.staged);
    ListSearcher s(items);
    ASSERT_TRUE(c.Collect(korvi::SearchContext{}, s, reader).has_value());
    ASSERT_EQ(c.Results().size(), 10u);
    EXPECT_GE(reader.ids_read, tc.min_ids_read);
    EXPECT_LE(reader.ids_read, tc.max_ids_read);
    for (const auto* hit : c.Results()) {
      ASSERT_EQ(hit->Sort.size(), 3u);
      // The id key of a returned hit must be filled in even if no comparison ever needed it.
      EXPECT_EQ(hit->Sort[2], hit->ID);
      EXPECT_EQ(hit->DecodedSort[2], hit->ID);
    }
  }
  // The greatest "n" first.
  TopNCollector c(3, 0, Order({R"("-_score")", R"("-n")", R"("_id")"}));
  ListSearcher s(items);
  ASSERT_TRUE(c.Collect(korvi::SearchContext{}, s, *inner).has_value());
  // The last three documents have the greatest "n"; their ids work out as k163, k126 and k089, for
  // example 199 * 37 = 7363, which leaves 163 modulo 200.
  EXPECT_THAT(IDs(c.Results()), ElementsAre(fmt::format("k{:03}", (199 * 37) % 200),
                                            fmt::format("k{:03}", (198 * 37) % 200),
                                            fmt::format("k{:03}", (197 * 37) % 200)));
}

}  // namespace
}  // namespace korvi::search::collector
