/*
 * Checks the Raindrop importer from its parts up to whole runs: folder paths, the CSV reader, the
 * conversion of a bookmark to a document, then imports from the API and from CSV. The import tests
 * sit between two fakes, FakeRaindrop as the source and importfake::FakeServer as the destination
 * that records what it is sent. The page fetcher they use fails each time, so stored documents
 * rest on the bookmark's own fields and each one also adds an error to the counts. FakeRaindrop is
 * created before the client, because its constructor sets the API base.
 */
#include "cmd/import/service/raindrop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "client/client.h"
#include "cmd/import/fake_test.h"
#include "cmd/import/service/raindrop_fake_test.h"

namespace vesko::cmd {
namespace {

using raindropfake::Collection;
using raindropfake::FakeRaindrop;
using raindropfake::Item;
using raindropfake::Reply;
using raindropfake::ServerRequest;
using raindropfake::ServerResponse;

// Pages are not downloaded here.
class RaindropNoPages final : public ServiceContentFetcher {
 public:
  // A failed download does not cost the document: it is stored with the bookmark's own text and
  // counted both as imported and as an error. The expected counts below rely on this.
  Result<server::document::Document> Fetch(const CancelToken&, const std::string&) override {
    return Fail("download content: no response");
  }
};

TEST(Raindrop, FolderPaths) {
  // Each entry is an ID, a title and the parent's ID, with 0 for no parent. The set holds a padded
  // title, an empty title, two collections that are each other's parent, and a parent that does
  // not exist.
  const RaindropCollections cols = {{1, {1, " Outer ", 0}}, {2, {2, "Inner", 1}}, {3, {3, "", 2}},
                                    {4, {4, "Loop A", 5}},  {5, {5, "Loop B", 4}}, {6, {6, "Lost", 99}}};
  struct Case {
    std::int64_t id;
    std::string want;
  };
  // Collection 3 has an empty title and adds nothing, so its path is that of its parent. From 4
  // the walk goes to 5 and stops on meeting 4 again, giving "Loop B/Loop A". The unknown parent 99
  // just ends the path at "Lost". IDs without a collection give an empty path, except -1.
  const Case cases[] = {{-1, "Unsorted"}, {2, "Outer/Inner"}, {3, "Outer/Inner"}, {4, "Loop B/Loop A"},
                        {6, "Lost"},      {0, ""},            {-2, ""},           {77, ""}};
  for (const Case& c : cases) EXPECT_EQ(RaindropFolder(c.id, cols), c.want) << c.id;
}

// Reads each text to its end and lists the address or the error of each record, so a case shows
// both what is reported and whether reading goes on afterwards.
TEST(Raindrop, CSVReader) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> columns;
    std::vector<std::string> results;  // url of each record, or its error
    std::string header_error;
  };
  // Columns are counted from 1. The address up to its last slash is 15 characters long, so a bare
  // quote after it stands in column 16. When the field is quoted, the opening quote is column 1,
  // the closing one 17, and the stray "x" 18.
  const Case cases[] = {
      {"byte-order mark and spaced upper-case names", "\xEF\xBB\xBF URL ,Title\r\nhttps://a.test/1, One \r\n",
       {"url", "title"}, {"https://a.test/1"}, ""},
      {"quoted fields, doubled quotes, line breaks inside, blank lines",
       "id,url,note\n\n1,\"https://a.test/\"\"q\",\"two\r\nlines\"\n2,https://a.test/2,\n",
       {"id", "url", "note"}, {"https://a.test/\"q", "https://a.test/2"}, ""},
      {"wrong field count goes on", "url,title\nhttps://a.test/1\nhttps://a.test/2,Two\n", {"url", "title"},
       {"error: record on line 2 has 1 fields, the header 2: wrong number of fields", "https://a.test/2"}, ""},
      {"broken quote", "url,title\nhttps://a.test/1,One\nhttps://a.test/\"x,Two\n", {"url", "title"},
       {"https://a.test/1", "error: parse error on line 3, column 16: bare \" in non-quoted field"}, ""},
      {"text after a closing quote", "url\n\"https://a.test/\"x\n", {"url"},
       {"error: parse error on line 2, column 18: extraneous or missing \" in quoted-field"}, ""},
      {"empty names may repeat", "url,,\nhttps://a.test/1,a,b\n", {"url", "", ""}, {"https://a.test/1"}, ""},
      {"empty", "", {}, {}, "raindrop CSV is empty; a header with a url column is required"},
      {"duplicate url", "url,title,URL\n", {}, {}, "duplicate CSV column \"url\""},
      {"no url", "link,title\n", {}, {}, "raindrop CSV is missing the required url column"},
      {"broken header", "url,\"title\n", {}, {},
       "read CSV header: parse error on line 2 (quoted field from line 1): extraneous or missing \" in quoted-field"},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.text);
    auto reader = RaindropCSVReader::New(in);
    // The header is read and checked in New, so a bad header means there is no reader to call Read
    // on.
    if (!c.header_error.empty()) {
      ASSERT_FALSE(reader) << c.name;
      EXPECT_EQ(reader.error().text(), c.header_error) << c.name;
      continue;
    }
    ASSERT_TRUE(reader) << c.name << ": " << reader.error().text();
    EXPECT_EQ(reader->columns(), c.columns) << c.name;
    std::vector<std::string> got;
    // The bound keeps a reader that never reports the end from hanging the test; no case has more
    // than two results. A wrong field count is the one error after which reading continues; any
    // other error breaks off, and an empty value marks the end of input.
    for (int i = 0; i < 10; ++i) {
      auto r = reader->Read();
      if (!r) {
        got.push_back("error: " + r.error().text());
        if (!r.error().Is(ErrRaindropCSVFieldCount)) break;
        continue;
      }
      if (!*r) break;
      got.push_back((**r)["url"]);
    }
    EXPECT_EQ(got, c.results) << c.name;
  }
  // A record crossing the 4096-byte buffer.
  const std::string long_note(10000, 'n');
  // With 10,000 characters in the note the record runs over two buffer boundaries, at 4096 and at
  // 8192, all inside one quoted field.
  std::istringstream in("url,note\nhttps://a.test/1,\"" + long_note + "\"\n");
  auto reader = RaindropCSVReader::New(in);
  ASSERT_TRUE(reader);
  auto r = reader->Read();
  // Two checks are needed: the first rules out a read error, the second the end of input.
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((**r)["note"], long_note);
}

