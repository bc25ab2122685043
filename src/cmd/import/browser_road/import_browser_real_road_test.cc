// The browser imports over the files of real browsers, headless, into a real
// `vesko listen`: Firefox ESR still running while its history is imported,
// and Chromium's History and Bookmarks. Browsers run only when this program
// could move into a network namespace whose only interface is loopback;
// every page they visit is served on 127.0.0.1.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/eventually.h"
#include "base/testing/loopback_network.h"
#include "cmd/cli_run_test.h"
#include "cmd/import/browser.h"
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

// Before main, while the process has one thread: every later thread and
// child shares the namespace.
const bool kRealBrowserIsolated = vesko::testing::EnterLoopbackOnlyNetwork();

Server::Handler RealBrowserSite() {
  return [](const ServerRequest& r) {
    const std::string word = r.Path().substr(1);
    if (word.empty() || word.find('/') != std::string::npos || word == "favicon.ico") {
      return Reply(404, "text/plain", "");
    }
    // Headless Chromium opens one page: the first leads on to the second.
    const std::string next = word == "potoroo" ? "<meta http-equiv=\"refresh\" content=\"1; url=/dunnart\">" : "";
    return Reply(200, "text/html; charset=utf-8",
                 "<html><head><title>About " + word + "</title>" + next + "</head><body><article><h1>About " + word +
                     "</h1><p>The " + word + " is a small marsupial that lives in the bush and eats leaves at "
                     "night; this page tells the story of the " + word + " in several plain sentences.</p>"
                     "</article></body></html>");
  };
}

// A browser in a process group of its own with the sandbox's home; stopped
// with SIGTERM (so it writes its files back), then killed when it lingers.
class RealBrowser {
 public:
  RealBrowser(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& home,
              const std::filesystem::path& log) {
    std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "MOZ_CRASHREPORTER_DISABLE=1",
                                    "TMPDIR=" + home.string()};
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> store{program};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    if (posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  ~RealBrowser() { Stop(); }
  RealBrowser(const RealBrowser&) = delete;
  RealBrowser& operator=(const RealBrowser&) = delete;
  bool started() const { return pid_ > 0; }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ::kill(-pid_, SIGKILL);
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The web URLs of a history database, read as the import reads it.
std::vector<std::string> RealBrowserURLs(const std::filesystem::path& db, std::string_view table) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(db)) return out;
  auto opened = BrowserDatabase::Open(db.string());
  if (!opened) return out;
  auto q = BrowserImportURLQuery(table, 1, std::nullopt);
  if (!q) return out;
  (void)(*opened)->db().Query(*q, {}, [&](const sql::Row& r) -> Status {
    out.emplace_back(r.Text(0));
    return Ok();
  });
  return out;
}


std::string RealBrowserToday() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

void ExpectFound(testcli::Sandbox& box, const std::string& server, const std::string& word,
                 const std::string& label) {
  // Search output leaves the label out: the query asks for it instead.
  const testcli::Outcome o = box.Run({"-u", server, "search", "-f", "json", "label:" + label, word});
  ASSERT_EQ(o.status, 0) << o.err;
  const nlohmann::json hits = nlohmann::json::parse(o.out, nullptr, false);
  ASSERT_TRUE(hits.is_array() && hits.size() == 1) << word << ": " << hits;
  EXPECT_TRUE(hits[0]["url"].get<std::string>().ends_with("/" + word)) << hits;
}

class RealBrowserRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kRealBrowserIsolated) {
      GTEST_SKIP() << "no network namespace with loopback alone could be entered; real browsers stay off";
    }
  }
};

// No updates, telemetry, safe browsing, remote settings or connectivity
// checks: the browser stays quiet apart from the test's pages.
constexpr std::string_view kQuietFirefox = R"(user_pref("app.update.enabled", false);
user_pref("app.update.auto", false);
user_pref("app.normandy.enabled", false);
user_pref("toolkit.telemetry.enabled", false);
user_pref("toolkit.telemetry.unified", false);
user_pref("toolkit.telemetry.archive.enabled", false);
user_pref("datareporting.healthreport.uploadEnabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("browser.safebrowsing.downloads.enabled", false);
user_pref("browser.safebrowsing.blockedURIs.enabled", false);
user_pref("browser.safebrowsing.provider.mozilla.updateURL", "");
user_pref("services.settings.server", "http://127.0.0.1:1/");
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("extensions.update.enabled", false);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("network.dns.disablePrefetch", true);
user_pref("network.prefetch-next", false);
)";

