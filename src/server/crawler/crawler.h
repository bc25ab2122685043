// The crawler: fetches web pages breadth-first within crawl rules and
// robots.txt, and hands each page to its caller as a Document holding only
// the page's final address and its HTML.
//
//   auto c = crawler::New(cfg.crawler, robots, {});
//   auto ch = (*c)->Crawl(cancel, "https://example.org/", validator);
//   while (auto doc = (*ch)->Pop()) { ... }
//
// Each Crawl runs one walk on a thread of its own and closes the channel
// when the walk ends; the channel has no buffer, so the walk waits at every
// page until the page is taken or the cancellation token fires. A receiver
// that stops reading early must cancel (or bound the walk by its rules).
#ifndef VESKO_SERVER_CRAWLER_CRAWLER_H_
#define VESKO_SERVER_CRAWLER_CRAWLER_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/cancel.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/mailbox.h"
#include "config/config.h"
#include "server/crawler/robots.h"
#include "server/crawler/validator.h"
#include "server/document/document.h"

namespace vesko::server::crawler {

using Channel = Mailbox<std::unique_ptr<document::Document>>;

class Crawler {
 public:
  virtual ~Crawler() = default;
  // Releases the fetch back end; call after the walks have ended.
  virtual Status Close() = 0;
  // Starts one walk from `start_url` and returns its channel at once.
  // Fails with "invalid start URL: <why>" (no walk is started). The
  // validator (not null) counts what it admits, so each walk needs its own.
  virtual Result<std::shared_ptr<Channel>> Crawl(const CancelToken& cancel, std::string_view start_url,
                                                 std::shared_ptr<Validator> validator) = 0;
};

// Asked just before a URL would be fetched: true skips it.
using SkipURLChecker = std::function<Result<bool>(std::string_view url)>;

struct options {
  SkipURLChecker skipURLChecker;
};
using Option = std::function<void(options&)>;

Option WithSkipURLChecker(SkipURLChecker checker);

// A crawler over the back end that `cfg.backend` names ("bidi", "chromedp",
// anything else: plain HTTP). `robots` may be null: then robots.txt is not
// consulted. Errors: "<backend> backend: <why>".
Result<std::unique_ptr<Crawler>> New(const config::CrawlerConfig& cfg, std::shared_ptr<RobotsCache> robots,
                                     const std::vector<Option>& opts = {});

// One fetched page.
struct FetchedPage {
  std::string finalURL;            // where the page was finally read from
  std::string html;                // its bytes, unconverted
  std::vector<std::string> links;  // raw link targets in document order
};

// A fetch back end.
class fetcher {
 public:
  virtual ~fetcher() = default;
  virtual Status close() = 0;
  virtual Result<FetchedPage> fetchPage(const CancelToken& cancel, std::string_view url) = 0;
};

// The back end chosen by `cfg.backend`; errors are "<backend> backend: <why>".
Result<std::unique_ptr<fetcher>> newFetcher(const config::CrawlerConfig& cfg);
// "http" for an empty back end, else the configured text.
std::string crawlerBackendName(const config::CrawlerConfig& cfg);

// Resolves `link` against `base` (RFC 3986). An http(s) result comes back
// without fragment; any other scheme gives an empty text and no error. A
// link that does not parse fails.
Result<std::string> resolveURL(const boost::urls::url_view& base, std::string_view link);

// The "href" value of every "a" element in document order (duplicates and
// relative links kept); nothing for HTML that cannot be parsed.
std::vector<std::string> extractLinks(std::string_view html);

// Reads a "capture_delay" back-end option: a number of seconds (integer or
// floating point) or a duration text such as "1.5s" or "1m30s". Errors:
// `invalid capture_delay "<text>": <why>`, "capture_delay must be a number in
// seconds or a duration string", "capture_delay cannot be negative".
Result<Duration> parseCaptureDelay(const config::Value& value);

// The HTTP status code an error carries: the first error in its chain whose
// code is a status number (100 to 599), else 0.
int HTTPStatusCodeOf(const Error& err);

}  // namespace vesko::server::crawler

#endif  // VESKO_SERVER_CRAWLER_CRAWLER_H_