// Covers the conversion alone, with no server: a full bookmark with untidy fields, one without
// dates, those that must be refused, and the step from a CSV record to a bookmark.
TEST(Raindrop, ConvertsBookmarks) {
  RaindropBookmark b;
  b.URL = " https://example.test/a ";
  b.Title = " ";
  b.Created = " 1714550400 ";
  b.Updated = "2024-05-03T00:00:00Z";
  b.Excerpt = "An excerpt.";
  b.Note = " A note. ";
  b.Highlights = "A highlight.";
  b.Folder = "Outer/Inner";
  b.Tags = {" a", "a", "", "b"};
  b.Metadata["raindrop_id"] = 5;
  auto got = RaindropDocument(nullptr, b);
  ASSERT_TRUE(got) << got.error().text();
  const server::document::Document& d = got->first;
  EXPECT_EQ(d.URL, "https://example.test/a");
  // A blank title is replaced by the address, in its trimmed form.
  EXPECT_EQ(d.Title, d.URL);
  // The padded digits are taken as Unix seconds. The ISO date below becomes 1714694400, which is
  // 40 hours later.
  EXPECT_EQ(d.Added, 1714550400);
  EXPECT_EQ(d.Updated, 1714694400);
  // Excerpt, note and highlights are joined in this order, each trimmed and set apart by a blank
  // line.
  EXPECT_EQ(d.Text, "An excerpt.\n\nA note.\n\nA highlight.");
  // The entry put into b.Metadata beforehand must survive next to the ones the conversion adds,
  // and the four tags shrink to two once blanks and repeats are gone.
  EXPECT_EQ(nlohmann::json(*d.Metadata), (nlohmann::json{{"source", "raindrop"},
                                                          {"raindrop_id", 5},
                                                          {"raindrop_folder", "Outer/Inner"},
                                                          {"raindrop_note", "A note."},
                                                          {"raindrop_highlights", "A highlight."},
                                                          {"description", "An excerpt."},
                                                          {"raindrop_tags", {"a", "b"}}}));
  EXPECT_EQ(got->second.URL, "https://example.test/a");
  // The download request carries the same text as the document, so the bookmark's own words can be
  // put ahead of the page's. No HTML is passed along.
  EXPECT_EQ(got->second.PrefixText, d.Text);
  EXPECT_TRUE(got->second.HTML.empty());

  RaindropBookmark undated;
  undated.URL = "http://example.test/b";
  auto u = RaindropDocument(nullptr, undated);
  ASSERT_TRUE(u);
  // Without a creation date the time of the import is used. It cannot be predicted exactly, so the
  // test only asks that it lies after a fixed moment in the past.
  EXPECT_GT(u->first.Added, 1714550400);
  EXPECT_EQ(u->first.Updated, u->first.Added);

  struct Bad {
    std::string url, created, error;
  };
  // The first three fail on the address: wrong scheme, no host, no scheme. The last has a good
  // address, so the check gets as far as the date.
  const Bad bad[] = {
      {"ftp://example.test/a", "", "bookmark URL must be an http or https URL with a host"},
      {"https:///a", "", "bookmark URL must be an http or https URL with a host"},
      {"example.test/a", "", "bookmark URL must be an http or https URL with a host"},
      {"https://example.test/a", "yesterday",
       "invalid bookmark creation date \"yesterday\": expected an ISO 8601 date or Unix timestamp"},
  };
  for (const Bad& c : bad) {
    RaindropBookmark x;
    x.URL = c.url;
    x.Created = c.created;
    auto e = RaindropDocument(nullptr, x);
    ASSERT_FALSE(e) << c.url;
    EXPECT_EQ(e.error().text(), c.error);
  }

  // Splitting the tags of a CSV record does not clean them: blanks, empty parts and repeats stay
  // until RaindropDocument handles them. The empty "favorite" cell gets no metadata entry at all.
  const RaindropBookmark csv = RaindropCSVBookmark({{"url", "https://a.test/"}, {"tags", "x, y,,x"},
                                                    {"id", "12"}, {"favorite", ""}, {"folder", "F"}});
  EXPECT_EQ(csv.Tags, (std::vector<std::string>{"x", " y", "", "x"}));
  EXPECT_EQ(nlohmann::json(csv.Metadata), (nlohmann::json{{"raindrop_id", "12"}}));
  EXPECT_EQ(csv.Folder, "F");
}

