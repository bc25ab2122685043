// The vector store: for every embedded document the vectors of its chunks
// with the chunk texts, and the nearest chunks to a query vector for one
// user. Two stores implement it: a separate SQLite file beside the
// relational database, using the sqlite-vec extension's vec0 virtual table,
// and a table of the PostgreSQL database when that is the relational store.
//
// Callers rely on: PutChunks replacing every earlier vector of the document
// key; Delete removing them all; Search returning only vectors of the given
// user and public ones (user 0); Clear leaving an empty store ready for new
// vectors of the configured dimensions. A store may be used from any number
// of threads at once.
#ifndef VESKO_SERVER_VECTORSTORE_VECTORSTORE_H_
#define VESKO_SERVER_VECTORSTORE_VECTORSTORE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/vectorstore/embedder.h"

namespace vesko::config {
struct Config;
}  // namespace vesko::config

namespace vesko::server::vectorstore {

// One chunk near a query. (Named apart from vesko::Result, which this
// namespace uses throughout.)
struct SearchResult {
  std::string DocID;  // the document key
  std::int64_t ChunkIdx = 0;
  std::string ChunkText;
  double Similarity = 0;  // 1 minus the cosine distance
  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

class VectorStore {
 public:
  virtual ~VectorStore() = default;
  virtual Status Clear() = 0;
  virtual Status Close() = 0;
  virtual Status Delete(std::string_view docKey) = 0;
  virtual Status Init() = 0;
  virtual Status PutChunks(std::string_view docKey, std::uint64_t userID, const std::vector<Chunk>& chunks) = 0;
  // At most `limit` documents with at most 2 chunks each, best first, of the
  // user's and the public vectors whose similarity reaches `threshold`.
  virtual Result<std::vector<SearchResult>> Search(std::span<const float> query, std::int64_t limit,
                                                   double threshold, std::uint64_t userID) = 0;
};

// The store for a configuration: the PostgreSQL store when the database
// connection is PostgreSQL, otherwise the SQLite store ("vectors.sqlite3" in
// the directory of the SQLite database). Nothing is created before Init.
Result<std::unique_ptr<VectorStore>> New(const config::Config& cfg);

// The path of the sqlite-vec loadable library that the build put in the
// source tree (the last place the SQLite store looks).
std::string DefaultSQLiteVecLibrary();

// Where the SQLite store looks for the sqlite-vec library "vec0.so", in
// order: beside the running program (the build puts a copy there), the
// standard library directories, then DefaultSQLiteVecLibrary(). The first
// one that loads is used.
std::vector<std::string> SQLiteVecLibraryPaths();

// The document key, "#" and the chunk index: one vector in either store.
std::string chunkKey(std::string_view docKey, std::int64_t index);

// The steps shared by both stores, exposed for tests.
namespace internal {

// 4 times a positive limit; any other limit unchanged.
std::int64_t searchCandidateLimit(std::int64_t limit);

// Lists merged per (document, chunk), the higher similarity kept, best
// first; one non-empty list stays in its own order. A positive limit cuts.
std::vector<SearchResult> mergeSearchResults(std::int64_t limit, std::vector<std::vector<SearchResult>> lists);

// At most `limit` documents and `perDocument` chunks of each, in input
// order.
std::vector<SearchResult> diversifySearchResults(std::vector<SearchResult> results, std::int64_t limit,
                                                 std::int64_t perDocument);

// The search flow of both stores over a per-user search.
using UserSearchFn = std::function<Result<std::vector<SearchResult>>(std::uint64_t user, std::int64_t candidates)>;
Result<std::vector<SearchResult>> searchFlow(std::int64_t limit, std::uint64_t userID, const UserSearchFn& searchUser);

// The query vector as a BLOB: 4 bytes per value, IEEE 754 single precision,
// little-endian.
std::string float32ToBlob(std::span<const float> v);

// "[0.5,-0.25]": each value in the shortest form that reads back as the
// same 32-bit float.
std::string pgVectorLiteral(std::span<const float> v);

// The insert of `count` chunks with parameters $1 to $6*count.
std::string pgInsertStatement(std::size_t count);

// The SQLite store on the file `path` loading the first of the sqlite-vec
// `libraries` that loads.
std::unique_ptr<VectorStore> newSQLite(std::string path, std::vector<std::string> libraries,
                                       std::int64_t dimensions);
std::unique_ptr<VectorStore> newSQLite(std::string path, std::string library, std::int64_t dimensions);
// The PostgreSQL store on `conninfo`.
Result<std::unique_ptr<VectorStore>> newPostgres(const std::string& conninfo, std::int64_t dimensions);

}  // namespace internal

}  // namespace vesko::server::vectorstore

#endif  // VESKO_SERVER_VECTORSTORE_VECTORSTORE_H_
