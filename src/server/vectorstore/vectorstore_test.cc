/*
 * Tests the shared search steps on plain values first, and then each store on a real database. The
 * SQLite tests work on a vector file in a temporary directory and look into it through a second
 * connection, so they check what is stored and not just what the store reports. The PostgreSQL
 * tests do the same through their own connection, and are skipped where the vector extension can't
 * be created. CheckSearch runs the same search cases on both stores. Log messages are checked by
 * sending the process log to a file for a while.
 */
#include "server/vectorstore/vectorstore.h"

#include <sqlite3.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/testing/temp_dir.h"
#include "logging/log.h"
#include "logging/manager.h"
#include "platform/sql/sql.h"
#include "platform/sql/testing/pg_server.h"

namespace vesko::server::vectorstore {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// --- the steps both stores share ---

SearchResult vsHit(std::string doc, std::int64_t idx, double sim) { return SearchResult{std::move(doc), idx, "", sim}; }

TEST(VectorStoreSteps, ChunkKeyAndCandidates) {
  EXPECT_EQ(chunkKey("7:https://a/", 3), "7:https://a/#3");
  EXPECT_EQ(internal::searchCandidateLimit(5), 20);
  EXPECT_EQ(internal::searchCandidateLimit(0), 0);
  EXPECT_EQ(internal::searchCandidateLimit(-1), -1);
}

TEST(VectorStoreSteps, MergeKeepsHigherSimilarityOnce) {
  // Chunk 0 of "a" is in both lists: 0.7 takes the place of 0.5, and the sort then puts "b" with
  // 0.9 in front.
  auto merged = internal::mergeSearchResults(0, {{vsHit("a", 0, 0.5), vsHit("b", 1, 0.9)}, {vsHit("a", 0, 0.7), vsHit("c", 0, 0.6)}});
  EXPECT_THAT(merged, ElementsAre(vsHit("b", 1, 0.9), vsHit("a", 0, 0.7), vsHit("c", 0, 0.6)));
  // One list stays in its own order, cut to the limit.
  EXPECT_THAT(internal::mergeSearchResults(1, {{}, {vsHit("x", 0, 0.1), vsHit("y", 0, 0.9)}}), ElementsAre(vsHit("x", 0, 0.1)));
  EXPECT_THAT(internal::mergeSearchResults(0, {{}, {}}), IsEmpty());
  // A lower similarity never replaces a kept one.
  EXPECT_THAT(internal::mergeSearchResults(2, {{vsHit("a", 0, 0.8)}, {vsHit("a", 0, 0.2), vsHit("b", 0, 0.1)}}),
              ElementsAre(vsHit("a", 0, 0.8), vsHit("b", 0, 0.1)));
}

TEST(VectorStoreSteps, DiversifyLimitsDocumentsAndChunks) {
  std::vector<SearchResult> in = {vsHit("a", 0, 0.9), vsHit("a", 1, 0.8), vsHit("a", 2, 0.7), vsHit("b", 0, 0.6),
                                  vsHit("c", 0, 0.5), vsHit("b", 1, 0.4)};
  // With two documents of two chunks, the third chunk of "a" is dropped and "c" finds no place
  // left. The last hit still gets in because "b" was admitted before "c" came.
  EXPECT_THAT(internal::diversifySearchResults(in, 2, 2),
              ElementsAre(vsHit("a", 0, 0.9), vsHit("a", 1, 0.8), vsHit("b", 0, 0.6), vsHit("b", 1, 0.4)));
  EXPECT_THAT(internal::diversifySearchResults(in, 0, 2), IsEmpty());
  EXPECT_THAT(internal::diversifySearchResults(in, 3, 0), IsEmpty());
}

TEST(VectorStoreSteps, Encodings) {
  const std::vector<float> v = {1.0f, -2.5f};
  // The length is given because the bytes contain zeros, and a string made from the bare literal
  // would end at the first one. Low bytes come first: -2.5f is 0xc0200000.
  EXPECT_EQ(internal::float32ToBlob(v), std::string("\x00\x00\x80\x3f\x00\x00\x20\xc0", 8));
  EXPECT_EQ(internal::pgVectorLiteral(std::vector<float>{0.5f, -0.25f}), "[0.5,-0.25]");
  // Large and small values take an exponent of at least two digits, and 0.1f must not show the
  // digits it would have as a double.
  EXPECT_EQ(internal::pgVectorLiteral(std::vector<float>{1e-05f, 1234567.0f, 0.1f}), "[1e-05,1.234567e+06,0.1]");
  EXPECT_EQ(internal::pgVectorLiteral({}), "[]");
  // Parameter numbers run on from row to row, six for each, so the third row starts at $13.
  const std::string three = internal::pgInsertStatement(3);
  EXPECT_EQ(three,
            "INSERT INTO embeddings(chunk_key, doc_id, chunk_idx, user_id, chunk_text, embedding) VALUES "
            "($1, $2, $3, $4, $5, $6::vector), ($7, $8, $9, $10, $11, $12::vector), "
            "($13, $14, $15, $16, $17, $18::vector)");
}

// --- the stores on real databases ---

// Sends the process log, as JSON lines, to a file while it lives.
class StoreLogCapture {
 public:
  StoreLogCapture() : path_(dir_.path() / "log.jsonl") {
    auto change = logging::DefaultManager().Prepare({"debug", "json", path_.string()});
    // Expectations are used here because the fatal assertions of GoogleTest return from the
    // function, which a constructor doesn't allow. The check below keeps a failed change from
    // being used.
    EXPECT_TRUE(change.has_value());
    if (change) {
      EXPECT_TRUE(change->Apply().has_value());
    }
  }
  // The manager is closed in the body, before dir_ and the log file in it are destroyed with the
  // members. The level goes back to info so that the debug level doesn't reach later tests.
  ~StoreLogCapture() {
    (void)logging::DefaultManager().Close();
    logging::SetGlobalLevel(logging::Level::kInfo);
  }
  // A log that can't be read gives an empty string, which then fails the substring checks of the
  // caller.
  std::string Text() const {
    auto t = ReadFile(path_);
    return t ? *t : std::string();
  }

