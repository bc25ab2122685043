/*
 * Lends pooled connections to statements and transactions, and converts rows, times and connection
 * texts. Calls on an Executor end in DoExec or DoQuery: the Database versions borrow a connection
 * for one statement, while a Tx keeps the one that Begin gave it until Commit or Rollback hands it
 * back. Both run their statements through the same logging helpers. The pool's mutex guards just
 * the idle list, not the connections on loan. A Tx points to its Database without owning it, so
 * the Database must outlive it.
 */
#include "platform/sql/sql.h"

#include <libpq-fe.h>

#include <charconv>
#include <cstdio>

#include "base/quote.h"
#include "platform/sql/conn.h"

namespace vesko::platform::sql {

namespace {

using Clock = std::chrono::steady_clock;

// Follows the chain of causes, so a code still counts after callers have wrapped the error.
bool HasCode(const Error& err, std::string_view code) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->code() == code) return true;
  }
  return false;
}

// The statement with its parameters written in, for the statement log.
std::string FillParams(std::string_view sql, const Params& params) {
  std::string out;
  out.reserve(sql.size() + params.size() * 8);
  internal::ForEachPlaceholder(
      sql, [&](std::string_view piece) { out.append(piece); },
      [&](int n) {
        if (n >= static_cast<int>(params.size())) {
          out.push_back('?');
          return;
        }
        const Value& v = params[static_cast<std::size_t>(n)];
        // Comes before the switch, so a secret of any kind stays out of the log, be it a NULL or
        // the length of a byte value.
        if (v.secret()) {
          out += "'[redacted]'";
          return;
        }
        switch (v.kind()) {
          case Value::Kind::kNull:
            out += "NULL";
            break;
          case Value::Kind::kInt:
            out += std::to_string(v.int_value());
            break;
          case Value::Kind::kBool:
            out += v.bool_value() ? "true" : "false";
            break;
          case Value::Kind::kText: {
            out.push_back('\'');
            for (char c : v.text()) {
              if (c == '\'') out.push_back('\'');
              out.push_back(c);
            }
            out.push_back('\'');
            break;
          }
          case Value::Kind::kBytes:
            out += "<" + std::to_string(v.text().size()) + " bytes>";
            break;
          case Value::Kind::kTime:
            out += "'" + FormatTime(v.time()) + "'";
            break;
        }
      });
  return out;
}

void LogStatement(const StatementLogger& logger, std::string_view sql, const Params& params, Clock::time_point start,
                  std::int64_t rows, const Error* err, std::source_location loc) {
  StatementLogEntry e;
  e.statement = FillParams(sql, params);
  e.duration = Clock::now() - start;
  e.rows = rows;
  // The entry borrows the error, so a logger that keeps entries must copy it before it returns.
  e.error = err;
  e.caller = loc;
  logger(e);
}

Result<std::int64_t> LoggedExec(internal::Conn& c, const StatementLogger& logger, std::string_view sql,
                                const Params& params, std::source_location loc) {
  if (!logger) return c.Exec(sql, params);
  const auto start = Clock::now();
  auto r = c.Exec(sql, params);
  // A failed statement has no count and logs -1; LoggedQuery instead logs the rows visited up to
  // the error.
  LogStatement(logger, sql, params, start, r ? *r : -1, r ? nullptr : &r.error(), loc);
  return r;
}

Status LoggedQuery(internal::Conn& c, const StatementLogger& logger, std::string_view sql, const Params& params,
                   const RowFn& fn, std::source_location loc) {
  // Must start at 0: the PostgreSQL driver returns without setting it when the statement itself
  // fails.
  std::int64_t rows = 0;
  if (!logger) return c.Query(sql, params, fn, &rows);
  const auto start = Clock::now();
  auto r = c.Query(sql, params, fn, &rows);
  LogStatement(logger, sql, params, start, rows, r ? nullptr : &r.error(), loc);
  return r;
}

}  // namespace

std::string_view DialectName(Dialect d) { return d == Dialect::kPostgres ? "postgres" : "sqlite"; }

bool IsUniqueViolation(const Error& err) { return HasCode(err, kCodeUniqueViolation); }
bool IsUndefinedTable(const Error& err) { return HasCode(err, kCodeUndefinedTable); }

// ---- Row ----

