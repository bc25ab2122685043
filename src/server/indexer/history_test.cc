/*
 * Checks the history listing and its timeline against a real index in a temporary directory. The
 * fixture opens an Indexer for each test, Add stores documents in it, and Listed returns the URLs
 * a request selects in sorted form, so only the paging test and the field test look at order.
 * Timeline tests take their update times from a timeline built on the current clock, so that they
 * land in known buckets on whatever day they run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.h"
#include "korvi/index.h"
#include "korvi/mapping/value.h"
#include "server/indexer/indexer.h"
#include "server/indexer/search.h"
#include "server/indexer/test_env_test.h"
#include "server/timeline/timeline.h"

namespace vesko::server::indexer {
namespace {

std::int64_t historyNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

document::Document historyDoc(std::string url, std::string title, std::uint64_t owner = 0, std::int64_t updated = 0) {
  document::Document d;
  d.URL = std::move(url);
  d.Title = std::move(title);
  d.Text = "text";
  d.UserID = owner;
  d.Added = updated;
  d.Updated = updated;
  d.Processed = true;
  return d;
}

// The index directory must outlast the indexer: ix_ is declared after tmp_ and is therefore
// destroyed first.
class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ix = Indexer::New(testenv::Config(tmp_.path()));
    ASSERT_TRUE(ix.has_value()) << ix.error().text();
    ix_ = std::move(*ix);
  }
  void TearDown() override {
    // TearDown runs even when SetUp failed, and then there is no indexer to close.
    if (ix_) ix_->Close();
  }

  // A failed ASSERT returns from this helper only, which is why tests wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  void Add(document::Document d) {
    auto st = ix_->AddDocument(d);
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }
  // A refused or failed request and an empty listing both come back as an empty list. The limit of
  // 100 is far above what a test stores, so paging plays no part.
  std::vector<std::string> Listed(std::uint64_t owner, std::string_view filter, std::int64_t from = 0,
                                  std::int64_t to = 0) {
    auto r = ix_->GetLatestDocumentsFilteredByDate(100, "", owner, filter, from, to);
    std::vector<std::string> urls;
    if (r) {
      for (const auto& d : r->Documents) urls.push_back(d.URL);
    }
    std::sort(urls.begin(), urls.end());
    return urls;
  }

  vesko::testing::TempDir tmp_;
  std::unique_ptr<Indexer> ix_;
};

using historyURLs = std::vector<std::string>;

TEST_F(HistoryTest, AnOwnerSeesTheirOwnAndOwnerlessDocuments) {
  // With nothing stored the listing has no value at all, not an empty page.
  EXPECT_FALSE(ix_->GetLatestDocuments(100, "", 5).has_value());
  ASSERT_NO_FATAL_FAILURE(Add(historyDoc("https://five.example/", "five", 5)));
  ASSERT_NO_FATAL_FAILURE(Add(historyDoc("https://six.example/", "six", 6)));
  ASSERT_NO_FATAL_FAILURE(Add(historyDoc("https://nobody.example/", "nobody")));
  EXPECT_EQ(Listed(5, ""), (historyURLs{"https://five.example/", "https://nobody.example/"}));
  EXPECT_EQ(Listed(6, ""), (historyURLs{"https://nobody.example/", "https://six.example/"}));
  // Owner 0 lists everybody's documents, not just the ownerless one.
  EXPECT_EQ(Listed(0, ""), (historyURLs{"https://five.example/", "https://nobody.example/", "https://six.example/"}));
  auto r = ix_->GetLatestDocumentsFiltered(100, "", 5, "five");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->Documents.size(), 1u);
  // The key of an owned document is the owner, a colon and the URL.
  EXPECT_EQ(r->Documents[0].DocumentID, "5:https://five.example/");
  // The listing leaves the total unset.
  EXPECT_EQ(r->Total, 0u);
}

TEST_F(HistoryTest, Filters) {
  // The first two hosts differ in what stands between a and b, so a dot taken as a wildcard would
  // make a.b match both.
  ASSERT_NO_FATAL_FAILURE(Add(historyDoc("https://axb.example/", "plain")));
  ASSERT_NO_FATAL_FAILURE(Add(historyDoc("https://a.b.example/", "dotted")));
  ASSERT_NO_FATAL_FAILURE(Add(historyDoc("https://one.example/", "Red Green Blue")));
  ASSERT_NO_FATAL_FAILURE(Add(historyDoc("https://two.example/", "bored greenery")));
  ASSERT_NO_FATAL_FAILURE(Add(historyDoc("https://three.example/red green", "other")));
  struct Case {
    const char* filter;
    historyURLs want;
  };
  const Case cases[] = {
      // Pattern characters match only themselves, in any case.
      {"a.b", {"https://a.b.example/"}},
      {"A.B", {"https://a.b.example/"}},
      {"a.*b", {}},
      // Without a space: a substring of the URL or of a title word.
      {"xb", {"https://axb.example/"}},
      {"lai", {"https://axb.example/"}},
      // With a space: a title phrase or a URL substring, never a title
      // substring ("bored greenery" holds "red green").
      {"red green", {"https://one.example/", "https://three.example/red green"}},
      {"  ", {"https://a.b.example/", "https://axb.example/", "https://one.example/", "https://three.example/red green",
              "https://two.example/"}},
  };
  // Owner 0 leaves the choice to the filter alone.
  for (const auto& c : cases) EXPECT_EQ(Listed(0, c.filter), c.want) << c.filter;
}

TEST_F(HistoryTest, PagesNewestFirstWithTiesByKey) {
  // The tie at 300 is added with b before a, so the expected order a, b can't come from insertion
  // order.
  const std::pair<const char*, std::int64_t> docs[] = {
      {"https://e.example/", 500}, {"https://b.example/", 300}, {"https://a.example/", 300},
      {"https://d.example/", 100}, {"https://c.example/", 900},
  };
  for (const auto& [url, updated] : docs) ASSERT_NO_FATAL_FAILURE(Add(historyDoc(url, "page", 0, updated)));
  std::vector<std::string> order;
  std::vector<std::size_t> sizes;
  std::string key;
  // Five documents at two a page take three pages, and the fourth request ends the loop. The guard
  // bounds it should a key fail to move on.
  for (int guard = 0; guard < 10; ++guard) {
    auto page = ix_->GetLatestDocuments(2, key, 0);
    if (!page) break;
    sizes.push_back(page->Documents.size());
    for (const auto& d : page->Documents) order.push_back(d.URL);
    ASSERT_FALSE(page->PageKey.empty());
    EXPECT_TRUE(nlohmann::json::parse(page->PageKey).is_array());
    key = page->PageKey;
  }
  EXPECT_EQ(order, (historyURLs{"https://c.example/", "https://e.example/", "https://a.example/", "https://b.example/",
                                "https://d.example/"}));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1}));
  // A page key that does not decode gives the first page.
  auto first = ix_->GetLatestDocuments(2, "not a page key", 0);
  // The newest document, at 900, heads the result, which shows that the bad key was passed over
  // and not reported.
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Documents[0].URL, "https://c.example/");
}

TEST_F(HistoryTest, DateRangeIncludesItsStartAndExcludesItsEnd) {
  for (std::int64_t t : {100, 200, 300}) {
    ASSERT_NO_FATAL_FAILURE(Add(historyDoc("https://t" + std::to_string(t) + ".example/", "page", 0, t)));
  }
  // Of 100, 200 and 300, the range from 200 to 300 keeps 200 alone; the next two checks leave one
  // side open with 0.
  EXPECT_EQ(Listed(0, "", 200, 300), historyURLs{"https://t200.example/"});
  EXPECT_EQ(Listed(0, "", 200, 0), (historyURLs{"https://t200.example/", "https://t300.example/"}));
  EXPECT_EQ(Listed(0, "", 0, 200), historyURLs{"https://t100.example/"});
}

TEST_F(HistoryTest, ListedDocumentsCarryTheirStoredFields) {
  // Written straight into the index, as earlier software did: no update
  // time, no visit count, an inline favicon.
  auto index = ix_->getOrCreate("");
  // The empty language leads to the main index, which is there from the start.
  ASSERT_NE(index, nullptr);
  namespace km = korvi::mapping;
  ASSERT_TRUE(index
                  ->Index("https://old.example/", km::Value::Map({{"url", km::Value::Text("https://old.example/")},
                                                                  {"added", km::Value::Int(1000)},
                                                                  {"favicon", km::Value::Text("inline icon")}}))
                  .has_value());
  document::Document keyed = historyDoc("https://keyed.example/", "Keyed", 0, 2000);
  keyed.Favicon = "icon bytes";
  // The 4 is set to show that it does not survive: the listing below reports one visit.
  keyed.AddCount = 4;
  ASSERT_NO_FATAL_FAILURE(Add(keyed));

  auto r = ix_->GetLatestDocuments(10, "", 0);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->Documents.size(), 2u);
  // The keyed document has an update time of 2000 and comes first; the one without an update time
  // follows.
  const auto& first = r->Documents[0];
  EXPECT_EQ(first.URL, "https://keyed.example/");
  EXPECT_EQ(first.Title, "Keyed");
  EXPECT_EQ(first.Updated, 2000);
  EXPECT_EQ(first.AddCount, 1u) << "a first add counts one visit";
  // A stored icon is listed by its key alone, without the bytes.
  EXPECT_FALSE(first.FaviconKey.empty());
  EXPECT_TRUE(first.Favicon.empty());
  const auto& old = r->Documents[1];
  EXPECT_EQ(old.DocumentID, "https://old.example/");
  EXPECT_EQ(old.Title, "");
  EXPECT_EQ(old.Added, 1000);
  // No update time was stored, so the 1000 comes from the time it was added.
  EXPECT_EQ(old.Updated, 1000);
  EXPECT_EQ(old.AddCount, 1u);
  EXPECT_EQ(old.Favicon, "inline icon");
}

TEST_F(HistoryTest, EmptyTimeline) {
  auto t = ix_->GetHistoryTimeline(5, "", timeline::Zone());
  ASSERT_TRUE(t.has_value()) << t.error().text();
  // The seven days exist even with no documents, while months appear only once there is something
  // older to cover.
  ASSERT_EQ(t->Days.Items.size(), 7u);
  for (const auto& b : t->Days.Items) EXPECT_EQ(b.Count, 0);
  EXPECT_EQ(t->Older.From, 0);
  EXPECT_EQ(t->Older.Count, 0);
  EXPECT_TRUE(t->Months.Items.empty());
  const auto j = nlohmann::json::parse(t->ToJSON());
  // A start of 0 means an open bucket and is left out of the JSON.
  EXPECT_FALSE(j["older"].contains("from"));
  EXPECT_EQ(j["months"], nlohmann::json::array());
}

TEST_F(HistoryTest, TimelineCountsDaysOlderAndMonths) {
  // This timeline serves only for its bucket limits. Days run from today backwards, so item 3 is
  // three days ago.
  const timeline::Result shape = timeline::New(historyNow(), timeline::Zone(), 1);
  const std::int64_t today = shape.Days.Items[0].From + 1;
  const std::int64_t three_days_ago = shape.Days.Items[3].From + 60;
  // One second before the older bucket ends is the latest time that still belongs to it.
  const std::int64_t just_older = shape.Older.To - 1;
  const std::int64_t long_ago = shape.Older.To - 400 * 86400;
  ASSERT_NO_FATAL_FAILURE(Add(historyDoc("https://today.example/", "t", 5, today)));
  ASSERT_NO_FATAL_FAILURE(Add(historyDoc("https://three.example/", "t", 0, three_days_ago)));
  ASSERT_NO_FATAL_FAILURE(Add(historyDoc("https://older.example/", "t", 5, just_older)));
  ASSERT_NO_FATAL_FAILURE(Add(historyDoc("https://long.example/", "t", 5, long_ago)));
  // Owner 6 has a document 60 days older still; if it leaked into owner 5's timeline, the months
  // would reach past long_ago.
  ASSERT_NO_FATAL_FAILURE(Add(historyDoc("https://other.example/", "t", 6, long_ago - 86400 * 60)));

  auto t = ix_->GetHistoryTimeline(5, "", timeline::Zone());
  ASSERT_TRUE(t.has_value()) << t.error().text();
  EXPECT_EQ(t->Days.Items[0].Count, 1);
  EXPECT_EQ(t->Days.Items[3].Count, 1);
  // The two are just_older and long_ago; the same two must turn up again as the sum over the
  // months.
  EXPECT_EQ(t->Older.Count, 2);
  ASSERT_FALSE(t->Months.Items.empty());
  EXPECT_EQ(t->Months.Items.front().Count, 1);
  EXPECT_EQ(t->Months.Items.back().Count, 1);
  EXPECT_TRUE(t->Months.Items.back().Contains(long_ago)) << "the months stop at the oldest document";
  std::int64_t in_months = 0;
  for (const auto& m : t->Months.Items) in_months += m.Count;
  EXPECT_EQ(in_months, 2);

  // The filter narrows the timeline too.
  auto filtered = ix_->GetHistoryTimeline(5, "today", timeline::Zone());
  ASSERT_TRUE(filtered.has_value());
  EXPECT_EQ(filtered->Days.Items[0].Count, 1);
  EXPECT_EQ(filtered->Older.Count, 0);
  EXPECT_TRUE(filtered->Months.Items.empty());

  // Per day over a chosen range, the end excluded.
  auto days = ix_->GetHistoryTimelineDays(5, "", timeline::Zone(), three_days_ago - 60, today);
  ASSERT_TRUE(days.has_value()) << days.error().text();
  // From midnight three days ago to one second into today touches four days, newest first. Today's
  // document lies exactly on the excluded end, so the front day counts 0, and the document of
  // three days ago is counted at the back.
  ASSERT_EQ(days->Days.Items.size(), 4u);
  EXPECT_EQ(days->Days.Items.back().Count, 1);
  EXPECT_EQ(days->Days.Items.front().Count, 0);
  auto none = ix_->GetHistoryTimelineDays(5, "", timeline::Zone(), today, today);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->ToJSON(), R"({"days":[]})");
}

}  // namespace
}  // namespace vesko::server::indexer
