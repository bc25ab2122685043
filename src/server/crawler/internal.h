// Pieces shared by the crawler's own files.
#ifndef VESKO_SERVER_CRAWLER_INTERNAL_H_
#define VESKO_SERVER_CRAWLER_INTERNAL_H_

#include <memory>

#include "base/error.h"
#include "config/config.h"
#include "server/crawler/crawler.h"

namespace vesko::server::crawler {

Result<std::unique_ptr<fetcher>> newHTTPFetcher(const config::CrawlerConfig& cfg);
Result<std::unique_ptr<fetcher>> newBidiFetcher(const config::CrawlerConfig& cfg);
Result<std::unique_ptr<fetcher>> newDevtoolsFetcher(const config::CrawlerConfig& cfg);

// The link targets of a rendered page, in document order, as the browser
// back ends read them.
inline constexpr std::string_view kBrowserLinkScript =
    "Array.from(document.querySelectorAll('a[href]')).map(a => a.getAttribute('href'))";

// A browser renders local files and other schemes too: the browser back
// ends refuse every URL that is not http or https before they open anything.
// Error: `<backend>: refusing to open "<url>": only http and https URLs are fetched`.
Status CheckBrowserURL(std::string_view backend, std::string_view url);
options applyOptions(const std::vector<Option>& opts);

}  // namespace vesko::server::crawler

#endif  // VESKO_SERVER_CRAWLER_INTERNAL_H_
