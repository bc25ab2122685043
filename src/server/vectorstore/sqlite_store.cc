// The SQLite vector store: "vectors.sqlite3" beside the relational SQLite
// database, with the chunk texts in `chunk_meta` and the vectors in a vec0
// virtual table of the sqlite-vec extension, partitioned by owner.
//
// The store has one connection, opened by its first statement (so a file
// that cannot be opened, or a missing extension, is reported by Init), and
// every operation holds it for its whole length: operations run one after
// another, each write in its own transaction.
#include <sqlite3.h>

#include <charconv>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "logging/log.h"
#include "server/vectorstore/vectorstore.h"

namespace vesko::server::vectorstore {

namespace {

// Written to the file's user_version by Init(), which refuses a file with a higher number. A new
// SQLite file reads as 0 and so passes.
constexpr std::int64_t kSQLiteSchemaVersion = 1;

// A prepared statement that finalizes itself.
class sqvStatement {
 public:
  // Holds no statement, so the destructor has nothing to finalize.
  sqvStatement() = default;
  explicit sqvStatement(sqlite3_stmt* s) : s_(s) {}
  // Leaves the source null, so a handle is finalized once. Declaring the move operations also
  // rules out copies, which would finalize the same handle twice.
  sqvStatement(sqvStatement&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  // Swaps instead of finalizing: the handle held before passes to the source and is finalized when
  // that is destroyed.
  sqvStatement& operator=(sqvStatement&& o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~sqvStatement() {
    if (s_ != nullptr) sqlite3_finalize(s_);
  }
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
};

// Reads the connection's most recent error, so it must be called before another SQLite call on
// that connection replaces the message.
Error sqvError(sqlite3* db) { return Error(sqlite3_errmsg(db)); }

// On failure SQLite leaves the handle null, so there is nothing to finalize on the error path.
Result<sqvStatement> sqvPrepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) {
    return Fail(sqvError(db));
  }
  return sqvStatement(s);
}

// Runs a statement to its end.
Status sqvRun(sqlite3* db, sqlite3_stmt* s) {
  for (;;) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return Fail(sqvError(db));
  }
  sqlite3_reset(s);
  return Ok();
}

Status sqvExec(sqlite3* db, std::string_view sql) {
  VESKO_ASSIGN_OR_RETURN(auto s, sqvPrepare(db, sql));
  return sqvRun(db, s.get());
}

// Parameter positions start at 1. SQLITE_TRANSIENT makes SQLite take its own copy during the call,
// so the caller's text need not outlive it.
Status sqvBindText(sqlite3* db, sqlite3_stmt* s, int i, std::string_view v) {
  if (sqlite3_bind_text64(s, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    return Fail(sqvError(db));
  }
  return Ok();
}

Status sqvBindInt(sqlite3* db, sqlite3_stmt* s, int i, std::int64_t v) {
  if (sqlite3_bind_int64(s, i, v) != SQLITE_OK) return Fail(sqvError(db));
  return Ok();
}

// The private copy matters here, since PutChunks() passes a temporary blob that is gone before the
// statement runs.
Status sqvBindBlob(sqlite3* db, sqlite3_stmt* s, int i, std::string_view v) {
  if (sqlite3_bind_blob64(s, i, v.data(), v.size(), SQLITE_TRANSIENT) != SQLITE_OK) return Fail(sqvError(db));
  return Ok();
}

// The view points into memory owned by SQLite and ends with the next step, reset or finalize of
// the statement, so the text has to be copied before then. NULL becomes an empty view. The text is
// fetched before the byte count because fetching it may convert the value and change its length.
std::string_view sqvColumnText(sqlite3_stmt* s, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  if (p == nullptr) return {};
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(s, i))};
}

// The count a one-value query answers.
Result<std::int64_t> sqvCount(sqlite3* db, std::string_view sql) {
  VESKO_ASSIGN_OR_RETURN(auto s, sqvPrepare(db, sql));
  const int rc = sqlite3_step(s.get());
  if (rc != SQLITE_ROW) return Fail(sqvError(db));
  return sqlite3_column_int64(s.get(), 0);
}