// Two full pages with a repeated bookmark, a blank link, a missing time and a loop among the
// collections. The test follows them through the requests made, the counts, the order of sending
// and the metadata.
TEST(Raindrop, APIImportOrdersDeduplicatesAndKeepsDetails) {
  FakeRaindrop fake;
  // Collections 12 and 13 name each other as parent, so an import that followed parents without
  // limit would not finish.
  fake.SetCollections({Collection(10, "Outer")}, {Collection(11, "Inner", 10), Collection(12, "Loop", 13),
                                                  Collection(13, "Back", 12)});
  std::vector<nlohmann::json> page0, page1;
  // Bookmark 1 is dated 5 May, 2 is dated 4 May and 3 is dated 3 May: the newest is listed first.
  for (int i = 1; i <= 3; ++i) {
    page0.push_back(Item(i, "https://a.test/" + std::to_string(i), 11,
                         "2024-05-0" + std::to_string(6 - i) + "T00:00:00.000Z"));
  }
  page0[0]["highlights"] = {{{"_id", "h1"}, {"text", "Marked"}, {"note", "Mine"}, {"color", "yellow"},
                             {"created", "2024-05-01T00:00:00Z"}}};
  page0[0]["tags"] = {" a", "a", "", "b"};
  page0[0]["important"] = true;
  // Bookmark 3 was already on the first page and must not be imported twice, 4 will have no update
  // time, and 5 has a link of only a blank. With three entries this page is full too, so a third
  // request is needed to find the end.
  page1 = {Item(3, "https://a.test/3"), Item(4, "https://a.test/4", -1, ""), Item(5, " ", 12)};
  page1[1].erase("lastUpdate");
  page1[1]["created"] = "1714000000";
  fake.SetPages({page0, page1});
  auto c = RaindropClient::New("rain-token");
  ASSERT_TRUE(c) << c.error().text();
  // Matches the three entries of each page; with a larger size the first page would look like the
  // last.
  c->pageSize = 3;
  importfake::FakeServer dest;
  const client::Client target = client::Client::New(dest.URL());
  RaindropNoPages pages;
  ServiceImportOptions o;
  o.BatchSize = 1;
  const ServiceImportResult r = ImportRaindrop(CancelToken(), *c, target, nullptr, &pages, o);
  // err is true when the run succeeded and false when it holds an error, so this asserts success.
  ASSERT_TRUE(r.err) << r.err.error().text();
  // 4 imported, each with a failed download; 5 has a blank link.
  EXPECT_EQ(r.counts, (ImportCounts{4, 1, 4}));
  EXPECT_EQ(fake.Targets(), (std::vector<std::string>{"/rest/v1/collections", "/rest/v1/collections/childrens",
                                                      "/rest/v1/raindrops/0?page=0&perpage=3&sort=created",
                                                      "/rest/v1/raindrops/0?page=1&perpage=3&sort=created",
                                                      "/rest/v1/raindrops/0?page=2&perpage=3&sort=created"}));
  for (const ServerRequest& req : fake.Requests()) EXPECT_EQ(req.Header("Authorization"), "Bearer rain-token");
  const auto docs = dest.Batched();
  std::vector<std::string> order;
  for (const nlohmann::json& d : docs) order.push_back(d["url"]);
  // 4 has no readable time and comes first, then by "lastUpdate".
  EXPECT_EQ(order, (std::vector<std::string>{"https://a.test/4", "https://a.test/3", "https://a.test/2",
                                             "https://a.test/1"}));
  // The newest bookmark is sent last, so ID 1 with the tags, the star and the highlight is at
  // index 3.
  const nlohmann::json& first = docs[3];
  EXPECT_EQ(first["metadata"]["raindrop_folder"], "Outer/Inner");
  EXPECT_EQ(first["metadata"]["raindrop_tags"], (nlohmann::json{"a", "b"}));
  EXPECT_EQ(first["metadata"]["raindrop_favorite"], true);
  EXPECT_EQ(first["metadata"]["raindrop_import"], "api");
  // The highlight's text and its note are flattened into one string for reading, while the details
  // entry below keeps the separate fields such as the color.
  EXPECT_EQ(first["metadata"]["raindrop_highlights"], "Marked\n\nMine");
  EXPECT_EQ(first["metadata"]["raindrop_highlight_details"][0]["color"], "yellow");
  EXPECT_EQ(first["label"], "raindrop");
  EXPECT_EQ(docs[0]["metadata"]["raindrop_folder"], "Unsorted");
  EXPECT_EQ(docs[0]["added"], 1714000000);
}

