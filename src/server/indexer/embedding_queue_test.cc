/*
 * Tests the embedding queue against a fake embedding service, a SQLite vector file and a job table
 * in SQLite or PostgreSQL. The tests steer timing by holding the service's answers, by moving the
 * store's clock and by starting the queue themselves, then poll the job row and count the stored
 * chunks to see how a job ended. A second fixture lets the indexer open semantic search from its
 * configuration and checks searches end to end. Because the work runs on other threads, results
 * are awaited, and short sleeps serve only to show that nothing more happens.
 */
#include "server/indexer/embedding_queue.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/eventually.h"
#include "base/testing/temp_dir.h"
#include "platform/sql/testing/pg_server.h"
#include "server/indexer/fake_embeddings_test.h"
#include "server/indexer/indexer.h"
#include "server/indexer/multi_batch.h"
#include "server/indexer/search.h"
#include "server/indexer/test_env_test.h"
#include "server/model/db.h"

namespace vesko::server::indexer {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The vector size shared by the fake service and the vector store. The mismatch case sets the
// service to 65 against a store made for 64.
constexpr int kEqDims = 64;

// Polls `done` every 10 ms for up to `limit`.
bool eqWaitFor(const std::function<bool()>& done,
               std::chrono::steady_clock::duration limit = vesko::testing::kEventTimeout) {
  return vesko::testing::Eventually(done, limit);
}

// Counts rows of the vector file's chunk table with a plain connection.
std::int64_t eqChunkCount(const std::string& path, const std::string& key) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails, and that handle must be closed as
    // well.
    sqlite3_close(db);
    return -1;
  }
  // The indexer may be writing to the same file, so a locked database is waited for, up to two
  // seconds, before it counts as a failure.
  sqlite3_busy_timeout(db, 2000);
  sqlite3_stmt* s = nullptr;
  // Stays -1 when the query cannot be prepared or gives no row, so a failure passes neither as "no
  // chunks" nor as "some chunks".
  std::int64_t n = -1;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM chunk_meta WHERE doc_id = ?", -1, &s, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(s, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(s) == SQLITE_ROW) n = sqlite3_column_int64(s, 0);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return n;
}

// A copy of one job row at one moment; the queue's threads may change the row right after it was
// read.
struct eqJobRow {
  bool exists = false;
  std::string status;
  bool dirty = false;
  std::uint64_t attempts = 0;
  TimePoint available_at;
  TimePoint updated_at;
  std::string last_error;
};

eqJobRow eqJob(const std::string& key) {
  eqJobRow out;
  auto db = model::DB();
  if (!db) return out;
  auto row = db->QueryRow(
      "SELECT status, dirty, attempts, available_at, updated_at, last_error FROM embedding_jobs WHERE doc_id = ?",
      {key});
  // No row leaves exists false, which the tests take as the sign that the job is completed or
  // deleted.
  if (!row || !*row) return out;
  const auto& r = **row;
  out.exists = true;
  out.status = r.Text(0);
  out.dirty = r.Bool(1);
  out.attempts = r.Uint(2);
  out.available_at = r.Time(3).value_or(kZeroTime);
  out.updated_at = r.Time(4).value_or(kZeroTime);
  out.last_error = r.Text(5);
  return out;
}

// An indexer whose job table is SQLite or PostgreSQL, with semantic search
// attached by hand: the fake service, a SQLite vector store, and a queue
// started by the test.
class EmbeddingQueueTest : public ::testing::TestWithParam<model::DatabaseKind> {
 protected:
  void SetUp() override {
    model::Settings settings;
    settings.kind = GetParam();
    if (settings.kind == model::DatabaseKind::kSQLite) {
      settings.target = (dir_.path() / "db.sqlite3").string();
    } else {
      auto ci = platform::sql::testing::FreshSchemaConnInfo();
      // Each PostgreSQL test gets a schema of its own, so job rows of one test do not show up in
      // another.
      ASSERT_TRUE(ci) << ci.error().text();
      settings.target = *ci;
    }
    ASSERT_TRUE(model::Init(settings));
    auto ix = Indexer::New(testenv::Config(dir_.path() / "data"));
    ASSERT_TRUE(ix) << ix.error().text();
    ix_ = *std::move(ix);
    // Short, so that jobs which become due without a wake-up, such as retries, are claimed soon.
    ix_->setEmbeddingPollInterval(50ms);
    Attach();
  }
  void TearDown() override {
    // The indexer goes first, as its queue uses the service and the database taken down after it.
    if (ix_) ix_->Close();
    ix_.reset();
    service_.Stop();
    // The test clock refers to this fixture and must be removed before the fixture is destroyed.
    model::SetClockForTesting(nullptr);
    model::ResetDB();
  }

