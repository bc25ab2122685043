// `vesko import raindrop` on its main roads: a CSV export on standard input
// or in a file and the Raindrop.io API as a small server on 127.0.0.1, the
// bookmarked pages on another, a real `vesko listen` as the destination whose
// search finds what went in.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/cli_run_test.h"
#include "cmd/import/env_test.h"
#include "cmd/import/service/raindrop_fake_test.h"
#include "cmd/import/road_server_test.h"
#include "platform/httpd/testing/raw_client.h"

namespace vesko::cmd {
namespace {

using raindropfake::Collection;
using raindropfake::FakeRaindrop;
using raindropfake::Item;

// Exports the server's whole index to a file in the sandbox and reads it back as documents keyed
// by address. A failing export is recorded but does not stop the test here, because ASSERT cannot
// be used in a function that returns a value.
std::map<std::string, nlohmann::json> RaindropExported(testcli::Sandbox& box, const std::string& server) {
  const testcli::Outcome o = box.Run({"-u", server, "export", "out.json"});
  EXPECT_EQ(o.status, 0) << o.err;
  return ImportRoadDocs(testcli::ReadAll(box.work() / "out.json"));
}

// The body of the server's JSON search for `q`.
std::string RaindropSearch(const std::string& address, const std::string& q) {
  // The query goes into the target as it is, without percent-encoding, so pass plain words only.
  auto r = platform::httpd::testing::Do(address, "GET", "/search?format=json&q=" + q, {"Origin: vesko://"});
  EXPECT_TRUE(r) << r.error().text();
  // The expectation above does not leave the function, so this return is what keeps a failed
  // request from being dereferenced below.
  if (!r) return {};
  EXPECT_EQ(r->status, 200) << r->body;
  return r->body;
}

// Goes from a mixed file on standard input, through a file that breaks halfway, to command lines
// that are refused. The first two parts share one server, so the second export still holds the
// documents of the first.
TEST(RaindropRoad, CSVFromStandardInputAndFile) {
  ImportRoadServer server;
  ASSERT_TRUE(server.up());
  importenv::Site site;
  testcli::Sandbox box;
  // One record for each outcome. The byte-order mark and the padded, upper-case " URL " must still
  // give a "url" column. The pears and quinces rows are imported, ",Too,few" has three fields
  // against the header's five and is an error, and the row without an address is skipped.
  const std::string csv = "\xEF\xBB\xBF URL ,Title,Note,Tags,Folder\r\n" + site.URL("/r/1.html") +
                          ",Pears,A note on pears,\"fruit, trees\",Garden/Orchard\r\n" + site.URL("/r/2.html") +
                          ",Too,few\r\n" + ",No address,,,\r\n" + site.URL("/r/3.html") + ",Quinces,,,\r\n";
  // Errors in single records do not stop the run: the good rows are stored and the summary is
  // printed, but the exit status is 2, apart from the 1 used below for a run that failed.
  const testcli::Outcome first = box.Run({"-u", server.URL(), "import", "raindrop", "--input", "-"}, csv);
  EXPECT_EQ(first.status, 2) << first.err;
  EXPECT_EQ(first.out, "\xE2\x9C\x93 Imported 2 document(s) (1 skipped) (1 errors)\n");
  EXPECT_TRUE(testcli::Has(first.err, "Skipping Raindrop CSV record with an incorrect number of fields")) << first.err;
  EXPECT_TRUE(testcli::Has(first.err, "processing finished with 1 error(s)")) << first.err;

  auto docs = RaindropExported(box, server.URL());
  ASSERT_EQ(docs.size(), 2u);
  const nlohmann::json& pears = docs.at(site.URL("/r/1.html"));
  EXPECT_EQ(pears["title"], "Pears");
  EXPECT_EQ(pears["label"], "raindrop");
  EXPECT_EQ(pears["metadata"]["raindrop_folder"], "Garden/Orchard");
  EXPECT_EQ(pears["metadata"]["raindrop_tags"], (nlohmann::json{"fruit", "trees"}));
  // The note comes first, then a blank line, then the text downloaded from the bookmarked page.
  EXPECT_TRUE(pears["text"].get<std::string>().starts_with("A note on pears\n\n")) << pears["text"];
  EXPECT_TRUE(testcli::Has(pears["text"].get<std::string>(), "Notes on medlars, quinces")) << pears["text"];
  // The quinces row has no note, so its match can only come from the downloaded page.
  const std::string found = RaindropSearch(server.address(), "medlars");
  EXPECT_TRUE(testcli::Has(found, site.URL("/r/1.html"))) << found;
  EXPECT_TRUE(testcli::Has(found, site.URL("/r/3.html"))) << found;

  // A broken quote ends the run after what was read went in.
  box.Write("work/broken.csv", "url,title\n" + site.URL("/r/4.html") + ",Four\n" +
                                                    site.URL("/r/\"5.html") + ",Five\n" + site.URL("/r/6.html") +
                                                    ",Six\n");
  // The header counts as record 1, so the stray quote in the third line is reported as record 3.
  // The "Four" row was read before it and is stored; the "Six" row after it is never reached. The
  // summary of a failed run has no check mark.
  const testcli::Outcome broken = box.Run({"-u", server.URL(), "import", "raindrop", "--input", "broken.csv"});
  EXPECT_EQ(broken.status, 1) << broken.err;
  EXPECT_EQ(broken.out, "Imported 1 document(s)\n");
  EXPECT_TRUE(testcli::Has(broken.err, "import from Raindrop CSV failed: read CSV record 3: parse error on line 3"))
      << broken.err;
  docs = RaindropExported(box, server.URL());
  EXPECT_TRUE(docs.count(site.URL("/r/4.html")));
  EXPECT_FALSE(docs.count(site.URL("/r/6.html")));

  // Refusals before anything is read or sent.
  box.Write("work/twice.csv", "url,title,Url\n");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string error;
  };
  // In the fourth row the VESKO variable is set but empty while the MARVIK one has a value, and
  // the token still counts as missing. "url" and "Url" clash because column names are compared
  // without regard to case.
  const Case cases[] = {
      {{"--input", ""}, {}, "--input requires a CSV file path or - for stdin"},
      {{"--input", "  "}, {}, "--input requires a CSV file path or - for stdin"},
      {{}, {}, "missing Raindrop API token; set VESKO_IMPORT_RAINDROP_TOKEN or use --api-token"},
      {{},
       {{"VESKO_IMPORT_RAINDROP_TOKEN", ""}, {"MARVIK_IMPORT_RAINDROP_TOKEN", "legacy"}},
       "missing Raindrop API token; set VESKO_IMPORT_RAINDROP_TOKEN or use --api-token"},
      {{"--input", "twice.csv"}, {}, "import from Raindrop CSV failed: duplicate CSV column \"url\""},
      {{"--input", "missing.csv"}, {}, "import from Raindrop CSV failed: open Raindrop CSV: open missing.csv: "},
      {{"--input", "twice.csv", "--api-token", "x"}, {}, "flags --input and --api-token cannot be used together"},
      {{"extra"}, {}, "accepts 0 arg(s), received 1"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-u", server.URL(), "import", "raindrop"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const testcli::Outcome o = box.Run(args, {}, c.env);
    EXPECT_EQ(o.status, 1) << c.error << ": " << o.err;
    EXPECT_TRUE(testcli::Has(o.err, c.error)) << c.error << ": " << o.err;
    // The parser's refusals show the usage, the command's own do not.
    EXPECT_EQ(testcli::Has(o.err, "Usage:"), c.args.size() >= 3 || c.args == std::vector<std::string>{"extra"})
        << o.err;
  }
}

// The bookmarks are listed newest first and must go in oldest first. The folder names, the token
// and the time limit on requests all take the same way as in a real run, with the wait between
// requests a real one of a second.
TEST(RaindropAPIRoad, ImportsFoldersInUpdateOrderAndWaitsOutRateLimits) {
  ImportRoadServer sink_;
  ASSERT_TRUE(sink_.up());
  importenv::Site site_;
  FakeRaindrop fake;
  fake.SetCollections({Collection(10, "Garden")}, {Collection(11, "Orchard", 10)});
  std::vector<nlohmann::json> page;
  // Bookmark 1 is dated 4 May, 2 is dated 3 May and 3 is dated 2 May, so import order is the
  // reverse of list order. Bookmarks 1 and 2 lie in collection 11, below "Garden"; bookmark 3 has
  // collection -1, which becomes "Unsorted".
  for (int i = 1; i <= 3; ++i) {
    page.push_back(Item(i, site_.URL("/api/" + std::to_string(i) + ".html"), i == 3 ? -1 : 11,
                        "2024-05-0" + std::to_string(5 - i) + "T00:00:00.000Z"));
  }
  page[0]["tags"] = {" a", "a", "", "b"};
  page[1]["created"] = "1714000000";
  fake.SetPages({page});
  // Counts requests for bookmarks, refused ones included. The first gets the 429 and its repeat
  // gets the page, so the count ends at 2; a third request would show that another page was asked
  // for.
  int limited = 0;
  fake.SetHook([&](const raindropfake::ServerRequest& r) -> std::optional<raindropfake::ServerResponse> {
    if (r.Path() == "/rest/v1/raindrops/0" && limited++ == 0) {
      raindropfake::ServerResponse busy = raindropfake::Reply(429, "application/json", R"({"result":false})");
      busy.headers.emplace_back("Retry-After", "1");
      return busy;
    }
    return std::nullopt;
  });
  testcli::Sandbox box;
  // The token is padded with blanks, while the fake accepts only the exact "Bearer rain-token", so
  // the run succeeds only if the command trims it.
  const testcli::Outcome run =
      box.Run({"-u", sink_.URL(), "import", "raindrop", "--batch-size", "1"}, {},
              {{"VESKO_IMPORT_RAINDROP_TOKEN", " rain-token "}, {kRaindropAPIBaseOverride, fake.Base()}});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "\xE2\x9C\x93 Imported 3 document(s)\n");
  EXPECT_EQ(limited, 2);

