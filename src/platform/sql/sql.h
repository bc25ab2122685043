// A small relational-database layer over SQLite and PostgreSQL.
//
// Statements are written once with "?" placeholders and run on either
// dialect; values always travel as bound parameters, never as SQL text.
// A Database is a pool of connections that any number of threads may use at
// once; a Tx holds one connection for the length of a transaction. Both are
// Executors, so helpers can take "a transaction or the pool" alike.
//
// Times are handed to the database in UTC. SQLite keeps them as text in the
// form "2006-01-02 15:04:05.999999999+00:00" (fraction without trailing
// zeros), whose text order is time order; PostgreSQL keeps timestamptz.
#ifndef VESKO_PLATFORM_SQL_SQL_H_
#define VESKO_PLATFORM_SQL_SQL_H_

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/rfc3339.h"

namespace vesko::platform::sql {

enum class Dialect { kSQLite, kPostgres };

// "sqlite" or "postgres".
std::string_view DialectName(Dialect d);

// Error codes carried by database errors (Error::code()), the same on both
// dialects, so callers can tell these cases apart without reading texts.
inline constexpr std::string_view kCodeUniqueViolation = "unique_violation";
inline constexpr std::string_view kCodeUndefinedTable = "undefined_table";
inline constexpr std::string_view kCodeBusy = "busy";
inline constexpr std::string_view kCodeInterrupted = "interrupted";

// True when `err` (or a cause) is a violation of a unique key or index.
bool IsUniqueViolation(const Error& err);
// True when `err` (or a cause) says that a table does not exist.
bool IsUndefinedTable(const Error& err);

// One bound parameter.
class Value {
 public:
  enum class Kind { kNull, kInt, kBool, kText, kBytes, kTime };

  Value() = default;  // NULL
  Value(std::nullptr_t) {}
  Value(bool b) : kind_(Kind::kBool), i_(b ? 1 : 0) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T v) : kind_(Kind::kInt), i_(static_cast<std::int64_t>(v)) {}
  Value(std::string s) : kind_(Kind::kText), s_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::kText), s_(s) {}
  Value(const char* s) : kind_(Kind::kText), s_(s) {}
  Value(TimePoint t) : kind_(Kind::kTime), t_(t) {}

  static Value Bytes(std::string_view data) {
    Value v;
    v.kind_ = Kind::kBytes;
    v.s_.assign(data);
    return v;
  }

  // Marks the value as secret: statement logs show a placeholder instead.
  Value&& Secret() && {
    secret_ = true;
    return std::move(*this);
  }

  Kind kind() const { return kind_; }
  std::int64_t int_value() const { return i_; }
  bool bool_value() const { return i_ != 0; }
  const std::string& text() const { return s_; }
  TimePoint time() const { return t_; }
  bool secret() const { return secret_; }

 private:
  Kind kind_ = Kind::kNull;
  std::int64_t i_ = 0;
  std::string s_;
  TimePoint t_{};
  bool secret_ = false;
};

using Params = std::vector<Value>;

// One result row. Cells keep what the database gave (integer, text or NULL;
// bytes as text), and the accessors convert.
class Row {
 public:
  int size() const { return static_cast<int>(cells_.size()); }
  bool IsNull(int i) const;
  std::int64_t Int(int i) const;  // 0 for NULL or text that is no number
  std::uint64_t Uint(int i) const { return static_cast<std::uint64_t>(Int(i)); }
  bool Bool(int i) const;              // 1/0, "t"/"f", "true"/"false"
  std::string_view Text(int i) const;  // "" for NULL
  // A stored time (kZeroTime for NULL); an unreadable text is an error.
  Result<TimePoint> Time(int i) const;
  // A nullable time: none for NULL.
  Result<std::optional<TimePoint>> NullableTime(int i) const;

  // Used by the drivers.
  void Clear() { cells_.clear(); }
  void AddNull() { cells_.push_back(Cell{}); }
  void AddInt(std::int64_t v) { cells_.push_back(Cell{Cell::kInt, v, {}}); }
  void AddText(std::string_view s) { cells_.push_back(Cell{Cell::kText, 0, std::string(s)}); }

 private:
  struct Cell {
    enum Kind { kNull, kInt, kText } kind = kNull;
    std::int64_t i = 0;
    std::string s;
  };
  std::vector<Cell> cells_;
};

using RowFn = std::function<Status(const Row&)>;

// One executed statement, for a statement log. Secret parameters are shown
// as "[redacted]".
struct StatementLogEntry {
  std::string statement;  // with its parameters filled in
  std::chrono::nanoseconds duration{};
  std::int64_t rows = -1;  // rows affected or returned, -1 when unknown
  const Error* error = nullptr;
  std::source_location caller;
};
using StatementLogger = std::function<void(const StatementLogEntry&)>;

