// `index` and the machinery that every command feeding URLs into the index
// shares: the summary record and the failed-URL report of a run, the
// single-page loop, and persistent crawl runs (a crawl job of the local
// database worked through by the persistent crawler, each page processed on
// this machine and submitted to the server).
#ifndef VESKO_CMD_INDEX_COMMAND_H_
#define VESKO_CMD_INDEX_COMMAND_H_

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "platform/cli/command.h"
#include "server/crawler/validator.h"

namespace vesko::client {
class Client;
struct Document;
using Option = std::function<void(Client&)>;
}  // namespace vesko::client
namespace vesko::server::crawler {
class Crawler;
class RobotsCache;
class PersistentCrawler;
}  // namespace vesko::server::crawler
namespace vesko::server::document {
class Document;
}

namespace vesko::cmd {

// The document as the client's record; the bulky fields are moved.
client::Document IndexClientDocument(server::document::Document& d);

// The outcome of one run: counts of URLs, and the job of a persistent run
// (empty otherwise; pending is then 0).
struct IndexResult {
  std::int64_t indexed = 0;
  std::int64_t skipped = 0;
  std::int64_t failed = 0;
  std::int64_t pending = 0;
  std::string job_id;

  // Writes the summary record to `out` in `format` ("Indexed N URL(s); N
  // skipped; N failed[; N pending (job ID)]" in text), then returns `run`
  // when it failed, a partial failure when URLs failed, else success.
  Status Finish(std::ostream& out, std::string_view format, Status run) const;
};

// The optional file of failed URLs: one URL and a line feed per failure,
// created (or emptied) when opened, owner-only permissions, never through
// a symbolic link.
class FailedURLReport {
 public:
  FailedURLReport() = default;
  ~FailedURLReport();
  FailedURLReport(FailedURLReport&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FailedURLReport& operator=(FailedURLReport&& other) noexcept;
  FailedURLReport(const FailedURLReport&) = delete;
  FailedURLReport& operator=(const FailedURLReport&) = delete;

  // An empty path gives a report without file.
  static Result<FailedURLReport> Open(const std::string& path);
  bool has_file() const { return fd_ >= 0; }
  // Refuses a URL holding a carriage return or a line feed.
  Status Write(std::string_view url);
  // Closes the file once; later calls do nothing.
  Status Close();

 private:
  int fd_ = -1;
};

// The lines of `text`, each trimmed of surrounding white space, empty ones
// dropped; order and repeats kept.
std::vector<std::string> ParseURLInput(std::string_view text);

// The crawl rules of `index`'s --max-depth, --max-links and the domain and
// pattern lists.
server::crawler::ValidatorRules CrawlValidatorRules(const platform::cli::Command& cmd);

// The rules of the one-page crawl: only the start page is fetched.
server::crawler::ValidatorRules OnePageCrawlRules();
// The one-page crawl: starts a walk of `url` through `crawl` with
// `validator` (made from OnePageCrawlRules) and takes its page; null when the
// walk ended without one or `cancel` ended first. The walk has ended when
// this returns. The walk's start error is returned.
Result<std::unique_ptr<server::document::Document>> CrawlOnePage(const CancelToken& cancel,
                                                                 server::crawler::Crawler& crawl, std::string_view url,
                                                                 std::shared_ptr<server::crawler::Validator> validator);

// One URL of the single-page loop: (skipped, error).
using IndexURLStep = std::function<Result<bool>(const CancelToken& cancel, const std::string& url)>;
// Runs `step` over `urls` in order, counting, logging and reporting each
// failure. Stops (with that error) when the token ends or the report cannot
// be written; the counts so far come back either way.
std::pair<IndexResult, Status> IndexURLs(const CancelToken& cancel, const std::vector<std::string>& urls,
                                         FailedURLReport& report, const IndexURLStep& step);

// Where a processed page goes: the run's label and the submission of one
// finished document. Tests replace the submission.
struct PageSink {
  std::string label;
  std::function<Status(const CancelToken&, server::document::Document&)> submit;
};
// The submission through `client`: the document converted to the client's
// record (moved, not copied) and sent with AddDocumentJSONContext.
std::function<Status(const CancelToken&, server::document::Document&)> ClientSubmitter(
    std::shared_ptr<const client::Client> client);

// After the page `doc` has been processed: downloads its favicon when it
// has none, labels it, submits it unless extraction marked it to be
// skipped, then processes and submits each of its extra documents (a
// failing one is logged and the rest go on). The page's own submission
// error is returned. `log_field` is the name of the URL field of the log
// events ("URL" or "url").
Status SubmitProcessedPage(const CancelToken& cancel, server::document::Document& doc, const PageSink& sink,
                           std::string_view log_field);

// The run's crawler settings put into the process configuration: the user
// agent, the back-end flags, --user-agent, --delay and --timeout.
void ApplyIndexCrawlerFlags(const platform::cli::Command& cmd);
// The robots.txt cache of a run, or null when robots handling is off.
Result<std::shared_ptr<server::crawler::RobotsCache>> IndexRobotsCache(const platform::cli::Command& cmd);

// Whether a stored job still has pending or in-progress URLs; a completed
// job has none.
Result<bool> CrawlJobHasURLsToCrawl(std::string_view job_id, std::string_view status);

// Creates the job `name` (or "name-2", ...) holding `urls` at depth 0 and
// runs it at once; the command's result.
Status RunURLInputJob(platform::cli::Command& cmd, std::string_view name, const std::vector<std::string>& urls,
                      const server::crawler::ValidatorRules& rules,
                      std::shared_ptr<server::crawler::RobotsCache> robots, FailedURLReport& report);

// One run of a stored job; a partial failure when pages of this run failed
// in processing or submission.
Status RunPersistentIndexJob(const platform::cli::Command& cmd, const CancelToken& cancel, std::string_view job_id,
                             std::string_view start_url, const server::crawler::ValidatorRules& rules,
                             std::string label, std::shared_ptr<server::crawler::RobotsCache> robots, bool force,
                             const std::vector<client::Option>& client_options);

// Writes the summary of the whole job (and its failed URLs to the report),
// then decides the command's result from `run`.
Status FinishPersistentIndex(platform::cli::Command& cmd, std::string_view job_id, FailedURLReport& report,
                             Status run);

// The pre-run (extractor registry; the database for persistent runs) and
// the handler of `index`.
platform::cli::Hook IndexPreRun();
platform::cli::Hook RunIndex();

}  // namespace vesko::cmd

#endif  // VESKO_CMD_INDEX_COMMAND_H_
