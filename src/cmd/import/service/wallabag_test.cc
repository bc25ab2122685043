/*
 * Tests the wallabag importer from its smallest parts up to a whole run: the loose boolean and tag
 * readers, the page request with its answer checks, the conversion of one entry, and the import
 * loop. The JSON builders below make the answers that a stub HTTP service serves, and a fake
 * destination server collects what the importer submits. The stubs expect the token "abc", which
 * MustWallabag gives to its clients. Downloads come from an in-memory page table, so no test here
 * needs a real site.
 */
#include "cmd/import/service/wallabag.h"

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

// A plain entry that tests vary by id, URL and content. Fields such as domain_name, language and
// uid are left out and published_by is null, so each successful import built on it also shows that
// absent and null fields decode.
json WallabagJSON(std::int64_t id, const std::string& url, const std::string& content = "") {
  return {{"id", id},
          {"url", url},
          {"given_url", url},
          {"title", "Entry " + std::to_string(id)},
          {"content", content},
          {"created_at", "2024-05-01T10:00:00+0200"},
          {"updated_at", "2024-05-02T10:00:00+0200"},
          {"is_archived", 0},
          {"is_starred", "1"},
          {"is_public", false},
          {"reading_time", 3},
          {"tags", json::array()},
          {"published_by", nullptr}};
}

// The entries sit under "_embedded", then "items". "total" stays 0 even when items are present, so
// a run over these pages cannot depend on it.
json WallabagPage(std::int64_t page, std::int64_t pages, std::vector<json> items) {
  return {{"page", page}, {"pages", pages}, {"limit", 100}, {"total", 0}, {"_embedded", {{"items", items}}}};
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
// function that returns a client.
WallabagClient MustWallabag(const std::string& url) {
  auto c = WallabagClient::New(url, "abc");
  EXPECT_TRUE(c) << (c ? "" : c.error().text());
  return std::move(*c);
}

TEST(Wallabag, LooseBooleans) {
  // In " 1 " the blanks are JSON whitespace around a number, which the parser drops; it is not a
  // string with blanks in it.
  for (const char* text : {"1", "\"1\"", "true", "\"TRUE\"", "\"true\"", " 1 "}) {
    auto got = WallabagBool(json::parse(text));
    ASSERT_TRUE(got) << text;
    EXPECT_TRUE(*got) << text;
  }
  for (const char* text : {"0", "\"0\"", "\"\"", "null", "false", "\"false\"", "\"FALSE\""}) {
    auto got = WallabagBool(json::parse(text));
    ASSERT_TRUE(got) << text;
    EXPECT_FALSE(*got) << text;
  }
  struct Bad {
    const char* text;
    std::string error;
  };
  // The message quotes the raw JSON, not the decoded value, so the string "yes" appears with its
  // own quotes escaped inside the outer ones.
  const Bad bad[] = {{"2", R"(invalid wallabag boolean "2")"},
                     {"\"yes\"", R"(invalid wallabag boolean "\"yes\"")"},
                     {"[]", R"(invalid wallabag boolean "[]")"}};
  for (const Bad& b : bad) {
    auto got = WallabagBool(json::parse(b.text));
    ASSERT_FALSE(got) << b.text;
    EXPECT_EQ(got.error().text(), b.error);
  }
}

TEST(Wallabag, LooseTags) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  // Repeated tags are kept, in order. An empty label falls back to the name, while an object with
  // neither text and a null element add nothing.
  const Case cases[] = {
      {R"(["a", " b ", "", "a"])", {"a", "b", "a"}},
      {R"([{"id":1,"label":" Red ","slug":"red"}, {"label":"", "name":"blue"}])", {"Red", "blue"}},
      {R"([{"name":" green "}, {"id":2}, null])", {"green"}},
      {"null", {}},
      {"[]", {}},
  };
  for (const Case& c : cases) {
    auto got = WallabagTags(json::parse(c.text));
    ASSERT_TRUE(got) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // One element of the wrong type fails the whole list; the valid "a" in front of it is not
  // returned. A bare string in place of a list and a label that is a number fail as well.
  auto number = WallabagTags(json::parse(R"(["a", 5])"));
  ASSERT_FALSE(number);
  EXPECT_TRUE(number.error().text().starts_with("decode wallabag tag: ")) << number.error().text();
  EXPECT_FALSE(WallabagTags(json::parse(R"("a")")));
  EXPECT_FALSE(WallabagTags(json::parse(R"([{"label": 3}])")));
}

TEST(Wallabag, EntriesRequestsAndAnswerChecks) {
  // The handler holds this by reference, so assigning to it sets the next answer without starting
  // a new service.
  json answer = WallabagPage(0, 0, {});
  servicestub::Service fake("Bearer abc", [&](const ServerRequest&) { return servicestub::JSON(answer); });
  WallabagClient c = MustWallabag(fake.URL("/w"));
  auto first = c.Entries(CancelToken(), 1);
  ASSERT_TRUE(first) << first.error().text();
  // The answer said page 0, which is accepted as no page number, and the result carries the number
  // that was asked for.
  EXPECT_EQ(first->page, 1);
  // A nonzero time adds the "since" parameter. The parameters are in alphabetical order, so it
  // stands between perPage and sort.
  c.updatedAfter = 1714550400;
  ASSERT_TRUE(c.Entries(CancelToken(), 3));
  EXPECT_EQ(fake.Targets(), (std::vector<std::string>{
                                "/w/api/entries.json?detail=full&order=asc&page=1&perPage=100&sort=updated",
                                "/w/api/entries.json?detail=full&order=asc&page=3&perPage=100&since=1714550400&"
                                "sort=updated"}));

  struct Case {
    json answer;
    std::int64_t page;
    std::string error;
  };
  // A page number or page count that contradicts the request is an error: page 1 for page 2, or 2
  // pages in all when page 3 was asked for. In the last case the answer itself is fine and the
  // argument 0 is what fails.
  const Case cases[] = {
      {WallabagPage(1, 2, {}), 2, "wallabag returned page 1 while page 2 was requested"},
      {WallabagPage(3, 2, {}), 3, "wallabag returned invalid page count 2 for page 3"},
      {{{"page", 1}, {"_embedded", nullptr}}, 1, "wallabag response is missing _embedded"},
      {{{"page", 1}}, 1, "wallabag response is missing _embedded"},
      {WallabagPage(1, 1, {WallabagJSON(1, "https://a.test/")}), 0, "wallabag page must be positive"},
  };
  for (const Case& k : cases) {
    answer = k.answer;
    auto got = c.Entries(CancelToken(), k.page);
    ASSERT_FALSE(got) << k.error;
    EXPECT_EQ(got.error().text(), k.error);
  }
  // One bad field in one entry fails the whole page, and the message of the field reader follows
  // the response prefix.
  json flag = WallabagJSON(1, "https://a.test/");
  flag["is_archived"] = 2;
  answer = WallabagPage(1, 1, {flag});
  auto invalid = c.Entries(CancelToken(), 1);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), "decode wallabag response: invalid wallabag boolean \"2\"");
  json tags = WallabagJSON(1, "https://a.test/");
  tags["tags"] = {"a", 7};
  answer = WallabagPage(1, 1, {tags});
  auto tag = c.Entries(CancelToken(), 1);
  ASSERT_FALSE(tag);
  EXPECT_TRUE(tag.error().text().starts_with("decode wallabag response: decode wallabag tag: ")) << tag.error().text();
  c.pageSize = 0;
  EXPECT_EQ(c.Entries(CancelToken(), 1).error().text(), "wallabag page size must be positive");
}

