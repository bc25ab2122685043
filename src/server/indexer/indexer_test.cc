/*
 * Runs the indexer on real index directories under temporary paths and checks what comes back:
 * return values, metadata keys inside the indexes, files on disk and captured log lines. Small
 * helpers open an indexer, read internal keys and counts, and build documents or bare indexes.
 * Several tests open the same data directory more than once, so the earlier holder has to be
 * closed or destroyed before the next open. Two of the tests form a pair, in which one starts this
 * same binary again as a second process and reads its result from a file. The damage tests alter
 * segment files directly while no indexer has them open.
 */
#include "server/indexer/indexer.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/testing/child.h"
#include "base/testing/temp_dir.h"
#include "korvi/document/document.h"
#include "korvi/index/brenix/brenix.h"
#include "korvi/index_impl.h"
#include "korvi/request/search_request.h"
#include "korvi/request/search_result.h"
#include "korvi/search/query/match_all_query.h"
#include "lexota/models/embedded.h"
#include "server/indexer/mapping.h"
#include "server/indexer/test_env_test.h"
#include "server/metrics/metrics.h"
#include "server/model/db.h"

namespace vesko::server::indexer {
namespace {

namespace fs = std::filesystem;
using document::DocType;
using document::Document;

// The parent test passes the data directory and the result file to its child process through these
// two variables. The child test skips itself when either is unset, so an ordinary run of the whole
// suite passes it by.
constexpr const char* kChildDirVar = "VESKO_INDEXER_TEST_CHILD_DIR";
constexpr const char* kChildOutVar = "VESKO_INDEXER_TEST_CHILD_OUT";

// A failed open is recorded as a non-fatal failure and comes back as nullptr, so callers check the
// pointer with ASSERT_NE before using it.
std::unique_ptr<Indexer> Open(const config::Config& cfg) {
  auto ix = Indexer::New(cfg);
  EXPECT_TRUE(ix.has_value()) << ix.error().text();
  return ix ? std::move(*ix) : nullptr;
}

// A missing index and a failed read each become a distinct string, so a comparison in a test fails
// with the reason in its output instead of dereferencing a null index.
std::string Internal(Indexer& ix, std::string_view index, std::string_view key) {
  auto i = ix.indexByName(index);
  if (!i) return "<no index>";
  auto v = i->GetInternal(key);
  return v ? *v : "<error " + v.error().text() + ">";
}

// A processed document that goes straight to the index of its language.
Document Ready(std::string url, std::string language, std::uint64_t user = 0, DocType type = DocType::Web) {
  Document d;
  d.URL = std::move(url);
  d.Title = "title";
  d.Text = "some text";
  d.Language = std::move(language);
  d.UserID = user;
  d.Type = type;
  d.Processed = true;
  return d;
}

// The counts 999 (no such index) and 998 (counting failed) lie far above what the tests expect, 16
// at most, so either failure shows up as a mismatch that tells which it was.
std::uint64_t DocCount(Indexer& ix, std::string_view index) {
  auto i = ix.indexByName(index);
  if (!i) return 999;
  auto n = i->DocCount();
  return n ? *n : 998;
}

// Fills an index directory with one document, written the way earlier
// software would, without any of the indexer's metadata.
void MakeBareIndex(const fs::path& path, std::string_view language, std::string_view id) {
  // The index is built through the engine directly, with no Indexer opened first, so the
  // components are registered here. A failing ASSERT returns only from this helper; the calling
  // test goes on.
  ASSERT_TRUE(RegisterEngineComponents().has_value());
  auto index = korvi::NewIndexUsing(path.string(), createMapping(language, false), "brenix", "lindel", nullptr);
  ASSERT_TRUE(index.has_value()) << index.error().text();
  Document d = Ready(std::string(id), std::string(language));
  ASSERT_TRUE((*index)->Index(id, documentValue(d)).has_value());
  // The index is closed so that the Indexer a test opens next can take over the same directory.
  ASSERT_TRUE((*index)->Close().has_value());
}

TEST(IndexerOpenTest, FreshDataDirectoryGetsAnIndexWithItsMetadata) {
  vesko::testing::TempDir tmp;
  // Neither directory level exists yet, so opening has to create the parents as well.
  const fs::path dir = tmp / "nested" / "data";
  auto ix = Open(testenv::Config(dir));
  ASSERT_NE(ix, nullptr);
  EXPECT_EQ(ix->DataDir(), dir.string());
  EXPECT_TRUE(fs::is_directory(dir / "index.db"));
  // The version is stored as decimal text; GetMetadata below parses the same key into the number
  // 8.
  EXPECT_EQ(Internal(*ix, "index.db", "marvik.index_version"), "8");
  EXPECT_EQ(Internal(*ix, "index.db", "marvik.analyzer_fingerprint"), AnalyzerFingerprint(false, false));
  EXPECT_EQ(Internal(*ix, "index.db", "marvik.embedding_fingerprint"), "");
  EXPECT_EQ(Internal(*ix, "index.db", "marvik.updated_backfill_complete"), "1");
  auto m = ix->GetMetadata();
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->version, 8);
  EXPECT_EQ(m->analyzer_fingerprint, AnalyzerFingerprint(false, false));
  EXPECT_EQ(ix->GetEmbeddingFingerprint().value(), "");
  EXPECT_EQ(ix->Total(), 0u);
}

TEST(IndexerOpenTest, SemanticSearchStoresTheEmbeddingFingerprint) {
  vesko::testing::TempDir tmp;
  auto cfg = testenv::Config(tmp.path());
  cfg.semantic_search.enable = true;
  cfg.indexer.keep_stopwords = true;
  cfg.indexer.detect_languages = true;
  lexota::RegisterEmbeddedModels();
  const std::string fp = cfg.semantic_search.EmbeddingFingerprint();
  // Guards the comparisons below: an index without semantic search reads back an empty
  // fingerprint, so an empty fp would match even if nothing had been stored.
  ASSERT_EQ(fp.size(), 64u);
  // The embedding queue keeps its jobs in the relational store: without one
  // it cannot start, and the indexer does not open.
  auto refused = Indexer::New(cfg);
  // The same configuration and directory are opened again below, so a failed start must leave the
  // data directory free for another attempt.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "start embedding queue: database is not initialized");
  model::Settings db;
  db.target = (tmp.path() / "db.sqlite3").string();
  ASSERT_TRUE(model::Init(db));
  auto ix = Open(cfg);
  ASSERT_NE(ix, nullptr);
  EXPECT_EQ(Internal(*ix, "index.db", "marvik.embedding_fingerprint"), fp);
  // Both arguments are true because keep_stopwords and detect_languages were both switched on
  // above.
  EXPECT_EQ(Internal(*ix, "index.db", "marvik.analyzer_fingerprint"), AnalyzerFingerprint(true, true));
  EXPECT_EQ(ix->GetEmbeddingFingerprint().value(), fp);
  EXPECT_EQ(ix->embeddingWorkers(), 2);
  // The indexer closes before the database is reset, because its embedding queue keeps its jobs
  // there.
  ix->Close();
  model::ResetDB();
}

TEST(IndexerOpenTest, UnsupportedLanguagesAreRefused) {
  vesko::testing::TempDir tmp;
  auto cfg = testenv::Config(tmp.path());
  // One supported code stands among two bad ones: the error must leave out "en" and list both
  // others, in the order given.
  cfg.indexer.languages = {"en", "xx", "!!"};
  auto ix = Indexer::New(cfg);
  ASSERT_FALSE(ix.has_value());
  EXPECT_EQ(ix.error().text(), "unsupported language(s) in indexer.languages: xx, !!");
}

TEST(IndexerMetadataTest, IndexWithoutMetadata) {
  vesko::testing::TempDir tmp;
  MakeBareIndex(tmp / "index.db", "default", "https://a.example/");
  {
    // There is no explicit Close in this block; the indexer's destruction at the closing brace is
    // what frees the directory for the next open.
    auto ix = Open(testenv::Config(tmp.path()));
    ASSERT_NE(ix, nullptr);
    auto m = ix->GetMetadata();
    ASSERT_TRUE(m.has_value());
    // A missing version is reported as -1, and SetMetadata below refuses that same number, so the
    // result of reading an unstamped index cannot be written back as a real version.
    EXPECT_EQ(m->version, -1);
    EXPECT_EQ(m->analyzer_fingerprint, "");
    // Opening stamps nothing itself; the opening's background backfill
    // marks the index once it has checked it.
    ASSERT_TRUE(ix->awaitMaintenance().has_value());
    // The mark is written by a background task, so reading it before awaitMaintenance has returned
    // would be a race.
    EXPECT_EQ(Internal(*ix, "index.db", "marvik.updated_backfill_complete"), "1");
    auto st = ix->SetMetadata(-1, AnalyzerFingerprint(false, false));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "store metadata in index.db: index version is missing");
    // The version is valid this time, so that the call gets past the version check and reaches the
    // one for the fingerprint.
    auto empty_fp = ix->SetMetadata(8, "");
    ASSERT_FALSE(empty_fp.has_value());
    EXPECT_EQ(empty_fp.error().text(), "store metadata in index.db: analyzer configuration fingerprint is missing");
  }
  {
    // With semantic search on, the missing version makes the start fail.
    auto cfg = testenv::Config(tmp.path());
    cfg.semantic_search.enable = true;
    auto ix = Indexer::New(cfg);
    ASSERT_FALSE(ix.has_value());
    EXPECT_EQ(ix.error().text(),
              "store initial embedding configuration metadata: store metadata in index.db: index version is missing");
  }
  auto ix = Open(testenv::Config(tmp.path()));
  ASSERT_NE(ix, nullptr);
  // The failed start above must not have spoiled the index: it opens with semantic search off and
  // accepts proper metadata.
  ASSERT_TRUE(ix->SetMetadata(8, AnalyzerFingerprint(false, false)).has_value());
  auto m = ix->GetMetadata();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->version, 8);
}

