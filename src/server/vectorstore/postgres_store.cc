// The PostgreSQL vector store: one table `embeddings` of the relational
// PostgreSQL database with the vector extension's `vector` column, searched
// by cosine distance through an HNSW index. The store keeps a connection
// pool of its own.
#include <charconv>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "logging/log.h"
#include "platform/sql/sql.h"
#include "server/vectorstore/vectorstore.h"

namespace vesko::server::vectorstore {

namespace {

namespace sql = ::vesko::platform::sql;

// PostgreSQL takes at most 65,535 parameters per statement: inserts go in
// groups of this many rows (6 parameters each).
constexpr std::size_t kPgRowsPerInsert = 1000;

// Each operation takes its own reference to the pool through handle(), so calls can overlap and
// Close() does not take the pool away from one that has started. Init() has to come first on a new
// database, because it makes the extension, table and indexes that the other SQL relies on. Reads
// are limited to one owner per query, while writes and deletes go by document key.
class pgVectorStore final : public VectorStore {
 public:
  pgVectorStore(std::shared_ptr<sql::Database> db, std::int64_t dimensions)
      : db_(std::move(db)), dimensions_(dimensions) {}

  // The extension comes before the schema because the `vector` column type and the hnsw index
  // method exist only once it is enabled. The statements use IF NOT EXISTS, so Init() can run
  // again on a prepared database; an existing table then keeps the vector size it was made with,
  // even if dimensions_ now differs.
  Status Init() override {
    VESKO_ASSIGN_OR_RETURN(auto db, handle());
    VESKO_RETURN_IF_ERROR_WRAP(db->Exec("CREATE EXTENSION IF NOT EXISTS vector"), "create pgvector extension");
    logging::Info().Msg("pgvector extension enabled");
    return createSchema(*db);
  }

  // Replaces a document's rows as a whole. Deleting first keeps a shorter new set from leaving
  // surplus chunks behind, and sharing one transaction means other connections see the old set or
  // the new one, not a mixture. An empty list returns before the delete, so rows already stored
  // stay.
  Status PutChunks(std::string_view docKey, std::uint64_t userID, const std::vector<Chunk>& chunks) override {
    if (chunks.empty()) return Ok();
    VESKO_ASSIGN_OR_RETURN(auto db, handle());
    auto tx = db->Begin();
    if (!tx) return FailWrap("begin transaction", std::move(tx).error());
    VESKO_RETURN_IF_ERROR_WRAP(tx->Exec("DELETE FROM embeddings WHERE doc_id = $1", {docKey}),
                               "delete old embeddings");
    const auto user = static_cast<std::int64_t>(userID);
    // With 2,500 chunks the groups start at 0, 1000 and 2000 and hold 1000, 1000 and 500 rows; a
    // full group binds 6,000 parameters. n is at least 1 here, which pgInsertStatement() needs to
    // give valid SQL.
    for (std::size_t start = 0; start < chunks.size(); start += kPgRowsPerInsert) {
      const std::size_t n = std::min(kPgRowsPerInsert, chunks.size() - start);
      sql::Params params;
      params.reserve(n * 6);
      for (std::size_t i = start; i < start + n; ++i) {
        const Chunk& c = chunks[i];
        // These six values must stay in the column order of pgInsertStatement(), since they are
        // matched by position alone.
        params.emplace_back(chunkKey(docKey, c.Index));
        params.emplace_back(docKey);
        params.emplace_back(c.Index);
        params.emplace_back(user);
        params.emplace_back(c.Text);
        params.emplace_back(internal::pgVectorLiteral(c.Embedding));
      }
      VESKO_RETURN_IF_ERROR_WRAP(tx->Exec(internal::pgInsertStatement(n), params), "insert embedding chunks");
    }
    VESKO_RETURN_IF_ERROR_WRAP(tx->Commit(), "commit chunks");
    return Ok();
  }

  Status Delete(std::string_view docKey) override {
    VESKO_ASSIGN_OR_RETURN(auto db, handle());
    VESKO_RETURN_IF_ERROR_WRAP(db->Exec("DELETE FROM embeddings WHERE doc_id = $1", {docKey}), "delete embeddings");
    return Ok();
  }

  // The table is made anew with the configured size, so that a changed
  // `semantic_search.dimensions` takes effect with the next reindex.
  Status Clear() override {
    VESKO_ASSIGN_OR_RETURN(auto db, handle());
    return db->Transaction([&](sql::Tx& tx) -> Status {
      VESKO_RETURN_IF_ERROR_WRAP(tx.Exec("DROP TABLE IF EXISTS embeddings"), "clear embeddings");
      // Dropping the table also dropped its indexes, so the whole schema is made again, on the
      // same transaction.
      return createSchema(tx);
    });
  }

  Status Close() override {
    // Gives up only the store's reference: an operation that already has the pool from handle()
    // keeps it alive until it ends. Later operations fail in handle(), and a second Close()
    // changes nothing.
    std::lock_guard lock(mu_);
    db_.reset();
    return Ok();
  }