TEST(Wallabag, ConvertsEntries) {
  WallabagEntry e;
  e.id = 9;
  // The blanks around the URL, title, domain name and authors are there to be trimmed.
  e.url = " https://example.test/a ";
  e.given_url = "https://example.test/a?utm=1";
  e.title = " Entry ";
  e.content = "<p>stored</p>";
  e.created_at = "2024-05-01T10:00:00+0200";
  e.is_starred = true;
  e.reading_time = 4;
  e.domain_name = " example.test ";
  e.tags = {"red", "red"};
  e.published_by = {" Ann ", "", "Bob"};
  auto got = WallabagDocument(nullptr, e);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->first.URL, "https://example.test/a");
  EXPECT_EQ(got->first.Title, "Entry");
  EXPECT_EQ(got->first.Text, "");
  // 10:00 at +0200 is 08:00 UTC on 2024-05-01, which is 1714550400. updated_at is empty in this
  // entry, so Updated takes the creation time.
  EXPECT_EQ(got->first.Added, 1714550400);
  EXPECT_EQ(got->first.Updated, 1714550400);
  // The whole map is compared, so an extra key fails too. The false flags are written out, while
  // empty fields such as language, uid and origin_url leave no key. The blank author is dropped,
  // but the repeated tag stays.
  EXPECT_EQ(json(*got->first.Metadata), (json{{"source", "wallabag"},
                                              {"wallabag_id", 9},
                                              {"wallabag_archived", false},
                                              {"wallabag_starred", true},
                                              {"wallabag_public", false},
                                              {"wallabag_reading_time", 4},
                                              {"wallabag_domain_name", "example.test"},
                                              {"wallabag_given_url", "https://example.test/a?utm=1"},
                                              {"wallabag_tags", {"red", "red"}},
                                              {"wallabag_authors", {"Ann", "Bob"}}}));
  EXPECT_EQ(got->second.URL, "https://example.test/a");
  EXPECT_EQ(got->second.HTML, "<p>stored</p>");
  EXPECT_EQ(got->second.PrefixText, "");
  EXPECT_EQ(got->second.SourceTitle, "Entry");
  // A download stays allowed for the case that the stored article yields nothing.
  EXPECT_FALSE(got->second.StoredOnly);

  // The two failures have to stay distinct: a blank URL gives the sentinel that the importer
  // counts as skipped, while a file URL gives another error, which it counts as an error.
  e.url = " ";
  EXPECT_TRUE(WallabagDocument(nullptr, e).error().Is(ErrWallabagNoURL));
  e.url = "file:///etc/hosts";
  auto local = WallabagDocument(nullptr, e);
  ASSERT_FALSE(local);
  EXPECT_FALSE(local.error().Is(ErrWallabagNoURL));
}

