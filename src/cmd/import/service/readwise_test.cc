/*
 * Tests the Readwise Reader import layer by layer against a stub service, up to the documents a
 * fake destination receives. ReadwiseJSON makes the records, ReadwiseStub serves them and points
 * the client at itself through the base URL override, and the tests go on to paging, conversion of
 * single records and a whole import. A client has to be made while its stub lives, because the
 * override is what leads it there. Counts, request targets and stored texts are compared exactly,
 * so a change in query order or in the skip rules shows up here.
 */
#include "cmd/import/service/readwise.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/client.h"
#include "cmd/import/fake_test.h"
#include "cmd/import/service/stub_test.h"
#include "cmd/scoped_env_test.h"

namespace vesko::cmd {
namespace {

using nlohmann::json;
using servicestub::Query;
using servicestub::ServerRequest;
using servicestub::ServerResponse;

// Makes a top-level article, which an import accepts. An empty source_url becomes JSON null, as
// for an uploaded document that has no web address; tests that need a child record overwrite
// category or parent_id afterwards.
json ReadwiseJSON(const std::string& id, const std::string& source_url, const std::string& html) {
  return {{"id", id},
          {"url", "https://read.readwise.io/read/" + id},
          {"source_url", source_url.empty() ? json(nullptr) : json(source_url)},
          {"title", "Title " + id},
          {"category", "article"},
          {"parent_id", nullptr},
          {"summary", "Summary " + id},
          {"notes", ""},
          {"created_at", "2024-05-01T10:00:00.000000+00:00"},
          {"updated_at", "2024-05-02T10:00:00.000000+00:00"},
          {"tags", json::object()},
          {"html_content", html}};
}

// A Readwise Reader stand-in for one test; the client built while it lives
// talks to it.
class ReadwiseStub {
 public:
  // "Token abc" goes with the "abc" that Client() passes, so the two have to change together.
  explicit ReadwiseStub(servicestub::Service::Handler h)
      : service_("Token abc", std::move(h)), address_(kReadwiseBaseURLOverride, service_.URL("").c_str()) {}
  servicestub::Service& service() { return service_; }
  ReadwiseClient Client() {
    auto c = ReadwiseClient::New("abc");
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    return std::move(*c);
  }

