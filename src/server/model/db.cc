/*
 * Opens the relational store, brings its schema up to date and publishes the resulting handle for
 * the rest of the package. An open records the account policy, connects, migrates unless it is
 * read-only, and only then replaces the shared handle; a failure on the way clears the handle
 * instead. Migration compares the stored version with a fixed list of steps and runs the missing
 * ones around the automatic schema update. The handle, the policy and the replaceable clock are
 * shared between threads under one mutex.
 */
#include "server/model/db.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "server/model/schema.h"

namespace vesko::server::model {

namespace {

using sql::Database;
using sql::Dialect;
using sql::Executor;
using sql::Row;
using sql::Tx;

// Not recursive: code holding it must not call DB(), ResetDB(), StoreNow() or
// CurrentAccountPolicy(), which lock it themselves.
std::mutex g_mu;
std::shared_ptr<Database> g_db;      // guarded by g_mu
AccountPolicy g_policy;              // guarded by g_mu
std::function<TimePoint()> g_clock;  // guarded by g_mu

void Log(const Settings& s, std::string_view level, std::string_view msg,
         const std::vector<std::pair<std::string, std::string>>& fields = {}) {
  // Calling an empty std::function would throw, so a missing log receiver means silence.
  if (s.log) s.log(level, msg, fields);
}

// The statement log of app.debug_sql: one line per statement on standard
// output. Parameters marked secret never reach it.
void PrintStatement(const sql::StatementLogEntry& e) {
  const double ms = std::chrono::duration<double, std::milli>(e.duration).count();
  std::string where = e.caller.file_name();
  // Cuts the path after the first "/src/", so "/w/src/server/model/db.cc" prints as
  // "server/model/db.cc"; a path without it is printed whole.
  if (auto pos = where.find("/src/"); pos != std::string::npos) where = where.substr(pos + 5);
  std::string line = fmt::format("{}:{}", where, e.caller.line());
  // An error takes precedence over slowness: a failed statement of 300 ms gets the error form, not
  // the SLOW SQL one. A negative row count is shown as 0 here.
  if (e.error != nullptr) {
    line += fmt::format(" {} [{:.3f}ms] [rows:{}] {}", e.error->text(), ms, e.rows < 0 ? 0 : e.rows, e.statement);
  } else if (ms >= 200.0) {
    line += fmt::format(" SLOW SQL >= 200ms [{:.3f}ms] [rows:{}] {}", ms, e.rows, e.statement);
  } else {
    line += fmt::format(" [{:.3f}ms] [rows:{}] {}", ms, e.rows, e.statement);
  }
  line.push_back('\n');
  // The line is assembled first and written in one call, so output from other threads does not
  // land in the middle of it.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The database as the migration messages name it.
std::string DisplayName(const Settings& s) {
  // A PostgreSQL connection string can hold a password, and this name ends up in error messages,
  // hence the redaction. A SQLite path is shown as it is.
  return s.kind == DatabaseKind::kPostgreSQL ? sql::RedactConnectionString(s.target) : s.target;
}

// One version's work on either side of the automatic schema update: `pre` sees the old schema,
// `post` the updated one. A null member means nothing to do on that side; the version still
// advances.
struct MigrationStep {
  Status (*pre)(Executor&) = nullptr;
  Status (*post)(Database&) = nullptr;
};

// Touches just the rows still unpinned, so a repeated run changes nothing. That matters because
// the version is recorded separately, after the step.
Status PinAllHistoryLinks(Database& db) {
  VESKO_RETURN_IF_ERROR(db.Exec("UPDATE history_links SET pinned = ? WHERE pinned = ?", {true, false}));
  return Ok();
}

Status DropWebSessionLastSeen(Database& db) {
  // The column may be gone already, for instance when an earlier run dropped it but its version
  // was not recorded. The step then counts as done.
  VESKO_ASSIGN_OR_RETURN(bool has, internal::ColumnExists(db, "web_sessions", "last_seen_at"));
  if (!has) return Ok();
  return db.Transaction([](Tx& tx) -> Status {
    // The index has to go first: SQLite refuses to drop a column that an index still uses.
    VESKO_RETURN_IF_ERROR(tx.Exec("DROP INDEX IF EXISTS idx_web_sessions_last_seen_at"));
    VESKO_RETURN_IF_ERROR(tx.Exec("ALTER TABLE web_sessions DROP COLUMN last_seen_at"));
    return Ok();
  });
}

// Rewrites one column's stored times in the one text form, in batches of
// 250 rows by rowid.
Status NormalizeSQLiteColumn(Tx& tx, const std::string& table, const std::string& column) {
  constexpr int kBatch = 250;
  // Table and column names come from the fixed list below, never from input.
  const std::string first =
      fmt::format("SELECT rowid, CAST(\"{1}\" AS text) FROM \"{0}\" WHERE \"{1}\" IS NOT NULL ORDER BY rowid LIMIT {2}",
                  table, column, kBatch);
  const std::string next = fmt::format(
      "SELECT rowid, CAST(\"{1}\" AS text) FROM \"{0}\" WHERE \"{1}\" IS NOT NULL AND rowid > ? ORDER BY rowid "
      "LIMIT {2}",
      table, column, kBatch);
  const std::string update = fmt::format("UPDATE \"{0}\" SET \"{1}\" = ? WHERE rowid = ?", table, column);
  std::optional<std::int64_t> last;
  for (;;) {
    // Rows are collected completely before any is updated, so no update runs while the query is
    // still being read.
    std::vector<std::pair<std::int64_t, std::string>> batch;
    auto collect = [&](const Row& r) -> Status {
      batch.emplace_back(r.Int(0), std::string(r.Text(1)));
      return Ok();
    };
    // Continues after the last rowid seen instead of using an offset. The first round has no such
    // rowid and needs its own statement, since rowids may be zero or negative and no start value
    // would suit them all.
    if (last) {
      VESKO_RETURN_IF_ERROR(tx.Query(next, {*last}, collect));
    } else {
      VESKO_RETURN_IF_ERROR(tx.Query(first, {}, collect));
    }
    for (const auto& [rowid, text] : batch) {
      auto t = ParseSQLiteTimestamp(text);
      // One unreadable time ends the whole step with an error naming the rowid; nothing is skipped
      // or replaced by a default.
      if (!t) return FailWrap(fmt::format("rowid {}", rowid), t.error());
      // Rows already in the target form are not written again, which keeps a repeated run cheap.
      if (sql::FormatTime(*t) != text) {
        VESKO_RETURN_IF_ERROR(tx.Exec(update, {*t, rowid}));
      }
    }
    // A short batch is the last one: 600 rows come as 250, 250 and 100. With exactly 250 rows a
    // second, empty batch ends the loop here, before back() could be called on it.
    if (static_cast<int>(batch.size()) < kBatch) return Ok();
    last = batch.back().first;
  }
}

Status MigrateTimestampsToUTC(Database& db) {
  // Other dialects have nothing to convert, but success still lets the caller record the version.
  if (db.dialect() != Dialect::kSQLite) return Ok();
  static const std::vector<std::pair<std::string, std::vector<std::string>>> kColumns = {
      {"histories", {"created_at", "updated_at", "deleted_at"}},
      {"links", {"created_at", "updated_at", "deleted_at"}},
      {"history_links", {"created_at", "updated_at", "deleted_at"}},
      {"users", {"created_at", "updated_at", "deleted_at"}},
      {"crawl_jobs", {"created_at", "updated_at"}},
      {"crawl_urls", {"created_at", "updated_at"}},
      {"document_versions", {"created_at"}},
      {"embedding_jobs", {"created_at", "updated_at", "available_at"}},
      {"web_sessions", {"created_at", "updated_at", "expires_at"}},
  };
  // One transaction spans all tables and columns. The lambda can use `kColumns` without capturing
  // it because the list is static.
  return db.Transaction([](Tx& tx) -> Status {
    for (const auto& [table, columns] : kColumns) {
      for (const auto& column : columns) {
        if (auto st = NormalizeSQLiteColumn(tx, table, column); !st) {
          return FailWrap(fmt::format("normalize {}.{}", table, column), st.error());
        }
      }
    }
    return Ok();
  });
}

// Step k brings the schema to version k.
const std::vector<MigrationStep>& Migrations() {
  static const std::vector<MigrationStep> steps = {
      {nullptr, PinAllHistoryLinks},
      {nullptr, DropWebSessionLastSeen},
      {nullptr, MigrateTimestampsToUTC},
  };
  return steps;
}

// The stored version; none for a new database. Only a missing table or a
// missing row mean "new": any other failure (a locked or broken file) must
// not let the migrations be skipped.
Result<std::optional<std::uint64_t>> StoredVersion(Database& db) {
  auto row = db.QueryRow("SELECT version FROM databases ORDER BY id LIMIT 1");
  if (!row) {
    if (sql::IsUndefinedTable(row.error())) return std::optional<std::uint64_t>();
    return FailWrap("read database version", row.error());
  }
  if (!*row) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>((*row)->Uint(0));
}

Status Migrate(Database& db, const Settings& s) {
  VESKO_ASSIGN_OR_RETURN(auto stored, StoredVersion(db));
  const auto& steps = Migrations();
  const std::string name = DisplayName(s);
  if (stored) {
    // With version 1 stored, the pre-migrations of versions 2 and 3 run, at indexes 1 and 2. All
    // of them finish before the schema update, and no post-migration starts until after it. A new
    // database skips both loops.
    for (std::uint64_t v = *stored + 1; v <= steps.size(); ++v) {
      Log(s, "info", fmt::format("Running pre-migration for DB version {}", v));
      if (auto pre = steps[v - 1].pre; pre != nullptr) {
        if (auto st = pre(db); !st) {
          return FailWrap(fmt::format("pre-automigrate migration of database '{}' has failed", name), st.error());
        }
      }
    }
  }
  if (auto st = internal::AutoMigrate(db); !st) {
    return FailWrap(fmt::format("auto migration of database '{}' has failed", name), st.error());
  }
  if (!stored) {
    // A new database starts at the current version; when this insert fails
    // the next open finds no row and tries again.
    (void)db.Exec("INSERT INTO databases (version) VALUES (?)", {static_cast<std::int64_t>(kCurrentVersion)});
    return Ok();
  }
  std::uint64_t passed = 0;
  for (std::uint64_t v = *stored + 1; v <= steps.size(); ++v) {
    Log(s, "info", fmt::format("Running post-migration for DB version {}", v));
    Status st = Ok();
    if (auto post = steps[v - 1].post; post != nullptr) st = post(db);
    if (st) {
      // Recorded after each step rather than once at the end: if step 3 fails after step 2 passed,
      // the next open resumes at 3. A step can run again when this update itself fails, so steps
      // must tolerate repetition.
      auto r = db.Exec("UPDATE databases SET version = ? WHERE id = 1", {static_cast<std::int64_t>(v)});
      if (!r) st = Fail(r.error());
    }
    if (!st) {
      return FailWrap(fmt::format("post-automigrate migration of database '{}' has failed", name), st.error());
    }
    ++passed;
  }
  if (passed > 0) Log(s, "debug", "DB migrations completed", {{"Migrations performed", std::to_string(passed)}});
  return Ok();
}

Status InitDatabase(const Settings& s, bool read_only) {
  {
    // The inner scope releases the lock before the error paths below call ResetDB(), which takes
    // the same mutex and would otherwise deadlock.
    std::lock_guard<std::mutex> lock(g_mu);
    g_policy = AccountPolicyFor(s);
  }
  sql::OpenOptions o;
  o.read_only = read_only;
  if (s.debug_sql) o.logger = PrintStatement;
  switch (s.kind) {
    case DatabaseKind::kSQLite:
      o.dialect = Dialect::kSQLite;
      if (read_only) {
        // Read-only with normal locking, so a concurrent writer is waited
        // for (busy time-out) rather than read half-written.
        o.uri = true;
        o.target = sql::SQLiteFileURI(s.target, "?mode=ro");
      } else {
        o.target = s.target;
      }
      break;
    case DatabaseKind::kPostgreSQL:
      o.dialect = Dialect::kPostgres;
      o.target = s.target;
      break;
    default:
      ResetDB();
      return Fail("unknown database type");
  }
  auto opened = Database::Open(std::move(o));
  if (!opened) {
    // A failed open also drops the handle of an earlier one, so callers get "database is not
    // initialized" instead of quietly working on the previous store.
    ResetDB();
    return Fail(opened.error());
  }
  std::shared_ptr<Database> db = *opened;
  if (!read_only) {
    if (auto st = Migrate(*db, s); !st) {
      ResetDB();
      return st;
    }
  }
  std::lock_guard<std::mutex> lock(g_mu);
  // Published last, so nobody obtains this database through DB() before its migrations are
  // complete. Until then DB() still returns the earlier handle, if there is one.
  g_db = std::move(db);
  return Ok();
}

}  // namespace

AccountPolicy AccountPolicyFor(const Settings& s) {
  AccountPolicy p;
  p.user_handling = s.user_handling;
  p.password_login = !s.oauth_only;
  p.proxy_login = !s.proxy_auth_header.empty();
  // Administrator groups count only with user handling on; the two login flags are derived without
  // regard to it.
  p.oidc_admin_groups = s.user_handling && s.oidc_admin_groups;
  return p;
}

AccountPolicy CurrentAccountPolicy() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_policy;
}

Status Init(const Settings& settings) { return InitDatabase(settings, false); }
Status InitReadOnly(const Settings& settings) { return InitDatabase(settings, true); }

std::shared_ptr<sql::Database> DB() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_db;
}

