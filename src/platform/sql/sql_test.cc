/*
 * Checks the SQL layer in two groups. Plain tests cover time text, password masking and SQLite
 * path encoding and need no database; the DatabaseTest bodies run once on SQLite and once on
 * PostgreSQL. For each of those, SetUp opens an empty store (a file in a temporary directory, or a
 * new schema on a shared server) and creates table t in it, so no test sees another's rows.
 * Statements use ? placeholders on both dialects, and the logger set in SetUp copies their text
 * into log_.
 */
#include "platform/sql/sql.h"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "platform/sql/testing/pg_server.h"

namespace vesko::platform::sql {
namespace {

using namespace std::chrono_literals;

// Parts are added as durations to midnight UTC, so the time of day is not range checked: hh = 25
// gives 01:00 on the next day. The whole fraction goes into ns, so half a second is 500'000'000.
TimePoint At(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0, std::int64_t ns = 0) {
  return TimePoint(std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d))) +
         std::chrono::hours(hh) + std::chrono::minutes(mm) + std::chrono::seconds(ss) + std::chrono::nanoseconds(ns);
}

TEST(TimeTest, FormatDropsTrailingZerosAndUsesUTCOffset) {
  EXPECT_EQ(FormatTime(At(2024, 5, 1, 12, 30, 45, 500'000'000)), "2024-05-01 12:30:45.5+00:00");
  EXPECT_EQ(FormatTime(At(2024, 5, 1, 12, 30, 45)), "2024-05-01 12:30:45+00:00");
  EXPECT_EQ(FormatTime(kZeroTime), "0001-01-01 00:00:00+00:00");
}

// SQLite stores times as the text FormatTime makes, so comparing and sorting them in SQL relies on
// this. It holds with trailing zeros dropped because '+' sorts before '.' and before the digits:
// "45+00:00" < "45.000000001+00:00", and ".5+00:00" < ".55+00:00".
TEST(TimeTest, TextOrderIsTimeOrder) {
  const TimePoint base = At(2024, 5, 1, 12, 30, 45);
  const std::vector<TimePoint> times = {base, base + 1ns, base + 450ms, base + 500ms, base + 550ms, base + 1s};
  for (std::size_t i = 1; i < times.size(); ++i) {
    EXPECT_LT(FormatTime(times[i - 1]), FormatTime(times[i])) << i;
  }
}

