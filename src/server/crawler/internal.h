// Pieces shared by the crawler's own files.
#ifndef VESKO_SERVER_CRAWLER_INTERNAL_H_
#define VESKO_SERVER_CRAWLER_INTERNAL_H_

#include <memory>

#include "base/error.h"
#include "config/config.h"
#include "server/crawler/crawler.h"

namespace vesko::server::crawler {

Result<std::unique_ptr<fetcher>> newHTTPFetcher(const config::CrawlerConfig& cfg);
options applyOptions(const std::vector<Option>& opts);

}  // namespace vesko::server::crawler

#endif  // VESKO_SERVER_CRAWLER_INTERNAL_H_
