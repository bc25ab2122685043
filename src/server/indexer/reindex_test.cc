/*
 * Runs a real indexer through whole reindexes in a temporary directory and checks what can be
 * found before, during and after them. A test fills the indexer, starts a reindex and compares
 * documents, counts, index names and work directories with what it expects. To look inside a
 * running copy, the reindex goes on a second thread and the extraction hook stops it at a chosen
 * URL until the test lets go. The swap of old and new indexes is tested through a replaced rename
 * function that fails at a given call or copies the data directory around each move.
 */
#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_dir.h"
#include "korvi/index.h"
#include "server/extractor/registry.h"
#include "server/indexer/fake_embeddings_test.h"
#include "server/indexer/indexer.h"
#include "server/indexer/mapping.h"
#include "server/indexer/test_env_test.h"
#include "server/model/db.h"
#include "server/vectorstore/vectorstore.h"

namespace vesko::server::indexer {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Shared by the fake embedding service and the vector store, which have to agree on the vector
// length. The probe test makes them disagree on purpose by raising the service's value.
constexpr int kReindexDims = 16;

// Polls `done` every 10 ms until it holds or the test's patience ends.
bool reindexWaitFor(const std::function<bool()>& done) { return vesko::testing::Eventually(done); }

// The chunks the vector file holds for `key`, read with a connection of
// its own.
std::int64_t reindexChunkCount(const std::string& path, const std::string& key) {
  // Returns -1 when the file cannot be opened or the query cannot be prepared, and 0 when the
  // table is readable but holds nothing for the key. Polling callers test for <= 0, so both mean
  // "not yet".
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and that handle has to be closed
    // as well. Closing a null handle does nothing.
    sqlite3_close(db);
    return -1;
  }
  // The indexer may be writing to the same file while a test polls it. The read then waits up to
  // two seconds for the lock instead of failing at once.
  sqlite3_busy_timeout(db, 2000);
  sqlite3_stmt* s = nullptr;
  std::int64_t n = -1;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM chunk_meta WHERE doc_id = ?", -1, &s, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(s, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(s) == SQLITE_ROW) n = sqlite3_column_int64(s, 0);
  }
  // The statement goes before the connection, because sqlite3_close refuses to close while a
  // statement is open. Finalizing the null left by a failed prepare is harmless.
  sqlite3_finalize(s);
  sqlite3_close(db);
  return n;
}

// A real indexer in a temporary data directory with a SQLite job table. Its
// extraction hook keeps the stored text, can hold one URL until released
// (so that a reindex can be caught in the middle of its copy) and can make
// chosen URLs fail as an aborting extractor does.
class ReindexTest : public ::testing::Test {
 protected:
  // Prepares the job table, the directories and the configuration but opens no indexer. Each test
  // calls Open itself, so it can still change cfg_ first.
  void SetUp() override {
    model::Settings settings;
    settings.kind = model::DatabaseKind::kSQLite;
    settings.target = (dir_.path() / "db.sqlite3").string();
    ASSERT_TRUE(model::Init(settings));
    files_ = dir_.path() / "files";
    fs::create_directories(files_);
    cfg_ = testenv::Config(data_);
    config::Directory d;
    d.path = files_.string();
    cfg_.indexer.directories = {d};
  }
  // The order matters: a hook still waiting is let go first, then the indexer is closed while the
  // embedding service and the database its queue works with still exist.
  void TearDown() override {
    Release();
    if (ix_) ix_->Close();
    ix_.reset();
    service_.Stop();
    model::ResetDB();
  }

  // Also serves as a restart: called a second time, it closes the running indexer before a new one
  // opens the same data directory. The hook belongs to one indexer, so it is set again on each new
  // one.
  void Open() {
    if (ix_) ix_->Close();
    ix_.reset();
    auto ix = Indexer::New(cfg_);
    ASSERT_TRUE(ix) << ix.error().text();
    ix_ = *std::move(ix);
    ix_->SetExtractHook([this](const CancelToken&, document::Document& doc) -> Status { return Hook(doc); });
  }

