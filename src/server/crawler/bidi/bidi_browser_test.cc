// The WebDriver BiDi back end with real browsers from Debian, headless:
// Firefox ESR with its own BiDi endpoint, and Chromium through its WebDriver
// (chromium-driver). Where the process may, it moves into a network
// namespace of its own whose only interface is loopback; the browsers'
// background networking is turned off besides.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/loopback_network.h"
#include "base/testing/port.h"
#include "base/testing/temp_dir.h"
#include "platform/http/client.h"
#include "platform/http/testing/server.h"
#include "server/crawler/chromedp/chromedp.h"
#include "server/crawler/crawler.h"

// BidiProcess copies this list to build the environment of a child.
extern char** environ;

namespace vesko::server::crawler {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using platform::http::testing::Reply;
using platform::http::testing::Server;
using platform::http::testing::ServerRequest;

// Before main, while the process has one thread: every later thread and
// child shares the namespace.
[[maybe_unused]] const bool kBidiIsolated = vesko::testing::EnterLoopbackOnlyNetwork();

// The anchors exist once the script has run, and cover a rooted path, a relative link with query
// and fragment, an anchor without href and an empty href. replaceState changes the address without
// a request, so the site never has to serve /app/moved.
constexpr std::string_view kBidiAppPage = R"(<!doctype html><html><head><title>app</title></head><body>
<script>
document.body.insertAdjacentHTML('beforeend',
  '<p id="built">built by script</p><a href="/one">1</a><a href="two?x=1#f">2</a><a>none</a><a href="">e</a>');
history.replaceState(null, '', '/app/moved');
</script></body></html>)";

// The 404 answer carries a proper HTML body, which a browser renders like any page; the status
// alone tells that the page is missing.
Server::Handler BidiSite() {
  return [](const ServerRequest& r) {
    if (r.Path() == "/app") return Reply(200, "text/html; charset=utf-8", std::string(kBidiAppPage));
    return Reply(404, "text/html", "<html><body><p>gone</p></body></html>");
  };
}

