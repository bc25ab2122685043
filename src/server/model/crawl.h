// Persistent crawl jobs and their URL queues.
#ifndef VESKO_SERVER_MODEL_CRAWL_H_
#define VESKO_SERVER_MODEL_CRAWL_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/rfc3339.h"
#include "platform/sql/sql.h"

namespace vesko::server::model {

struct CrawlJob {
  std::string id;
  std::string start_url;
  std::string validator_rules;  // the crawler's limits as JSON text, kept as given
  std::string label;
  std::string status;  // "running", "interrupted", "completed"
  TimePoint created_at = kZeroTime;
  TimePoint updated_at = kZeroTime;
};

struct CrawlURL {
  std::uint64_t id = 0;  // queue order
  std::string job_id;
  std::string url;
  std::int64_t depth = 0;
  std::string status;  // "pending", "in_progress", "done", "failed", "skipped"
  std::string error;
  std::int64_t error_code = 0;
  TimePoint created_at = kZeroTime;
  TimePoint updated_at = kZeroTime;
};

struct CrawlJobStats {
  std::int64_t pending = 0;
  std::int64_t in_progress = 0;
  std::int64_t done = 0;
  std::int64_t failed = 0;
  std::int64_t skipped = 0;
};

// Eight lower-case hexadecimal digits from the cryptographic random source.
Result<std::string> GenerateCrawlJobID();
Status CreateCrawlJob(std::string_view id, std::string_view start_url, std::string_view validator_rules,
                      std::string_view label);
// Creates a job under `name`, or "name-2", "name-3", ... when taken, with
// its URLs queued at depth 0, all in one transaction. Returns the id used.
Result<std::string> CreateNamedCrawlJobWithURLs(std::string_view name, std::string_view start_url,
                                                std::string_view validator_rules, std::string_view label,
                                                const std::vector<std::string>& urls);
Result<std::optional<CrawlJob>> GetCrawlJob(std::string_view id);
Status UpdateCrawlJobStatus(std::string_view id, std::string_view status);
// Newest first.
Result<std::vector<CrawlJob>> ListCrawlJobs();
Status DeleteCrawlJob(std::string_view id);
Result<CrawlJobStats> GetCrawlJobStats(std::string_view id);

Status InsertCrawlURLIfNotExists(std::string_view job_id, std::string_view url, std::int64_t depth);
Status BulkInsertCrawlURLs(std::string_view job_id, const std::vector<std::string>& urls, std::int64_t depth);
Result<std::optional<CrawlURL>> NextPendingCrawlURL(std::string_view job_id);
Status UpdateCrawlURLStatus(std::uint64_t id, std::string_view status, std::string_view error_text);
Status MarkCrawlURLFailed(std::string_view job_id, std::string_view url, std::int64_t code, std::string_view message);
Status InsertCrawlURLDone(std::string_view job_id, std::string_view url, std::int64_t depth);
Status ResetInProgressCrawlURLs(std::string_view job_id);
Result<std::int64_t> CountCrawlURLs(std::string_view job_id);
Result<std::int64_t> CountCrawlURLsByStatus(std::string_view job_id, std::string_view status);

// Walks in queue order; the first error (query, row or fn) ends the walk.
Status ForEachCrawlURLByStatus(
    std::string_view job_id, std::string_view status,
    const std::function<Status(std::string_view status, std::int64_t depth, std::string_view url)>& fn);
Status ForEachFailedCrawlURLWithMessage(
    std::string_view job_id,
    const std::function<Status(std::int64_t code, std::string_view url, std::string_view message)>& fn);
Status ForEachFailedCrawlURL(std::string_view job_id,
                             const std::function<Status(std::int64_t code, std::string_view url)>& fn);

namespace internal {
// Rows per insert statement of a bulk URL insert.
inline constexpr std::size_t kCrawlURLBatch = 500;
// Queues `urls` as pending rows at `depth`, dropping those already queued
// and repeats; atomic (wrapped in a transaction when `tx` is null and more
// than one statement is needed). Returns the number of statements run.
Result<int> InsertCrawlURLs(platform::sql::Database& db, platform::sql::Tx* tx, std::string_view job_id,
                            const std::vector<std::string>& urls, std::int64_t depth);
}  // namespace internal

}  // namespace vesko::server::model

#endif  // VESKO_SERVER_MODEL_CRAWL_H_
