// The persistent crawler: a crawl job whose queue is its rows in the
// database, so that an interrupted crawl resumes where it stopped and every
// URL keeps a record of its fate (done, failed with the error and an HTTP
// status code, skipped with the reason).
#ifndef VESKO_SERVER_CRAWLER_PERSISTENT_H_
#define VESKO_SERVER_CRAWLER_PERSISTENT_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "config/config.h"
#include "server/crawler/crawler.h"
#include "server/crawler/robots.h"
#include "server/crawler/validator.h"
#include "server/document/document.h"

namespace vesko::server::crawler {

// Receives each fetched page (URL and HTML set). An error that carries an
// HTTP status code (see HTTPStatusCodeOf) has that code recorded.
using PageCallback = std::function<Status(document::Document& doc)>;

class PersistentCrawler {
 public:
  // Walks the job breadth-first from its pending rows (inserting the start
  // URL first unless the job has it) until none is left (job "completed"),
  // or the token fires or the link limit is reached (job "interrupted"; the
  // row at hand is "pending" again). Runs in the caller's thread. Database
  // failures end the walk with an error and leave the job's status alone.
  Status Crawl(const CancelToken& cancel, std::string_view start_url, Validator& validator,
               const PageCallback& callback);
  Status Close();

 private:
  friend Result<std::unique_ptr<PersistentCrawler>> NewPersistent(const config::CrawlerConfig& cfg,
                                                                   std::string_view jobID,
                                                                   std::shared_ptr<RobotsCache> robots,
                                                                   const std::vector<Option>& opts);
  PersistentCrawler(std::unique_ptr<fetcher> f, config::CrawlerConfig cfg, std::string jobID,
                    std::shared_ptr<RobotsCache> robots, SkipURLChecker skip);

  std::unique_ptr<fetcher> fetcher_;
  const config::CrawlerConfig cfg_;
  const std::string jobID_;
  std::shared_ptr<RobotsCache> robots_;
  SkipURLChecker skipURLChecker_;
};

// A persistent crawler for job `jobID` over the back end `cfg.backend`
// names. Errors: "<backend> backend: <why>".
Result<std::unique_ptr<PersistentCrawler>> NewPersistent(const config::CrawlerConfig& cfg, std::string_view jobID,
                                                         std::shared_ptr<RobotsCache> robots,
                                                         const std::vector<Option>& opts = {});

}  // namespace vesko::server::crawler

#endif  // VESKO_SERVER_CRAWLER_PERSISTENT_H_
