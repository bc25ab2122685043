/*
 * Opens the model database from many starting states and checks what Init and InitReadOnly leave
 * behind: schema, version row, stored times and log lines. The OpenTest cases run against SQLite
 * or PostgreSQL, as pg() tells; they alter the fixture's open database with Exec, call Init again
 * with the same settings, and must then fetch the new handle with DB() before they query. The
 * SQLiteOpenTest cases work on database files of their own, among them a copy of a version 0
 * database. In both, log_ collects the lines logged while opening, so an empty log_ shows that no
 * migration step ran.
 */
#include "server/model/db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "server/model/schema.h"
#include "server/model/test_support.h"

namespace vesko::server::model {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using testing::StoreTest;

class OpenTest : public StoreTest {
 protected:
  // Plants a marker row: one history link with pinned false. Migrating from version 0 turns it to
  // true, so its value afterwards tells whether that step ran. The subselects name no row, so
  // histories and links must be empty before the call.
  void AddUnpinnedHistoryLink() {
    Exec("INSERT INTO histories (user_id, query) VALUES (0, 'q')");
    Exec("INSERT INTO links (url, title) VALUES ('u', 't')");
    Exec(
        "INSERT INTO history_links (history_id, link_id, count, pinned) VALUES ("
        "(SELECT id FROM histories), (SELECT id FROM links), 1, ?)",
        {false});
  }
};

TEST_P(OpenTest, FreshDatabaseHasTablesIndexesAndVersion) {
  for (const auto& t : internal::Tables()) {
    auto exists = internal::TableExists(*db_, t.name);
    ASSERT_TRUE(exists);
    EXPECT_TRUE(*exists) << t.name;
  }
  // Exactly one version row may exist; the later version queries read it without a WHERE.
  EXPECT_EQ(QueryInt("SELECT count(*) FROM databases"), 1);
  EXPECT_EQ(QueryInt("SELECT version FROM databases"), 3);
  EXPECT_TRUE(log_.empty()) << "a new database runs no migration step";
  // Each dialect keeps its index list in another catalog. On PostgreSQL the current_schema() test
  // leaves out indexes of the same name in other schemas.
  const char* q = pg() ? "SELECT count(*) FROM pg_indexes WHERE schemaname = current_schema() AND indexname = ?"
                       : "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = ?";
  for (const char* ix :
       {"useridqueryidx", "historylinkuidx", "idx_users_username", "idx_users_o_auth_id", "idx_users_token",
        "idx_crawl_job_url", "idx_version_url_user", "idx_embedding_jobs_status", "idx_embedding_jobs_available_at",
        "idx_web_sessions_token_hash", "idx_web_sessions_expires_at"}) {
    EXPECT_EQ(QueryInt(q, {ix}), 1) << ix;
  }
  // Defaults of the new-account columns.
  Exec("INSERT INTO users (username) VALUES ('x')");
  EXPECT_EQ(QueryInt("SELECT revision FROM users"), 1);
  EXPECT_EQ(QueryInt("SELECT session_version FROM users"), 0);
}

// The fixture has already opened this database once, so Init here meets a complete schema at
// version 3. The count of 1 shows that it adds no second version row.
TEST_P(OpenTest, ReopeningAgainChangesNothing) {
  ASSERT_TRUE(Init(settings_));
  db_ = DB();
  EXPECT_EQ(QueryInt("SELECT count(*) FROM databases"), 1);
  EXPECT_TRUE(log_.empty());
}

// With no version row, Init writes version 3 directly instead of counting up from 0. The marker
// link stays unpinned, although the tables hold data.
TEST_P(OpenTest, EmptyVersionTableMeansNewDatabase) {
  Exec("DELETE FROM databases");
  AddUnpinnedHistoryLink();
  ASSERT_TRUE(Init(settings_));
  db_ = DB();
  EXPECT_EQ(QueryInt("SELECT version FROM databases"), 3);
  EXPECT_EQ(QueryInt("SELECT count(*) FROM history_links WHERE pinned = ?", {false}), 1) << "no step ran";
}

TEST_P(OpenTest, MigratesFromVersionZero) {
  Exec("UPDATE databases SET version = 0");
  // PostgreSQL has no datetime type, hence the two spellings.
  Exec("ALTER TABLE web_sessions ADD COLUMN last_seen_at " + std::string(pg() ? "timestamptz" : "datetime"));
  // SQLite refuses to drop a column that an index still uses, so the migration has to remove this
  // index before the column.
  Exec("CREATE INDEX idx_web_sessions_last_seen_at ON web_sessions (last_seen_at)");
  AddUnpinnedHistoryLink();
  ASSERT_TRUE(Init(settings_));
  db_ = DB();
  EXPECT_EQ(QueryInt("SELECT version FROM databases"), 3);
  // The marker was false before Init; a count of 1 for true shows that the data was migrated and
  // not only the version number.
  EXPECT_EQ(QueryInt("SELECT count(*) FROM history_links WHERE pinned = ?", {true}), 1);
  auto has = internal::ColumnExists(*db_, "web_sessions", "last_seen_at");
  ASSERT_TRUE(has);
  EXPECT_FALSE(*has);
  EXPECT_THAT(log_, Contains("info Running pre-migration for DB version 1"));
  EXPECT_THAT(log_, Contains("info Running post-migration for DB version 3"));
  // Steps 1, 2 and 3 each count once on the way from 0 to 3.
  EXPECT_THAT(log_, Contains("debug DB migrations completed Migrations performed=3"));
}

// Starting at 2 leaves one step to run. The marker stays unpinned, so pinning belongs to an
// earlier step and is not repeated for newer databases.
TEST_P(OpenTest, VersionTwoPassesOnlyStepThree) {
  Exec("UPDATE databases SET version = 2");
  AddUnpinnedHistoryLink();
  ASSERT_TRUE(Init(settings_));
  db_ = DB();
  EXPECT_EQ(QueryInt("SELECT version FROM databases"), 3);
  EXPECT_EQ(QueryInt("SELECT count(*) FROM history_links WHERE pinned = ?", {false}), 1);
  EXPECT_THAT(log_, Contains("debug DB migrations completed Migrations performed=1"));
}

// A version above 3 is neither lowered nor refused: 7 stays 7 and nothing is logged.
TEST_P(OpenTest, LaterVersionOpensWithoutMigration) {
  Exec("UPDATE databases SET version = 7");
  ASSERT_TRUE(Init(settings_));
  db_ = DB();
  EXPECT_EQ(QueryInt("SELECT version FROM databases"), 7);
  EXPECT_TRUE(log_.empty());
}

// The version row still says 3 here, so the missing column and index must come back through the
// schema check that every Init makes, not through a numbered step.
TEST_P(OpenTest, AddsMissingColumnsAndIndexes) {
  Exec("DROP INDEX idx_users_o_auth_id");
  Exec("ALTER TABLE crawl_urls DROP COLUMN error_code");
  ASSERT_TRUE(Init(settings_));
  db_ = DB();
  EXPECT_TRUE(*internal::ColumnExists(*db_, "crawl_urls", "error_code"));
  const char* q = pg() ? "SELECT count(*) FROM pg_indexes WHERE schemaname = current_schema() AND indexname = ?"
                       : "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = ?";
  EXPECT_EQ(QueryInt(q, {"idx_users_o_auth_id"}), 1);
}

// Walks through three states: no table, an empty table, and two rows. The first two are successes
// that hold no value, so the Result has to be tested before the optional inside it.
TEST_P(OpenTest, LegacyIndexerMetadata) {
  auto none = GetLegacyIndexerMetadata();
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);
  Exec("CREATE TABLE indexer_versions (version integer, analyzer_fingerprint text)");
  auto empty = GetLegacyIndexerMetadata();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  // The row with version 5 goes in first, yet 4 is expected: the lower version wins over insertion
  // order, and the fingerprint comes from that same row.
  Exec("INSERT INTO indexer_versions VALUES (5, 'b'), (4, 'a')");
  auto got = GetLegacyIndexerMetadata();
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->version, 4);
  EXPECT_EQ((*got)->analyzer_fingerprint, "a");
}