bool Row::IsNull(int i) const { return cells_.at(static_cast<std::size_t>(i)).kind == Cell::kNull; }

// An index out of range throws from at(). Text is read up to its first non-digit, so "12ab" gives
// 12; text with no leading number, or one too large, leaves 0.
std::int64_t Row::Int(int i) const {
  const Cell& c = cells_.at(static_cast<std::size_t>(i));
  if (c.kind == Cell::kInt) return c.i;
  if (c.kind == Cell::kNull) return 0;
  std::int64_t v = 0;
  const char* b = c.s.data();
  std::from_chars(b, b + c.s.size(), v);
  return v;
}

bool Row::Bool(int i) const {
  const Cell& c = cells_.at(static_cast<std::size_t>(i));
  if (c.kind == Cell::kInt) return c.i != 0;
  if (c.kind == Cell::kNull) return false;
  return c.s == "t" || c.s == "true" || c.s == "1" || c.s == "TRUE";
}

std::string_view Row::Text(int i) const {
  const Cell& c = cells_.at(static_cast<std::size_t>(i));
  // The view points into this Row and ends with it or with the next Clear.
  return c.kind == Cell::kText ? std::string_view(c.s) : std::string_view();
}

Result<TimePoint> Row::Time(int i) const {
  VESKO_ASSIGN_OR_RETURN(auto t, NullableTime(i));
  return t.value_or(kZeroTime);
}

Result<std::optional<TimePoint>> Row::NullableTime(int i) const {
  const Cell& c = cells_.at(static_cast<std::size_t>(i));
  if (c.kind == Cell::kNull) return std::optional<TimePoint>();
  // An integer cell counts seconds since the epoch: 90 is 00:01:30 on 1970-01-01.
  if (c.kind == Cell::kInt) return std::optional<TimePoint>(TimePoint(std::chrono::seconds(c.i)));
  VESKO_ASSIGN_OR_RETURN(auto t, ParseTime(c.s));
  return std::optional<TimePoint>(t);
}

// ---- Executor ----

Result<std::int64_t> Executor::Exec(std::string_view sql, const Params& params, std::source_location loc) {
  // The public methods only forward, so `loc` defaults to the caller's line whichever executor
  // runs the statement.
  return DoExec(sql, params, loc);
}

Status Executor::Query(std::string_view sql, const Params& params, const RowFn& fn, std::source_location loc) {
  return DoQuery(sql, params, fn, loc);
}

Result<std::vector<Row>> Executor::QueryAll(std::string_view sql, const Params& params, std::source_location loc) {
  std::vector<Row> rows;
  VESKO_RETURN_IF_ERROR(DoQuery(
      sql, params,
      [&](const Row& r) -> Status {
        // Copies the row, since a driver may refill the same Row object for the next one.
        rows.push_back(r);
        return Ok();
      },
      loc));
  return rows;
}

Result<std::optional<Row>> Executor::QueryRow(std::string_view sql, const Params& params, std::source_location loc) {
  std::optional<Row> out;
  VESKO_RETURN_IF_ERROR(DoQuery(
      sql, params,
      [&](const Row& r) -> Status {
        // Later rows are still visited: returning an error is the one way to end a walk early, and
        // it would fail the call.
        if (!out) out = r;
        return Ok();
      },
      loc));
  return out;
}

// ---- Database ----

Database::Database(Dialect d, bool ro, std::shared_ptr<internal::Pool> pool)
    : dialect_(d), read_only_(ro), pool_(std::move(pool)) {}

Database::~Database() = default;

Result<std::shared_ptr<Database>> Database::Open(OpenOptions options) {
  auto pool = std::make_shared<internal::Pool>();
  pool->options = std::move(options);
  // Reads pool->options because `options` has been moved from. The constructor is private, which
  // rules out make_shared.
  std::shared_ptr<Database> db(new Database(pool->options.dialect, pool->options.read_only, pool));
  VESKO_ASSIGN_OR_RETURN(auto conn, db->Acquire());
  // The check: a statement that reads the database itself, so a file that
  // is no database or a server that refuses us fails here.
  const char* check = db->dialect_ == Dialect::kSQLite ? "SELECT count(*) FROM sqlite_master" : "SELECT 1";
  std::int64_t rows = 0;
  VESKO_RETURN_IF_ERROR(conn->Query(
      check, {}, [](const Row&) { return Ok(); }, &rows));
  db->Release(std::move(conn));
  return db;
}