TEST_F(RealBrowserRoad, FirefoxHistoryWhileRunningAndBookmarks) {
  if (::access("/usr/bin/firefox-esr", X_OK) != 0) GTEST_SKIP() << "firefox-esr is not installed";
  if (::access("/usr/bin/sqlite3", X_OK) != 0) GTEST_SKIP() << "sqlite3 is not installed";
  Server site(RealBrowserSite());
  ImportRoadServer server;
  ASSERT_TRUE(server.up());
  testcli::Sandbox box;
  const std::filesystem::path profile = box.home() / ".mozilla/firefox/t1.default-esr";
  box.Write("home/.mozilla/firefox/t1.default-esr/user.js", kQuietFirefox);
  const std::vector<std::string> words = {"quokka", "wombat", "numbat"};
  RealBrowser firefox("/usr/bin/firefox-esr",
                      {"--headless", "--no-remote", "--profile", profile.string(), site.URL("/quokka"),
                       site.URL("/wombat"), site.URL("/numbat")},
                      box.home(), box.dir() / "firefox.log");
  ASSERT_TRUE(firefox.started());
  const std::filesystem::path places = profile / "places.sqlite";
  ASSERT_TRUE(vesko::testing::Eventually([&] {
    return RealBrowserURLs(places, "moz_places").size() >= words.size();
  }, std::chrono::seconds(120), std::chrono::milliseconds(250))) << testcli::ReadAll(box.dir() / "firefox.log");

  // Firefox still runs and writes its database.
  const testcli::Outcome history =
      box.Run({"-u", server.URL(), "import", "browser", "history", "--browser", "firefox"}, "\n");
  ASSERT_EQ(history.status, 0) << history.out << history.err;
  EXPECT_TRUE(testcli::Has(history.out, "Starting crawl job: browser-history-import-" + RealBrowserToday() + "\n"))
      << history.out;
  for (const std::string& w : words) ExpectFound(box, server.URL(), w, "browser");
  firefox.Stop();

  // The server takes only pages on 127.0.0.1; the profile's default
  // bookmarks and one added here point at outside hosts and are refused.
  // (Firefox writes its defaults some time after its first start, so a
  // browser stopped early on a busy machine may not have written them.)
  auto rules = platform::httpd::testing::Do(server.address(), "POST", "/api/rules",
                                            {"Content-Type: application/x-www-form-urlencoded", "Origin: vesko://"},
                                            "skip=&priority=&versioning=&allow=%5Ehttp%3A%2F%2F127%5C.0%5C.0%5C.1%3A");
  ASSERT_TRUE(rules) << rules.error().text();
  ASSERT_LT(rules->status, 300) << rules->body;
  const std::string sql =
      "INSERT INTO moz_places (url, url_hash, guid) VALUES ('" + site.URL("/bilby") +
      "', 0, 'vesko_bilby1');"
      "INSERT INTO moz_bookmarks (type, fk, parent, position, guid) VALUES (1, (SELECT id FROM moz_places WHERE "
      "guid = 'vesko_bilby1'), (SELECT id FROM moz_bookmarks WHERE guid = 'unfiled_____'), 0, 'vesko_bilby2');"
      "INSERT INTO moz_places (url, url_hash, guid) VALUES ('https://outside.test/kept-out', 0, 'vesko_outer1');"
      "INSERT INTO moz_bookmarks (type, fk, parent, position, guid) VALUES (1, (SELECT id FROM moz_places WHERE "
      "guid = 'vesko_outer1'), (SELECT id FROM moz_bookmarks WHERE guid = 'unfiled_____'), 1, 'vesko_outer2');";
  const std::string cmd = "/usr/bin/sqlite3 " + vesko::testing::ShellQuote(places.string()) + " " +
                          vesko::testing::ShellQuote(sql);
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const testcli::Outcome bookmarks =
      box.Run({"-u", server.URL(), "import", "browser", "bookmarks", "--db", places.string()}, "\n");
  ASSERT_EQ(bookmarks.status, 0) << bookmarks.out << bookmarks.err;
  EXPECT_TRUE(testcli::Has(bookmarks.err, "  urls: 1  skipped by rules: ")) << bookmarks.err;
  ExpectFound(box, server.URL(), "bilby", "bookmarks");
}