TEST(IndexerMetadataTest, DifferingFingerprintsAndBadVersion) {
  vesko::testing::TempDir tmp;
  auto ix = Open(testenv::Config(tmp.path()));
  ASSERT_NE(ix, nullptr);
  Document de = Ready("https://de.example/", "de");
  // Adding the first German document is what creates index_de.db; until then only index.db exists.
  ASSERT_TRUE(ix->AddDocument(de).has_value());
  // This handle is used to overwrite one internal key at a time, so that the language index
  // disagrees with index.db in exactly the respect being checked.
  auto de_index = ix->indexByName("index_de.db");
  ASSERT_NE(de_index, nullptr);
  // A new language index copies the main index's metadata.
  EXPECT_EQ(Internal(*ix, "index_de.db", "marvik.index_version"), "8");
  EXPECT_EQ(Internal(*ix, "index_de.db", "marvik.analyzer_fingerprint"), AnalyzerFingerprint(false, false));
  EXPECT_EQ(Internal(*ix, "index_de.db", "marvik.updated_backfill_complete"), "1");

  // One index with an embedding fingerprint and one without: none, no error.
  ASSERT_TRUE(de_index->SetInternal("marvik.embedding_fingerprint", std::string(64, 'e')).has_value());
  EXPECT_EQ(ix->GetEmbeddingFingerprint().value(), "");

  // The value has the length of a real fingerprint but differs from the one in index.db, which
  // keeps its own.
  ASSERT_TRUE(de_index->SetInternal("marvik.analyzer_fingerprint", std::string(64, 'a')).has_value());
  auto differ = ix->GetMetadata();
  ASSERT_FALSE(differ.has_value());
  EXPECT_EQ(differ.error().text(), "analyzer configuration fingerprints differ between index.db and index_de.db");

  // The matching fingerprint is put back first; otherwise the next calls would stop at the
  // fingerprint error and never show how versions are handled.
  ASSERT_TRUE(de_index->SetInternal("marvik.analyzer_fingerprint", AnalyzerFingerprint(false, false)).has_value());
  ASSERT_TRUE(de_index->SetInternal("marvik.index_version", "7").has_value());
  // Versions may differ without an error, unlike analyzer fingerprints: index.db holds 8,
  // index_de.db holds 7, and the older 7 is reported.
  EXPECT_EQ(ix->GetMetadata().value().version, 7);
  // A version that is not a number is an error, not a missing version, and the message names the
  // index and quotes the stored text.
  ASSERT_TRUE(de_index->SetInternal("marvik.index_version", "x8").has_value());
  auto bad = ix->GetMetadata();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "read metadata from index_de.db: parse index version \"x8\": invalid syntax");
}