// Takes the connection released last, or opens a new one outside the lock, so a slow connect does
// not hold up other threads. max_idle bounds only the connections kept, not those open: with
// max_idle 8, ten statements at once open ten, and eight remain once all are back.
Result<std::unique_ptr<internal::Conn>> Database::Acquire() {
  {
    std::lock_guard<std::mutex> lock(pool_->mu);
    if (!pool_->idle.empty()) {
      auto c = std::move(pool_->idle.back());
      pool_->idle.pop_back();
      return c;
    }
  }
  if (dialect_ == Dialect::kSQLite) return internal::OpenSQLite(pool_->options);
  return internal::OpenPostgres(pool_->options);
}

void Database::Release(std::unique_ptr<internal::Conn> c) {
  // The one health check on a connection's way through the pool; a rejected one is closed as `c`
  // goes out of scope.
  if (!c || !c->Healthy()) return;
  std::lock_guard<std::mutex> lock(pool_->mu);
  if (static_cast<int>(pool_->idle.size()) < pool_->options.max_idle) pool_->idle.push_back(std::move(c));
}

Result<std::int64_t> Database::DoExec(std::string_view sql, const Params& params, std::source_location loc) {
  VESKO_ASSIGN_OR_RETURN(auto c, Acquire());
  auto r = LoggedExec(*c, pool_->options.logger, sql, params, loc);
  Release(std::move(c));
  return r;
}

// `fn` runs while the connection is on loan, so a statement that it starts on this Database uses
// another connection.
Status Database::DoQuery(std::string_view sql, const Params& params, const RowFn& fn, std::source_location loc) {
  VESKO_ASSIGN_OR_RETURN(auto c, Acquire());
  auto r = LoggedQuery(*c, pool_->options.logger, sql, params, fn, loc);
  Release(std::move(c));
  return r;
}

Result<Tx> Database::Begin() {
  VESKO_ASSIGN_OR_RETURN(auto c, Acquire());
  // If BEGIN fails, `c` is closed and does not go back to the pool.
  VESKO_RETURN_IF_ERROR(LoggedExec(*c, pool_->options.logger, "BEGIN", {}, std::source_location::current()));
  return Tx(this, std::move(c));
}

// The error of `fn` is returned even when the rollback fails too. `fn` must not commit by itself:
// the Commit here would then fail as already finished. If `fn` throws, the destructor of `tx`
// rolls back.
Status Database::Transaction(const std::function<Status(Tx&)>& fn) {
  VESKO_ASSIGN_OR_RETURN(Tx tx, Begin());
  if (auto st = fn(tx); !st) {
    (void)tx.Rollback();
    return st;
  }
  return tx.Commit();
}

// ---- Tx ----

Tx::Tx(Database* db, std::unique_ptr<internal::Conn> conn) : db_(db), dialect_(db->dialect()), conn_(std::move(conn)) {}

// Moving conn_ leaves the source without a connection, so its destructor does nothing. The cancel
// callback stays valid, as it holds the address of the Conn, not of the Tx.
Tx::Tx(Tx&& o) noexcept
    : db_(o.db_),
      dialect_(o.dialect_),
      conn_(std::move(o.conn_)),
      cancel_(std::move(o.cancel_)),
      cancel_reg_(std::move(o.cancel_reg_)) {
  o.db_ = nullptr;
}

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    // Ends the transaction this object still holds; overwriting conn_ would otherwise close its
    // connection without returning it to the pool.
    if (conn_) (void)Rollback();
    db_ = o.db_;
    dialect_ = o.dialect_;
    conn_ = std::move(o.conn_);
    cancel_ = std::move(o.cancel_);
    cancel_reg_ = std::move(o.cancel_reg_);
    o.db_ = nullptr;
  }
  return *this;
}

Tx::~Tx() {
  if (conn_) (void)Rollback();
}

void Tx::BindCancel(CancelToken token) {
  cancel_ = token;
  // The callback holds a raw pointer, so the registration must go before conn_ does; Finish and
  // Rollback both keep this order. The transaction must still be open here.
  internal::Conn* c = conn_.get();
  cancel_reg_ = std::make_unique<CancelRegistration>(token.OnCancel([c] { c->Interrupt(); }));
}

