// SQLite connections over the C API.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>

#include "platform/sql/conn.h"

namespace vesko::platform::sql::internal {

namespace {

Error SQLiteError(sqlite3* db, int rc) {
  const int ext = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  std::string code;
  if (ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY) {
    code = std::string(kCodeUniqueViolation);
  } else if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) {
    code = std::string(kCodeBusy);
  } else if ((rc & 0xff) == SQLITE_INTERRUPT) {
    code = std::string(kCodeInterrupted);
  } else if (text.starts_with("no such table")) {
    code = std::string(kCodeUndefinedTable);
  }
  if (code.empty()) return Error(std::move(text));
  return Error(std::move(text), std::move(code));
}

// Waits for another connection's lock in short steps, up to the time-out.
// SQLite's own time-out backs off to 100 ms sleeps, which lets a busy
// queue with a few workers crawl; short steps keep hand-overs quick.
struct BusyWait {
  std::chrono::milliseconds timeout;
  std::chrono::steady_clock::time_point since;
};

int OnBusy(void* arg, int attempt) {
  auto* w = static_cast<BusyWait*>(arg);
  const auto now = std::chrono::steady_clock::now();
  if (attempt == 0) w->since = now;
  if (now - w->since >= w->timeout) return 0;
  std::this_thread::sleep_for(std::chrono::microseconds(attempt < 20 ? 200 : 1000));
  return 1;
}

class SQLiteConn final : public Conn {
 public:
  SQLiteConn(sqlite3* db, std::chrono::milliseconds timeout) : db_(db), busy_{timeout, {}} {
    sqlite3_busy_handler(db_, OnBusy, &busy_);
  }
  ~SQLiteConn() override {
    for (auto& [sql, kept] : statements_) sqlite3_finalize(kept.stmt);
    sqlite3_close_v2(db_);
  }

  Result<std::int64_t> Exec(std::string_view sql, const Params& params) override {
    std::int64_t rows = 0;
    VESKO_RETURN_IF_ERROR(Run(sql, params, nullptr, &rows));
    return sqlite3_changes64(db_);
  }

  Status Query(std::string_view sql, const Params& params, const RowFn& fn, std::int64_t* rows) override {
    return Run(sql, params, &fn, rows);
  }

  void Interrupt() override { sqlite3_interrupt(db_); }
  bool Healthy() const override { return healthy_; }

 private:
  // A compiled statement kept for its text; `running` while a call steps
  // it (a row callback may run the same text again: that call compiles
  // its own).
  struct Kept {
    sqlite3_stmt* stmt = nullptr;
    bool running = false;
    std::uint64_t used = 0;  // when it last ran, in runs of this connection
  };
  // The statements a connection runs are a handful of texts run again and
  // again: compiling one costs more than many a lookup it runs. Texts run
  // once (set-up, built with values in them) give way to the ones in use.
  static constexpr std::size_t kMaxKept = 64;

  // Makes room for one more kept statement by finalizing the one unused
  // longest, never one a call is still stepping; false when all are.
  bool MakeRoom() {
    auto oldest = statements_.end();
    for (auto it = statements_.begin(); it != statements_.end(); ++it) {
      if (!it->second.running && (oldest == statements_.end() || it->second.used < oldest->second.used)) oldest = it;
    }
    if (oldest == statements_.end()) return false;
    sqlite3_finalize(oldest->second.stmt);
    statements_.erase(oldest);
    return true;
  }

