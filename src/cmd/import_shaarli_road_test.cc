// `vesko import shaarli` on its main roads: a Shaarli instance as a small
// server on 127.0.0.1 that checks the signed token of every request and
// looks for the secret in each, the linked pages on another, a real
// `vesko listen` as the destination, the built program in between.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/cli_run_test.h"
#include "cmd/import_env_test.h"
#include "cmd/import_road_server_test.h"
#include "cmd/import_shaarli_fake_test.h"
#include "platform/httpd/testing/raw_client.h"

namespace vesko::cmd {
namespace {

using shaarlifake::Event;
using shaarlifake::FakeShaarli;
using shaarlifake::Link;

// The fake and the program's environment share this value. It must be text that would not turn up
// in the log by chance, because the test searches the debug output for it.
constexpr char kShaarliRoadSecret[] = "5ecret-Of-the-Shaarli";

// The API requests among the fake's (pages and favicons are asked for too).
std::vector<std::string> ShaarliAPITargets(const FakeShaarli& fake) {
  std::vector<std::string> out;
  for (const std::string& t : fake.Targets()) {
    if (t.find("/api/v1/") != std::string::npos) out.push_back(t);
  }
  return out;
}

// Keyed by document URL. A failed export is reported but does not end the test, so callers check
// the size before they look up a key.
std::map<std::string, nlohmann::json> ShaarliExported(testcli::Sandbox& box, const std::string& server) {
  const testcli::Outcome o = box.Run({"-u", server, "export", "out.json"});
  EXPECT_EQ(o.status, 0) << o.err;
  return ImportRoadDocs(testcli::ReadAll(box.work() / "out.json"));
}

// The runs build on each other: the second needs the import left by the first on the same server,
// and the last two show a wrong and an absent secret.
TEST(ShaarliRoad, LinksAndNotesThenTheHistory) {
  ImportRoadServer server;
  ASSERT_TRUE(server.up());
  importenv::Site site;
  FakeShaarli fake(kShaarliRoadSecret, "/links");
  std::vector<nlohmann::json> links;
  for (int i = 1; i <= 3; ++i) links.push_back(Link(i, site.URL("/s/" + std::to_string(i) + ".html"), "About pears"));
  // Two forms of a note: one with its "?n4" address, one with no address at all, which must get
  // "?n5" from its short name.
  links.push_back(Link(4, "?n4", "A note about damsons", "n4"));
  links.push_back(Link(5, "", "Another note about sloes", "n5"));
  // This path belongs to the host's root, so the expected address is the fake's origin plus
  // "/s/6.html", without "/links".
  links.push_back(Link(6, "/s/6.html", "A bare path"));
  // The leading space must be trimmed, and the duplicate this creates is kept: both tags are
  // expected back as "x".
  links[0]["tags"] = {" x", "x"};
  fake.SetLinks(links);
  testcli::Sandbox box;
  const std::map<std::string, std::string> env = {{"VESKO_IMPORT_SHAARLI_SECRET", kShaarliRoadSecret}};

  // Debug level makes the program log more, which gives the search for the secret below more to
  // cover.
  const testcli::Outcome first =
      box.Run({"-u", server.URL(), "import", "shaarli", fake.URL("/"), "--log-level", "debug"}, {}, env);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "\xE2\x9C\x93 Imported 6 document(s)\n");
  // Six links fit within the limit of 100, so exactly one request is expected and no second page
  // is asked for.
  EXPECT_EQ(ShaarliAPITargets(fake), (std::vector<std::string>{"/links/api/v1/links?limit=100&offset=0&visibility=all"}));
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(fake.Problems().empty()) << fake.Problems().front();
  EXPECT_FALSE(testcli::Has(first.err, kShaarliRoadSecret));
  // Notes are not downloaded; links are, the bare path at the instance.
  std::vector<std::string> pages;
  for (const std::string& p : site.Paths()) {
    if (p.starts_with("/s/")) pages.push_back(p);
  }
  EXPECT_EQ(pages, (std::vector<std::string>{"/s/1.html", "/s/2.html", "/s/3.html"}));