// The second process of the lock test: opens the data directory named in
// the environment and writes the outcome to a file.
TEST(IndexerLockChild, OpenDataDirectory) {
  const char* dir = std::getenv(kChildDirVar);
  const char* out = std::getenv(kChildOutVar);
  if (dir == nullptr || out == nullptr) GTEST_SKIP() << "run by IndexerOpenTest.SecondProcessIsRefused";
  // Only the open itself is timed, so the parent can tell a wait for the lock from an immediate
  // refusal without counting process start-up.
  const auto start = std::chrono::steady_clock::now();
  auto ix = Indexer::New(testenv::Config(dir));
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  const std::string result = ix ? "opened" : ix.error().text();
  // The elapsed milliseconds come first, then a newline, then the outcome, for example "1600",
  // newline, "opened". The parent splits at the first newline, so that order must stay the same on
  // both sides.
  ASSERT_TRUE(WriteFileAtomic(out, std::to_string(ms) + "\n" + result).has_value());
}

TEST(IndexerOpenTest, SecondProcessIsRefused) {
  vesko::testing::TempDir tmp;
  // This indexer stays alive to the end of the test; it holds the data directory while the child
  // tries to open it.
  auto ix = Open(testenv::Config(tmp / "data"));
  ASSERT_NE(ix, nullptr);
  const std::string out = (tmp / "child.txt").string();
  std::vector<std::string> env_strings = vesko::testing::ChildTestEnvironment(
      {std::string(kChildDirVar) + "=" + (tmp / "data").string(), std::string(kChildOutVar) + "=" + out});
  // The pointers refer into env_strings, which must therefore not change or go away until the
  // child has been spawned. posix_spawn needs the closing null pointer to find the end of the
  // list.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // The child is this very test binary, found through the Linux /proc link, so no separate helper
  // program has to be built.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  // The filter limits the child to the one test. Without it the child would run the whole suite,
  // this test included, and spawn children of its own.
  std::string filter = "--gtest_filter=IndexerLockChild.OpenDataDirectory";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns an error number directly, so zero is the only success value and errno is
  // not consulted.
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // An exit code of zero alone does not prove that the open was tried, since a skipped test also
  // exits with zero; the result file read next does.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto text = ReadFile(out);
  ASSERT_TRUE(text.has_value());
  const auto newline = text->find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_EQ(text->substr(newline + 1),
            "cannot open index: index is already opened - close other Vesko instances and try again");
  // The open waited for the lock before giving up.
  EXPECT_GE(std::stoll(text->substr(0, newline)), 1500);
}

