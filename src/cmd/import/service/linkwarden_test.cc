/*
 * Runs the Linkwarden import against a stub service that answers from a handler and records the
 * requested targets, and against a fake destination that collects the batched documents. The first
 * test fixes the search requests and the error for an answer without data, the second the choice
 * to download a page and the conversion of a link. The last joins these parts: listing pages are
 * followed by cursor, links are converted, pages come from a canned fetcher, and a repeated cursor
 * ends the run.
 */
#include "cmd/import/service/linkwarden.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/client.h"
#include "cmd/import/fake_test.h"
#include "cmd/import/service/stub_test.h"

namespace vesko::cmd {
namespace {

using nlohmann::json;
using servicestub::Query;
using servicestub::ServerRequest;
using servicestub::ServerResponse;

// Empty text becomes JSON null, so a link without extracted text looks different from one with
// text. The id is worked into name and description, which is how the import test recognises a
// document: id 4 gives "Link 4" and "Described 4".
json LinkwardenJSON(std::int64_t id, const std::string& url, const std::string& type, const std::string& text) {
  return {{"id", id},
          {"name", "Link " + std::to_string(id)},
          {"type", type},
          {"description", "Described " + std::to_string(id)},
          {"url", url},
          {"textContent", text.empty() ? json(nullptr) : json(text)},
          {"importDate", nullptr},
          {"createdAt", "2024-05-01T10:00:00.000Z"},
          {"updatedAt", "2024-05-02T10:00:00.000Z"},
          {"tags", json::array()},
          {"collection", {{"id", 3}, {"name", "Unorganized"}}}};
}

// The token "abc" has to agree with the "Bearer abc" that the stub services below are created
// with.
LinkwardenClient MustLinkwarden(const std::string& url) {
  auto c = LinkwardenClient::New(url, "abc");
  EXPECT_TRUE(c) << (c ? "" : c.error().text());
  return std::move(*c);
}

TEST(Linkwarden, SearchRequestsAndAnswers) {
  servicestub::Service fake("Bearer abc", [](const ServerRequest&) {
    return servicestub::JSON({{"data", {{"nextCursor", nullptr}, {"links", json::array()}}}});
  });
  LinkwardenClient c = MustLinkwarden(fake.URL("/"));
  ASSERT_TRUE(c.Search(CancelToken(), std::nullopt));
  ASSERT_TRUE(c.Search(CancelToken(), 42));
  // Only the day reaches the query: 23:30 on May 1 is sent as after:2024-05-01, its colon encoded
  // as %3A. A time this late would expose rounding up to the next day.
  c.updatedAfter = 1714606200;  // 2024-05-01T23:30:00Z
  ASSERT_TRUE(c.Search(CancelToken(), std::nullopt));
  EXPECT_EQ(fake.Targets(), (std::vector<std::string>{"/api/v1/search", "/api/v1/search?cursor=42",
                                                      "/api/v1/search?searchQueryString=after%3A2024-05-01"}));

  // A null "data" and an absent one must give the same error. Both arrive with status 200, so the
  // failure has to come from looking at the body.
  for (const char* body : {R"({"data":null})", R"({"message":"ok"})"}) {
    fake.SetHandler([body](const ServerRequest&) { return servicestub::Reply(200, "application/json", body); });
    auto missing = c.Search(CancelToken(), std::nullopt);
    ASSERT_FALSE(missing) << body;
    EXPECT_EQ(missing.error().text(), "linkwarden response is missing data") << body;
  }
}

TEST(Linkwarden, DownloadRuleAndConversion) {
  struct Case {
    std::string type;
    std::string text;
    bool download;
  };
  // A download needs a web link without text. The type is compared without regard to case, an
  // empty type counts as a web link, and text of blanks counts as none; another type or real text
  // rules the download out.
  const Case cases[] = {
      {"url", "", true},  {"URL", "", true},  {"Url", "  ", true},  {"", "", true},
      {"pdf", "", false}, {"image", "", false}, {"url", "Extracted.", false}, {"pdf", "Extracted.", false},
  };
  for (const Case& c : cases) {
    LinkwardenLink l;
    l.type = c.type;
    l.textContent = c.text;
    EXPECT_EQ(LinkwardenNeedsContentDownload(l), c.download) << c.type << "/" << c.text;
  }

  // The blanks around the values show which fields are trimmed: URL, description and tags are,
  // while the collection name is kept as " Reading ". The blank name makes the title fall back to
  // the trimmed URL. Of the tags, the empty one is dropped, but " red " and "red" both stay, as
  // "red" twice.
  LinkwardenLink l;
  l.id = 7;
  l.url = " https://example.test/p ";
  l.name = "  ";
  l.type = "url";
  l.description = " Why I kept it. ";
  l.textContent = "The page text.";
  l.importDate = "2023-01-01";
  l.createdAt = "2024-05-01";
  l.tags = {{1, " red "}, {2, ""}, {3, "red"}};
  l.collection = LinkwardenCollection{4, " Reading "};
  auto got = LinkwardenDocument(nullptr, l);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->URL, "https://example.test/p");
  EXPECT_EQ(got->Title, got->URL);
  EXPECT_EQ(got->Text, "Why I kept it.\n\nThe page text.");
  EXPECT_EQ(got->Added, 1672531200);  // the import date wins
  // The import time comes from the clock, so the test can only check that it lies after the
  // creation date.
  EXPECT_GT(got->Updated, 1714521600);  // no updatedAt: the import time
  EXPECT_EQ(json(*got->Metadata), (json{{"source", "linkwarden"},
                                        {"linkwarden_id", 7},
                                        {"linkwarden_type", "url"},
                                        {"description", "Why I kept it."},
                                        {"linkwarden_collection", " Reading "},
                                        {"linkwarden_collection_id", 4},
                                        {"linkwarden_tags", {"red", "red"}}}));

