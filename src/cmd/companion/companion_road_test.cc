// The built program's `companion qutebrowser` against the scripted DevTools
// peer and a real `vesko listen`: its option errors, the pages it submits and
// its quiet end on an interrupt.
#include <signal.h>

#include <ranges>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/client.h"
#include "cmd/companion/fake_browser_test.h"
#include "cmd/import/road_server_test.h"
#include "platform/http/testing/server.h"

namespace vesko::cmd::companion {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(CompanionRoadTest, RefusedOptions) {
  const struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--devtools-url", "http://192.168.1.5:9222"},
       "the DevTools endpoint must use localhost or a loopback IP address"},
      {{"--reconnect-delay", "0"}, "reconnect delay must be positive"},
      {{"--max-favicon-bytes", "0"}, "maximum favicon size must be positive"},
      {{"--initial-delay", "-1s", "--reconnect-delay", "0"}, "initial delay cannot be negative"},
  };
  for (const auto& c : cases) {
    testcli::Sandbox box;
    std::vector<std::string> args = {"companion", "qutebrowser"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const testcli::Outcome o = box.Run(args);
    EXPECT_EQ(o.status, 1) << c.want << "\n" << o.err;
    EXPECT_THAT(o.err, HasSubstr("Error! Qutebrowser companion error: " + c.want)) << o.err;
    EXPECT_THAT(o.err, Not(HasSubstr("Connected to qutebrowser DevTools")));
  }
}

TEST(CompanionRoadTest, SubmitsRenderedPagesToARealServerAndEndsQuietlyOnInterrupt) {
  ImportRoadServer server;
  ASSERT_TRUE(server.up());
  platform::http::testing::Server site([](const platform::http::testing::ServerRequest& r) {
    if (r.Path() == "/favicon.ico") {
      return platform::http::testing::Reply(200, "image/png", std::string("\x89PNG\r\n\x1a\n....", 12));
    }
    return platform::http::testing::Reply(404, "text/plain", "");
  });
  FakeBrowser browser;
  FakePage page;
  page.targetId = "T1";
  page.url = site.URL("/article");
  page.title = "Rendered article";
  page.text = "zebrafinch companion rendered words";
  page.html = "<head><title>Rendered article</title></head><body><p>zebrafinch companion rendered words</p></body>";
  page.faviconURL = site.URL("/favicon.ico");
  browser.AddPage(page);
  FakePage own;
  own.targetId = "T2";
  own.url = server.URL() + "/search?q=x";
  browser.AddPage(own);

  testcli::Sandbox box;
  const pid_t pid = box.Start({"companion", "qutebrowser", "--server-url", server.URL(), "--devtools-url",
                               browser.Endpoint(), "--initial-delay", "200ms", "--log-level", "debug"});
  const client::Client c = client::Client::New(server.URL());
  client::SearchQuery q;
  q.Text = "zebrafinch";
  std::optional<client::SearchResults> found;
  ASSERT_TRUE(Eventually([&] {
    auto r = c.Search(q);
    if (r && !r->Documents.empty()) found = *r;
    return found.has_value();
  })) << testcli::ReadAll(box.dir() / "stderr");
  ASSERT_EQ(found->Documents.size(), 1u);
  EXPECT_EQ(found->Documents[0].URL, site.URL("/article"));
  EXPECT_EQ(found->Documents[0].Title, "Rendered article");
  EXPECT_EQ(browser.WebSocketTargets(), std::vector<std::string>{"/devtools/browser/fake-id"});
  // The server may answer a search before the companion has logged its
  // answer to the submission.
  ASSERT_TRUE(Eventually([&] {
    const std::string err = testcli::ReadAll(box.dir() / "stderr");
    return err.find("Ignored browser page") != std::string::npos &&
           err.find("Indexed browser page") != std::string::npos;
  }));
  ::kill(pid, SIGINT);
  const testcli::Outcome o = box.Wait(pid);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, Not(HasSubstr("Error!")));
  EXPECT_THAT(o.err, HasSubstr("Connected to qutebrowser DevTools"));
  EXPECT_THAT(o.err, HasSubstr("Indexed browser page"));
}

TEST(CompanionRoadTest, AServerAtASubPathKeepsItsPagesOut) {
  FakeBrowser browser;
  const int port = platform::http::testing::ClosedPort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  FakePage own;
  own.targetId = "T1";
  own.url = base + "/search/results?q=1";
  browser.AddPage(own);
  FakePage other;
  other.targetId = "T2";
  other.url = base + "/searching";
  browser.AddPage(other);
  testcli::Sandbox box;
  const pid_t pid = box.Start({"companion", "qutebrowser", "--server-url", base + "/search", "--devtools-url",
                               browser.Endpoint(), "--initial-delay", "100ms", "--retry-delay", "0",
                               "--log-level", "debug"});
  const auto err = [&] { return testcli::ReadAll(box.dir() / "stderr"); };
  ASSERT_TRUE(Eventually([&] {
    return err().find("Ignored browser page") != std::string::npos &&
           err().find("Failed to index browser page") != std::string::npos;
  })) << err();
  ::kill(pid, SIGINT);
  const testcli::Outcome o = box.Wait(pid);
  EXPECT_EQ(o.status, 0) << o.err;
  for (const std::string_view line : std::views::split(o.err, '\n') | std::views::transform([](auto r) {
                                       return std::string_view(r.begin(), r.end());
                                     })) {
    if (line.find("Ignored browser page") != std::string_view::npos) {
      EXPECT_THAT(line, HasSubstr("/search/results"));
    }
    if (line.find("Failed to index browser page") != std::string_view::npos) {
      EXPECT_THAT(line, HasSubstr("/searching"));
    }
  }
}

TEST(CompanionRoadTest, NoBrowserYetIsRetriedUntilInterrupted) {
  testcli::Sandbox box;
  const int port = platform::http::testing::ClosedPort();
  const pid_t pid = box.Start({"companion", "qutebrowser", "--devtools-url", "http://127.0.0.1:" + std::to_string(port),
                               "--reconnect-delay", "200ms"});
  const auto err = [&] { return testcli::ReadAll(box.dir() / "stderr"); };
  ASSERT_TRUE(Eventually([&] {
    const std::string e = err();
    std::size_t n = 0;
    for (std::size_t at = 0; (at = e.find("DevTools connection ended, reconnecting", at)) != std::string::npos; ++at) ++n;
    return n >= 2;
  })) << err();
  EXPECT_THAT(err(), HasSubstr("read DevTools version: "));
  ::kill(pid, SIGINT);
  const testcli::Outcome o = box.Wait(pid);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, Not(HasSubstr("Error!")));
}

}  // namespace
}  // namespace vesko::cmd::companion
