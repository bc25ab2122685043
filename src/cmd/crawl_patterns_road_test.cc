// `vesko index -r` with URL patterns against a site on 127.0.0.1, indexing
// into a real `vesko listen`: the patterns read each URL in its standard
// form, so a start URL written with an upper-case scheme is still admitted
// by a pattern written in lower case.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "base/testing/port.h"
#include "cmd/cli_run_test.h"
#include "cmd/listen_road_test.h"
#include "platform/http/testing/server.h"
#include "platform/httpd/testing/raw_client.h"

namespace vesko::cmd {
namespace {

using platform::http::testing::Reply;
using platform::http::testing::Server;
using platform::http::testing::ServerRequest;

// Three pages about their animal; the first links to the other two.
Server::Handler CrawlPatternsSite() {
  return [](const ServerRequest& r) {
    const std::string path = r.Path();
    std::string word;
    if (path == "/docs/quoll") word = "quoll";
    if (path == "/docs/dunnart") word = "dunnart";
    if (path == "/blog/antechinus") word = "antechinus";
    if (word.empty()) return Reply(404, "text/plain", "");
    std::string links;
    if (word == "quoll") links = R"(<p><a href="/docs/dunnart">dunnart</a> <a href="/blog/antechinus">blog</a></p>)";
    return Reply(200, "text/html; charset=utf-8",
                 "<html><head><title>About the " + word + "</title></head><body><article><h1>The " + word +
                     "</h1><p>The " + word + " is a small marsupial of the bush that hunts insects at night; "
                     "this page tells the story of the " + word + " in several plain sentences.</p>" + links +
                     "</article></body></html>");
  };
}

TEST(CrawlPatternsRoad, PatternsReadTheSchemeInLowerCase) {
  Server site(CrawlPatternsSite());
  testcli::Sandbox serving;
  const std::string address = "127.0.0.1:" + std::to_string(vesko::testing::FreeLoopbackPort());
  pid_t pid = testcli::StartListening(serving, address);
  struct Stop {
    testcli::Sandbox& box;
    pid_t& pid;
    ~Stop() { (void)testcli::StopListening(box, pid); }
  } stop{serving, pid};
  ASSERT_GT(pid, 0) << testcli::ReadAll(serving.dir() / "stderr");
  const std::string server = "http://" + address;
  testcli::Sandbox box;
  std::string start = site.URL("/docs/quoll");
  ASSERT_TRUE(start.starts_with("http://"));
  start.replace(0, 4, "HTTP");
  const std::string prefix = site.URL("/docs/");
  const testcli::Outcome crawled = box.Run({"-u", server, "index", "-r", "--max-depth", "2",
                                            "--allowed-pattern", "^" + prefix, start});
  ASSERT_EQ(crawled.status, 0) << crawled.out << crawled.err;
  EXPECT_TRUE(testcli::Has(crawled.out, "Indexed 2 URL(s); 1 skipped; 0 failed; 0 pending")) << crawled.out;
  // The pages below /docs/ are indexed, the blog page is not.
  const testcli::Outcome o = box.Run({"-u", server, "search", "-f", "json", "marsupial"});
  ASSERT_EQ(o.status, 0) << o.err;
  const nlohmann::json hits = nlohmann::json::parse(o.out, nullptr, false);
  ASSERT_TRUE(hits.is_array()) << o.out;
  std::set<std::string> paths;
  for (const auto& h : hits) {
    const std::string url = h["url"].get<std::string>();
    paths.insert(url.substr(url.find("/", url.find("//") + 2)));
  }
  EXPECT_EQ(paths, (std::set<std::string>{"/docs/quoll", "/docs/dunnart"})) << o.out;
}

}  // namespace
}  // namespace vesko::cmd
