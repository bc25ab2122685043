// The Chrome DevTools back end: each page is rendered by a headless browser
// of its own, started for that page and ended with it.
#include <unistd.h>

#include <mutex>

#include <fmt/format.h>

#include "base/quote.h"
#include "logging/log.h"
#include "server/crawler/chromedp/chromedp.h"
#include "server/crawler/crawler.h"
#include "server/crawler/http_client.h"
#include "server/crawler/internal.h"

namespace vesko::server::crawler {

namespace {

// Evaluated in the loaded page, so it gives the address after redirects.
constexpr std::string_view kDevtoolsLocationScript = "document.location.toString()";

// The settings are const, and browser and tab are locals of capturePage, so the object carries
// nothing over from one page to the next.
class devtoolsFetcher final : public fetcher {
 public:
  // A time limit of zero or less becomes 5 seconds.
  devtoolsFetcher(chromedp::AllocatorOptions alloc, const config::CrawlerConfig& cfg, Duration captureDelay)
      : alloc_(std::move(alloc)),
        cookies_(cfg.cookies),
        headers_(cfg.headers),
        timeout_(cfg.timeout > 0 ? Duration(std::chrono::seconds(cfg.timeout)) : Duration(std::chrono::seconds(5))),
        captureDelay_(captureDelay) {}

  // Every browser ends with the fetch that started it: nothing runs here.
  Status close() override { return Ok(); }

  Result<FetchedPage> fetchPage(const CancelToken& cancel, std::string_view url) override {
    // Both checks come before the browser is started, so a refused URL or an ended caller costs no
    // process.
    VESKO_RETURN_IF_ERROR(CheckBrowserURL(config::kBackendDevTools, url));
    if (cancel.Done()) return Fail(*cancel.Err());
    // The time limit covers the browser's start too.
    CancelSource fetchCtx = CancelSource::WithTimeout(cancel, timeout_);
    auto page = capturePage(fetchCtx.token(), url);
    // When the caller has cancelled, its own error replaces whatever browser step happened to
    // break. If only the local time limit ran out, the caller's token is still live and the step's
    // error is returned.
    if (!page && cancel.Done()) return Fail(*cancel.Err());
    return page;
  }

 private:
  Result<FetchedPage> capturePage(const CancelToken& ctx, std::string_view url) {
    // The browser is killed, reaped and its profile removed when it goes.
    VESKO_ASSIGN_OR_RETURN(std::unique_ptr<chromedp::Browser> browser, alloc_.Start(ctx));
    // Declared after the browser, so the tab is destroyed before the browser it belongs to.
    VESKO_ASSIGN_OR_RETURN(std::unique_ptr<chromedp::Page> tab, browser->NewPage(ctx));
    // Header fields and cookies must be set before Navigate, or the page's first request would go
    // out without them.
    if (!headers_.empty()) VESKO_RETURN_IF_ERROR(tab->SetExtraHTTPHeaders(ctx, headers_));
    // Cookies expire 24 hours from now, given as seconds since the epoch. The browser lives for
    // one page only, so this just has to outlast the fetch.
    const double expires =
        std::chrono::duration<double>((std::chrono::system_clock::now() + std::chrono::hours(24)).time_since_epoch())
            .count();
    for (const config::CrawlerCookie& c : cookies_) {
      VESKO_RETURN_IF_ERROR(
          tab->SetCookie(ctx, c.name, c.value, c.domain, c.path.empty() ? std::string_view("/") : c.path, expires));
    }
    VESKO_RETURN_IF_ERROR(tab->Navigate(ctx, url));
    VESKO_RETURN_IF_ERROR(tab->WaitReady(ctx, "body"));
    // WaitFor returns true when the context ends before the delay does. The delay counts against
    // the time limit: 6 seconds under the default limit of 5 can never finish.
    if (captureDelay_.count() > 0 && ctx.WaitFor(captureDelay_)) return Fail(*ctx.Err());
    // Read after the delay, so that a script that moves the page on meanwhile is reflected in the
    // final address.
    VESKO_ASSIGN_OR_RETURN(std::string location, tab->EvaluateString(ctx, kDevtoolsLocationScript, true));
    FetchedPage page;
    VESKO_ASSIGN_OR_RETURN(page.html, tab->ElementProperty(ctx, "html", "outerHTML"));
    // Links come from a script run in the live page, not from extractLinks over the HTML.
    VESKO_ASSIGN_OR_RETURN(page.links, tab->EvaluateStrings(ctx, kBrowserLinkScript));
    page.finalURL = location.empty() ? std::string(url) : std::move(location);
    return page;
  }

  const chromedp::Allocator alloc_;
  const std::vector<config::CrawlerCookie> cookies_;
  const std::map<std::string, std::string> headers_;
  const Duration timeout_;
  const Duration captureDelay_;
};

}  // namespace

// Checks the whole configuration without starting a browser; a bad executable path therefore shows
// only at the first fetch.
Result<std::unique_ptr<fetcher>> newDevtoolsFetcher(const config::CrawlerConfig& cfg) {
  const std::string prefix = fmt::format("{} backend", config::kBackendDevTools);
  // Unknown keys fail, so a misspelled option is reported instead of being ignored.
  for (const auto& [key, value] : cfg.backend_options) {
    if (key != "exec_path" && key != "capture_delay") {
      return Fail(fmt::format("{}: unknown option {}", prefix, Quote(key)));
    }
  }
  VESKO_ASSIGN_OR_RETURN(std::optional<ProxyURL> proxy, parseProxyURL(cfg.proxy));

  chromedp::AllocatorOptions alloc;
  // Chromium cannot start its sandbox as root; everywhere else it keeps it.
  if (::geteuid() == 0) {
    // Static, so the warning appears once per process however many fetchers are built.
    static std::once_flag warned;
    std::call_once(warned, [] {
      logging::Warn().Msg("crawler: running as root, the browser is started without its sandbox");
    });
    alloc.flags.push_back({"no-sandbox", ""});
  }
  // The scheme is passed on as configured, "socks5" included; the "socks5h" form of
  // transportWithProxy is for the HTTP client only.
  if (proxy) alloc.flags.push_back({"proxy-server", proxy->scheme + "://" + proxy->hostPort});
  if (auto it = cfg.backend_options.find("exec_path"); it != cfg.backend_options.end()) {
    if (!it->second.is_string()) return Fail(fmt::format("{}: option \"exec_path\" must be a string", prefix));
    // An empty path counts as not set and leaves the allocator's default in place.
    if (!it->second.as_string().empty()) alloc.execPath = it->second.as_string();
  }
  if (!cfg.user_agent.empty()) alloc.flags.push_back({"user-agent", cfg.user_agent});

  Duration captureDelay{0};
  if (auto it = cfg.backend_options.find("capture_delay"); it != cfg.backend_options.end()) {
    auto d = parseCaptureDelay(it->second);
    if (!d) return FailWrap(prefix, std::move(d).error());
    captureDelay = *d;
  }
  return std::unique_ptr<fetcher>(new devtoolsFetcher(std::move(alloc), cfg, captureDelay));
}

}  // namespace vesko::server::crawler