// Something that runs statements: the pool or a transaction.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual Dialect dialect() const = 0;

  // Runs a statement that returns no rows; the result is the number of rows
  // it changed.
  Result<std::int64_t> Exec(std::string_view sql, const Params& params = {},
                            std::source_location loc = std::source_location::current());
  // Runs a query and calls `fn` for each row in order; the first error
  // (from the database or from fn) ends the walk and is returned.
  Status Query(std::string_view sql, const Params& params, const RowFn& fn,
               std::source_location loc = std::source_location::current());
  // All rows of a query.
  Result<std::vector<Row>> QueryAll(std::string_view sql, const Params& params = {},
                                    std::source_location loc = std::source_location::current());
  // The first row of a query, or none.
  Result<std::optional<Row>> QueryRow(std::string_view sql, const Params& params = {},
                                      std::source_location loc = std::source_location::current());

 protected:
  virtual Result<std::int64_t> DoExec(std::string_view sql, const Params& params, std::source_location loc) = 0;
  virtual Status DoQuery(std::string_view sql, const Params& params, const RowFn& fn, std::source_location loc) = 0;
};

namespace internal {
class Conn;
struct Pool;
}  // namespace internal

class Tx;

struct OpenOptions {
  Dialect dialect = Dialect::kSQLite;
  // SQLite: a file path, or a "file:" URI when `uri` is set.
  // PostgreSQL: a libpq connection string.
  std::string target;
  bool uri = false;  // SQLite: target is a "file:" URI
  bool read_only = false;
  // SQLite: how long a statement waits for another connection's lock.
  std::chrono::milliseconds busy_timeout{5000};
  // Idle connections kept for reuse.
  int max_idle = 8;
  // Called for every statement when set.
  StatementLogger logger;
};

// A pool of connections to one database.
class Database final : public Executor {
 public:
  // Opens the pool and checks one connection; its error is returned.
  static Result<std::shared_ptr<Database>> Open(OpenOptions options);
  ~Database() override;

  Dialect dialect() const override { return dialect_; }
  bool read_only() const { return read_only_; }

  // Starts a transaction (deferred on SQLite).
  Result<Tx> Begin();
  // Runs fn in a transaction: commits when it succeeds, rolls back otherwise.
  Status Transaction(const std::function<Status(Tx&)>& fn);

 protected:
  Result<std::int64_t> DoExec(std::string_view sql, const Params& params, std::source_location loc) override;
  Status DoQuery(std::string_view sql, const Params& params, const RowFn& fn, std::source_location loc) override;

 private:
  friend class Tx;
  Database(Dialect d, bool ro, std::shared_ptr<internal::Pool> pool);
  Result<std::unique_ptr<internal::Conn>> Acquire();
  void Release(std::unique_ptr<internal::Conn> c);

  Dialect dialect_;
  bool read_only_;
  std::shared_ptr<internal::Pool> pool_;
};

// A transaction on one connection of the pool. Dropping an unfinished
// transaction rolls it back.
class Tx final : public Executor {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx() override;

  Dialect dialect() const override { return dialect_; }
  Status Commit();
  Status Rollback();

  // Statements of this transaction fail with the token's error once it is
  // cancelled; a statement running at that moment is interrupted.
  void BindCancel(CancelToken token);

 protected:
  Result<std::int64_t> DoExec(std::string_view sql, const Params& params, std::source_location loc) override;
  Status DoQuery(std::string_view sql, const Params& params, const RowFn& fn, std::source_location loc) override;

 private:
  friend class Database;
  Tx(Database* db, std::unique_ptr<internal::Conn> conn);
  Status CheckUsable() const;
  void Finish();

  Database* db_ = nullptr;
  Dialect dialect_ = Dialect::kSQLite;
  std::unique_ptr<internal::Conn> conn_;
  CancelToken cancel_;
  std::unique_ptr<CancelRegistration> cancel_reg_;
};

// Times as the database layer writes them: "2006-01-02 15:04:05.5+00:00"
// (UTC, fraction without trailing zeros; 0001-01-01 00:00:00+00:00 for the
// zero time).
std::string FormatTime(TimePoint t);

// Reads a stored time. Accepted: a date, optionally followed by " " or "T"
// and hours:minutes[:seconds[.fraction up to 9 digits]], optionally followed
// by a zone ("Z", "±hh:mm", and, when `short_offsets`, "±hh" or "±hhmm" as
// PostgreSQL prints them). A time without zone is UTC; one trailing "Z" is
// accepted. Fails with "invalid timestamp <quoted text>".
Result<TimePoint> ParseTime(std::string_view text, bool short_offsets = true);

// A connection string for messages: the password value is masked.
std::string RedactConnectionString(std::string_view conninfo);

// "file:" + the percent-encoded path (backslashes turned into slashes) +
// `query`, for opening a SQLite file through a URI.
std::string SQLiteFileURI(std::string_view path, std::string_view query);

}  // namespace vesko::platform::sql

#endif  // VESKO_PLATFORM_SQL_SQL_H_
