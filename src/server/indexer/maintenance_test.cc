/*
 * Tests the backfill of update times, the runner of background tasks and the clean-up, the first
 * and last against real indexes in a temporary directory. The backfill tests write documents
 * straight into the main index without an `updated` value, run the backfill and look at the
 * marker, the remaining gaps and the log. The runner tests use small lambdas as tasks. The
 * clean-up tests index real files, then call the clean-up with changed directories or a replaced
 * user lookup, so that documents accepted earlier become stale.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/path.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_dir.h"
#include "korvi/batch.h"
#include "korvi/index.h"
#include "korvi/mapping/value.h"
#include "korvi/search/query/compound_query.h"
#include "server/indexer/data_store.h"
#include "server/indexer/indexer.h"
#include "server/indexer/maintenance.h"
#include "server/indexer/test_env_test.h"

namespace vesko::server::indexer {
namespace {

namespace fs = std::filesystem;
namespace km = korvi::mapping;
namespace kq = korvi::search::query;

// Each test gets its own index directory. Open() can be called again within a test to play a
// restart on the same data.
class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override {
    if (ix_) ix_->Close();
  }
  void Open() {
    // The old indexer is closed and destroyed before a new one opens the same directory.
    if (ix_) ix_->Close();
    ix_.reset();
    auto ix = Indexer::New(testenv::Config(tmp_.path()));
    ASSERT_TRUE(ix.has_value()) << ix.error().text();
    ix_ = std::move(*ix);
    // The opening's own backfill must not race the documents stored below.
    ASSERT_TRUE(ix_->awaitMaintenance().has_value());
  }
  // Stores `n` documents written before update times existed, and clears
  // the main index's marker.
  void AddOldDocuments(int n, bool with_added = true) {
    // Goes to the index directly, as documentValue would write an `updated` member. Document i
    // gets `added` 1000 + i, so the value the backfill should copy can be told from the address.
    auto index = ix_->indexByName(kMainIndexName);
    auto batch = index->NewBatch();
    for (int i = 0; i < n; ++i) {
      std::vector<std::pair<std::string, km::Value>> m;
      m.emplace_back("url", km::Value::Text(fmt::format("https://old.example/{:04d}", i)));
      m.emplace_back("title", km::Value::Text("old page"));
      m.emplace_back("text", km::Value::Text("old words"));
      if (with_added) m.emplace_back("added", km::Value::Int(1000 + i));
      m.emplace_back("type", km::Value::Int(0));
      m.emplace_back("user_id", km::Value::Uint(0));
      // A count other than 0 or 1 shows whether the backfill carries it over or starts it afresh.
      m.emplace_back("add_count", km::Value::Uint(2));
      ASSERT_TRUE(batch->Index(fmt::format("https://old.example/{:04d}", i), km::Value::Map(std::move(m))).has_value());
    }
    // The opening ran its backfill on an empty index and set the marker, so without this the next
    // backfill would skip the index.
    batch->SetInternal(kUpdatedBackfillKey, "");
    ASSERT_TRUE(index->Batch(*batch).has_value());
  }
  // An open range matches any document that has a value; negated, it counts those without one.
  std::uint64_t Missing() {
    return ix_->total(kq::NewBooleanQuery(
        {}, {}, {numericRangeQuery("updated", std::nullopt, std::nullopt, std::nullopt, std::nullopt)}));
  }
  // A failed read gives "?", which can't be taken for a cleared or a set marker.
  std::string Marker() { return ix_->indexByName(kMainIndexName)->GetInternal(kUpdatedBackfillKey).value_or("?"); }

  vesko::testing::TempDir tmp_;
  std::unique_ptr<Indexer> ix_;
};

TEST_F(MaintenanceTest, BackfillFixesEveryDocumentInPassesAndSetsTheMarker) {
  testenv::LogCapture log;
  // More than two batches of 200, so the loop has to go through 200, 200 and 50 documents.
  AddOldDocuments(450);
  ASSERT_EQ(Missing(), 450u);
  ASSERT_TRUE(ix_->backfillUpdatedTimestamps(CancelToken(), 200).has_value());
  EXPECT_EQ(Missing(), 0u);
  EXPECT_EQ(Marker(), "1");
  auto doc = ix_->GetByURLAndUser("https://old.example/0007", 0);
  ASSERT_TRUE(doc.has_value());
  // Document 7 was added at 1000 + 7, and that time becomes its update time.
  EXPECT_EQ(doc->Updated, 1007);
  EXPECT_EQ(doc->Added, 1007);
  EXPECT_EQ(doc->AddCount, 2u);
  EXPECT_EQ(doc->Text, "old words");
  // Rewriting under the same IDs must replace the documents, not add to them.
  EXPECT_EQ(ix_->Total(), 450u);
  // One log entry carries the sum over the three passes, not a figure per batch.
  EXPECT_NE(log.Text().find(R"("documents":450)"), std::string::npos) << log.Text();
  EXPECT_NE(log.Text().find("Backfilled updated timestamps"), std::string::npos);
}

TEST_F(MaintenanceTest, BackfillLeavesMarkedIndexesAlone) {
  AddOldDocuments(3);
  // Marker set although three documents still lack the value: the backfill must go by the marker
  // and not search.
  ASSERT_TRUE(ix_->indexByName(kMainIndexName)->SetInternal(kUpdatedBackfillKey, "1").has_value());
  ASSERT_TRUE(ix_->backfillUpdatedTimestamps(CancelToken(), 200).has_value());
  EXPECT_EQ(Missing(), 3u);
}

TEST_F(MaintenanceTest, DocumentWithoutAddedGetsZeroAndAWarning) {
  testenv::LogCapture log;
  AddOldDocuments(1, false);
  ASSERT_TRUE(ix_->backfillUpdatedTimestamps(CancelToken(), 200).has_value());
  EXPECT_EQ(Missing(), 0u);
  // A closed range from 0 to 0 proves that a zero was really stored, which Missing() alone would
  // not show.
  EXPECT_EQ(ix_->total(numericRangeQuery("updated", 0.0, 0.0, true, true)), 1u);
  const std::string text = log.Text();
  EXPECT_NE(text.find("Backfilling missing updated timestamp with zero because added timestamp is missing"),
            std::string::npos);
  EXPECT_NE(text.find(R"("document":"https://old.example/0000")"), std::string::npos) << text;
}

TEST_F(MaintenanceTest, BadBatchSizeAndCancelledBackfillResumesAtNextOpening) {
  // Refused before an index is looked at.
  auto bad = ix_->backfillUpdatedTimestamps(CancelToken(), 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "updated timestamp backfill batch size must be positive");

  AddOldDocuments(5);
  CancelSource cancelled;
  // Cancelled before the call, so the backfill gives up at its first check and neither documents
  // nor marker change.
  cancelled.Cancel();
  auto st = ix_->backfillUpdatedTimestamps(cancelled.token(), 200);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrCanceled));
  EXPECT_EQ(Missing(), 5u);
  EXPECT_EQ(Marker(), "");

  // The opening starts the runner, which finishes the work.
  Open();
  // Open() has already waited for the runner, so its result can be read straight away.
  EXPECT_EQ(Marker(), "1");
  EXPECT_EQ(Missing(), 0u);
}

TEST(MaintenanceRunnerTest, RunsTasksInOrderAndJoinsFailures) {
  maintenanceRunner runner;
  // Needs no lock: the worker thread alone writes it, and the test reads it after wait() has
  // joined that thread.
  std::vector<std::string> ran;
  runner.start({{"first", [&](const CancelToken&) -> Status {
                   ran.push_back("first");
                   return Fail("broken");
                 }},
                {"second", [&](const CancelToken&) -> Status {
                   ran.push_back("second");
                   return Ok();
                 }},
                {"third", [&](const CancelToken&) -> Status {
                   ran.push_back("third");
                   return Fail("also broken");
                 }}});
  // The runner starts once, so these tasks are dropped and "again" must not show up in `ran`.
  runner.start({{"again", [&](const CancelToken&) -> Status {
                   ran.push_back("again");
                   return Ok();
                 }}});
  auto st = runner.wait();
  ASSERT_FALSE(st.has_value());
  // Failures come in task order with the task's name in front; "second" succeeded and leaves no
  // line. Its presence in `ran` shows that a failure does not stop the tasks after it.
  EXPECT_EQ(st.error().text(), "first: broken\nthird: also broken");
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third"}));
}

TEST(MaintenanceRunnerTest, CancelStopsLaterTasks) {
  maintenanceRunner runner;
  // Atomic because the test thread reads `first` while the worker may be writing it.
  std::atomic<bool> second{false}, first{false};
  runner.start({{"wait", [&](const CancelToken& ctx) -> Status {
                   first = true;
                   ctx.Wait();
                   return Fail(*ctx.Err());
                 }},
                {"later", [&](const CancelToken&) -> Status {
                   second = true;
                   return Ok();
                 }}});
  // Cancelling before the first task has begun would make the worker leave without any result, and
  // wait() would then report success.
  ASSERT_TRUE(vesko::testing::Eventually([&] { return first.load(); }));
  runner.cancel();
  auto st = runner.wait();
  ASSERT_FALSE(st.has_value());
  // The cancelled task's own error is still reported, while the task that never started adds
  // nothing.
  EXPECT_EQ(st.error().text(), "wait: context canceled");
  EXPECT_FALSE(second);
}

// Keeps the indexed files and the database in separate folders below one temporary directory.
// `dir_` stays as configured at the opening, and tests alter copies of it to pass to the clean-up.
class CleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = tmp_.path() / "files";
    fs::create_directories(files_);
    dir_.path = files_.string();
    dir_.label = "Files";
    cfg_ = testenv::Config(tmp_.path() / "db");
    cfg_.indexer.directories = {dir_};
    auto ix = Indexer::New(cfg_);
    ASSERT_TRUE(ix.has_value()) << ix.error().text();
    ix_ = std::move(*ix);
  }
  void TearDown() override {
    if (ix_) ix_->Close();
  }
  // Stored for user 0, the owner that a directory without a user stands for, so an unchanged
  // `dir_` would keep the document.
  void IndexFile(const std::string& name, const std::string& text) {
    const fs::path p = files_ / name;
    ASSERT_TRUE(WriteFileAtomic(p, text).has_value());
    auto st = ix_->IndexFile(p.string(), 0);
    ASSERT_TRUE(st.has_value()) << name << ": " << st.error().text();
  }
  bool Has(const std::string& name) {
    return ix_->GetByURLAndUser(PathToFileURL((files_ / name).string()), 0).has_value();
  }

  vesko::testing::TempDir tmp_;
  fs::path files_;
  config::Directory dir_;
  config::Config cfg_;
  std::unique_ptr<Indexer> ix_;
};

TEST_F(CleanupTest, RemovesDocumentsNoDirectoryAdmitsAndOrphanedContent) {
  IndexFile("a.txt", "alpha words");
  IndexFile("b.txt", "beta words");
  IndexFile("c.md", "# Gamma\n\ngamma words");
  // Not a local file, so the clean-up of documents must neither count nor remove it.
  document::Document web = testenv::WebDoc("https://example.com/", "Web", "web words");
  web.HTML = "<html><body><p>web words</p></body></html>";
  ASSERT_TRUE(ix_->Add(web).has_value());
  // Content nothing refers to.
  dataStore store((tmp_.path() / "db" / "data").string());
  dataWrite orphan(&store);
  ASSERT_TRUE(orphan.write(kAreaHTML, "<p>nobody's</p>").has_value());
  orphan.release();

  config::Directory no_txt = dir_;
  // Both .txt files were admitted when indexed; with this exclusion only c.md still is.
  no_txt.excludes = {"*.txt"};
  CleanupResult result;
  ASSERT_TRUE(ix_->Cleanup({no_txt}, result).has_value());
  // Two .txt files and one .md file; the web page is not among them.
  EXPECT_EQ(result.LocalDocumentsChecked, 3u);
  EXPECT_EQ(result.LocalDocumentsRemoved, 2u);
  EXPECT_EQ(result.LocalDocumentsSkipped, 0u);
  // A lower bound, as the orphan written above is the one file sure to be counted.
  EXPECT_GE(result.HTMLRemoved, 1u);
  EXPECT_FALSE(Has("a.txt"));
  EXPECT_FALSE(Has("b.txt"));
  EXPECT_TRUE(Has("c.md"));
  EXPECT_TRUE(ix_->GetByURLAndUser("https://example.com/", 0).has_value());

  const auto j = nlohmann::json::parse(result.ToJSON());
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // Sorted so that the check is about which names exist, not about their order.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"faviconRemoved", "htmlRemoved", "localDocumentsChecked",
                                            "localDocumentsRemoved", "localDocumentsSkipped"}));
  EXPECT_EQ(j["localDocumentsRemoved"], 2);
}

TEST_F(CleanupTest, UnknownOwnerIsSkippedAndNoDirectoriesRemovesAll) {
  IndexFile("a.txt", "alpha words");
  IndexFile("b.md", "beta words");
  // Makes the owner of any directory with a user impossible to find.
  ix_->SetUserLookup([](std::string_view) -> Result<std::uint64_t> { return Fail("user not found"); });
  config::Directory ghost = dir_;
  ghost.user = "ghost";
  LocalDocumentCleanupResult local;
  ASSERT_TRUE(ix_->CleanupLocalDocuments({ghost}, local).has_value());
  EXPECT_EQ(local.Checked, 2u);
  // Both paths lie in the directory, but with its owner unknown they must be kept.
  EXPECT_EQ(local.Skipped, 2u);
  EXPECT_EQ(local.Removed, 0u);
  EXPECT_TRUE(Has("a.txt"));

  // A directory owned by someone else: the ownerless documents are stale.
  ix_->SetUserLookup([](std::string_view) -> Result<std::uint64_t> { return std::uint64_t{9}; });
  config::Directory owned = dir_;
  owned.user = "nine";
  ASSERT_TRUE(ix_->CleanupLocalDocuments({owned}, local).has_value());
  // The same result object is used again; the clean-up resets it, so this is the count of the
  // second call alone.
  EXPECT_EQ(local.Removed, 2u);

  IndexFile("c.txt", "gamma words");
  CleanupResult result;
  // With no directories configured, nothing admits a local document, so the remaining one goes.
  ASSERT_TRUE(ix_->Cleanup({}, result).has_value());
  EXPECT_EQ(result.LocalDocumentsChecked, 1u);
  EXPECT_EQ(result.LocalDocumentsRemoved, 1u);
  EXPECT_FALSE(Has("c.txt"));
  EXPECT_EQ(ix_->TotalFiles(), 0u);
}

}  // namespace
}  // namespace vesko::server::indexer
