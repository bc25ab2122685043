/*
 * Runs the listening server on a second thread of the test process and checks that files of a
 * watched directory reach the index, whether present at start or written later, and leave it once
 * deleted. The test thread changes files on disk and looks documents up through the same Indexer
 * the server works with. Indexing runs apart from those changes, so the lookups are polled.
 * Logging and the database are set up before the server starts and closed after it ends.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "base/file.h"
#include "base/path.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_dir.h"
#include "logging/manager.h"
#include "server/indexer/indexer.h"
#include "server/model/db.h"
#include "server/runtime/runtime.h"

namespace vesko::server::runtime {
namespace {

namespace fs = std::filesystem;

bool runtimeFilesEventually(const std::function<bool()>& pred) {
  return vesko::testing::Eventually(pred, vesko::testing::kEventTimeout, std::chrono::milliseconds(25));
}

TEST(RuntimeLocalFilesTest, WatchedDirectoriesAreIndexedAndFollowed) {
  vesko::testing::TempDir dir;
  const fs::path files = dir / "files";
  fs::create_directories(files);
  ASSERT_TRUE(WriteFileAtomic(files / "first.txt", "first words").has_value());

  config::Config cfg = config::CreateDefaultConfig();
  cfg.app.directory = (dir / "data").string();
  cfg.indexer.detect_languages = false;
  // Port 0 lets the system pick a free port; base_url need not match it, since nothing here
  // connects.
  cfg.server.address = "127.0.0.1:0";
  cfg.server.base_url = "http://127.0.0.1:4433";
  config::Directory d;
  d.path = files.string();
  // Needed by the last check, where removing first.txt must drop its document too.
  d.delete_on_remove = true;
  cfg.indexer.directories = {d};
  auto change = logging::DefaultManager().Prepare({"info", "json", (dir / "log.json").string()});
  ASSERT_TRUE(change.has_value());
  ASSERT_TRUE(change->Apply().has_value());

  fs::create_directories(dir / "data");
  auto init = model::Init(DatabaseSettings(cfg));
  ASSERT_TRUE(init.has_value()) << init.error().text();
  auto idx = indexer::Indexer::New(cfg);
  ASSERT_TRUE(idx.has_value()) << idx.error().text();
  // Taken before ownership moves into the server task: the move leaves the object in place, so the
  // pointer still serves the lookups, all made before the cancel.
  indexer::Indexer* ix = idx->get();

  CancelSource ctx;
  std::promise<void> started;
  ListenOptions opts;
  opts.started = [&](ServerRuntime&) { started.set_value(); };
  auto result = std::async(std::launch::async, [&, idx = std::move(*idx)]() mutable {
    return listenRuntime(ctx.token(), cfg, std::move(idx), {}, opts);
  });
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  const auto stored = [&](const char* name) {
    return ix->GetByURLAndUser(PathToFileURL((files / name).string()), 0).has_value();
  };
  // The start-up scan queues what exists; the watcher follows changes.
  EXPECT_TRUE(runtimeFilesEventually([&] { return stored("first.txt"); }));
  ASSERT_TRUE(WriteFileAtomic(files / "second.txt", "second words").has_value());
  EXPECT_TRUE(runtimeFilesEventually([&] { return stored("second.txt"); }));
  fs::remove(files / "first.txt");
  EXPECT_TRUE(runtimeFilesEventually([&] { return !stored("first.txt"); }));

  // The cancel ends listenRuntime, and get() waits for that, so the database is not reset under a
  // running server.
  ctx.Cancel();
  auto st = result.get();
  EXPECT_TRUE(st.has_value()) << st.error().text();
  (void)logging::DefaultManager().Close();
  model::ResetDB();
}

}  // namespace
}  // namespace vesko::server::runtime
