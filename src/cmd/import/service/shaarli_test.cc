/*
 * Checks the Shaarli importer against an in-process fake service: token signing, walking links,
 * turning a link into a document, and a whole import run. Tests that need HTTP load links or
 * history into FakeShaarli, run the client on its URL, then compare the recorded request targets
 * and its Problems list with what was expected. The conversion tests need no service, because
 * DocumentURL and Document work from the link and the instance URL. The last test joins both
 * halves and adds a fake destination server and a page fetcher that fails on purpose.
 */
#include "cmd/import/service/shaarli.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/client.h"
#include "cmd/import/fake_test.h"
#include "cmd/import/service/shaarli_fake_test.h"

namespace vesko::cmd {
namespace {

using shaarlifake::Event;
using shaarlifake::FakeShaarli;
using shaarlifake::Link;

// Given to both the client and FakeShaarli, so that tokens signed by one can be checked by the
// other.
constexpr char kShaarliUnitSecret[] = "sh4arli-secret";

// Uses EXPECT_TRUE because gtest's ASSERT macros work only in functions that return void, and this
// one returns the client.
ShaarliClient MustShaarli(const std::string& url) {
  auto c = ShaarliClient::New(url, kShaarliUnitSecret);
  EXPECT_TRUE(c) << (c ? "" : c.error().text());
  return std::move(*c);
}

// Fields not set here keep their defaults, so a test that needs a title, tags or times sets them
// itself.
ShaarliLink ShaarliDecoded(std::int64_t id, std::string url, std::string shorturl = "") {
  ShaarliLink l;
  l.id = id;
  l.url = std::move(url);
  l.shorturl = std::move(shorturl);
  return l;
}

// The issue time is an argument rather than read from a clock, which is what lets the result be
// compared with a fixed string.
TEST(Shaarli, TokenIsTheHS512SignatureOfTheIssueTime) {
  // Computed with Python's hmac and base64 modules.
  EXPECT_EQ(GenerateShaarliJWT(kShaarliUnitSecret, 1700000000),
            "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzUxMiJ9.eyJpYXQiOjE3MDAwMDAwMDB9."
            "Sga7RfyeurQOK57gpOempYjSY8K_hZ9aOPzmyxS3YhqbaLh1jyZrO7CxtkQDfF3aZh2tWMAz26FuH25w7zNnyw");
  // One second of difference must be enough to change the token, and so must another secret at the
  // same second.
  EXPECT_NE(GenerateShaarliJWT(kShaarliUnitSecret, 1700000001), GenerateShaarliJWT(kShaarliUnitSecret, 1700000000));
  EXPECT_NE(GenerateShaarliJWT("other", 1700000000), GenerateShaarliJWT(kShaarliUnitSecret, 1700000000));
}

// Five links in pages of 2 give offsets 0, 2 and 4. The third page holds a single link, fewer than
// the limit, so the walk must end there without asking for offset 6.
TEST(Shaarli, WalksAllLinksInPagesWithAFreshTokenPerRequest) {
  // The instance lives below a path, and its URL is given with a trailing slash. The targets must
  // keep "/sub" and must not gain a double slash.
  FakeShaarli fake(kShaarliUnitSecret, "/sub");
  std::vector<nlohmann::json> links;
  for (int i = 1; i <= 5; ++i) links.push_back(Link(i, "https://a.test/" + std::to_string(i)));
  fake.SetLinks(links);
  ShaarliClient c = MustShaarli(fake.URL("/"));
  c.pageSize = 2;
  std::int64_t now = 1700000000;
  // The clock moves one second per reading, so the three issue times checked below show that it is
  // read once per request and that no token is reused.
  c.SetClock([&] { return now++; });
  std::vector<std::int64_t> seen;
  ASSERT_TRUE(c.WalkLinks(CancelToken(), [&](const ShaarliLink& l) { seen.push_back(l.id); }));
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(fake.Targets(), (std::vector<std::string>{"/sub/api/v1/links?limit=2&offset=0&visibility=all",
                                                      "/sub/api/v1/links?limit=2&offset=2&visibility=all",
                                                      "/sub/api/v1/links?limit=2&offset=4&visibility=all"}));
  EXPECT_TRUE(fake.Problems().empty()) << fake.Problems().front();
  EXPECT_EQ(fake.IssuedAt(), (std::vector<std::int64_t>{1700000000, 1700000001, 1700000002}));
  const auto tokens = fake.Tokens();
  // Fatal, because the lines after it index into the list.
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_NE(tokens[0], tokens[1]);
  EXPECT_NE(tokens[1], tokens[2]);
}

// Covers the walk that starts from the history. Action names match whatever their case and
// surrounding spaces, other actions such as SETTINGS are ignored, and so is an event without an
// id. Repeated ids are fetched once, in the order they first appear, which gives 1, 3, 0. Id 0 is
// a real link here, so 0 cannot stand for a missing id.
TEST(Shaarli, ChangedWalkFetchesEachSurvivingIDOnce) {
  FakeShaarli fake(kShaarliUnitSecret);
  fake.SetLinks({Link(0, "https://a.test/0"), Link(1, "https://a.test/1"), Link(2, "https://a.test/2"),
                 Link(3, "https://a.test/3")});
  nlohmann::json no_id = Event("CREATED", 5);
  no_id.erase("id");
  // 2 is created, updated and deleted in one moment: nothing of it is asked
  // for. 0 is deleted, then a new link takes its id: that one is.
  std::vector<nlohmann::json> history = {Event("CREATED", 1), Event("updated", 2),  Event("Deleted", 2),
                                         Event("created", 3), Event("CREATED", 3), Event(" updated ", 1),
                                         Event("SETTINGS", 9), no_id,
                                         Event("CREATED", 0, "2024-05-03T10:00:05Z"),
                                         Event("DELETED", 0, "2024-05-03T10:00:01+00:00")};
  // This makes 11 events. In pages of 3 they need offsets 0, 3, 6 and 9, and the last page, with
  // two events, ends the walk.
  history.insert(history.begin(), Event("created", 2));
  fake.SetHistory(history);
  ShaarliClient c = MustShaarli(fake.URL("/"));
  c.pageSize = 3;
  // A start time makes WalkLinks read the history instead of the link list. It travels as "since",
  // with the colons escaped as %3A.
  c.updatedAfter = 1714550400;  // 2024-05-01T08:00:00Z
  std::vector<std::int64_t> seen;
  ASSERT_TRUE(c.WalkLinks(CancelToken(), [&](const ShaarliLink& l) { seen.push_back(l.id); }));
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 3, 0}));
  EXPECT_EQ(fake.Targets(),
            (std::vector<std::string>{"/api/v1/history?limit=3&offset=0&since=2024-05-01T08%3A00%3A00Z",
                                      "/api/v1/history?limit=3&offset=3&since=2024-05-01T08%3A00%3A00Z",
                                      "/api/v1/history?limit=3&offset=6&since=2024-05-01T08%3A00%3A00Z",
                                      "/api/v1/history?limit=3&offset=9&since=2024-05-01T08%3A00%3A00Z",
                                      "/api/v1/links/1", "/api/v1/links/3", "/api/v1/links/0"}));

  // The history names link 7 but the service does not hold it. The 404 must fail the walk, and the
  // message must carry the id.
  fake.SetHistory({Event("UPDATED", 7)});
  const Status missing = c.WalkLinks(CancelToken(), [](const ShaarliLink&) {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "fetch changed shaarli link 7: shaarli returned status 404: {\"message\":\"Not found\"}");
  EXPECT_TRUE(fake.Problems().empty());
}

