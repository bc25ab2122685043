// The built program's companion watching a real qutebrowser (on a virtual
// X display) and a real headless Chromium, submitting to a real `vesko
// listen`. Where the process may, it moves into a network namespace of its
// own whose only interface is loopback, so neither the tests nor the
// browsers they start can reach any other address; without one the tests
// are skipped.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/loopback_network.h"
#include "base/testing/port.h"
#include "client/client.h"
#include "cmd/companion/fake_browser_test.h"
#include "cmd/import/road_server_test.h"
#include "platform/http/testing/server.h"

namespace vesko::cmd::companion {
namespace {

using namespace testing;
using ::testing::HasSubstr;

// Before main, while the process has one thread: every later thread and
// child shares the namespace.
const bool kCompanionIsolated = vesko::testing::EnterLoopbackOnlyNetwork();

// A program of the test, its output in a file; ended with SIGTERM (then
// SIGKILL) when the test is done with it.
class Program {
 public:
  Program(std::vector<std::string> args, std::map<std::string, std::string> env, std::filesystem::path log) {
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group: its helpers end with it
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  ~Program() { Stop(); }
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // SIGTERM to the group, then SIGKILL when it has not ended in 20 s.
  int Stop(int sig = SIGTERM) {
    if (pid_ <= 0) return status_;
    ::kill(-pid_, sig);
    int st = 0;
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        ::kill(-pid_, SIGKILL);
        pid_ = -1;
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    status_ = 137;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Two pages with a data: favicon; the second changes its text every 2 s.
constexpr std::string_view kIcon =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

std::string StaticPage() {
  return std::string("<!doctype html><html><head><title>Quiet heron page</title><link rel=\"icon\" href=\"") +
         std::string(kIcon) +
         "\"></head><body><p>The quiet heron stands in the reeds.</p></body></html>";
}
std::string ChangingPage() {
  return std::string("<!doctype html><html><head><title>Ticking kestrel page</title><link rel=\"icon\" href=\"") +
         std::string(kIcon) +
         "\"></head><body><p>The ticking kestrel hovers.</p><p id=\"n\">0</p><script>"
         "let n = 0; setInterval(() => { n++; document.getElementById('n').textContent = 'tick ' + n; }, 2000);"
         "</script></body></html>";
}

// The companion's JSON log records, one per line.
std::vector<json> LogRecords(const std::filesystem::path& p) {
  std::vector<json> out;
  std::istringstream in(testcli::ReadAll(p));
  std::string line;
  while (std::getline(in, line)) {
    json j = json::parse(line, nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}
std::size_t CountRecords(const std::filesystem::path& p, std::string_view message, std::string_view url = {}) {
  std::size_t n = 0;
  for (const json& j : LogRecords(p)) {
    if (j.value("message", "") == message && (url.empty() || j.value("url", "") == url)) ++n;
  }
  return n;
}

class RealBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kCompanionIsolated) GTEST_SKIP() << "no loopback-only network namespace (needs root)";
  }

  // The companion against `devtools`, logging JSON into a file.
  std::unique_ptr<Program> StartCompanion(const std::string& server, int devtoolsPort,
                                          std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {testcli::ProgramPath(), "companion", "qutebrowser", "--server-url", server,
                                     "--devtools-url", "http://127.0.0.1:" + std::to_string(devtoolsPort),
                                     "--reconnect-delay", "1s"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Program>(args,
                                     std::map<std::string, std::string>{{"HOME", (dir_.path() / "home").string()},
                                                                        {"PATH", "/usr/bin:/bin"},
                                                                        {"NO_COLOR", "1"},
                                                                        {"ASAN_OPTIONS", "detect_leaks=0"},
                                                                        {"VESKO__APP__LOG_FORMAT", "json"},
                                                                        {"VESKO_DATA_DIR", (dir_.path() / "cdata").string()}},
                                     companionLog());
  }
  std::filesystem::path companionLog() const { return dir_.path() / "companion.log"; }

  std::optional<client::Document> Find(const std::string& server, const std::string& word) {
    const client::Client c = client::Client::New(server);
    client::SearchQuery q;
    q.Text = word;
    q.IncludeText = true;
    auto r = c.Search(q);
    if (!r || r->Documents.empty()) return std::nullopt;
    return r->Documents[0];
  }

  vesko::testing::TempDir dir_;
};

TEST_F(RealBrowserTest, QutebrowserPagesAreSubmittedAsRenderedAndAgainAfterARestart) {
  if (::access("/usr/bin/qutebrowser", X_OK) != 0 || ::access("/usr/bin/Xvfb", X_OK) != 0) {
    GTEST_SKIP() << "qutebrowser or Xvfb is not installed";
  }
  ImportRoadServer server;
  ASSERT_TRUE(server.up());
  platform::http::testing::Server site([](const platform::http::testing::ServerRequest& r) {
    if (r.Path() == "/quiet") return platform::http::testing::Reply(200, "text/html; charset=utf-8", StaticPage());
    if (r.Path() == "/ticking") return platform::http::testing::Reply(200, "text/html; charset=utf-8", ChangingPage());
    return platform::http::testing::Reply(404, "text/plain", "");
  });
  const std::string quiet = site.URL("/quiet");
  const std::string ticking = site.URL("/ticking");

  // A display of its own, numbered away from any real one.
  const int display = 90 + (::getpid() % 100);
  Program xvfb({"Xvfb", ":" + std::to_string(display), "-nolisten", "tcp", "-screen", "0", "1280x800x24"},
               {{"PATH", "/usr/bin:/bin"}}, dir_.path() / "xvfb.log");
  ASSERT_TRUE(xvfb.running());
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(display)); }));

