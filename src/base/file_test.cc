/*
 * Runs the writers and readers on real files in temporary directories, and the bounded reader also
 * on streams held in memory. Counting directory entries shows whether a temporary file was left
 * behind. Two tests use threads, one to read while the file is being replaced and one to let
 * several creators compete for the same name.
 */
#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "base/testing/temp_dir.h"

namespace vesko {
namespace {

namespace fs = std::filesystem;

// Does not descend into subdirectories, but does count names starting with a dot, as those of the
// temporary files do.
int CountEntries(const fs::path& dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(WriteFileAtomic, ReplacesContentAndMode) {
  testing::TempDir dir;
  const fs::path p = dir / "rules.json";
  ASSERT_TRUE(WriteFileAtomic(p, "first", 0600).has_value());
  // The second mode differs from the first to show that it comes from this call and not from the
  // file being replaced.
  ASSERT_TRUE(WriteFileAtomic(p, "second version", 0640).has_value());
  EXPECT_EQ(ReadFile(p).value(), "second version");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(CountEntries(dir.path()), 1) << "no temporary file may remain";
}

TEST(WriteFileAtomic, FailureKeepsOldContentAndLeavesNoTemporary) {
  testing::TempDir dir;
  const fs::path p = dir / "target";
  ASSERT_TRUE(WriteFileAtomic(p, "old", 0644).has_value());
  // The target is now a non-empty directory: the rename must fail and the
  // previous file state must be what a reader sees.
  const fs::path d = dir / "dirtarget";
  fs::create_directories(d / "child");
  // The temporary file is written in full before the rename fails, so this runs the removal after
  // a failed rename. The two entries counted below are "target" and "dirtarget".
  auto st = WriteFileAtomic(d, "new");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(fs::is_directory(d));
  EXPECT_EQ(ReadFile(p).value(), "old");
  EXPECT_EQ(CountEntries(dir.path()), 2);

  // Here the temporary file cannot even be created, as its directory is missing.
  auto missing = WriteFileAtomic(dir / "no" / "such" / "dir" / "f", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrNotExist)) << missing.error().text();
}

TEST(WriteFileAtomic, ReadersNeverSeeATornFile) {
  testing::TempDir dir;
  const fs::path p = dir / "state";
  // The two contents differ in letter and length, and both exceed the 64 KiB buffer of ReadFile,
  // so one read of the file takes several calls and a replacement can fall between them.
  const std::string a(200'000, 'a');
  const std::string b(300'000, 'b');
  ASSERT_TRUE(WriteFileAtomic(p, a).has_value());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto got = ReadFile(p);
      // A failed read counts as bad too, since the name must exist throughout.
      if (!got || !(*got == a || *got == b)) bad.fetch_add(1);
    }
  });
  // Starts with b, as the file already holds a, so each write changes the content.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(WriteFileAtomic(p, i % 2 ? a : b).has_value());
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(WriteFileExclusive, CreatesOnceOnly) {
  testing::TempDir dir;
  const fs::path p = dir / ".secret_key";
  ASSERT_TRUE(WriteFileExclusive(p, "KEY1", 0600).has_value());
  // The file is already there, so the early lstat check answers, and the first key must remain.
  auto again = WriteFileExclusive(p, "KEY2", 0600);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrFileExists));
  EXPECT_EQ(again.error().text(), "create " + p.string() + ": file exists");
  EXPECT_EQ(ReadFile(p).value(), "KEY1");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(CountEntries(dir.path()), 1);
}

// Several threads may pass the early check before the file exists, so the step that refuses to
// replace has to pick the winner. One remaining entry shows that the losers removed their
// temporary files.
TEST(WriteFileExclusive, RacingCreatorsHaveOneWinner) {
  testing::TempDir dir;
  const fs::path p = dir / "once";
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      if (WriteFileExclusive(p, std::string(1000, static_cast<char>('a' + i))).has_value()) wins.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(ReadFile(p).value().size(), 1000u);
  EXPECT_EQ(CountEntries(dir.path()), 1);
}

TEST(ReadFile, ErrorTexts) {
  testing::TempDir dir;
  auto r = ReadFile(dir / "absent");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "open " + (dir / "absent").string() + ": no such file or directory");
  EXPECT_TRUE(r.error().Is(ErrNotExist));
  // A directory can be opened for reading, so the failure comes from read() and the text starts
  // with "read" instead of "open".
  auto d = ReadFile(dir.path());
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().text(), "read " + dir.path().string() + ": is a directory");
}

// Hands out at most `chunk` bytes a call, so callers have to cope with short reads, and returns 0
// once the data is used up. The position sits behind a shared pointer because the lambda's call
// operator is const; copies of the stream therefore share it.
ReadFn StringStream(std::string data, std::size_t chunk = 3) {
  auto pos = std::make_shared<std::size_t>(0);
  return [data = std::move(data), pos, chunk](std::span<char> buf) -> Result<std::size_t> {
    const std::size_t n = std::min({buf.size(), chunk, data.size() - *pos});
    data.copy(buf.data(), n, *pos);
    *pos += n;
    return n;
  };
}

TEST(ReadAllBoundedTest, Limits) {
  auto four = ReadAllBounded(StringStream("abcd"), 4);
  ASSERT_TRUE(four.has_value());
  EXPECT_EQ(*four, "abcd");

  auto five = ReadAllBounded(StringStream("abcde"), 4);
  ASSERT_FALSE(five.has_value());
  EXPECT_TRUE(five.error().Is(ErrFileTooLarge));
  EXPECT_EQ(five.error().text(), "file too large: limit is 4 bytes");

  // With limit 0 only the probe for a further byte runs, and an empty stream passes it.
  auto empty = ReadAllBounded(StringStream(""), 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");

  EXPECT_EQ(ReadAllBounded(StringStream("x"), -1).error().text(), "read limit must not be negative");

  // The stream's own error must come back with its text unchanged.
  auto failing = ReadAllBounded([](std::span<char>) -> Result<std::size_t> { return Fail("boom"); }, 10);
  EXPECT_EQ(failing.error().text(), "boom");
}

TEST(ReadAllBoundedTest, FileDescriptor) {
  testing::TempDir dir;
  // Larger than the 16384-byte buffer, so reading takes at least three calls.
  const fs::path p = dir.Write("f.txt", std::string(40000, 'x'));
  int fd = ::open(p.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto all = ReadAllBoundedFd(fd, 40000);
  ::close(fd);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 40000u);
  // Opened anew because the first read left the offset at the end. With a limit of 39999 the last
  // byte is the one too many.
  fd = ::open(p.c_str(), O_RDONLY);
  EXPECT_TRUE(ReadAllBoundedFd(fd, 39999).error().Is(ErrFileTooLarge));
  ::close(fd);
}

}  // namespace
}  // namespace vesko
