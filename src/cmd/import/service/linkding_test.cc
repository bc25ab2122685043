/*
 * Checks the Linkding importer in layers: the offset taken from a next link, the walk over the
 * plain and archived lists, the conversion of a bookmark into a document plus content request, and
 * a whole import into a fake destination. FakeLinkding serves both lists page by page, records
 * request targets and lets a hook replace single answers. Settings such as pageSize, updatedAfter
 * and the hook carry over within a test until they are changed.
 */
#include "cmd/import/service/linkding.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/client.h"
#include "cmd/import/fake_test.h"
#include "cmd/import/service/linkding_fake_test.h"

namespace vesko::cmd {
namespace {

using linkdingfake::Bookmark;
using linkdingfake::FakeLinkding;

LinkdingClient MustLinkding(const std::string& url) {
  auto c = LinkdingClient::New(url, "abc");
  EXPECT_TRUE(c) << (c ? "" : c.error().text());
  return std::move(*c);
}

LinkdingBookmark Decoded(std::int64_t id, std::string url) {
  LinkdingBookmark b;
  b.id = id;
  b.url = std::move(url);
  return b;
}

TEST(Linkding, NextOffset) {
  struct Case {
    std::optional<std::string> next;
    std::int64_t current;
    std::optional<std::int64_t> want;
    std::string error;
  };
  // The first offset in the query wins, so offset=5&offset=9 from 0 gives 5, and an empty offset
  // counts as missing. The new offset must be greater than the current one: 200 after 100 passes,
  // while 100 after 100 and 50 after 100 both fail.
  const Case cases[] = {
      {std::nullopt, 0, std::nullopt, ""},
      {" http://other.test/api/bookmarks/?limit=100&offset=200 ", 100, 200, ""},
      {"/api/bookmarks/?offset=5&offset=9", 0, 5, ""},
      {"http://h/api/bookmarks/?limit=100", 0, std::nullopt, "next page URL is missing its offset"},
      {"http://h/api/bookmarks/?offset=", 0, std::nullopt, "next page URL is missing its offset"},
      {"http://h/?offset=x1", 0, std::nullopt, "parse next page offset: invalid integer x1"},
      {"http://h/?offset=100", 100, std::nullopt, "pagination offset did not advance from 100 to 100"},
      {"http://h/?offset=50", 100, std::nullopt, "pagination offset did not advance from 100 to 50"},
  };
  for (const Case& c : cases) {
    auto got = LinkdingNextOffset(c.next, c.current);
    // An empty error marks a case that must succeed; its want may still be nullopt, which means
    // there is no next page.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.next.value_or("(none)") << ": " << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.next.value_or("(none)");
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  auto bad = LinkdingNextOffset(std::string("http://h h/"), 0);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("parse next page URL: ")) << bad.error().text();
}

TEST(Linkding, WalksBothListsOnceEach) {
  FakeLinkding fake("/sub");
  std::vector<nlohmann::json> plain, archived;
  for (int i = 1; i <= 5; ++i) plain.push_back(Bookmark(i, "https://a.test/" + std::to_string(i)));
  plain.push_back(Bookmark(0, "https://a.test/zero"));
  // Ids 4 and 5 are in both lists and must be reported once, from the plain list that is read
  // first. Id 0 is not treated as an identity, so both of its records come through.
  for (int i = 4; i <= 7; ++i) archived.push_back(Bookmark(i, "https://a.test/" + std::to_string(i)));
  archived.push_back(Bookmark(0, "https://a.test/zero"));
  plain[4]["is_archived"] = true;  // id 5 says so itself
  fake.SetList(false, plain);
  fake.SetList(true, archived);
  LinkdingClient c = MustLinkding(fake.URL("/"));
  c.pageSize = 2;
  std::vector<std::pair<std::int64_t, bool>> seen;
  ASSERT_TRUE(c.WalkBookmarks(CancelToken(), [&](LinkdingBookmark& b) { seen.emplace_back(b.id, b.is_archived); }));
  EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, bool>>{
                      {1, false}, {2, false}, {3, false}, {4, false}, {5, true}, {0, false}, {6, true}, {7, true}, {0, true}}));
  // Six plain and five archived records at two per page both end with offset 4. The full last
  // plain page does not lead to a request at offset 6.
  EXPECT_EQ(fake.Targets(), (std::vector<std::string>{
                                "/sub/api/bookmarks/?limit=2&offset=0", "/sub/api/bookmarks/?limit=2&offset=2",
                                "/sub/api/bookmarks/?limit=2&offset=4", "/sub/api/bookmarks/archived/?limit=2&offset=0",
                                "/sub/api/bookmarks/archived/?limit=2&offset=2",
                                "/sub/api/bookmarks/archived/?limit=2&offset=4"}));