TEST(IndexerOpenTest, UnreadableIndexIsLeftAlone) {
  vesko::testing::TempDir tmp;
  // A regular file stands where the index directory belongs. Its content is compared afterwards,
  // so replacing it with a new index would be noticed.
  const fs::path file = tmp.Write("index.db", "not an index");
  auto ix = Indexer::New(testenv::Config(tmp.path()));
  ASSERT_FALSE(ix.has_value());
  EXPECT_FALSE(ix.error().text().empty());
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(ReadFile(file).value(), "not an index");

  // A directory that is no index is not replaced either.
  vesko::testing::TempDir tmp2;
  // Here index.db is a directory, but the JSON inside does not parse, so opening fails for a
  // different reason than with the plain file above.
  tmp2.Write("index.db/index_meta.json", "{broken");
  auto ix2 = Indexer::New(testenv::Config(tmp2.path()));
  ASSERT_FALSE(ix2.has_value());
  EXPECT_EQ(ReadFile(tmp2 / "index.db/index_meta.json").value(), "{broken");
}

// A changed byte in the newest segment file of the main index: the check
// finds it, opening refuses with an error that says so, and opening in
// repair mode rolls back, logging what was given up.
TEST(IndexerOpenTest, DamagedIndexIsRefusedInspectedAndRepairedOnRequest) {
  vesko::testing::TempDir tmp;
  const auto cfg = testenv::Config(tmp.path());
  {
    auto ix = Open(cfg);
    ASSERT_NE(ix, nullptr);
    for (const char* url : {"http://x.test/a", "http://x.test/b"}) {
      Document d = Ready(url, "");
      ASSERT_TRUE(ix->AddDocument(d).has_value());
    }
    // Closing comes before the inspection and before any file is changed, so that the indexer
    // itself no longer works on the store.
    ix->Close();
  }
  auto inspected = InspectIndexes(tmp.path().string());
  ASSERT_EQ(inspected.size(), 1u);
  EXPECT_EQ(inspected[0].name, "index.db");
  EXPECT_TRUE(inspected[0].status.has_value()) << inspected[0].status.error().text();

  // The damaged file must be one the index uses: a background merge that was
  // still running when the index closed can leave a newer file no snapshot
  // names, and a change there harms nothing. Files are tried newest first and
  // put back when the check does not mind them.
  const fs::path store = tmp / "index.db" / "store";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(store)) {
    if (e.path().extension() == ".dru") names.push_back(e.path().filename().string());
  }
  // Sorting through reverse iterators leaves the names in descending order, which puts the newest
  // file first.
  std::sort(names.rbegin(), names.rend());
  ASSERT_FALSE(names.empty());
  std::string newest;
  for (const std::string& name : names) {
    const std::string original = ReadFile(store / name).value();
    std::string bytes = original;
    // Flips the lowest bit of the middle byte, such as byte 50 of a 100-byte file. The length
    // stays the same, so only a check of the content can notice the change.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
    ASSERT_TRUE(WriteFileAtomic(store / name, bytes, 0600).has_value());
    inspected = InspectIndexes(tmp.path().string());
    ASSERT_EQ(inspected.size(), 1u);
    if (!inspected[0].status.has_value()) {
      newest = name;
      break;
    }
    // Reached only when the check still passed. Restoring the file before the next try means that
    // never more than one file is altered, so the error found later can be pinned to a single
    // name.
    ASSERT_TRUE(WriteFileAtomic(store / name, original, 0600).has_value());
  }
  ASSERT_FALSE(newest.empty()) << "no changed segment file was noticed";
  // The result still comes from the pass that left the loop, so it describes the file in newest.
  EXPECT_TRUE(inspected[0].damaged);
  EXPECT_NE(inspected[0].status.error().text().find(newest), std::string::npos) << inspected[0].status.error().text();

  auto refused = Indexer::New(cfg);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(isDamagedIndex(refused.error())) << refused.error().text();
  // A refused open must not clean up by itself; the damaged file stays until a repair is asked
  // for.
  EXPECT_TRUE(fs::exists(store / newest));

  // Capturing starts after the refused open, so the text examined below comes from the repair
  // alone.
  testenv::LogCapture log;
  auto repaired = Indexer::New(cfg, {.repair = true});
  ASSERT_TRUE(repaired.has_value()) << repaired.error().text();
  (*repaired)->Close();
  const std::string text = log.Text();
  EXPECT_NE(text.find("Search index repaired: "), std::string::npos) << text;
  EXPECT_NE(text.find("\"level\":\"error\""), std::string::npos) << text;
  EXPECT_NE(text.find("documents_lost"), std::string::npos) << text;
  auto quarantines = ListQuarantines(tmp.path().string());
  ASSERT_TRUE(quarantines.has_value()) << quarantines.error().text();
  ASSERT_EQ(quarantines->size(), 1u);
  EXPECT_TRUE(quarantines->front().path.starts_with((tmp / "quarantine" / "index.db").string()))
      << quarantines->front().path;
  // The repair moves the damaged file aside rather than deleting it, so its name must appear in
  // the quarantine's file list.
  EXPECT_NE(std::find(quarantines->front().files.begin(), quarantines->front().files.end(), newest),
            quarantines->front().files.end());
  inspected = InspectIndexes(tmp.path().string());
  ASSERT_EQ(inspected.size(), 1u);
  EXPECT_TRUE(inspected[0].status.has_value()) << inspected[0].status.error().text();
}

