// `search`: the result writer in process over a scripted search function,
// and the built program against a fake server on 127.0.0.1 (in a file, in a
// pipe-like redirect and on a tmux terminal).
#include "cmd/search_command.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "client/client.h"
#include "cmd/cli_run_test.h"
#include "platform/http/testing/server.h"

namespace vesko::cmd {
namespace {

using nlohmann::json;
using platform::http::testing::Reply;
using platform::http::testing::Server;
using platform::http::testing::ServerRequest;
using platform::http::testing::ServerResponse;

client::Document SearchTestDoc(int i) {
  client::Document d;
  d.URL = "http://x.test/" + std::to_string(i);
  d.Title = "Doc " + std::to_string(i);
  d.Domain = "x.test";
  d.Text = "text " + std::to_string(i);
  d.HTML = "<p>" + std::to_string(i) + "</p>";
  // A quarter is exact in binary, so its printed form is "0.25" without rounding.
  d.Score = 0.25;
  d.Added = 100;
  d.Updated = 200;
  d.Language = "en";
  d.Type = client::DocType::Local;
  d.UserID = static_cast<std::uint64_t>(i % 2);
  return d;
}

// A scripted search: pages of `page_size` over `total` documents, keyed by
// the index of the first document of the next page.
struct SearchTestPages {
  explicit SearchTestPages(int n, std::string hint = "") : total(n), suggestion(std::move(hint)) {}

  int total = 0;
  int page_size = 10;
  std::string suggestion;
  std::vector<std::string> page_keys;  // the key of each request

