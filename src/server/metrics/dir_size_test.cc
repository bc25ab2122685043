/*
 * Checks the incremental size tracker against real temporary trees, both for the bytes it reports
 * and for how many directories it lists to find them. One test changes a tree step by step and
 * compares each result with a fresh full walk by dirSize. The other starts with a root that does
 * not exist, creates it and later replaces it. Each test keeps one tracker throughout, because the
 * state saved between calls is what is under test.
 */
#include "server/metrics/dir_size.h"

#include <cstdio>
#include <functional>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "server/metrics/metrics.h"

namespace vesko::server::metrics {
namespace {

namespace fs = std::filesystem;

void SizeAppend(const fs::path& p, std::size_t n) {
  FILE* f = std::fopen(p.c_str(), "a");
  // A failed assertion returns from this helper only, so the test itself goes on to its next line.
  ASSERT_NE(f, nullptr);
  std::fputs(std::string(n, 'y').c_str(), f);
  std::fclose(f);
}

TEST(DirSizeTrackerTest, FollowsChangesReadingOnlyWhatChanged) {
  vesko::testing::TempDir data;
  data.Write("db", std::string(100, 'x'));
  for (const char* shard : {"data/00/a", "data/01/b", "data/02/c", "index/seg"}) data.Write(shard, "12345");
  DirSizeTracker tracker(data.path().string());
  auto first = tracker.Size();
  ASSERT_TRUE(first.has_value()) << first.error().text();
  // 100 bytes in db and four files of 5 bytes each: 100 + 4 * 5 = 120.
  EXPECT_EQ(*first, 120u);
  const std::uint64_t walked = tracker.listings();
  EXPECT_EQ(walked, 6u);  // the root, data, its three shards, index

  // Nothing changed: nothing is read again.
  ASSERT_TRUE(tracker.Size().has_value());
  EXPECT_EQ(tracker.listings(), walked);

  // Each change is seen, each by listing only the directories it touched.
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"file grown in place", [&] { SizeAppend(data / "db", 50); }},
      {"file added to a shard", [&] { data.Write("data/01/d", std::string(30, 'z')); }},
      {"new subtree", [&] { data.Write("data/03/deep/e", std::string(7, 'z')); }},
      {"subtree removed", [&] { fs::remove_all(data / "data/00"); }},
      {"file renamed", [&] { fs::rename(data / "index/seg", data / "index/seg2"); }},
  };
  for (const Step& step : steps) {
    const std::uint64_t before = tracker.listings();
    step.change();
    auto size = tracker.Size();
    ASSERT_TRUE(size.has_value()) << step.what << ": " << size.error().text();
    auto full = dirSize(data.path().string());
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(*size, *full) << step.what;
    // The bound fits the widest step: writing data/03/deep/e changes data and brings in two new
    // directories, data/03 and data/03/deep.
    EXPECT_LE(tracker.listings() - before, 3u) << step.what;
  }
}

TEST(DirSizeTrackerTest, MissingRootFailsAndRecovers) {
  vesko::testing::TempDir data;
  const fs::path root = data / "later";
  DirSizeTracker tracker(root.string());
  EXPECT_FALSE(tracker.Size().has_value());
  data.Write("later/f", "abc");
  auto size = tracker.Size();
  ASSERT_TRUE(size.has_value()) << size.error().text();
  EXPECT_EQ(*size, 3u);
  // The root replaced by another directory of the same name is read anew.
  fs::remove_all(root);
  data.Write("later/g", "abcdef");
  size = tracker.Size();
  ASSERT_TRUE(size.has_value()) << size.error().text();
  EXPECT_EQ(*size, 6u);
}

}  // namespace
}  // namespace vesko::server::metrics
