// PostgreSQL connections over libpq.
#include <libpq-fe.h>

#include <mutex>

#include "platform/sql/conn.h"

namespace vesko::platform::sql::internal {

namespace {

// Type oids of the parameters we send, so that every placeholder has a type
// even where the statement gives none (CASE branches, function arguments).
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
// kInt2Oid and kInt4Oid serve only to recognise result columns in Query; Send types each integer
// parameter as int8.
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kTextOid = 25;
constexpr Oid kTimestamptzOid = 1184;

std::string Trimmed(const char* s) {
  std::string out = s != nullptr ? s : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Takes the most specific text there is: the result's primary message, then its full message, then
// the connection's. `res` may be null, as when libpq runs out of memory; the connection's message
// then speaks. A SQLSTATE outside this list leaves the error without a code.
Error ResultError(PGconn* conn, const PGresult* res) {
  std::string text;
  std::string code;
  if (res != nullptr) {
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    text = primary != nullptr ? Trimmed(primary) : Trimmed(PQresultErrorMessage(res));
    const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    std::string_view st = state != nullptr ? state : "";
    if (st == "23505") {
      code = std::string(kCodeUniqueViolation);
    } else if (st == "42P01") {
      code = std::string(kCodeUndefinedTable);
    } else if (st == "57014") {
      code = std::string(kCodeInterrupted);
    } else if (st == "55P03" || st == "40P01" || st == "40001") {
      code = std::string(kCodeBusy);
    }
  }
  if (text.empty()) text = Trimmed(PQerrorMessage(conn));
  if (text.empty()) text = "database error";
  if (code.empty()) return Error(std::move(text));
  return Error(std::move(text), std::move(code));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes bytea output in hex form ("\x0a1b...").
std::string DecodeBytea(std::string_view s) {
  // Text without the \x prefix goes back unchanged. For "\x0a1b" the loop starts at 2 and yields
  // two bytes: 0*16+10 = 10 and 1*16+11 = 27.
  if (s.size() < 2 || s[0] != '\\' || s[1] != 'x') return std::string(s);
  std::string out;
  out.reserve((s.size() - 2) / 2);
  for (std::size_t i = 2; i + 1 < s.size(); i += 2) {
    const int hi = HexValue(s[i]);
    const int lo = HexValue(s[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Owns one libpq connection. Apart from Interrupt, the methods use conn_ without a lock, so one
// thread at a time may call them.
class PgConn final : public Conn {
 public:
  // PQgetCancel copies what a cancel request needs, so Interrupt can work from another thread
  // without touching conn_.
  PgConn(PGconn* conn) : conn_(conn), cancel_(PQgetCancel(conn)) {}
  ~PgConn() override {
    if (cancel_ != nullptr) PQfreeCancel(cancel_);
    PQfinish(conn_);
  }

  Result<std::int64_t> Exec(std::string_view sql, const Params& params) override {
    PGresult* res = Send(sql, params);
    struct Clear {
      PGresult* r;
      ~Clear() { PQclear(r); }
    } clear{res};
    const ExecStatusType st = PQresultStatus(res);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return Fail(ResultError(conn_, res));
    const char* n = PQcmdTuples(res);
    // PQcmdTuples gives the count as text, "3" after an INSERT of three rows, and an empty text
    // for commands that count nothing, such as BEGIN, which yield 0.
    if (n == nullptr || *n == '\0') return st == PGRES_TUPLES_OK ? PQntuples(res) : 0;
    return std::stoll(n);
  }

  Status Query(std::string_view sql, const Params& params, const RowFn& fn, std::int64_t* rows) override {
    // The whole result is in client memory before the first call of `fn`, so Interrupt cannot stop
    // the walk over the rows.
    PGresult* res = Send(sql, params);
    struct Clear {
      PGresult* r;
      ~Clear() { PQclear(r); }
    } clear{res};
    const ExecStatusType st = PQresultStatus(res);
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) return Fail(ResultError(conn_, res));
    const int n = PQntuples(res);
    const int cols = PQnfields(res);
    *rows = 0;
    Row row;
    for (int r = 0; r < n; ++r) {
      ++*rows;
      row.Clear();
      for (int c = 0; c < cols; ++c) {
        if (PQgetisnull(res, r, c)) {
          row.AddNull();
          continue;
        }
        const char* v = PQgetvalue(res, r, c);
        const std::size_t len = static_cast<std::size_t>(PQgetlength(res, r, c));
        const Oid type = PQftype(res, c);
        // Values arrive as text: "42" becomes an integer cell, while booleans ("t") and times stay
        // text for Row's accessors to convert.
        if (type == kInt8Oid || type == kInt4Oid || type == kInt2Oid) {
          row.AddInt(std::strtoll(v, nullptr, 10));
        } else if (type == kByteaOid) {
          row.AddText(DecodeBytea(std::string_view(v, len)));
        } else {
          row.AddText(std::string_view(v, len));
        }
      }
      VESKO_RETURN_IF_ERROR(fn(row));
    }
    return Ok();
  }

  void Interrupt() override {
    // Exec and Query do not take this mutex, so a cancel gets through while one of them waits for
    // the server.
    std::lock_guard<std::mutex> lock(cancel_mu_);
    if (cancel_ == nullptr) return;
    char buf[256];
    PQcancel(cancel_, buf, sizeof(buf));
  }

  bool Healthy() const override {
    // An open or failed transaction also counts as unhealthy, so Release closes such a connection
    // and the next user does not inherit it.
    return PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
  }

 private:
  // Rewrites "a = ? AND b = '?'" to "a = $1 AND b = '?'": placeholders count from 0 here, from 1
  // in PostgreSQL. The caller must clear the result, which may be null.
  PGresult* Send(std::string_view sql, const Params& params) {
    std::string text;
    text.reserve(sql.size() + 8);
    internal::ForEachPlaceholder(
        sql, [&](std::string_view piece) { text.append(piece); },
        [&](int n) {
          text.push_back('$');
          text += std::to_string(n + 1);
        });
    const int np = static_cast<int>(params.size());
    std::vector<Oid> types(params.size());
    std::vector<std::string> storage(params.size());
    std::vector<const char*> values(params.size());
    std::vector<int> lengths(params.size());
    std::vector<int> formats(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      const Value& v = params[i];
      switch (v.kind()) {
        case Value::Kind::kNull:
          // Oid 0 lets the server infer the type, and a null pointer is how libpq sends NULL.
          types[i] = 0;
          values[i] = nullptr;
          continue;
        case Value::Kind::kInt:
          types[i] = kInt8Oid;
          storage[i] = std::to_string(v.int_value());
          break;
        case Value::Kind::kBool:
          types[i] = kBoolOid;
          storage[i] = v.bool_value() ? "true" : "false";
          break;
        case Value::Kind::kText:
          types[i] = kTextOid;
          values[i] = v.text().c_str();
          lengths[i] = static_cast<int>(v.text().size());
          continue;
        case Value::Kind::kBytes:
          types[i] = kByteaOid;
          values[i] = v.text().data();
          lengths[i] = static_cast<int>(v.text().size());
          // Binary format: the bytes travel raw and libpq goes by the length, so zero bytes
          // survive.
          formats[i] = 1;
          continue;
        case Value::Kind::kTime:
          types[i] = kTimestamptzOid;
          storage[i] = FormatTime(v.time());
          if (IsZeroTime(v.time())) storage[i] = "0001-01-01 00:00:00+00:00";
          break;
      }
      // `storage` has its full size from the start, so these pointers stay valid while later
      // entries are filled.
      values[i] = storage[i].c_str();
      lengths[i] = static_cast<int>(storage[i].size());
    }
    // The last 0 asks for text results, on which the parsing in Query depends.
    return PQexecParams(conn_, text.c_str(), np, types.data(), values.data(), lengths.data(), formats.data(), 0);
  }

  PGconn* conn_;
  std::mutex cancel_mu_;
  PGcancel* cancel_;
};

void IgnoreNotice(void*, const char*) {}

}  // namespace

Result<std::unique_ptr<Conn>> OpenPostgres(const OpenOptions& options) {
  PGconn* conn = PQconnectdb(options.target.c_str());
  if (conn == nullptr) return Fail("cannot allocate a database connection");
  // A failed connect still returns an object, which holds the message and must be finished; the
  // text is copied before PQfinish frees it.
  if (PQstatus(conn) != CONNECTION_OK) {
    Error err(Trimmed(PQerrorMessage(conn)));
    PQfinish(conn);
    return Fail(std::move(err));
  }
  // Notices (such as "relation already exists, skipping") are not errors and
  // must not reach the terminal.
  PQsetNoticeProcessor(conn, IgnoreNotice, nullptr);
  // From here the PgConn owns `conn`, so a failed SET closes it on return.
  auto c = std::make_unique<PgConn>(conn);
  // Times come back in UTC, so that the text the server prints is the
  // instant we stored.
  VESKO_RETURN_IF_ERROR(c->Exec("SET TIME ZONE 'UTC'", {}));
  return std::unique_ptr<Conn>(std::move(c));
}

}  // namespace vesko::platform::sql::internal