  // The server holds them, found by search, in the order they were sent.
  const std::string found = RaindropSearch(sink_.address(), "medlars");
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(testcli::Has(found, site_.URL("/api/" + std::to_string(i) + ".html")));
  const auto docs = RaindropExported(box, sink_.URL());
  ASSERT_EQ(docs.size(), 3u);
  const nlohmann::json& one = docs.at(site_.URL("/api/1.html"));
  EXPECT_EQ(one["metadata"]["raindrop_folder"], "Garden/Orchard");
  EXPECT_EQ(one["metadata"]["raindrop_tags"], (nlohmann::json{"a", "b"}));
  EXPECT_EQ(one["metadata"]["raindrop_import"], "api");
  EXPECT_EQ(docs.at(site_.URL("/api/3.html"))["metadata"]["raindrop_folder"], "Unsorted");
  // The creation time was given as a string of digits and has to be read as Unix seconds.
  EXPECT_EQ(docs.at(site_.URL("/api/2.html"))["added"], 1714000000);
  // The exported documents are looked up by address and say nothing about order, so the order is
  // taken from the page server's own record of requests, limited to the bookmarked pages.
  std::vector<std::string> fetched;
  for (const std::string& p : site_.Paths()) {
    if (p.starts_with("/api/")) fetched.push_back(p);
  }
  EXPECT_EQ(fetched, (std::vector<std::string>{"/api/3.html", "/api/2.html", "/api/1.html"}));
}

}  // namespace
}  // namespace vesko::cmd