  // Has to follow Open, since it attaches to the current indexer. The store is initialised before
  // it is handed over, and the short poll interval is set before the queue starts so that tests
  // need not wait long for embeddings.
  void AttachSemantic() {
    auto embedder = vectorstore::Embedder::New(service_.Settings());
    ASSERT_TRUE(embedder);
    auto store = vectorstore::internal::newSQLite(vectors_, vectorstore::DefaultSQLiteVecLibrary(), kReindexDims);
    ASSERT_TRUE(store->Init());
    ix_->setSemanticSearch(*std::move(embedder), std::move(store), service_.Settings());
    ix_->setEmbeddingPollInterval(20ms);
    ASSERT_TRUE(ix_->startEmbeddingQueue(1));
  }

  // Called by the indexer on the thread that extracts. It blocks there for the held URL, which
  // freezes a reindex at a known document, and then decides whether that document fails.
  Status Hook(document::Document& doc) {
    std::unique_lock lock(mu_);
    if (doc.URL == holdURL_) {
      held_ = true;
      cv_.notify_all();
      // Waiting gives up the mutex, so the test thread can call WaitHeld and Release meanwhile.
      // The predicate covers early wake-ups and a release that came before the wait.
      cv_.wait(lock, [&] { return !holding_; });
    }
    // The abort error is wrapped, so the indexer has to recognise it inside the chain and not by
    // comparing the outer text.
    if (aborting_.contains(doc.URL)) return Fail(Error::Wrap("page layout changed", extractor::ErrExtractorAborted));
    return Ok();
  }
  // Arms the hook and must be called before the reindex starts, or the copy may have passed the
  // URL already. Clearing held_ keeps an earlier hold from satisfying the next WaitHeld.
  void Hold(std::string url) {
    std::lock_guard lock(mu_);
    holdURL_ = std::move(url);
    holding_ = true;
    held_ = false;
  }
  // Gives false after 60 seconds, so a reindex that does not reach the held URL fails the test
  // instead of hanging it.
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return held_; });
  }
  // May be called any number of times, and TearDown does so after tests that have already
  // released. Clearing the URL lets later reindexes pass the same document without stopping.
  void Release() {
    {
      std::lock_guard lock(mu_);
      holding_ = false;
      holdURL_.clear();
    }
    cv_.notify_all();
  }

  // An ASSERT that fails here ends this helper and marks the test as failed, but the test body
  // goes on. Documents that tests hold or abort are all added with some HTML.
  void Add(const std::string& url, const std::string& text, const std::string& html = {},
           const std::string& language = "en") {
    auto d = testenv::WebDoc(url, "Title", text, language);
    d.HTML = html;
    auto st = ix_->Add(d);
    ASSERT_TRUE(st) << url << ": " << st.error().text();
  }
  bool Found(const std::string& key) { return ix_->GetByDocID(key).has_value(); }
  // A query that fails counts as 0, the same as one without hits.
  std::uint64_t Count(const std::string& query) { return ix_->CountByQuery(query, std::nullopt).value_or(0); }

  // Repeats the settings the indexer was opened with, so a reindex changes just what a test alters
  // in the returned copy.
  ReindexOptions Options() {
    ReindexOptions o;
    o.detect_languages = cfg_.indexer.detect_languages;
    o.keep_stopwords = cfg_.indexer.keep_stopwords;
    o.directories = cfg_.indexer.directories;
    return o;
  }

  // Must stay the first member: data_ and vectors_ are initialised from its path, and members are
  // built in the order of their declaration.
  vesko::testing::TempDir dir_;
  fs::path data_ = dir_.path() / "data";
  fs::path files_;
  std::string vectors_ = (dir_.path() / "vectors.sqlite3").string();
  config::Config cfg_;
  testenv::FakeEmbeddings service_{kReindexDims};
  std::unique_ptr<Indexer> ix_;

  // Guards the hold state that the test thread and the hook share. aborting_ is filled before the
  // reindex starts.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string holdURL_;
  // holding_ is the test's request to stop at the URL, held_ the hook's answer that it has stopped
  // there.
  bool holding_ = false;
  bool held_ = false;
  std::set<std::string> aborting_;
};

