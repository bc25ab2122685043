/*
 * Tests OpenLocalFile on a real tree with regular files, links that stay inside or lead outside,
 * and a FIFO. It tells three outcomes apart: a refusal with ErrFileURLNotAllowed, the "not a
 * regular file" message, and a plain system error for a missing file.
 */
#include "files/local_open.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/file.h"
#include "base/testing/temp_dir.h"

namespace vesko::files {
namespace {

namespace fs = std::filesystem;

TEST(OpenLocalFileTest, OpensOnlyRegularFilesInsideTheirDirectory) {
  vesko::testing::TempDir tmp;
  const fs::path root = tmp / "root";
  fs::create_directories(root / "sub");
  ASSERT_TRUE(WriteFileAtomic(root / "sub/a.txt", "hello").has_value());
  ASSERT_TRUE(WriteFileAtomic(tmp / "outside.txt", "secret").has_value());
  fs::create_symlink(tmp / "outside.txt", root / "escape.txt");
  fs::create_symlink(root / "sub/a.txt", root / "inside.txt");
  // This link leads to the parent of the root, so "up/outside.txt" looks like a path below the
  // root but resolves outside it.
  fs::create_directory_symlink(tmp.path(), root / "up");
  ASSERT_EQ(::mkfifo((root / "pipe.txt").c_str(), 0600), 0);
  config::Directory d;
  d.path = root.string();
  d.filetypes = {"txt"};
  const std::vector<config::Directory> dirs = {d};

  auto ok = OpenLocalFile(dirs, (root / "sub/../sub/a.txt").string());
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->size(), 5);
  EXPECT_EQ(ok->path(), (root / "sub/a.txt").string());
  // The result points into the caller's list, so that list must outlive the LocalFile.
  EXPECT_EQ(ok->directory(), &dirs[0]);
  auto linked = OpenLocalFile(dirs, (root / "inside.txt").string());
  ASSERT_TRUE(linked.has_value()) << linked.error().text();

  // The file "x.md" does not exist, yet it is refused rather than reported missing: the selection
  // is checked before the file is resolved.
  for (const fs::path& refused : {root / "escape.txt", root / "up/outside.txt", tmp / "outside.txt", root / "x.md"}) {
    auto r = OpenLocalFile(dirs, refused.string());
    ASSERT_FALSE(r.has_value()) << refused;
    EXPECT_TRUE(r.error().Is(ErrFileURLNotAllowed)) << refused << ": " << r.error().text();
  }
  // A FIFO is refused without blocking the open.
  auto pipe = OpenLocalFile(dirs, (root / "pipe.txt").string());
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error().text(), "not a regular file: " + (root / "pipe.txt").string());
  auto missing = OpenLocalFile(dirs, (root / "none.txt").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrNotExist)) << missing.error().text();
}

}  // namespace
}  // namespace vesko::files