void ResetDB() {
  std::shared_ptr<Database> old;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // Moved into a variable that outlives the lock, so if this was the last reference, the pool
    // closes after the mutex is released.
    old = std::move(g_db);
    g_db.reset();
  }
}

Result<std::shared_ptr<sql::Database>> Handle() {
  auto db = DB();
  if (!db) return Fail("database is not initialized");
  return db;
}

Result<std::optional<LegacyIndexerMetadata>> GetLegacyIndexerMetadata() {
  VESKO_ASSIGN_OR_RETURN(auto db, Handle());
  // Checked first, so that a database without this table yields an empty result rather than a
  // query error.
  VESKO_ASSIGN_OR_RETURN(bool exists, internal::TableExists(*db, "indexer_versions"));
  if (!exists) return std::optional<LegacyIndexerMetadata>();
  VESKO_ASSIGN_OR_RETURN(auto row,
                         db->QueryRow("SELECT version, analyzer_fingerprint FROM indexer_versions ORDER BY version "
                                      "LIMIT 1"));
  if (!row) return std::optional<LegacyIndexerMetadata>();
  return std::optional<LegacyIndexerMetadata>(LegacyIndexerMetadata{row->Int(0), std::string(row->Text(1))});
}

Result<TimePoint> ParseSQLiteTimestamp(std::string_view text) { return sql::ParseTime(text, false); }

TimePoint StoreNow() {
  std::function<TimePoint()> clock;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // Copied out and called after unlocking, so a slow clock does not hold up other users of the
    // mutex, and one that calls back into this package does not deadlock.
    clock = g_clock;
  }
  const TimePoint t = clock ? clock() : Now();
  // PostgreSQL keeps microseconds; both stores keep the same instant.
  return std::chrono::floor<std::chrono::microseconds>(t);
}

// An empty function restores the real time, because StoreNow() falls back to Now() when no clock
// is set.
void SetClockForTesting(std::function<TimePoint()> clock) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_clock = std::move(clock);
}

}  // namespace vesko::server::model