// Changing the stopword setting has to rebuild the indexes of all languages, not just change the
// options. "the" stands in the three English texts and "reindexed" in all four, hence the counts 3
// and 4 afterwards.
TEST_F(ReindexTest, KeepStopwordsMakesStopwordsSearchable) {
  Open();
  const std::vector<std::string> urls = {"https://one.example/", "https://two.example/", "https://three.example/"};
  for (const auto& url : urls) Add(url, "the reindexed fox of " + url);
  Add("https://de.example/", "der reindexed fuchs", {}, "de");
  EXPECT_EQ(Count("the"), 0u);

  ReindexOptions o = Options();
  o.keep_stopwords = true;
  ASSERT_TRUE(ix_->Reindex(o));

  // The fingerprint is derived from the analyzer settings, so finding the new one in each open
  // index shows that none kept its old analysis.
  const std::string want = AnalyzerFingerprint(o.detect_languages, true);
  const auto indexes = ix_->indexes();
  EXPECT_TRUE(indexes.contains("index_en.db"));
  EXPECT_TRUE(indexes.contains("index_de.db"));
  for (const auto& [name, index] : indexes) {
    auto meta = readIndexMetadata(*index);
    ASSERT_TRUE(meta) << name;
    EXPECT_EQ(meta->analyzer_fingerprint, want) << name;
    EXPECT_EQ(meta->version, IndexVersion) << name;
  }
  EXPECT_EQ(Count("the"), 3u);
  EXPECT_EQ(Count("reindexed"), 4u);
  EXPECT_EQ(ix_->Total(), 4u);
  for (const auto& url : urls) EXPECT_TRUE(Found(url)) << url;
  EXPECT_FALSE(fs::exists(data_ / "reindex"));

  // The rebuilt indexes open again as they are.
  Open();
  EXPECT_EQ(Count("the"), 3u);
}

TEST_F(ReindexTest, RoutesRemovedLanguageIndexAndRemovesLeftovers) {
  // An index directory no longer open: written by another indexer, put in
  // place under the name of a language index while this one runs.
  {
    // This indexer lives in its own block and is closed at its end, so its files are complete and
    // released before they are copied below.
    config::Config other = testenv::Config(dir_.path() / "other");
    auto ix = Indexer::New(other);
    ASSERT_TRUE(ix) << ix.error().text();
    auto d = testenv::WebDoc("https://moved.example/", "Moved", "moved page", "en");
    ASSERT_TRUE((*ix)->Add(d));
    (*ix)->Close();
  }
  Open();
  Add("https://kept.example/", "kept page");
  auto zero = testenv::WebDoc("https://zero.example/", "Zero", "zero page", "en");
  ASSERT_TRUE(ix_->Add(zero));
  // Save stores the document with an Updated time of 0. The rebuilt copy is expected to carry its
  // Added time there instead.
  zero.Updated = 0;
  ASSERT_TRUE(ix_->Save(zero));
  const auto stored_zero = ix_->GetByDocID("https://zero.example/");
  ASSERT_TRUE(stored_zero);
  // Without a real Added time the final comparison of Updated with Added would hold for 0 as well
  // and prove nothing.
  ASSERT_GT(stored_zero->Added, 0);

  // An English index now lies under the German name. The running indexer has not opened it, so its
  // page is not found until the reindex reads the directory and routes the page by its own
  // language.
  fs::copy(dir_.path() / "other" / "index_en.db", data_ / "index_de.db", fs::copy_options::recursive);
  // Imitates what a broken-off reindex leaves behind: an index directory and a stray file. The
  // next run has to clear both and not build on them.
  fs::create_directories(data_ / "reindex" / "index_en.db");
  ASSERT_TRUE(WriteFileAtomic(data_ / "reindex" / "stale", "left over"));
  EXPECT_FALSE(Found("https://moved.example/"));

  ASSERT_TRUE(ix_->Reindex(Options()));

  EXPECT_FALSE(fs::exists(data_ / "index_de.db"));
  EXPECT_FALSE(fs::exists(data_ / "reindex"));
  auto moved = ix_->GetByDocID("https://moved.example/");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->Language, "en");
  EXPECT_TRUE(ix_->indexByName("index_en.db"));
  EXPECT_FALSE(ix_->indexByName("index_de.db"));
  EXPECT_TRUE(Found("https://kept.example/"));
  auto rebuilt_zero = ix_->GetByDocID("https://zero.example/");
  ASSERT_TRUE(rebuilt_zero);
  EXPECT_EQ(rebuilt_zero->Added, stored_zero->Added);
  EXPECT_EQ(rebuilt_zero->Updated, stored_zero->Added);
}