  // The function keeps a pointer to this object, so the object must outlive it; the requests it
  // serves are recorded in `page_keys` for the test to count.
  SearchFunc Func() {
    return [this](const client::SearchQuery& q) -> Result<client::SearchResults> {
      page_keys.push_back(q.PageKey);
      const int from = q.PageKey.empty() ? 0 : std::stoi(q.PageKey);
      client::SearchResults r;
      // With 25 documents and pages of 10 the requests give 0 to 9, 10 to 19 and 20 to 24.
      for (int i = from; i < std::min(total, from + page_size); ++i) r.Documents.push_back(SearchTestDoc(i));
      // No key is given once the last document is served: with 30 documents the page from 20 has
      // none, so an empty fourth page is never requested.
      if (from + page_size < total) r.PageKey = std::to_string(from + page_size);
      r.QuerySuggestion = suggestion;
      return r;
    };
  }
};

// Without `status` a failed write fails the test; with it the caller judges the result. The string
// stream is no terminal, so the notice for an empty search does not show up in this output.
std::string SearchTestWrite(std::string_view format, std::vector<std::string> fields, std::int64_t limit,
                            SearchTestPages& pages, Status* status = nullptr) {
  std::ostringstream out;
  client::SearchQuery q;
  q.Text = "kiwi";
  Status st = WriteSearchResults(out, format, fields, limit, pages.Func(), q);
  if (status != nullptr) {
    *status = st;
  } else {
    EXPECT_TRUE(st) << st.error().text();
  }
  return out.str();
}

TEST(SearchWriter, TextPagesAndLimits) {
  struct Case {
    std::int64_t limit;
    int total;
    std::size_t requests;
    int printed;
  };
  // Limit, documents, expected requests, expected results. Limit 10 must end on the full first
  // page with one request. Limits 0 and -3 both mean no limit, and 40 is more than the 25
  // documents, so these three read all three pages.
  const Case cases[] = {{5, 30, 1, 5}, {10, 30, 1, 10}, {0, 25, 3, 25}, {-3, 25, 3, 25}, {40, 25, 3, 25}};
  for (const Case& c : cases) {
    SearchTestPages pages(c.total);
    const std::string out = SearchTestWrite("text", {}, c.limit, pages);
    std::string want;
    for (int i = 0; i < c.printed; ++i)
      want += "Doc " + std::to_string(i) + "\nhttp://x.test/" + std::to_string(i) + "\n\n";
    EXPECT_EQ(out, want) << c.limit;
    EXPECT_EQ(pages.page_keys.size(), c.requests) << c.limit;
  }
}

TEST(SearchWriter, FieldsInText) {
  SearchTestPages pages(2);
  // One field gives one line per result, with no empty line between.
  EXPECT_EQ(SearchTestWrite("text", {"html"}, 0, pages), "<p>0</p>\n<p>1</p>\n");
  SearchTestPages more(2);
  // The repeated "id" is printed twice, and several fields bring an empty line after each result.
  // The type appears by name.
  EXPECT_EQ(SearchTestWrite("text", {"id", "type", "score", "user_id", "added", "id"}, 0, more),
            "http://x.test/0\nlocal\n0.25\n0\n100\nhttp://x.test/0\n\n"
            "1:http://x.test/1\nlocal\n0.25\n1\n100\n1:http://x.test/1\n\n");
}

TEST(SearchWriter, JSONAndCSV) {
  SearchTestPages pages(12);
  // Twelve documents span two pages, and parsing the output shows that they still form a single
  // array.
  const json all = json::parse(SearchTestWrite("json", {}, 0, pages));
  ASSERT_TRUE(all.is_array());
  ASSERT_EQ(all.size(), 12u);
  // Without chosen fields JSON holds the whole record, not just the eight default columns.
  EXPECT_EQ(all[0].size(), 14u);
  EXPECT_EQ(all[1]["id"], "1:http://x.test/1");
  EXPECT_EQ(all[1]["type"], 1);  // the number in JSON
  EXPECT_EQ(all[1]["user_id"], 1);
  EXPECT_EQ(all[11]["url"], "http://x.test/11");

  SearchTestPages lines(2);
  const std::string jsonl = SearchTestWrite("jsonl", {"url", "type"}, 0, lines);
  // The keys come out in alphabetical order although "url" was asked for first; the CSV case below
  // keeps the requested order. The type is a number here and a name there.
  EXPECT_EQ(jsonl, "{\"type\":1,\"url\":\"http://x.test/0\"}\n{\"type\":1,\"url\":\"http://x.test/1\"}\n");

  SearchTestPages csv(1);
  EXPECT_EQ(SearchTestWrite("csv", {"url", "type", "score"}, 0, csv), "url,type,score\nhttp://x.test/0,local,0.25\n");
  SearchTestPages csv_default(1);
  EXPECT_EQ(
      SearchTestWrite("csv", {}, 0, csv_default),
      "title,url,domain,score,added,updated,language,text\nDoc 0,http://x.test/0,x.test,0.25,100,200,en,text 0\n");

  // No results: the closed forms, and nothing at all as text off a terminal.
  for (const auto& [format, want] :
       std::vector<std::pair<std::string, std::string>>{{"json", "[]\n"},
                                                        {"csv", "title,url,domain,score,added,updated,language,text\n"},
                                                        {"text", ""},
                                                        {"jsonl", ""}}) {
    // The suggestion is set on purpose: it must not appear in any of these formats when the output
    // is not a terminal.
    SearchTestPages none(0, "kiwis");
    EXPECT_EQ(SearchTestWrite(format, {}, 0, none), want) << format;
  }
}

// First a search whose second page fails, then the notice by itself, called directly because the
// loop writes it only to a terminal.
TEST(SearchWriter, FailuresAndEmptyNotice) {
  std::ostringstream out;
  client::SearchQuery q;
  int calls = 0;
  const Status st = WriteSearchResults(
      out, "json", {}, 0,
      [&](const client::SearchQuery&) -> Result<client::SearchResults> {
        // The first call returns one document and a key, so the loop has to come back and meet the
        // error.
        if (calls++ == 0) {
          client::SearchResults r;
          r.Documents.push_back(SearchTestDoc(0));
          r.PageKey = "next";
          return r;
        }
        return Fail("server error (500)");
      },
      q);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "search failed: server error (500)");
  // The first result was written before the failure, and the array is left open, so a reader of
  // the output can tell that it is cut short.
  EXPECT_TRUE(out.str().starts_with("[\n{")) << out.str();
  EXPECT_FALSE(out.str().ends_with("]\n")) << out.str();