  const int port = vesko::testing::FreeLoopbackPort();
  const auto startBrowser = [&] {
    std::filesystem::create_directories(dir_.path() / "qb");
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/bin:/bin"},
        {"HOME", (dir_.path() / "home").string()},
        {"DISPLAY", ":" + std::to_string(display)},
        {"QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:" + std::to_string(port)},
        {"XDG_RUNTIME_DIR", (dir_.path() / "run").string()},
    };
    std::filesystem::create_directories(dir_.path() / "run");
    std::filesystem::permissions(dir_.path() / "run", std::filesystem::perms::owner_all);
    // The browser's sandbox cannot run as root.
    if (::geteuid() == 0) env["QTWEBENGINE_CHROMIUM_FLAGS"] = "--no-sandbox";
    return std::make_unique<Program>(
        std::vector<std::string>{"qutebrowser", "--basedir", (dir_.path() / "qb").string(), "-s",
                                 "content.notifications.enabled", "false", "-s", "auto_save.session", "false",
                                 "-s", "session.default_name", "", quiet, ticking},
        env, dir_.path() / "qutebrowser.log");
  };
  auto browser = startBrowser();
  ASSERT_TRUE(browser->running());

  auto companion = StartCompanion(server.URL(), port, {"--debounce", "3s", "--max-wait", "8s"});
  const auto log = companionLog();
  ASSERT_TRUE(Eventually([&] { return CountRecords(log, "Indexed browser page", quiet) >= 1; }))
      << testcli::ReadAll(log) << testcli::ReadAll(dir_.path() / "qutebrowser.log");
  ASSERT_TRUE(Eventually([&] { return CountRecords(log, "Indexed browser page", ticking) >= 1; }))
      << testcli::ReadAll(log);
  std::optional<client::Document> heron;
  ASSERT_TRUE(Eventually([&] { return (heron = Find(server.URL(), "heron")).has_value(); }));
  EXPECT_EQ(heron->URL, quiet);
  EXPECT_EQ(heron->Title, "Quiet heron page");
  EXPECT_THAT(heron->Text, HasSubstr("The quiet heron stands in the reeds."));
  ASSERT_TRUE(Eventually([&] { return Find(server.URL(), "kestrel").has_value(); }));
  // HTML and favicon went with the text: the server stored both.
  const testcli::Outcome exported = [&] {
    testcli::Sandbox box;
    return box.Run({"export", "-", "--server-url", server.URL()});
  }();
  const auto docs = ImportRoadDocs(exported.out);
  ASSERT_TRUE(docs.contains(quiet)) << exported.out << exported.err;
  EXPECT_THAT(docs.at(quiet).value("html", ""), HasSubstr("The quiet heron stands in the reeds."));
  EXPECT_FALSE(docs.at(quiet).value("favicon", "").empty() && docs.at(quiet).value("favicon_key", "").empty())
      << docs.at(quiet).dump();

  // The ticking page is read again at the maximum wait; the quiet one not.
  ASSERT_TRUE(Eventually([&] { return CountRecords(log, "Indexed browser page", ticking) >= 2; }))
      << testcli::ReadAll(log);
  EXPECT_EQ(CountRecords(log, "Indexed browser page", quiet), 1u);

  // Quitting the browser: the companion says so and waits for it.
  browser->Stop();
  ASSERT_TRUE(Eventually([&] { return CountRecords(log, "DevTools connection ended, reconnecting") >= 1; }))
      << testcli::ReadAll(log);
  const std::size_t quietBefore = CountRecords(log, "Indexed browser page", quiet);
  browser = startBrowser();
  ASSERT_TRUE(Eventually([&] { return CountRecords(log, "Indexed browser page", quiet) > quietBefore; }))
      << testcli::ReadAll(log) << testcli::ReadAll(dir_.path() / "qutebrowser.log");
  EXPECT_EQ(companion->Stop(SIGINT), 0) << testcli::ReadAll(log);
}

TEST_F(RealBrowserTest, HeadlessChromiumPagesAreSubmitted) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  ImportRoadServer server;
  ASSERT_TRUE(server.up());
  platform::http::testing::Server site([](const platform::http::testing::ServerRequest& r) {
    if (r.Path() == "/quiet") return platform::http::testing::Reply(200, "text/html; charset=utf-8", StaticPage());
    if (r.Path() == "/ticking") return platform::http::testing::Reply(200, "text/html; charset=utf-8", ChangingPage());
    return platform::http::testing::Reply(404, "text/plain", "");
  });
  const int port = vesko::testing::FreeLoopbackPort();
  std::vector<std::string> args = {"chromium", "--headless=new", "--remote-debugging-port=" + std::to_string(port),
                                   "--user-data-dir=" + (dir_.path() / "chromium").string(), "--no-first-run",
                                   "--disable-gpu", site.URL("/quiet") + "#reeds"};
  if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
  Program chromium(args, {{"PATH", "/usr/bin:/bin"}, {"HOME", (dir_.path() / "home").string()}},
                   dir_.path() / "chromium.log");
  ASSERT_TRUE(chromium.running());
  auto companion = StartCompanion(server.URL(), port);
  ASSERT_TRUE(Eventually([&] { return CountRecords(companionLog(), "Indexed browser page", site.URL("/quiet")) >= 1; }))
      << testcli::ReadAll(companionLog()) << testcli::ReadAll(dir_.path() / "chromium.log");
  std::optional<client::Document> heron;
  ASSERT_TRUE(Eventually([&] { return (heron = Find(server.URL(), "heron")).has_value(); }));
  EXPECT_EQ(heron->Title, "Quiet heron page");
  // The page's address is submitted without its fragment.
  EXPECT_EQ(heron->URL, site.URL("/quiet"));
  EXPECT_EQ(companion->Stop(SIGINT), 0);
}

}  // namespace
}  // namespace vesko::cmd::companion
