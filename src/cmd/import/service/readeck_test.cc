/*
 * Runs ReadeckClient and ImportReadeck against a small fake service, following the path of an
 * import: list the changed IDs, fetch them in batches, convert each bookmark, send the documents
 * on. The fake is given changes and bookmarks by the test and records the requests it receives. A
 * hook can replace its answer to a request, and returning nullopt leaves the fake's own answer in
 * place. The conversion test needs no server, as it works on the client's base URL and a bookmark
 * built by hand.
 */
#include "cmd/import/service/readeck.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/client.h"
#include "cmd/import/fake_test.h"
#include "cmd/import/service/readeck_fake_test.h"

namespace vesko::cmd {
namespace {

using readeckfake::Article;
using readeckfake::Bookmark;
using readeckfake::Change;
using readeckfake::FakeReadeck;
using readeckfake::Multipart;
using readeckfake::Part;
using readeckfake::ServerRequest;
using readeckfake::ServerResponse;

ReadeckClient MustReadeck(const std::string& url, const std::string& token = "rd-token") {
  auto c = ReadeckClient::New(url, token);
  EXPECT_TRUE(c) << (c ? "" : c.error().text());
  return std::move(*c);
}

TEST(Readeck, ChangedIDsOnceEachInAnyCase) {
  // The prefix puts the service under a sub path, so the targets below show that the client keeps
  // "/sub" in front of its API paths.
  FakeReadeck fake("/sub");
  // Five changes come down to two IDs: the type is compared without regard to case, " b2 " is
  // trimmed and so equals "b2", the second b1 is dropped and the delete of b3 is left out. The
  // order is that of first appearance.
  fake.SetChanges({Change("b1", "update"), Change(" b2 ", "UPDATE"), Change("b1", "Update"), Change("b3", "delete"),
                   Change("b2", "update")});
  ReadeckClient c = MustReadeck(fake.URL("/"));
  auto ids = c.ChangedBookmarkIDs(CancelToken());
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_EQ(*ids, (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(fake.Targets().back(), "/sub/api/bookmarks/sync");

  // 1714550400 is 2024-05-01 08:00:00 UTC. The time goes out as a query value, so its colons are
  // percent-encoded; without updatedAfter the target above has no query at all.
  c.updatedAfter = 1714550400;
  ASSERT_TRUE(c.Changes(CancelToken()));
  EXPECT_EQ(fake.Targets().back(), "/sub/api/bookmarks/sync?since=2024-05-01T08%3A00%3A00Z");

  // One change of unknown type fails the whole listing, although b1 beside it is valid; no partial
  // list comes back.
  fake.SetChanges({Change("b1", "update"), Change("7", "create")});
  auto unknown = c.ChangedBookmarkIDs(CancelToken());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "readeck sync change \"7\" has unknown type \"create\"");
  // An ID of spaces is empty once trimmed and counts as an error, not as a change to pass over.
  fake.SetChanges({Change(" ", "update")});
  auto blank = c.ChangedBookmarkIDs(CancelToken());
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "readeck sync change has no bookmark ID");
}

TEST(Readeck, BatchAnswers) {
  FakeReadeck fake;
  ReadeckClient c = MustReadeck(fake.URL("/"));
  // The part's ID and the bookmark's own "id" are set separately here, so a case can make them
  // disagree.
  const auto json_part = [](const std::string& id, nlohmann::json b) { return Part{id, "json", b.dump()}; };
  // Without its own "id" the bookmark can only be named by the part header, which the first case
  // relies on.
  nlohmann::json without_id = Bookmark("b2", "https://a.test/2");
  without_id.erase("id");
  struct Case {
    std::string name;
    std::function<ServerResponse()> answer;
    std::vector<std::string> ids;  // of the returned bookmarks
    std::int64_t missing = 0;
    // The expected start of the error text; empty means that the batch must succeed. A prefix is
    // enough because decoding errors end in the JSON parser's own words.
    std::string error;
  };
  const Case cases[] = {
      {"one id omitted, another part type ignored, id from the header",
       [&] {
         // b1 has JSON and HTML, and its image part is ignored. b2 has JSON only and takes its ID
         // from the header. b3 has HTML but no JSON, so it is no bookmark and becomes the one
         // missing ID.
         return Multipart({json_part("b1", Bookmark("b1", "https://a.test/1")),
                           Part{"b1", "html", Article("b1"), "text/html"}, Part{"b1", "Image", "PNG", "image/png"},
                           json_part("b2", without_id), Part{"b3", "HTML", Article("b3"), "text/html"}});
       },
       {"b1", "b2"}, 1, ""},
      {"an id not asked for", [&] { return Multipart({json_part("x", Bookmark("x", "https://a.test/x"))}); }, {}, 0,
       "readeck sync returned an unexpected bookmark ID \"x\""},
      {"a part without id", [&] { return Multipart({Part{"", "json", "{}"}}); }, {}, 0,
       "readeck sync returned an unexpected bookmark ID \"\""},
      {"a second HTML part",
       [&] {
         return Multipart({Part{"b1", "html", "<p>a</p>", "text/html"}, Part{"b1", "html", "<p>b</p>", "text/html"}});
       },
       {}, 0, "readeck sync repeated the HTML part for \"b1\""},
      {"a second JSON part",
       [&] {
         // The two parts are identical, so the error comes from the repetition alone and not from
         // differing content.
         return Multipart(
             {json_part("b1", Bookmark("b1", "https://a.test/1")), json_part("b1", Bookmark("b1", "https://a.test/1"))});
       },
       {}, 0, "readeck sync repeated the JSON part for \"b1\""},
      {"another id in the JSON", [&] { return Multipart({json_part("b1", Bookmark("b2", "https://a.test/2"))}); }, {},
       0, "readeck sync JSON ID \"b2\" does not match part ID \"b1\""},
      {"undecodable JSON", [&] { return Multipart({Part{"b1", "json", "{\"id\":"}}); }, {}, 0,
       "decode readeck bookmark \"b1\": "},
      {"JSON answer", [] { return readeckfake::Reply(200, "application/json", "[]"); }, {}, 0,
       "readeck sync returned content type \"application/json\", want multipart/mixed"},
      {"no boundary", [] { return readeckfake::Reply(200, "multipart/mixed; boundary=\" \"", ""); }, {}, 0,
       "readeck sync response is missing its multipart boundary"},
      {"bad content type", [] { return readeckfake::Reply(200, "multipart", ""); }, {}, 0,
       "parse readeck sync content type: expected a slash after the media type"},
      {"broken stream", [] { return readeckfake::Reply(200, "multipart/mixed; boundary=b", "--b\r\nType: json\r\n"); },
       {}, 0, "read readeck sync part: multipart part header ends early"},
  };
  for (const Case& k : cases) {
    // The hook refers to the current case and is replaced on each turn of the loop. It answers
    // POST requests only, which is how batches are asked for.
    fake.SetHook([&](const ServerRequest& r) -> std::optional<ServerResponse> {
      if (r.method == "POST") return k.answer();
      return std::nullopt;
    });
    // Every case asks for the same three IDs, so "x" and the empty ID are the unexpected ones.
    auto got = c.SyncBookmarks(CancelToken(), {"b1", "b2", "b3"});
    if (!k.error.empty()) {
      ASSERT_FALSE(got) << k.name;
      EXPECT_TRUE(got.error().text().starts_with(k.error)) << k.name << ": " << got.error().text();
      continue;
    }
    ASSERT_TRUE(got) << k.name << ": " << got.error().text();
    std::vector<std::string> ids;
    for (const ReadeckSyncedBookmark& b : got->first) ids.push_back(b.Bookmark.id);
    EXPECT_EQ(ids, k.ids) << k.name;
    EXPECT_EQ(got->second, k.missing) << k.name;
    // Two is fixed here because the first case is the only one without an error. The check must
    // stop the test, since the lines after it index both bookmarks.
    ASSERT_EQ(got->first.size(), 2u);
    EXPECT_TRUE(got->first[0].hasHTML);
    EXPECT_EQ(got->first[0].HTML, Article("b1"));
    EXPECT_FALSE(got->first[1].hasHTML);
  }
  const ServerRequest post = fake.Requests().back();
  // The last request is the POST of the final case. The exact body pins the key order as well as
  // the request for both JSON and HTML.
  EXPECT_EQ(post.body, R"({"id":["b1","b2","b3"],"with_json":true,"with_html":true,"resource_prefix":""})");
  // An empty ID list succeeds with an empty result and sends nothing, so the request count must
  // stay the same.
  const std::size_t before = fake.Requests().size();
  auto none = c.SyncBookmarks(CancelToken(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->first.empty());
  EXPECT_EQ(fake.Requests().size(), before);
}

TEST(Readeck, ConvertsBookmarksUnderASubPath) {
  // Relative addresses resolve against the base including its final slash: "/b/1" starts at the
  // host and loses "/sub", while "b/1" lands below "/sub/". An absolute address stays as it is,
  // and an empty one stays empty instead of becoming the base.
  const ReadeckClient c = MustReadeck("https://read.test/sub/");
  EXPECT_EQ(c.AbsoluteURL("/b/1"), "https://read.test/b/1");
  EXPECT_EQ(c.AbsoluteURL(" b/1 "), "https://read.test/sub/b/1");
  EXPECT_EQ(c.AbsoluteURL("https://cdn.test/i.png"), "https://cdn.test/i.png");
  EXPECT_EQ(c.AbsoluteURL(""), "");
  // Entries are trimmed first, then empty ones and repeats are dropped, so " a" and "a" become
  // one.
  EXPECT_EQ(CleanImportStrings({" a", "a", "", " ", "b"}), (std::vector<std::string>{"a", "b"}));

  ReadeckSyncedBookmark s;
  s.Bookmark.id = "b9";
  s.Bookmark.url = " https://example.test/a ";
  s.Bookmark.href = "b/9";
  s.Bookmark.title = " Pears ";
  s.Bookmark.description = "About pears.";
  s.Bookmark.authors = {"Ann", " Ann ", "Bo"};
  s.Bookmark.labels = {"x", " x"};
  s.Bookmark.created = "2024-05-01T10:00:00Z";
  s.Bookmark.state = 1;
  // The icon path is rooted and the image path is relative, so the two results below differ in
  // whether they contain "/sub".
  s.Bookmark.resources["icon"] = {"/icons/b9.png", 16, 16};
  s.Bookmark.resources["image"] = {"img/b9.jpg", 0, 0};
  s.HTML = "<p>Stored pears.</p>";
  auto got = c.Document(nullptr, s);
  ASSERT_TRUE(got) << got.error().text();
  const server::document::Document& d = got->first;
  EXPECT_EQ(d.URL, "https://example.test/a");
  EXPECT_EQ(d.Title, "Pears");
  // The text is the description, a blank line and the authors joined by commas; "Ann" and " Ann "
  // count as one author.
  EXPECT_EQ(d.Text, "About pears.\n\nAnn, Bo");
  EXPECT_EQ(d.Added, 1714557600);
  // Only a creation time was set, so the update time falls back to it.
  EXPECT_EQ(d.Updated, 1714557600);
  EXPECT_EQ(d.FaviconURL(), "https://read.test/icons/b9.png");
  const nlohmann::json meta(*d.Metadata);
  EXPECT_EQ(meta["readeck_href"], "https://read.test/sub/b/9");
  EXPECT_EQ(meta["readeck_image_url"], "https://read.test/sub/img/b9.jpg");
  EXPECT_EQ(meta["readeck_authors"], (nlohmann::json{"Ann", "Bo"}));
  EXPECT_EQ(meta["readeck_labels"], (nlohmann::json{"x"}));
  EXPECT_EQ(meta["readeck_state"], 1);
  EXPECT_EQ(meta["source"], "readeck");
  EXPECT_FALSE(meta.contains("readeck_errors"));
  EXPECT_TRUE(got->second.HTML.find("<p>Stored pears.</p>") != std::string::npos) << got->second.HTML;
  EXPECT_TRUE(got->second.HTML.find("<title>Pears</title>") != std::string::npos) << got->second.HTML;
  EXPECT_EQ(got->second.PrefixText, "About pears.\n\nAnn, Bo");

  // A URL of spaces counts as none and gives the sentinel error, which lets a caller tell this
  // case from a URL that is refused.
  s.Bookmark.url = " ";
  auto none = c.Document(nullptr, s);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrReadeckNoURL));
  // The capital F shows that the scheme is refused in any case. The error must differ from the
  // sentinel for a missing URL.
  s.Bookmark.url = "File:///etc/passwd";
  auto local = c.Document(nullptr, s);
  ASSERT_FALSE(local);
  EXPECT_FALSE(local.error().Is(ErrReadeckNoURL));
}

// Pages that must not be downloaded: every request is counted.
class ReadeckCountingPages final : public ServiceContentFetcher {
 public:
  Result<server::document::Document> Fetch(const CancelToken&, const std::string& url) override {
    // The URL is noted before the failure, so the list holds every attempted download.
    asked.push_back(url);
    return Fail("download content: no response");
  }
  std::vector<std::string> asked;
};

TEST(Readeck, ImportBatchesCountsAndStops) {
  FakeReadeck fake;
  // b4 is listed as changed but never put into the fake, so its batch answer lacks it. b6 is a
  // deletion and must not be asked for.
  fake.SetChanges({Change("b1", "update"), Change("b2", "update"), Change("b3", "update"), Change("b4", "update"),
                   Change("b5", "update"), Change("b6", "delete")});
  fake.Put(Bookmark("b1", "https://a.test/1", "one"), Article("b1"));
  fake.Put(Bookmark("b2", "", "no url"), "");
  nlohmann::json deleted = Bookmark("b3", "https://a.test/3");
  deleted["is_deleted"] = true;
  fake.Put(deleted, Article("b3"));
  fake.Put(Bookmark("b5", "https://a.test/5", "no article"), "");
  importfake::FakeServer dest;
  const client::Client target = client::Client::New(dest.URL());
  ReadeckClient c = MustReadeck(fake.URL("/"));
  ReadeckCountingPages pages;
  ServiceImportOptions o;
  // With two IDs per batch the five updates make three requests, the last with b5 alone.
  o.BatchSize = 2;
  ServiceImportResult r = ImportReadeck(CancelToken(), c, target, nullptr, &pages, o);
  ASSERT_TRUE(r.err) << r.err.error().text();
  // b1 from its stored article; b2 without URL, b3 deleted, b4 missing:
  // skipped; b5 has no article and its download fails.
  EXPECT_EQ(r.counts, (ImportCounts{2, 3, 1}));
  // b6 appears in no batch, as deletions are dropped before the IDs are split.
  EXPECT_EQ(fake.Batches(), (std::vector<std::vector<std::string>>{{"b1", "b2"}, {"b3", "b4"}, {"b5"}}));
  // The stored article of b1 makes its download needless, and skipped bookmarks are never looked
  // up. Only b5 reaches the fetcher; it is still imported without page text, so it counts both
  // among the 2 imported and as the 1 error.
  EXPECT_EQ(pages.asked, (std::vector<std::string>{"https://a.test/5"}));
  auto docs = dest.Batched();
  ASSERT_EQ(docs.size(), 2u);
  // The bookmark's description and authors come before the article text, each followed by a blank
  // line.
  EXPECT_TRUE(docs[0]["text"].get<std::string>().starts_with("one\n\nAnn, Bo\n\n")) << docs[0]["text"];
  EXPECT_NE(docs[0]["text"].get<std::string>().find("Quinces keep best"), std::string::npos) << docs[0]["text"];
  EXPECT_EQ(docs[0]["label"], "readeck");

  // Only deletions: no batch request at all.
  fake.SetChanges({Change("b1", "delete")});
  const std::size_t before = fake.Batches().size();
  r = ImportReadeck(CancelToken(), c, target, nullptr, &pages, o);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.counts, (ImportCounts{}));
  EXPECT_EQ(fake.Batches().size(), before);

  // A failing batch ends the import after what came before went in.
  fake.SetChanges({Change("b1", "update"), Change("b9", "update")});
  o.BatchSize = 1;
  // With one ID per batch b1 travels in a request of its own and gets the fake's normal answer.
  // Only the request naming b9 gets a bookmark that nobody asked for.
  fake.SetHook([](const ServerRequest& r) -> std::optional<ServerResponse> {
    if (r.method == "POST" && r.body.find("b9") != std::string::npos) {
      return Multipart({Part{"x", "json", R"({"id":"x"})"}});
    }
    return std::nullopt;
  });
  // The destination keeps the documents of the earlier runs, so the new one is counted from here.
  const std::size_t sent = dest.Batched().size();
  r = ImportReadeck(CancelToken(), c, target, nullptr, &pages, o);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.err.error().text(), "readeck sync returned an unexpected bookmark ID \"x\"");
  // The broken batch shows up in the result's error and not in the error count, which is for
  // single bookmarks.
  EXPECT_EQ(r.counts, (ImportCounts{1, 0, 0}));
  EXPECT_EQ(dest.Batched().size(), sent + 1);
}

}  // namespace
}  // namespace vesko::cmd