// DocumentURL returns the absolute URL and whether the link is a note, meaning that it points at
// its own entry in this Shaarli instance.
TEST(Shaarli, DocumentURLsAndNotes) {
  const ShaarliClient c = MustShaarli("https://links.test/shaarli/");
  struct Case {
    ShaarliLink link;
    std::string url;
    bool note;
  };
  // Case 3 has no URL, so its short name becomes the query, with the space as + and the ampersand
  // as %26. Case 6 shows that scheme and host ignore case and that the slash before the query may
  // be absent. Case 8 has the right query under another path, case 13 lacks the /shaarli base, and
  // case 14 carries an extra query, so none of them is a note. Case 9 keeps its host and gets its
  // path percent-escaped.
  const Case cases[] = {
      {ShaarliDecoded(1, " https://example.test/a "), "https://example.test/a", false},
      {ShaarliDecoded(2, "?abc", "abc"), "https://links.test/shaarli/?abc", true},
      {ShaarliDecoded(3, "", "a b&c"), "https://links.test/shaarli/?a+b%26c", true},
      {ShaarliDecoded(4, "/other/page"), "https://links.test/other/page", false},
      {ShaarliDecoded(5, "page.html"), "https://links.test/shaarli/page.html", false},
      {ShaarliDecoded(6, "HTTPS://LINKS.test/shaarli?Zx1", "Zx1"), "HTTPS://LINKS.test/shaarli?Zx1", true},
      {ShaarliDecoded(7, "https://links.test/shaarli//?zx1", "Zx1"), "https://links.test/shaarli//?zx1", false},
      {ShaarliDecoded(8, "https://links.test/elsewhere/?Zx1", "Zx1"), "https://links.test/elsewhere/?Zx1", false},
      {ShaarliDecoded(12, "https://links.test/shaarli/shaare/Zx1", "Zx1"), "https://links.test/shaarli/shaare/Zx1",
       true},
      {ShaarliDecoded(13, "https://links.test/shaare/Zx1", "Zx1"), "https://links.test/shaare/Zx1", false},
      {ShaarliDecoded(14, "https://links.test/shaarli/shaare/Zx1?x", "Zx1"), "https://links.test/shaarli/shaare/Zx1?x",
       false},
      {ShaarliDecoded(9, "https://de.test/wiki/Äpfel und Birnen"), "https://de.test/wiki/%C3%84pfel%20und%20Birnen", false},
  };
  for (const Case& k : cases) {
    auto got = c.DocumentURL(k.link);
    ASSERT_TRUE(got) << k.link.id << ": " << got.error().text();
    EXPECT_EQ(got->first, k.url) << k.link.id;
    EXPECT_EQ(got->second, k.note) << k.link.id;
  }
  // With both URL and short name blank there is nothing to build from. This has its own error,
  // apart from the parse failure below, which comes from an unclosed bracket in the host.
  auto none = c.DocumentURL(ShaarliDecoded(10, " ", " "));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrShaarliNoURL));
  auto bad = c.DocumentURL(ShaarliDecoded(11, "http://[::1"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("parse shaarli URL: ")) << bad.error().text();

  // The short name is trimmed before comparing, the scheme has to agree, and an empty short name
  // matches nothing.
  EXPECT_TRUE(ShaarliURLIsPermalink("https://links.test/shaarli", "https://links.test/shaarli/?Zx1", " Zx1 "));
  EXPECT_FALSE(ShaarliURLIsPermalink("https://links.test/shaarli", "http://links.test/shaarli/?Zx1", "Zx1"));
  EXPECT_FALSE(ShaarliURLIsPermalink("https://links.test/shaarli", "https://links.test/shaarli/?Zx1", ""));
}