  Status Run(std::string_view sql, const Params& params, const RowFn* fn, std::int64_t* rows) {
    sqlite3_stmt* stmt = nullptr;
    Kept* kept = nullptr;
    if (auto it = statements_.find(sql); it != statements_.end() && !it->second.running) {
      kept = &it->second;
      stmt = kept->stmt;
    } else {
      const char* tail = nullptr;
      int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
      if (rc != SQLITE_OK) return Fail(SQLiteError(db_, rc));
      if (stmt == nullptr) return Ok();  // only white space or comments
      // Text after the first statement would be skipped silently.
      if (tail != nullptr) {
        std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
        if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
          sqlite3_finalize(stmt);
          return Fail("more than one statement in one call");
        }
      }
      if (it == statements_.end() && (statements_.size() < kMaxKept || MakeRoom())) {
        kept = &statements_.emplace(std::string(sql), Kept{stmt, false, 0}).first->second;
      }
    }
    // A kept statement is reset and its parameters (which point into the
    // caller's values) cleared on every way out; another is finalized.
    struct Release {
      sqlite3_stmt* s;
      Kept* kept;
      ~Release() {
        if (kept == nullptr) {
          sqlite3_finalize(s);
          return;
        }
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        kept->running = false;
      }
    } release{stmt, kept};
    if (kept != nullptr) {
      kept->running = true;
      kept->used = ++runs_;
    }
    int rc = SQLITE_OK;
    const int want = sqlite3_bind_parameter_count(stmt);
    if (want != static_cast<int>(params.size())) {
      return Fail("statement expects " + std::to_string(want) + " parameters, got " + std::to_string(params.size()));
    }
    for (int i = 0; i < want; ++i) {
      const Value& v = params[static_cast<std::size_t>(i)];
      switch (v.kind()) {
        case Value::Kind::kNull:
          rc = sqlite3_bind_null(stmt, i + 1);
          break;
        case Value::Kind::kInt:
        case Value::Kind::kBool:
          rc = sqlite3_bind_int64(stmt, i + 1, v.int_value());
          break;
        case Value::Kind::kText:
          rc = sqlite3_bind_text64(stmt, i + 1, v.text().data(), v.text().size(), SQLITE_STATIC, SQLITE_UTF8);
          break;
        case Value::Kind::kBytes:
          rc = sqlite3_bind_blob64(stmt, i + 1, v.text().data(), v.text().size(), SQLITE_STATIC);
          break;
        case Value::Kind::kTime: {
          std::string t = FormatTime(v.time());
          rc = sqlite3_bind_text64(stmt, i + 1, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          break;
        }
      }
      if (rc != SQLITE_OK) return Fail(SQLiteError(db_, rc));
    }
    Row row;
    *rows = 0;
    for (;;) {
      rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return Fail(SQLiteError(db_, rc));
      ++*rows;
      if (fn == nullptr) continue;
      row.Clear();
      const int n = sqlite3_column_count(stmt);
      for (int c = 0; c < n; ++c) {
        switch (sqlite3_column_type(stmt, c)) {
          case SQLITE_NULL:
            row.AddNull();
            break;
          case SQLITE_INTEGER:
            row.AddInt(sqlite3_column_int64(stmt, c));
            break;
          case SQLITE_BLOB: {
            const void* p = sqlite3_column_blob(stmt, c);
            const int len = sqlite3_column_bytes(stmt, c);
            row.AddText(std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(len)));
            break;
          }
          default: {
            const unsigned char* p = sqlite3_column_text(stmt, c);
            const int len = sqlite3_column_bytes(stmt, c);
            row.AddText(std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len)));
            break;
          }
        }
      }
      VESKO_RETURN_IF_ERROR((*fn)(row));
    }
    return Ok();
  }

  sqlite3* db_;
  BusyWait busy_;
  bool healthy_ = true;
  std::map<std::string, Kept, std::less<>> statements_;
  std::uint64_t runs_ = 0;
};

}  // namespace

Result<std::unique_ptr<Conn>> OpenSQLite(const OpenOptions& options) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_NOMUTEX;
  flags |= options.read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (options.uri) flags |= SQLITE_OPEN_URI;
  const int rc = sqlite3_open_v2(options.target.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err = SQLiteError(db, rc);
    sqlite3_close_v2(db);
    return Fail(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Conn>(new SQLiteConn(db, options.busy_timeout));
}

}  // namespace vesko::platform::sql::internal