 private:
  // Declared before path_, whose initial value is taken from it.
  vesko::testing::TempDir dir_;
  std::filesystem::path path_;
};

// A unit vector of `dims` values pointing mostly along axis `axis`, turned
// by `angle` radians towards axis+1.
std::vector<float> Axis(int dims, int axis, double angle = 0) {
  std::vector<float> v(static_cast<std::size_t>(dims), 0.0f);
  // Cosine and sine on two axes keep the length at 1, so the similarity to the unturned axis is
  // cos(angle); an angle of 0.05 gives about 0.99875. The index wraps, so the last axis turns
  // towards the first.
  v[static_cast<std::size_t>(axis % dims)] = static_cast<float>(std::cos(angle));
  v[static_cast<std::size_t>((axis + 1) % dims)] = static_cast<float>(std::sin(angle));
  return v;
}

// Chunk i is turned by 0.01 * i radians. Chunk 0 lies exactly on the axis and the next ones fall
// away slowly, which gives a known order: about 1, 0.99995 and 0.9998 for the first three.
std::vector<Chunk> Chunks(int n, int dims, int axis = 0) {
  std::vector<Chunk> out;
  for (int i = 0; i < n; ++i) out.push_back(Chunk{i, "chunk " + std::to_string(i), Axis(dims, axis, 0.01 * i)});
  return out;
}

std::vector<std::string> Docs(const std::vector<SearchResult>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.DocID + "#" + std::to_string(r.ChunkIdx));
  return out;
}