  void Attach() {
    auto embedder = vectorstore::Embedder::New(service_.Settings());
    ASSERT_TRUE(embedder);
    // The store is built with the service's vector size; chunks of another size are refused.
    auto store = vectorstore::internal::newSQLite(vectors_, vectorstore::DefaultSQLiteVecLibrary(), kEqDims);
    ASSERT_TRUE(store->Init());
    ix_->setSemanticSearch(*std::move(embedder), std::move(store), service_.Settings());
  }

  // Freezes the store's clock at now; Advance moves it.
  void FreezeClock() {
    // now_ keeps the moment of the freeze for computing due times, while nowNanos_ is the clock
    // that moves.
    now_ = Now();
    model::SetClockForTesting([this] { return TimePoint(std::chrono::nanoseconds(nowNanos_.load())); });
    nowNanos_ = now_.time_since_epoch().count();
  }
  // Moves the clock but wakes nobody: a job that becomes due this way is found by the dispatcher's
  // next poll.
  void Advance(std::chrono::nanoseconds d) { nowNanos_ += d.count(); }

  Status AddDoc(const std::string& url, const std::string& text) {
    auto d = testenv::WebDoc(url, "Title", text, "en");
    return ix_->Add(d);
  }

  vesko::testing::TempDir dir_;
  // Built from dir_, which therefore has to be declared before it.
  std::string vectors_ = (dir_.path() / "vectors.sqlite3").string();
  testenv::FakeEmbeddings service_{kEqDims};
  std::unique_ptr<Indexer> ix_;
  TimePoint now_;
  // Atomic because the test moves it while the queue's threads read the clock.
  std::atomic<std::int64_t> nowNanos_{0};
};

TEST(EmbeddingQueueSteps, RetryDelaysAndWorkerCount) {
  // The pairs cover both ends: 0 and 1 share the one-second delay, and 7 is the first count that
  // reaches the cap, since 6 would give 32.
  const std::pair<std::uint64_t, int> cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {4, 8}, {7, 60}, {99, 60}};
  for (const auto& [attempts, want] : cases) EXPECT_EQ(embeddingRetryDelay(attempts).count(), want) << attempts;
  EXPECT_EQ(normalizeEmbeddingWorkerCount(0), 2);
  EXPECT_EQ(normalizeEmbeddingWorkerCount(-3), 2);
  EXPECT_EQ(normalizeEmbeddingWorkerCount(5), 5);
}

TEST(EmbeddingQueueSteps, DocumentContext) {
  document::Document d;
  d.Title = "T";
  d.URL = "https://x/";
  d.Language = "en";
  d.AddMetadata("type", "article");
  d.AddMetadata("author", "Ann");
  // Tags are added before topics, yet the topics come first in the expected keywords, because the
  // order is fixed by documentEmbeddingContext.
  d.AddMetadata("tags", "a, b");
  d.AddMetadata("topics", "t");
  // An empty value must add no separator, and the numeric description below must read as absent.
  d.AddMetadata("categories", "");
  d.AddMetadata("description", nlohmann::json(3));
  const auto c = documentEmbeddingContext(d);
  EXPECT_EQ(c.Type, "article");
  EXPECT_EQ(c.Author, "Ann");
  EXPECT_EQ(c.Description, "");
  EXPECT_EQ(c.Keywords, "t, a, b");
  EXPECT_EQ(c.Language, "en");
}

