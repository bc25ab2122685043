// Reading and submitting pages: the rules that keep pages out, unchanged
// content, favicons and the server's answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include <boost/url/parse.hpp>

#include "base/base64.h"
#include "cmd/companion/fake_browser_test.h"
#include "platform/http/testing/server.h"

namespace vesko::cmd::companion {
namespace {

using namespace testing;
using platform::http::testing::Reply;
using platform::http::testing::ServerRequest;
using platform::http::testing::ServerResponse;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

const std::string kPNG("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// A site that serves favicons by path.
class Site {
 public:
  Site()
      : server_([](const ServerRequest& r) -> ServerResponse {
          if (r.Path() == "/icon.png") {
            ServerResponse resp;  // no Content-Type: the bytes say what it is
            resp.body = kPNG;
            return resp;
          }
          if (r.Path() == "/typed.ico") return Reply(200, "Image/X-Icon; charset=binary", "ICO!");
          if (r.Path() == "/huge.png") return Reply(200, "image/png", std::string(2 << 20, 'x'));
          if (r.Path() == "/declared.png") {
            ServerResponse resp;
            resp.raw = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 5000\r\nConnection: close\r\n\r\n";
            return resp;
          }
          if (r.Path() == "/moved.png") return platform::http::testing::Redirect(302, "/icon.png");
          return Reply(404, "text/plain", "");
        }) {}
  std::string URL(std::string_view path) const { return server_.URL(path); }
  std::vector<std::string> Targets() const { return server_.Targets(); }

 private:
  platform::http::testing::Server server_;
};

class ExtractTest : public ::testing::Test {
 protected:
  void Start(Options o) { running_.emplace(o, &submitter_); }
  void StartWith(const FakePage& page, Options o) {
    browser_.AddPage(page);
    Start(o);
  }
  Options Fast() { return FastOptions(browser_); }
  // Reads the page again now.
  void Touch(const std::string& target) {
    ASSERT_TRUE(browser_.Send("Page.loadEventFired", json::object(), FakeBrowser::Session(target)));
  }

  Site site_;
  Site other_;
  FakeBrowser browser_;
  FakeSubmitter submitter_;
  LogCapture logs_;
  std::optional<Running> running_;
};

FakePage Page(const std::string& url, const std::string& favicon = {}) {
  FakePage p;
  p.targetId = "T1";
  p.url = url;
  p.faviconURL = favicon;
  return p;
}

TEST_F(ExtractTest, PagesKeptOut) {
  const struct {
    std::string url;
    bool ignored;
  } cases[] = {
      {"about:blank", true},
      {"file:///tmp/page.html", true},
      {"http:///nohost", true},
      {"http://127.0.0.1:4433/search", true},
      {"http://127.0.0.1:4433/search/?q=x", true},
      {"http://LOCALHOST:4433/search/x", false},  // another host name is another origin
      {"http://127.0.0.1:4433/searching", false},
      {"https://127.0.0.1:4433/search", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    FakePage p = Page(c.url);
    p.targetId = "T" + std::to_string(n++);
    browser_.AddPage(p);
  }
  Options o = Fast();
  o.veskoURL = "http://127.0.0.1:4433/search";
  Start(o);
  std::size_t ignored = 0;
  for (const auto& c : cases) ignored += c.ignored ? 1 : 0;
  ASSERT_TRUE(logs_.WaitFor("Ignored browser page", ignored));
  ASSERT_TRUE(Eventually([&] { return submitter_.Count() == std::size(cases) - ignored; }));
  std::set<std::string> ignoredURLs;
  for (const json& j : logs_.With("Ignored browser page")) {
    EXPECT_EQ(j.value("level", ""), "debug");
    ignoredURLs.insert(j.value("url", ""));
  }
  for (const auto& c : cases) EXPECT_EQ(ignoredURLs.contains(c.url), c.ignored) << c.url;
}

TEST_F(ExtractTest, UnchangedContentSendsNothingAndFetchesNoFavicon) {
  StartWith(Page(site_.URL("/a"), site_.URL("/icon.png")), Fast());
  ASSERT_TRUE(Eventually([&] { return submitter_.Count() == 1; }));
  const client::Document doc = submitter_.Docs()[0];
  EXPECT_EQ(doc.URL, site_.URL("/a"));
  EXPECT_EQ(doc.Title, "A page");
  EXPECT_EQ(doc.Text, "Some text");
  EXPECT_EQ(doc.HTML, "<head></head><body>Some text</body>");
  EXPECT_EQ(doc.Favicon, "data:image/png;base64," + EncodeBase64(kPNG));
  EXPECT_EQ(doc.Label, "");
  Touch("T1");
  ASSERT_TRUE(logs_.WaitFor("Browser page content is unchanged"));
  EXPECT_EQ(submitter_.Count(), 1u);
  EXPECT_EQ(site_.Targets(), std::vector<std::string>{"/icon.png"});
  // Changed HTML is sent again.
  browser_.UpdatePage("T1", [](FakePage& p) { p.html = "<body>new</body>"; });
  Touch("T1");
  ASSERT_TRUE(Eventually([&] { return submitter_.Count() == 2; }));
}

TEST_F(ExtractTest, Favicons) {
  const struct {
    std::string name;
    std::string faviconURL;
    std::string want;       // the submitted favicon
    std::string debugText;  // the logged reason when there is none
  } cases[] = {
      {"sniffed", site_.URL("/icon.png"), "data:image/png;base64," + EncodeBase64(kPNG), ""},
      {"typed", site_.URL("/typed.ico"), "data:image/x-icon;base64," + EncodeBase64("ICO!"), ""},
      {"same-origin redirect", site_.URL("/moved.png"), "data:image/png;base64," + EncodeBase64(kPNG), ""},
      {"other origin", other_.URL("/icon.png"), "", "favicon URL has a different origin"},
      {"2 MiB", site_.URL("/huge.png"), "", "favicon is too large"},
      {"missing", site_.URL("/none.png"), "", "fetch favicon: HTTP 404 Not Found"},
      {"data image", "data:image/svg+xml;base64,PHN2Zz4=", "data:image/svg+xml;base64,PHN2Zz4=", ""},
      {"data not image", "data:text/html;base64,PGI+", "", "data URI favicon is not an image: text/html"},
  };
  int n = 0;
  for (const auto& c : cases) {
    FakePage p = Page(site_.URL("/page" + std::to_string(n)), c.faviconURL);
    p.targetId = "T" + std::to_string(n++);
    browser_.AddPage(p);
  }
  Options o = Fast();
  o.maxFaviconBytes = 1048576;
  Start(o);
  ASSERT_TRUE(Eventually([&] { return submitter_.Count() == std::size(cases); }));
  running_.reset();
  std::map<std::string, std::string> byURL;
  for (const client::Document& d : submitter_.Docs()) byURL[d.URL] = d.Favicon;
  std::map<std::string, std::string> reasons;
  for (const json& j : logs_.With("Could not fetch browser page favicon")) reasons[j.value("url", "")] = j.value("error", "");
  n = 0;
  for (const auto& c : cases) {
    const std::string url = site_.URL("/page" + std::to_string(n++));
    EXPECT_EQ(byURL[url], c.want) << c.name;
    if (!c.debugText.empty()) {
      EXPECT_EQ(reasons[url], c.debugText) << c.name;
    }
  }
  EXPECT_TRUE(other_.Targets().empty());
}

TEST_F(ExtractTest, FaviconLimitsBelowTheDefault) {
  browser_.AddPage(Page(site_.URL("/p1"), site_.URL("/declared.png")));
  FakePage second = Page(site_.URL("/p2"), "data:image/png;base64," + std::string(200, 'A'));
  second.targetId = "T2";
  browser_.AddPage(second);
  FakePage third = Page(site_.URL("/p3"), "data:image/png;base64," + std::string(100, 'A'));
  third.targetId = "T3";
  browser_.AddPage(third);
  Options o = Fast();
  o.maxFaviconBytes = 100;  // data: URLs up to 100 * 4 / 3 + 1024 = 1157 characters
  Start(o);
  ASSERT_TRUE(Eventually([&] { return submitter_.Count() == 3; }));
  std::map<std::string, std::string> reasons;
  for (const json& j : logs_.With("Could not fetch browser page favicon")) reasons[j.value("url", "")] = j.value("error", "");
  EXPECT_EQ(reasons[site_.URL("/p1")], "favicon is too large");
  std::map<std::string, std::string> byURL;
  for (const client::Document& d : submitter_.Docs()) byURL[d.URL] = d.Favicon;
  EXPECT_EQ(byURL[site_.URL("/p2")], second.faviconURL);
  running_.reset();
  FakeBrowser b2;
  FakePage big = Page(site_.URL("/p4"), "data:image/png;base64," + std::string(1200, 'A'));
  b2.AddPage(big);
  FakeSubmitter s2;
  Options o2 = FastOptions(b2);
  o2.maxFaviconBytes = 100;
  Running r(o2, &s2);
  ASSERT_TRUE(Eventually([&] { return s2.Count() == 1; }));
  EXPECT_EQ(s2.Docs()[0].Favicon, "");
}

TEST_F(ExtractTest, TheServersAnswers) {
  const struct {
    int status;
    std::string message;
    std::string level;
    bool retried;
  } cases[] = {
      {406, "Vesko skip rules rejected browser page", "info", false},
      {422, "Vesko sensitive content checks rejected browser page", "info", false},
      {500, "Failed to index browser page", "error", true},
      {-1, "Failed to index browser page", "error", true},
      {429, "Failed to index browser page", "error", true},
      {400, "Failed to index browser page", "error", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeBrowser b;
    b.AddPage(Page(site_.URL("/a")));
    FakeSubmitter s;
    s.SetStatus(c.status);
    LogCapture logs;
    Options o = FastOptions(b);
    o.retryDelay = milliseconds(400);
    Running r(o, &s);
    ASSERT_TRUE(logs.WaitFor(c.message));
    const json line = logs.With(c.message)[0];
    EXPECT_EQ(line.value("level", ""), c.level);
    EXPECT_EQ(line.value("url", ""), site_.URL("/a"));
    if (c.retried) {
      ASSERT_TRUE(Eventually([&] { return s.Count() >= 2; }));
    } else {
      std::this_thread::sleep_for(milliseconds(1500));
      EXPECT_EQ(s.Count(), 1u);
      // The same content is not sent again on the page's next event.
      b.Send("Page.loadEventFired", json::object(), FakeBrowser::Session("T1"));
      ASSERT_TRUE(logs.WaitFor("Browser page content is unchanged"));
      EXPECT_EQ(s.Count(), 1u);
    }
    if (c.status == 500) {
      EXPECT_THAT(line.value("error", ""), HasSubstr("server error (500)"));
    }
  }
}

TEST_F(ExtractTest, RetriesOffWithAZeroDelay) {
  browser_.AddPage(Page(site_.URL("/a")));
  submitter_.SetStatus(503);
  Options o = Fast();
  o.retryDelay = seconds(0);
  Start(o);
  ASSERT_TRUE(logs_.WaitFor("Failed to index browser page"));
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(submitter_.Count(), 1u);
  Touch("T1");  // the page's next event tries again
  ASSERT_TRUE(Eventually([&] { return submitter_.Count() == 2; }));
}

TEST_F(ExtractTest, ABrokenScriptAndTheLabel) {
  FakePage broken = Page(site_.URL("/broken"));
  broken.scriptThrows = true;
  browser_.AddPage(broken);
  FakePage fine = Page(site_.URL("/fine"));
  fine.targetId = "T2";
  browser_.AddPage(fine);
  Options o = Fast();
  o.label = "reading";
  Start(o);
  ASSERT_TRUE(logs_.WaitFor("Failed to index browser page"));
  EXPECT_EQ(logs_.With("Failed to index browser page")[0].value("error", ""),
            "extract rendered page: JavaScript evaluation failed");
  ASSERT_TRUE(Eventually([&] { return submitter_.Count() == 1; }));
  EXPECT_EQ(submitter_.Docs()[0].Label, "reading");
  EXPECT_EQ(submitter_.Docs()[0].Favicon, "");  // /favicon.ico is not named by the fake page
}

TEST(FingerprintTest, URLAndHTMLOnly) {
  PageData a;
  a.title = "t";
  a.text = "x";
  a.url = "http://a/x";
  a.html = "<p>1</p>";
  PageData b = a;
  b.title = "other";
  b.text = "other";
  b.favicon = "data:image/png;base64,AA==";
  EXPECT_EQ(PageFingerprint(a), PageFingerprint(b));
  EXPECT_EQ(PageFingerprint(a).size(), 64u);
  PageData c = a;
  c.html = "<p>2</p>";
  EXPECT_NE(PageFingerprint(a), PageFingerprint(c));
  // The zero byte keeps URL and HTML apart.
  PageData d, e;
  d.url = "http://a/x<p>";
  d.html = "1</p>";
  e.url = "http://a/x";
  e.html = "<p>1</p>";
  EXPECT_NE(PageFingerprint(d), PageFingerprint(e));
  EXPECT_EQ(PageFingerprint(PageData{}), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
}

TEST(SniffTest, ImageRowsThenGenericTypes) {
  const struct {
    std::string bytes, want;
  } cases[] = {
      {kPNG, "image/png"},
      {std::string("\0\0\1\0rest", 8), "image/x-icon"},
      {"GIF89a...", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {std::string("RIFF\1\2\3\4WEBPVP8 ", 16), "image/webp"},
      {"BMxx", "image/bmp"},
      {"plain words", "text/plain"},
      {std::string("\x01\x02\x03", 3), "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(SniffFaviconType(c.bytes), c.want) << c.want;
}

TEST(OriginTest, SameOriginAndEffectivePorts) {
  const auto u = [](std::string_view s) { return boost::urls::url(*boost::urls::parse_uri(s)); };
  EXPECT_TRUE(SameOrigin(u("http://A.test/x"), u("HTTP://a.test:80/y")));
  EXPECT_TRUE(SameOrigin(u("https://a.test/x"), u("https://a.test:443/")));
  EXPECT_FALSE(SameOrigin(u("http://a.test/x"), u("https://a.test/x")));
  EXPECT_FALSE(SameOrigin(u("http://a.test:8080/x"), u("http://a.test/x")));
  EXPECT_EQ(EffectivePort(u("wss://a.test/")), "443");
  EXPECT_EQ(EffectivePort(u("ws://a.test/")), "80");
  EXPECT_EQ(EffectivePort(u("http://a.test:81/")), "81");
}

}  // namespace
}  // namespace vesko::cmd::companion
