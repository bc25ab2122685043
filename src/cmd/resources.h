// What command handlers open for themselves: the relational store, the
// extractor registry and the search indexes (with the stored index metadata
// reconciled), the API client for the configured server, and the shared
// flags turned into configuration changes and client options.
#ifndef VESKO_CMD_RESOURCES_H_
#define VESKO_CMD_RESOURCES_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include <functional>

#include "config/config.h"
#include "platform/cli/command.h"

namespace vesko::server::indexer {
class Indexer;
}
// The client's header brings the JSON library; its two names suffice here.
namespace vesko::client {
class Client;
using Option = std::function<void(Client&)>;
}  // namespace vesko::client

namespace vesko::cmd {

// Opens the process configuration's relational store, read-only (schema
// left as it is) or read-write (migrated). A failure ends the process.
void InitDB(bool read_only);
// Applies the configuration's `extractors` section to the process-wide
// registry. A failure ends the process.
void InitExtractor();
// The store, the extractor registry and the indexer, with the stored index
// metadata reconciled. A read-only open runs without semantic search and
// never stores metadata. A failure ends the process; the caller owns the
// indexer.
// `repair_index` opens the search indexes in repair mode: one whose newest
// snapshot record is damaged is rolled back to its last intact record.
std::unique_ptr<server::indexer::Indexer> InitIndex(bool read_only, bool repair_index = false);

// The flag of `listen` that opens the search indexes in repair mode, and
// what to tell a user whose search index is damaged.
inline constexpr std::string_view kRepairIndexFlag = "repair-index";
inline constexpr std::string_view kRepairIndexHint =
    "to roll the index back to its last intact snapshot record, keeping the damaged files in quarantine, start "
    "the server once with vesko listen --repair-index";

// The analyzer fingerprint assumed for an index that stores none: the
// current settings for a new index (version -1), else the settings of an
// index written before stop words could be kept.
std::string InitialAnalyzerFingerprint(std::int64_t version, bool detect_languages, bool keep_stopwords);
// Reads the stored index version and fingerprints, stores them on first use
// (unless `read_only`) and logs a warning for each one that differs from
// `cfg`. The error's text is the whole message the process ends with.
Status ReconcileIndexMetadata(server::indexer::Indexer& idx, const config::Config& cfg, bool read_only);

// A client for `cfg`'s server: the command line's User-Agent, the access
// token, --client-timeout when given, then `extra` in order.
client::Client NewClientForConfig(const config::Config& cfg, const platform::cli::Command& cmd,
                                  std::vector<client::Option> extra = {});

// The crawler back-end flags of `cmd` (a flag it lacks counts as absent)
// applied to `crawler`; a bad --cookie is returned.
Status ApplyCrawlerBackendFlagsTo(const platform::cli::Command& cmd, config::CrawlerConfig& crawler);
// The same on the process configuration; a bad --cookie ends the process.
void ApplyCrawlerBackendFlags(const platform::cli::Command& cmd);
// One --cookie value, read as a Set-Cookie header value. A cookie needs a
// Domain attribute; its path defaults to "/".
Result<config::CrawlerCookie> ParseCookieFlag(std::string_view value);

// WithAllowSensitive and WithIgnoreRules for the submission flags given.
std::vector<client::Option> DocumentSubmissionClientOptions(const platform::cli::Command& cmd);
// The user documents are submitted for: 0 with `global`, else --user-id
// when given, else 0 when the server is public; none lets the server choose.
// --user-id together with `global` is refused.
Result<std::optional<std::uint64_t>> TargetUserID(const platform::cli::Command& cmd, bool global, bool app_public);
// TargetUserID of the process configuration as client options; the refusal
// ends the process.
std::vector<client::Option> TargetUserIDClientOptions(const platform::cli::Command& cmd, bool global);

// --start-date and --end-date (YYYY-MM-DD, UTC) as Unix seconds: the first
// second of the start day and the last second of the end day; 0 for a flag
// that is absent or empty. On an --end-date error the parsed start stays.
struct DateRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
};
Status ParseDateRangeFlags(const platform::cli::Command& cmd, DateRange& out);

}  // namespace vesko::cmd

#endif  // VESKO_CMD_RESOURCES_H_