TEST_P(OpenTest, ReadOnlyOpenChangesNothing) {
  Exec("UPDATE databases SET version = 1");
  // Drops the fixture's own reference to the writable handle before the database is opened again
  // read-only.
  db_.reset();
  ASSERT_TRUE(InitReadOnly(settings_));
  db_ = DB();
  EXPECT_EQ(QueryInt("SELECT version FROM databases"), 1);
  EXPECT_TRUE(log_.empty());
  // Only SQLite is asked to refuse a write; for PostgreSQL the test claims no more than that
  // opening changed nothing.
  if (!pg()) {
    EXPECT_FALSE(db_->Exec("DELETE FROM databases")) << "a read-only SQLite handle refuses writes";
  }
}

TEST_P(OpenTest, FailedOpenLeavesNoHandle) {
  Settings bad = settings_;
  if (pg()) {
    bad.target = "host=/nonexistent-socket-dir dbname=nothing";
  } else {
    // The parent directories do not exist, and SQLite creates a file but no directories, so the
    // open must fail.
    bad.target = (dir_ / "missing" / "dir" / "db.sqlite3").string();
  }
  EXPECT_FALSE(Init(bad));
  // The fixture had a working handle before this Init. After the failure DB() is null rather than
  // still the old database, and Handle() turns that null into an error.
  EXPECT_EQ(DB(), nullptr);
  auto st = Handle();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "database is not initialized");
}