// An open transaction that rolls back unless committed.
class sqvTransaction {
 public:
  explicit sqvTransaction(sqlite3* db) : db_(db) {}
  ~sqvTransaction() {
    // The result is dropped because a destructor has no way to report it; the error that caused
    // the early return is already on its way to the caller.
    if (open_) (void)sqvExec(db_, "ROLLBACK");
  }
  Status Begin() {
    // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
    // not halfway through the changes. open_ is set only after success, as there is nothing to
    // roll back otherwise.
    VESKO_RETURN_IF_ERROR(sqvExec(db_, "BEGIN IMMEDIATE"));
    open_ = true;
    return Ok();
  }
  Status Commit() {
    auto st = sqvExec(db_, "COMMIT");
    // A failed COMMIT may leave the transaction open; the destructor rolls
    // it back.
    if (st || sqlite3_get_autocommit(db_) != 0) open_ = false;
    return st;
  }

 private:
  sqlite3* db_;
  bool open_ = false;
};

// Compiled once, on first use. From `embedding FLOAT[768]` it captures "768"; the table name
// `embeddings` does not match, because white space must follow `embedding`.
const RE2& storedDimensionsPattern() {
  static const RE2 pattern(R"((?i)\bembedding\s+float\s*\[\s*(\d+)\s*\])");
  return pattern;
}

// Drops white space and lowers ASCII letters so that schema texts can be compared whatever their
// layout: "USING vec0( user_id" becomes "usingvec0(user_id". Quoted text is changed as well, so
// the result is for searching and not for running as SQL.
std::string normalizedSchema(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  for (char c : sql) {
    const auto u = static_cast<unsigned char>(c);
    if (u == ' ' || u == '\t' || u == '\n' || u == '\r' || u == '\f' || u == '\v') continue;
    out.push_back(static_cast<char>(u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : u));
  }
  return out;
}

// Public methods take mu_ and the private helpers expect it to be held, except searchUser(), which
// locks for itself because Search() does not. Locking in both would deadlock, as std::mutex is not
// recursive. A document's rows in `chunk_meta` and `embeddings` share chunk_key and are changed in
// one transaction, which keeps the two tables in step.
class sqliteVectorStore final : public VectorStore {
 public:
  sqliteVectorStore(std::string path, std::vector<std::string> libraries, std::int64_t dimensions)
      : path_(std::move(path)), libraries_(std::move(libraries)), dimensions_(dimensions) {}
  ~sqliteVectorStore() override { (void)Close(); }

