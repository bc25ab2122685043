// What every service importer does with a converted record: the date range
// and skip-existing filters, the page content (the HTML the service stored,
// else a download of the page through the configured crawler back end), the
// favicon and the label, and the submission in batches with counts. Also the
// small conversion rules the importers share.
#ifndef VESKO_CMD_IMPORT_SERVICE_BUFFER_H_
#define VESKO_CMD_IMPORT_SERVICE_BUFFER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "cmd/import/common.h"
#include "config/config.h"

namespace vesko::client {
class Client;
struct Document;
}  // namespace vesko::client
namespace vesko::server::crawler {
class Crawler;
}
namespace vesko::server::document {
class Document;
class LanguageDetector;
}  // namespace vesko::server::document

namespace vesko::cmd {

struct ServiceImportOptions {
  std::int64_t BatchSize = 10;  // 1 to kMaxImportBatchSize
  bool SkipExisting = false;
  std::int64_t StartDate = 0;  // Unix seconds; 0: no bound
  std::int64_t EndDate = 0;    // Unix seconds; 0: no bound
  DocumentLabelOverride Label;
  // Fills a missing favicon; may be empty.
  std::function<Status(server::document::Document&)> FaviconDownloader;
};

// Where the page of one record is found.
struct ServiceContentRequest {
  std::string URL;          // downloaded when no usable stored HTML exists
  std::string HTML;         // what the service stored; may be empty
  std::string PrefixText;   // the record's own text, put before the page text
  std::string SourceTitle;  // the service's title; may be empty
  bool StoredOnly = false;  // never download
};

// Downloads one page.
class ServiceContentFetcher {
 public:
  virtual ~ServiceContentFetcher() = default;
  virtual Result<server::document::Document> Fetch(const CancelToken& cancel, const std::string& url) = 0;
};

// Downloads through the crawler of `cfg` (one-page crawls), made on the
// first Fetch and reused for the rest of the run.
class CrawlerServiceContentFetcher final : public ServiceContentFetcher {
 public:
  explicit CrawlerServiceContentFetcher(config::CrawlerConfig cfg);
  ~CrawlerServiceContentFetcher() override;
  Result<server::document::Document> Fetch(const CancelToken& cancel, const std::string& url) override;
  // Closes the crawler when one was made.
  Status Close();

 private:
  config::CrawlerConfig cfg_;
  std::unique_ptr<server::crawler::Crawler> crawler_;
};

class ServiceImportBuffer {
 public:
  // "batch size must be between 1 and 100" outside that range. The
  // detector, the fetcher and the destination must outlive the buffer;
  // the detector and the fetcher may be null.
  static Result<std::unique_ptr<ServiceImportBuffer>> New(std::string source, const client::Client& target,
                                                          const server::document::LanguageDetector* detector,
                                                          ServiceContentFetcher* fetcher,
                                                          ServiceImportOptions options);
  ~ServiceImportBuffer();

  // Takes one processed record with its content request (none when null);
  // submits a batch once BatchSize documents are pending.
  void Add(const CancelToken& cancel, server::document::Document doc, const ServiceContentRequest* request);
  // Submits what is pending.
  void Flush();

  ImportCounts& stats() { return stats_; }
  const ImportCounts& stats() const { return stats_; }

 private:
  ServiceImportBuffer(std::string source, const client::Client& target,
                      const server::document::LanguageDetector* detector, ServiceContentFetcher* fetcher,
                      ServiceImportOptions options);

  std::string source_;
  const client::Client& target_;
  const server::document::LanguageDetector* detector_;
  ServiceContentFetcher* fetcher_;
  ServiceImportOptions options_;
  ImportCounts stats_;
  std::vector<client::Document> documents_;
};

// Completes `doc` with its page: the stored HTML when it yields text, else
// (unless stored-only or without a fetcher) a download of `req.URL`.
Status LoadServiceContent(const CancelToken& cancel, ServiceContentFetcher* fetcher, server::document::Document& doc,
                          const server::document::LanguageDetector* detector, const ServiceContentRequest& req);
// Fetches `req.URL` and merges the page.
Status DownloadServiceContent(const CancelToken& cancel, ServiceContentFetcher* fetcher,
                              server::document::Document& doc, const server::document::LanguageDetector* detector,
                              const ServiceContentRequest& req);
// Merges `page` (processed here through the extractor chain) into `doc`:
// its HTML, the prefix and the page text, the title, missing favicon and
// metadata, and the language.
Status ApplyServiceContent(const CancelToken& cancel, server::document::Document& doc,
                           server::document::Document* page, std::string_view prefix, std::string_view source_title,
                           const server::document::LanguageDetector* detector);

// The parts trimmed, empty ones and repeats of earlier ones dropped, joined
// by one blank line.
std::string CombineImportText(const std::vector<std::string_view>& parts);
// A service's favicon value: a data: URL is the favicon itself; anything
// else its address (a reference without scheme resolved against the
// document's URL).
void SetServiceFavicon(server::document::Document& doc, std::string_view value);
// A stored article as a whole HTML page: HTML with an html element as it
// is, else wrapped with the escaped title.
std::string ServiceArticleDocument(std::string_view title, std::string_view html);
// RFC 3339 (fraction and zone optional "Z" or ±hh:mm), the same with ±hhmm,
// or a plain date (midnight UTC), as Unix seconds; 0 for anything else.
std::int64_t ParseServiceTime(std::string_view text);

}  // namespace vesko::cmd

#endif  // VESKO_CMD_IMPORT_SERVICE_BUFFER_H_