TEST_F(ReindexTest, SecondReindexFailsAndCancelRestoresLiveState) {
  Open();
  AttachSemantic();
  const std::vector<std::string> urls = {"https://a.example/", "https://b.example/", "https://m.example/"};
  for (const auto& url : urls) Add(url, "semantic words of " + url, "<p>" + url + "</p>");
  // Waits until each document has chunks. Only then does a count of 0 during the copy mean that
  // the store was emptied, and not that embedding had yet to happen.
  ASSERT_TRUE(reindexWaitFor([&] {
    for (const auto& url : urls) {
      if (reindexChunkCount(vectors_, url) <= 0) return false;
    }
    return true;
  }));

  // The copy goes in key order, so with b held, m has not been reached and must have no chunks at
  // that moment.
  Hold("https://b.example/");
  CancelSource cancel;
  Status first;
  std::thread t([&] { first = ix_->ReindexContext(cancel.token(), Options()); });
  ASSERT_TRUE(WaitHeld());
  EXPECT_TRUE(ix_->ReindexRunning());
  EXPECT_TRUE(fs::exists(data_ / "reindex"));
  // The vector store was emptied for the copy.
  EXPECT_EQ(reindexChunkCount(vectors_, "https://m.example/"), 0);

  auto second = ix_->Reindex(Options());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "Reindex is already running");
  EXPECT_TRUE(second.error().Is(ErrReindexRunning));
  // Searches keep working during the copy.
  EXPECT_EQ(Count("semantic"), 3u);

  // Cancelled before the hold is released, so the copy meets the cancellation right after the hook
  // returns. In the other order it could run to its end first.
  cancel.Cancel();
  Release();
  // The thread writes `first`, so it may be read only after the join.
  t.join();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(ErrCanceled)) << first.error().text();
  EXPECT_FALSE(ix_->ReindexRunning());
  EXPECT_FALSE(fs::exists(data_ / "reindex"));
  EXPECT_EQ(Count("semantic"), 3u);
  for (const auto& url : urls) EXPECT_TRUE(Found(url)) << url;
  // The queue runs again and every document is embedded again.
  EXPECT_TRUE(reindexWaitFor([&] {
    for (const auto& url : urls) {
      if (reindexChunkCount(vectors_, url) <= 0) return false;
    }
    return true;
  }));
  // The guard is clear: a new reindex runs to the end.
  ASSERT_TRUE(ix_->Reindex(Options()));
  // No polling here: when Reindex returns, the chunks of each document must already be in the
  // store.
  for (const auto& url : urls) EXPECT_GT(reindexChunkCount(vectors_, url), 0) << url;
}

TEST_F(ReindexTest, FailingEmbeddingsProbeKeepsDimensionMismatch) {
  Open();
  AttachSemantic();
  Add("https://a.example/", "probe words");
  // The service now answers with 19 values while the store was made for 16. The reindex has to
  // notice this before it creates its work directory or touches the live indexes.
  service_.SetDims(kReindexDims + 3);
  auto st = ix_->Reindex(Options());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), StartsWith("validate embeddings before reindex: "));
  // The prefix is put around the original error, and the mismatch must still be found inside it so
  // that callers can react to it.
  EXPECT_TRUE(vectorstore::FindDimensionMismatch(st.error()).has_value()) << st.error().text();
  EXPECT_FALSE(ix_->ReindexRunning());
  EXPECT_FALSE(fs::exists(data_ / "reindex"));
  EXPECT_TRUE(Found("https://a.example/"));
}