  // Proves the extension works by calling one of its functions, then checks the file's version and
  // creates or migrates the tables in a single transaction. An error at any step before the commit
  // rolls back the schema, the migrated vectors and the version number together.
  Status Init() override {
    std::lock_guard lock(mu_);
    std::string version;
    auto loaded = [&]() -> Status {
      VESKO_ASSIGN_OR_RETURN(sqlite3 * db, conn());
      VESKO_ASSIGN_OR_RETURN(auto s, sqvPrepare(db, "SELECT vec_version()"));
      if (sqlite3_step(s.get()) != SQLITE_ROW) return Fail(sqvError(db));
      version = sqvColumnText(s.get(), 0);
      return Ok();
    }();
    if (!loaded) {
      return FailWrap("sqlite-vec extension not available (is the vec0 shared library installed?)",
                      std::move(loaded).error());
    }
    // The path says which of the places looked in held the library.
    logging::Info().Str("version", version).Str("path", libraries_.front()).Msg("sqlite-vec loaded");

    // conn() succeeded above, so db_ is set, and the lock is still held.
    sqlite3* db = db_;
    sqvTransaction tx(db);
    VESKO_RETURN_IF_ERROR_WRAP(tx.Begin(), "begin vector database initialization");
    auto stored = sqvCount(db, "PRAGMA user_version");
    if (!stored) return FailWrap("read vector database schema version", std::move(stored).error());
    // The check comes before any change to the schema, so a file with a higher version is refused
    // without altering its tables.
    if (*stored > kSQLiteSchemaVersion) {
      return Fail(fmt::format("vector database schema version {} is newer than supported version {}", *stored,
                              kSQLiteSchemaVersion));
    }
    VESKO_RETURN_IF_ERROR_WRAP(sqvExec(db,
                                       "CREATE TABLE IF NOT EXISTS chunk_meta ("
                                       "chunk_key TEXT PRIMARY KEY, "
                                       "doc_id TEXT NOT NULL, "
                                       "chunk_idx INTEGER NOT NULL, "
                                       "user_id INTEGER NOT NULL DEFAULT 0, "
                                       "chunk_text TEXT NOT NULL)"),
                               "create chunk_meta table");
    VESKO_RETURN_IF_ERROR_WRAP(sqvExec(db, "CREATE INDEX IF NOT EXISTS idx_chunk_meta_doc ON chunk_meta(doc_id)"),
                               "create chunk_meta doc_id index");
    VESKO_ASSIGN_OR_RETURN(std::optional<std::int64_t> migrated, initEmbeddingsTable(db));
    VESKO_RETURN_IF_ERROR_WRAP(sqvExec(db, fmt::format("PRAGMA user_version = {}", kSQLiteSchemaVersion)),
                               "write vector database schema version");
    VESKO_RETURN_IF_ERROR_WRAP(tx.Commit(), "commit vector database initialization");
    // Logged only after the commit, so the message does not report a migration that was rolled
    // back. An empty table that was migrated still logs, with 0 vectors.
    if (migrated) {
      logging::Info()
          .Int("vectors", *migrated)
          .Msg("migrated SQLite vector store to cosine distance; review semantic_search.similarity_threshold if it "
               "was customized");
    }
    return Ok();
  }

  // Old rows are deleted even when the list of chunks is empty, so that call leaves the document
  // with no chunks. Both inserts are prepared once and run again for each chunk; a failure at any
  // chunk rolls back the deletes too, and the previous set stays.
  Status PutChunks(std::string_view docKey, std::uint64_t userID, const std::vector<Chunk>& chunks) override {
    std::lock_guard lock(mu_);
    VESKO_ASSIGN_OR_RETURN(sqlite3 * db, conn());
    sqvTransaction tx(db);
    VESKO_RETURN_IF_ERROR_WRAP(tx.Begin(), "begin transaction");
    VESKO_RETURN_IF_ERROR_WRAP(deleteVectors(db, docKey), "delete old embeddings");
    VESKO_RETURN_IF_ERROR_WRAP(deleteMeta(db, docKey), "delete old chunk_meta");
    auto meta = sqvPrepare(
        db, "INSERT INTO chunk_meta (chunk_key, doc_id, chunk_idx, user_id, chunk_text) VALUES (?, ?, ?, ?, ?)");
    if (!meta) return FailWrap("prepare chunk_meta insert", std::move(meta).error());
    auto vec = sqvPrepare(db, "INSERT INTO embeddings (user_id, chunk_key, embedding) VALUES (?, ?, ?)");
    if (!vec) return FailWrap("prepare embeddings insert", std::move(vec).error());
    const auto user = static_cast<std::int64_t>(userID);
    std::string key;
    for (const Chunk& c : chunks) {
      // The same key goes into both tables: searches join on it, and deleteVectors() finds a
      // document's vectors by it.
      key = chunkKey(docKey, c.Index);
      auto st = [&]() -> Status {
        sqlite3_stmt* s = meta->get();
        VESKO_RETURN_IF_ERROR(sqvBindText(db, s, 1, key));
        VESKO_RETURN_IF_ERROR(sqvBindText(db, s, 2, docKey));
        VESKO_RETURN_IF_ERROR(sqvBindInt(db, s, 3, c.Index));
        VESKO_RETURN_IF_ERROR(sqvBindInt(db, s, 4, user));
        VESKO_RETURN_IF_ERROR(sqvBindText(db, s, 5, c.Text));
        return sqvRun(db, s);
      }();
      if (!st) {
        // st already holds the error. The reset ends the failed run of the statement before the
        // function returns and the transaction is rolled back.
        sqlite3_reset(meta->get());
        return FailWrap("insert chunk_meta", std::move(st).error());
      }
      st = [&]() -> Status {
        sqlite3_stmt* s = vec->get();
        VESKO_RETURN_IF_ERROR(sqvBindInt(db, s, 1, user));
        VESKO_RETURN_IF_ERROR(sqvBindText(db, s, 2, key));
        VESKO_RETURN_IF_ERROR(sqvBindBlob(db, s, 3, internal::float32ToBlob(c.Embedding)));
        return sqvRun(db, s);
      }();
      if (!st) {
        sqlite3_reset(vec->get());
        return FailWrap("insert embedding", std::move(st).error());
      }
    }
    VESKO_RETURN_IF_ERROR_WRAP(tx.Commit(), "commit chunks");
    return Ok();
  }

