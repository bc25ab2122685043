// The Chrome DevTools back end's construction and URL checks, which start
// no browser (real browsers: chromedp/chromedp_test.cc).
#include <gtest/gtest.h>

#include "server/crawler/crawler.h"

namespace vesko::server::crawler {
namespace {

TEST(DevtoolsFetcherTest, Options) {
  struct Case {
    config::Value::Map options;
    std::string proxy;
    std::string error;  // empty: constructed
  } cases[] = {
      {{}, "", ""},
      {{{"exec_path", "/usr/bin/chromium"}, {"capture_delay", 0.5}}, "socks5://127.0.0.1:1080", ""},
      {{{"socket", "ws://127.0.0.1:9222/session"}}, "",
       R"(chromedp backend: chromedp backend: unknown option "socket")"},
      {{{"exec_path", 7}}, "", R"(chromedp backend: chromedp backend: option "exec_path" must be a string)"},
      {{{"capture_delay", -2}}, "", "chromedp backend: chromedp backend: capture_delay cannot be negative"},
      {{}, "https://proxy.example:1", R"(chromedp backend: proxy URL must use http:// or socks5://, got "https")"},
  };
  // The executable path is not looked up during construction, so the "/usr/bin/chromium" case
  // passes on a machine without that browser.
  for (const Case& c : cases) {
    config::CrawlerConfig cfg;
    cfg.backend = "chromedp";
    cfg.backend_options = c.options;
    cfg.proxy = c.proxy;
    auto f = newFetcher(cfg);
    if (c.error.empty()) {
      ASSERT_TRUE(f) << f.error().text();
      // No fetch has run, so there is no browser to end and close simply succeeds.
      EXPECT_TRUE((*f)->close());
    } else {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().text(), c.error);
    }
  }
}

TEST(DevtoolsFetcherTest, RefusesLocalURLsAndEndedCallers) {
  config::CrawlerConfig cfg;
  cfg.backend = "chromedp";
  // A browser that cannot start: nothing below may get as far as starting it.
  cfg.backend_options["exec_path"] = "/nonexistent/browser";
  auto f = newFetcher(cfg);
  ASSERT_TRUE(f) << f.error().text();
  // An empty token is never cancelled, so only the URL check can refuse this call.
  auto local = (*f)->fetchPage({}, "file:///etc/passwd");
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().text(),
            R"(chromedp: refusing to open "file:///etc/passwd": only http and https URLs are fetched)");
  CancelSource src;
  src.Cancel();
  // The URL is acceptable here, so the cancellation check is what answers. Its text, and not a
  // start error, shows that it runs before the browser is launched.
  auto ended = (*f)->fetchPage(src.token(), "http://127.0.0.1:1/");
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "context canceled");
  // The counterpart of the two refusals: the same http URL with a live token does get as far as
  // starting the browser, and fails there. Without it, the earlier checks would not prove that
  // their calls stopped sooner.
  auto missing = (*f)->fetchPage({}, "http://127.0.0.1:1/");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("chromedp: start browser: ")) << missing.error().text();
}

}  // namespace
}  // namespace vesko::server::crawler
