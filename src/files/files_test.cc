/*
 * Tests the watched-directory functions declared in files/files.h: path matching, skip rules,
 * compressed names, owner lookup and settings checks. Most cases use made-up paths such as "/w",
 * so they fix how names are treated without needing files on disk. The symbolic link and settings
 * cases build real trees in a TempDir, because their results depend on where links lead and on
 * which directories exist. Owner lookups are lambdas standing in for the user store.
 */
#include "files/files.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"

namespace vesko::files {
namespace {

namespace fs = std::filesystem;

TEST(FindMatchingDirTest, OrderSeparatorAndCleaning) {
  std::vector<config::Directory> dirs(2);
  dirs[0].path = "/w/a";
  dirs[1].path = "/w/a/b";
  // The path lies in both entries, and the first one wins although the second is the deeper match.
  EXPECT_EQ(FindMatchingDir(dirs, "/w/a/b/f.txt"), &dirs[0]);
  EXPECT_EQ(FindMatchingDir(dirs, "/w/a"), &dirs[0]);
  // A shared text prefix is not enough: after "/w/a" the next character must be a separator, and
  // here it is "-".
  EXPECT_EQ(FindMatchingDir(dirs, "/w/a-extra/f.txt"), nullptr);
  // Cleaning turns this path into "/etc/passwd" before the comparison, so its "/w/a" start does
  // not count.
  EXPECT_EQ(FindMatchingDir(dirs, "/w/a/../../etc/passwd"), nullptr);
  std::vector<config::Directory> prefix(1);
  prefix[0].path = "/prefix";
  EXPECT_EQ(FindMatchingDir(prefix, "/prefix-extra/f"), nullptr);
}

TEST(FindMatchingDirTest, SymlinkOutOfDirectoryDoesNotMatch) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "w");
  tmp.Write("secret/key", "x");
  // The link's own path is below "w", but "w/link/key" resolves to "secret/key", which is outside.
  // The later "w/real.txt" shows that the directory itself still matches.
  fs::create_directory_symlink(tmp / "secret", tmp / "w" / "link");
  std::vector<config::Directory> dirs(1);
  dirs[0].path = (tmp / "w").string();
  EXPECT_EQ(FindMatchingDir(dirs, (tmp / "w" / "link" / "key").string()), nullptr);
  tmp.Write("w/real.txt", "x");
  EXPECT_EQ(FindMatchingDir(dirs, (tmp / "w" / "real.txt").string()), &dirs[0]);
}

TEST(ShouldSkipDirTest, Rules) {
  EXPECT_TRUE(ShouldSkipDir(".git", {}, false));
  EXPECT_TRUE(ShouldSkipDir("node_modules", {}, false));
  // The include_hidden flag lifts the built-in rule for node_modules as well as the one for dot
  // names.
  EXPECT_FALSE(ShouldSkipDir("node_modules", {}, true));
  EXPECT_FALSE(ShouldSkipDir(".git", {}, true));
  // Configured exclude patterns still apply when include_hidden is set.
  EXPECT_TRUE(ShouldSkipDir("build", {"bu*"}, true));
  // A malformed pattern matches nothing; it neither fails nor hides the directory.
  EXPECT_FALSE(ShouldSkipDir("src", {"[]"}, false));
  EXPECT_FALSE(ShouldSkipDir("src", {}, false));
}

// One list serves list-files and the scans: archives and compressed files by
// their last extension in any case, never a DOCX or a hidden ".gz".
TEST(IsCompressedFileTest, ByLastExtension) {
  for (const char* path : {"/d/changelog.Debian.gz", "/d/a.TGZ", "/d/b.bz2", "/d/c.xz", "/d/d.zst", "/d/e.zip",
                           "/d/f.rar", "/d/g.7z", "/d/h.tar", "i.tar.gz"}) {
    EXPECT_TRUE(IsCompressedFile(path)) << path;
  }
  // A leading dot alone makes no extension (".gz"), a directory's extension does not count
  // ("/d.gz/readme"), and ".gzip" is not on the list.
  for (const char* path : {"/d/a.docx", "/d/.gz", "/d/gz", "/d.gz/readme", "/d/a.gzip", "/d/notes.txt"}) {
    EXPECT_FALSE(IsCompressedFile(path)) << path;
  }
}

