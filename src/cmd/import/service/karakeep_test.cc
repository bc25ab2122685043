/*
 * Checks the Karakeep import in steps: the listing requests, the conversion of a bookmark into a
 * document and its metadata, then whole imports. The conversion tests fill the structs by hand and
 * need no server. The others talk to a fake instance that expects "Bearer abc" and records each
 * request, so a test can compare the exact targets. Whole imports add a fake destination, where
 * the stored documents or the searches can be read back.
 */
#include "cmd/import/service/karakeep.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/client.h"
#include "cmd/import/env_test.h"
#include "cmd/import/fake_test.h"
#include "cmd/import/service/stub_test.h"
#include "cmd/scoped_env_test.h"

namespace vesko::cmd {
namespace {

using nlohmann::json;
using servicestub::Query;
using servicestub::ServerRequest;
using servicestub::ServerResponse;

// A link bookmark whose own title is null, so the content title "Title <id>" is what a document
// can take. It is marked favourite to give the import test a metadata value that differs from the
// default false.
json KarakeepLink(const std::string& id, const std::string& url, const std::string& html) {
  return {{"id", id},
          {"createdAt", "2024-05-01T10:00:00.000Z"},
          {"modifiedAt", "2024-05-02T10:00:00.000Z"},
          {"title", nullptr},
          {"archived", false},
          {"favourited", true},
          {"note", nullptr},
          {"summary", nullptr},
          {"source", "web"},
          {"tags", json::array()},
          {"assets", json::array()},
          {"content", {{"type", "link"}, {"url", url}, {"title", "Title " + id}, {"htmlContent", html},
                       {"crawlStatus", "success"}}}};
}

// The token must match the "Bearer abc" that the fakes are set up with.
KarakeepClient MustKarakeep(const std::string& url) {
  auto c = KarakeepClient::New(url, "abc");
  EXPECT_TRUE(c) << (c ? "" : c.error().text());
  return std::move(*c);
}

// Pins the targets as whole strings: the instance path "/k/" is kept without a doubled slash,
// parameters come in alphabetical order, and values are form-encoded, so "c 1" becomes "c+1" and
// the colon in "after:" becomes "%3A".
TEST(Karakeep, ListingRequests) {
  servicestub::Service fake("Bearer abc", [](const ServerRequest&) {
    return servicestub::JSON({{"bookmarks", json::array()}, {"nextCursor", nullptr}});
  });
  KarakeepClient c = MustKarakeep(fake.URL("/k/"));
  ASSERT_TRUE(c.Bookmarks(CancelToken(), std::nullopt));
  ASSERT_TRUE(c.Bookmarks(CancelToken(), std::string("c 1")));
  // A time late in the day shows that only the UTC date goes into the query: 23:30 is cut to
  // "after:2024-05-01". Any value other than 0 also moves the request from the plain listing to
  // the search path.
  c.updatedAfter = 1714606200;  // 2024-05-01T23:30:00Z
  ASSERT_TRUE(c.Bookmarks(CancelToken(), std::nullopt));
  EXPECT_EQ(fake.Targets(), (std::vector<std::string>{
                                "/k/api/v1/bookmarks?includeContent=true&limit=100&sortOrder=asc",
                                "/k/api/v1/bookmarks?cursor=c+1&includeContent=true&limit=100&sortOrder=asc",
                                "/k/api/v1/bookmarks/search?includeContent=true&limit=100&q=after%3A2024-05-01&"
                                "sortOrder=asc"}));

  // A number where a string belongs fails the whole page with the field's name in the message; it
  // is not converted to "5".
  fake.SetHandler([](const ServerRequest&) { return servicestub::JSON({{"bookmarks", {{{"id", 5}}}}}); });
  auto bad = c.Bookmarks(CancelToken(), std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "decode karakeep response: id: expected a string");
}

// Covers the three content types, then the two kinds of refusal. A missing URL has its own error,
// which callers can tell apart from an address that is present but unacceptable.
TEST(Karakeep, ConvertsLinksTextsAndAssets) {
  KarakeepBookmark link;
  link.id = "l1";
  link.note = " My note ";
  link.summary = "A summary.";
  link.createdAt = "2024-05-01T10:00:00Z";
  // The type is matched without regard to surrounding spaces or case, so " Link " still takes the
  // link route.
  link.content.type = " Link ";
  link.content.url = " https://example.test/a ";
  // A link has both addresses here, and its own url wins over sourceUrl.
  link.content.sourceUrl = "https://other.test/";
  link.content.title = "Content title";
  link.content.description = "About it.";
  link.content.htmlContent = "<p>stored</p>";
  link.content.favicon = "/icon.png";
  auto got = KarakeepDocument(nullptr, link);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->first.URL, "https://example.test/a");
  EXPECT_EQ(got->first.Title, "Content title");
  // Parts are trimmed and joined by blank lines in the order note, summary, description. The
  // stored HTML is not part of this text; it travels in the content request, with the same text as
  // its prefix.
  EXPECT_EQ(got->first.Text, "My note\n\nA summary.\n\nAbout it.");
  EXPECT_EQ(got->first.Added, 1714557600);
  // No modifiedAt was set, so the update time falls back to createdAt, 10:00 UTC on 2024-05-01.
  EXPECT_EQ(got->first.Updated, 1714557600);
  // The relative "/icon.png" is resolved against the bookmark's URL.
  EXPECT_EQ(got->first.FaviconURL(), "https://example.test/icon.png");
  ASSERT_TRUE(got->second);
  EXPECT_EQ(got->second->URL, "https://example.test/a");
  EXPECT_EQ(got->second->HTML, "<p>stored</p>");
  EXPECT_EQ(got->second->PrefixText, "My note\n\nA summary.\n\nAbout it.");
  EXPECT_EQ(got->second->SourceTitle, "Content title");
  EXPECT_FALSE(got->second->StoredOnly);