  c.updatedAfter = 1714550400;  // 2024-05-01T08:00:00Z
  // One direct page request is enough to see the filter: 1714550400 becomes a UTC timestamp with
  // its colons percent-encoded.
  ASSERT_TRUE(c.Bookmarks(CancelToken(), "/api/bookmarks/", 0));
  EXPECT_EQ(fake.Targets().back(), "/sub/api/bookmarks/?limit=2&modified_since=2024-05-01T08%3A00%3A00Z&offset=0");

  // The page at offset 2 now points back to offset 1; for other requests nullopt leaves the usual
  // answer in place. Without the check for progress, such a server could keep the walk going over
  // the same records.
  fake.SetHook([](const linkdingfake::ServerRequest& r) -> std::optional<linkdingfake::ServerResponse> {
    if (linkdingfake::QueryValue(r.target, "offset") == "2") {
      return linkdingfake::Reply(200, "application/json", R"({"results":[],"next":"http://h/?offset=1"})");
    }
    return std::nullopt;
  });
  c.updatedAfter = 0;
  const Status walk = c.WalkBookmarks(CancelToken(), [](LinkdingBookmark&) {});
  ASSERT_FALSE(walk);
  EXPECT_EQ(walk.error().text(), "linkding /api/bookmarks/: pagination offset did not advance from 2 to 1");
  c.pageSize = 0;
  EXPECT_EQ(c.Bookmarks(CancelToken(), "/api/bookmarks/", 0).error().text(), "linkding page size must be positive");
  c.pageSize = 2;
  EXPECT_EQ(c.Bookmarks(CancelToken(), "/api/bookmarks/", -1).error().text(),
            "linkding pagination offset must not be negative");
}

TEST(Linkding, ConvertsBookmarks) {
  const LinkdingClient c = MustLinkding("https://links.test/linkding/");
  // A path without a leading slash resolves below the instance path /linkding/, one with a slash
  // from the host root; a blank one stays empty.
  EXPECT_EQ(c.AbsoluteURL(" favicons/a.png "), "https://links.test/linkding/favicons/a.png");
  EXPECT_EQ(c.AbsoluteURL("/static/a.png"), "https://links.test/static/a.png");
  EXPECT_EQ(c.AbsoluteURL("https://cdn.test/a.png"), "https://cdn.test/a.png");
  EXPECT_EQ(c.AbsoluteURL("  "), "");

  LinkdingBookmark b = Decoded(42, " https://example.test/a ");
  b.title = "  ";
  b.description = " A note. ";
  b.notes = "More notes.";
  b.favicon_url = "/static/fav.png";
  b.tag_names = {" a ", "", "a", "b"};
  // 10:00 at +0200 is 08:00 UTC, hence 1714550400 below; Updated takes the same value because
  // there is no modification date.
  b.date_added = "2024-05-01T10:00:00+0200";
  b.unread = true;
  auto got = c.BookmarkDocument(nullptr, b);
  ASSERT_TRUE(got) << got.error().text();
  const server::document::Document& d = got->first;
  EXPECT_EQ(d.URL, "https://example.test/a");
  EXPECT_EQ(d.Title, d.URL);
  EXPECT_EQ(d.Text, "A note.\n\nMore notes.");
  EXPECT_EQ(d.Added, 1714550400);
  EXPECT_EQ(d.Updated, 1714550400);
  EXPECT_EQ(d.FaviconURL(), "https://links.test/static/fav.png");
  ASSERT_TRUE(d.Metadata);
  const nlohmann::json meta(*d.Metadata);
  // The whole map is compared, so an unexpected key fails as well. The tags show the clean-up:
  // blanks trimmed, the empty one dropped and the second a merged into the first.
  EXPECT_EQ(meta, (nlohmann::json{{"source", "linkding"},
                                  {"linkding_id", 42},
                                  {"linkding_archived", false},
                                  {"linkding_unread", true},
                                  {"linkding_shared", false},
                                  {"description", "A note."},
                                  {"linkding_notes", "More notes."},
                                  {"linkding_favicon_url", "https://links.test/static/fav.png"},
                                  {"linkding_tags", {"a", "b"}}}));
  EXPECT_EQ(got->second.URL, "https://example.test/a");
  EXPECT_EQ(got->second.PrefixText, "A note.\n\nMore notes.");
  // The document title fell back to the URL, but the request keeps an empty title, so the URL is
  // not passed on as a title the source gave.
  EXPECT_EQ(got->second.SourceTitle, "");
  EXPECT_FALSE(got->second.StoredOnly);

  LinkdingBookmark dated = Decoded(1, "https://example.test/b");
  dated.title = " Own ";
  // A date without a time counts as midnight UTC, 1714521600; the modification two days later adds
  // 2 * 86400 seconds.
  dated.date_added = "2024-05-01";
  dated.date_modified = "2024-05-03T00:00:00Z";
  auto second = c.BookmarkDocument(nullptr, dated);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first.Title, "Own");
  EXPECT_EQ(second->first.Added, 1714521600);
  EXPECT_EQ(second->first.Updated, 1714521600 + 2 * 86400);
  EXPECT_EQ(second->second.SourceTitle, "Own");

