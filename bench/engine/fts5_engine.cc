// SQLite FTS5 with the "porter unicode61" tokenizer, with the pages stored
// in the table or contentless (content=''). Every page is inserted in one
// transaction; queries order by bm25 with LIMIT 10 and count the matches
// with a second statement.
#include <sqlite3.h>

#include <fmt/format.h>

#include "engine.h"

namespace engine_bench {
namespace {

namespace fs = std::filesystem;

// Drives SQLite's full-text index through one database file and three prepared statements. Create
// opens the file, builds the table and leaves a transaction open; Add runs one reused insert
// inside it; Commit ends the transaction and replaces the insert with two query statements, which
// Search runs one after the other. The calls have to come in that order. SQLite result codes turn
// into vesko errors carrying the library's message, and Close releases whatever exists by then.
class Fts5Engine final : public Engine {
 public:
  explicit Fts5Engine(bool contentless) : contentless_(contentless) {}
  ~Fts5Engine() override { Close(); }

  std::string Name() const override { return contentless_ ? "fts5-nc" : "fts5"; }

  vesko::Status Create(const fs::path& dir) override {
    path_ = dir / "index.db";
    // Even a failed open normally leaves a handle in db_, from which Failure reads the message and
    // which Close releases.
    if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      return Failure("open");
    }
    const std::string create = fmt::format(
        "CREATE VIRTUAL TABLE pages USING fts5(title, text, url UNINDEXED, updated UNINDEXED, "
        "tokenize='porter unicode61'{})",
        contentless_ ? ", content=''" : "");
    VESKO_RETURN_IF_ERROR(Exec(create));
    // Stays open until Commit; otherwise each insert would be a transaction of its own, with its
    // own syncs.
    VESKO_RETURN_IF_ERROR(Exec("BEGIN"));
    if (sqlite3_prepare_v2(db_, "INSERT INTO pages(rowid, title, text, url, updated) VALUES (?1, ?2, ?3, ?4, ?5)",
                           -1, &insert_, nullptr) != SQLITE_OK) {
      return Failure("prepare insert");
    }
    return vesko::Ok();
  }

  vesko::Status Add(const Page& page, std::size_t number) override {
    sqlite3_bind_int64(insert_, 1, static_cast<sqlite3_int64>(number) + 1);
    // SQLITE_STATIC makes no copy, so the page's strings must stay in place until the step below
    // returns. Reset keeps the bindings, which is why each call binds all five values again before
    // stepping.
    sqlite3_bind_text(insert_, 2, page.title.data(), static_cast<int>(page.title.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert_, 3, page.text.data(), static_cast<int>(page.text.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert_, 4, page.url.data(), static_cast<int>(page.url.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert_, 5, page.updated);
    const int rc = sqlite3_step(insert_);
    sqlite3_reset(insert_);
    if (rc != SQLITE_DONE) return Failure("insert");
    return vesko::Ok();
  }

  vesko::Status Commit() override {
    VESKO_RETURN_IF_ERROR(Exec("COMMIT"));
    sqlite3_finalize(insert_);
    insert_ = nullptr;
    // bm25 gives better matches smaller values, so the default ascending order puts the best ten
    // first.
    if (sqlite3_prepare_v2(db_, "SELECT rowid FROM pages WHERE pages MATCH ?1 ORDER BY bm25(pages) LIMIT 10", -1,
                           &top_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, "SELECT count(*) FROM pages WHERE pages MATCH ?1", -1, &count_, nullptr) !=
            SQLITE_OK) {
      return Failure("prepare query");
    }
    return vesko::Ok();
  }

  std::uint64_t DiskBytes() const override {
    std::error_code ec;
    const auto n = fs::file_size(path_, ec);
    return ec ? 0 : n;
  }

  vesko::Result<QueryResult> Search(const Query& query) override {
    // Words are plain letters (the query set guarantees it), quoted anyway.
    std::string match = "text : ";
    // The words alpha and beta become text : "alpha beta" as a phrase and text : ("alpha" AND
    // "beta") otherwise. The parentheses keep both words under the column filter, so a match in
    // the title alone does not count.
    if (query.cls == QueryClass::kPhrase2) {
      match += '"';
      for (std::size_t i = 0; i < query.words.size(); ++i) {
        if (i) match += ' ';
        match += query.words[i];
      }
      match += '"';
    } else {
      match += '(';
      for (std::size_t i = 0; i < query.words.size(); ++i) {
        if (i) match += " AND ";
        match += '"' + query.words[i] + '"';
      }
      match += ')';
    }
    QueryResult r;
    sqlite3_bind_text(top_, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(top_)) == SQLITE_ROW) ++r.returned;
    sqlite3_reset(top_);
    if (rc != SQLITE_DONE) return Failure("query");
    sqlite3_bind_text(count_, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
    rc = sqlite3_step(count_);
    if (rc == SQLITE_ROW) r.total = static_cast<std::uint64_t>(sqlite3_column_int64(count_, 0));
    sqlite3_reset(count_);
    // An aggregate without GROUP BY yields a row even when nothing matches, so no row means an
    // error, not a count of zero.
    if (rc != SQLITE_ROW) return Failure("count");
    return r;
  }

  void Close() override {
    // Statements go first, since sqlite3_close refuses a connection that still has some.
    // Finalizing null does nothing and the pointers are cleared, so Close can run at any stage and
    // once more from the destructor.
    for (sqlite3_stmt** s : {&insert_, &top_, &count_}) {
      sqlite3_finalize(*s);
      *s = nullptr;
    }
    if (db_) {
      sqlite3_close(db_);
      db_ = nullptr;
    }
  }

  std::string Note() const override {
    return contentless_ ? "fts5-nc: contentless table (content=''), nothing stored"
                        : "fts5: title, text, url and date stored in the table";
  }

 private:
  vesko::Status Exec(const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string text = msg ? msg : "unknown error";
      sqlite3_free(msg);
      return vesko::Fail(fmt::format("sqlite: {}: {}", sql, text));
    }
    return vesko::Ok();
  }
  // Returns the bare unexpected value, which converts to the Status and the Result return types
  // alike.
  std::unexpected<vesko::Error> Failure(std::string_view what) const {
    return vesko::Fail(fmt::format("sqlite: {}: {}", what, db_ ? sqlite3_errmsg(db_) : "no database"));
  }

  bool contentless_;
  fs::path path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* top_ = nullptr;
  sqlite3_stmt* count_ = nullptr;
};

}  // namespace

std::unique_ptr<Engine> NewFts5Engine(bool contentless) { return std::make_unique<Fts5Engine>(contentless); }

}  // namespace engine_bench