  KarakeepBookmark text;
  text.id = "t1";
  // The bookmark's own title is used, trimmed, with no content title to compete with it.
  text.title = " Own title ";
  text.note = "note";
  text.summary = "summary";
  text.modifiedAt = "2024-05-03";
  text.content.type = "text";
  text.content.sourceUrl = "https://example.test/src";
  text.content.description = "description";
  text.content.text = "The written text.";
  auto t = KarakeepDocument(nullptr, text);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->first.URL, "https://example.test/src");
  EXPECT_EQ(t->first.Title, "Own title");
  EXPECT_EQ(t->first.Text, "note\n\nsummary\n\ndescription\n\nThe written text.");
  // A bare date is accepted and read as midnight UTC, here the start of 2024-05-03.
  EXPECT_EQ(t->first.Updated, 1714694400);
  // No content request is returned for a text, so nothing would be fetched for it; the same holds
  // for the asset below.
  EXPECT_FALSE(t->second);

  KarakeepBookmark asset;
  asset.id = "a1";
  asset.note = "filed";
  asset.content.type = "asset";
  asset.content.sourceUrl = "https://example.test/report.pdf";
  asset.content.fileName = " report.pdf ";
  asset.content.content = "Extracted report text.";
  auto a = KarakeepDocument(nullptr, asset);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->first.Title, "report.pdf");
  EXPECT_EQ(a->first.Text, "filed\n\nExtracted report text.");
  EXPECT_FALSE(a->second);

  KarakeepBookmark none;
  none.content.type = "text";
  none.content.text = "no url anywhere";
  auto skipped = KarakeepDocument(nullptr, none);
  ASSERT_FALSE(skipped);
  EXPECT_TRUE(skipped.error().Is(ErrKarakeepNoURL));

  // An upper-case scheme and a value without a scheme are refused like a plain file URL. The error
  // must differ from ErrKarakeepNoURL, because that one makes the importer count a bookmark as
  // skipped instead of as an error.
  for (const char* url : {"file:///etc/hosts", "FILE:/etc/hosts", "no-scheme"}) {
    KarakeepBookmark local;
    local.content.type = "link";
    local.content.url = url;
    auto refused = KarakeepDocument(nullptr, local);
    ASSERT_FALSE(refused) << url;
    EXPECT_FALSE(refused.error().Is(ErrKarakeepNoURL)) << url;
  }
}

TEST(Karakeep, Metadata) {
  KarakeepBookmark b;
  b.id = "x";
  // These seven keys are present even for a nearly empty bookmark; the optional ones, such as
  // author, tags and asset size, appear only when they have a value.
  EXPECT_EQ(json(KarakeepMetadata(b)), (json{{"source", "karakeep"},
                                             {"karakeep_id", "x"},
                                             {"karakeep_type", ""},
                                             {"karakeep_archived", false},
                                             {"karakeep_favourited", false},
                                             {"karakeep_source", ""},
                                             {"karakeep_crawl_status", ""}}));
  b.archived = true;
  b.source = " api ";
  b.content.type = " Asset ";
  b.content.crawlStatus = "pending";
  b.content.description = "  ";
  b.content.author = " Ann ";
  b.content.assetId = "as1";
  b.content.pdfAssetId = "p1";
  b.content.size = 2048;
  // Tag names are trimmed and blank ones dropped, but duplicates stay: " red ", "" and "red" give
  // "red" twice. Asset types follow the same rule.
  b.tags = {{"1", " red ", "human"}, {"2", "", "ai"}, {"3", "red", "ai"}};
  b.assets = {{"1", "screenshot", ""}, {"2", " ", ""}, {"3", "screenshot", ""}};
  EXPECT_EQ(json(KarakeepMetadata(b)), (json{{"source", "karakeep"},
                                             {"karakeep_id", "x"},
                                             {"karakeep_type", " Asset "},
                                             {"karakeep_archived", true},
                                             {"karakeep_favourited", false},
                                             {"karakeep_source", " api "},
                                             {"karakeep_crawl_status", "pending"},
                                             {"karakeep_author", "Ann"},
                                             {"karakeep_asset_id", "as1"},
                                             {"karakeep_pdf_asset_id", "p1"},
                                             {"karakeep_asset_size", 2048},
                                             {"karakeep_tags", {"red", "red"}},
                                             {"karakeep_asset_types", {"screenshot", "screenshot"}}}));
}