TEST_P(OpenTest, AccountPolicyIsTakenEvenWhenOpenFails) {
  Settings bad = settings_;
  // No database kind has the value 42, so Init fails before it can reach any database. The policy
  // checked below must therefore have been taken over earlier.
  bad.kind = static_cast<DatabaseKind>(42);
  bad.user_handling = true;
  bad.oauth_only = true;
  bad.proxy_auth_header = "X-User";
  bad.oidc_admin_groups = true;
  auto st = Init(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "unknown database type");
  const AccountPolicy p = CurrentAccountPolicy();
  EXPECT_TRUE(p.user_handling);
  // oauth_only switches password login off, and a non-empty proxy header name switches proxy login
  // on.
  EXPECT_FALSE(p.password_login);
  EXPECT_TRUE(p.proxy_login);
  EXPECT_TRUE(p.oidc_admin_groups);
}

VESKO_STORE_TEST_SUITE(OpenTest);

// SQLite only: timestamps, files and read-only mode.
class SQLiteOpenTest : public ::testing::Test {
 protected:
  Settings SettingsFor(const std::filesystem::path& p) {
    Settings s;
    s.kind = DatabaseKind::kSQLite;
    s.target = p.string();
    // The callback keeps a pointer to the fixture and must not be called after it is gone. Level
    // "info", message "m" and field k=v become the line "info m k=v".
    s.log = [this](std::string_view level, std::string_view msg,
                   const std::vector<std::pair<std::string, std::string>>& fields) {
      std::string line = std::string(level) + " " + std::string(msg);
      for (const auto& [k, v] : fields) line += " " + k + "=" + v;
      log_.push_back(line);
    };
    return s;
  }
  // Works on a copy because Init rewrites the file. copy_file throws when the target exists, so
  // call this once per test.
  std::filesystem::path CopyFixture() {
    const auto src = testing::SourceDir() / "src/server/model/testdata/legacy_v0.sqlite3";
    const auto dst = dir_ / "legacy.sqlite3";
    std::filesystem::copy_file(src, dst);
    return dst;
  }
  // Lets go of the process-wide handle while dir_ and log_, which it may still use, are alive.
  void TearDown() override { ResetDB(); }

  // Opens the file without Init: nothing is migrated and DB() does not change. Tests use it to
  // plant raw rows and to look at a file after a failed Init.
  static Result<std::shared_ptr<platform::sql::Database>> OpenFile(const std::filesystem::path& p) {
    platform::sql::OpenOptions o;
    o.target = p.string();
    return platform::sql::Database::Open(std::move(o));
  }