  // Without an import date, Added falls back to createdAt, 1714521600. The readable updatedAt lies
  // two days later: 1714521600 + 172800 = 1714694400. Without a collection its metadata key must
  // be absent, not empty.
  l.importDate.clear();
  l.updatedAt = "2024-05-03T00:00:00Z";
  l.collection.reset();
  l.tags.clear();
  got = LinkwardenDocument(nullptr, l);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Added, 1714521600);
  EXPECT_EQ(got->Updated, 1714694400);
  EXPECT_FALSE(got->Metadata->count("linkwarden_collection"));

  // A missing URL has its own sentinel error, which a refused scheme must not share. The capital
  // in "File:" shows that spelling does not get a local address past the check.
  l.url = "";
  EXPECT_TRUE(LinkwardenDocument(nullptr, l).error().Is(ErrLinkwardenNoURL));
  l.url = "File:///etc/hosts";
  auto local = LinkwardenDocument(nullptr, l);
  ASSERT_FALSE(local);
  EXPECT_FALSE(local.error().Is(ErrLinkwardenNoURL));
}

TEST(Linkwarden, ImportsPagesAndDownloadsOnlyWebLinksWithoutText) {
  // The cursors run none, 10, 20 and then 10 again. The last answer holds no links, so the
  // repeated cursor alone must stop the loop.
  servicestub::Service fake("Bearer abc", [](const ServerRequest& r) -> ServerResponse {
    const std::string cursor = Query(r.target, "cursor").value_or("");
    if (cursor.empty()) {
      return servicestub::JSON({{"data",
                                 {{"nextCursor", 10},
                                  {"links",
                                   {LinkwardenJSON(1, "https://a.test/url", "URL", ""),
                                    LinkwardenJSON(2, "https://a.test/untyped", "", ""),
                                    LinkwardenJSON(3, "https://a.test/pdf", "pdf", "")}}}}});
    }
    if (cursor == "10") {
      return servicestub::JSON({{"data",
                                 {{"nextCursor", 20},
                                  {"links",
                                   {LinkwardenJSON(4, "https://a.test/text", "url", "Kept text about quinces."),
                                    LinkwardenJSON(5, "", "url", ""),
                                    LinkwardenJSON(6, "file:///etc/hosts", "url", "")}}}}});
    }
    return servicestub::JSON({{"data", {{"nextCursor", 10}, {"links", json::array()}}}});
  });
  importfake::FakeServer dest;
  const client::Client target = client::Client::New(dest.URL());
  LinkwardenClient c = MustLinkwarden(fake.URL("/"));
  servicestub::Pages pages;
  pages.pages["https://a.test/url"] = servicestub::Article("Url page", "medlar");
  pages.pages["https://a.test/untyped"] = servicestub::Article("Untyped page", "sloe");
  ServiceImportOptions o;
  // Smaller than the four documents the run yields, so they do not fit into one batch.
  o.BatchSize = 2;
  const ServiceImportResult r = ImportLinkwarden(CancelToken(), c, target, nullptr, &pages, o);
  // The run ends in an error, yet the documents and counts gathered before it must still arrive;
  // the checks below depend on that.
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.err.error().text(), "linkwarden returned the repeated pagination cursor 10");
  EXPECT_EQ(fake.Targets(), (std::vector<std::string>{"/api/v1/search", "/api/v1/search?cursor=10",
                                                      "/api/v1/search?cursor=20"}));
  // Link 3 is a pdf, link 4 brings its own text, and links 5 and 6 have no usable web address, so
  // only the first two are fetched.
  EXPECT_EQ(pages.fetched, (std::vector<std::string>{"https://a.test/url", "https://a.test/untyped"}));
  // Links 1 to 4 make up the 4. Link 5, without a URL, and link 6, with a file address, account
  // for the two ones.
  EXPECT_EQ(r.counts, (ImportCounts{4, 1, 1}));
  const auto docs = dest.Batched();
  ASSERT_EQ(docs.size(), 4u);
  EXPECT_EQ(docs[0]["title"], "Link 1");
  // The description comes first, then a blank line and the downloaded page.
  EXPECT_TRUE(docs[0]["text"].get<std::string>().starts_with("Described 1\n\n")) << docs[0];
  EXPECT_TRUE(docs[0]["text"].get<std::string>().find("medlar") != std::string::npos) << docs[0];
  EXPECT_EQ(docs[2]["text"], "Described 3");
  EXPECT_EQ(docs[3]["text"], "Described 4\n\nKept text about quinces.");
  EXPECT_EQ(docs[3]["label"], "linkwarden");
}

}  // namespace
}  // namespace vesko::cmd
