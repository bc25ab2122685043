// The `crawl` commands: inspect and delete the persistent crawl jobs of the
// local database, without a server.
#ifndef VESKO_CMD_CRAWL_COMMANDS_H_
#define VESKO_CMD_CRAWL_COMMANDS_H_

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/cli/command.h"
#include "server/model/crawl.h"

namespace vesko::cmd {

// Pre-runs: the database read-only (inspection) or read-write (delete).
platform::cli::Hook CrawlReadPreRun();
platform::cli::Hook CrawlWritePreRun();

platform::cli::Hook RunCrawlList();
platform::cli::Hook RunCrawlShow();
platform::cli::Hook RunCrawlErrors();
platform::cli::Hook RunCrawlQueue();
platform::cli::Hook RunCrawlURLs();
platform::cli::Hook RunCrawlDelete();

// The job, or "crawl job not found: ID".
Result<server::model::CrawlJob> LoadCrawlJob(std::string_view job_id);

// Job records with their URL counts; `detail` adds the rules (the `show`
// form). `styled` colours the text form.
Status WriteCrawlJobs(std::ostream& out, std::string_view format, const std::vector<server::model::CrawlJob>& jobs,
                      bool detail, bool styled);
// The job's URL rows (of `status` only when not empty) in queue order, or
// with `count_only` their number.
Status WriteCrawlJobURLs(std::ostream& out, std::string_view format, std::string_view job_id,
                         std::string_view status, bool count_only);
// The job's failed URLs: error code, URL and error text.
Status WriteCrawlJobErrors(std::ostream& out, std::string_view format, std::string_view job_id);

}  // namespace vesko::cmd

#endif  // VESKO_CMD_CRAWL_COMMANDS_H_