  // Returns the first column of the first row as stored text, so that times are compared by their
  // written form and not just as instants. Numbers need a CAST in the query. A failed query or an
  // empty result marks the test as failed and gives "".
  std::string Text(const std::string& q) {
    auto r = DB()->QueryRow(q);
    EXPECT_TRUE(r && *r) << q;
    return r && *r ? std::string((*r)->Text(0)) : "";
  }

  testing::FastTempDir dir_;
  std::vector<std::string> log_;
};

TEST_F(SQLiteOpenTest, LegacyFixtureMigrates) {
  const auto path = CopyFixture();
  auto st = Init(SettingsFor(path));
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(Text("SELECT CAST(version AS text) FROM databases"), "3");
  EXPECT_THAT(log_, Contains("debug DB migrations completed Migrations performed=3"));
  // Every time is in the one form, in UTC.
  EXPECT_EQ(Text("SELECT created_at FROM histories WHERE id = 1"), "2024-01-01 10:00:00+00:00");
  EXPECT_EQ(Text("SELECT updated_at FROM histories WHERE id = 1"), "2024-01-01 10:00:00+00:00");
  // Fractions keep their digits without padding: .25 here, .5 and all nine nines further down.
  EXPECT_EQ(Text("SELECT updated_at FROM histories WHERE id = 2"), "2024-01-02 08:30:00.25+00:00");
  EXPECT_EQ(Text("SELECT created_at FROM links WHERE id = 1"), "2024-01-01 00:00:00+00:00");
  EXPECT_EQ(Text("SELECT updated_at FROM links WHERE id = 1"), "2024-01-01 09:15:00+00:00");
  EXPECT_EQ(Text("SELECT created_at FROM history_links WHERE id = 1"), "2024-01-01 11:30:00.5+00:00");
  EXPECT_EQ(Text("SELECT created_at FROM users WHERE id = 1"), "2023-12-31 23:59:59.999999999+00:00");
  EXPECT_EQ(Text("SELECT created_at FROM web_sessions"), "2024-01-31 19:00:00+00:00");
  EXPECT_EQ(Text("SELECT expires_at FROM web_sessions"), "2024-03-01 00:00:00+00:00");
  EXPECT_EQ(Text("SELECT CAST(count(*) AS text) FROM history_links WHERE pinned = 0"), "0");
  EXPECT_FALSE(*internal::ColumnExists(*DB(), "web_sessions", "last_seen_at"));
  // Columns added to the old users table carry their defaults.
  EXPECT_EQ(Text("SELECT CAST(revision AS text) FROM users"), "1");
}

TEST_F(SQLiteOpenTest, BadStoredTimeFailsAndRollsBack) {
  const auto path = CopyFixture();
  {
    auto db = OpenFile(path);
    ASSERT_TRUE(db);
    // Bound to be rejected in step 3, which parses every stored time. The id 7 comes back as the
    // rowid in the error text.
    ASSERT_TRUE((*db)->Exec("INSERT INTO links (id, created_at, url) VALUES (7, 'next tuesday', 'x')"));
  }
  auto st = Init(SettingsFor(path));
  ASSERT_FALSE(st);
  // The message leads from the database to the step, then to the column, the row and the offending
  // value, so that an administrator can find the row.
  EXPECT_EQ(st.error().text(),
            "post-automigrate migration of database '" + path.string() +
                "' has failed: normalize links.created_at: rowid 7: invalid timestamp \"next tuesday\"");
  EXPECT_EQ(DB(), nullptr);
  // The version stays at 2 and the earlier columns were rolled back.
  auto db = OpenFile(path);
  ASSERT_TRUE(db);
  auto v = (*db)->QueryRow("SELECT version FROM databases");
  ASSERT_TRUE(v && *v);
  EXPECT_EQ((*v)->Int(0), 2);
  auto t = (*db)->QueryRow("SELECT created_at FROM histories WHERE id = 1");
  ASSERT_TRUE(t && *t);
  // Still in the old form with T and Z. A partial commit would show the normalised "2024-01-01
  // 10:00:00+00:00" here.
  EXPECT_EQ((*t)->Text(0), "2024-01-01T10:00:00Z");
}