TEST_P(EmbeddingQueueTest, AddedPageGetsVectors) {
  if (GetParam() == model::DatabaseKind::kPostgreSQL) GTEST_SKIP() << "nothing here depends on the job table's database";
  ASSERT_TRUE(ix_->startEmbeddingQueue(2));
  ASSERT_TRUE(AddDoc("https://a.example/", "apple banana cherry"));
  // The row disappears only after the vectors are written, so the chunks can be counted without
  // another wait.
  EXPECT_TRUE(eqWaitFor([&] { return !eqJob("https://a.example/").exists; }));
  EXPECT_GT(eqChunkCount(vectors_, "https://a.example/"), 0);
  // The same text and language again queue nothing.
  const int before = service_.Received();
  ASSERT_TRUE(AddDoc("https://a.example/", "apple banana cherry"));
  EXPECT_FALSE(eqJob("https://a.example/").exists);
  // A missing row could also mean a job that was queued and already done. The pause and the
  // unchanged request count rule that out.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(service_.Received(), before);
}

TEST_P(EmbeddingQueueTest, SavedTwiceWhileEmbeddedIsEmbeddedTwice) {
  ASSERT_TRUE(ix_->startEmbeddingQueue(1));
  // Held answers keep the first run open, so the second save is certain to fall into it.
  service_.Hold();
  ASSERT_TRUE(AddDoc("https://a.example/", "first text"));
  ASSERT_TRUE(eqWaitFor([&] { return service_.InFlight() > 0; }));
  ASSERT_TRUE(AddDoc("https://a.example/", "second text"));
  // The running job is not replaced; its row is only marked, and the mark makes it run again.
  EXPECT_TRUE(eqJob("https://a.example/").dirty);
  // Taken before the release, so that only a request of the second run can raise the count.
  const int first_run = service_.Received();
  service_.Release();
  EXPECT_TRUE(eqWaitFor([&] { return !eqJob("https://a.example/").exists; }));
  EXPECT_GT(service_.Received(), first_run);
  EXPECT_GT(eqChunkCount(vectors_, "https://a.example/"), 0);
}

TEST_P(EmbeddingQueueTest, DeletedWhileEmbeddedStaysDeleted) {
  if (GetParam() == model::DatabaseKind::kPostgreSQL) GTEST_SKIP() << "the job table's part is covered on SQLite";
  ASSERT_TRUE(ix_->startEmbeddingQueue(1));
  service_.Hold();
  ASSERT_TRUE(AddDoc("https://a.example/", "some text"));
  ASSERT_TRUE(eqWaitFor([&] { return service_.InFlight() > 0; }));
  // The service is still holding its answer, so the run can end only by being cancelled.
  ASSERT_TRUE(ix_->Delete("https://a.example/"));
  // The run ended before Delete returned, and nothing writes afterwards.
  EXPECT_FALSE(eqJob("https://a.example/").exists);
  service_.Release();
  // Gives a late answer time to cause a write, which would show up in the count below.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(eqChunkCount(vectors_, "https://a.example/"), 0);
  EXPECT_FALSE(eqJob("https://a.example/").exists);
}