// A merge left out of its file the documents that a batch deleted, while
// that batch's own file stayed separate, and that file is then lost: the
// repair's log line counts the deletions it cannot undo, with their ids.
// (The batches and the merge are the engine's own, on the index the
// indexer made, so that no merge of the indexer's runs in between.)
TEST(IndexerOpenTest, RepairLogCountsTheDeletionsThatAMergeLeftOut) {
  vesko::testing::TempDir tmp;
  const auto cfg = testenv::Config(tmp.path());
  {
    auto ix = Open(cfg);
    ASSERT_NE(ix, nullptr);
    // Opening and closing once creates the index with the indexer's metadata but no documents; the
    // engine then works on its store directly.
    ix->Close();
  }
  const fs::path store = tmp / "index.db" / "store";
  {
    auto b = brenix::Brenix::New(
                 "", nlohmann::json{{"path", store.string()}, {"brenixMergePlanOptions", {{"MaxSegmentSize", 2}}}},
                 nullptr)
                 .value();
    ASSERT_TRUE(b->Open().has_value());
    auto doc = [](const std::string& id) {
      auto d = std::make_shared<korvi::document::Document>(id);
      d->AddField(korvi::document::TextField::FromStored("body", {}, "text " + id));
      return d;
    };
    // The first batch writes a0 to a5. The second writes a0 to a3 again, which marks those four as
    // deleted in the first file, and the third adds c0. Applied one after another, they give three
    // separate segment files.
    korvi::Batch first, second, third;
    for (int i = 0; i < 6; ++i) first.Update(doc("a" + std::to_string(i)));
    for (int i = 0; i < 4; ++i) second.Update(doc("a" + std::to_string(i)));  // replaces four
    third.Update(doc("c0"));
    for (korvi::Batch* batch : {&first, &second, &third}) ASSERT_TRUE(b->Batch(*batch).has_value());
    // The first and third batches' files into one; the second's stays.
    auto done = std::make_shared<std::promise<Status>>();
    // The future is taken before the merge is requested. The callback holds its own shared pointer
    // to the promise, so the promise lives as long as the callback does.
    auto outcome = done->get_future();
    brenix::MergeRequest request;
    request.plan = [](const brenix::IndexSnapshot&, std::span<const brenix::mergeplan::Segment* const> segments)
        -> Result<std::optional<brenix::mergeplan::MergePlan>> {
      brenix::mergeplan::MergeTask task;
      // Merging leaves out the four dead copies, so the new file holds a4, a5 and c0. The current
      // a0 to a3 then exist only in the second batch's file, which is the one cut short below.
      task.Segments = {segments[0], segments[2]};
      return std::optional<brenix::mergeplan::MergePlan>(brenix::mergeplan::MergePlan{{task}});
    };
    request.on_done = [done](const Status& st) { done->set_value(st); };
    ASSERT_TRUE(b->RequestMerge(std::move(request)).has_value());
    // Waits until the merge has finished; closing the engine earlier could leave the store without
    // the merged file.
    const Status merged = outcome.get();
    ASSERT_TRUE(merged.has_value()) << merged.error().text();
    ASSERT_TRUE(b->Close().has_value());
  }
  {
    // Only the newest record, as retention leaves it: nothing to roll back to.
    auto root = brenix::RootSkornImpl::Open((store / "root.skorn").string(), 0600, {}).value();
    const auto epochs = brenix::RootSkornSnapshotEpochs(*root).value();
    // The records are dropped in a single transaction. The loop starts at 1 because the epochs
    // come newest first: with epochs 5, 4 and 3, it deletes 4 and 3 and keeps 5.
    ASSERT_TRUE(root->Update([&](brenix::SkornTxImpl& tx) -> Status {
      for (std::size_t i = 1; i < epochs.size(); ++i) {
        std::string key;
        // The bucket key is the epoch in its ordered variable-length encoding, not its decimal
        // text, so it has to be rebuilt the same way to be found.
        brenix::EncodeUvarintAscending(key, epochs[i]);
        VESKO_RETURN_IF_ERROR(tx.Bucket("s")->DeleteBucket(key));
      }
      return Ok();
    }).has_value());
    // The root file is closed so that the repairing indexer can open it.
    ASSERT_TRUE(root->Close().has_value());
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(store)) {
    if (e.path().extension() == ".dru") names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);  // the second batch's, then the merged one
  const std::string lost = ReadFile(store / names.front()).value();
  // Keeping only the first half of the file makes the segment unreadable as a whole, so the repair
  // has to drop it together with its four documents.
  ASSERT_TRUE(WriteFileAtomic(store / names.front(), lost.substr(0, lost.size() / 2), 0600).has_value());

  testenv::LogCapture log;
  auto repaired = Indexer::New(cfg, {.repair = true});
  ASSERT_TRUE(repaired.has_value()) << repaired.error().text();
  (*repaired)->Close();
  const std::string text = log.Text();
  EXPECT_NE(text.find("\"repair\":\"segments_dropped\""), std::string::npos) << text;
  // Nothing can be undone, because the older copies of a0 to a3 are no longer in the merged file;
  // all four deletions are therefore counted as not undone, and their number is known.
  EXPECT_NE(text.find("\"deletions_undone\":0"), std::string::npos) << text;
  EXPECT_NE(text.find("\"deletions_not_undone\":4"), std::string::npos) << text;
  EXPECT_NE(text.find("\"deletions_unknown\":false"), std::string::npos) << text;
  // The ids are searched with their JSON quotes, so that "a0" cannot match by chance inside a
  // longer word.
  for (const char* id : {"\"a0\"", "\"a1\"", "\"a2\"", "\"a3\""}) {
    EXPECT_NE(text.find(id), std::string::npos) << id << " in " << text;
  }
}

