// Crawls of a small site on 127.0.0.1 by the built `vesko index` into a real
// `vesko listen`: the pages are analysed in their language as every other
// page is, and a stopped crawl job resumes with the options it was started
// with.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/eventually.h"
#include "cmd/cli_run_test.h"
#include "cmd/import/road_server_test.h"
#include "platform/http/testing/server.h"

namespace vesko::cmd {
namespace {

using platform::http::testing::Reply;
using platform::http::testing::Server;
using platform::http::testing::ServerRequest;
using platform::http::testing::ServerResponse;

std::string CrawlRoadPage(std::string_view lang, std::string_view title, std::string_view body,
                          std::string_view links = {}) {
  return "<html lang=\"" + std::string(lang) + "\"><head><title>" + std::string(title) + "</title></head><body>" +
         "<article><h1>" + std::string(title) + "</h1><p>" + std::string(body) + "</p>" + std::string(links) +
         "</article></body></html>";
}

// The hits of a search as JSON records with the URL and language.
nlohmann::json CrawlRoadSearch(testcli::Sandbox& box, const std::string& server, const std::string& words) {
  const testcli::Outcome o = box.Run({"-u", server, "search", "-f", "json", "-F", "url,language", words});
  EXPECT_EQ(o.status, 0) << o.err;
  return nlohmann::json::parse(o.out, nullptr, false);
}

TEST(CrawlRoad, CrawledPagesAreAnalysedInTheirLanguage) {
  Server site([](const ServerRequest& r) -> ServerResponse {
    if (r.Path() == "/") {
      return Reply(200, "text/html; charset=utf-8",
                   CrawlRoadPage("en", "Summer berries",
                                 "We grow fresh berries in the garden behind the house. Every summer morning the "
                                 "children pick the ripest berries, and in the afternoon we bake them into pies for "
                                 "the whole family and our neighbours.",
                                 "<a href=\"/de\">In German</a>"));
    }
    if (r.Path() == "/de") {
      return Reply(200, "text/html; charset=utf-8",
                   CrawlRoadPage("de", "Sommerbeeren",
                                 "Frische Erdbeeren aus dem Garten. Jeden Sommermorgen pflücken wir die reifsten "
                                 "Erdbeeren und backen daraus Kuchen für die ganze Familie."));
    }
    return Reply(404, "text/plain", "not found");
  });
  ImportRoadServer server;
  ASSERT_TRUE(server.up());
  testcli::Sandbox box;
  const testcli::Outcome crawled = box.Run({"-u", server.URL(), "index", "--recursive", "--no-robots", site.URL("/")});
  ASSERT_EQ(crawled.status, 0) << crawled.err;

  // Stemmed as English: "berry" finds "berries".
  const nlohmann::json en = CrawlRoadSearch(box, server.URL(), "berry");
  ASSERT_TRUE(en.is_array() && en.size() == 1) << en;
  EXPECT_EQ(en[0]["url"], site.URL("/"));
  EXPECT_EQ(en[0]["language"], "en");
  // Stemmed as German: "Erdbeere" finds "Erdbeeren".
  const nlohmann::json de = CrawlRoadSearch(box, server.URL(), "Erdbeere");
  ASSERT_TRUE(de.is_array() && de.size() == 1) << de;
  EXPECT_EQ(de[0]["url"], site.URL("/de"));
  EXPECT_EQ(de[0]["language"], "de");
}

// A crawl job started with --force and --delay, stopped while it fetches,
// resumes with both: a page the server holds already is fetched again, and
// the pages are fetched the delay apart.
TEST(CrawlRoad, AResumedJobKeepsItsForceAndDelay) {
  std::atomic<bool> hold{true};
  Server site([&](const ServerRequest& r) -> ServerResponse {
    if (r.Path() == "/") {
      return Reply(200, "text/html", CrawlRoadPage("en", "Start", "The start page of the orchard notes.",
                                                   "<a href=\"/slow\">slow</a> <a href=\"/held\">held</a>"));
    }
    if (r.Path() == "/slow") {
      // Held until the first run is gone.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (hold && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return Reply(200, "text/html", CrawlRoadPage("en", "Slow", "A page that takes its time to arrive."));
    }
    if (r.Path() == "/held") {
      return Reply(200, "text/html", CrawlRoadPage("en", "Held", "A page the server holds before the crawl."));
    }
    return Reply(404, "text/plain", "not found");
  });
  const auto fetches = [&](std::string_view path) {
    std::vector<std::chrono::steady_clock::time_point> at;
    for (const ServerRequest& r : site.Requests()) {
      if (r.Path() == path) at.push_back(r.at);
    }
    return at;
  };
  ImportRoadServer server;
  ASSERT_TRUE(server.up());
  testcli::Sandbox box;
  const testcli::Outcome first = box.Run({"-u", server.URL(), "index", "--no-robots", site.URL("/held")});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(fetches("/held").size(), 1u);

  const pid_t run = box.Start({"-u", server.URL(), "index", "--recursive", "--force", "--delay", "1", "--no-robots",
                               "--job-id", "orchard", site.URL("/")});
  ASSERT_GT(run, 0);
  ASSERT_TRUE(vesko::testing::Eventually([&] { return !fetches("/slow").empty(); }, std::chrono::seconds(60)));
  ::kill(run, SIGKILL);
  box.Wait(run);
  hold = false;

  // Resumed without the options on the command line.
  const testcli::Outcome resumed = box.Run({"-u", server.URL(), "index", "--no-robots", "--job-id", "orchard"});
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_TRUE(testcli::Has(resumed.err, "Resuming crawl job: orchard")) << resumed.err;
  const auto slow = fetches("/slow");
  const auto held = fetches("/held");
  ASSERT_EQ(slow.size(), 2u);
  ASSERT_EQ(held.size(), 2u) << "the resumed run did not keep --force: the held page was skipped";
  // The stored delay separates the resumed run's fetches (at least; a
  // slow machine only makes the gap longer).
  EXPECT_GE(held[1] - slow[1], std::chrono::milliseconds(950));
  const testcli::Outcome urls = box.Run({"crawl", "urls", "orchard", "--status", "skipped", "--count"});
  ASSERT_EQ(urls.status, 0) << urls.err;
  EXPECT_EQ(urls.out, "0\n");
}

}  // namespace
}  // namespace vesko::cmd
