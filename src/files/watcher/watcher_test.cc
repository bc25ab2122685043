#include "files/watcher/watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/testing/temp_dir.h"
#include "logging/log.h"
#include "logging/manager.h"

namespace vesko::files {
namespace {

namespace fs = std::filesystem;
using WatchTestClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A watcher running in its own thread, with what it reported.
class WatchRun {
 public:
  explicit WatchRun(std::unique_ptr<Watcher> w, bool with_remove = true) : w_(std::move(w)) {
    thread_ = std::thread([this, with_remove] {
      WatchFn on_remove;
      if (with_remove) on_remove = [this](const std::string& p) { record(removed_, p); };
      status_ = w_->Run(CancelToken(), [this](const std::string& p) { record(changed_, p); }, on_remove);
    });
  }
  ~WatchRun() { Stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    w_->Close();
    thread_.join();
  }
  Watcher& watcher() { return *w_; }

  // Waits up to 5 s for `path` to be reported as changed (or removed).
  bool WaitChanged(const std::string& path) { return waitFor(changed_, path); }
  bool WaitRemoved(const std::string& path) { return waitFor(removed_, path); }
  std::vector<std::pair<std::string, WatchTestClock::time_point>> Changed() {
    std::lock_guard lock(mu_);
    return changed_;
  }
  int CountChanged(const std::string& path) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [p, t] : changed_) n += p == path;
    return n;
  }
  int CountRemoved(const std::string& path) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [p, t] : removed_) n += p == path;
    return n;
  }
  const Status& status() const { return status_; }

 private:
  using Events = std::vector<std::pair<std::string, WatchTestClock::time_point>>;
  void record(Events& into, const std::string& p) {
    {
      std::lock_guard lock(mu_);
      into.emplace_back(p, WatchTestClock::now());
    }
    cv_.notify_all();
  }
  bool waitFor(Events& in, const std::string& path) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& [p, t] : in) {
        if (p == path) return true;
      }
      return false;
    });
  }

  std::unique_ptr<Watcher> w_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  Events changed_, removed_;
  Status status_;
};

config::Directory WatchDir(const fs::path& p) {
  config::Directory d;
  d.path = p.string();
  return d;
}