TEST_P(EmbeddingQueueTest, ServiceDownRetriesThenQuarantines) {
  // Frozen before the queue starts, so that a retry stays pending until the test moves the clock.
  FreezeClock();
  service_.FailWith(404);
  ASSERT_TRUE(ix_->startEmbeddingQueue(2));
  const std::string key = "https://a.example/";
  ASSERT_TRUE(AddDoc(key, "some text"));
  const int delays[] = {1, 2, 4, 8};
  for (int attempt = 1; attempt <= 4; ++attempt) {
    // Waiting for the exact attempt count makes sure that this failure has been recorded and not
    // just the one before it.
    ASSERT_TRUE(eqWaitFor([&] {
      auto j = eqJob(key);
      return j.status == "pending" && j.attempts == static_cast<std::uint64_t>(attempt);
    })) << attempt;
    const auto j = eqJob(key);
    // Rounded to whole seconds, so that a loss of precision in the stored times does not matter.
    EXPECT_EQ(std::chrono::round<std::chrono::seconds>(j.available_at - j.updated_at).count(), delays[attempt - 1]);
    EXPECT_THAT(j.last_error, HasSubstr("embedding endpoint returned 404"));
    // Moves the clock just to the due time: after the first failure by 1 second, after the fourth
    // by 8. The next attempt then starts with a poll.
    Advance(std::chrono::seconds(delays[attempt - 1]));
  }
  ASSERT_TRUE(eqWaitFor([&] { return eqJob(key).status == "failed"; }));
  auto j = eqJob(key);
  EXPECT_EQ(j.attempts, 5u);
  EXPECT_THAT(j.last_error, HasSubstr("embedding endpoint returned 404"));
  // A lower bound, as each of the five attempts reaches the service at least once.
  EXPECT_GE(service_.Received(), 5);

  // Saving it again makes it pending with a fresh count.
  ix_->stopEmbeddingQueue();
  // With the queue stopped, saving only writes the row, so its fresh state can be read before any
  // worker changes it.
  ASSERT_TRUE(AddDoc(key, "changed text"));
  j = eqJob(key);
  EXPECT_EQ(j.status, "pending");
  EXPECT_EQ(j.attempts, 0u);
  EXPECT_EQ(j.last_error, "");
}

TEST_P(EmbeddingQueueTest, DueJobIsClaimedWithinASecondWithoutWakeUp) {
  if (GetParam() == model::DatabaseKind::kPostgreSQL) GTEST_SKIP() << "the job table's part is covered on SQLite";
  FreezeClock();
  ix_->setEmbeddingPollInterval(1000ms);
  // Written straight to the table for a document that was never indexed; no queue exists yet that
  // could be woken.
  ASSERT_TRUE(model::EnqueueEmbeddingJob("https://gone.example/"));
  ASSERT_TRUE(model::DB()->Exec("UPDATE embedding_jobs SET available_at = ?", {now_ + 4s}));
  ASSERT_TRUE(ix_->startEmbeddingQueue(1));
  // Time enough for the wake-up given at the start to be used up. The job is not due for another
  // four seconds and must still be there.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(eqJob("https://gone.example/").exists);
  Advance(4s + 1ms);
  const auto fell_due = std::chrono::steady_clock::now();
  // The document is not in the index: the job is claimed and dropped, by
  // the next poll (about a second; far less than ten even on a busy machine).
  ASSERT_TRUE(eqWaitFor([&] { return !eqJob("https://gone.example/").exists; }, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - fell_due, 10s);
}

TEST_P(EmbeddingQueueTest, JobsInProgressAtStartAreResetAndRun) {
  ASSERT_TRUE(AddDoc("https://a.example/", "apple text"));  // no queue yet: only the row
  // The test claims the job itself and leaves it, as a run that ended in the middle of its work
  // would.
  auto claimed = model::ClaimNextEmbeddingJob();
  ASSERT_TRUE(claimed && *claimed);
  EXPECT_EQ(eqJob("https://a.example/").status, "in_progress");
  // Starting the queue puts the row back to pending; a row in progress would otherwise not be
  // offered to a worker.
  ASSERT_TRUE(ix_->startEmbeddingQueue(1));
  EXPECT_TRUE(eqWaitFor([&] { return !eqJob("https://a.example/").exists; }));
  EXPECT_GT(eqChunkCount(vectors_, "https://a.example/"), 0);
}

TEST_P(EmbeddingQueueTest, CloseReturnsHeldJobsToPending) {
  ASSERT_TRUE(ix_->startEmbeddingQueue(1));
  service_.Hold();
  ASSERT_TRUE(AddDoc("https://a.example/", "one"));
  ASSERT_TRUE(eqWaitFor([&] { return service_.InFlight() > 0; }));
  ASSERT_TRUE(AddDoc("https://b.example/", "two"));
  ASSERT_TRUE(AddDoc("https://c.example/", "three"));
  // The dispatcher takes one of them and waits with it for the busy worker.
  ASSERT_TRUE(eqWaitFor([&] {
    // Either page may be claimed first, so the test accepts both.
    return eqJob("https://b.example/").status == "in_progress" || eqJob("https://c.example/").status == "in_progress";
  }));
  // The service still holds its answer, so this returns only because the running embedding is
  // cancelled. The second call finds no queue and must do no harm.
  ix_->stopEmbeddingQueue();
  ix_->stopEmbeddingQueue();
  for (const char* key : {"https://a.example/", "https://b.example/", "https://c.example/"}) {
    const auto j = eqJob(key);
    EXPECT_EQ(j.status, "pending") << key;
    // A stop is not a failed attempt, whether the job was released by its worker, taken back from
    // the hand-off or never claimed.
    EXPECT_EQ(j.attempts, 0u) << key;
  }
  service_.Release();
}

TEST_P(EmbeddingQueueTest, BatchWithoutWorkersEmbedsAtOnce) {
  if (GetParam() == model::DatabaseKind::kPostgreSQL) GTEST_SKIP() << "no job table is used";
  // No queue was ever started: the batch embeds while it stages.
  MultiBatch batch = ix_->NewMultiBatch();
  auto d = testenv::WebDoc("https://a.example/", "T", "apple", "en");
  ASSERT_TRUE(batch.Add(d));
  EXPECT_GT(eqChunkCount(vectors_, "https://a.example/"), 0);
  // The vectors were written by Add, so the batch has no document left to embed later.
  EXPECT_TRUE(batch.embeddingIDs().empty());
  ASSERT_TRUE(batch.Save());

  // Tolerant: a failing service leaves the document without vectors.
  service_.FailWith(404);
  batch.setAllowMissingVectors(true);
  auto e = testenv::WebDoc("https://b.example/", "T", "banana", "en");
  ASSERT_TRUE(batch.Add(e));
  ASSERT_TRUE(batch.Save());
  // The keyword entry must exist although the embedding failed and no chunk was stored.
  EXPECT_TRUE(ix_->GetByDocID("https://b.example/").has_value());
  EXPECT_EQ(eqChunkCount(vectors_, "https://b.example/"), 0);

  // A vector-size mismatch fails the add even so.
  service_.FailWith(0);
  // The service answers again, but with 65 numbers per vector instead of 64.
  service_.SetDims(kEqDims + 1);
  auto f = testenv::WebDoc("https://c.example/", "T", "cherry", "en");
  auto st = batch.Add(f);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("embedding dimension mismatch"));
  batch.Discard();
}