TEST(TimeTest, ParseForms) {
  struct Case {
    const char* text;
    TimePoint want;
  };
  // A given offset is subtracted to reach UTC: 12:30:45 at +02:00 is 10:30:45, and at -05:30 it is
  // 18:00:45. Text without an offset is read as UTC.
  const Case cases[] = {
      {"2024-05-01 12:30:45.5+00:00", At(2024, 5, 1, 12, 30, 45, 500'000'000)},
      {"2024-05-01T12:30:45.123456789+02:00", At(2024, 5, 1, 10, 30, 45, 123456789)},
      {"2024-05-01 12:30:45.25", At(2024, 5, 1, 12, 30, 45, 250'000'000)},
      {"2024-05-01T12:30:45.25", At(2024, 5, 1, 12, 30, 45, 250'000'000)},
      {"2024-05-01 12:30:45", At(2024, 5, 1, 12, 30, 45)},
      {"2024-05-01T12:30:45Z", At(2024, 5, 1, 12, 30, 45)},
      {"2024-05-01 12:30", At(2024, 5, 1, 12, 30)},
      {"2024-05-01T12:30", At(2024, 5, 1, 12, 30)},
      {"2024-05-01", At(2024, 5, 1)},
      {"2024-05-01 12:30:45-05:30", At(2024, 5, 1, 18, 0, 45)},
      {"2024-05-01 12:30:45.5+00", At(2024, 5, 1, 12, 30, 45, 500'000'000)},  // as PostgreSQL prints
      {"0001-01-01 00:00:00+00:00", kZeroTime},
  };
  for (const auto& c : cases) {
    auto t = ParseTime(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().text();
    EXPECT_EQ(*t, c.want) << c.text;
  }
}

TEST(TimeTest, ParseRejects) {
  // Near misses matter here: a day in range but not in its month (02-30), an hour without minutes,
  // and ten fraction digits where nine are the limit of a nanosecond.
  for (const char* bad : {"", "yesterday", "2024-13-01", "2024-02-30", "2024-05-01 25:00:00", "2024-05-01 12",
                          "2024-05-01 12:30:45.1234567891", "2024-05-01 12:30:45 junk", "2024/05/01"}) {
    auto t = ParseTime(bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_EQ(t.error().text(), std::string("invalid timestamp \"") + bad + "\"");
  }
  // An offset of hours only is accepted by default, as the "+00" case in ParseForms shows, and
  // refused once the caller turns it off.
  EXPECT_FALSE(ParseTime("2024-05-01 12:30:45+02", /*short_offsets=*/false));
}

// Covers both forms of connection string: key=value pairs, here with a quoted password that
// contains a space, and a URI. The host must stay readable, so that a logged string still tells
// which server was meant.
TEST(ConnInfoTest, PasswordIsMasked) {
  const std::string out = RedactConnectionString("host=db user=me password='s3 cr3t' dbname=x");
  EXPECT_EQ(out.find("s3"), std::string::npos) << out;
  EXPECT_NE(out.find("password=xxxxx"), std::string::npos) << out;
  EXPECT_NE(out.find("host=db"), std::string::npos) << out;
  const std::string uri = RedactConnectionString("postgresql://me:hunter2@db/x");
  EXPECT_EQ(uri.find("hunter2"), std::string::npos) << uri;
}

// A raw '#' would start a fragment and cut the file name short, hence %23. The query part is a
// separate argument because its '?' must stay unescaped.
TEST(SQLiteURITest, PercentEncodesPath) {
  EXPECT_EQ(SQLiteFileURI("C:\\data dir\\db#1.sqlite3", "?mode=ro"), "file:C:/data%20dir/db%231.sqlite3?mode=ro");
}

// The same checks on both dialects.
class DatabaseTest : public ::testing::TestWithParam<Dialect> {
 protected:
  // A failed ASSERT here ends SetUp, and the test framework then skips the test body, so bodies
  // may use db_ without checking it.
  void SetUp() override {
    OpenOptions o;
    o.dialect = GetParam();
    if (o.dialect == Dialect::kSQLite) {
      o.target = (dir_ / "t.sqlite3").string();
    } else {
      auto ci = testing::FreshSchemaConnInfo();
      ASSERT_TRUE(ci) << ci.error().text();
      o.target = *ci;
    }
    o.logger = [this](const StatementLogEntry& e) { log_.push_back(e.statement); };
    auto db = Database::Open(o);
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
    const bool pg = o.dialect == Dialect::kPostgres;
    // On SQLite "datetime" has numeric affinity, yet a value such as "2024-01-02 03:04:05+00:00"
    // stays text because it is no well-formed number. Booleans are bound there as integers, which
    // the numeric flag column keeps.
    ASSERT_TRUE(db_->Exec(std::string("CREATE TABLE t (id ") +
                          (pg ? "bigserial PRIMARY KEY" : "integer PRIMARY KEY AUTOINCREMENT") +
                          ", name text UNIQUE, flag " + (pg ? "boolean" : "numeric") + ", at " +
                          (pg ? "timestamptz" : "datetime") + ", data " + (pg ? "bytea" : "blob") + ")"));
  }

  // Declared before db_, so it is destroyed after it: the fixture lets go of the database before
  // its directory goes.
  vesko::testing::TempDir dir_;
  std::shared_ptr<Database> db_;
  std::vector<std::string> log_;
};

TEST_P(DatabaseTest, RoundTripsEveryKind) {
  // 6000 ns is 6 microseconds. PostgreSQL keeps timestamps to the microsecond, so a finer value
  // would not come back equal.
  const TimePoint at = At(2024, 1, 2, 3, 4, 5, 6000);
  // The explicit length keeps the leading zero byte, where a plain C string would end. The 0xff
  // byte is not valid UTF-8, so the value has to travel as bytes, not text.
  const std::string bytes("\x00\x01\xff'?", 5);
  auto n =
      db_->Exec("INSERT INTO t (name, flag, at, data) VALUES (?, ?, ?, ?)", {"it's ?", true, at, Value::Bytes(bytes)});
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 1);
  ASSERT_TRUE(db_->Exec("INSERT INTO t (name, flag, at, data) VALUES (?, ?, ?, ?)", {"b", false, nullptr, nullptr}));
  // The quoted '?' is a literal, not a placeholder. Were it counted as one, the empty parameter
  // list would no longer match.
  auto rows = db_->QueryAll("SELECT id, name, flag, at, data FROM t WHERE name <> '?' ORDER BY id", {});
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 2u);
  const Row& r = (*rows)[0];
  EXPECT_EQ(r.Int(0), 1);
  EXPECT_EQ(r.Text(1), "it's ?");
  EXPECT_TRUE(r.Bool(2));
  EXPECT_EQ(*r.Time(3), at);
  EXPECT_EQ(r.Text(4), bytes);
  const Row& r2 = (*rows)[1];
  EXPECT_FALSE(r2.Bool(2));
  EXPECT_TRUE(r2.IsNull(3));
  // Two layers: the outer one says whether the column could be read, the inner one whether it
  // holds a time. NULL is a successful read with no time.
  EXPECT_FALSE(r2.NullableTime(3)->has_value());
}