// Finishing a reindex swap that a crash cut short removes the old indexes
// whole: a quarantine an earlier build kept inside one is moved into the
// data directory's quarantine first, byte for byte.
TEST(IndexerOpenTest, QuarantineInsideAnOldIndexSurvivesFinishingASwap) {
  vesko::testing::TempDir tmp;
  const auto cfg = testenv::Config(tmp.path());
  {
    auto ix = Open(cfg);
    ASSERT_NE(ix, nullptr);
    ix->Close();
  }
  const fs::path old_quarantine = tmp / "reindex-old" / "index_en.db" / "store.quarantine";
  fs::create_directories(old_quarantine);
  ASSERT_TRUE(WriteFileAtomic(old_quarantine / "0000000000aa.dru", "kept segment", 0600).has_value());
  // With the reindex-old directory still present, this marker is what the next open finds after a
  // crash between completing the swap and tidying up.
  ASSERT_TRUE(WriteFileAtomic(tmp / "reindex-complete", "1\n").has_value());

  auto ix = Indexer::New(cfg);
  ASSERT_TRUE(ix.has_value()) << ix.error().text();
  (*ix)->Close();
  EXPECT_FALSE(fs::exists(tmp / "reindex-old"));
  auto quarantines = ListQuarantines(tmp.path().string());
  ASSERT_TRUE(quarantines.has_value()) << quarantines.error().text();
  ASSERT_EQ(quarantines->size(), 1u);
  const QuarantineEntry& q = quarantines->front();
  // Only the parent directory is compared, since the indexer picks the last path component itself.
  // The quarantine keeps the name of the index it came from, index_en.db.
  EXPECT_EQ(fs::path(q.path).parent_path(), tmp / "quarantine" / "index_en.db");
  EXPECT_EQ(q.files, std::vector<std::string>{"0000000000aa.dru"});
  // The text "kept segment" is 12 bytes long.
  EXPECT_EQ(q.bytes, 12u);
  EXPECT_EQ(ReadFile(fs::path(q.path) / "0000000000aa.dru").value_or(""), "kept segment");
}

TEST(IndexerRoutingTest, LanguageIndexNames) {
  struct Case {
    const char* language;
    const char* index;
  };
  // Norwegian Bokmål, "nb", shares index_no.db. A language without an index of its own, such as
  // "bg", goes to index.db, as do unknown, empty and malformed codes.
  const Case cases[] = {
      {"de", "index_de.db"}, {"en", "index_en.db"}, {"ja", "index_ja.db"}, {"nb", "index_no.db"},
      {"zh", "index_zh.db"}, {"bg", "index.db"},    {"unknown", "index.db"}, {"und", "index.db"},
      {"", "index.db"},      {"!!", "index.db"},
  };
  for (const auto& c : cases) EXPECT_EQ(indexNameForLanguage(c.language), c.index) << c.language;
  // index_cjk.db counts as a language index by name, though no language in the table above is
  // routed to it.
  for (const char* yes : {"index_cjk.db", "index_de.db", "index_no.db", "index_ja.db"}) {
    EXPECT_TRUE(isLanguageIndexName(yes)) << yes;
  }
  // Each name fails in its own way: an unknown code, an empty code, the main index, a language
  // kept in the main index, a wrong extension, and "nb", whose file is named after "no".
  for (const char* no : {"index_zz.db", "index_.db", "index.db", "index_bg.db", "index_de.txt", "index_nb.db"}) {
    EXPECT_FALSE(isLanguageIndexName(no)) << no;
  }
}