  // A key with no rows is not an error: both deletes match nothing and the empty transaction
  // commits.
  Status Delete(std::string_view docKey) override {
    std::lock_guard lock(mu_);
    VESKO_ASSIGN_OR_RETURN(sqlite3 * db, conn());
    sqvTransaction tx(db);
    VESKO_RETURN_IF_ERROR_WRAP(tx.Begin(), "begin transaction");
    VESKO_RETURN_IF_ERROR_WRAP(deleteVectors(db, docKey), "delete embeddings");
    VESKO_RETURN_IF_ERROR_WRAP(deleteMeta(db, docKey), "delete chunk_meta");
    return tx.Commit();
  }

  // Rebuilds the vector table with the configured size, which is how a changed size takes effect
  // here; Init() only warns about the difference. The chunk texts go in the same transaction,
  // since without their vectors no search could find them.
  Status Clear() override {
    std::lock_guard lock(mu_);
    VESKO_ASSIGN_OR_RETURN(sqlite3 * db, conn());
    sqvTransaction tx(db);
    VESKO_RETURN_IF_ERROR_WRAP(tx.Begin(), "begin vector store rebuild");
    VESKO_RETURN_IF_ERROR_WRAP(sqvExec(db, "DROP TABLE IF EXISTS embeddings"), "drop embeddings table");
    VESKO_RETURN_IF_ERROR(createEmbeddingsTable(db, dimensions_));
    VESKO_RETURN_IF_ERROR_WRAP(sqvExec(db, "DELETE FROM chunk_meta"), "clear chunk_meta");
    VESKO_RETURN_IF_ERROR_WRAP(tx.Commit(), "commit vector store rebuild");
    return Ok();
  }