// A separate connection to the vector file with the extension loaded, to
// look at (and prepare) what the store keeps.
class RawVectorDB {
 public:
  explicit RawVectorDB(const std::string& path) {
    // Opening creates the database if the file is absent, which lets a test prepare it before the
    // store sees it.
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    // Extension loading is off by default in SQLite. This switch opens it for the C call below and
    // leaves the SQL function load_extension() off.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
    char* msg = nullptr;
    // Without the module this connection couldn't read the embeddings table, which is a vec0
    // virtual table.
    EXPECT_EQ(sqlite3_load_extension(db_, DefaultSQLiteVecLibrary().c_str(), "sqlite3_vec_init", &msg), SQLITE_OK)
        << (msg ? msg : "");
    sqlite3_free(msg);
  }
  ~RawVectorDB() { sqlite3_close(db_); }
  void Exec(const std::string& sql) {
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << sql << ": " << (msg ? msg : "");
    sqlite3_free(msg);
  }
  // Gives the first column of each row, joined with "|". NULL counts as empty text, and no rows
  // give an empty string. If the statement doesn't compile, s stays null, the step reports misuse
  // and the loop ends at once.
  std::string Text(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    std::string out;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    bool first = true;
    while (sqlite3_step(s) == SQLITE_ROW) {
      if (!first) out += "|";
      first = false;
      const auto* t = sqlite3_column_text(s, 0);
      out += t ? reinterpret_cast<const char*>(t) : "";
    }
    // An open statement would make the sqlite3_close of the destructor fail as busy.
    sqlite3_finalize(s);
    return out;
  }
  sqlite3* get() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class SQLiteStoreTest : public ::testing::Test {
 protected:
  // Each call makes a new store on the same file, so opening twice stands for a restart of the
  // program, possibly with other dimensions.
  std::unique_ptr<VectorStore> Open(std::int64_t dims) {
    return internal::newSQLite(path_, DefaultSQLiteVecLibrary(), dims);
  }
  // Must stay before path_, which is built from it.
  vesko::testing::TempDir dir_;
  std::string path_ = (dir_.path() / "vectors.sqlite3").string();
};

TEST_F(SQLiteStoreTest, InitCreatesSchemaOnce) {
  StoreLogCapture log;
  auto store = Open(8);
  ASSERT_TRUE(store->Init()) << store->Init().error().text();
  RawVectorDB raw(path_);
  EXPECT_EQ(raw.Text("PRAGMA user_version"), "1");
  const std::string schema = raw.Text(
      "SELECT type || ':' || name FROM sqlite_schema WHERE name IN ('chunk_meta', 'embeddings', "
      "'idx_chunk_meta_doc') ORDER BY name");
  EXPECT_EQ(schema, "table:chunk_meta|table:embeddings|index:idx_chunk_meta_doc");
  EXPECT_THAT(raw.Text("SELECT sql FROM sqlite_schema WHERE name = 'embeddings'"),
              HasSubstr("embedding FLOAT[8] distance_metric=cosine"));
  // The whole schema text is compared, so a second Init that rebuilt or altered a table definition
  // would show.
  const std::string before = raw.Text("SELECT sql FROM sqlite_schema ORDER BY name");
  auto again = Open(8);
  auto st = again->Init();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(raw.Text("SELECT sql FROM sqlite_schema ORDER BY name"), before);
  EXPECT_THAT(log.Text(), HasSubstr("\"message\":\"sqlite-vec loaded\""));
  // Names the library version exactly, so it has to change together with the sqlite-vec library of
  // the build.
  EXPECT_THAT(log.Text(), HasSubstr("\"version\":\"v0.1.9\""));
}

TEST_F(SQLiteStoreTest, InitRefusals) {
  {
    // The inner scope closes this connection before the store opens the file, and before the file
    // is removed further down.
    RawVectorDB raw(path_);
    raw.Exec("PRAGMA user_version = 2");
  }
  auto st = Open(8)->Init();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "vector database schema version 2 is newer than supported version 1");