// A browser or driver process in a process group of its own, its output in
// a file; the whole group is killed and reaped when the object goes.
class BidiProcess {
 public:
  // Builds the argument and environment arrays, then starts the program with its input from
  // /dev/null and its output in `log`. posix_spawn does not search PATH, so `program` has to be a
  // path.
  BidiProcess(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& log,
              const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const std::string& e : extraEnv) env.push_back(e);
    std::vector<char*> envp;
    // Pointers are taken once env is complete: a later push_back could move the strings and leave
    // the pointers dangling. The same holds for argStore below.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStore{program};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in the order they were added, so descriptor 1 is already the log when it is
    // copied to 2, and errors land in the same file.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 means a new group numbered like the child's pid, which lets the destructor reach
    // helper processes through -pid_. The value takes effect through the POSIX_SPAWN_SETPGROUP
    // flag.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // After a failed spawn the content of pid_ is unspecified, so it is set back to the value that
    // started() and the destructor take as "no process".
    if (posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  ~BidiProcess() {
    // Without this test a pid_ of -1 would turn into kill(1, ...), which aims at process 1, and a
    // pid_ of 0 would hit the test's own group.
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // A copy would kill the group and wait for the child a second time.
  BidiProcess(const BidiProcess&) = delete;
  BidiProcess& operator=(const BidiProcess&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Waits up to `limit` for `ready` to hold.
template <class F>
bool BidiWaitFor(std::chrono::seconds limit, F ready) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // `ready` is polled about every 50 milliseconds and not asked again once the limit has passed,
  // so a limit of zero gives false without a call.
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Processes whose command line names `dir`.
std::vector<std::string> BidiProcessesUsing(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "cmdline");
    // Arguments in cmdline are separated by NUL bytes, which std::string keeps and searches
    // across. Entries of /proc without a readable cmdline give an empty text and do not match.
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmd.find(dir) != std::string::npos) out.push_back(e.path().filename().string());
  }
  return out;
}

// Fetches the script-built page and a missing page through `socket`.
void BidiFetchBoth(Server& site, const std::string& socket) {
  // A failed ASSERT leaves this helper but not its caller, so the tests still go on to end their
  // browser and look for leftovers.
  config::CrawlerConfig cfg;
  cfg.backend = "bidi";
  cfg.timeout = 30;
  cfg.backend_options["socket"] = socket;
  auto f = newFetcher(cfg);
  ASSERT_TRUE(f) << f.error().text();
  auto page = (*f)->fetchPage({}, site.URL("/app"));
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_THAT(page->html, HasSubstr("<p id=\"built\">built by script</p>"));
  // The fetcher takes the outerHTML of the root element, which leaves out the doctype.
  EXPECT_TRUE(page->html.starts_with("<html>")) << page->html.substr(0, 40);
  // Links come as written in the page, not resolved against its address. The anchor without href
  // is missing, while the empty href is kept.
  EXPECT_THAT(page->links, ElementsAre("/one", "two?x=1#f", ""));
  // The script changes the address while the page loads, so the browser may report either one.
  EXPECT_TRUE(page->finalURL == site.URL("/app") || page->finalURL == site.URL("/app/moved")) << page->finalURL;

  const std::string missing = site.URL("/missing");
  auto gone = (*f)->fetchPage({}, missing);
  ASSERT_FALSE(gone);
  // This depends on the network events: had the subscription failed, the status would be unknown
  // and the page would be returned as a success.
  EXPECT_EQ(gone.error().text(), "bidi: unexpected status 404 for " + missing);
  EXPECT_TRUE((*f)->close());
}

TEST(BidiBrowserTest, FirefoxESR) {
  if (::access("/usr/bin/firefox-esr", X_OK) != 0) GTEST_SKIP() << "firefox-esr is not installed";
  Server site(BidiSite());
  vesko::testing::TempDir tmp;
  // The profile path is unique to this run and appears on the browser's command line, so it serves
  // later to find leftover processes.
  const std::filesystem::path profile = tmp / "profile";
  // No updates, telemetry, safe browsing, remote settings, captive-portal or
  // connectivity checks: the browser stays quiet apart from the test's pages.
  tmp.Write("profile/user.js", R"(user_pref("app.update.enabled", false);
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
)");
  {
    // The inner scope ends the browser before the search for leftovers. Debugging port 0 lets the
    // browser pick a free port, which is why the port is read from the profile afterwards.
    BidiProcess firefox("/usr/bin/firefox-esr",
                        {"--headless", "--no-remote", "--profile", profile.string(), "--remote-debugging-port", "0"},
                        tmp / "firefox.log", {"MOZ_CRASHREPORTER_DISABLE=1"});
    ASSERT_TRUE(firefox.started());
    // The browser writes the address of its BiDi endpoint into the profile.
    int port = 0;
    ASSERT_TRUE(BidiWaitFor(std::chrono::seconds(60), [&] {
      std::ifstream in(profile / "WebDriverBiDiServer.json");
      // The file may be missing or half written while the browser starts. Parsing without
      // exceptions turns both into a discarded value, and the next poll tries again.
      auto j = nlohmann::json::parse(in, nullptr, false);
      if (j.is_discarded() || !j.contains("ws_port")) return false;
      port = j["ws_port"].get<int>();
      return port > 0;
    })) << "no BiDi endpoint";
    BidiFetchBoth(site, "ws://127.0.0.1:" + std::to_string(port) + "/session");
  }
  EXPECT_TRUE(BidiProcessesUsing(profile.string()).empty());
}

TEST(BidiBrowserTest, ChromiumThroughItsDriver) {
  if (::access("/usr/bin/chromedriver", X_OK) != 0) GTEST_SKIP() << "chromium-driver is not installed";
  Server site(BidiSite());
  vesko::testing::TempDir tmp;
  const std::filesystem::path profile = tmp / "profile";
  const int port = vesko::testing::FreeLoopbackPort();  // for the driver
  {
    BidiProcess driver("/usr/bin/chromedriver", {"--port=" + std::to_string(port)}, tmp / "driver.log");
    ASSERT_TRUE(driver.started());
    auto client = platform::http::Client::New({});
    ASSERT_TRUE(client) << client.error().text();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(BidiWaitFor(std::chrono::seconds(30), [&] {
      // A refused connection counts as "not ready yet", so polling can begin before the driver
      // listens.
      auto r = client->Get({}, base + "/status");
      return r && r->status == 200;
    }));
    // The crawler's own Chromium flags, through the driver's options.
    nlohmann::json args = nlohmann::json::array();
    for (const chromedp::Flag& fl : chromedp::DefaultFlags()) {
      // A flag without a value becomes "--name", one with a value "--name=value".
      args.push_back(fl.value.empty() ? "--" + fl.name : "--" + fl.name + "=" + fl.value);
    }
    // Chromium does not start as root with its sandbox on.
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    args.push_back("--user-data-dir=" + profile.string());
    // Asking for webSocketUrl makes the driver open a BiDi socket for the session and return its
    // address under the same name in the reply's capabilities.
    const nlohmann::json caps = {
        {"capabilities",
         {{"alwaysMatch",
           {{"webSocketUrl", true},
            {"goog:chromeOptions", {{"binary", "/usr/lib/chromium/chromium"}, {"args", args}}}}}}}};
    auto created = client->Post({}, base + "/session", "application/json", caps.dump());
    ASSERT_TRUE(created) << created.error().text();
    ASSERT_EQ(created->status, 200) << created->body;
    const auto reply = nlohmann::json::parse(created->body);
    const std::string session = reply["value"]["sessionId"];
    const std::string socket = reply["value"]["capabilities"]["webSocketUrl"];

    // The socket belongs to a session made over HTTP, which the DELETE below ends; the fetcher
    // merely uses it.
    BidiFetchBoth(site, socket);

    platform::http::Request del;
    del.method = "DELETE";
    del.url = base + "/session/" + session;
    auto deleted = client->Do({}, del);
    EXPECT_TRUE(deleted && deleted->status == 200);
  }
  // A browser ends its helper processes one by one; a busy machine takes long.
  EXPECT_TRUE(BidiWaitFor(std::chrono::seconds(60), [&] { return BidiProcessesUsing(profile.string()).empty(); }));
}

}  // namespace
}  // namespace vesko::server::crawler