// Runs one client through several imports, changing the fake's pages and hook between them. Paging
// errors come first, then rate limits, then answers that are valid JSON but not usable.
TEST(Raindrop, APIImportFailures) {
  FakeRaindrop fake;
  fake.SetCollections({}, {});
  auto c = RaindropClient::New("rain-token");
  ASSERT_TRUE(c);
  c->pageSize = 2;
  std::vector<std::chrono::seconds> waited;
  // Replaces the real pause with one that only notes its length, so the test does not sleep.
  // Returning Ok lets the client repeat the request.
  c->wait = [&](const CancelToken&, std::chrono::seconds d) -> Status {
    waited.push_back(d);
    return Ok();
  };
  importfake::FakeServer dest;
  const client::Client target = client::Client::New(dest.URL());
  RaindropNoPages pages;
  ServiceImportOptions o;
  struct Case {
    std::string name;
    std::vector<std::vector<nlohmann::json>> pages;
    std::string error;
  };
  // The size of 2 makes both pages of the first case full. The second holds only IDs already seen,
  // and without this check paging could go on for as long as such pages came back. An ID of 0 is
  // refused since repeats are recognized by ID.
  const Case cases[] = {
      {"a full page of known ids",
       {{Item(1, "https://a.test/1"), Item(2, "https://a.test/2")},
        {Item(2, "https://a.test/2"), Item(1, "https://a.test/1")}},
       "raindrop pagination did not advance on page 1"},
      {"an id of 0", {{Item(1, "https://a.test/1"), Item(0, "https://a.test/0")}},
       "raindrop returned a bookmark without a valid ID"},
  };
  for (const Case& k : cases) {
    fake.SetPages(k.pages);
    const ServiceImportResult r = ImportRaindrop(CancelToken(), *c, target, nullptr, &pages, o);
    ASSERT_FALSE(r.err) << k.name;
    EXPECT_EQ(r.err.error().text(), k.error) << k.name;
    // Bookmarks on the pages before the fault are not counted or sent either: the first case had
    // two good ones on page 0.
    EXPECT_EQ(r.counts, ImportCounts{}) << k.name;
  }
  EXPECT_TRUE(dest.Batched().empty());

  // Rate limits are waited out; an answer without success ends the run.
  int limited = 0;
  // One entry is less than a full page of 2, so a single good answer ends the paging. The first
  // two requests are refused and the third passes, which leaves limited at 3 and the branch for
  // "childrens" unused until the test raises it.
  fake.SetPages({{Item(1, "https://a.test/1")}});
  fake.SetHook([&](const ServerRequest& r) -> std::optional<ServerResponse> {
    if (r.Path() == "/rest/v1/raindrops/0" && limited++ < 2) {
      ServerResponse busy = Reply(429, "application/json", R"({"result":false})");
      busy.headers.emplace_back("Retry-After", "7");
      return busy;
    }
    if (r.Path() == "/rest/v1/collections/childrens" && limited > 5) {
      return Reply(200, "application/json", R"({"result":false,"items":[]})");
    }
    return std::nullopt;
  });
  ServiceImportResult r = ImportRaindrop(CancelToken(), *c, target, nullptr, &pages, o);
  ASSERT_TRUE(r.err) << r.err.error().text();
  EXPECT_EQ(waited, (std::vector<std::chrono::seconds>{std::chrono::seconds(7), std::chrono::seconds(7)}));
  EXPECT_EQ(r.counts.imported, 1);
  // Goes past both limits in the hook: bookmark requests are no longer refused, and the list of
  // child collections now answers with "result" false.
  limited = 6;
  r = ImportRaindrop(CancelToken(), *c, target, nullptr, &pages, o);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.err.error().text(), "raindrop returned an unsuccessful or invalid collections response");
  // Here "result" is true but "items" is missing, which must not be taken for an empty page.
  fake.SetHook([](const ServerRequest& r) -> std::optional<ServerResponse> {
    if (r.Path() == "/rest/v1/raindrops/0") return Reply(200, "application/json", R"({"result":true})");
    return std::nullopt;
  });
  r = ImportRaindrop(CancelToken(), *c, target, nullptr, &pages, o);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.err.error().text(), "raindrop returned an unsuccessful or invalid bookmarks response");
}