TEST_P(DatabaseTest, ErrorsCarryCodes) {
  ASSERT_TRUE(db_->Exec("INSERT INTO t (name) VALUES (?)", {"a"}));
  auto dup = db_->Exec("INSERT INTO t (name) VALUES (?)", {"a"});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsUniqueViolation(dup.error())) << dup.error().text();
  auto missing = db_->QueryAll("SELECT * FROM nothing_here");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsUndefinedTable(missing.error())) << missing.error().text();
}

TEST_P(DatabaseTest, TransactionsCommitAndRollBack) {
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t (name) VALUES (?)", {"kept"}));
    ASSERT_TRUE(tx->Commit());
  }
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t (name) VALUES (?)", {"dropped"}));
    // Dropped without commit: rolled back.
  }
  // The third way to end a transaction: an error returned by the callback undoes its insert and
  // reaches the caller unchanged.
  auto st = db_->Transaction([](Tx& tx) -> Status {
    VESKO_RETURN_IF_ERROR(tx.Exec("INSERT INTO t (name) VALUES (?)", {"also dropped"}));
    return Fail("stop");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "stop");
  auto rows = db_->QueryAll("SELECT name FROM t ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Text(0), "kept");
}

TEST_P(DatabaseTest, CancelledTransactionStops) {
  CancelSource src;
  auto tx = db_->Begin();
  ASSERT_TRUE(tx);
  tx->BindCancel(src.token());
  ASSERT_TRUE(tx->Exec("INSERT INTO t (name) VALUES (?)", {"x"}));
  // Cancelling does not undo the insert of x; it makes the next statement fail.
  src.Cancel();
  auto r = tx->Exec("INSERT INTO t (name) VALUES (?)", {"y"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().text();
  // Rollback has to work although the token is already cancelled. It takes x away too, which
  // leaves the table empty.
  ASSERT_TRUE(tx->Rollback());
  auto rows = db_->QueryAll("SELECT name FROM t");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST_P(DatabaseTest, StatementLogHidesSecrets) {
  // The log already holds the CREATE TABLE from SetUp; clearing it makes the check below prove
  // that this insert was logged.
  log_.clear();
  ASSERT_TRUE(db_->Exec("INSERT INTO t (name) VALUES (?)", {Value("topsecret").Secret()}));
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_.back().find("topsecret"), std::string::npos) << log_.back();
  EXPECT_NE(log_.back().find("[redacted]"), std::string::npos) << log_.back();
}

// The SQLite connection refuses when anything but white space or semicolons follows the first
// statement, and does so before stepping it, so the INSERT does not run either.
TEST_P(DatabaseTest, RefusesSeveralStatementsInOneCall) {
  auto r = db_->Exec("INSERT INTO t (name) VALUES ('a'); DELETE FROM t");
  EXPECT_FALSE(r);
}

// The same statement text run again, with other values, nested in its own
// rows, after a failure, a stopped read and a change of the table.
TEST_P(DatabaseTest, StatementsRunAgain) {
  const std::string_view insert = "INSERT INTO t (name) VALUES (?)";
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(db_->Exec(insert, {name}));
  // A failed run leaves the text usable.
  EXPECT_FALSE(db_->Exec(insert, {"a"}));
  ASSERT_TRUE(db_->Exec(insert, {"d"}));
  const std::string_view by_name = "SELECT name FROM t WHERE name = ?";
  // "x" matches nothing, which is a success without a row, not an error. "d" after it shows that
  // an empty run leaves the text usable.
  for (const char* name : {"a", "c", "x", "d"}) {
    auto row = db_->QueryRow(by_name, {name});
    ASSERT_TRUE(row) << row.error().text();
    if (std::string_view(name) == "x") {
      EXPECT_FALSE(row->has_value());
    } else {
      ASSERT_TRUE(row->has_value());
      EXPECT_EQ((*row)->Text(0), name);
    }
  }
  // Within one transaction (one connection), the text runs again inside
  // its own rows; a stopped read leaves it ready for the next run.
  auto st = db_->Transaction([&](Tx& tx) -> Status {
    const std::string_view all = "SELECT name FROM t ORDER BY id";
    std::vector<std::string> outer;
    std::size_t inner = 0;
    VESKO_RETURN_IF_ERROR(tx.Query(all, {}, [&](const Row& r) -> Status {
      outer.emplace_back(r.Text(0));
      // On SQLite the outer read has marked the kept statement as running, so this call compiles
      // its own copy and leaves the outer position alone.
      VESKO_ASSIGN_OR_RETURN(auto rows, tx.QueryAll(all));
      inner += rows.size();
      return Ok();
    }));
    EXPECT_EQ(outer, (std::vector<std::string>{"a", "b", "c", "d"}));
    // Four outer rows, each reading all four rows again.
    EXPECT_EQ(inner, 16u);
    // Many texts run once while one is being read: the connection makes
    // room for them without dropping the one it is reading.
    outer.clear();
    VESKO_RETURN_IF_ERROR(tx.Query(all, {}, [&](const Row& r) -> Status {
      outer.emplace_back(r.Text(0));
      for (int i = 0; i < 40; ++i) {
        // The row number times 1000 makes each text new: at row 2, i = 5 runs "SELECT 2005 + ?"
        // with 1 and expects 2006. Four rows of 40 give 160 texts, well over the 64 a SQLite
        // connection keeps.
        VESKO_ASSIGN_OR_RETURN(auto one, tx.QueryRow("SELECT " + std::to_string(i + 1000 * outer.size()) + " + ?", {1}));
        EXPECT_TRUE(one && one->Int(0) == i + 1 + 1000 * static_cast<std::int64_t>(outer.size()));
      }
      return Ok();
    }));
    EXPECT_EQ(outer, (std::vector<std::string>{"a", "b", "c", "d"}));
    int seen = 0;
    // Fails on the second row, which ends the read early. The error is only checked, not returned,
    // so the transaction goes on.
    auto stopped = tx.Query(all, {}, [&](const Row&) -> Status { return ++seen == 2 ? Fail("enough") : Ok(); });
    EXPECT_FALSE(stopped);
    VESKO_ASSIGN_OR_RETURN(auto again, tx.QueryAll(all));
    EXPECT_EQ(again.size(), 4u);
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().text();
  // A column added after a text ran shows in its next run.
  const std::string_view star = "SELECT * FROM t WHERE name = 'a'";
  auto before = db_->QueryRow(star);
  ASSERT_TRUE(before && before->has_value());
  ASSERT_TRUE(db_->Exec("ALTER TABLE t ADD COLUMN extra text"));
  // SQLite recompiles a kept statement when it is stepped after a schema change, and the
  // connection counts columns after the step, so the row grows from five to six.
  auto after = db_->QueryRow(star);
  ASSERT_TRUE(after && after->has_value());
  EXPECT_EQ((*after)->size(), (*before)->size() + 1);
}

// The dialect name becomes part of the test name, where the framework accepts only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Dialects, DatabaseTest, ::testing::Values(Dialect::kSQLite, Dialect::kPostgres),
                         [](const auto& info) { return std::string(DialectName(info.param)); });

}  // namespace
}  // namespace vesko::platform::sql
