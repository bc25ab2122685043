// The plain HTTP back end: one GET per page, links found by parsing the HTML.
#include <fmt/format.h>

#include "base/quote.h"
#include "server/crawler/crawler.h"
#include "server/crawler/http_client.h"
#include "server/crawler/internal.h"

namespace vesko::server::crawler {

namespace {

// The largest page read.
constexpr std::int64_t kPageLimit = 32 * 1024 * 1024;

class httpFetcher final : public fetcher {
 public:
  explicit httpFetcher(HTTPClient client) : client_(std::move(client)) {}

  Status close() override { return Ok(); }

  Result<FetchedPage> fetchPage(const CancelToken& cancel, std::string_view url) override {
    platform::http::Request req;
    req.url = std::string(url);
    req.max_body = kPageLimit;
    // Neither a failed status nor a page that is not HTML is worth reading.
    req.want_body = [](const platform::http::Response& head) {
      return head.status == 200 && head.ContentType().find("html") != std::string_view::npos;
    };
    VESKO_ASSIGN_OR_RETURN(platform::http::Response resp, client_.Do(cancel, std::move(req)));
    if (resp.status != 200) return Fail(fmt::format("unexpected status {}", resp.status));
    if (resp.ContentType().find("html") == std::string_view::npos) {
      return Fail(fmt::format("not an HTML response: {}", resp.ContentType()));
    }
    if (resp.body_too_large) return Fail(fmt::format("HTML response exceeds the {} MiB limit", kPageLimit >> 20));
    FetchedPage page;
    page.finalURL = std::move(resp.url);
    page.html = std::move(resp.body);
    page.links = extractLinks(page.html);
    return page;
  }

 private:
  HTTPClient client_;
};

}  // namespace

Result<std::unique_ptr<fetcher>> newHTTPFetcher(const config::CrawlerConfig& cfg) {
  if (!cfg.backend_options.empty()) {
    return Fail(fmt::format("http backend: unknown option {}", Quote(cfg.backend_options.begin()->first)));
  }
  VESKO_ASSIGN_OR_RETURN(HTTPClient client, NewHTTPClient(cfg));
  return std::unique_ptr<fetcher>(new httpFetcher(std::move(client)));
}

}  // namespace vesko::server::crawler
