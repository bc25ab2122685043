// `import rss`: the articles an RSS, Atom or JSON feed links to, fetched
// once and indexed through a URL-input crawl job.
#ifndef VESKO_CMD_IMPORT_FEED_H_
#define VESKO_CMD_IMPORT_FEED_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "platform/cli/command.h"

namespace vesko::config {
struct CrawlerConfig;
}
namespace vesko::server::crawler {
class RobotsCache;
}

namespace vesko::cmd {

// The largest feed body read.
inline constexpr std::int64_t kFeedMaxBytes = 16777216;

// The item links of a feed in document order, as written (one per item;
// empty for an item without one). The kind is recognised by content: an XML
// root "rss" or "rdf" (RSS: each item's `link` text) or "feed" (Atom: the
// first link of each entry whose rel is "alternate" or absent), or a JSON
// object (JSON Feed: each item's "url").
Result<std::vector<std::string>> ParseFeedLinks(std::string body);

// The distinct article URLs of the feed at `feed_url`, fetched with the
// crawler's HTTP client of `cfg`; item links resolve against the final URL
// of the feed request. `robots` may be null.
Result<std::vector<std::string>> FetchFeedURLs(const CancelToken& cancel, std::string_view feed_url,
                                               const config::CrawlerConfig& cfg, server::crawler::RobotsCache* robots);

// "rss-" and the feed's host name without port.
std::string FeedJobName(std::string_view feed_url);

// The handler of `import rss FEED_URL`.
platform::cli::Hook RunImportRSS();

}  // namespace vesko::cmd

#endif  // VESKO_CMD_IMPORT_FEED_H_
