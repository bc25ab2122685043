/*
 * Runs the cache against local HTTP servers and checks both its answers and the traffic behind
 * them. Cache builds a cache without a proxy and RobotsServer serves a given robots.txt. The
 * recorded requests or the captured log lines then show how often an origin was really asked.
 */
#include "server/crawler/robots.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/crawler/test_util.h"

namespace vesko::server::crawler {
namespace {

using ::testing::ElementsAre;
using platform::http::testing::Reply;
using platform::http::testing::Server;
using platform::http::testing::ServerRequest;

std::shared_ptr<RobotsCache> Cache(std::string_view agent = "") {
  auto c = NewRobotsCacheWithProxy(agent, "");
  EXPECT_TRUE(c) << c.error().text();
  return *c;
}

Server RobotsServer(std::string robots) {
  return Server([robots = std::move(robots)](const ServerRequest& r) {
    if (r.Path() == "/robots.txt") return Reply(200, "text/plain", robots);
    return Reply(200, "text/html", "");
  });
}

TEST(RobotsCacheTest, OneRequestPerOrigin) {
  Server a = RobotsServer("User-agent: *\nDisallow: /private\n");
  Server b = RobotsServer("");
  auto cache = Cache("SomeBot/1.0");
  // Three calls go to this server, yet one request is recorded below: the first call fetches the
  // rules and the others reuse them.
  EXPECT_FALSE(cache->Allowed({}, a.URL("/private/x")));
  EXPECT_TRUE(cache->Allowed({}, a.URL("/public")));
  EXPECT_TRUE(cache->Allowed({}, a.URL("/private")) == false);
  EXPECT_TRUE(cache->Allowed({}, b.URL("/private/x"))) << "another port is another origin";
  EXPECT_THAT(a.Targets(), ElementsAre("/robots.txt"));
  EXPECT_THAT(b.Targets(), ElementsAre("/robots.txt"));
  EXPECT_EQ(a.Requests()[0].Header("User-Agent"), "SomeBot/1.0");
}

TEST(RobotsCacheTest, EmptyAgentUsesStarGroup) {
  // The first group refuses everything, so "/" can be allowed below only if the "*" group was
  // chosen.
  Server srv = RobotsServer("User-agent: otherbot\nDisallow: /\n\nUser-agent: *\nDisallow: /private\n");
  auto cache = Cache("");
  EXPECT_FALSE(cache->Allowed({}, srv.URL("/private/x")));
  EXPECT_TRUE(cache->Allowed({}, srv.URL("/")));
  EXPECT_EQ(srv.Requests()[0].Header("User-Agent"), platform::http::kDefaultUserAgent);
}

TEST(RobotsCacheTest, FailuresAllowAndAreRemembered) {
  Server missing([](const ServerRequest&) { return Reply(404, "text/html", "no"); });
  Server broken([](const ServerRequest&) { return Reply(500, "text/html", "<h1>error</h1>"); });
  auto cache = Cache("");
  EXPECT_TRUE(cache->Allowed({}, missing.URL("/a")));
  EXPECT_TRUE(cache->Allowed({}, missing.URL("/b")));
  EXPECT_EQ(missing.Requests().size(), 1u);
  // The error page is parsed as a robots.txt; it holds no rule lines, so nothing is refused.
  EXPECT_TRUE(cache->Allowed({}, broken.URL("/a")));

  testing::LogCapture log;
  const std::string closed = "http://127.0.0.1:" + std::to_string(platform::http::testing::ClosedPort());
  EXPECT_TRUE(cache->Allowed({}, closed + "/a"));
  EXPECT_TRUE(cache->Allowed({}, closed + "/b"));
  // No server runs at this port to count requests, so the number of failure lines in the log
  // stands for the number of attempts.
  const auto lines = log.Lines("robots: failed to fetch");
  ASSERT_EQ(lines.size(), 1u) << "not asked again";
  EXPECT_TRUE(lines[0].starts_with("robots: failed to fetch " + closed + "/robots.txt")) << lines[0];

  EXPECT_TRUE(cache->Allowed({}, "http://[bad")) << "unparsable URLs are allowed";
  EXPECT_TRUE(cache->Allowed({}, "file:///etc/passwd"));
}

TEST(RobotsCacheTest, OversizedRefusesEverything) {
  testing::LogCapture log;
  // 9 MiB exceeds the 8 MiB of kRobotsLimit. The text is one long comment that would refuse
  // nothing if parsed, so the refusals must come from kRefuseAll.
  Server srv = RobotsServer(std::string(9 * 1024 * 1024, '#'));
  auto cache = Cache("");
  EXPECT_FALSE(cache->Allowed({}, srv.URL("/")));
  EXPECT_FALSE(cache->Allowed({}, srv.URL("/anything?x=1")));
  EXPECT_THAT(log.Lines("robots: response too large"),
              ElementsAre("robots: response too large, skipping this site " + srv.URL("/robots.txt")));
}

TEST(RobotsCacheTest, ProxyIsChecked) {
  auto c = NewRobotsCacheWithProxy("", "ftp://proxy:1");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), R"(proxy URL must use http:// or socks5://, got "ftp")");
}

}  // namespace
}  // namespace vesko::server::crawler