  auto undated = c.BookmarkDocument(nullptr, Decoded(2, "https://example.test/c"));
  ASSERT_TRUE(undated);
  EXPECT_GT(undated->first.Added, 1714521600);
  EXPECT_EQ(undated->first.Updated, undated->first.Added);

  auto none = c.BookmarkDocument(nullptr, Decoded(3, "  "));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrLinkdingNoURL));
  // These are refused with a different error from a missing URL, because the import counts
  // refusals as errors and missing URLs as skipped. The file scheme is matched in any letter case.
  for (const char* url : {"file:///etc/passwd", "FILE:///etc/passwd", "no-scheme"}) {
    auto refused = c.BookmarkDocument(nullptr, Decoded(4, url));
    EXPECT_FALSE(refused) << url;
    if (!refused) {
      EXPECT_FALSE(refused.error().Is(ErrLinkdingNoURL)) << url;
    }
  }
}

// Pages that cannot be downloaded: records keep their own details.
class NoPages final : public ServiceContentFetcher {
 public:
  Result<server::document::Document> Fetch(const CancelToken&, const std::string&) override {
    return Fail("download content: no response");
  }
};

TEST(Linkding, ImportCountsAndFlushesBeforeAListingError) {
  FakeLinkding fake;
  std::vector<nlohmann::json> plain = {Bookmark(1, "https://a.test/1", "one"), Bookmark(2, "", "no url"),
                                       Bookmark(3, "file:///etc/hosts"), Bookmark(4, "https://a.test/4", "four")};
  fake.SetList(false, plain);
  // Only the archived list fails, so the plain records have all been handled when the error ends
  // the walk.
  fake.SetHook([](const linkdingfake::ServerRequest& r) -> std::optional<linkdingfake::ServerResponse> {
    if (r.Path() == "/api/bookmarks/archived/") return linkdingfake::Reply(500, "text/plain", "database is locked");
    return std::nullopt;
  });
  importfake::FakeServer dest;
  const client::Client target = client::Client::New(dest.URL());
  LinkdingClient c = MustLinkding(fake.URL("/"));
  NoPages pages;
  ServiceImportOptions o;
  o.BatchSize = 1;
  const ServiceImportResult r = ImportLinkding(CancelToken(), c, target, nullptr, &pages, o);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.err.error().text(), "linkding returned status 500: database is locked");
  // Two imported (each with a content error), one without URL skipped, the
  // local file refused.
  EXPECT_EQ(r.counts, (ImportCounts{2, 1, 3}));
  const auto docs = dest.Batched();
  ASSERT_EQ(docs.size(), 2u);
  // The failed download leaves the record's own text as the whole document text.
  EXPECT_EQ(docs[0]["text"], "one");
  EXPECT_EQ(docs[0]["label"], "linkding");
  EXPECT_EQ(docs[0]["metadata"]["source"], "linkding");
}

}  // namespace
}  // namespace vesko::cmd