  const auto docs = ShaarliExported(box, server.URL());
  ASSERT_EQ(docs.size(), 6u);
  const nlohmann::json& one = docs.at(site.URL("/s/1.html"));
  EXPECT_EQ(one["label"], "shaarli");
  EXPECT_EQ(one["metadata"]["shaarli_tags"], (nlohmann::json{"x", "x"}));
  EXPECT_EQ(one["metadata"]["shaarli_note"], false);
  EXPECT_TRUE(testcli::Has(one["text"].get<std::string>(), "Notes on medlars, quinces")) << one["text"];
  // The map is sorted by URL, which puts "?n4" before "?n5" whatever order they were imported in.
  std::vector<std::string> notes;
  for (const auto& [url, d] : docs) {
    if (d["metadata"]["shaarli_note"] == true) notes.push_back(url + " " + d["text"].get<std::string>());
  }
  EXPECT_EQ(notes, (std::vector<std::string>{fake.URL("/") + "?n4 A note about damsons",
                                             fake.URL("/") + "?n5 Another note about sloes"}));
  EXPECT_TRUE(docs.count(fake.Origin() + "/s/6.html")) << docs.size();
  auto found = platform::httpd::testing::Do(server.address(), "GET", "/search?format=json&q=damsons",
                                            {"Origin: vesko://"});
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_TRUE(testcli::Has(found->body, "?n4")) << found->body;

  // The next run walks the history since the newest import: a link created,
  // updated and deleted is not fetched, one created twice once.
  fake.SetHistory({Event("CREATED", 7), Event("UPDATED", 7), Event("DELETED", 7), Event("created", 2),
                   Event("CREATED", 2)});
  // The fake's list keeps growing across runs, so this count marks where the second run's requests
  // begin.
  const std::size_t before = ShaarliAPITargets(fake).size();
  const testcli::Outcome second = box.Run({"-u", server.URL(), "import", "shaarli", fake.URL("/")}, {}, env);
  ASSERT_EQ(second.status, 0) << second.err;
  // Link 2 was stored by the first run already, yet its new event makes it count as imported
  // again.
  EXPECT_EQ(second.out, "\xE2\x9C\x93 Imported 1 document(s)\n");
  const auto targets = ShaarliAPITargets(fake);
  // One request for the history and one for link 2: its two events, one in lower case, lead to a
  // single fetch, and link 7 to none.
  ASSERT_EQ(targets.size(), before + 2);
  EXPECT_TRUE(targets[before].starts_with("/links/api/v1/history?limit=100&offset=0&since=2024-05-02T08%3A00%3A00Z"))
      << targets[before];
  EXPECT_EQ(targets[before + 1], "/links/api/v1/links/2");
  EXPECT_TRUE(fake.Problems().empty()) << fake.Problems().front();

  const testcli::Outcome denied =
      box.Run({"-u", server.URL(), "import", "shaarli", fake.URL("/")}, {}, {{"VESKO_IMPORT_SHAARLI_SECRET", "wrong"}});
  EXPECT_EQ(denied.status, 1);
  EXPECT_TRUE(testcli::Has(denied.err, "import from Shaarli failed: shaarli authentication failed with status 401; "
                                       "check VESKO_IMPORT_SHAARLI_SECRET or --api-token"))
      << denied.err;
  // The environment is given anew for each run, so an empty one leaves the program without a
  // secret, and it must name both ways to set it.
  const testcli::Outcome missing = box.Run({"-u", server.URL(), "import", "shaarli", fake.URL("/")}, {}, {});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(
      testcli::Has(missing.err, "missing Shaarli API secret; set VESKO_IMPORT_SHAARLI_SECRET or use --api-token"))
      << missing.err;
}

}  // namespace
}  // namespace vesko::cmd