  // A new file starts again at user_version 0, so the next refusal can't come from the version
  // check.
  std::filesystem::remove(path_);
  {
    RawVectorDB raw(path_);
    // An ordinary table with the name and the columns of the real one, so only its kind can give
    // it away.
    raw.Exec("CREATE TABLE embeddings (user_id INTEGER, chunk_key TEXT, embedding BLOB)");
  }
  st = Open(8)->Init();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "existing embeddings table is not a vec0 virtual table");
  RawVectorDB raw(path_);
  EXPECT_EQ(raw.Text("PRAGMA user_version"), "0");  // rolled back
}

TEST_F(SQLiteStoreTest, MissingLibraryFailsInitClearly) {
  auto store = internal::newSQLite(path_, (dir_.path() / "no-such-vec0.so").string(), 8);
  auto st = store->Init();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(),
              HasSubstr("sqlite-vec extension not available (is the vec0 shared library installed?): load "));
  EXPECT_THAT(st.error().text(), HasSubstr("no-such-vec0.so"));
}

TEST_F(SQLiteStoreTest, FirstLibraryThatLoadsIsUsedAndAFailureNamesEveryPathTried) {
  // Two different failures: one path doesn't exist, the other is a file that the loader rejects.
  // Both must be passed over to reach the library that works.
  const std::string missing = (dir_.path() / "absent" / "vec0.so").string();
  const std::string broken = dir_.Write("broken/vec0.so", "not a shared object").string();
  {
    StoreLogCapture log;
    auto store = internal::newSQLite(path_, std::vector<std::string>{missing, broken, DefaultSQLiteVecLibrary()}, 8);
    auto st = store->Init();
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_THAT(log.Text(), HasSubstr("\"path\":\"" + DefaultSQLiteVecLibrary() + "\""));
  }
  auto store = internal::newSQLite(path_, std::vector<std::string>{missing, broken}, 8);
  auto st = store->Init();
  ASSERT_FALSE(st);
  // The reason after the broken path comes from the system's loader and varies, so the match stops
  // at the bracket.
  EXPECT_THAT(st.error().text(), HasSubstr("load vec0.so: tried " + missing + " (not found), " + broken + " ("));
}

TEST(SQLiteVecLibraryPaths, ProgramDirectoryFirstBuildTreeLast) {
  const auto paths = SQLiteVecLibraryPaths();
  ASSERT_GE(paths.size(), 3u);
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(paths.front(), (self.parent_path() / "vec0.so").string());
  EXPECT_THAT(paths, ::testing::Contains("/usr/local/lib/vec0.so"));
  EXPECT_THAT(paths, ::testing::Contains("/usr/lib/vec0.so"));
  // This needs a default path that isn't listed earlier. If it were /usr/local/lib/vec0.so, it
  // would be dropped as a duplicate and /usr/lib/vec0.so would be last.
  EXPECT_EQ(paths.back(), DefaultSQLiteVecLibrary());
}

TEST_F(SQLiteStoreTest, DimensionChangeWarnsAndClearRecreates) {
  // Creates the table at 768 before the capture starts, so the log below holds only the messages
  // of the second store.
  ASSERT_TRUE(Open(768)->Init());
  StoreLogCapture log;
  auto store = Open(1024);
  ASSERT_TRUE(store->Init());
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("vector store dimensions differ from semantic_search.dimensions"));
  EXPECT_THAT(text, HasSubstr("\"stored_dimensions\":768"));
  EXPECT_THAT(text, HasSubstr("\"configured_dimensions\":1024"));
  RawVectorDB raw(path_);
  EXPECT_THAT(raw.Text("SELECT sql FROM sqlite_schema WHERE name = 'embeddings'"), HasSubstr("FLOAT[768]"));
  // The table keeps its old size after the warning and still takes vectors of 768 values; only
  // Clear moves it to 1024.
  ASSERT_TRUE(store->PutChunks("old", 0, Chunks(1, 768)));
  ASSERT_TRUE(store->Clear());
  EXPECT_THAT(raw.Text("SELECT sql FROM sqlite_schema WHERE name = 'embeddings'"), HasSubstr("FLOAT[1024]"));
  EXPECT_EQ(raw.Text("SELECT count(*) FROM chunk_meta"), "0");
  EXPECT_TRUE(store->PutChunks("new", 0, Chunks(2, 1024)));
}