// The pages run from no cursor to "c1" to "c2", and "c2" then names itself as the next one.
// Without the check for a repeat, such a listing would never end.
TEST(Karakeep, ImportsPagesAndStopsOnARepeatedCursor) {
  const std::string stored = servicestub::Article("Stored", "medlar");
  servicestub::Service fake("Bearer abc", [&](const ServerRequest& r) -> ServerResponse {
    const std::string cursor = Query(r.target, "cursor").value_or("");
    if (cursor.empty()) {
      return servicestub::JSON({{"bookmarks",
                                 {KarakeepLink("1", "https://a.test/stored", stored),
                                  KarakeepLink("2", "https://a.test/blank", "  ")}},
                                {"nextCursor", "c1"}});
    }
    if (cursor == "c2") return servicestub::JSON({{"bookmarks", json::array()}, {"nextCursor", "c2"}});
    json text = KarakeepLink("3", "", "");
    // Replacing the whole content removes the url, which leaves a text without any address.
    text["content"] = {{"type", "text"}, {"text", "orphan text"}};
    json local = KarakeepLink("4", "file:///etc/hosts", "");
    return servicestub::JSON({{"bookmarks", {text, local}}, {"nextCursor", "c2"}});
  });
  importfake::FakeServer dest;
  const client::Client target = client::Client::New(dest.URL());
  KarakeepClient c = MustKarakeep(fake.URL("/"));
  servicestub::Pages pages;
  pages.pages["https://a.test/blank"] = servicestub::Article("Downloaded", "quince");
  ServiceImportOptions o;
  const ServiceImportResult r = ImportKarakeep(CancelToken(), c, target, nullptr, &pages, o);
  // The result is false on failure, so this asserts that the import did fail, and the next line
  // may read its error.
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.err.error().text(), "karakeep returned the repeated pagination cursor \"c2\"");
  EXPECT_EQ(fake.Targets().size(), 3u);
  // Two documents went in, the orphan text was skipped and the file URL was an error. The counts
  // and the stored documents survive the failure of the listing.
  EXPECT_EQ(r.counts, (ImportCounts{2, 1, 1}));
  // Bookmark 1 is absent because its stored HTML was enough.
  EXPECT_EQ(pages.fetched, (std::vector<std::string>{"https://a.test/blank"}));
  const auto docs = dest.Batched();
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_TRUE(docs[0]["text"].get<std::string>().find("medlar") != std::string::npos) << docs[0];
  EXPECT_EQ(docs[0]["title"], "Title 1");
  EXPECT_TRUE(docs[1]["text"].get<std::string>().find("quince") != std::string::npos) << docs[1];
  EXPECT_EQ(docs[1]["label"], "karakeep");
  EXPECT_EQ(docs[1]["metadata"]["karakeep_favourited"], true);
}

// The incremental start: the destination's newest Karakeep document was
// updated late on 2024-05-01 (UTC), so the listing searches after that day.
using KarakeepTree = importenv::TreeFixture<importenv::Site, importfake::FakeServer>;

TEST_F(KarakeepTree, SearchesAfterTheDayOfTheNewestImport) {
  servicestub::Service fake("Bearer abc", [](const ServerRequest&) {
    return servicestub::JSON({{"bookmarks", json::array()}, {"nextCursor", nullptr}});
  });
  // The destination reports a newest document updated at 23:30 UTC on 2024-05-01, from which the
  // start day is derived.
  sink_.SetSearchPages({servicestub::JSON(
      {{"documents", {{{"url", "https://a.test/x"}, {"updated", 1714606200}}}}, {"total", 1}})});
  testenv::ScopedEnvVar token("VESKO_IMPORT_KARAKEEP_TOKEN", "abc");
  const importenv::TreeRun run = Run({"import", "karakeep", fake.URL("/")});
  EXPECT_EQ(run.status, 0) << run.err;
  // A null nextCursor ends the listing after one request.
  ASSERT_EQ(fake.Targets().size(), 1u);
  EXPECT_EQ(fake.Requests()[0].Path(), "/api/v1/bookmarks/search");
  EXPECT_EQ(Query(fake.Targets()[0], "q"), "after:2024-05-01");
  // The flag keeps the loop from passing without having seen a search. Each search must be limited
  // to documents from Karakeep, otherwise a newer document from another source could move the
  // start day forward and hide bookmarks.
  bool searched = false;
  for (const ServerRequest& r : sink_.Requests()) {
    if (r.Path() == "/search") {
      searched = true;
      EXPECT_TRUE(testcli::Has(testcli::QueryUnescape(r.target), "metadata.source:karakeep")) << r.target;
    }
  }
  EXPECT_TRUE(searched);
}

}  // namespace
}  // namespace vesko::cmd