TEST_F(SQLiteOpenTest, NormalizesInBatches) {
  const auto path = dir_ / "db.sqlite3";
  ASSERT_TRUE(Init(SettingsFor(path)));
  auto db = DB();
  // Going back to version 2 makes the next Init run step 3 again, the one that normalises times.
  ASSERT_TRUE(db->Exec("UPDATE databases SET version = 2"));
  for (int i = 0; i < 250; ++i) {
    ASSERT_TRUE(db->Exec("INSERT INTO document_versions (created_at, url, user_id) VALUES (?, ?, 0)",
                         {"2024-01-01T10:00:00+02:00", "u" + std::to_string(i)}));
  }
  // Already in the wanted form, this row must come through unchanged. The other 250 hold 10:00 at
  // +02:00, which is 08:00 UTC, so all 251 end up equal.
  ASSERT_TRUE(db->Exec("INSERT INTO document_versions (created_at, url, user_id) VALUES (?, ?, 0)",
                       {"2024-01-01 08:00:00+00:00", "already"}));
  db.reset();
  ASSERT_TRUE(Init(SettingsFor(path)));
  EXPECT_EQ(Text("SELECT CAST(count(*) AS text) FROM document_versions WHERE created_at = "
                 "'2024-01-01 08:00:00+00:00'"),
            "251");
}

// A read-only open must not create the file, as an ordinary SQLite open would.
TEST_F(SQLiteOpenTest, ReadOnlyMissingFileFails) {
  EXPECT_FALSE(InitReadOnly(SettingsFor(dir_ / "nothing.sqlite3")));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "nothing.sqlite3"));
}

// The same fixture goes to version 3 under Init; here it has to stay at 0.
TEST_F(SQLiteOpenTest, ReadOnlyOldDatabaseIsNotMigrated) {
  const auto path = CopyFixture();
  ASSERT_TRUE(InitReadOnly(SettingsFor(path)));
  EXPECT_EQ(Text("SELECT CAST(version AS text) FROM databases"), "0");
  EXPECT_TRUE(log_.empty());
}

TEST_F(SQLiteOpenTest, BrokenFileFailsTheOpen) {
  const auto path = dir_ / "broken.sqlite3";
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("this is no database, but it is long enough to look like a header.......................", f);
    std::fclose(f);
  }
  // SQLite reads the header only when the first statement needs it, so this error can arise after
  // the open call itself has succeeded.
  auto st = Init(SettingsFor(path));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("not a database"));
}

// Each input is parsed and written out again. T and a space are equal, a missing zone means UTC,
// missing seconds or a missing time of day count as zero, and trailing zeros of a fraction go:
// .120 becomes .12.
TEST(ParseSQLiteTimestampTest, Forms) {
  struct Case {
    const char* in;
    const char* want;  // as stored after normalisation
  };
  const Case cases[] = {
      {"2024-01-01T10:00:00Z", "2024-01-01 10:00:00+00:00"},
      {"2024-01-01 12:00:00+02:00", "2024-01-01 10:00:00+00:00"},
      {"2024-01-01 10:00:00.120+00:00", "2024-01-01 10:00:00.12+00:00"},
      {"2024-01-01T10:00:00.5", "2024-01-01 10:00:00.5+00:00"},
      {"2024-01-01 10:00", "2024-01-01 10:00:00+00:00"},
      {"2024-01-01", "2024-01-01 00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    auto t = ParseSQLiteTimestamp(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(platform::sql::FormatTime(*t), c.want) << c.in;
  }
  // An offset needs its minutes: +02:00 is accepted above, +02 is not.
  auto bad = ParseSQLiteTimestamp("2024-01-01 10:00:00+02");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid timestamp \"2024-01-01 10:00:00+02\"");
}

}  // namespace
}  // namespace vesko::server::model