TEST_F(SQLiteStoreTest, EuclideanTableIsMigratedToCosine) {
  constexpr int kDims = 4;
  {
    RawVectorDB raw(path_);
    // No distance metric is named, so vec0 uses its default, the Euclidean distance. There is no
    // chunk_meta table either, so Init has to deal with a file that holds embeddings alone.
    raw.Exec("CREATE VIRTUAL TABLE embeddings USING vec0(user_id INTEGER PARTITION KEY, chunk_key TEXT PRIMARY KEY, "
             "embedding FLOAT[4])");
    // One transaction for all rows saves a commit for each of the 1000 inserts.
    raw.Exec("BEGIN");
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw.get(), "INSERT INTO embeddings(user_id, chunk_key, embedding) VALUES (?, ?, ?)",
                                 -1, &s, nullptr),
              SQLITE_OK);
    for (int i = 0; i < 1000; ++i) {
      const std::string key = "doc" + std::to_string(i) + "#0";
      const std::string blob = internal::float32ToBlob(Axis(kDims, i % kDims, 0.001 * i));
      // The rows are spread over users 0, 1 and 2, so the migration has to carry over several
      // partitions.
      sqlite3_bind_int64(s, 1, i % 3);
      // SQLITE_TRANSIENT makes SQLite copy the bytes. The key and the blob live for one turn of
      // the loop, while the statement keeps its bindings after it.
      sqlite3_bind_text(s, 2, key.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(s, 3, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(s), SQLITE_DONE) << sqlite3_errmsg(raw.get());
      // A statement that has been stepped must be reset before it takes new values.
      sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    raw.Exec("COMMIT");
  }
  StoreLogCapture log;
  auto store = Open(kDims);
  auto st = store->Init();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_THAT(log.Text(), HasSubstr("migrated SQLite vector store to cosine distance"));
  EXPECT_THAT(log.Text(), HasSubstr("\"vectors\":1000"));
  RawVectorDB raw(path_);
  EXPECT_THAT(raw.Text("SELECT sql FROM sqlite_schema WHERE name = 'embeddings'"),
              HasSubstr("distance_metric=cosine"));
  EXPECT_EQ(raw.Text("SELECT count(*) FROM embeddings"), "1000");
  // No table of this name may be left behind when Init is done.
  EXPECT_EQ(raw.Text("SELECT count(*) FROM sqlite_schema WHERE name = 'embeddings_cosine_migration'"), "0");
}

TEST_F(SQLiteStoreTest, PutChunksReplacesAndDeleteRemoves) {
  auto store = Open(4);
  ASSERT_TRUE(store->Init());
  ASSERT_TRUE(store->PutChunks("7:https://a/", 7, Chunks(5, 4)));
  // Writing three chunks over five must also remove #3 and #4. Both tables are checked below,
  // since a key left in just one of them would put them out of step.
  ASSERT_TRUE(store->PutChunks("7:https://a/", 7, Chunks(3, 4)));
  ASSERT_TRUE(store->PutChunks("https://b/", 0, Chunks(2, 4)));
  RawVectorDB raw(path_);
  EXPECT_EQ(raw.Text("SELECT chunk_key FROM chunk_meta WHERE doc_id = '7:https://a/' ORDER BY chunk_key"),
            "7:https://a/#0|7:https://a/#1|7:https://a/#2");
  EXPECT_EQ(raw.Text("SELECT chunk_key FROM embeddings WHERE chunk_key LIKE '7:%' ORDER BY chunk_key"),
            "7:https://a/#0|7:https://a/#1|7:https://a/#2");
  ASSERT_TRUE(store->Delete("7:https://a/"));
  // Only the two chunks of the other document are left, so Delete kept to its own key.
  EXPECT_EQ(raw.Text("SELECT count(*) FROM chunk_meta"), "2");
  EXPECT_EQ(raw.Text("SELECT count(*) FROM embeddings"), "2");
  // A vector of the wrong size fails the write and keeps what was there.
  auto st = store->PutChunks("https://b/", 0, Chunks(1, 5));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("insert embedding: "));
  EXPECT_EQ(raw.Text("SELECT count(*) FROM embeddings"), "2");
}

