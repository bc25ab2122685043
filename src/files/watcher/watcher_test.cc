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
#include "base/testing/eventually.h"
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

  // Waits up to 30 s for `path` to be reported as changed (or removed).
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

// Saves of one file 70 ms apart, closer than the 200 ms debounce window.
struct SaveRun {
  std::size_t reports = 0;
  // Stretches in which the saves could have left a 200 ms pause between two
  // of their events: the machine held this thread back.
  std::size_t gaps = 0;
  // A report came at least the window after the last save began.
  bool settled = false;
};

SaveRun SaveThreeTimes(const fs::path& dir) {
  SaveRun out;
  auto w = NewDirectoryWatcher({WatchDir(dir)});
  EXPECT_TRUE(w.has_value()) << w.error().text();
  if (!w.has_value()) return out;
  WatchRun run(std::move(*w));
  const fs::path f = dir / "note.txt";
  WatchTestClock::time_point prev_start{};
  WatchTestClock::time_point last_start{};
  const char* const texts[] = {"one", "two", "three"};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    if (i > 0) std::this_thread::sleep_for(milliseconds(70));  // pacing the saves
    last_start = WatchTestClock::now();
    WatchWrite(f, texts[i]);
    // The events of this save and of the one before lie between the start
    // of the one before and the end of this one.
    const auto end = WatchTestClock::now();
    if (end - (i > 0 ? prev_start : last_start) >= milliseconds(200)) ++out.gaps;
    prev_start = last_start;
  }
  // The last save is reported once the window has passed after it.
  out.settled = vesko::testing::Eventually([&] {
    const auto changed = run.Changed();
    return !changed.empty() && changed.back().second - last_start >= milliseconds(200);
  });
  // No report may follow it.
  std::this_thread::sleep_for(milliseconds(400));
  out.reports = run.Changed().size();
  return out;
}

TEST(WatcherTest, DebouncesRepeatedSaves) {
  // A stall of the watcher's own thread (which this thread cannot see) can
  // also split the saves; a debounce that works shows in one of a few runs,
  // one that does not in every run.
  bool debounced = false;
  for (int attempt = 0; attempt < 5 && !debounced; ++attempt) {
    vesko::testing::TempDir tmp;
    const SaveRun r = SaveThreeTimes(tmp.path());
    ASSERT_GE(r.reports, 1u);
    EXPECT_TRUE(r.settled) << "no report came the debounce window after the last save";
    debounced = r.reports <= 1 + r.gaps;
  }
  EXPECT_TRUE(debounced) << "every run reported the saves separately";
}

TEST(WatcherTest, IdleWatcherSleepsUntilAChangeArrives) {
  vesko::testing::TempDir tmp;
  // The watcher also watches the directory's parent: a quiet one, here.
  const fs::path watched = tmp.path() / "watched";
  fs::create_directories(watched);
  auto w = NewDirectoryWatcher({WatchDir(watched)});
  ASSERT_TRUE(w.has_value()) << w.error().text();
  WatchRun run(std::move(*w));
  // A second with nothing pending: a 100 ms tick would have woken ten times.
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_LE(run.watcher().wakeups(), 2u);
  // A change still arrives, and once reported the watcher sleeps again.
  const fs::path f = watched / "later.txt";
  WatchWrite(f, "text");
  ASSERT_TRUE(run.WaitChanged(f.string()));
  std::this_thread::sleep_for(milliseconds(300));
  const std::uint64_t settled = run.watcher().wakeups();
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_LE(run.watcher().wakeups() - settled, 1u);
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
    for (const auto& [name, want] : c.reported) {
      if (want) {
        ASSERT_TRUE(run.WaitChanged((tmp / name).string())) << name;
      }
    }
    // Files created later in a skipped directory are not seen either.
    for (const auto& [name, want] : c.reported) {
      if (!want) WatchWrite(tmp / name, "again");
    }
    // Nothing more may come for the skipped ones.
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
  // The refused ones, written first, never come.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(run.CountChanged((tmp / "other.txt").string()), 0);
  EXPECT_EQ(run.CountChanged((tmp / "drop.md").string()), 0);
}

TEST(WatcherTest, RemovalsReachOnRemoveOnlyWithDeleteOnRemove) {
  for (bool delete_on_remove : {true, false}) {
    // A file written and removed within the debounce window is not
    // reported as changed. A stall of either thread can stretch the two
    // events apart; a watcher that drops such changes shows it in one of a
    // few runs, one that does not in every run.
    bool dropped = false;
    for (int attempt = 0; attempt < 5 && !dropped; ++attempt) {
      vesko::testing::TempDir tmp;
      config::Directory d = WatchDir(tmp.path());
      d.delete_on_remove = delete_on_remove;
      auto w = NewDirectoryWatcher({d});
      ASSERT_TRUE(w.has_value());
      WatchRun run(std::move(*w));
      const fs::path gone = tmp / "gone.txt";
      WatchWrite(gone, "x");
      fs::remove(gone);
      // Moved within the directory, once its creation has been reported.
      const fs::path old_name = tmp / "old.txt";
      WatchWrite(old_name, "x");
      ASSERT_TRUE(run.WaitChanged(old_name.string()));
      fs::rename(old_name, tmp / "new.txt");
      ASSERT_TRUE(run.WaitChanged((tmp / "new.txt").string()));
      // Nothing more may come.
      std::this_thread::sleep_for(milliseconds(300));
      EXPECT_EQ(run.CountRemoved(gone.string()), delete_on_remove ? 1 : 0);
      EXPECT_EQ(run.CountRemoved(old_name.string()), delete_on_remove ? 1 : 0);
      EXPECT_EQ(run.CountChanged(old_name.string()), 1);
      dropped = run.CountChanged(gone.string()) == 0;
    }
    EXPECT_TRUE(dropped) << "a file written and removed at once was reported as changed in every run";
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
