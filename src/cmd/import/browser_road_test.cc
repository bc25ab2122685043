// The browser imports on a real server: `vesko listen` on 127.0.0.1, pages
// served on 127.0.0.1, history databases and bookmark stores in the home
// folder of the built program's sandbox.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "base/testing/temp_dir.h"
#include "cmd/cli_run_test.h"
#include "cmd/import/road_server_test.h"
#include "platform/http/testing/server.h"
#include "platform/httpd/testing/raw_client.h"
#include "platform/sql/sql.h"

namespace vesko::cmd {
namespace {

namespace sql = ::vesko::platform::sql;
using platform::http::testing::Reply;
using platform::http::testing::Server;
using platform::http::testing::ServerRequest;

// Pages whose title and text carry the word of their path.
Server::Handler BrowserRoadSite() {
  return [](const ServerRequest& r) {
    const std::string word = r.Path().substr(1);
    if (word.empty() || word.find('/') != std::string::npos || word == "favicon.ico") {
      return Reply(404, "text/plain", "");
    }
    return Reply(200, "text/html; charset=utf-8",
                 "<html><head><title>About " + word + "</title></head><body><article><h1>About " + word +
                     "</h1><p>The " + word + " is a small marsupial that lives in the bush and eats leaves at "
                     "night; this page tells the story of the " + word + " in several plain sentences.</p>"
                     "</article></body></html>");
  };
}

void BrowserRoadDB(const std::filesystem::path& path, const std::vector<std::string>& statements) {
  std::filesystem::create_directories(path.parent_path());
  sql::OpenOptions o;
  o.target = path.string();
  auto db = sql::Database::Open(o);
  ASSERT_TRUE(db) << db.error().text();
  for (const std::string& s : statements) ASSERT_TRUE((*db)->Exec(s)) << s;
}

std::string BrowserRoadToday() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The search hits of `word` as JSON.
nlohmann::json BrowserRoadSearch(testcli::Sandbox& box, const std::string& server, const std::string& word) {
  const testcli::Outcome o = box.Run({"-u", server, "search", "-f", "json", word});
  EXPECT_EQ(o.status, 0) << o.err;
  return nlohmann::json::parse(o.out, nullptr, false);
}

void ExpectLabelled(testcli::Sandbox& box, const std::string& server, const std::string& word,
                    const std::string& label) {
  // Search output leaves the label out: the query asks for it instead.
  const nlohmann::json hits = BrowserRoadSearch(box, server, "label:" + label + " " + word);
  ASSERT_TRUE(hits.is_array() && hits.size() == 1) << word << ": " << hits;
  EXPECT_TRUE(hits[0]["url"].get<std::string>().ends_with("/" + word)) << hits;
}

std::string MozPlaces(const std::vector<std::pair<std::string, int>>& urls) {
  std::string values;
  int id = 0;
  for (const auto& [u, n] : urls) {
    if (!values.empty()) values += ", ";
    values += "(" + std::to_string(++id) + ", '" + u + "', " + std::to_string(n) + ", 1700000000000000)";
  }
  return "INSERT INTO moz_places (id, url, visit_count, last_visit_date) VALUES " + values;
}

constexpr std::string_view kMozPlacesTable =
    "CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url TEXT, visit_count INTEGER, last_visit_date INTEGER)";

TEST(ImportBrowserRoad, HistoryThenBookmarksIntoServer) {
  Server site(BrowserRoadSite());
  ImportRoadServer server;
  ASSERT_TRUE(server.up());
  testcli::Sandbox box;
  const std::filesystem::path places = box.home() / ".mozilla/firefox/ab12.default-esr/places.sqlite";
  BrowserRoadDB(places, {std::string(kMozPlacesTable),
                         MozPlaces({{site.URL("/quokka"), 2}, {site.URL("/wombat"), 7}, {site.URL("/numbat"), 1},
                                    {"about:config", 9}})});

  const std::string job = "browser-history-import-" + BrowserRoadToday();
  const testcli::Outcome first =
      box.Run({"-u", server.URL(), "import", "browser", "history", "--browser", "firefox"}, "\n");
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_TRUE(testcli::Has(first.err, "----Available Histories----\n0  |  firefox  " + places.string() +
                                          "  urls: 3\n"))
      << first.err;
  EXPECT_TRUE(testcli::Has(first.out, "IMPORTING\nStarting crawl job: " + job + "\n")) << first.out;
  for (const char* w : {"quokka", "wombat", "numbat"}) ExpectLabelled(box, server.URL(), w, "browser");
  // Queued by visit count: the most visited URL started the job.
  const testcli::Outcome shown = box.Run({"crawl", "show", job, "-f", "json"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_TRUE(testcli::Has(shown.out, "\"start_url\":\"" + site.URL("/wombat") + "\"")) << shown.out;

  // A second run on the same day: declining makes a new job, whose URLs the
  // server already holds; continuing crawls only waiting URLs.
  const testcli::Outcome declined =
      box.Run({"-u", server.URL(), "import", "browser", "history", "--db", places.string()}, "\nn\n");
  ASSERT_EQ(declined.status, 0) << declined.out << declined.err;
  EXPECT_TRUE(testcli::Has(declined.out, "Starting crawl job: " + job + "-2\n")) << declined.out;
  const testcli::Outcome continued =
      box.Run({"-u", server.URL(), "import", "browser", "history", "--db", places.string()}, "\n1\n");
  ASSERT_EQ(continued.status, 0) << continued.out << continued.err;
  EXPECT_TRUE(testcli::Has(continued.out, "No URLs to crawl for job: " + job + "-2\n")) << continued.out;

  // Bookmarks: the server allows only pages on 127.0.0.1, so the browser's
  // default bookmark to an outside host is refused before anything is
  // queued.
  auto rules = platform::httpd::testing::Do(server.address(), "POST", "/api/rules",
                                            {"Content-Type: application/x-www-form-urlencoded", "Origin: vesko://"},
                                            "skip=&priority=&versioning=&allow=%5Ehttp%3A%2F%2F127%5C.0%5C.0%5C.1%3A");
  ASSERT_TRUE(rules) << rules.error().text();
  ASSERT_LT(rules->status, 300) << rules->body;
  const std::filesystem::path marks = box.dir() / "marks" / "places.sqlite";
  BrowserRoadDB(marks, {std::string(kMozPlacesTable),
                        MozPlaces({{site.URL("/bilby"), 0}, {"https://www.mozilla.org/about/", 0}}),
                        "CREATE TABLE moz_bookmarks (id INTEGER PRIMARY KEY, type INTEGER, fk INTEGER)",
                        "INSERT INTO moz_bookmarks (type, fk) VALUES (1, 1), (1, 2), (2, NULL)"});
  const testcli::Outcome bm =
      box.Run({"-u", server.URL(), "import", "browser", "bookmarks", "--db", marks.string()}, "\n");
  ASSERT_EQ(bm.status, 0) << bm.out << bm.err;
  EXPECT_TRUE(testcli::Has(bm.err, "  urls: 1  skipped by rules: 1\n")) << bm.err;
  EXPECT_TRUE(testcli::Has(bm.err, "Skipped 1 URLs by rules")) << bm.err;
  EXPECT_TRUE(testcli::Has(bm.out, "Starting crawl job: browser-bookmark-import-" + BrowserRoadToday())) << bm.out;
  ExpectLabelled(box, server.URL(), "bilby", "bookmarks");

  // A skip rule of the server: the history run leaves the URL out and says
  // so; --ignore-rules or user handling in the configuration skips none.
  rules = platform::httpd::testing::Do(server.address(), "POST", "/api/rules",
                                       {"Content-Type: application/x-www-form-urlencoded", "Origin: vesko://"},
                                       "skip=kowari&priority=&versioning=&allow=");
  ASSERT_TRUE(rules && rules->status < 300);
  const std::filesystem::path more = box.dir() / "more" / "places.sqlite";
  BrowserRoadDB(more, {std::string(kMozPlacesTable), MozPlaces({{site.URL("/kowari"), 1}, {site.URL("/mulgara"), 1}})});
  const testcli::Outcome skipped =
      box.Run({"-u", server.URL(), "import", "browser", "history", "--db", more.string()}, "\n\n");
  ASSERT_EQ(skipped.status, 0) << skipped.out << skipped.err;
  EXPECT_TRUE(testcli::Has(skipped.err, "  urls: 1  skipped by rules: 1\n")) << skipped.err;
  EXPECT_TRUE(testcli::Has(skipped.err, "Skipped 1 URLs by rules")) << skipped.err;
  EXPECT_TRUE(testcli::Has(skipped.out, "Starting crawl job: " + job + "-3\n")) << skipped.out;
  ExpectLabelled(box, server.URL(), "mulgara", "browser");
  const testcli::Outcome handled = box.Run({"-u", server.URL(), "import", "browser", "history", "--db", more.string()},
                                           "\n\n", {{"VESKO__APP__USER_HANDLING", "true"}});
  EXPECT_TRUE(testcli::Has(handled.err, "  urls: 2\n")) << handled.err;
  // The server still refuses the page: a failed page ends the run with 2.
  EXPECT_EQ(handled.status, 2) << handled.out << handled.err;
  EXPECT_TRUE(testcli::Has(handled.err, "processing finished with 1 error(s)")) << handled.err;
  const testcli::Outcome ignored = box.Run(
      {"-u", server.URL(), "import", "browser", "history", "--ignore-rules", "--db", more.string()}, "\n\n");
  ASSERT_EQ(ignored.status, 0) << ignored.out << ignored.err;
  EXPECT_TRUE(testcli::Has(ignored.err, "  urls: 2\n")) << ignored.err;
  EXPECT_FALSE(testcli::Has(ignored.err, "Skipped ")) << ignored.err;
  ExpectLabelled(box, server.URL(), "kowari", "browser");
}

// `import browser NAME` runs each database on its own: one with nothing to
// import does not stop the next. The named-flag form takes exact names.
TEST(ImportBrowserRoad, PerDatabaseRunsAndErrors) {
  Server site(BrowserRoadSite());
  ImportRoadServer server;
  ASSERT_TRUE(server.up());
  testcli::Sandbox box;
  const std::string urls_table =
      "CREATE TABLE urls (id INTEGER PRIMARY KEY, url TEXT, visit_count INTEGER, last_visit_time INTEGER)";
  // Chrome's database holds only an old visit; Chromium's a recent one.
  const std::int64_t old_visit = (1500000000LL + 11644473600LL) * 1000000LL;
  const std::int64_t new_visit = (static_cast<std::int64_t>(std::time(nullptr)) + 11644473600LL) * 1000000LL;
  BrowserRoadDB(box.dir() / "local/Google/Chrome/User Data/Default/History",
                {urls_table, "INSERT INTO urls (url, visit_count, last_visit_time) VALUES ('" + site.URL("/dibbler") +
                                 "', 1, " + std::to_string(old_visit) + ")"});
  BrowserRoadDB(box.home() / ".config/chromium/Default/History",
                {urls_table, "INSERT INTO urls (url, visit_count, last_visit_time) VALUES ('" + site.URL("/potoroo") +
                                 "', 1, " + std::to_string(new_visit) + ")"});
  const std::map<std::string, std::string> env = {{"LOCALAPPDATA", (box.dir() / "local").string()},
                                                  {"APPDATA", (box.dir() / "roaming").string()}};

  const testcli::Outcome chrom = box.Run(
      {"-u", server.URL(), "import", "browser", "chrom", "--start-date", "2020-01-01"}, "\n\n", env);
  ASSERT_EQ(chrom.status, 0) << chrom.out << chrom.err;
  EXPECT_TRUE(testcli::Has(chrom.err, "Skipping browser database with no URLs to import")) << chrom.err;
  ExpectLabelled(box, server.URL(), "potoroo", "browser");
  EXPECT_TRUE(BrowserRoadSearch(box, server.URL(), "dibbler").empty());

  const testcli::Outcome none = box.Run(
      {"-u", server.URL(), "import", "browser", "chrome", "--start-date", "2020-01-01"}, "\n", env);
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(testcli::Has(none.err, "No URLs found to import")) << none.err;

  const testcli::Outcome unknown =
      box.Run({"-u", server.URL(), "import", "browser", "history", "--browser", "chrom"}, "", env);
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(testcli::Has(unknown.err, "unknown --browser chrom")) << unknown.err;

  const testcli::Outcome bad_date =
      box.Run({"-u", server.URL(), "import", "browser", "history", "--start-date", "2020-13-01"}, "", env);
  EXPECT_EQ(bad_date.status, 1);
  EXPECT_TRUE(testcli::Has(bad_date.err, "invalid --start-date: ")) << bad_date.err;

  const testcli::Outcome bad_db =
      box.Run({"-u", server.URL(), "import", "browser", "bookmarks", "--db", "/x/bookmarks.html"}, "", env);
  EXPECT_EQ(bad_db.status, 1);
  EXPECT_TRUE(testcli::Has(bad_db.err, "unsupported bookmark --db /x/bookmarks.html")) << bad_db.err;
}

}  // namespace
}  // namespace vesko::cmd