// Ids run from `from` to from + count - 1, and each gives its own URL.
std::vector<json> WallabagEntriesJSON(std::int64_t from, std::int64_t count) {
  std::vector<json> out;
  for (std::int64_t id = from; id < from + count; ++id) {
    out.push_back(WallabagJSON(id, "https://a.test/" + std::to_string(id)));
  }
  return out;
}

TEST(Wallabag, PagesEndByCountOrByAShortPage) {
  struct Case {
    std::int64_t pages;  // "pages" of every answer
    std::vector<std::int64_t> sizes;
    std::size_t requests;
  };
  // With a page count of 3 the run stops after page 3, although a fourth full page is on offer.
  // Without a count a full page has to be followed by another request, so 100, 100, 0 takes three
  // requests, while the short page in 100, 40 ends the run after two.
  const Case cases[] = {
      {3, {100, 100, 100, 100}, 3},
      {0, {100, 100, 0}, 3},
      {0, {100, 40}, 2},
  };
  for (const Case& k : cases) {
    servicestub::Service fake("Bearer abc", [&](const ServerRequest& r) -> ServerResponse {
      const std::int64_t page = std::stoll(Query(r.target, "page").value_or("1"));
      // Pages count from 1 and the vector from 0. A request past the planned sizes gets an empty
      // page, so a run that goes too far shows up in the request count.
      const std::int64_t size = page <= static_cast<std::int64_t>(k.sizes.size()) ? k.sizes[page - 1] : 0;
      // Starting the ids at page * 1000 keeps the URLs of different pages apart: page 1 has 1000
      // to 1099, page 2 has 2000 to 2099.
      return servicestub::JSON(WallabagPage(page, k.pages, WallabagEntriesJSON(page * 1000, size)));
    });
    importfake::FakeServer dest;
    const client::Client target = client::Client::New(dest.URL());
    WallabagClient c = MustWallabag(fake.URL("/"));
    ServiceImportOptions o;
    o.BatchSize = 100;
    // There is no fetcher here and the entries have no content, yet they count as imported.
    const ServiceImportResult r = ImportWallabag(CancelToken(), c, target, nullptr, nullptr, o);
    ASSERT_TRUE(r.err) << r.err.error().text();
    EXPECT_EQ(fake.Targets().size(), k.requests) << k.pages;
    std::int64_t want = 0;
    // The expected imports are the sizes of the pages requested: 300, 200 and 140 for the three
    // cases.
    for (std::size_t i = 0; i < k.requests; ++i) want += k.sizes[i];
    EXPECT_EQ(r.counts, (ImportCounts{want, 0, 0})) << k.pages;
  }
}

TEST(Wallabag, StoredContentIsTheWholeText) {
  // Four entries with four outcomes: stored article, blank content, blank URL and file URL. The
  // first two are imported, the third is skipped and the fourth is an error.
  servicestub::Service fake("Bearer abc", [](const ServerRequest&) {
    json local = WallabagJSON(3, "file:///etc/hosts");
    return servicestub::JSON(
        WallabagPage(1, 1, {WallabagJSON(1, "https://a.test/stored", servicestub::Article("Stored", "medlar")),
                            WallabagJSON(2, "https://a.test/blank", " "), WallabagJSON(4, " "), local}));
  });
  importfake::FakeServer dest;
  const client::Client target = client::Client::New(dest.URL());
  WallabagClient c = MustWallabag(fake.URL("/"));
  servicestub::Pages pages;
  pages.pages["https://a.test/blank"] = servicestub::Article("Downloaded", "quince");
  ServiceImportOptions o;
  const ServiceImportResult r = ImportWallabag(CancelToken(), c, target, nullptr, &pages, o);
  ASSERT_TRUE(r.err) << r.err.error().text();
  EXPECT_EQ(r.counts, (ImportCounts{2, 1, 1}));
  // The exact list shows that neither the stored entry nor the file URL reached the fetcher.
  EXPECT_EQ(pages.fetched, (std::vector<std::string>{"https://a.test/blank"}));
  const auto docs = dest.Batched();
  ASSERT_EQ(docs.size(), 2u);
  const std::string text = docs[0]["text"].get<std::string>();
  // The page's text alone: no title or record text in front of it.
  EXPECT_TRUE(text.find("The medlar grows") != std::string::npos) << text;
  EXPECT_EQ(text.find("Entry"), std::string::npos) << text;
  // With an empty prefix text no separator may be left in front of the article.
  EXPECT_FALSE(text.starts_with("\n")) << text;
  EXPECT_EQ(docs[0]["title"], "Entry 1");
  EXPECT_EQ(docs[0]["metadata"]["wallabag_starred"], true);
  EXPECT_EQ(docs[0]["label"], "wallabag");
  EXPECT_TRUE(docs[1]["text"].get<std::string>().find("quince") != std::string::npos) << docs[1];
}

}  // namespace
}  // namespace vesko::cmd