// The URLs are named for their place in the copy: "a-" sorts before the held "m-block" and "z-"
// after it. Each kind of write is thus tried on a document already copied and on one still to
// come.
TEST_F(ReindexTest, WritesDuringTheCopyAreCarriedOver) {
  Open();
  Add("https://a-changed.example/", "original words");
  Add("https://a-deleted.example/", "doomed words");
  Add("https://m-block.example/", "blocking words", "<p>block</p>");
  Add("https://z-changed.example/", "original words");
  Add("https://z-deleted.example/", "doomed words");

  Hold("https://m-block.example/");
  Status result;
  std::thread t([&] { result = ix_->Reindex(Options()); });
  ASSERT_TRUE(WaitHeld());
  // Keys before the held one are copied already, those after it are not.
  Add("https://new.example/", "fresh words");
  Add("https://a-changed.example/", "rewritten words");
  Add("https://z-changed.example/", "rewritten words");
  // The first deletion has to be repeated in the new index, which already holds a copy. The second
  // must not be undone by the copy reaching that key later.
  ASSERT_TRUE(ix_->Delete("https://a-deleted.example/"));
  ASSERT_TRUE(ix_->Delete("https://z-deleted.example/"));
  types::DocumentChanges label;
  label.Label = "during";
  // The query matches both rewritten documents, so the label tests that an update by query is
  // carried over in the same way as single writes.
  auto updated = ix_->UpdateByQuery("rewritten", std::nullopt, label, false);
  ASSERT_TRUE(updated) << updated.error().text();
  Release();
  t.join();
  ASSERT_TRUE(result) << result.error().text();

  EXPECT_TRUE(Found("https://new.example/"));
  EXPECT_TRUE(Found("https://m-block.example/"));
  EXPECT_FALSE(Found("https://a-deleted.example/"));
  EXPECT_FALSE(Found("https://z-deleted.example/"));
  for (const char* url : {"https://a-changed.example/", "https://z-changed.example/"}) {
    auto d = ix_->GetByDocID(url);
    ASSERT_TRUE(d) << url;
    EXPECT_EQ(d->Text, "rewritten words") << url;
    EXPECT_EQ(d->Label, "during") << url;
  }
  EXPECT_EQ(Count("original"), 0u);
  EXPECT_EQ(Count("doomed"), 0u);
  // Five documents added, two deleted and one new during the copy make four.
  EXPECT_EQ(ix_->Total(), 4u);
  // Writes after the reindex reach the new indexes.
  Add("https://after.example/", "zebra words");
  EXPECT_EQ(Count("zebra"), 1u);
}