void WatchWrite(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  FILE* f = std::fopen(p.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

TEST(WatcherTest, DebouncesRepeatedSaves) {
  vesko::testing::TempDir tmp;
  auto w = NewDirectoryWatcher({WatchDir(tmp.path())});
  ASSERT_TRUE(w.has_value()) << w.error().text();
  WatchRun run(std::move(*w));
  const fs::path f = tmp / "note.txt";
  // Saves closer together than the debounce window are one change. On a
  // busy machine a pause between two saves can outlast the window; such a
  // gap (measured) may start a change of its own, and nothing else may.
  std::size_t gaps = 0;
  auto last = WatchTestClock::now();
  const char* const texts[] = {"one", "two", "three"};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    if (i > 0 && WatchTestClock::now() - last >= milliseconds(200)) ++gaps;
    WatchWrite(f, texts[i]);
    last = WatchTestClock::now();
    std::this_thread::sleep_for(milliseconds(70));
  }
  ASSERT_TRUE(run.WaitChanged(f.string()));
  std::this_thread::sleep_for(milliseconds(400));
  auto changed = run.Changed();
  ASSERT_GE(changed.size(), 1u);
  ASSERT_LE(changed.size(), 1u + gaps);
  EXPECT_GE(changed.back().second - last, milliseconds(200));
}

TEST(WatcherTest, NewSubdirectoriesFollowTheDirectoryRules) {
  struct Case {
    bool include_hidden;
    std::map<std::string, bool> reported;
  };
  const std::vector<Case> cases = {
      {false, {{"new/a.txt", true}, {"node_modules/b.txt", false}, {".hid/c.txt", false}, {"skipme/d.txt", false}}},
      {true, {{"new/a.txt", true}, {"node_modules/b.txt", true}, {".hid/c.txt", true}, {"skipme/d.txt", false}}},
  };
  for (const auto& c : cases) {
    vesko::testing::TempDir tmp;
    config::Directory d = WatchDir(tmp.path());
    d.include_hidden = c.include_hidden;
    d.excludes = {"skipme"};
    auto w = NewDirectoryWatcher({d});
    ASSERT_TRUE(w.has_value()) << w.error().text();
    WatchRun run(std::move(*w));
    for (const auto& [name, want] : c.reported) WatchWrite(tmp / name, "x");
    ASSERT_TRUE(run.WaitChanged((tmp / "new/a.txt").string()));
    // Files created later in a skipped directory are not seen either.
    for (const auto& [name, want] : c.reported) {
      if (!want) WatchWrite(tmp / name, "again");
    }
    std::this_thread::sleep_for(milliseconds(400));
    for (const auto& [name, want] : c.reported) {
      EXPECT_EQ(run.CountChanged((tmp / name).string()), want ? 1 : 0) << name << " hidden=" << c.include_hidden;
    }
  }
}

TEST(WatcherTest, RefusedFilesAreNeverReported) {
  vesko::testing::TempDir tmp;
  config::Directory d = WatchDir(tmp.path());
  d.filetypes = {"md"};
  d.patterns = {"keep*"};
  auto w = NewDirectoryWatcher({d});
  ASSERT_TRUE(w.has_value());
  WatchRun run(std::move(*w));
  WatchWrite(tmp / "other.txt", "x");
  WatchWrite(tmp / "drop.md", "x");
  WatchWrite(tmp / "keep.md", "x");
  ASSERT_TRUE(run.WaitChanged((tmp / "keep.md").string()));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(run.Changed().size(), 1u);
}

TEST(WatcherTest, RemovalsReachOnRemoveOnlyWithDeleteOnRemove) {
  for (bool delete_on_remove : {true, false}) {
    vesko::testing::TempDir tmp;
    config::Directory d = WatchDir(tmp.path());
    d.delete_on_remove = delete_on_remove;
    auto w = NewDirectoryWatcher({d});
    ASSERT_TRUE(w.has_value());
    WatchRun run(std::move(*w));
    // Written and removed within the debounce interval: the change is
    // dropped.
    const fs::path gone = tmp / "gone.txt";
    WatchWrite(gone, "x");
    fs::remove(gone);
    // Moved within the directory.
    const fs::path old_name = tmp / "old.txt";
    WatchWrite(old_name, "x");
    std::this_thread::sleep_for(milliseconds(400));
    fs::rename(old_name, tmp / "new.txt");
    ASSERT_TRUE(run.WaitChanged((tmp / "new.txt").string()));
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(run.CountChanged(gone.string()), 0);
    EXPECT_EQ(run.CountRemoved(gone.string()), delete_on_remove ? 1 : 0);
    EXPECT_EQ(run.CountRemoved(old_name.string()), delete_on_remove ? 1 : 0);
    EXPECT_EQ(run.CountChanged(old_name.string()), 1);
  }
}

TEST(WatcherTest, SymlinkedDirectoryReportsConfiguredPaths) {
  vesko::testing::TempDir tmp;
  fs::create_directories(tmp / "real/sub");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  auto w = NewDirectoryWatcher({WatchDir(tmp / "link")});
  ASSERT_TRUE(w.has_value());
  WatchRun run(std::move(*w));
  WatchWrite(tmp / "real/sub/f.txt", "x");
  ASSERT_TRUE(run.WaitChanged((tmp / "link/sub/f.txt").string()));
  EXPECT_EQ(run.CountChanged((tmp / "real/sub/f.txt").string()), 0);
}

TEST(WatcherTest, OverflowRescansEveryMatchingFileOnce) {
  vesko::testing::TempDir tmp;
  WatchWrite(tmp / "a.txt", "x");
  WatchWrite(tmp / "deep/b.txt", "x");
  WatchWrite(tmp / ".hidden.txt", "x");
  WatchWrite(tmp / "single/only.txt", "x");
  WatchWrite(tmp / "single/ignored.txt", "x");
  auto w = NewWatcher({WatchDir(tmp / "deep")}, {(tmp / "single/only.txt").string()});
  ASSERT_TRUE(w.has_value()) << w.error().text();
  WatchRun run(std::move(*w));
  run.watcher().injectOverflow();
  ASSERT_TRUE(run.WaitChanged((tmp / "deep/b.txt").string()));
  ASSERT_TRUE(run.WaitChanged((tmp / "single/only.txt").string()));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(run.Changed().size(), 2u);
}

TEST(WatcherTest, MissingDirectoryIsLoggedOrFatal) {
  vesko::testing::TempDir tmp;
  const fs::path log_path = tmp / "log.jsonl";
  {
    auto change = logging::DefaultManager().Prepare({"debug", "json", log_path.string()});
    ASSERT_TRUE(change.has_value());
    ASSERT_TRUE(change->Apply().has_value());
  }
  const fs::path missing = tmp / "missing";
  auto lenient = NewDirectoryWatcher({WatchDir(missing), WatchDir(tmp / "there")});
  (void)logging::DefaultManager().Close();
  logging::SetGlobalLevel(logging::Level::kInfo);
  ASSERT_TRUE(lenient.has_value()) << lenient.error().text();
  EXPECT_NE(ReadFile(log_path).value_or("").find("File watcher could not observe a path"), std::string::npos);
  fs::create_directories(tmp / "present");
  {
    auto w = NewDirectoryWatcher({WatchDir(missing), WatchDir(tmp / "present")});
    ASSERT_TRUE(w.has_value());
    WatchRun run(std::move(*w));
    WatchWrite(tmp / "present/p.txt", "x");
    EXPECT_TRUE(run.WaitChanged((tmp / "present/p.txt").string()));
  }
  auto strict = NewWatcher({WatchDir(missing)}, {});
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().text(), "watch directory " + missing.string() + ": " + missing.string() +
                                       ": no such file or directory");
}

}  // namespace
}  // namespace vesko::files
