// Indexes on disk with the segmented engine: create, close, reopen, a hard
// kill right after creation, and the end-to-end search over a reopened
// index. While the engine cannot yet keep its files on disk these tests skip.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/testing/temp_dir.h"
#include "korvi/batch.h"
#include "korvi/search_corpus_test.h"
#include "korvi/test_env_test.h"

namespace korvi {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testenv::Article;

// Creates an index on disk, or skips the test while the engine has no
// on-disk persistence.
#define CREATE_ON_DISK_OR_SKIP(var, dir)                                                              \
  auto var = NewIndexUsing((dir), testenv::ArticleMapping(), "brenix", "lindel", nullptr);           \
  if (!var.has_value() && var.error().text().find("not supported yet") != std::string::npos) {        \
    GTEST_SKIP() << var.error().text();                                                               \
  }                                                                                                   \
  ASSERT_TRUE(var.has_value()) << var.error().text()

// The batch mixes two documents with an internal key, so the reopen checks that one Batch() call
// carries both kinds through Close() to disk.
TEST(DiskIndexTest, CreateCloseReopenKeepsEverything) {
  testenv::RegisterAll();
  vesko::testing::TempDir tmp;
  const std::string dir = (fs::path(tmp.path()) / "idx").string();
  CREATE_ON_DISK_OR_SKIP(created, dir);
  auto b = (*created)->NewBatch();
  ASSERT_TRUE(b->Index("a", testenv::ArticleValue(Article{"a", "Title", "alpha bravo", "news", 3, 2})).has_value());
  ASSERT_TRUE(b->Index("b", testenv::ArticleValue(Article{"b", "Other", "charlie", "arts", 4, 1})).has_value());
  b->SetInternal("checkpoint", "42");
  ASSERT_TRUE((*created)->Batch(*b).has_value());
  ASSERT_TRUE((*created)->Close().has_value());

  // NewIndexUsing saves the metadata file before it adds create_if_missing, error_if_exists and
  // path to the options. With null options the file therefore holds just the storage and index
  // type names. The comparison is on exact text, so key order counts too.
  auto meta = vesko::ReadFile(dir + "/index_meta.json");
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(*meta, R"({"storage":"lindel","index_type":"brenix"})");
  EXPECT_TRUE(fs::exists(dir + "/store/root.skorn"));

  // A null runtime value is not an object, so nothing overrides the options stored with the index.
  auto reopened = OpenIndexUsing(dir, json(nullptr));
  ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
  EXPECT_EQ((*reopened)->DocCount().value(), 2u);
  EXPECT_EQ((*reopened)->GetInternal("checkpoint").value(), "42");
  // The test never writes this key: NewIndexUsing stored the mapping under it at creation.
  EXPECT_EQ((*reopened)->GetInternal("_mapping").value(), testenv::ArticleMapping()->ToJSON());
  auto doc = (*reopened)->Document("a");
  ASSERT_TRUE(doc.has_value());
  ASSERT_NE(*doc, nullptr);
  ASSERT_TRUE((*reopened)->Close().has_value());
}

// SIGKILL cannot be caught, so neither Close() nor a destructor runs in the child. What the parent
// then opens is just what NewIndexUsing had put on disk by the time it returned.
TEST(DiskIndexTest, HardKillRightAfterCreationLeavesAnOpenableIndex) {
  testenv::RegisterAll();
  vesko::testing::TempDir tmp;
  {
    // Skip early, in this process, when the engine cannot create on disk.
    const std::string probe = (fs::path(tmp.path()) / "probe").string();
    // The probe has its own directory: creation sets error_if_exists, so the child needs a path
    // where no index was made before.
    CREATE_ON_DISK_OR_SKIP(created, probe);
    ASSERT_TRUE((*created)->Close().has_value());
  }
  const std::string dir = (fs::path(tmp.path()) / "killed").string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto index = NewIndexUsing(dir, testenv::ArticleMapping(), "brenix", "lindel", nullptr);
    // _exit skips destructors and exit handlers, so the child leaves alone the objects it copied
    // from the parent, such as tmp. Code 3 means creation failed; 4 is reached only if the kill
    // did not end the process.
    if (!index.has_value()) ::_exit(3);
    ::kill(::getpid(), SIGKILL);
    ::_exit(4);
  }
  int status = 0;
  // Waiting first means the child is gone before its directory is opened again.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  auto reopened = OpenIndexUsing(dir, json(nullptr));
  ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
  EXPECT_EQ((*reopened)->DocCount().value(), 0u);
  EXPECT_EQ((*reopened)->GetInternal("_mapping").value(), testenv::ArticleMapping()->ToJSON());
}

TEST(DiskIndexTest, EndToEndSearchOverAReopenedIndex) {
  testenv::RegisterAll();
  vesko::testing::TempDir tmp;
  const std::string dir = (fs::path(tmp.path()) / "articles").string();
  const auto corpus = testenv::Corpus();
  {
    // The inner scope ends the batch and the first handle before the same directory is opened
    // again.
    CREATE_ON_DISK_OR_SKIP(created, dir);
    auto b = (*created)->NewBatch();
    for (const auto& a : corpus) ASSERT_TRUE(b->Index(a.id, testenv::ArticleValue(a)).has_value());
    ASSERT_TRUE((*created)->Batch(*b).has_value());
    ASSERT_TRUE((*created)->Close().has_value());
  }
  auto reopened = OpenIndexUsing(dir, json(nullptr));
  ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
  EXPECT_EQ((*reopened)->DocCount().value(), corpus.size());
  testenv::CheckEndToEndSearch(**reopened, corpus);
}

}  // namespace
}  // namespace korvi