TEST(DirectoryMatchesPathTest, Rules) {
  config::Directory d;
  d.path = "/w";
  EXPECT_FALSE(DirectoryMatchesPath(nullptr, "/w/a.txt"));
  // The directory itself is not a file below it.
  EXPECT_FALSE(DirectoryMatchesPath(&d, "/w"));
  EXPECT_FALSE(DirectoryMatchesPath(&d, "/other/a.txt"));
  EXPECT_TRUE(DirectoryMatchesPath(&d, "/w/x/a.txt"));
  EXPECT_FALSE(DirectoryMatchesPath(&d, "/w/node_modules/a.txt"));
  EXPECT_FALSE(DirectoryMatchesPath(&d, "/w/.hidden"));  // IsMatching refuses hidden names
  d.include_hidden = true;
  EXPECT_TRUE(DirectoryMatchesPath(&d, "/w/node_modules/a.txt"));
  EXPECT_TRUE(DirectoryMatchesPath(&d, "/w/.hidden"));
  d.filetypes = {"md"};
  // Allowing hidden names does not widen the file types: "a.txt" passed above and fails once the
  // list holds just "md".
  EXPECT_FALSE(DirectoryMatchesPath(&d, "/w/node_modules/a.txt"));
}

TEST(FindDirUserTest, Owner) {
  std::vector<config::Directory> dirs(2);
  dirs[0].path = "/g";
  dirs[1].path = "/o";
  dirs[1].user = "ann";
  const UserLookup lookup = [](std::string_view name) -> Result<std::uint64_t> {
    if (name == "ann") return std::uint64_t{7};
    return Fail("record not found");
  };
  EXPECT_EQ(FindDirUser(dirs, "/g/x", lookup).value(), 0u);
  EXPECT_EQ(FindDirUser(dirs, "/none/x", lookup).value(), 0u);
  EXPECT_EQ(FindDirUser(dirs, "/o/x", lookup).value(), 7u);
  // The lookup's own "record not found" does not reach the caller; the message names the user
  // instead.
  dirs[1].user = "bob";
  EXPECT_EQ(FindDirUser(dirs, "/o/x", lookup).error().text(), "user \"bob\" not found");
}

TEST(ValidateDirectorySettingsTest, OverlapByLinkAndOwner) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  const UserLookup known = [](std::string_view) -> Result<std::uint64_t> { return std::uint64_t{1}; };
  config::Config cfg;
  // Row 1 is good, row 2 overlaps it through the link and also has an owner, and row 3 does not
  // exist. That makes three errors in row order, and the messages count rows from 1, so index 1 is
  // "Directory 2".
  cfg.indexer.directories.resize(3);
  cfg.indexer.directories[0].path = (tmp / "real").string();
  cfg.indexer.directories[1].path = (tmp / "link").string();
  cfg.indexer.directories[1].user = "ann";
  cfg.indexer.directories[2].path = (tmp / "missing").string();
  auto errs = ValidateDirectorySettings(cfg, known);
  ASSERT_EQ(errs.size(), 3u);
  EXPECT_EQ(errs[0].path, "indexer.directories");
  EXPECT_EQ(errs[0].code, "invalid_value");
  EXPECT_EQ(errs[0].message,
            "Directory 2: Directory paths must not overlap, including symbolic links. Use one row for each tree.");
  EXPECT_EQ(errs[1].message,
            "Directory 2: An owner requires multi user mode. Leave the owner empty for global files.");
  EXPECT_EQ(errs[2].message, "Directory 3: Choose an existing directory accessible to the server.");

  // With user handling on, an owner is allowed in principle, and the other problems are removed
  // below, so the failed lookup is the one error left.
  cfg.app.user_handling = true;
  const UserLookup unknown = [](std::string_view) -> Result<std::uint64_t> { return Fail("no"); };
  cfg.indexer.directories.resize(2);
  cfg.indexer.directories[1].path = (tmp / "other").string();
  fs::create_directories(tmp / "other");
  errs = ValidateDirectorySettings(cfg, unknown);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].message, "Directory 2: The owner could not be resolved. Choose an existing username.");
}

}  // namespace
}  // namespace vesko::files