// The job queue tests run once for each database, with the database's name as suffix. Tests whose
// outcome does not depend on it skip the PostgreSQL run.
INSTANTIATE_TEST_SUITE_P(Dialects, EmbeddingQueueTest,
                         ::testing::Values(model::DatabaseKind::kSQLite, model::DatabaseKind::kPostgreSQL),
                         [](const auto& info) {
                           return info.param == model::DatabaseKind::kPostgreSQL ? "postgres" : "sqlite";
                         });

// --- end to end, with semantic search opened by the indexer ---

class SemanticIndexerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model::Settings settings;
    settings.target = (dir_.path() / "db.sqlite3").string();
    ASSERT_TRUE(model::Init(settings));
    cfg_ = testenv::Config(dir_.path());
    // The configuration names the same file that model::Init has just opened, so indexer and test
    // look at the same job table.
    cfg_.server.database = settings.target;
    cfg_.semantic_search = service_.Settings();
    // Zero asks for the default; SearchAddsSemanticHits expects it to turn into 2 workers.
    cfg_.semantic_search.max_embedding_concurrency = 0;
  }
  void TearDown() override {
    if (ix_) ix_->Close();
    ix_.reset();
    service_.Stop();
    model::ResetDB();
  }
  // Kept apart from SetUp so that a test can prepare the directory before the indexer opens it.
  void Open() {
    auto ix = Indexer::New(cfg_);
    ASSERT_TRUE(ix) << ix.error().text();
    ix_ = *std::move(ix);
  }
  Status AddDoc(const std::string& url, const std::string& text, std::int64_t updated = 0) {
    auto d = testenv::WebDoc(url, "Title", text, "en");
    if (updated != 0) {
      // Processing would stamp the update time with now.
      d.Processed = true;
      d.Language = "en";
      d.Updated = updated;
    }
    return ix_->Add(d);
  }
  Results Search(const std::string& text, std::int64_t from = 0) {
    Query q;
    q.Text = text;
    q.SemanticEnabled = true;
    q.DateFrom = from;
    auto r = ix_->Search(q);
    EXPECT_TRUE(r) << r.error().text();
    // A failed search is recorded as a test failure and gives an empty result, so the test can go
    // on.
    return r ? *r : Results{};
  }

  vesko::testing::TempDir dir_;
  testenv::FakeEmbeddings service_{kEqDims};
  config::Config cfg_;
  std::unique_ptr<Indexer> ix_;
};

