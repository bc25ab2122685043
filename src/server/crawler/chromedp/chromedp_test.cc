// The Chrome DevTools back end with Debian's Chromium, headless, against
// pages served on 127.0.0.1. Where the process may, it moves into a network
// namespace of its own whose only interface is loopback, so neither the
// tests nor the browsers they start can reach any other address.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/eventually.h"
#include "base/testing/loopback_network.h"
#include "base/testing/temp_dir.h"
#include "platform/http/testing/server.h"
#include "server/crawler/chromedp/chromedp.h"
#include "server/crawler/crawler.h"

namespace vesko::server::crawler {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using platform::http::testing::Reply;
using platform::http::testing::Server;
using platform::http::testing::ServerRequest;

// Before main, while the process has one thread: every later thread and
// child shares the namespace.
[[maybe_unused]] const bool kChromedpIsolated = vesko::testing::EnterLoopbackOnlyNetwork();

// The page the tests render: its content, links and address come from its
// script.
constexpr std::string_view kChromedpAppPage = R"(<!doctype html><html><head><title>app</title></head><body>
<script>
document.body.insertAdjacentHTML('beforeend',
  '<p id="built">built by script</p><a href="/one">1</a><a href="two?x=1#f">2</a><a>none</a><a href="">e</a>');
history.replaceState(null, '', '/app/moved?y=2');
</script></body></html>)";

// A site with the app page, a missing page and a page that never finishes
// loading (its image is held until the test lets it go).
class ChromedpSite {
 public:
  ChromedpSite()
      : server_([this](const ServerRequest& r) {
          if (r.Path() == "/app") return Reply(200, "text/html; charset=utf-8", std::string(kChromedpAppPage));
          if (r.Path() == "/slow") {
            return Reply(200, "text/html", "<html><body><p>slow</p><img src=\"/held.png\"></body></html>");
          }
          if (r.Path() == "/held.png") {
            std::unique_lock l(mu_);
            cv_.wait_for(l, std::chrono::seconds(30), [this] { return released_; });
            return Reply(404, "text/plain", "");
          }
          return Reply(404, "text/html", "<html><body><p>gone</p></body></html>");
        }) {}
  ~ChromedpSite() {
    Release();
    server_.Stop();
  }
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  Server& server() { return server_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  Server server_;
};

// Browsers and profiles of this test process live under their own TMPDIR,
// so that what remains afterwards can be checked.
class ChromedpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }

  config::CrawlerConfig Config() {
    config::CrawlerConfig cfg;
    cfg.backend = "chromedp";
    cfg.timeout = 30;
    return cfg;
  }

  // Profiles left in TMPDIR and processes whose command line names one.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) out.push_back(e.path().string());
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::ifstream in(e.path() / "cmdline");
      std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (cmd.find(tmp_.path().string()) != std::string::npos) out.push_back(e.path().filename().string() + " " + cmd);
    }
    return out;
  }

  vesko::testing::TempDir tmp_;
};

TEST_F(ChromedpTest, ScriptBuiltPageWithHeadersCookiesAndUserAgent) {
  ChromedpSite site;
  auto cfg = Config();
  cfg.headers = {{"X-Vesko-Test", "yes"}};
  cfg.cookies = {{"session", "abc", "127.0.0.1", ""}, {"other", "1", "elsewhere.example", "/x"}};
  cfg.user_agent = "VeskoTestAgent/1.0";
  auto f = newFetcher(cfg);
  ASSERT_TRUE(f) << f.error().text();
  const std::string url = site.server().URL("/app");
  auto page = (*f)->fetchPage({}, url);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->finalURL, site.server().URL("/app/moved?y=2"));
  EXPECT_THAT(page->html, HasSubstr("<p id=\"built\">built by script</p>"));
  EXPECT_TRUE(page->html.starts_with("<html>")) << page->html.substr(0, 40);
  EXPECT_THAT(page->links, ElementsAre("/one", "two?x=1#f", ""));
  EXPECT_TRUE(Leftovers().empty()) << ::testing::PrintToString(Leftovers());
  EXPECT_TRUE((*f)->close());

  bool seen = false;
  for (const ServerRequest& r : site.server().Requests()) {
    if (r.Path() != "/app") continue;
    seen = true;
    EXPECT_EQ(r.Header("X-Vesko-Test"), "yes");
    EXPECT_EQ(r.Header("Cookie"), "session=abc");
    EXPECT_EQ(r.Header("User-Agent"), "VeskoTestAgent/1.0");
  }
  EXPECT_TRUE(seen);
}

TEST_F(ChromedpTest, MissingPageIsCapturedAsPage) {
  ChromedpSite site;
  auto f = newFetcher(Config());
  ASSERT_TRUE(f) << f.error().text();
  const std::string url = site.server().URL("/missing");
  auto page = (*f)->fetchPage({}, url);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->finalURL, url);
  EXPECT_THAT(page->html, HasSubstr("<p>gone</p>"));
  EXPECT_TRUE(page->links.empty());
  EXPECT_TRUE((*f)->close());
  EXPECT_TRUE(Leftovers().empty()) << ::testing::PrintToString(Leftovers());
}

TEST_F(ChromedpTest, ZeroTimeoutMeansFiveSecondsWithStart) {
  ChromedpSite site;
  auto cfg = Config();
  cfg.timeout = 0;
  auto f = newFetcher(cfg);
  ASSERT_TRUE(f) << f.error().text();
  const auto start = std::chrono::steady_clock::now();
  auto page = (*f)->fetchPage({}, site.server().URL("/slow"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().text(), "context deadline exceeded");
  EXPECT_GE(took, std::chrono::seconds(5));
  site.Release();
  EXPECT_TRUE(Leftovers().empty()) << ::testing::PrintToString(Leftovers());
}

TEST_F(ChromedpTest, CallerCancellationWins) {
  ChromedpSite site;
  auto f = newFetcher(Config());
  ASSERT_TRUE(f) << f.error().text();
  CancelSource caller;
  // Cancelled while the page is loading: its held image has been asked for.
  std::jthread canceller([&caller, &site] {
    vesko::testing::Eventually([&site] {
      for (const auto& r : site.server().Requests()) {
        if (r.Path() == "/held.png") return true;
      }
      return false;
    });
    caller.Cancel();
  });
  auto page = (*f)->fetchPage(caller.token(), site.server().URL("/slow"));
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().text(), "context canceled");
  site.Release();
  EXPECT_TRUE(Leftovers().empty()) << ::testing::PrintToString(Leftovers());
}

TEST(ChromedpFlagsTest, Order) {
  chromedp::AllocatorOptions o;
  o.flags.push_back({"proxy-server", "http://127.0.0.1:3128"});
  chromedp::Allocator a(o);
  auto args = a.Args("/p");
  ASSERT_EQ(args.size(), 31u);
  EXPECT_EQ(args[0], "--no-first-run");
  EXPECT_EQ(args[2], "--headless");
  EXPECT_EQ(args[6], "--enable-features=NetworkService,NetworkServiceInProcess");
  EXPECT_EQ(args[26], "--use-mock-keychain");
  EXPECT_EQ(args[27], "--proxy-server=http://127.0.0.1:3128");
  EXPECT_EQ(args[28], "--user-data-dir=/p");
  EXPECT_EQ(args[29], "--remote-debugging-port=0");
  EXPECT_EQ(args[30], "about:blank");
}

}  // namespace
}  // namespace vesko::server::crawler