// Being finished is reported before being cancelled. Rollback skips this check, so that a
// cancelled transaction can still be undone.
Status Tx::CheckUsable() const {
  if (!conn_) return Fail("transaction has already been committed or rolled back");
  if (auto e = cancel_.Err()) return Fail(*e);
  return Ok();
}

void Tx::Finish() {
  // Comes first, or a late cancel could interrupt the connection when it already serves someone
  // else.
  cancel_reg_.reset();
  if (db_ != nullptr && conn_) db_->Release(std::move(conn_));
  conn_.reset();
}

Status Tx::Commit() {
  // A cancelled transaction fails here and stays open until Rollback or the destructor.
  VESKO_RETURN_IF_ERROR(CheckUsable());
  auto r = LoggedExec(*conn_, db_->pool_->options.logger, "COMMIT", {}, std::source_location::current());
  if (!r) {
    (void)Rollback();
    return Fail(r.error());
  }
  Finish();
  return Ok();
}

Status Tx::Rollback() {
  if (!conn_) return Ok();
  // Unbinds the token before the statement, so that a cancel does not interrupt the ROLLBACK
  // itself.
  cancel_reg_.reset();
  auto r = LoggedExec(*conn_, db_->pool_->options.logger, "ROLLBACK", {}, std::source_location::current());
  if (!r) {
    // The connection's state is unknown: do not hand it out again.
    conn_.reset();
    return Fail(r.error());
  }
  Finish();
  return Ok();
}

Result<std::int64_t> Tx::DoExec(std::string_view sql, const Params& params, std::source_location loc) {
  VESKO_RETURN_IF_ERROR(CheckUsable());
  auto r = LoggedExec(*conn_, db_->pool_->options.logger, sql, params, loc);
  if (!r) {
    // An interrupted statement fails with the driver's error; the caller gets the token's instead.
    // A statement that succeeded keeps its result even if the cancel came meanwhile.
    if (auto e = cancel_.Err()) return Fail(*e);
  }
  return r;
}

Status Tx::DoQuery(std::string_view sql, const Params& params, const RowFn& fn, std::source_location loc) {
  VESKO_RETURN_IF_ERROR(CheckUsable());
  auto r = LoggedQuery(*conn_, db_->pool_->options.logger, sql, params, fn, loc);
  if (!r) {
    if (auto e = cancel_.Err()) return Fail(*e);
  }
  return r;
}

// ---- times ----

std::string FormatTime(TimePoint t) {
  if (IsZeroTime(t)) return "0001-01-01 00:00:00+00:00";
  std::string s = FormatRFC3339Nano(t, 0);  // "...T...Z"
  // Turns "2024-05-06T07:08:09.5Z" into "2024-05-06 07:08:09.5+00:00"; index 10 is the T behind a
  // ten-character date.
  if (s.size() > 10 && s[10] == 'T') s[10] = ' ';
  if (!s.empty() && s.back() == 'Z') {
    s.pop_back();
    s += "+00:00";
  }
  return s;
}

namespace {

// Reads exactly n digits; `pos` and `out` change only on success.
bool ReadDigits(std::string_view s, std::size_t& pos, std::size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  pos += n;
  return true;
}

}  // namespace