  struct Case {
    std::string text, suggestion, want;
  };
  // In order: no suggestion, one equal to the search after trimming, a real one, and a blank one.
  // The last also shows that quotes inside the search text are escaped.
  const Case cases[] = {
      {"zzz", "", "No results found for \"zzz\".\nTry fewer words or broader filters.\n"},
      {"zzz", "  zzz ", "No results found for \"zzz\".\nTry fewer words or broader filters.\n"},
      {"rust lang", "rust language", "No results found for \"rust lang\".\nDid you mean \"rust language\"?\n"},
      {"say \"hi\"", "   ", "No results found for \"say \\\"hi\\\"\".\nTry fewer words or broader filters.\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream notice;
    ASSERT_TRUE(WriteEmptySearchResults(notice, c.text, c.suggestion));
    EXPECT_EQ(notice.str(), c.want);
  }
}

TEST(SearchFlags, SortAndFields) {
  EXPECT_EQ(*SearchSortValue("relevance"), "");
  EXPECT_EQ(*SearchSortValue("visits"), "visits");
  // Names are matched exactly, so another case is refused, and so is an empty string.
  for (std::string_view bad : {"Date", "", "RELEVANCE", "size"}) {
    auto r = SearchSortValue(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(),
              "unknown sort order: " + std::string(bad) + " (valid values: relevance, date, domain, visits)");
  }
  EXPECT_EQ(*ParseSearchFields(" title , ,url,,title"), (std::vector<std::string>{"title", "url", "title"}));
  // Only blanks and commas: a success with no fields, not an error.
  EXPECT_TRUE(ParseSearchFields(" , ")->empty());
  // Parsing stops at the first unknown name, so "foo" is reported and "bar" is not.
  auto bad = ParseSearchFields("url,foo,bar");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "unknown field: foo (valid fields: id, url, title, domain, score, added, updated, language, type, text, "
            "favicon, favicon_key, user_id, html)");
}

// The fake server: every GET /search answers from `pages` by page key.
class SearchFakeServer {
 public:
  // Pages like SearchTestPages but over HTTP: the page key is the index of the first document, and
  // a key is sent only while documents remain. Another path than /search gets a 404.
  explicit SearchFakeServer(int total, int page_size = 10, std::string suggestion = "")
      : server_([this, total, page_size, suggestion](const ServerRequest& r) -> ServerResponse {
          if (r.Path() != "/search") return Reply(404, "text/plain", "no");
          const json q = testcli::SearchQueryOf(r.target);
          const std::string key = q.value("page_key", "");
          const int from = key.empty() ? 0 : std::stoi(key);
          const int to = std::min(total, from + page_size);
          json page = json::parse(testcli::SearchPage(from, to, to < total ? std::to_string(to) : ""));
          page["query_suggestion"] = suggestion;
          return Reply(200, "application/json", page.dump());
        }) {}

  std::string URL() const { return server_.URL(""); }
  // Holds the requests of the server's whole life, so a test that runs the program several times
  // sees the counts add up.
  std::vector<json> Queries() const {
    std::vector<json> out;
    for (const ServerRequest& r : server_.Requests()) out.push_back(testcli::SearchQueryOf(r.target));
    return out;
  }

 private:
  Server server_;
};

TEST(SearchCommand, RequestsAndOutput) {
  testcli::Sandbox box;
  SearchFakeServer srv(25);

  // Two terms are given to check that they arrive as one text joined by a blank. The limit of 5
  // lies within the first page of 10, hence the single request expected below.
  const testcli::Outcome limited = box.Run({"-u", srv.URL(), "search", "--limit", "5", "kiwi", "fruit"});
  ASSERT_EQ(limited.status, 0) << limited.err;
  EXPECT_TRUE(limited.out.starts_with("Doc 0\nhttp://x.test/0\n\nDoc 1\n")) << limited.out;
  EXPECT_TRUE(limited.out.ends_with("Doc 4\nhttp://x.test/4\n\n")) << limited.out;
  std::vector<json> queries = srv.Queries();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0]["text"], "kiwi fruit");
  EXPECT_EQ(queries[0]["sort"], "");
  // The default text layout prints neither page text nor HTML, so neither is requested.
  EXPECT_EQ(queries[0]["include_text"], false);
  EXPECT_EQ(queries[0]["include_html"], false);

  const testcli::Outcome fields = box.Run({"-u", srv.URL(), "search", "--sort", "date", "-F", " title , ,url", "kiwi"});
  ASSERT_EQ(fields.status, 0) << fields.err;
  EXPECT_TRUE(fields.out.starts_with("Doc 0\nhttp://x.test/0\n\nDoc 1\nhttp://x.test/1\n\n")) << fields.out;
  queries = srv.Queries();
  // One request from the limited run before, plus three for 25 documents in pages of 10. Index 1
  // is therefore the first page of this run and index 3 the last, with the key "20".
  ASSERT_EQ(queries.size(), 4u);  // three pages
  EXPECT_EQ(queries[1]["sort"], "date");
  EXPECT_EQ(queries[1]["include_text"], false);
  EXPECT_EQ(queries[3]["page_key"], "20");

  const testcli::Outcome html = box.Run({"-u", srv.URL(), "search", "--fields", "html", "--limit", "2", "kiwi"});
  ASSERT_EQ(html.status, 0) << html.err;
  EXPECT_EQ(html.out, "\n\n");  // the fake documents have no HTML: one line each, no empty line between
  queries = srv.Queries();
  // Asking for the html field alone turns on the HTML and leaves the page text off.
  EXPECT_EQ(queries.back()["include_html"], true);
  EXPECT_EQ(queries.back()["include_text"], false);

  const testcli::Outcome js = box.Run({"-u", srv.URL(), "search", "-f", "json", "-L", "3", "kiwi"});
  ASSERT_EQ(js.status, 0) << js.err;
  const json arr = json::parse(js.out);
  ASSERT_EQ(arr.size(), 3u);
  EXPECT_EQ(arr[0].size(), 14u);
  // JSON without --fields prints the text field, so the text has to be requested, unlike in the
  // first run.
  EXPECT_EQ(srv.Queries().back()["include_text"], true);
}

