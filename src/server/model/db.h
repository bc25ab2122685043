// The relational store: opening, the package-wide handle and the schema.
//
// Users, sessions, search history, document versions, crawl jobs and the
// embedding job queue live in one SQLite file or one PostgreSQL database.
// Every command that needs the store opens it (read-write with migrations,
// or read-only); the server runtime opens it once per runtime generation.
// The last successful open is the handle that every record operation of
// this package uses.
#ifndef VESKO_SERVER_MODEL_DB_H_
#define VESKO_SERVER_MODEL_DB_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/rfc3339.h"
#include "platform/sql/sql.h"

namespace vesko::server::model {

namespace sql = ::vesko::platform::sql;

// The schema version a fully migrated database records.
inline constexpr std::uint64_t kCurrentVersion = 3;

enum class DatabaseKind { kSQLite, kPostgreSQL };

// A structured log line from this package: level ("debug", "info"),
// message and fields.
using LogFn = std::function<void(std::string_view level, std::string_view message,
                                 const std::vector<std::pair<std::string, std::string>>& fields)>;

// What opening the store takes from the configuration.
struct Settings {
  // The kind and target of the configured connection: a SQLite file path
  // (already resolved against the data directory) or a PostgreSQL
  // connection string in key=value form.
  DatabaseKind kind = DatabaseKind::kSQLite;
  std::string target;
  // Log every statement on standard output (secrets are never printed).
  bool debug_sql = false;
  // Inputs of the account policy.
  bool user_handling = false;
  bool oauth_only = false;
  std::string proxy_auth_header;
  bool oidc_admin_groups = false;  // the "oidc" provider names administrator groups
  // Receives the migration log lines; may be empty.
  LogFn log;
};

// Which ways of signing in exist; decides which administrators are usable.
struct AccountPolicy {
  bool user_handling = false;
  bool password_login = false;
  bool proxy_login = false;
  bool oidc_admin_groups = false;
};

AccountPolicy AccountPolicyFor(const Settings& settings);
// The policy of the last open (also of a failed one).
AccountPolicy CurrentAccountPolicy();

// Opens the store read-write and brings its schema to the current version.
Status Init(const Settings& settings);
// Opens the store read-only; the schema is left as it is.
Status InitReadOnly(const Settings& settings);

// The handle of the last successful open, or null. Holders keep the pool
// alive; the owner of an open drops its reference to close it.
std::shared_ptr<sql::Database> DB();
// Forgets the package-wide handle (the pool closes when the last holder
// lets go).
void ResetDB();

// The handle, or "database is not initialized".
Result<std::shared_ptr<sql::Database>> Handle();

// The record earlier installations kept in "indexer_versions".
struct LegacyIndexerMetadata {
  std::int64_t version = 0;
  std::string analyzer_fingerprint;
};
Result<std::optional<LegacyIndexerMetadata>> GetLegacyIndexerMetadata();

// Reads a stored time strictly in one of the forms SQLite files hold
// ("invalid timestamp %q" otherwise). Exposed for tests.
Result<TimePoint> ParseSQLiteTimestamp(std::string_view text);

// The current time in UTC, as the store writes it. Tests may replace it.
TimePoint StoreNow();
void SetClockForTesting(std::function<TimePoint()> clock);

}  // namespace vesko::server::model

#endif  // VESKO_SERVER_MODEL_DB_H_