  // closed_ is set first, so conn() does not open the file again even if closing fails. In that
  // case db_ is kept, and another Close(), such as the one from the destructor, tries again.
  // Closing a store that was never opened succeeds.
  Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (db_ == nullptr) return Ok();
    const int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) return Fail(Error(sqlite3_errstr(rc)));
    db_ = nullptr;
    return Ok();
  }

  Result<std::vector<SearchResult>> Search(std::span<const float> query, std::int64_t limit, double threshold,
                                           std::uint64_t userID) override {
    // Encoded once, outside the lock, and used for each query that searchFlow() makes. The lock is
    // taken per query in searchUser(), so a write may run between two of them.
    const std::string blob = internal::float32ToBlob(query);
    return internal::searchFlow(limit, userID, [&](std::uint64_t user, std::int64_t candidates) {
      return searchUser(blob, candidates, threshold, user);
    });
  }

 private:
  // The connection, opened on first use with the extension loaded.
  Result<sqlite3*> conn() {
    if (closed_) return Fail("vector database is closed");
    if (db_ != nullptr) return db_;
    sqlite3* db = nullptr;
    // NOMUTEX turns off SQLite's own locking of the connection, which makes mu_ the only thing
    // keeping two threads from using it at once.
    const int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
      Error err = Error::Wrap("open vector database", db != nullptr ? sqvError(db) : Error(sqlite3_errstr(rc)));
      // SQLite usually hands back a handle even when opening fails, and it must still be closed;
      // closing null does nothing. The message is read from the handle first.
      sqlite3_close(db);
      return Fail(std::move(err));
    }
    // Waits up to 5,000 ms for a lock held by another connection before a statement fails as busy.
    sqlite3_busy_timeout(db, 5000);
    if (auto st = loadExtension(db); !st) {
      sqlite3_close(db);
      return Fail(std::move(st).error());
    }
    db_ = db;
    return db_;
  }

  // Loads sqlite-vec into `db` from the first of the libraries that loads
  // (and from that one alone afterwards); the failure names every path
  // tried and why it did not load.
  Status loadExtension(sqlite3* db) {
    std::string tried;
    for (std::size_t i = 0; i < libraries_.size(); ++i) {
      const std::string& library = libraries_[i];
      std::error_code ec;
      // The overload with an error code does not throw: a path that cannot be checked counts as
      // not found and the next one is tried.
      if (!std::filesystem::exists(library, ec)) {
        tried += fmt::format("{}{} (not found)", tried.empty() ? "" : ", ", library);
        continue;
      }
      // Extension loading is switched on for the C call only (the SQL
      // function load_extension stays off) and off again at once.
      char* msg = nullptr;
      int enabled = 0;
      sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, &enabled);
      const int rc = sqlite3_load_extension(db, library.c_str(), "sqlite3_vec_init", &msg);
      sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, &enabled);
      if (rc == SQLITE_OK) {
        // Moves the library that loaded to the front, where Init() reads its path for the log. If
        // the third of three loads, i is 2, the first two are erased and one entry remains.
        if (i > 0) libraries_.erase(libraries_.begin(), libraries_.begin() + static_cast<std::ptrdiff_t>(i));
        return Ok();
      }
      tried += fmt::format("{}{} ({})", tried.empty() ? "" : ", ", library, msg != nullptr ? msg : sqlite3_errstr(rc));
      // The message was allocated by SQLite and has to be freed by it, after the text has been
      // copied into `tried`. Freeing null is allowed.
      sqlite3_free(msg);
    }
    return Fail(fmt::format("load vec0.so: tried {}", tried.empty() ? "no path" : tried));
  }

  // There is no IF NOT EXISTS, so callers make sure the table is absent. The size is a parameter
  // because a migration keeps the stored size, while a new table or Clear() uses dimensions_. The
  // partition key lets a search look only at one owner's vectors.
  static Status createEmbeddingsTable(sqlite3* db, std::int64_t dimensions) {
    VESKO_RETURN_IF_ERROR_WRAP(
        sqvExec(db, fmt::format("CREATE VIRTUAL TABLE embeddings USING vec0(user_id INTEGER PARTITION KEY, "
                                "chunk_key TEXT PRIMARY KEY, embedding FLOAT[{}] distance_metric=cosine)",
                                dimensions)),
        "create embeddings table");
    return Ok();
  }

  // Makes sure `embeddings` is a cosine vec0 table; the number of vectors
  // migrated from another distance, if any.
  Result<std::optional<std::int64_t>> initEmbeddingsTable(sqlite3* db) {
    std::optional<std::string> stored;
    {
      // The inner scope finalizes this statement before the table is changed; a read still open on
      // the connection would make DROP TABLE fail as locked.
      auto s = sqvPrepare(db, "SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = 'embeddings'");
      if (!s) return FailWrap("read embeddings table schema", std::move(s).error());
      const int rc = sqlite3_step(s->get());
      if (rc == SQLITE_ROW) {
        stored.emplace(sqvColumnText(s->get(), 0));
      } else if (rc != SQLITE_DONE) {
        return FailWrap("read embeddings table schema", sqvError(db));
      }
    }
    if (!stored) {
      VESKO_RETURN_IF_ERROR(createEmbeddingsTable(db, dimensions_));
      return std::optional<std::int64_t>();
    }
    const std::string normalized = normalizedSchema(*stored);
    if (normalized.find("usingvec0(") == std::string::npos) {
      return Fail("existing embeddings table is not a vec0 virtual table");
    }
    std::string digits;
    if (!RE2::PartialMatch(*stored, storedDimensionsPattern(), &digits)) {
      return Fail("cannot read dimensions from existing embeddings table");
    }
    std::int64_t storedDims = 0;
    // The pattern lets only digits through, so what fails here is a number too large for 64 bits.
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), storedDims);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) {
      return FailWrap("read stored embedding dimensions",
                      Error(fmt::format("invalid number \"{}\"", digits)));
    }
    // Only a warning: the table keeps its stored size until Clear() makes it anew.
    if (storedDims != dimensions_) {
      logging::Warn()
          .Int("stored_dimensions", storedDims)
          .Int("configured_dimensions", dimensions_)
          .Msg("vector store dimensions differ from semantic_search.dimensions. Run `vesko reindex` to rebuild "
               "embeddings");
    }
    if (normalized.find("distance_metric=cosine") != std::string::npos) return std::optional<std::int64_t>();

    // The table measures Euclidean distance: rebuild it for cosine with the
    // vectors it holds.
    VESKO_RETURN_IF_ERROR_WRAP(sqvExec(db,
                                       "CREATE TABLE embeddings_cosine_migration (user_id INTEGER NOT NULL, "
                                       "chunk_key TEXT PRIMARY KEY, embedding BLOB NOT NULL)"),
                               "create embeddings migration table");
    VESKO_RETURN_IF_ERROR_WRAP(sqvExec(db,
                                       "INSERT INTO embeddings_cosine_migration (user_id, chunk_key, embedding) "
                                       "SELECT user_id, chunk_key, embedding FROM embeddings"),
                               "copy embeddings for cosine migration");
    auto copied = sqvCount(db, "SELECT count(*) FROM embeddings_cosine_migration");
    if (!copied) return FailWrap("count embeddings for cosine migration", std::move(copied).error());
    VESKO_RETURN_IF_ERROR_WRAP(sqvExec(db, "DROP TABLE embeddings"), "drop L2 embeddings table");
    // Uses the stored size and not dimensions_, because the copied vectors have that length and a
    // vec0 column refuses vectors of another.
    VESKO_RETURN_IF_ERROR(createEmbeddingsTable(db, storedDims));
    VESKO_RETURN_IF_ERROR_WRAP(sqvExec(db,
                                       "INSERT INTO embeddings (user_id, chunk_key, embedding) "
                                       "SELECT user_id, chunk_key, embedding FROM embeddings_cosine_migration"),
                               "restore embeddings after cosine migration");
    auto restored = sqvCount(db, "SELECT count(*) FROM embeddings");
    if (!restored) return FailWrap("count restored embeddings after cosine migration", std::move(restored).error());
    // Returning an error here makes Init() roll back, so the old table and its vectors come back
    // if any were lost on the way.
    if (*restored != *copied) {
      return Fail(fmt::format("restore embeddings after cosine migration: copied {} vectors but restored {}", *copied,
                              *restored));
    }
    VESKO_RETURN_IF_ERROR_WRAP(sqvExec(db, "DROP TABLE embeddings_cosine_migration"),
                               "drop embeddings migration table");
    return std::optional<std::int64_t>(*copied);
  }

  // Has to run before deleteMeta(): `embeddings` has no doc_id, so the keys are looked up in
  // `chunk_meta`. In the other order the subquery would find nothing and the vectors would stay.
  static Status deleteVectors(sqlite3* db, std::string_view docKey) {
    VESKO_ASSIGN_OR_RETURN(auto s, sqvPrepare(db,
                                              "DELETE FROM embeddings WHERE chunk_key IN "
                                              "(SELECT chunk_key FROM chunk_meta WHERE doc_id = ?)"));
    VESKO_RETURN_IF_ERROR(sqvBindText(db, s.get(), 1, docKey));
    return sqvRun(db, s.get());
  }

  static Status deleteMeta(sqlite3* db, std::string_view docKey) {
    VESKO_ASSIGN_OR_RETURN(auto s, sqvPrepare(db, "DELETE FROM chunk_meta WHERE doc_id = ?"));
    VESKO_RETURN_IF_ERROR(sqvBindText(db, s.get(), 1, docKey));
    return sqvRun(db, s.get());
  }

  // Returns at most `candidates` results, nearest first. The threshold is applied after the
  // nearest rows are chosen, so fewer may come back, or none.
  Result<std::vector<SearchResult>> searchUser(const std::string& blob, std::int64_t candidates, double threshold,
                                               std::uint64_t user) {
    std::lock_guard lock(mu_);
    const auto wrap = [user](Error e) { return Error::Wrap(fmt::format("vector search for user {}", user), e); };
    auto db = conn();
    if (!db) return Fail(wrap(std::move(db).error()));
    // The nearest-neighbour query is materialized on its own, so the join does not become part of
    // the vec0 lookup, which needs its MATCH and k conditions. The LEFT JOIN keeps a vector that
    // has no `chunk_meta` row and gives it an empty document, index 0 and empty text.
    auto s = sqvPrepare(*db,
                        "WITH knn AS MATERIALIZED (SELECT chunk_key, distance FROM embeddings "
                        "WHERE embedding MATCH ? AND k = ? AND user_id = ?) "
                        "SELECT knn.chunk_key, knn.distance, COALESCE(m.doc_id, ''), COALESCE(m.chunk_idx, 0), "
                        "COALESCE(m.chunk_text, '') FROM knn LEFT JOIN chunk_meta m ON m.chunk_key = knn.chunk_key "
                        "ORDER BY knn.distance");
    if (!s) return Fail(wrap(std::move(s).error()));
    auto bound = [&]() -> Status {
      VESKO_RETURN_IF_ERROR(sqvBindBlob(*db, s->get(), 1, blob));
      VESKO_RETURN_IF_ERROR(sqvBindInt(*db, s->get(), 2, candidates));
      return sqvBindInt(*db, s->get(), 3, static_cast<std::int64_t>(user));
    }();
    if (!bound) return Fail(wrap(std::move(bound).error()));
    std::vector<SearchResult> out;
    bool first = true;
    for (;;) {
      const int rc = sqlite3_step(s->get());
      if (rc == SQLITE_DONE) break;
      // The query itself fails at its first step; later failures are met
      // while walking the rows.
      if (rc != SQLITE_ROW) return Fail(first ? wrap(sqvError(*db)) : sqvError(*db));
      first = false;
      // SQLite would read a NULL distance as 0.0, which would turn into a perfect similarity of 1,
      // so it is refused instead.
      if (sqlite3_column_type(s->get(), 1) == SQLITE_NULL) return Fail("scan vector result: distance is NULL");
      SearchResult r;
      // With a threshold of 0.7, a distance of 0.25 gives 0.75 and is kept, while 0.4 gives 0.6
      // and is skipped. A similarity equal to the threshold is kept.
      r.Similarity = 1 - sqlite3_column_double(s->get(), 1);
      if (r.Similarity < threshold) continue;
      r.DocID = sqvColumnText(s->get(), 2);
      r.ChunkIdx = sqlite3_column_int64(s->get(), 3);
      r.ChunkText = sqvColumnText(s->get(), 4);
      out.push_back(std::move(r));
    }
    return out;
  }

  const std::string path_;
  // loadExtension() shortens this list once one of them loads.
  std::vector<std::string> libraries_;  // where sqlite-vec is looked for, in order
  const std::int64_t dimensions_;
  std::mutex mu_;  // the one connection: every operation holds it
  // Null until conn() first succeeds, and again after a successful Close().
  sqlite3* db_ = nullptr;
  bool closed_ = false;
};

}  // namespace

namespace internal {

// Neither opens the file nor looks for the libraries, so a bad path shows up at Init() and not
// here.
std::unique_ptr<VectorStore> newSQLite(std::string path, std::vector<std::string> libraries,
                                       std::int64_t dimensions) {
  return std::make_unique<sqliteVectorStore>(std::move(path), std::move(libraries), dimensions);
}

// For a single known library path; the list then has one entry and there is nothing to fall back
// on.
std::unique_ptr<VectorStore> newSQLite(std::string path, std::string library, std::int64_t dimensions) {
  return newSQLite(std::move(path), std::vector<std::string>{std::move(library)}, dimensions);
}

}  // namespace internal

}  // namespace vesko::server::vectorstore
