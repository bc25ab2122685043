// `import sitemap`: the pages listed in an XML sitemap (a local file,
// standard input or an HTTP(S) URL, plain or gzip, sitemap indexes
// expanded) collected first, then indexed through a URL-input crawl job.
#ifndef VESKO_CMD_IMPORT_SITEMAP_H_
#define VESKO_CMD_IMPORT_SITEMAP_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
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
class HTTPClient;
class RobotsCache;
}  // namespace vesko::server::crawler

namespace vesko::cmd {

// Entries of one sitemap document.
inline constexpr std::size_t kSitemapMaxEntries = 50000;
// Distinct sitemap documents of one import.
inline constexpr std::size_t kSitemapMaxFiles = 50000;
// Text of one sitemap document, after decompression.
inline constexpr std::int64_t kSitemapMaxBytes = 52428800;

// The Sitemaps protocol 0.9 namespace.
inline constexpr std::string_view kSitemapNamespace = "http://www.sitemaps.org/schemas/sitemap/0.9";

// One parsed sitemap document: an index (root "sitemapindex") or a URL set,
// and its entries' normalised location URLs in document order.
struct ParsedSitemap {
  bool index = false;
  std::vector<std::string> urls;
};

// Parses a sitemap document from `in` (gzip by its signature, whatever the
// name; concatenated members read as one stream).
Result<ParsedSitemap> ParseSitemap(std::istream& in);
// The same over bytes held in memory (a response body); plain text is
// parsed in place.
Result<ParsedSitemap> ParseSitemapBytes(std::string bytes);

// A location URL trimmed, checked (absolute http or https with a host, no
// white space, no user information) and returned without its fragment,
// scheme in lower case.
Result<std::string> SitemapURL(std::string_view text);

// The crawl job name for the command's argument: "sitemap-HOST-LAST" for a
// URL, "sitemap-stdin" for "-", "sitemap-FILE" for a path.
std::string SitemapJobName(std::string_view input);

// Reads sitemaps and collects their page URLs. Referenced sitemaps are
// fetched one at a time, breadth first, with the crawler's HTTP client,
// pausing `delay` seconds before every fetch but the first.
class SitemapReader {
 public:
  // The pause between fetches; returns false when `cancel` ended first.
  using Wait = std::function<bool(const CancelToken& cancel, std::chrono::seconds pause)>;

  // The client of the crawler settings `cfg` (its error unchanged), the
  // delay of `cfg`, and `robots` (null: robots.txt is not consulted).
  static Result<SitemapReader> New(const config::CrawlerConfig& cfg,
                                   std::shared_ptr<server::crawler::RobotsCache> robots);
  SitemapReader(SitemapReader&&) noexcept;
  SitemapReader& operator=(SitemapReader&&) noexcept;
  ~SitemapReader();

  // Replaces the pause (tests count pauses instead of sleeping).
  void set_wait(Wait wait) { wait_ = std::move(wait); }

  // The page URLs of the sitemap read from `in`.
  Result<std::vector<std::string>> Read(const CancelToken& cancel, std::istream& in);
  // The page URLs of the sitemap at `url`.
  Result<std::vector<std::string>> Fetch(const CancelToken& cancel, std::string_view url);
  // Page URLs from `urls` (sitemaps when `index`), fetching every sitemap
  // found once, in discovery order; first-seen order, no repeats.
  Result<std::vector<std::string>> Collect(const CancelToken& cancel, bool index, std::vector<std::string> urls);

 private:
  SitemapReader(std::unique_ptr<server::crawler::HTTPClient> client,
                std::shared_ptr<server::crawler::RobotsCache> robots, std::int64_t delay);
  Result<ParsedSitemap> FetchOne(const CancelToken& cancel, const std::string& url);

  std::unique_ptr<server::crawler::HTTPClient> client_;
  std::shared_ptr<server::crawler::RobotsCache> robots_;
  std::int64_t delay_ = 0;
  Wait wait_;
};

// The handler of `import sitemap FILE_OR_URL`.
platform::cli::Hook RunImportSitemap();

}  // namespace vesko::cmd

#endif  // VESKO_CMD_IMPORT_SITEMAP_H_