Result<TimePoint> ParseTime(std::string_view text, bool short_offsets) {
  auto invalid = [&] { return Fail("invalid timestamp " + Quote(text)); };
  std::string_view s = text;
  if (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
  std::size_t p = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t frac_ns = 0;
  int offset = 0;
  if (!ReadDigits(s, p, 4, &year) || p >= s.size() || s[p++] != '-' || !ReadDigits(s, p, 2, &month) || p >= s.size() ||
      s[p++] != '-' || !ReadDigits(s, p, 2, &day)) {
    return invalid();
  }
  if (p < s.size()) {
    if (s[p] != ' ' && s[p] != 'T') return invalid();
    ++p;
    if (!ReadDigits(s, p, 2, &hour) || p >= s.size() || s[p++] != ':' || !ReadDigits(s, p, 2, &minute)) {
      return invalid();
    }
    bool has_seconds = false;
    if (p < s.size() && s[p] == ':') {
      ++p;
      if (!ReadDigits(s, p, 2, &second)) return invalid();
      has_seconds = true;
    }
    if (has_seconds && p < s.size() && s[p] == '.') {
      ++p;
      std::size_t digits = 0;
      std::int64_t f = 0;
      while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
        if (digits == 9) return invalid();
        f = f * 10 + (s[p] - '0');
        ++digits;
        ++p;
      }
      if (digits == 0) return invalid();
      // Scales to nanoseconds: ".5" gives f = 5 and digits = 1, and eight rounds make it
      // 500000000.
      for (std::size_t i = digits; i < 9; ++i) f *= 10;
      frac_ns = f;
    }
    if (p < s.size()) {
      // A zone offset; only after a full time with seconds.
      if (!has_seconds || (s[p] != '+' && s[p] != '-')) return invalid();
      const int sign = s[p] == '-' ? -1 : 1;
      ++p;
      int oh = 0, om = 0;
      // With short_offsets, "+05", "+0530" and "+05:30" are all read; without it, only the form
      // with the colon.
      if (!ReadDigits(s, p, 2, &oh)) return invalid();
      if (p < s.size() && s[p] == ':') {
        ++p;
        if (!ReadDigits(s, p, 2, &om)) return invalid();
      } else if (!short_offsets) {
        return invalid();
      } else if (p < s.size() && !ReadDigits(s, p, 2, &om)) {
        return invalid();
      }
      if (p != s.size()) return invalid();
      // "-03:30" gives -(3*3600 + 30*60) = -12600. The sum below subtracts it, so 10:00-03:30
      // becomes 13:30 UTC.
      offset = sign * (oh * 3600 + om * 60);
    }
  }
  // The upper limit of the day is left to ymd.ok(), which knows month lengths: 2023-02-29 fails,
  // 2024-02-29 passes. Second 60 is refused.
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return invalid();
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return invalid();
  // Must come before the year check, which would refuse year 1.
  if (year == 1 && month == 1 && day == 1 && hour == 0 && minute == 0 && second == 0 && frac_ns == 0 && offset == 0) {
    return kZeroTime;
  }
  // These are the full years that a signed 64-bit count of nanoseconds around 1970 can hold.
  if (year < 1678 || year > 2261) return invalid();
  const auto days = std::chrono::sys_days(ymd);
  TimePoint t = TimePoint(days) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                std::chrono::seconds(second) + std::chrono::nanoseconds(frac_ns) - std::chrono::seconds(offset);
  return t;
}

// ---- connection texts ----

std::string RedactConnectionString(std::string_view conninfo) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(std::string(conninfo).c_str(), &err);
  if (err != nullptr) PQfreemem(err);
  // The input is not echoed, as a password in it could not be found and masked.
  if (opts == nullptr) return "[unparsable connection string]";
  std::string out;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    if (!out.empty()) out.push_back(' ');
    out += o->keyword;
    out.push_back('=');
    std::string_view kw = o->keyword;
    if (kw == "password" || kw == "sslpassword") {
      out += "xxxxx";
      continue;
    }
    std::string_view v = o->val;
    // libpq needs quotes around empty values and values with spaces; it's is written 'it\'s'.
    const bool quote = v.empty() || v.find_first_of(" '\\") != std::string_view::npos;
    if (quote) out.push_back('\'');
    for (char c : v) {
      if (c == '\'' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    if (quote) out.push_back('\'');
  }
  PQconninfoFree(opts);
  return out;
}

// The characters ?, # and % are not kept, since they would end the path or start an escape in a
// URI. "C:\my db#1" becomes "file:C:/my%20db%231".
std::string SQLiteFileURI(std::string_view path, std::string_view query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file:";
  for (char ch : path) {
    // Unsigned, so that bytes from 0x80 up shift to a valid index of kHex: 0xC3 gives %C3.
    const unsigned char c = static_cast<unsigned char>(ch == '\\' ? '/' : ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '/' || c == ':' || c == '@' || c == '+' || c == ',' ||
                      c == ';' || c == '=' || c == '$' || c == '&';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  // Appended as it stands, so the caller brings the "?" and any encoding.
  out.append(query);
  return out;
}

}  // namespace vesko::platform::sql