TEST_F(RealBrowserRoad, ChromiumHistorySinceADayAndBookmarks) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  Server site(RealBrowserSite());
  ImportRoadServer server;
  ASSERT_TRUE(server.up());
  testcli::Sandbox box;
  const std::filesystem::path data = box.home() / ".config/chromium";
  std::filesystem::create_directories(data);
  {
    RealBrowser chromium("/usr/bin/chromium",
                         {"--headless=new", "--user-data-dir=" + data.string(), "--no-first-run", "--no-sandbox",
                          "--disable-background-networking", "--disable-component-update", "--disable-sync",
                          "--disable-default-apps", "--disable-gpu", "--remote-debugging-port=0",
                          site.URL("/potoroo")},
                         box.home(), box.dir() / "chromium.log");
    ASSERT_TRUE(chromium.started());
    // History reaches the file when the browser writes it back: on its
    // periodic commit or, at the latest, when it stops.
    vesko::testing::Eventually([&] {
      return RealBrowserURLs(data / "Default/History", "urls").size() >= 2;
    }, std::chrono::seconds(20), std::chrono::milliseconds(250));
    chromium.Stop();
  }
  const std::filesystem::path history = data / "Default/History";
  ASSERT_EQ(RealBrowserURLs(history, "urls").size(), 2u) << testcli::ReadAll(box.dir() / "chromium.log");
  // One visit is moved back to 2019: --start-date 2020-01-01 leaves it out.
  const std::string sql = "UPDATE urls SET last_visit_time = 13200000000000000 WHERE url = '" +
                          site.URL("/dunnart") + "';";
  ASSERT_EQ(std::system(("/usr/bin/sqlite3 " + vesko::testing::ShellQuote(history.string()) + " " +
                         vesko::testing::ShellQuote(sql))
                            .c_str()),
            0);
  const testcli::Outcome run = box.Run(
      {"-u", server.URL(), "import", "browser", "history", "--browser", "chromium", "--start-date", "2020-01-01"},
      "\n");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(testcli::Has(run.err, "  urls: 1\n")) << run.err;
  ExpectFound(box, server.URL(), "potoroo", "browser");
  const testcli::Outcome none = box.Run({"-u", server.URL(), "search", "-f", "json", "dunnart"});
  EXPECT_EQ(nlohmann::json::parse(none.out, nullptr, false), nlohmann::json::array()) << none.out;

  // A Bookmarks file beside it with nested folders and "URL" in any case:
  // each http(s) URL once.
  box.Write("home/.config/chromium/Default/Bookmarks",
            R"({"roots":{"bookmark_bar":{"type":"folder","children":[
              {"type":"URL","url":")" + site.URL("/bettong") + R"("},
              {"type":"folder","children":[{"type":"folder","children":[
                {"type":"url","url":")" + site.URL("/bettong") + R"("},
                {"type":"Url","url":")" + site.URL("/quoll") + R"("},
                {"type":"url","url":"chrome://settings/"}]}]}]},
              "other":{"type":"folder","children":[]}}})");
  const testcli::Outcome marks =
      box.Run({"-u", server.URL(), "import", "browser", "bookmarks", "--browser", "chromium"}, "\n");
  ASSERT_EQ(marks.status, 0) << marks.out << marks.err;
  EXPECT_TRUE(testcli::Has(marks.err, "0  |  chromium  " + (data / "Default/Bookmarks").string() + "  urls: 2\n"))
      << marks.err;
  ExpectFound(box, server.URL(), "bettong", "bookmarks");
  ExpectFound(box, server.URL(), "quoll", "bookmarks");
}

}  // namespace
}  // namespace vesko::cmd