 private:
  // Declared before address_, whose initializer asks this service for its URL; members are built
  // in declaration order. Destruction runs the other way, so the override ends before the service
  // does.
  servicestub::Service service_;
  testenv::ScopedEnvVar address_;
};

TEST(Readwise, FixedAddressAndHelp) {
  // A null value stands for no override, so the client has to fall back to the built-in address.
  testenv::ScopedEnvVar none(kReadwiseBaseURLOverride, nullptr);
  auto c = ReadwiseClient::New("abc");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->baseURL(), kReadwiseBaseURL);
  // The help text has to name the token page under the same base URL the client uses, on its own
  // line and followed by a blank one. Changing the constant without the help fails here.
  EXPECT_TRUE(std::string_view(kReadwiseLongHelp).find("\nGet a token from " + std::string(kReadwiseBaseURL) +
                                                       "/access_token.\n\n") != std::string_view::npos);
}

// The first request gets a 429 with a one-second Retry-After, the second an empty page.
// Documents() has to absorb the first answer and return success.
TEST(Readwise, WaitsOutTheRateLimitThenReadsAgain) {
  int calls = 0;
  ReadwiseStub stub([&](const ServerRequest&) -> ServerResponse {
    if (calls++ == 0) {
      ServerResponse r = servicestub::Reply(429, "text/plain", "slow down");
      r.headers.emplace_back("Retry-After", "1");
      return r;
    }
    return servicestub::JSON({{"results", json::array()}, {"nextPageCursor", nullptr}});
  });
  ReadwiseClient c = stub.Client();
  auto page = c.Documents(CancelToken(), "");
  ASSERT_TRUE(page) << page.error().text();
  const auto requests = stub.service().Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/v3/list/?withHtmlContent=true");
  // The repeated request asks for the same page, not for a later one.
  EXPECT_EQ(requests[1].target, requests[0].target);
  const auto gap = requests[1].at - requests[0].at;
  // The lower bound rejects an immediate retry and tolerates a wait slightly short of the second
  // asked for; the upper one rejects a wait out of all proportion to the header.
  EXPECT_GE(gap, std::chrono::milliseconds(900));
  EXPECT_LT(gap, std::chrono::seconds(60));
}

TEST(Readwise, WalksEveryPageOnceAndRefusesBrokenLists) {
  ReadwiseStub stub([](const ServerRequest& r) -> ServerResponse {
    // No cursor in the query means the first page. The cursor handed out next, "p 2", contains a
    // blank and has to come back encoded as "p+2".
    const std::string cursor = Query(r.target, "pageCursor").value_or("");
    if (cursor.empty()) {
      return servicestub::JSON({{"results", {ReadwiseJSON("a", "", ""), ReadwiseJSON("b", "", "")}},
                                {"nextPageCursor", "p 2"}});
    }
    // "b" comes a second time and is dropped as a duplicate id, while the two records with empty
    // ids are both kept: an empty id identifies nothing. The ids seen are therefore a, b, "", "".
    // The empty cursor ends the walk, as null does in the import test below.
    return servicestub::JSON({{"results", {ReadwiseJSON("b", "", ""), ReadwiseJSON("", "", ""),
                                           ReadwiseJSON("", "", "")}},
                              {"nextPageCursor", ""}});
  });
  ReadwiseClient c = stub.Client();
  std::vector<std::string> ids;
  ASSERT_TRUE(c.WalkDocuments(CancelToken(), [&](const ReadwiseItem& item) { ids.push_back(item.id); }));
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "", ""}));
  EXPECT_EQ(stub.service().Targets(), (std::vector<std::string>{"/api/v3/list/?withHtmlContent=true",
                                                                "/api/v3/list/?pageCursor=p+2&withHtmlContent=true"}));

  // A service that names the same next cursor again would keep the walk going forever, so the
  // second sight of it has to be an error.
  stub.service().SetHandler([](const ServerRequest&) {
    return servicestub::JSON({{"results", json::array()}, {"nextPageCursor", "same"}});
  });
  const Status repeated = c.WalkDocuments(CancelToken(), [](const ReadwiseItem&) {});
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().text(), "readwise returned a repeated pagination cursor");

  // A null list and a missing one are both refused. An empty array, as in the rate limit test, is
  // a valid page without records.
  for (const char* body : {R"({"results":null})", R"({"count":0})"}) {
    stub.service().SetHandler([body](const ServerRequest&) { return servicestub::Reply(200, "application/json", body); });
    const Status invalid = c.WalkDocuments(CancelToken(), [](const ReadwiseItem&) {});
    ASSERT_FALSE(invalid) << body;
    EXPECT_EQ(invalid.error().text(), "readwise returned an invalid document list") << body;
  }
}

TEST(Readwise, ConvertsDocuments) {
  ReadwiseItem item;
  item.id = "d1";
  item.url = " https://read.readwise.io/read/d1 ";
  item.source_url = " https://example.test/post ";
  item.title = "Tom <&> Jerry";
  item.summary = "Summary.";
  item.notes = " My notes ";
  item.created_at = "2024-05-01T10:00:00Z";
  item.html_content = "<p>Stored article</p>";
  // Tags map a key to a display name. "b" has an empty name and falls back to its key; "a" and "c"
  // both give "Z" once trimmed and count once, which leaves Z and b.
  item.tags = {{"b", ""}, {"a", "Z"}, {"c", " Z "}};
  auto got = ReadwiseDocument(nullptr, item);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->first.URL, "https://example.test/post");
  EXPECT_EQ(got->first.Text, "Summary.\n\nMy notes");
  EXPECT_EQ(got->first.Added, 1714557600);
  // updated_at is still unset here, so the creation time is used for both.
  EXPECT_EQ(got->first.Updated, 1714557600);
  const json meta(*got->first.Metadata);
  EXPECT_EQ(meta["readwise_url"], "https://read.readwise.io/read/d1");
  EXPECT_EQ(meta["readwise_source_url"], "https://example.test/post");
  EXPECT_EQ(meta["readwise_tags"], (json{"Z", "b"}));
  EXPECT_EQ(meta["description"], "Summary.");
  EXPECT_EQ(meta["readwise_notes"], "My notes");
  ASSERT_TRUE(got->second);
  EXPECT_EQ(got->second->URL, "https://example.test/post");
  // Stored HTML that is only a fragment gets wrapped in a page. The title is escaped there, while
  // SourceTitle below keeps the plain text.
  EXPECT_EQ(got->second->HTML,
            "<!doctype html><html><head><title>Tom &lt;&amp;&gt; Jerry</title></head><body><p>Stored "
            "article</p></body></html>");
  EXPECT_EQ(got->second->PrefixText, "Summary.\n\nMy notes");
  EXPECT_EQ(got->second->SourceTitle, "Tom <&> Jerry");
  // A source address exists, so the request is not limited to the stored HTML.
  EXPECT_FALSE(got->second->StoredOnly);

  // An uploaded document: its Reader URL, its stored HTML only.
  item.source_url = "";
  // A date without a time is read as midnight UTC: 2024-05-03 gives 1714694400.
  item.updated_at = "2024-05-03";
  item.html_content = "<HTML><body>whole page</body></HTML>";
  got = ReadwiseDocument(nullptr, item);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first.URL, "https://read.readwise.io/read/d1");
  EXPECT_EQ(got->first.Updated, 1714694400);
  ASSERT_TRUE(got->second);
  // The upper-case tag is still recognized as a whole page, so nothing is wrapped around it.
  EXPECT_EQ(got->second->HTML, "<HTML><body>whole page</body></HTML>");
  EXPECT_TRUE(got->second->StoredOnly);

  // Neither stored HTML nor a source: its own text only.
  item.html_content = " ";
  got = ReadwiseDocument(nullptr, item);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->second);

  // Having no address at all is a distinct error, which lets an importer tell such a record from
  // one whose address is refused.
  item.url = "";
  EXPECT_TRUE(ReadwiseDocument(nullptr, item).error().Is(ErrReadwiseNoURL));
  // These fail for different reasons: two foreign schemes, embedded credentials, a missing host
  // and text that is no URL. One message covers them.
  for (const char* url : {"file:///etc/hosts", "ftp://example.test/a", "https://user:pw@example.test/",
                          "https:///nohost", "not a url"}) {
    item.url = url;
    auto refused = ReadwiseDocument(nullptr, item);
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error().text(),
              "readwise document URL must be an http or https URL with a host and no embedded credentials")
        << url;
  }
}