TEST_F(ReindexTest, SkipsDocumentsThatNoLongerQualify) {
  // The configuration is completed before Open, because the indexer is created from it.
  cfg_.sensitive_content_patterns = {{"token", "SECRET-[0-9]+"}};
  const fs::path gone_dir = dir_.path() / "gone";
  fs::create_directories(gone_dir);
  config::Directory gone;
  gone.path = gone_dir.string();
  gone.label = "Old";
  cfg_.indexer.directories.push_back(gone);
  cfg_.indexer.directories[0].label = "Kept";
  Open();
  const fs::path file = gone_dir / "note.txt";
  ASSERT_TRUE(WriteFileAtomic(file, "local note words"));
  ASSERT_TRUE(ix_->IndexFile(file.string(), 0));
  const std::string file_url = PathToFileURL(file.string());
  ASSERT_TRUE(Found(file_url));
  const fs::path kept = files_ / "kept.txt";
  ASSERT_TRUE(WriteFileAtomic(kept, "kept note words"));
  ASSERT_TRUE(ix_->IndexFile(kept.string(), 0));
  // The file changed on disk since: the reindex reads it again.
  ASSERT_TRUE(WriteFileAtomic(kept, "kept note words changed on disk"));
  auto secret = testenv::WebDoc("https://secret.example/", "Secret", "SECRET-123 words", "en");
  // The flag lets the document in although its text matches the pattern. The reindex is expected
  // to check it again and drop it.
  secret.SetSkipSensitiveCheck(true);
  ASSERT_TRUE(ix_->Add(secret));
  Add("https://abort.example/", "abort words", "<p>abort</p>");
  Add("https://fine.example/", "fine words", "<p>fine</p>");
  ASSERT_TRUE(Found("https://secret.example/"));

  // Set after the document was added, so that the abort hits the reindex and not the first
  // indexing.
  aborting_.insert("https://abort.example/");
  testenv::LogCapture log;
  ReindexOptions o = Options();
  // Takes out the "gone" directory, which was pushed last. The options hold their own list, so
  // cfg_ keeps both directories.
  o.directories.pop_back();
  ASSERT_TRUE(ix_->Reindex(o));

  EXPECT_FALSE(Found(file_url));
  auto kept_doc = ix_->GetByDocID(PathToFileURL(kept.string()));
  ASSERT_TRUE(kept_doc);
  EXPECT_EQ(kept_doc->Type, document::DocType::Local);
  EXPECT_EQ(kept_doc->Label, "Kept");
  EXPECT_THAT(kept_doc->Text, HasSubstr("changed on disk"));
  EXPECT_FALSE(Found("https://secret.example/"));
  EXPECT_FALSE(Found("https://abort.example/"));
  EXPECT_TRUE(Found("https://fine.example/"));
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("Skipping document, file no longer matches directory configuration"));
  EXPECT_THAT(text, HasSubstr("Skipping document, sensitive content"));
  EXPECT_THAT(text, HasSubstr("Skipping document, extractor aborted"));
}

// A rename that fails once, at the n-th call of the swap.
RenameFn reindexFailingRename(int fail_at, std::shared_ptr<int> calls) {
  // The counter is shared through a pointer because the function object may be copied. The test
  // for equality fails a single call, so the moves that undo the swap afterwards succeed.
  return [fail_at, calls](const std::string& from, const std::string& to) -> Status {
    if (++*calls == fail_at) return Fail("rename " + from + " " + to + ": input/output error");
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return Fail(ec.message());
    return Ok();
  };
}

TEST_F(ReindexTest, FailedSwapRenameLosesNothing) {
  Open();
  const std::vector<std::string> urls = {"https://a.example/", "https://b.example/"};
  Add(urls[0], "swap words");
  Add(urls[1], "swap words", {}, "de");
  // Sources: index.db, index_de.db, index_en.db (3 moves aside), then 3
  // moves in.
  std::uint64_t late = 0;
  // Failures 1 to 3 hit the moves aside, 4 the first move in and 6 the last one. At 4, for
  // example, all three old indexes are already aside and have to come back.
  for (int fail_at : {1, 2, 3, 4, 6}) {
    SCOPED_TRACE(fail_at);
    auto calls = std::make_shared<int>(0);
    ix_->setRenameForTesting(reindexFailingRename(fail_at, calls));
    auto st = ix_->Reindex(Options());
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().text(),
                StartsWith("failed to rename tmp indexes during the reindex, resolve the issue manually"));
    EXPECT_FALSE(ix_->ReindexRunning());
    EXPECT_FALSE(fs::exists(data_ / "reindex-old"));
    EXPECT_FALSE(fs::exists(data_ / "reindex"));
    for (const auto& url : urls) EXPECT_TRUE(Found(url)) << url;
    // Each earlier round left one more "swap" document, so the round failing at 3 expects 2 + 2 =
    // 4. After all five rounds the count is 7.
    EXPECT_EQ(Count("swap"), 2u + late);
    // Also shows that the restored indexes still take writes after the failed swap.
    Add("https://late.example/" + std::to_string(fail_at), "swap late");
    ++late;
  }
  ix_->setRenameForTesting(nullptr);
  ASSERT_TRUE(ix_->Reindex(Options()));
  EXPECT_EQ(Count("swap"), 7u);
  // The indexer opens what the failed swaps left.
  Open();
  EXPECT_EQ(Count("swap"), 7u);
}