// The search cases, run on any store that has been initialised with 4
// dimensions.
void CheckSearch(VectorStore& store) {
  // User 7: 6 documents of 3 chunks near axis 0; user 8: one document right
  // on the query; public: 2 documents, one near and one far.
  for (int d = 0; d < 6; ++d) {
    // All six documents get the same vectors, so their chunks tie and it's open which five a
    // search returns. The checks below therefore test bounds and not an exact list.
    ASSERT_TRUE(store.PutChunks("7:https://u7/" + std::to_string(d), 7, Chunks(3, 4)));
  }
  // An exact match of another user would rank at the very top, so a leak between users couldn't be
  // hidden by the limit.
  ASSERT_TRUE(store.PutChunks("8:https://u8/", 8, {Chunk{0, "eight", Axis(4, 0)}}));
  ASSERT_TRUE(store.PutChunks("https://pub/near", 0, {Chunk{0, "near", Axis(4, 0, 0.05)}}));
  // Similarity 0.05: cosine of the angle acos(0.05).
  ASSERT_TRUE(store.PutChunks("https://pub/far", 0, {Chunk{0, "far", Axis(4, 0, std::acos(0.05))}}));
  const auto q = Axis(4, 0);

  // With a limit of 5 each search has room for 20 candidates, more than the 18 chunks of user 7,
  // so none is lost before the documents are limited.
  auto res = store.Search(q, 5, 0.1, 7);
  ASSERT_TRUE(res) << res.error().text();
  std::map<std::string, int> per_doc;
  for (const auto& r : *res) {
    EXPECT_FALSE(r.DocID.starts_with("8:")) << r.DocID;
    EXPECT_NE(r.DocID, "https://pub/far");
    EXPECT_GE(r.Similarity, 0.1);
    ++per_doc[r.DocID];
  }
  EXPECT_LE(per_doc.size(), 5u);
  for (const auto& [doc, n] : per_doc) EXPECT_LE(n, 2) << doc;
  ASSERT_FALSE(res->empty());
  EXPECT_EQ(res->front().ChunkText, "chunk 0");
  // The vectors hold 32-bit floats and the distance is computed, so the exact match is compared
  // with a tolerance.
  EXPECT_NEAR(res->front().Similarity, 1.0, 1e-5);

  // User 0 sees the public vectors only; the far one is under the threshold
  // but above a lower one.
  res = store.Search(q, 5, 0.1, 0);
  ASSERT_TRUE(res);
  EXPECT_THAT(Docs(*res), ElementsAre("https://pub/near#0"));
  res = store.Search(q, 5, 0.01, 0);
  ASSERT_TRUE(res);
  EXPECT_THAT(Docs(*res), ElementsAre("https://pub/near#0", "https://pub/far#0"));
  // A limit of zero is an empty answer and not an error.
  res = store.Search(q, 0, 0.1, 7);
  ASSERT_TRUE(res);
  EXPECT_THAT(*res, IsEmpty());
}

TEST_F(SQLiteStoreTest, Search) {
  auto store = Open(4);
  ASSERT_TRUE(store->Init());
  CheckSearch(*store);
}