TEST(IndexerRoutingTest, DocumentsGoToTheirLanguageIndex) {
  vesko::testing::TempDir tmp;
  // The two bare indexes differ in whether their names are recognized: index_cjk.db is opened and
  // its document counted, while index_zz.db is passed over although it is a working index.
  MakeBareIndex(tmp / "index_cjk.db", "ja", "https://cjk.example/");
  MakeBareIndex(tmp / "index_zz.db", "default", "https://zz.example/");
  auto ix = Open(testenv::Config(tmp.path()));
  ASSERT_NE(ix, nullptr);
  EXPECT_NE(ix->indexByName("index_cjk.db"), nullptr);
  EXPECT_EQ(ix->indexByName("index_zz.db"), nullptr);
  EXPECT_EQ(ix->Total(), 1u) << "the cjk index is searched, the zz index is not";

  for (const char* lang : {"de", "en", "ja", "nb", "bg", "unknown", "und"}) {
    Document d = Ready(std::string("https://") + lang + ".example/", lang);
    ASSERT_TRUE(ix->AddDocument(d).has_value()) << lang;
  }
  EXPECT_EQ(DocCount(*ix, "index_de.db"), 1u);
  EXPECT_EQ(DocCount(*ix, "index_en.db"), 1u);
  EXPECT_EQ(DocCount(*ix, "index_ja.db"), 1u);
  EXPECT_EQ(DocCount(*ix, "index_no.db"), 1u);
  // The documents for "bg", "unknown" and "und" share the main index.
  EXPECT_EQ(DocCount(*ix, "index.db"), 3u);
  // The main index, the cjk index found at opening, and the four just created for de, en, ja and
  // no.
  EXPECT_EQ(ix->indexes().size(), 6u);
  // Seven documents were added here and one was already in the cjk index. The Japanese document
  // went to index_ja.db, not to the cjk index.
  EXPECT_EQ(ix->Total(), 8u);
  // The variable stays in scope, so the explicit Close is what frees the directory for the second
  // indexer.
  ix->Close();

  // Reopened, the language indexes are found again.
  auto again = Open(testenv::Config(tmp.path()));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->indexes().size(), 6u);
  EXPECT_EQ(again->Total(), 8u);
}