TEST(Shaarli, ConvertsLinksAndNotes) {
  const ShaarliClient c = MustShaarli("https://links.test/");
  ShaarliLink l = ShaarliDecoded(42, "https://example.test/a", "Zx1");
  // A blank title counts as missing, so the document takes its URL as title.
  l.title = "  ";
  l.description = " About apples. ";
  // Tags are trimmed and blank ones dropped, but duplicates stay: these four become x, x, y.
  l.tags = {" x", "x", " ", "y"};
  l.is_private = true;
  // 10:00 at +02:00 is 08:00 UTC, which is 1714550400. No update time is set, so Updated must take
  // the same value.
  l.created = "2024-05-01T10:00:00+02:00";
  auto got = c.Document(nullptr, l);
  ASSERT_TRUE(got) << got.error().text();
  const server::document::Document& d = got->first;
  EXPECT_EQ(d.URL, "https://example.test/a");
  EXPECT_EQ(d.Title, d.URL);
  EXPECT_EQ(d.Text, "About apples.");
  EXPECT_EQ(d.Added, 1714550400);
  EXPECT_EQ(d.Updated, 1714550400);
  EXPECT_EQ(nlohmann::json(*d.Metadata), (nlohmann::json{{"source", "shaarli"},
                                                          {"shaarli_id", 42},
                                                          {"shaarli_private", true},
                                                          {"shaarli_note", false},
                                                          {"shaarli_shorturl", "Zx1"},
                                                          {"description", "About apples."},
                                                          {"shaarli_tags", {"x", "x", "y"}}}));
  // The second half of the pair is an optional request for the page content. An ordinary link has
  // one, carrying the description as prefix text; the note below has none, since its text is
  // already in Shaarli.
  ASSERT_TRUE(got->second);
  EXPECT_EQ(got->second->URL, "https://example.test/a");
  EXPECT_EQ(got->second->PrefixText, "About apples.");

  ShaarliLink note = ShaarliDecoded(43, "?Zx2", "Zx2");
  note.title = "A note";
  note.updated = "2024-05-03T00:00:00Z";
  auto n = c.Document(nullptr, note);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(n->first.URL, "https://links.test/?Zx2");
  EXPECT_EQ(n->first.Updated, 1714694400);
  EXPECT_EQ((*n->first.Metadata)["shaarli_note"], true);
  EXPECT_FALSE(n->second);

  // The file scheme is refused in either case, with an error other than ErrShaarliNoURL, so that
  // an import counts it as an error and not as a skip.
  for (const char* url : {"file:///etc/passwd", "FILE:///etc/hosts"}) {
    auto refused = c.Document(nullptr, ShaarliDecoded(44, url));
    ASSERT_FALSE(refused) << url;
    EXPECT_FALSE(refused.error().Is(ErrShaarliNoURL));
  }
}