TEST_F(SemanticIndexerTest, SearchAddsSemanticHits) {
  Open();
  EXPECT_EQ(ix_->embeddingWorkers(), 2);
  ASSERT_TRUE(AddDoc("https://a.example/", "apple orchard"));
  ASSERT_TRUE(AddDoc("https://z.example/", "zebra savanna", 1000));
  const std::string vectors = (dir_.path() / "vectors.sqlite3").string();
  // Both pages must have their vectors and be finished with their jobs, since a search would not
  // wait for the background work.
  ASSERT_TRUE(eqWaitFor([&] {
    return eqChunkCount(vectors, "https://a.example/") > 0 && eqChunkCount(vectors, "https://z.example/") > 0 &&
           !eqJob("https://a.example/").exists && !eqJob("https://z.example/").exists;
  }));

  // The keyword hit is a semantic hit without document; the zebra page is
  // only a semantic hit and comes with its document.
  Results r = Search("apple -zebra");
  ASSERT_EQ(r.Documents.size(), 1u);
  EXPECT_TRUE(r.SemanticEnabled);
  std::map<std::string, bool> hits;
  for (const auto& h : r.SemanticHits) hits[h.DocID] = h.Document.has_value();
  // Presence is checked first: reading a missing key with the index operator would insert false
  // and let the next check pass by mistake.
  EXPECT_EQ(hits.count("https://a.example/"), 1u);
  EXPECT_FALSE(hits["https://a.example/"]);
  ASSERT_EQ(hits.count("https://z.example/"), 1u);
  EXPECT_TRUE(hits["https://z.example/"]);
  // One keyword hit and one page found only by meaning; the apple page is in both lists but counts
  // once.
  EXPECT_EQ(r.Total, 2u);

  // Updated before the range: left out.
  r = Search("apple -zebra", 2000);
  // The zebra page was updated at 1000 and the range begins at 2000.
  for (const auto& h : r.SemanticHits) EXPECT_NE(h.DocID, "https://z.example/");

  // A lone wildcard asks the service for nothing.
  const int before = service_.Received();
  r = Search("*");
  EXPECT_EQ(service_.Received(), before);
  EXPECT_TRUE(r.SemanticHits.empty());
}

TEST_F(SemanticIndexerTest, FailingVectorStoreLeavesKeywordSearch) {
  // A directory where the vector file should be: the store cannot start.
  std::filesystem::create_directories(dir_.path() / "vectors.sqlite3");
  // Set up before the indexer is opened, as the expected message is logged during the opening.
  testenv::LogCapture log;
  Open();
  EXPECT_THAT(log.Text(), HasSubstr("failed to init vector store, semantic search disabled"));
  EXPECT_FALSE(ix_->semanticReady());
  // Without a vector store no queue is started, and so there are no workers.
  EXPECT_EQ(ix_->embeddingWorkers(), 0);
  ASSERT_TRUE(AddDoc("https://a.example/", "apple orchard"));
  Results r = Search("apple");
  EXPECT_EQ(r.Documents.size(), 1u);
  EXPECT_FALSE(r.SemanticEnabled);
  // Neither adding the page nor searching for it may have sent a request to the service.
  EXPECT_EQ(service_.Received(), 0);
}

}  // namespace
}  // namespace vesko::server::indexer