// Sort order, fields and format are all checked before the first search, so the server must have
// seen nothing by the end.
TEST(SearchCommand, RefusedBeforeAnyRequest) {
  testcli::Sandbox box;
  SearchFakeServer srv(3);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--sort", "Date", "rust"}, "Error: unknown sort order: Date (valid values: relevance, date, domain, visits)\n"},
      {{"--fields", "url,foo", "rust"},
       "Error: unknown field: foo (valid fields: id, url, title, domain, score, added, updated, language, type, "
       "text, favicon, favicon_key, user_id, html)\n"},
      {{"--format", "xml", "rust"}, "Error: invalid --format \"xml\": expected text, json, jsonl, or csv\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-u", srv.URL(), "search"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const testcli::Outcome o = box.Run(args);
    EXPECT_EQ(o.status, 1);
    // Only the start of the error output is compared; what follows the message is left open.
    EXPECT_TRUE(o.err.starts_with(c.error)) << o.err;
    EXPECT_TRUE(o.out.empty()) << o.out;
  }
  EXPECT_TRUE(srv.Queries().empty());
}

TEST(SearchCommand, FailureAndEmptyResults) {
  testcli::Sandbox box;
  // Answers each request with a failure, so the very first page fails.
  Server failing([](const ServerRequest&) { return Reply(500, "text/plain", "index closed"); });
  const testcli::Outcome failed = box.Run({"-u", failing.URL(""), "search", "kiwi"});
  EXPECT_EQ(failed.status, 1);
  // The message shows the layers: the program's "Error: ", the writer's "search failed: ", then
  // the client's text with status and body.
  EXPECT_TRUE(failed.err.starts_with("Error: search failed: server error (500): index closed\n")) << failed.err;

  // Into a file: nothing, in every text case.
  SearchFakeServer none(0, 10, "zzzz");
  // A search that finds nothing is a success. The server does send a suggestion, yet output that
  // is not a terminal stays empty.
  const testcli::Outcome quiet = box.Run({"-u", none.URL(), "search", "zzz"});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");

  // On a terminal: the notice, with the suggestion when there is one.
  {
    testcli::TerminalRun tty(box, {"-u", none.URL(), "search", "zzz"});
    EXPECT_EQ(tty.status(), "[exit 0]\n");
    // The raw output is compared here, and the terminal turns each line feed into "\r\n".
    EXPECT_TRUE(testcli::Has(tty.Output(), "No results found for \"zzz\".\r\nDid you mean \"zzzz\"?\r\n"))
        << tty.Output();
  }
  // Without a suggestion the notice falls back to the general advice.
  SearchFakeServer plain(0);
  {
    testcli::TerminalRun tty(box, {"-u", plain.URL(), "search", "zzz"});
    EXPECT_EQ(tty.status(), "[exit 0]\n");
    // Compared with the rendered screen instead of the raw output, so the lines end in a plain
    // "\n".
    EXPECT_TRUE(testcli::Has(tty.Screen(), "No results found for \"zzz\".\nTry fewer words or broader filters."))
        << tty.Screen();
  }
}

}  // namespace
}  // namespace vesko::cmd
