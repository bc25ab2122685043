/*
 * Checks the search history functions against the database kind given as the test parameter. The
 * tests record openings and pins through the public functions and read them back the same way,
 * using SQL where the functions do not show the rows. User IDs 1, 2 and 3 separate the histories,
 * so leaks between users become visible. The later tests hold the one-statement search lookup
 * against the two single lookups, which must agree with it.
 */
#include "server/model/history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "server/model/test_support.h"

namespace vesko::server::model {
namespace {

using namespace std::chrono_literals;
using testing::StoreTest;

class HistoryTest : public StoreTest {
 protected:
  // Reads the stored count of one user, query and URL straight from the pair row, without the
  // ranking and the cap of the list functions.
  std::int64_t Count(const std::string& query, const std::string& url, std::uint64_t user = 1) {
    return QueryInt(
        "SELECT history_links.count FROM history_links JOIN histories ON history_links.history_id = histories.id "
        "JOIN links ON history_links.link_id = links.id WHERE histories.user_id = ? AND histories.query = ? AND "
        "links.url = ?",
        {user, query, url});
  }
  // Keeps the order of the list, so comparing the result checks the ranking too.
  std::vector<std::string> URLs(const std::vector<URLCount>& v) {
    std::vector<std::string> out;
    for (const auto& c : v) out.push_back(c.url);
    return out;
  }
  std::vector<std::uint64_t> IDs(const std::vector<HistoryItem>& v) {
    std::vector<std::uint64_t> out;
    for (const auto& c : v) out.push_back(c.id);
    return out;
  }
};

TEST_P(HistoryTest, OpeningsCountPerQueryAndShareLinks) {
  ASSERT_TRUE(UpdateHistory(1, "weather", "https://a/", "A"));
  ASSERT_TRUE(UpdateHistory(1, "weather", "https://a/", "A"));
  // The same URL under a second query makes a new pair with count 1, reuses the link row and
  // renames it.
  ASSERT_TRUE(UpdateHistory(1, "forecast", "https://a/", "A new title"));
  EXPECT_EQ(Count("weather", "https://a/"), 2);
  EXPECT_EQ(Count("forecast", "https://a/"), 1);
  EXPECT_EQ(QueryInt("SELECT count(*) FROM links"), 1);
  auto urls = GetURLsByQuery(1, "weather");
  ASSERT_TRUE(urls);
  ASSERT_EQ(urls->size(), 1u);
  EXPECT_EQ((*urls)[0].title, "A new title") << "a new title renames the shared link";
  EXPECT_EQ(UpdateHistory(1, "weather", "https://a/", "").error().text(), "missing data");
  EXPECT_EQ(UpdateHistory(1, "", "https://a/", "A").error().text(), "missing data");
}

// One opening up front and 4 threads with 10 each make 41. Reading the count and writing it back
// in two steps could lose some of them.
TEST_P(HistoryTest, ConcurrentOpeningsAllCount) {
  // Creates the link, the query and the pair beforehand, so the threads compete on the increment
  // and not on the inserts.
  ASSERT_TRUE(UpdateHistory(1, "q", "https://a/", "A"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 10; ++i) EXPECT_TRUE(UpdateHistory(1, "q", "https://a/", "A"));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Count("q", "https://a/"), 41);
}

TEST_P(HistoryTest, PinningAndOrder) {
  // Ten openings against one: by count alone "often" would lead, so its second place below is due
  // to the pin.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(UpdateHistory(1, "q", "https://often/", "Often"));
  ASSERT_TRUE(UpdateHistory(1, "q", "https://once/", "Once"));
  ASSERT_TRUE(SetHistoryPinned(1, "q", "https://once/", "", true));
  auto urls = GetURLsByQuery(1, "q");
  ASSERT_TRUE(urls);
  EXPECT_THAT(URLs(*urls), ::testing::ElementsAre("https://once/", "https://often/"));
  EXPECT_TRUE((*urls)[0].pinned);
  EXPECT_EQ((*urls)[0].title, "Once") << "an empty title keeps the stored one";

  // Pinning a never-opened result creates the pair; unpinning one that
  // does not exist changes nothing.
  ASSERT_TRUE(SetHistoryPinned(1, "q", "https://new/", "", true));
  EXPECT_EQ(Count("q", "https://new/"), 1);
  ASSERT_TRUE(SetHistoryPinned(1, "other", "https://never/", "", false));
  // Unpinning must not leave a query row behind, which going through GetOrCreateHistory would do.
  EXPECT_EQ(QueryInt("SELECT count(*) FROM histories WHERE query = 'other'"), 0);
  ASSERT_TRUE(SetHistoryPinned(1, "q", "https://once/", "", false));
  // "new" is pinned; the other two are not and rank by count, 10 before 1.
  EXPECT_THAT(URLs(*GetURLsByQuery(1, "q")), ::testing::ElementsAre("https://new/", "https://often/", "https://once/"));
  EXPECT_EQ(SetHistoryPinned(1, "q", "", "", true).error().text(), "missing data");
}

TEST_P(HistoryTest, URLListIsExactAndCapped) {
  // 25 URLs exceed the cap of 20. The capitalized query and the second user's opening would turn
  // up in the wrong list if matching ignored case or user.
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(UpdateHistory(1, "weather", "https://x/" + std::to_string(i), "T"));
  ASSERT_TRUE(UpdateHistory(1, "Weather", "https://upper/", "T"));
  ASSERT_TRUE(UpdateHistory(2, "weather", "https://user2/", "T"));
  EXPECT_EQ(GetURLsByQuery(1, "weather")->size(), 20u);
  EXPECT_THAT(URLs(*GetURLsByQuery(1, "Weather")), ::testing::ElementsAre("https://upper/"));
}

TEST_P(HistoryTest, DeleteItemsAndURLs) {
  // Three pairs share one link row, so each deletion can be checked for what it leaves behind.
  ASSERT_TRUE(UpdateHistory(1, "a", "https://u/", "U"));
  ASSERT_TRUE(UpdateHistory(1, "b", "https://u/", "U"));
  ASSERT_TRUE(UpdateHistory(2, "a", "https://u/", "U"));
  ASSERT_TRUE(DeleteHistoryItem(1, "a", "https://u/"));
  EXPECT_TRUE(GetURLsByQuery(1, "a")->empty());
  EXPECT_EQ(GetURLsByQuery(1, "b")->size(), 1u);
  ASSERT_TRUE(DeleteHistoryURL(1, "https://u/"));
  EXPECT_TRUE(GetURLsByQuery(1, "b")->empty());
  EXPECT_EQ(GetURLsByQuery(2, "a")->size(), 1u) << "another user's history stays";
  EXPECT_EQ(QueryInt("SELECT count(*) FROM histories"), 3) << "queries stay until purged";
}

TEST_P(HistoryTest, KeysetPaging) {
  // The time is cut to whole seconds because the date bounds below are whole seconds. The fixed
  // clock gives all three items the same updated_at, so paging has to rely on the IDs.
  const TimePoint t = std::chrono::floor<std::chrono::seconds>(Now()) - 1h;
  SetClockForTesting([t] { return t; });
  for (const char* u : {"https://1/", "https://2/", "https://3/"}) ASSERT_TRUE(UpdateHistory(1, "q", u, "T"));
  auto first = GetLatestHistoryItems(1, 2, 0);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_GT((*first)[0].id, (*first)[1].id);
  EXPECT_EQ((*first)[0].updated_at, t);
  // The cursor is the last item of the first page, with its time and ID together. One of the three
  // items is left for this page.
  auto next = GetLatestHistoryItemsFilteredByDate(1, 2, (*first)[1].id, (*first)[1].updated_at, "", 0, 0);
  ASSERT_TRUE(next);
  ASSERT_EQ(next->size(), 1u);
  EXPECT_LT((*next)[0].id, (*first)[1].id);
  EXPECT_EQ((*next)[0].query, "q");
  // The id alone also pages.
  EXPECT_EQ(IDs(*GetLatestHistoryItems(1, 10, (*first)[0].id)).size(), 2u);
  // Date bounds: [from, to).
  const std::int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // A window of one second starting at the items' own time holds all three.
  EXPECT_EQ(GetLatestHistoryItemsFilteredByDate(1, 10, 0, kZeroTime, "", secs, secs + 1)->size(), 3u);
  EXPECT_TRUE(GetLatestHistoryItemsFilteredByDate(1, 10, 0, kZeroTime, "", secs + 1, 0)->empty());
  // The upper bound equals the items' time and is exclusive, so nothing is left.
  EXPECT_TRUE(GetLatestHistoryItemsFilteredByDate(1, 10, 0, kZeroTime, "", 0, secs)->empty());
  auto times = GetHistoryItemTimestampsFilteredByDate(1, "", secs, 0);
  ASSERT_TRUE(times);
  EXPECT_EQ(times->size(), 3u);
}

TEST_P(HistoryTest, TextFilterIsLiteral) {
  // The titles and URLs come in pairs that differ where a wildcard would not: "100%" as a wildcard
  // would also find "Top 100 lists", and "a_b" would also find "axb".
  ASSERT_TRUE(UpdateHistory(1, "q", "https://a/", "Save 100% now"));
  ASSERT_TRUE(UpdateHistory(1, "q", "https://b/", "Top 100 lists"));
  ASSERT_TRUE(UpdateHistory(1, "q", "https://c/a_b", "Under score"));
  ASSERT_TRUE(UpdateHistory(1, "q", "https://d/axb", "No score"));
  // The surrounding spaces are trimmed before matching; otherwise the text would not be found in
  // "Save 100% now".
  auto items = GetLatestHistoryItemsFilteredByDate(1, 10, 0, kZeroTime, " 100% ", 0, 0);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].url, "https://a/");
  auto under = GetLatestHistoryItemsFilteredByDate(1, 10, 0, kZeroTime, "A_B", 0, 0);
  ASSERT_EQ(under->size(), 1u);
  EXPECT_EQ((*under)[0].url, "https://c/a_b");
  // Upper-case text finds both titles that contain "score".
  EXPECT_EQ(GetLatestHistoryItemsFilteredByDate(1, 10, 0, kZeroTime, "SCORE", 0, 0)->size(), 2u);
}

