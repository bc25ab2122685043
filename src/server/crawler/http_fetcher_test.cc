#include <chrono>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/crawler/crawler.h"
#include "server/crawler/http_client.h"
#include "server/crawler/test_util.h"

namespace vesko::server::crawler {
namespace {

using ::testing::ElementsAre;
using platform::http::testing::Redirect;
using platform::http::testing::Reply;
using platform::http::testing::Server;
using platform::http::testing::ServerRequest;
using platform::http::testing::ServerResponse;

constexpr std::size_t kMiB = 1024 * 1024;

std::unique_ptr<fetcher> HTTPFetcher(const config::CrawlerConfig& cfg = {}) {
  auto f = newFetcher(cfg);
  EXPECT_TRUE(f) << f.error().text();
  return std::move(*f);
}

TEST(ProxyURLTest, Table) {
  struct Case {
    const char* text;
    const char* error;  // empty: accepted
    const char* transport;
  } cases[] = {
      {"", "", ""},
      {"   ", "", ""},
      {"  socks5://127.0.0.1:1080  ", "", "socks5h://127.0.0.1:1080"},
      {"HTTP://proxy.example:3128", "", "http://proxy.example:3128"},
      {"http://proxy.example:3128/", "", "http://proxy.example:3128"},
      {"http://[::1]:3128", "", "http://[::1]:3128"},
      {"https://proxy.example:443", R"(proxy URL must use http:// or socks5://, got "https")", ""},
      {"socks4://p:1", R"(proxy URL must use http:// or socks5://, got "socks4")", ""},
      {"http://:3128", "proxy URL must include a host", ""},
      {"http://proxy.example:3128/path", "proxy URL must not include a path", ""},
      {"http://proxy.example:3128?x=1", "proxy URL must not include a query or fragment", ""},
      {"http://proxy.example:3128#f", "proxy URL must not include a query or fragment", ""},
      {"http://user:pass@proxy.example:3128", "proxy URL credentials are not supported", ""},
  };
  for (const Case& c : cases) {
    auto p = parseProxyURL(c.text);
    if (*c.error != '\0') {
      ASSERT_FALSE(p) << c.text;
      EXPECT_EQ(p.error().text(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(p) << c.text << ": " << p.error().text();
    EXPECT_EQ(transportWithProxy(*p), c.transport) << c.text;
  }
  auto bad = parseProxyURL("http://bad host:1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("invalid proxy URL: ")) << bad.error().text();
}

TEST(HTTPClientTest, TimeoutAndCookieDomain) {
  config::CrawlerConfig cfg;
  cfg.timeout = 0;
  EXPECT_EQ(NewHTTPClient(cfg)->client().options().timeout, std::chrono::seconds(5));
  cfg.timeout = 30;
  EXPECT_EQ(NewHTTPClient(cfg)->client().options().timeout, std::chrono::seconds(30));
  cfg.cookies = {{"n", "v", "bad domain", ""}};
  auto c = NewHTTPClient(cfg);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().text().starts_with(R"(invalid cookie domain "bad domain": )")) << c.error().text();
}

TEST(HTTPFetcherTest, StatusAndContentType) {
  Server srv([](const ServerRequest& r) {
    if (r.Path() == "/missing") return Reply(404, "text/html", "<p>gone</p>");
    if (r.Path() == "/empty") return Reply(204, "", "");
    if (r.Path() == "/plain") return Reply(200, "text/plain", "text");
    if (r.Path() == "/none") return Reply(200, "", "<p>no type</p>");
    if (r.Path() == "/xhtml") return Reply(200, "application/xhtml+xml", "<html/>");
    if (r.Path() == "/latin1") return Reply(200, "text/html; charset=ISO-8859-1", "<p>caf\xe9</p><a href=\"/x\">x</a>");
    return Reply(200, "text/html", "");
  });
  auto f = HTTPFetcher();
  EXPECT_EQ(f->fetchPage({}, srv.URL("/missing")).error().text(), "unexpected status 404");
  EXPECT_EQ(f->fetchPage({}, srv.URL("/empty")).error().text(), "unexpected status 204");
  EXPECT_EQ(f->fetchPage({}, srv.URL("/plain")).error().text(), "not an HTML response: text/plain");
  EXPECT_EQ(f->fetchPage({}, srv.URL("/none")).error().text(), "not an HTML response: ");
  EXPECT_TRUE(f->fetchPage({}, srv.URL("/xhtml")));
  auto latin = f->fetchPage({}, srv.URL("/latin1"));
  ASSERT_TRUE(latin) << latin.error().text();
  EXPECT_EQ(latin->html, "<p>caf\xe9</p><a href=\"/x\">x</a>") << "bytes come back unconverted";
  EXPECT_THAT(latin->links, ElementsAre("/x"));
  EXPECT_EQ(latin->finalURL, srv.URL("/latin1"));
  EXPECT_TRUE(f->close());
}

TEST(HTTPFetcherTest, SizeLimit) {
  const std::string exact(32 * kMiB, 'x');
  Server srv([&](const ServerRequest& r) {
    ServerResponse resp;
    if (r.Path() == "/declared") {
      resp.raw = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 40000000\r\nConnection: close\r\n\r\nxx";
      return resp;
    }
    resp = Reply(200, "text/html", r.Path() == "/exact" ? exact : exact + "y");
    resp.chunked = r.Path() == "/chunked";
    return resp;
  });
  // 32 MiB through a sanitizer build on a busy machine can outlast the
  // default 5 s; the limit, not the clock, is under test here.
  config::CrawlerConfig cfg;
  cfg.timeout = 120;
  auto f = HTTPFetcher(cfg);
  const std::string msg = "HTML response exceeds the 32 MiB limit";
  EXPECT_EQ(f->fetchPage({}, srv.URL("/declared")).error().text(), msg);
  EXPECT_EQ(f->fetchPage({}, srv.URL("/chunked")).error().text(), msg);
  EXPECT_EQ(f->fetchPage({}, srv.URL("/over")).error().text(), msg);
  auto ok = f->fetchPage({}, srv.URL("/exact"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->html.size(), 32 * kMiB);
}

TEST(HTTPFetcherTest, RedirectsAndSchemes) {
  Server srv([](const ServerRequest& r) {
    if (r.Path() == "/r1") return Redirect(301, "/r2");
    if (r.Path() == "/r2") return Redirect(302, "/final?x=1");
    if (r.Path() == "/to-file") return Redirect(302, "file:///etc/passwd");
    return Reply(200, "text/html", "<p>final</p>");
  });
  auto f = HTTPFetcher();
  auto page = f->fetchPage({}, srv.URL("/r1"));
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->finalURL, srv.URL("/final?x=1"));
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x"}) {
    auto r = f->fetchPage({}, url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), std::string("unsupported URL scheme \"") + std::string(url).substr(0, std::string(url).find(':')) + "\"");
  }
  auto r = f->fetchPage({}, srv.URL("/to-file"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), R"(unsupported URL scheme "file")");
}

TEST(HTTPFetcherTest, CookiesHeadersAndUserAgent) {
  Server srv([](const ServerRequest&) { return Reply(200, "text/html", ""); });
  config::CrawlerConfig cfg;
  cfg.user_agent = "ConfiguredAgent/1.0";
  cfg.headers = {{"x-custom", "one"}};
  cfg.cookies = {{"pref", "dark", "127.0.0.1", ""}, {"deep", "1", "127.0.0.1", "/sub"}};
  ASSERT_TRUE(HTTPFetcher(cfg)->fetchPage({}, srv.URL("/")));
  cfg.headers["user-agent"] = "HeaderAgent/2.0";
  ASSERT_TRUE(HTTPFetcher(cfg)->fetchPage({}, srv.URL("/sub/page")));
  const auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("User-Agent"), "ConfiguredAgent/1.0");
  EXPECT_EQ(reqs[0].Header("X-Custom"), "one");
  EXPECT_EQ(reqs[0].Header("Cookie"), "pref=dark") << "path-bound cookie stays away";
  EXPECT_EQ(reqs[1].Header("User-Agent"), "HeaderAgent/2.0") << "a header replaces the user agent";
  EXPECT_NE(reqs[1].Header("Cookie").find("deep=1"), std::string::npos);
  EXPECT_NE(reqs[1].Header("Cookie").find("pref=dark"), std::string::npos);
}

TEST(HTTPFetcherTest, ThroughProxies) {
  const std::string microsocks = testing::FindProgram("microsocks");
  const std::string tinyproxy = testing::FindProgram("tinyproxy");
  if (microsocks.empty() || tinyproxy.empty()) GTEST_SKIP() << "microsocks and tinyproxy are not installed";
  Server srv([](const ServerRequest& r) { return Reply(200, "text/html", "<p>via " + r.Header("Via") + "</p>"); });

  const int socks_port = platform::http::testing::ClosedPort();
  testing::Process socks(microsocks, {"-i", "127.0.0.1", "-p", std::to_string(socks_port)});
  ASSERT_TRUE(socks.started());
  ASSERT_TRUE(testing::WaitForPort(socks_port));

  vesko::testing::TempDir dir;
  const int http_port = platform::http::testing::ClosedPort();
  const auto conf = dir.Write("tinyproxy.conf", "Port " + std::to_string(http_port) +
                                                    "\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\n"
                                                    "Allow 127.0.0.1\nLogLevel Critical\n");
  testing::Process http(tinyproxy, {"-d", "-c", conf.string()});
  ASSERT_TRUE(http.started());
  ASSERT_TRUE(testing::WaitForPort(http_port));

  config::CrawlerConfig cfg;
  cfg.proxy = "socks5://127.0.0.1:" + std::to_string(socks_port);
  auto page = HTTPFetcher(cfg)->fetchPage({}, srv.URL("/socks"));
  ASSERT_TRUE(page) << page.error().text();

  cfg.proxy = "http://127.0.0.1:" + std::to_string(http_port);
  page = HTTPFetcher(cfg)->fetchPage({}, srv.URL("/http"));
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_NE(page->html.find("tinyproxy"), std::string::npos) << page->html;

  cfg.proxy = "http://127.0.0.1:" + std::to_string(platform::http::testing::ClosedPort());
  EXPECT_FALSE(HTTPFetcher(cfg)->fetchPage({}, srv.URL("/nowhere"))) << "the proxy is really used";
  EXPECT_THAT(srv.Targets(), ElementsAre("/socks", "/http"));
}

}  // namespace
}  // namespace vesko::server::crawler