  Result<std::vector<SearchResult>> Search(std::span<const float> query, std::int64_t limit, double threshold,
                                           std::uint64_t userID) override {
    VESKO_ASSIGN_OR_RETURN(auto db, handle());
    const std::string literal = internal::pgVectorLiteral(query);
    const std::string min = fmt::format("{}", threshold);
    return internal::searchFlow(limit, userID,
                                [&](std::uint64_t user, std::int64_t candidates) -> Result<std::vector<SearchResult>> {
                                  std::vector<SearchResult> out;
                                  // Similarity is 1 minus cosine distance, so a distance of 0.2
                                  // gives 0.8 and passes a threshold of 0.75. The ORDER BY keeps
                                  // the bare distance operator, the form an HNSW index can serve;
                                  // sorting by the computed similarity would not use it.
                                  auto rows = db->QueryAll(
                                      "SELECT doc_id, chunk_idx, chunk_text, "
                                      "1 - (embedding <=> $1::vector) AS similarity FROM embeddings "
                                      "WHERE 1 - (embedding <=> $1::vector) >= $2::float8 AND user_id = $4 "
                                      "ORDER BY embedding <=> $1::vector LIMIT $3",
                                      {literal, min, candidates, static_cast<std::int64_t>(user)});
                                  if (!rows) {
                                    return Fail(Error::Wrap(fmt::format("vector search for user {}", user),
                                                            std::move(rows).error()));
                                  }
                                  out.reserve(rows->size());
                                  for (const auto& row : *rows) {
                                    SearchResult r;
                                    r.DocID = row.Text(0);
                                    r.ChunkIdx = row.Int(1);
                                    r.ChunkText = row.Text(2);
                                    const std::string_view sim = row.Text(3);
                                    // The whole text has to be a number: for "0.8x" parsing stops
                                    // at the x, p falls short of the end and the search fails
                                    // instead of using 0.8.
                                    auto [p, ec] = std::from_chars(sim.data(), sim.data() + sim.size(), r.Similarity);
                                    if (ec != std::errc() || p != sim.data() + sim.size()) {
                                      return Fail(fmt::format("scan vector result: invalid similarity \"{}\"", sim));
                                    }
                                    out.push_back(std::move(r));
                                  }
                                  return out;
                                });
  }

 private:
  // Returns a copy of the shared pointer, so the lock covers only that copy and not the query that
  // follows.
  Result<std::shared_ptr<sql::Database>> handle() {
    std::lock_guard lock(mu_);
    if (!db_) return Fail("vector database is closed");
    return db_;
  }

  // Takes an Executor so that Init() can pass the database and Clear() its open transaction. The
  // size is formatted into the text because a column type cannot take a bound parameter.
  Status createSchema(sql::Executor& ex) {
    VESKO_RETURN_IF_ERROR_WRAP(ex.Exec(fmt::format("CREATE TABLE IF NOT EXISTS embeddings ("
                                                   "chunk_key TEXT PRIMARY KEY, "
                                                   "doc_id TEXT NOT NULL, "
                                                   "chunk_idx INTEGER NOT NULL DEFAULT 0, "
                                                   "user_id INTEGER NOT NULL DEFAULT 0, "
                                                   "chunk_text TEXT NOT NULL DEFAULT '', "
                                                   "embedding vector({}))",
                                                   dimensions_)),
                               "create embeddings table");
    VESKO_RETURN_IF_ERROR_WRAP(ex.Exec("CREATE INDEX IF NOT EXISTS embeddings_hnsw_idx ON embeddings "
                                       "USING hnsw (embedding vector_cosine_ops)"),
                               "create HNSW index");
    VESKO_RETURN_IF_ERROR_WRAP(ex.Exec("CREATE INDEX IF NOT EXISTS embeddings_user_idx ON embeddings (user_id)"),
                               "create user_id index");
    VESKO_RETURN_IF_ERROR_WRAP(ex.Exec("CREATE INDEX IF NOT EXISTS embeddings_doc_idx ON embeddings (doc_id)"),
                               "create doc_id index");
    return Ok();
  }

  std::mutex mu_;  // guards db_ (not the pool, which is safe to share)
  // Null once Close() has run.
  std::shared_ptr<sql::Database> db_;
  // Used only when the table is created; 768 gives the column type vector(768).
  const std::int64_t dimensions_;
};

}  // namespace

namespace internal {

// Numbers the placeholders through the whole statement: for two rows, k = 0 gives $1 to $6 and k =
// 1 gives $7 to $12. A count of 0 would end the text at VALUES, so callers pass at least 1.
std::string pgInsertStatement(std::size_t count) {
  std::string out = "INSERT INTO embeddings(chunk_key, doc_id, chunk_idx, user_id, chunk_text, embedding) VALUES ";
  out.reserve(out.size() + count * 48);
  for (std::size_t k = 0; k < count; ++k) {
    if (k > 0) out += ", ";
    const std::size_t b = 6 * k;
    // The vector travels as text and is read as a vector by the cast.
    fmt::format_to(std::back_inserter(out), "(${}, ${}, ${}, ${}, ${}, ${}::vector)", b + 1, b + 2, b + 3, b + 4,
                   b + 5, b + 6);
  }
  return out;
}

// Opens the pool but makes no table; that is left to Init().
Result<std::unique_ptr<VectorStore>> newPostgres(const std::string& conninfo, std::int64_t dimensions) {
  sql::OpenOptions options;
  options.dialect = sql::Dialect::kPostgres;
  options.target = conninfo;
  auto db = sql::Database::Open(std::move(options));
  if (!db) return FailWrap("open postgres for vectors", std::move(db).error());
  return std::unique_ptr<VectorStore>(std::make_unique<pgVectorStore>(*std::move(db), dimensions));
}

}  // namespace internal

}  // namespace vesko::server::vectorstore