// Pages are never downloaded here; asking for one is counted.
class ShaarliCountingPages final : public ServiceContentFetcher {
 public:
  // Records the URL before failing, so a test can tell a failed download from one that was never
  // tried.
  Result<server::document::Document> Fetch(const CancelToken&, const std::string& url) override {
    asked.push_back(url);
    return Fail("download content: no response");
  }
  std::vector<std::string> asked;
};

TEST(Shaarli, ImportCountsSkipsAndNotes) {
  FakeShaarli fake(kShaarliUnitSecret);
  fake.SetLinks({Link(1, "https://a.test/1", "one"), Link(2, "", "no url", " "), Link(3, "?n3", "a note", "n3"),
                 Link(4, "file:///etc/hosts"), Link(5, "", "short only", "n5")});
  importfake::FakeServer dest;
  const client::Client target = client::Client::New(dest.URL());
  ShaarliClient c = MustShaarli(fake.URL("/"));
  ShaarliCountingPages pages;
  ServiceImportOptions o;
  // Three documents in batches of 2 leave one over, which must still reach the server.
  o.BatchSize = 2;
  const ServiceImportResult r = ImportShaarli(CancelToken(), c, target, nullptr, &pages, o);
  ASSERT_TRUE(r.err) << r.err.error().text();
  // 1 imported with a failed download, 2 skipped, 4 refused, 3 and 5 notes.
  EXPECT_EQ(r.counts, (ImportCounts{3, 1, 2}));
  EXPECT_EQ(pages.asked, (std::vector<std::string>{"https://a.test/1"}));
  const auto docs = dest.Batched();
  ASSERT_EQ(docs.size(), 3u);
  // Index 0 is link 1; the two notes follow in link order, without a download for either.
  EXPECT_EQ(docs[1]["url"], fake.URL("/") + "?n3");
  EXPECT_EQ(docs[1]["text"], "a note");
  EXPECT_EQ(docs[1]["metadata"]["shaarli_note"], true);
  EXPECT_EQ(docs[2]["url"], fake.URL("/") + "?n5");
  EXPECT_EQ(docs[2]["label"], "shaarli");
  EXPECT_TRUE(fake.Problems().empty());
}

}  // namespace
}  // namespace vesko::cmd