TEST(IndexerRoutingTest, ConcurrentFirstDocumentsCreateOneIndex) {
  vesko::testing::TempDir tmp;
  auto ix = Open(testenv::Config(tmp.path()));
  ASSERT_NE(ix, nullptr);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 16; ++i) {
    // The loop counter is captured by value; by reference, a thread could read it after the loop
    // had moved on.
    threads.emplace_back([&, i] {
      // The URLs differ, so that 16 documents remain; with equal URLs they would overwrite one
      // another.
      Document d = Ready("https://fr.example/" + std::to_string(i), "fr");
      // Threads only count their failures, in an atomic, and the assertion runs on the main thread
      // after all have joined.
      if (!ix->AddDocument(d)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(ix->indexes().size(), 2u);
  EXPECT_EQ(DocCount(*ix, "index_fr.db"), 16u);
  // No thread fell back to the main index while another was still creating index_fr.db.
  EXPECT_EQ(DocCount(*ix, "index.db"), 0u);
}

TEST(IndexerTotalsTest, ByOwnerAndType) {
  vesko::testing::TempDir tmp;
  auto ix = Open(testenv::Config(tmp.path()));
  ASSERT_NE(ix, nullptr);
  // A user sees the public documents, those of user 0, plus their own: 3 public + 3 owned makes 6
  // for user 7, and 3 + 1 makes 4 for user 9. Local and Remote both count as files, so there are 3
  // files: one public and two of user 7, who sees all three, while user 9 sees just the public
  // one.
  std::vector<Document> docs = {
      Ready("https://p.example/1", "en"),
      Ready("https://p.example/2", "de"),
      Ready("file:///f/public.txt", "en", 0, DocType::Local),
      Ready("https://o.example/1", "en", 7),
      Ready("https://o.example/2", "unknown", 7, DocType::Remote),
      Ready("file:///f/seven.txt", "de", 7, DocType::Local),
      Ready("https://o.example/3", "en", 9),
  };
  for (auto& d : docs) ASSERT_TRUE(ix->AddDocument(d).has_value()) << d.URL;
  EXPECT_EQ(ix->Total(), 7u);
  EXPECT_EQ(ix->TotalByUser(0), 3u);
  EXPECT_EQ(ix->TotalByUser(7), 6u);
  EXPECT_EQ(ix->TotalByUser(9), 4u);
  EXPECT_EQ(ix->TotalFiles(), 3u);
  EXPECT_EQ(ix->TotalFilesByUser(0), 1u);
  EXPECT_EQ(ix->TotalFilesByUser(7), 3u);
  EXPECT_EQ(ix->TotalFilesByUser(9), 1u);
}

TEST(IndexerCloseTest, CloseTwiceThenNothingIsCreated) {
  vesko::testing::TempDir tmp;
  auto ix = Open(testenv::Config(tmp.path()));
  ASSERT_NE(ix, nullptr);
  testenv::LogCapture log;
  ix->Close();
  ix->Close();
  EXPECT_EQ(log.Text().find("failed to close index"), std::string::npos) << log.Text();
  // After closing, no language index can be created, so the main index is returned as the fallback
  // instead of null, and the reason goes to the log.
  auto index = ix->getOrCreate("fr");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->Name(), "index.db");
  const std::string text = log.Text();
  EXPECT_NE(text.find("Failed to create language indexer"), std::string::npos) << text;
  EXPECT_NE(text.find("index is closed"), std::string::npos) << text;
  EXPECT_NE(text.find("\"Name\":\"index_fr.db\""), std::string::npos) << text;
  // The attempt must not leave a directory behind, since a later open would take it for a language
  // index.
  EXPECT_FALSE(fs::exists(tmp / "index_fr.db"));
  Document d = Ready("https://fr.example/", "fr");
  auto st = ix->AddDocument(d);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().text().find("index is closed"), std::string::npos) << st.error().text();
  // On a closed indexer the total is 0, as Total has no way to return an error.
  EXPECT_EQ(ix->Total(), 0u);
}

TEST(IndexerBackgroundErrorTest, LoggedAndPersistErrorsPause) {
  vesko::testing::TempDir tmp;
  auto ix = Open(testenv::Config(tmp.path()));
  ASSERT_NE(ix, nullptr);
  auto callback = brenix::AsyncErrorCallbackByName("vesko_background_error");
  // A name with no registered callback would yield an empty function, and calling that would
  // throw.
  ASSERT_TRUE(static_cast<bool>(callback));
  testenv::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  // The callback is invoked directly on this thread, so the pause it makes after a persist error
  // can be timed around the call.
  callback(brenix::BrenixError("persister", brenix::ErrPersist, "disk full"), "/data/index.db");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  const std::string text = log.Text();
  EXPECT_NE(text.find("Search index background operation failed"), std::string::npos) << text;
  EXPECT_NE(text.find("\"index\":\"/data/index.db\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"level\":\"error\""), std::string::npos) << text;
}

TEST(IndexerMetricsTest, IndexingIsRecorded) {
  vesko::testing::TempDir tmp;
  auto ix = Open(testenv::Config(tmp.path()));
  ASSERT_NE(ix, nullptr);
  // Added before any metrics are attached, so it counts in the index size but never as an indexing
  // event.
  Document before = Ready("https://m.example/0", "en");
  ASSERT_TRUE(ix->AddDocument(before).has_value());
  auto m = metrics::Metrics::New(CancelToken(), ix.get());
  // The document gauge is already filled when the metrics are constructed, from the indexer passed
  // in.
  EXPECT_EQ(m->IndexDocumentCount.Get(), 1.0);
  ix->SetMetrics(m.get());
  EXPECT_EQ(ix->Metrics(), m.get());
  Document web = Ready("https://m.example/1", "en");
  Document local = Ready("file:///m/2.txt", "en", 0, DocType::Local);
  ASSERT_TRUE(ix->AddDocument(web).has_value());
  ASSERT_TRUE(ix->AddDocument(local).has_value());
  // Writing back is no indexing event.
  ASSERT_TRUE(ix->Save(web).has_value());
  // One, not two: neither the later Save of the same document nor the one added before SetMetrics
  // is counted.
  EXPECT_EQ(m->DocumentsIndexedTotal.Value("web"), 1.0);
  EXPECT_EQ(m->DocumentsIndexedTotal.Value("local"), 1.0);
  EXPECT_EQ(m->IndexingDuration.Count(), 2u);
  // The gauge is not raised by adding documents; it is read again here, and the 3 are the early
  // document, the web one and the local one.
  m->refreshGauges();
  EXPECT_EQ(m->IndexDocumentCount.Get(), 3.0);
  EXPECT_GT(m->DatastoreSizeBytes.Get(), 0.0);
  // The indexer holds a plain pointer, and m is destroyed before ix because it was declared later,
  // so the pointer is cleared before the metrics go away.
  ix->SetMetrics(nullptr);
  m->Stop();
}

}  // namespace
}  // namespace vesko::server::indexer