TEST(Readwise, ImportSkipsChildRecordsAndNeverDownloadsUploads) {
  ReadwiseStub stub([](const ServerRequest&) -> ServerResponse {
    json highlight = ReadwiseJSON("h", "https://a.test/h", "");
    highlight["category"] = "highlight";
    json note = ReadwiseJSON("n", "https://a.test/n", "");
    note["category"] = "note";
    json child = ReadwiseJSON("c", "https://a.test/c", "");
    // The category stays "article", so parent_id alone marks this record as a child. It is also
    // listed before its parent "w", so the filter can't depend on having seen the parent.
    child["parent_id"] = "w";
    json nourl = ReadwiseJSON("x", "", "");
    nourl["url"] = nullptr;
    return servicestub::JSON(
        {{"results",
          {highlight, note, child, nourl, ReadwiseJSON("w", "https://a.test/web", ""),
           ReadwiseJSON("u", "", servicestub::Article("Upload", "greengage")),
           ReadwiseJSON("e", "https://a.test/empty", "<p> </p>")}},
         {"nextPageCursor", nullptr}});
  });
  importfake::FakeServer dest;
  const client::Client target = client::Client::New(dest.URL());
  ReadwiseClient c = stub.Client();
  servicestub::Pages pages;
  pages.pages["https://a.test/web"] = servicestub::Article("Web", "medlar");
  // The stored HTML of "e" holds only a blank paragraph. The importer has to treat that as no
  // content and download the page, which is where "sloe" comes from.
  pages.pages["https://a.test/empty"] = servicestub::Article("Empty", "sloe");
  ServiceImportOptions o;
  const ServiceImportResult r = ImportReadwise(CancelToken(), c, target, nullptr, &pages, o);
  ASSERT_TRUE(r.err) << r.err.error().text();
  // Imported are w, u and e; skipped are the highlight, the note, the child and the record without
  // an address; none failed.
  EXPECT_EQ(r.counts, (ImportCounts{3, 4, 0}));
  // The upload "u" is absent: its text comes from the stored HTML, without a request for its
  // Reader address.
  EXPECT_EQ(pages.fetched, (std::vector<std::string>{"https://a.test/web", "https://a.test/empty"}));
  const auto docs = dest.Batched();
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[1]["url"], "https://read.readwise.io/read/u");
  EXPECT_TRUE(docs[1]["text"].get<std::string>().find("greengage") != std::string::npos) << docs[1];
  EXPECT_TRUE(docs[2]["text"].get<std::string>().find("sloe") != std::string::npos) << docs[2];
  EXPECT_EQ(docs[0]["label"], "readwise");
  EXPECT_EQ(docs[0]["metadata"]["readwise_url"], "https://read.readwise.io/read/w");
}

}  // namespace
}  // namespace vesko::cmd