// Opens a copy of the data directory for each moment at which the process could have died during
// the swap, and expects either the old state or the new one as a whole.
TEST_F(ReindexTest, InterruptedSwapIsFinishedOrUndoneOnOpen) {
  cfg_.indexer.keep_stopwords = false;
  Open();
  Add("https://a.example/", "the crash words");
  Add("https://b.example/", "crash words only", {}, "de");
  Add("https://c.example/", "the crash words");

  // Every state between the moves, copied as the process would have left
  // it had it been killed there.
  const fs::path snaps = dir_.path() / "snaps";
  // Shared by pointer, since the lambda is copied into the rename function while the test reads
  // the final count afterwards.
  auto index = std::make_shared<int>(0);
  auto snapshot = [snaps, index, data = data_] {
    const fs::path to = snaps / std::to_string((*index)++);
    fs::create_directories(to);
    fs::copy(data, to, fs::copy_options::recursive);
  };
  ix_->setRenameForTesting([snapshot](const std::string& from, const std::string& to) -> Status {
    snapshot();
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return Fail(ec.message());
    snapshot();
    return Ok();
  });
  ReindexOptions o = Options();
  o.keep_stopwords = true;
  ASSERT_TRUE(ix_->Reindex(o));
  ix_->Close();
  ix_.reset();
  // Three indexes moved aside and three moved in are six renames, each with a copy before and
  // after it: at least twelve states.
  ASSERT_GE(*index, 12);

  // The last state with the completion marker: the swap is finished.
  const fs::path marked = snaps / "marked";
  fs::create_directories(marked);
  fs::copy(snaps / std::to_string(*index - 1), marked, fs::copy_options::recursive);
  // The same files without the marker are also in the list, as the last numbered state, and must
  // be rolled back. So the marker alone decides between finishing and undoing.
  ASSERT_TRUE(WriteFileAtomic(marked / "reindex-complete", "1\n"));

  std::vector<fs::path> states;
  for (int i = 0; i < *index; ++i) states.push_back(snaps / std::to_string(i));
  states.push_back(marked);
  for (const auto& state : states) {
    SCOPED_TRACE(state.filename().string());
    config::Config c = testenv::Config(state);
    auto ix = Indexer::New(c);
    ASSERT_TRUE(ix) << ix.error().text();
    EXPECT_EQ((*ix)->Total(), 3u);
    for (const char* url : {"https://a.example/", "https://b.example/", "https://c.example/"}) {
      EXPECT_TRUE((*ix)->GetByDocID(url).has_value()) << url;
    }
    auto meta = (*ix)->GetMetadata();
    ASSERT_TRUE(meta) << meta.error().text();
    // All old or all new, never a mixture.
    const bool finished = state == marked;
    EXPECT_EQ(meta->analyzer_fingerprint, AnalyzerFingerprint(false, finished));
    // "the" stands in the texts of a and c but not of b, which gives 2 once stopwords are kept.
    EXPECT_EQ((*ix)->CountByQuery("the", std::nullopt).value_or(0), finished ? 2u : 0u);
    EXPECT_FALSE(fs::exists(state / "reindex-old"));
    EXPECT_FALSE(fs::exists(state / "reindex-complete"));
    // It serves writes.
    auto d = testenv::WebDoc("https://after.example/", "After", "after words", "en");
    EXPECT_TRUE((*ix)->Add(d));
    EXPECT_EQ((*ix)->Total(), 4u);
    (*ix)->Close();
  }
}

}  // namespace
}  // namespace vesko::server::indexer