// One CSV text with a good row, a row without an address, a short row, a bad date and a stray
// quote, to see which faults cost one row and which end the run.
TEST(Raindrop, CSVImportCountsAndStopsAfterAFlush) {
  importfake::FakeServer dest;
  const client::Client target = client::Client::New(dest.URL());
  RaindropNoPages pages;
  ServiceImportOptions o;
  // Larger than the number of rows, so both good documents are still waiting in the buffer when
  // the quote breaks the reading. That they arrive shows that a failing run sends what it holds.
  o.BatchSize = 10;
  std::istringstream in(
      "url,title,created,tags\n"
      "https://a.test/1,One,2024-05-01T00:00:00Z,\"x,y\"\n"
      ",No url,,\n"
      "https://a.test/3,Three\n"
      "https://a.test/4,Four,someday,\n"
      "https://a.test/5,Five,,\n"
      "https://a.test/\"6,Six,,\n"
      "https://a.test/7,Seven,,\n");
  const ServiceImportResult r = ImportRaindropCSV(CancelToken(), in, target, nullptr, &pages, o);
  ASSERT_FALSE(r.err);
  // The header is record 1 and rows that were skipped or failed are counted too, so the seventh
  // line is record 7.
  EXPECT_EQ(r.err.error().text(), "read CSV record 7: parse error on line 7, column 16: bare \" in non-quoted field");
  // 1 and 5 imported (failed downloads), 2 skipped, 3 and 4 failed.
  EXPECT_EQ(r.counts, (ImportCounts{2, 1, 4}));
  const auto docs = dest.Batched();
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0]["metadata"]["raindrop_tags"], (nlohmann::json{"x", "y"}));
  // The "raindrop_import" mark is set for bookmarks from the API only.
  EXPECT_FALSE(docs[0]["metadata"].contains("raindrop_import"));

  std::istringstream empty("");
  const ServiceImportResult e = ImportRaindropCSV(CancelToken(), empty, target, nullptr, &pages, o);
  ASSERT_FALSE(e.err);
  EXPECT_EQ(e.err.error().text(), "raindrop CSV is empty; a header with a url column is required");
}

}  // namespace
}  // namespace vesko::cmd