TEST_F(SQLiteStoreTest, ClosedStoreFails) {
  auto store = Open(4);
  ASSERT_TRUE(store->Init());
  ASSERT_TRUE(store->Close());
  // Closing twice is allowed; only later work on the store fails.
  ASSERT_TRUE(store->Close());
  EXPECT_EQ(store->Delete("x").error().text(), "vector database is closed");
}

// --- PostgreSQL, when the server offers the vector extension ---

class PostgresStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh schema for each test keeps the embeddings tables of the tests apart.
    auto ci = platform::sql::testing::FreshSchemaConnInfo();
    ASSERT_TRUE(ci) << ci.error().text();
    conninfo_ = *ci;
    platform::sql::OpenOptions o;
    o.dialect = platform::sql::Dialect::kPostgres;
    o.target = conninfo_;
    auto db = platform::sql::Database::Open(o);
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
    // A skip in SetUp also keeps the test body from running, so the tests can count on the
    // extension.
    if (auto st = db_->Exec("CREATE EXTENSION IF NOT EXISTS vector"); !st) {
      GTEST_SKIP() << "the PostgreSQL server lacks the vector extension: " << st.error().text();
    }
  }
  std::int64_t Count(const std::string& sql) {
    auto row = db_->QueryRow(sql);
    EXPECT_TRUE(row && *row);
    // A failed query gives -1, which no count can equal, so the caller's comparison fails as well.
    return row && *row ? (*row)->Int(0) : -1;
  }
  std::string conninfo_;
  std::shared_ptr<platform::sql::Database> db_;
};

TEST_F(PostgresStoreTest, InitTwiceReplaceClearAndSearch) {
  auto store = internal::newPostgres(conninfo_, 4);
  ASSERT_TRUE(store) << store.error().text();
  ASSERT_TRUE((*store)->Init());
  auto st = (*store)->Init();
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_TRUE((*store)->PutChunks("7:https://a/", 7, Chunks(5, 4)));
  ASSERT_TRUE((*store)->PutChunks("7:https://a/", 7, Chunks(3, 4)));
  EXPECT_EQ(Count("SELECT count(*) FROM embeddings WHERE doc_id = '7:https://a/'"), 3);
  ASSERT_TRUE((*store)->Delete("7:https://a/"));
  // CheckSearch puts in its own documents and expects no others, so the table has to be empty
  // here.
  EXPECT_EQ(Count("SELECT count(*) FROM embeddings"), 0);
  CheckSearch(**store);

  // Clear after a change of size makes the table anew at the new size.
  auto wider = internal::newPostgres(conninfo_, 6);
  ASSERT_TRUE(wider);
  ASSERT_TRUE((*wider)->Init());
  // Init left the existing table at 4 dimensions, so 6 values are refused until Clear has made it
  // anew.
  ASSERT_FALSE((*wider)->PutChunks("x", 0, Chunks(1, 6)));
  ASSERT_TRUE((*wider)->Clear());
  EXPECT_EQ(Count("SELECT count(*) FROM embeddings"), 0);
  EXPECT_TRUE((*wider)->PutChunks("x", 0, Chunks(1, 6)));
  // Clear has to bring back the indexes along with the table; losing them would slow searches down
  // without failing any.
  EXPECT_EQ(Count("SELECT count(*) FROM pg_indexes WHERE tablename = 'embeddings' AND indexname LIKE 'embeddings_%_idx'"),
            3);
}

TEST_F(PostgresStoreTest, ManyChunksInOneWrite) {
  auto store = internal::newPostgres(conninfo_, 4);
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->Init());
  // At six parameters a row, 12000 chunks need 72000, but the PostgreSQL protocol counts
  // parameters in 16 bits and stops at 65535. One statement holds at most 10922 rows, so the write
  // has to be split.
  auto st = (*store)->PutChunks("big", 0, Chunks(12000, 4));
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(Count("SELECT count(*) FROM embeddings WHERE doc_id = 'big'"), 12000);
}

}  // namespace
}  // namespace vesko::server::vectorstore
