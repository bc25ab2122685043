/*
 * Runs the crawler's public functions, most of them as whole walks against a local test server.
 * The usual path is a server built from a link map, a crawler from MakeCrawler, a fresh validator
 * from Rules, and Drain, which reads the walk's channel until it closes. Tests then compare up to
 * three records of the same walk: the documents handed over, the targets the server was asked for,
 * and the captured log lines. Because a walk is breadth-first and runs on one thread, these lists
 * are compared in exact order.
 */
#include "server/crawler/crawler.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/eventually.h"
#include "server/crawler/test_util.h"

namespace vesko::server::crawler {
namespace {

using ::testing::ElementsAre;
using ::testing::IsSupersetOf;
using platform::http::testing::Reply;
using platform::http::testing::Server;
using platform::http::testing::ServerRequest;
using testing::LogCapture;
using testing::Page;
using testing::Site;

// Zero leaves a limit off: with Rules() the whole-site walk follows links of links, while Rules(1)
// ends at the start page's direct links. A validator counts what it admits, so take a new one from
// here for each walk.
std::shared_ptr<Validator> Rules(std::int64_t max_depth = 0, std::int64_t max_links = 0) {
  ValidatorRules r;
  r.MaxDepth = max_depth;
  r.MaxLinks = max_links;
  return *NewValidator(r);
}

// Without a robots cache no /robots.txt request is made, which is why most expected target lists
// hold pages only.
std::unique_ptr<Crawler> MakeCrawler(config::CrawlerConfig cfg = {}, std::shared_ptr<RobotsCache> robots = nullptr,
                                     std::vector<Option> opts = {}) {
  auto c = New(cfg, std::move(robots), opts);
  EXPECT_TRUE(c) << c.error().text();
  return std::move(*c);
}

// Every document of one walk: "URL" in order of arrival.
std::vector<std::string> Drain(Crawler& c, std::string_view start, std::shared_ptr<Validator> v,
                               const CancelToken& cancel = {}) {
  // Popping until the channel closes means this returns only once the walk has ended, so callers
  // can check the server's requests and the log without waiting. It also keeps the walk moving,
  // since each page must be taken before the next is fetched.
  auto ch = c.Crawl(cancel, start, std::move(v));
  EXPECT_TRUE(ch) << ch.error().text();
  std::vector<std::string> urls;
  if (!ch) return urls;
  while (auto doc = (*ch)->Pop()) urls.push_back((*doc)->URL);
  return urls;
}

// / -> /a, /b ; /a -> /a/1 ; /b -> /b/1
Server ThreeLevels() {
  // The root page mixes link kinds on purpose. "b" is relative, "/a#section" repeats "/a" once its
  // fragment is dropped, "#top" and "/" lead back to the root, and three links have schemes that
  // are not fetched. Only /a and /b remain as new pages.
  return Server(Site({
      {"/", Page({"/a", "b", "mailto:x@y.example", "javascript:void(0)", "ftp://127.0.0.1/f", "/a#section", "#top",
                  "/"})},
      {"/a", Page({"/a/1", "/b"})},
      {"/b", Page({"/b/1"})},
      {"/a/1", Page({})},
      {"/b/1", Page({})},
  }));
}

TEST(ResolveURLTest, Cases) {
  // The base has a query and a fragment of its own to show what is inherited: "#only" keeps "?q=1"
  // but ends up with no fragment, "rel" replaces "page.html", and "../up" also drops "two".
  auto base = *boost::urls::parse_uri("https://h.example/one/two/page.html?q=1#f");
  struct Case {
    const char* link;
    const char* want;
  } cases[] = {
      {"/abs/path?x=1#frag", "https://h.example/abs/path?x=1"},
      {"rel", "https://h.example/one/two/rel"},
      {"../up", "https://h.example/one/up"},
      {"#only", "https://h.example/one/two/page.html?q=1"},
      {"//other.example/x", "https://other.example/x"},
      {"HTTP://Upper.example/", "http://Upper.example/"},
      {"mailto:a@b.example", ""},
      {"javascript:alert(1)", ""},
      {"ftp://h.example/f", ""},
      {"file:///etc/passwd", ""},
      {" /spaced link ", "https://h.example/spaced%20link"},
  };
  // An empty expected text stands for a link that parsed but is not http(s). That is a success, so
  // the result is asserted before its value is compared.
  for (const Case& c : cases) {
    auto got = resolveURL(base, c.link);
    ASSERT_TRUE(got) << c.link << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.link;
  }
  // An unclosed bracket in the host is a real parse failure, unlike the schemes above that resolve
  // to an empty text.
  EXPECT_FALSE(resolveURL(base, "http://[bad"));
}

TEST(ExtractLinksTest, DocumentOrderRawValues) {
  // An anchor without href adds nothing, the first of two href attributes wins, and the SVG
  // anchor's xlink:href counts as href. The repeated "/1" stays because removing duplicates is
  // left to the walk, and the area element is ignored.
  EXPECT_THAT(extractLinks(R"(<p><a href="/1">a</a><div><a name=x>n</a><a href="rel" href="second">b</a></div>
      <svg><a xlink:href="/svg">s</a></svg><a href="/1">dup</a><area href="/no">)"),
              ElementsAre("/1", "rel", "/svg", "/1"));
  EXPECT_TRUE(extractLinks("").empty());
}

TEST(CaptureDelayTest, Values) {
  EXPECT_EQ(*parseCaptureDelay(config::Value(std::int64_t{2})), std::chrono::seconds(2));
  EXPECT_EQ(*parseCaptureDelay(config::Value(0.25)), std::chrono::milliseconds(250));
  EXPECT_EQ(*parseCaptureDelay(config::Value("1m")), std::chrono::minutes(1));
  EXPECT_EQ(*parseCaptureDelay(config::Value("1m30s")), std::chrono::seconds(90));
  // Zero needs no unit as text, and means no delay rather than an error.
  EXPECT_EQ(*parseCaptureDelay(config::Value("0")), Duration(0));
  EXPECT_EQ(*parseCaptureDelay(config::Value(std::int64_t{0})), Duration(0));
  EXPECT_EQ(parseCaptureDelay(config::Value(std::int64_t{-1})).error().text(), "capture_delay cannot be negative");
  EXPECT_EQ(parseCaptureDelay(config::Value("-3s")).error().text(), "capture_delay cannot be negative");
  EXPECT_EQ(parseCaptureDelay(config::Value(config::Value::List{})).error().text(),
            "capture_delay must be a number in seconds or a duration string");
  // Only the start of the message is compared, so the wording of the reason after the colon may
  // change.
  auto bad = parseCaptureDelay(config::Value("soon"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with(R"(invalid capture_delay "soon": )")) << bad.error().text();
}

TEST(CrawlerTest, Backends) {
  // One configuration is changed step by step through this test, so options and proxy must be
  // cleared before the next case, or an earlier error would show up again.
  config::CrawlerConfig cfg;
  cfg.backend = "bidi";
  auto bidi = New(cfg, nullptr);
  ASSERT_FALSE(bidi);
  EXPECT_TRUE(bidi.error().text().starts_with("bidi backend: ")) << bidi.error().text();
  cfg.backend = "chromedp";
  EXPECT_TRUE(New(cfg, nullptr)) << "no browser starts before the first fetch";
  cfg.backend_options["socket"] = config::Value("ws://127.0.0.1:9222/session");
  auto cdp = New(cfg, nullptr);
  ASSERT_FALSE(cdp);
  // The prefix appears twice because newDevtoolsFetcher writes it into its own option errors and
  // the code that selects the back end adds it once more. The proxy error further down comes from
  // parseProxyURL, which adds none, so there it appears once.
  EXPECT_EQ(cdp.error().text(), R"(chromedp backend: chromedp backend: unknown option "socket")");
  cfg.backend_options.clear();

  cfg.backend = "http";
  cfg.backend_options["x"] = config::Value(std::int64_t{1});
  auto opt = New(cfg, nullptr);
  ASSERT_FALSE(opt);
  EXPECT_EQ(opt.error().text(), R"(http backend: http backend: unknown option "x")");

  cfg.backend = "";
  cfg.backend_options.clear();
  cfg.proxy = "https://proxy.example:3128";
  auto proxy = New(cfg, nullptr);
  ASSERT_FALSE(proxy);
  EXPECT_EQ(proxy.error().text(), R"(http backend: proxy URL must use http:// or socks5://, got "https")");

  cfg.proxy = "";
  cfg.backend = "anything";
  EXPECT_TRUE(New(cfg, nullptr)) << "unknown values select plain HTTP";
}

TEST(CrawlerTest, InvalidStartURL) {
  auto c = MakeCrawler();
  // The start URL is parsed inside the Crawl call, so the error comes back directly and there is
  // no channel to drain.
  auto ch = c->Crawl({}, "http://[bad", Rules());
  ASSERT_FALSE(ch);
  EXPECT_TRUE(ch.error().text().starts_with(R"(invalid start URL: parse "http://[bad": )")) << ch.error().text();
}

TEST(CrawlerTest, MaxDepthOneAndLinkHandling) {
  LogCapture log;
  Server srv = ThreeLevels();
  auto c = MakeCrawler();
  const auto urls = Drain(*c, srv.URL("/"), Rules(1));
  // The start page has depth 0, /a and /b depth 1, and the links found on them depth 2, which the
  // rule refuses. /a also links to /b, but that was queued from the root already, so it is neither
  // fetched again nor logged as skipped.
  EXPECT_THAT(urls, ElementsAre(srv.URL("/"), srv.URL("/a"), srv.URL("/b")));
  EXPECT_THAT(srv.Targets(), ElementsAre("/", "/a", "/b")) << "duplicates, fragments and other schemes once/never";
  EXPECT_THAT(log.Lines("crawler: "),
              ElementsAre("crawler: skipping URL by crawler rules " + srv.URL("/a/1") + " depth=2",
                          "crawler: skipping URL by crawler rules " + srv.URL("/b/1") + " depth=2"));
  EXPECT_TRUE(c->Close());
}

TEST(CrawlerTest, MaxLinksOneStopsAfterFirstPage) {
  Server srv = ThreeLevels();
  auto c = MakeCrawler();
  // The start page itself uses up the single allowed link, so /a and /b are never requested.
  EXPECT_THAT(Drain(*c, srv.URL("/"), Rules(0, 1)), ElementsAre(srv.URL("/")));
  EXPECT_THAT(srv.Targets(), ElementsAre("/"));
  // Each walk has its own queue and seen set; a new validator starts anew.
  EXPECT_THAT(Drain(*c, srv.URL("/b"), Rules(0, 1)), ElementsAre(srv.URL("/b")));
  // A missing validator is refused by Crawl itself, before any walk could use it.
  EXPECT_FALSE(c->Crawl({}, srv.URL("/"), nullptr));
}

TEST(CrawlerTest, WholeSiteWithFragmentStartAndFailingPage) {
  LogCapture log;
  Server srv(Site({
      {"/", Page({"/gone", "/a"})},
      {"/a", Page({"/#start", "/"})},
  }));
  auto c = MakeCrawler();
  const auto urls = Drain(*c, srv.URL("/#start"), Rules());
  // Pages are remembered by their text. The start is stored as "/#start", while both links on /a
  // resolve to the bare "/", which is new and so is fetched once more. Its own links, /gone and
  // /a, are known by then, and the walk ends after four requests and three documents.
  EXPECT_THAT(urls, ElementsAre(srv.URL("/#start"), srv.URL("/a"), srv.URL("/")))
      << "the start URL keeps its fragment; the bare page is another text";
  EXPECT_THAT(srv.Targets(), ElementsAre("/", "/gone", "/a", "/"));
  EXPECT_THAT(log.Lines("crawler: failed"),
              ElementsAre("crawler: failed to fetch page " + srv.URL("/gone") + " error=unexpected status 404"));
}

TEST(CrawlerTest, DelayPrecedesEveryFetchButNotSkips) {
  Server srv = ThreeLevels();
  config::CrawlerConfig cfg;
  // The delay is in whole seconds, so the two fetches make this test take at least two.
  cfg.delay = 1;
  // The checker refers to the server, which is declared before the crawler and therefore outlives
  // it.
  auto c = MakeCrawler(cfg, nullptr, {WithSkipURLChecker([&](std::string_view url) -> Result<bool> {
                         return url == srv.URL("/b");
                       })});
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_THAT(Drain(*c, srv.URL("/"), Rules(1)), ElementsAre(srv.URL("/"), srv.URL("/a")));
  const auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Both time checks are lower bounds, so a slow machine cannot make them fail.
  EXPECT_GE(reqs[0].at - begin, std::chrono::seconds(1)) << "the first fetch waits too";
  EXPECT_GE(reqs[1].at - reqs[0].at, std::chrono::seconds(1));
}

TEST(CrawlerTest, SkipCheckerFailureDoesNotPreventFetch) {
  LogCapture log;
  Server srv(Site({{"/", Page({})}}));
  auto c = MakeCrawler({}, nullptr, {WithSkipURLChecker([](std::string_view) -> Result<bool> {
                         return Fail("server unreachable");
                       })});
  // A checker that fails counts as "do not skip": the page is still fetched and delivered, and the
  // failure is only logged.
  EXPECT_THAT(Drain(*c, srv.URL("/"), Rules()), ElementsAre(srv.URL("/")));
  EXPECT_THAT(log.Lines("crawler: "),
              ElementsAre("crawler: failed to check whether URL should be skipped " + srv.URL("/") +
                          " error=server unreachable"));
}

TEST(CrawlerTest, CancelDuringHandOverClosesChannel) {
  Server srv = ThreeLevels();
  auto c = MakeCrawler();
  CancelSource src;
  // Drain is not used here, because the channel has to be left unread while a page is waiting.
  auto ch = c->Crawl(src.token(), srv.URL("/"), Rules());
  ASSERT_TRUE(ch);
  auto first = (*ch)->Pop();
  ASSERT_TRUE(first);
  // The walk is now waiting to hand over the next page; nobody takes it.
  ASSERT_TRUE(vesko::testing::Eventually([&] { return (*ch)->size() > 0; }));
  // Cancelling only once a page is waiting makes the outcome exact: "/" and "/a" have been
  // requested, and /b cannot be until /a is taken. An earlier cancel could interrupt the fetch of
  // /a instead.
  src.Cancel();
  ASSERT_TRUE(vesko::testing::Eventually([&] { return (*ch)->closed(); }));
  EXPECT_FALSE((*ch)->Pop()) << "closed without the waiting page";
  EXPECT_EQ(srv.Requests().size(), 2u);
}

TEST(CrawlerTest, NonHTTPStartURLsReadNothing) {
  LogCapture log;
  auto c = MakeCrawler();
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x"}) {
    // Such a start URL parses, so Crawl accepts it and the walk starts. The fetch then refuses the
    // scheme, which leaves a log line and a channel that closes without a document.
    EXPECT_TRUE(Drain(*c, url, Rules()).empty()) << url;
  }
  EXPECT_THAT(log.Lines("crawler: "),
              ElementsAre(R"(crawler: failed to fetch page file:///etc/passwd error=unsupported URL scheme "file")",
                          R"(crawler: failed to fetch page ftp://127.0.0.1/x error=unsupported URL scheme "ftp")"));
}

TEST(CrawlerTest, RobotsRefusalIsSkipped) {
  LogCapture log;
  Server srv([](const ServerRequest& r) {
    if (r.Path() == "/robots.txt") return Reply(200, "text/plain", "User-agent: *\nDisallow: /private\n");
    if (r.Path() == "/") return Reply(200, "text/html", Page({"/private/x", "/public"}));
    return Reply(200, "text/html", Page({}));
  });
  auto robots = NewRobotsCacheWithProxy("", "");
  ASSERT_TRUE(robots);
  auto c = MakeCrawler({}, *robots);
  EXPECT_THAT(Drain(*c, srv.URL("/"), Rules()), ElementsAre(srv.URL("/"), srv.URL("/public")));
  // The rules file is requested once, ahead of the first page, and serves the later pages of the
  // same host. /private/x is judged from it and never reaches the server.
  EXPECT_THAT(srv.Targets(), ElementsAre("/robots.txt", "/", "/public"));
  EXPECT_THAT(log.Lines("crawler: "),
              ElementsAre("crawler: skipping URL disallowed by robots.txt " + srv.URL("/private/x")));
}

TEST(HTTPStatusCodeTest, FoundInChain) {
  EXPECT_EQ(HTTPStatusCodeOf(Error("plain")), 0);
  EXPECT_EQ(HTTPStatusCodeOf(Error("url skipped by rules", "406")), 406);
  // The wrapping error has no status of its own, so the number must be found further down the
  // chain. A code that is not a number, as in the next check, gives 0.
  EXPECT_EQ(HTTPStatusCodeOf(Error::Wrap("submit", Error("url skipped by rules", "406"))), 406);
  EXPECT_EQ(HTTPStatusCodeOf(Error("bad", "invalid_value")), 0);
}

}  // namespace
}  // namespace vesko::server::crawler
