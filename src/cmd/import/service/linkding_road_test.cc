// `vesko import linkding` on its main roads: a Linkding instance and the
// bookmarked pages as small servers on 127.0.0.1, a real `vesko listen` as
// the destination, the built program in between.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/rfc3339.h"
#include "cmd/cli_run_test.h"
#include "cmd/import/env_test.h"
#include "cmd/import/service/linkding_fake_test.h"
#include "cmd/import/road_server_test.h"
#include "platform/http/testing/server.h"
#include "platform/httpd/testing/raw_client.h"

namespace vesko::cmd {
namespace {

using linkdingfake::Bookmark;
using linkdingfake::FakeLinkding;
using linkdingfake::QueryValue;
using linkdingfake::Reply;
using linkdingfake::ServerRequest;
using linkdingfake::ServerResponse;

// The id makes each text unique, so a document can be matched to its own bookmark.
std::string Description(int id) { return "Bookmark " + std::to_string(id) + " about orchards"; }

// Both ends are included: 1 to 250 gives 250 bookmarks, each linking to its own page on `site`.
std::vector<nlohmann::json> Bookmarks(const importenv::Site& site, int from, int to) {
  std::vector<nlohmann::json> out;
  for (int id = from; id <= to; ++id) {
    out.push_back(Bookmark(id, site.URL("/p/" + std::to_string(id) + ".html"), Description(id)));
  }
  return out;
}

std::map<std::string, nlohmann::json> Exported(testcli::Sandbox& box, const std::string& server) {
  const testcli::Outcome o = box.Run({"-u", server, "export", "out.json"});
  // EXPECT rather than ASSERT, since a function that returns a value can't use the latter.
  EXPECT_EQ(o.status, 0) << o.err;
  return ImportRoadDocs(testcli::ReadAll(box.work() / "out.json"));
}

// The modified_since of a listing request as Unix seconds, or -1.
std::int64_t ModifiedSince(const std::string& target) {
  const auto raw = QueryValue(target, "modified_since");
  // A request without the filter asks for everything, so -1 also passes the checks below that a
  // run starts no later than a given time.
  if (!raw) return -1;
  // The value may be percent-encoded in the request target, so it is decoded before it is parsed.
  const std::string text = testcli::QueryUnescape(*raw);
  EXPECT_TRUE(text.ends_with("Z")) << text;
  auto t = ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t ? std::chrono::floor<std::chrono::seconds>(t->time).time_since_epoch().count() : -1;
}

// Three runs against one destination: a full import, a run that ends with an error, and a run
// after it. The requests recorded by the fake show what each one asked for.
TEST(LinkdingRoad, ImportsBothListsThenOnlyWhatChanged) {
  ImportRoadServer server;
  ASSERT_TRUE(server.up());
  importenv::Site site;
  FakeLinkding fake("/sub");
  fake.SetList(false, Bookmarks(site, 1, 250));
  fake.SetList(true, Bookmarks(site, 241, 490));  // 241 to 250 are in both
  testcli::Sandbox box;
  const std::map<std::string, std::string> env = {{"VESKO_IMPORT_LINKDING_TOKEN", "abc"}};
  // Blanks and surplus slashes around the instance URL must not matter: the requests below have a
  // single slash after "/sub", and the state file is keyed by `base`, which has none at its end.
  const std::string instance = " " + fake.URL("///") + " ";
  const std::string base = fake.URL("");

  const testcli::Outcome first =
      box.Run({"-u", server.URL(), "import", "linkding", instance, "--batch-size", "50"}, {}, env);
  ASSERT_EQ(first.status, 0) << first.err;
  // 250 and 250 bookmarks with ten in common make 490.
  EXPECT_EQ(first.out, "\xE2\x9C\x93 Imported 490 document(s)\n");
  // Three pages per list and no fourth, as the page at 200 has no "next". The limit stays at 100
  // although the batch size is 50, and no modified_since is sent on a first run.
  EXPECT_EQ(fake.Targets(), (std::vector<std::string>{
                                "/sub/api/bookmarks/?limit=100&offset=0", "/sub/api/bookmarks/?limit=100&offset=100",
                                "/sub/api/bookmarks/?limit=100&offset=200",
                                "/sub/api/bookmarks/archived/?limit=100&offset=0",
                                "/sub/api/bookmarks/archived/?limit=100&offset=100",
                                "/sub/api/bookmarks/archived/?limit=100&offset=200"}));
  for (const ServerRequest& r : fake.Requests()) EXPECT_EQ(r.Header("Authorization"), "Token abc");

  const auto docs = Exported(box, server.URL());
  ASSERT_EQ(docs.size(), 490u);
  for (int id = 1; id <= 490; ++id) {
    const std::string url = site.URL("/p/" + std::to_string(id) + ".html");
    ASSERT_TRUE(docs.count(url)) << url;
    const nlohmann::json& d = docs.at(url);
    EXPECT_EQ(d["label"], "linkding") << url;
    EXPECT_EQ(d["metadata"]["source"], "linkding") << url;
    EXPECT_EQ(d["metadata"]["linkding_id"], id) << url;
    // The ten bookmarks in both lists count as not archived, because the ordinary list is read
    // first and its copy is the one kept.
    EXPECT_EQ(d["metadata"]["linkding_archived"], id > 250) << url;
    const std::string text = d["text"].get<std::string>();
    // The bookmark's own text comes first, then a blank line, then the text of the downloaded
    // page.
    const std::string prefix = Description(id) + "\n\n";
    ASSERT_TRUE(text.starts_with(prefix)) << text;
    EXPECT_TRUE(testcli::Has(text.substr(prefix.size()), "Notes on medlars, quinces")) << text;
  }
  const auto state = nlohmann::json::parse(testcli::ReadAll(box.dir() / "data" / "service_imports.json"));
  ASSERT_TRUE(state["linkding"][base].is_number_integer()) << state;
  // The mark left by the clean run, against which the starts of both later runs are measured.
  const std::int64_t clean = state["linkding"][base].get<std::int64_t>();

  // The next run asks only for what changed. The server refuses one of its
  // bookmarks (a skip rule) and a new one is dated far ahead; the run does
  // not count as clean.
  auto rules = platform::httpd::testing::Do(server.address(), "POST", "/api/rules",
                                            {"Content-Type: application/x-www-form-urlencoded", "Origin: vesko://"},
                                            "skip=%2Fp%2F500%5C.html&priority=&versioning=");
  // Checked before the run, since without the rule bookmark 500 would be stored and the error
  // expected below would not occur.
  ASSERT_TRUE(rules) << rules.error().text();
  ASSERT_LT(rules->status, 300) << rules->body;
  std::vector<nlohmann::json> changed = Bookmarks(site, 500, 501);
  // Once stored, this is the newest update on the server, far later than any run. A start taken
  // from it alone would leave out everything that changes before 2035.
  changed[1]["date_modified"] = "2035-01-01T00:00:00Z";
  fake.SetList(false, changed);
  fake.SetList(true, {});
  // The fake records across runs, so this count is the index of the next run's first request.
  const std::size_t before = fake.Targets().size();
  const testcli::Outcome second = box.Run({"-u", server.URL(), "import", "linkding", instance}, {}, env);
  // Status 2 means the run got to its end with errors on single bookmarks; a run that breaks off
  // gives 1, as the tests further down show.
  EXPECT_EQ(second.status, 2) << second.err;
  EXPECT_EQ(second.out, "\xE2\x9C\x93 Imported 1 document(s) (1 errors)\n");
  EXPECT_TRUE(testcli::Has(second.err, "processing finished with 1 error(s)")) << second.err;
  auto targets = fake.Targets();
  // One request per list: two bookmarks fit on one page, and the empty archived list still has to
  // be asked.
  ASSERT_EQ(targets.size(), before + 2);
  const std::int64_t since = ModifiedSince(targets[before]);
  EXPECT_GT(since, 0) << targets[before];
  // Starting later than the mark could miss a bookmark changed while the first run was under way.
  EXPECT_LE(since, clean);
  // Both lists must be read from the same start, or changes in one of them could be lost.
  EXPECT_EQ(ModifiedSince(targets[before + 1]), since);

  // A failed run leaves the mark: the run after it starts no later than the
  // last clean one.
  fake.SetList(false, {});
  // With both lists empty nothing can fail, so this run is clean and may move the mark.
  const testcli::Outcome third = box.Run({"-u", server.URL(), "import", "linkding", instance}, {}, env);
  EXPECT_EQ(third.status, 0) << third.err;
  targets = fake.Targets();
  // Two runs with two requests each since `before`, so the third run's first request is at `before
  // + 2`.
  ASSERT_EQ(targets.size(), before + 4);
  // The document dated 2035 is on the server by now, yet the start must still not lie past the
  // mark.
  EXPECT_LE(ModifiedSince(targets[before + 2]), clean);
  const auto after = nlohmann::json::parse(testcli::ReadAll(box.dir() / "data" / "service_imports.json"));
  // A clean run may keep the mark or move it forward, never back.
  EXPECT_GE(after["linkding"][base].get<std::int64_t>(), clean);
}

// Why the runner keeps the start of the last clean run beside the server's
// newest update: a run stores a bookmark modified after one it failed on (a
// skip rule refused it here; a page download may fail the same way). Were
// the next run to start from the server's newest update alone, it would ask
// only for what changed after the stored one, and the failed bookmark would
// never be asked for again, not even once the rule is lifted.
TEST(LinkdingRoad, ABookmarkAFailedRunMissedIsAskedForAgainAfterANewerOneWasStored) {
  ImportRoadServer server;
  ASSERT_TRUE(server.up());
  importenv::Site site;
  FakeLinkding fake;
  testcli::Sandbox box;
  const std::map<std::string, std::string> env = {{"VESKO_IMPORT_LINKDING_TOKEN", "abc"}};
  const std::string instance = fake.URL("/");
  // An empty `skip` clears the rule, which is how the refusal is lifted later on.
  const auto setRules = [&](const std::string& skip) {
    auto r = platform::httpd::testing::Do(server.address(), "POST", "/api/rules",
                                          {"Content-Type: application/x-www-form-urlencoded", "Origin: vesko://"},
                                          "skip=" + skip + "&priority=&versioning=");
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_LT(r->status, 300) << r->body;
  };

  // A clean run with a single bookmark is needed first, as it writes the mark that the dates below
  // are counted from.
  fake.SetList(false, Bookmarks(site, 1, 1));
  const testcli::Outcome clean = box.Run({"-u", server.URL(), "import", "linkding", instance}, {}, env);
  ASSERT_EQ(clean.status, 0) << clean.err;
  const auto state = nlohmann::json::parse(testcli::ReadAll(box.dir() / "data" / "service_imports.json"));
  ASSERT_TRUE(state["linkding"][fake.URL("")].is_number_integer()) << state;
  const std::int64_t mark = state["linkding"][fake.URL("")].get<std::int64_t>();

  // Bookmark 2 changed after the clean run, bookmark 3 after it; the server
  // refuses 2 and stores 3.
  std::vector<nlohmann::json> changed = Bookmarks(site, 2, 3);
  const auto at = [](std::int64_t s) { return FormatRFC3339(TimePoint(std::chrono::seconds(s))); };
  // The refused bookmark is older than the stored one: ten seconds after the mark against twenty.
  // The other way round, a start from the newest stored update would still reach it and the test
  // would show nothing.
  changed[0]["date_modified"] = at(mark + 10);
  changed[1]["date_modified"] = at(mark + 20);
  fake.SetList(false, changed);
  fake.SetList(true, {});
  setRules("%2Fp%2F2%5C.html");
  const testcli::Outcome failed = box.Run({"-u", server.URL(), "import", "linkding", instance}, {}, env);
  EXPECT_EQ(failed.status, 2) << failed.err;
  auto docs = Exported(box, server.URL());
  // Stops here if bookmark 3 is missing, since the lookup of its time below needs it.
  ASSERT_TRUE(docs.count(site.URL("/p/3.html")));
  EXPECT_FALSE(docs.count(site.URL("/p/2.html")));
  // Shows that the server's newest update is now past the change of bookmark 2, the very situation
  // the test is about.
  EXPECT_EQ(docs.at(site.URL("/p/3.html"))["updated"], mark + 20);

  // The rule is lifted: the next run asks for bookmark 2 again and stores it.
  setRules("");
  const std::size_t before = fake.Targets().size();
  const testcli::Outcome again = box.Run({"-u", server.URL(), "import", "linkding", instance}, {}, env);
  EXPECT_EQ(again.status, 0) << again.err;
  const auto targets = fake.Targets();
  ASSERT_GT(targets.size(), before);
  // This is the real check. The fake returns its list whatever the filter says, so bookmark 2
  // being stored below would not by itself prove that the run asked from early enough.
  EXPECT_LE(ModifiedSince(targets[before]), mark + 10) << targets[before];
  docs = Exported(box, server.URL());
  EXPECT_TRUE(docs.count(site.URL("/p/2.html")));
}

// Goes through the ways a run can be refused or cut short, in one sandbox against one destination.
// The fake's lists stay empty until the part on unreachable pages, so up to there no documents
// come in.
TEST(LinkdingRoad, RefusalsCredentialsAndMissingPages) {
  ImportRoadServer server;
  ASSERT_TRUE(server.up());
  importenv::Site site;
  const std::string token = "tok-4f9a2c";
  FakeLinkding fake("", token);
  // Records what reaches it, which must be nothing: a request here would mean that the client
  // followed the redirect to another origin.
  platform::http::testing::Server other([](const ServerRequest&) { return Reply(200, "application/json", "{}"); });
  testcli::Sandbox box;
  const std::map<std::string, std::string> env = {{"VESKO_IMPORT_LINKDING_TOKEN", token}};
  const auto run = [&](std::vector<std::string> extra, std::map<std::string, std::string> with = {}) {
    std::vector<std::string> args = {"-u", server.URL(), "import", "linkding", fake.URL("/")};
    args.insert(args.end(), extra.begin(), extra.end());
    // An empty `with` stands for the usual environment, so a test of a missing credential must set
    // the variable to an empty value explicitly.
    return box.Run(args, {}, with.empty() ? env : with);
  };

  // Service answers that end the run after the summary.
  const std::string huge(std::size_t{64} * 1024 * 1024 + 1, ' ');
  struct Case {
    const char* name;
    linkdingfake::FakeLinkding::Hook hook;
    std::string error;
  };
  const Case cases[] = {
      {"redirect to another host",
       [&](const ServerRequest&) -> std::optional<ServerResponse> {
         // Both servers have the same host, so the port alone makes this a different origin.
         return linkdingfake::Redirect(302, other.URL("/api/bookmarks/"));
       },
       "import from Linkding failed: request linkding data: refusing to send the linkding token to a different "
       "origin"},
      {"endless redirects",
       [](const ServerRequest& r) -> std::optional<ServerResponse> {
         // The path grows by an "x" at each step, so no address repeats and only the limit on the
         // number of redirects can end the chain.
         return linkdingfake::Redirect(302, r.Path() + "x");
       },
       "import from Linkding failed: request linkding data: stopped after 10 redirects"},
      {"too large", [&](const ServerRequest&) -> std::optional<ServerResponse> {
         return Reply(200, "application/json", huge);
       },
       "import from Linkding failed: linkding response exceeds the 64 MiB limit"},
  };
  for (const Case& c : cases) {
    fake.SetHook(c.hook);
    const testcli::Outcome o = run({});
    EXPECT_EQ(o.status, 1) << c.name << ": " << o.err;
    // A run that breaks off still prints its summary, but without the check mark of a finished
    // one.
    EXPECT_EQ(o.out, "Imported 0 document(s)\n") << c.name;
    EXPECT_TRUE(testcli::Has(o.err, "Error: " + c.error)) << c.name << ": " << o.err;
  }
  EXPECT_TRUE(other.Requests().empty());
  // Brings back the usual answers, which the token check below depends on.
  fake.SetHook(nullptr);

  const testcli::Outcome denied = run({}, {{"VESKO_IMPORT_LINKDING_TOKEN", "wrong"}});
  EXPECT_EQ(denied.status, 1);
  EXPECT_TRUE(testcli::Has(denied.err, "import from Linkding failed: linkding authentication failed with status 401; "
                                       "check VESKO_IMPORT_LINKDING_TOKEN or --api-token"))
      << denied.err;
  // The message names the setting to check and leaves out the HTML body that the fake sends with
  // its 401.
  EXPECT_FALSE(testcli::Has(denied.err, "Invalid token")) << denied.err;

  // An address without its scheme is named as such, before anything is
  // asked.
  const std::size_t asked = fake.Targets().size();
  const std::string hostport = "127.0.0.1:" + std::to_string(fake.port());
  const testcli::Outcome bare = box.Run({"-u", server.URL(), "import", "linkding", hostport}, {}, env);
  EXPECT_EQ(bare.status, 1);
  EXPECT_TRUE(testcli::Has(bare.err, "Error: invalid linkding instance URL: the scheme is missing; write it as http://" +
                                         hostport + " or https://" + hostport))
      << bare.err;

  // A missing credential stops before anything is asked.
  const std::string missing = "Error: missing Linkding API token; set VESKO_IMPORT_LINKDING_TOKEN or use --api-token";
  const testcli::Outcome hidden =
      run({}, {{"VESKO_IMPORT_LINKDING_TOKEN", ""}, {"MARVIK_IMPORT_LINKDING_TOKEN", token}});
  EXPECT_EQ(hidden.status, 1);
  EXPECT_TRUE(testcli::Has(hidden.err, missing)) << hidden.err;
  EXPECT_EQ(hidden.out, "");
  // The environment has the right token here, so this shows that a blank flag does not fall back
  // to the variable.
  const testcli::Outcome blank = run({"--api-token", " "});
  EXPECT_EQ(blank.status, 1);
  EXPECT_TRUE(testcli::Has(blank.err, missing)) << blank.err;
  // The two values just outside the permitted range.
  for (const char* size : {"0", "101"}) {
    const testcli::Outcome bounds = run({"--batch-size", size});
    EXPECT_EQ(bounds.status, 1);
    EXPECT_TRUE(testcli::Has(bounds.err, "Error: --batch-size must be between 1 and 100")) << bounds.err;
    EXPECT_EQ(bounds.out, "");
  }
  EXPECT_EQ(fake.Targets().size(), asked);

  // The legacy variable alone, and the flag over the variable; no
  // credential reaches the log.
  const testcli::Outcome legacy = run(
      {"--log-level", "debug"}, {{"MARVIK_IMPORT_LINKDING_TOKEN", " " + token + " "}, {"VESKO__APP__LOG_LEVEL", "debug"}});
  EXPECT_EQ(legacy.status, 0) << legacy.err;
  EXPECT_EQ(legacy.out, "\xE2\x9C\x93 Imported 0 document(s)\n");
  // The blanks around the token in the variable must be gone from the header, as the fake compares
  // it exactly.
  EXPECT_EQ(fake.Requests().back().Header("Authorization"), "Token " + token);
  EXPECT_FALSE(testcli::Has(legacy.err, token)) << legacy.err;
  // The variable holds a wrong token that the fake would answer with 401, so success shows that
  // the flag was used.
  const testcli::Outcome flagged = run({"--api-token", token, "--log-level", "debug"},
                                       {{"VESKO_IMPORT_LINKDING_TOKEN", "other"}, {"VESKO__APP__LOG_LEVEL", "debug"}});
  EXPECT_EQ(flagged.status, 0) << flagged.err;
  EXPECT_EQ(fake.Requests().back().Header("Authorization"), "Token " + token);
  EXPECT_FALSE(testcli::Has(flagged.err, token)) << flagged.err;

  // An unreachable page: the bookmark goes in with its own text.
  const std::string gone = "http://127.0.0.1:" + std::to_string(platform::http::testing::ClosedPort()) + "/gone";
  fake.SetList(false, {Bookmark(7, gone, "Kept for its description")});
  const testcli::Outcome page = run({});
  EXPECT_EQ(page.status, 2) << page.err;
  // The same bookmark counts twice, as imported and as an error, and the error makes the status 2.
  EXPECT_EQ(page.out, "\xE2\x9C\x93 Imported 1 document(s) (1 errors)\n");
  EXPECT_TRUE(testcli::Has(page.err, "Failed to load service content, importing bookmark metadata only")) << page.err;
  EXPECT_TRUE(testcli::Has(page.err, "processing finished with 1 error(s)")) << page.err;
  const auto docs = Exported(box, server.URL());
  ASSERT_TRUE(docs.count(gone)) << docs.size();
  // An exact match: with no page text to follow, the description must not be trailed by a
  // separator.
  EXPECT_EQ(docs.at(gone)["text"], "Kept for its description");

  // A listing error after two batches: the summary of what went in first.
  fake.SetList(false, Bookmarks(site, 1, 150));
  fake.SetHook([](const ServerRequest& r) -> std::optional<ServerResponse> {
    // Only the second page is replaced; for other requests the empty answer hands over to the
    // fake's usual one.
    if (QueryValue(r.target, "offset") == "100") return Reply(500, "text/plain", "database\x1b[2J is locked");
    return std::nullopt;
  });
  const testcli::Outcome cut = run({"--batch-size", "50"});
  EXPECT_EQ(cut.status, 1) << cut.err;
  // Bookmarks read before the error stay imported and are reported, without the check mark since
  // the run did not finish.
  EXPECT_EQ(cut.out, "Imported 100 document(s)\n");
  // The escape character in the server's answer arrives as a space, so a service can't send
  // control sequences to the user's terminal this way.
  EXPECT_TRUE(testcli::Has(cut.err, "Error: import from Linkding failed: linkding returned status 500: database [2J is "
                                    "locked"))
      << cut.err;
}

}  // namespace
}  // namespace vesko::cmd