TEST_P(HistoryTest, QuerySuggestion) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(UpdateHistory(1, "search engines", "https://a/", "A"));
  ASSERT_TRUE(UpdateHistory(1, "seaweed", "https://b/", "B"));
  ASSERT_TRUE(UpdateHistory(2, "secret", "https://c/", "C"));
  // "Se" fits "search engines" with 3 openings and "seaweed" with 1, so the first one wins.
  // "secret" fits too but belongs to user 2.
  EXPECT_EQ(GetQuerySuggestion(1, "Se"), "search engines");
  EXPECT_EQ(GetQuerySuggestion(1, "seaw"), "seaweed");
  // Empty text matches all of the user's queries, so the most opened one is returned.
  EXPECT_EQ(GetQuerySuggestion(1, ""), "search engines");
  EXPECT_EQ(GetQuerySuggestion(1, "zzz"), "");
}

// "%" and "_" typed by the user are text, not wildcards; the more often
// opened query that a wildcard would pick must not be suggested.
TEST_P(HistoryTest, QuerySuggestionIsLiteral) {
  ASSERT_TRUE(UpdateHistory(1, "100% juice", "https://a/", "A"));
  // Three openings against one: if "%" acted as a wildcard, typing "100%" would suggest "100
  // lists". "axb" plays the same part for "a_".
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(UpdateHistory(1, "100 lists", "https://b/", "B"));
  ASSERT_TRUE(UpdateHistory(1, "a_b", "https://c/", "C"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(UpdateHistory(1, "axb", "https://d/", "D"));
  ASSERT_TRUE(UpdateHistory(1, "tea!", "https://e/", "E"));
  // A bare "%" or "_" must find nothing, since no stored query begins with it, and "tea!" tests
  // the escape character itself.
  struct Case {
    const char* typed;
    const char* want;
  } const cases[] = {
      {"100%", "100% juice"}, {"100", "100 lists"}, {"a_", "a_b"}, {"A_B", "a_b"},
      {"ax", "axb"},          {"%", ""},             {"_", ""},    {"tea!", "tea!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(GetQuerySuggestion(1, c.typed), c.want);
    auto both = GetSearchHistory(1, c.typed);
    ASSERT_TRUE(both) << both.error().text();
    EXPECT_EQ(both->suggestion, c.want);
  }
}

// The one-statement lookup of a search answers what the two separate
// lookups answer: links in their order, pins and counts, the suggestion.
TEST_P(HistoryTest, SearchHistoryMatchesTheSeparateLookups) {
  // User 1's "weather" ends up with 27 URLs: 25 opened once, one opened three times and one
  // pinned. The cap of 20 therefore cuts within the URLs of equal count.
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(UpdateHistory(1, "weather", "https://x/" + std::to_string(i), "T"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(UpdateHistory(1, "weather", "https://often/", "Often"));
  ASSERT_TRUE(SetHistoryPinned(1, "weather", "https://pinned/", "Pinned", true));
  // Five openings put this query ahead of "weather" as the suggestion for their common beginning.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(UpdateHistory(1, "weather radar", "https://radar/", "Radar"));
  ASSERT_TRUE(UpdateHistory(1, "Weather", "https://upper/", "Upper"));
  ASSERT_TRUE(UpdateHistory(2, "weather", "https://user2/", "T"));
  // Covers an exact query, one differing in case, a longer query, beginnings that are not queries
  // themselves, text without a match, and empty text.
  for (const char* typed : {"weather", "Weather", "weather radar", "wea", "WEA", "zzz", ""}) {
    SCOPED_TRACE(typed);
    auto both = GetSearchHistory(1, typed);
    ASSERT_TRUE(both) << both.error().text();
    auto links = GetURLsByQuery(1, typed);
    ASSERT_TRUE(links);
    EXPECT_EQ(URLs(both->links), URLs(*links));
    // Bounded by both sizes: a difference in length has already been reported by the check above
    // and must not lead to reading past the shorter list.
    for (std::size_t i = 0; i < both->links.size() && i < links->size(); ++i) {
      EXPECT_EQ(both->links[i].title, (*links)[i].title);
      EXPECT_EQ(both->links[i].count, (*links)[i].count);
      EXPECT_EQ(both->links[i].pinned, (*links)[i].pinned);
    }
    // The one difference between the lookups: for empty text the combined one gives no suggestion,
    // while GetQuerySuggestion returns the most opened query.
    EXPECT_EQ(both->suggestion, std::string_view(typed).empty() ? "" : GetQuerySuggestion(1, typed));
  }
  // Checks fixed values as well, because two lookups that agree could still share a mistake.
  auto weather = GetSearchHistory(1, "weather");
  ASSERT_TRUE(weather);
  ASSERT_EQ(weather->links.size(), 20u);
  EXPECT_EQ(weather->links[0].url, "https://pinned/");
  EXPECT_TRUE(weather->links[0].pinned);
  EXPECT_EQ(weather->links[1].url, "https://often/");
  EXPECT_EQ(weather->links[1].count, 3u);
  EXPECT_EQ(weather->suggestion, "weather radar");
  // "radar" occurs only inside a query of user 1, and the suggestion must begin with the typed
  // text and belong to the asking user.
  EXPECT_EQ(GetSearchHistory(2, "radar")->suggestion, "");
}

// A user without queries of their own is answered without the full lookup;
// their first opening shows at once, other users' queries never do, and
// deleting their last opening leaves what the separate lookups say.
TEST_P(HistoryTest, SearchHistoryOfAUserWithoutQueries) {
  // Checks both lookups against the same expected URLs. A failed ASSERT returns from this lambda
  // only, so the remaining steps of the test still run.
  auto expect = [&](std::uint64_t user, const char* typed, std::vector<std::string> urls, const char* suggestion) {
    SCOPED_TRACE(std::to_string(user) + " " + typed);
    auto both = GetSearchHistory(user, typed);
    ASSERT_TRUE(both) << both.error().text();
    EXPECT_EQ(URLs(both->links), urls);
    EXPECT_EQ(both->suggestion, suggestion);
    auto links = GetURLsByQuery(user, typed);
    ASSERT_TRUE(links);
    EXPECT_EQ(URLs(*links), urls);
  };
  expect(3, "", {}, "");
  expect(3, "weather", {}, "");
  ASSERT_TRUE(UpdateHistory(2, "weather", "https://user2/", "T"));
  // Another user's opening of this very query must not change the answer for user 3.
  expect(3, "weather", {}, "");
  expect(2, "weather", {"https://user2/"}, "weather");
  ASSERT_TRUE(UpdateHistory(3, "weather radar", "https://radar/", "Radar"));
  expect(3, "weather radar", {"https://radar/"}, "weather radar");
  // A mere beginning gives a suggestion but no links, since links need the exact query.
  expect(3, "wea", {}, "weather radar");
  expect(3, "weather", {}, "weather radar");
  // The pair goes but the query row stays, so user 3 now gets past the early return and the full
  // statement has to deal with a query that has no links.
  ASSERT_TRUE(DeleteHistoryItem(3, "weather radar", "https://radar/"));
  auto gone = GetSearchHistory(3, "weather radar");
  ASSERT_TRUE(gone);
  EXPECT_EQ(URLs(gone->links), URLs(*GetURLsByQuery(3, "weather radar")));
  EXPECT_EQ(gone->suggestion, GetQuerySuggestion(3, "weather radar"));
}

VESKO_STORE_TEST_SUITE(HistoryTest);

}  // namespace
}  // namespace vesko::server::model
