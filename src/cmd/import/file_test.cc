/*
 * Tests the path, name and input helpers directly, then runs the whole command in a sandbox
 * against a fake server. The helper tests use temporary directories and compare exact results,
 * including order and labels. The command test checks exit status, output and the documents the
 * server received, so it covers the way errors and hints pass from extraction up to the final
 * summary.
 */
#include "cmd/import/file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "base/testing/temp_dir.h"
#include "cmd/cli_run_test.h"
#include "cmd/import/fake_test.h"

namespace vesko::cmd {
namespace {

using importfake::FakeServer;

TEST(RemoteFileSource, Normalised) {
  // The cases cover surrounding spaces and brackets, lower-casing, dashes that are kept, trimmed
  // dots and dashes, a run of mixed characters, and a two-byte letter that must give one dash
  // rather than two.
  const std::pair<std::string, std::string> cases[] = {
      {" My Laptop (Work) ", "my-laptop-work"}, {"DESKTOP-AB12", "desktop-ab12"}, {"a--b", "a--b"},
      {"-.Box.-", "box"},                       {"__x__y!", "x-y"},               {"h\xc3\xa9h", "h-h"},
  };
  for (const auto& [in, want] : cases) {
    auto got = NormalizeRemoteFileSource(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want) << in;
  }
  EXPECT_FALSE(NormalizeRemoteFileSource("(!)"));
  // Only dots and dashes remain here, which are allowed characters but leave nothing after
  // trimming.
  EXPECT_FALSE(NormalizeRemoteFileSource(" .-. "));
  // "?", "#" and "%" must be escaped, since left alone they would end the path or start an escape;
  // the punctuation at the end of the name must stay as it is.
  auto url = RemoteFileURL(" My Laptop (Work) ", "/home/me/My Notes/a?#%\xc3\xa9$&+,:;=@~.txt");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "remote-file://my-laptop-work/home/me/My%20Notes/a%3F%23%25%C3%A9$&+,:;=@~.txt");
}

TEST(ImportExtension, LastElementOnly) {
  // A dot in a directory name must not count, with either kind of separator, and only the last of
  // several extensions is returned.
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b.HTML", ".html"}, {"/a.d/b", ""}, {"backup", ""}, {"x.tar.GZ", ".gz"}, {"c:\\x.d\\y", ""}, {".7z", ".7z"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ImportExtension(in), want) << in;
}

TEST(ReadImportFile, LimitsAndKinds) {
  vesko::testing::TempDir dir;
  // Exactly the limit, to pin down that the limit itself is still allowed.
  const std::string exact = dir.Write("exact.txt", std::string(1048576, 'a')).string();
  auto read = ReadImportFile(exact, 1048576);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->bytes.size(), 1048576u);
  const std::string big = dir.Write("big.txt", std::string(2000000, 'a')).string();
  auto refused = ReadImportFile(big, 1048576);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "file too large: file is 2000000 bytes, limit from indexer.max_file_size_mb is 1048576 bytes");
  EXPECT_TRUE(refused.error().Is(ErrFileTooLarge));
  auto folder = ReadImportFile(dir.path().string(), 1048576);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "input is not a regular file");
  auto gone = ReadImportFile((dir / "gone").string(), 1048576);
  ASSERT_FALSE(gone);
  // The system's error must survive the wrapping, so that callers can tell a missing file from a
  // refused one.
  EXPECT_TRUE(gone.error().Is(ErrNotExist));
}

TEST(ExpandImportInputs, OrderRulesAndLabels) {
  vesko::testing::TempDir dir;
  const std::string root = (dir / "notes").string();
  // Only a.md, b.md and sub/c.md should come out of the walk: skip.txt has the wrong type, and
  // .hidden and node_modules are directories the walk skips.
  for (const char* f : {"notes/b.md", "notes/a.md", "notes/skip.txt", "notes/.hidden/x.md", "notes/sub/c.md",
                        "notes/node_modules/d.md", "other/z.md"}) {
    dir.Write(f, "x");
  }
  config::Directory notes;
  notes.path = root;
  notes.label = "notes";
  notes.filetypes = {"md"};
  const std::vector<config::Directory> dirs = {notes};

  auto all = ExpandImportInputs({}, dirs);
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(*all, (std::vector<ImportFileInput>{{root + "/a.md", "notes"}, {root + "/b.md", "notes"},
                                                {root + "/sub/c.md", "notes"}}));

  // Given inputs keep their order; a file the rules refuse is still taken,
  // without the label; each path once.
  auto given = ExpandImportInputs({root + "/skip.txt", (dir / "other").string(), root + "/b.md", root + "/sub",
                                   root + "/b.md"},
                                  dirs);
  ASSERT_TRUE(given) << given.error().text();
  EXPECT_EQ(*given, (std::vector<ImportFileInput>{{root + "/skip.txt", ""},
                                                  {(dir / "other/z.md").string(), ""},
                                                  {root + "/b.md", "notes"},
                                                  {root + "/sub/c.md", "notes"}}));

  // With neither inputs nor configured directories there is nothing to do, which is an error and
  // not an empty list.
  auto none = ExpandImportInputs({}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no watched directories are configured");
  auto missing = ExpandImportInputs({"nope.md"}, {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("inspect input nope.md: ")) << missing.error().text();
}

TEST(ImportFileCommand, RefusalsAndHints) {
  FakeServer server;
  testcli::Sandbox box;
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-u", server.URL(), "import", "file"});
    return box.Run(std::move(args));
  };
  // The input "x" does not exist, so these messages also show that the flags are checked before
  // the inputs are looked at.
  const std::pair<std::vector<std::string>, std::string> refusals[] = {
      {{"--watch", "--start-date", "2024-01-01", "x"}, "--watch cannot be combined with --start-date or --end-date"},
      {{"--batch-size", "0", "x"}, "--batch-size must be between 1 and 100"},
      {{"--batch-size", "101", "x"}, "--batch-size must be between 1 and 100"},
      {{"--source", "(!)", "x"}, "--source must contain at least one ASCII letter or digit"},
  };
  for (const auto& [args, message] : refusals) {
    const testcli::Outcome o = run(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: " + message + "\n");
    EXPECT_EQ(o.out, "");
  }

  // A snapshot refused by the server names the export name to rename to; a
  // plain JSON object is a snapshot without that hint; an empty file fails.
  box.Write("work/backup", "notes about quinces\n");
  box.Write("work/plain.json", "{\"a\": 1}\n");
  box.Write("work/empty.txt", "");
  // Binary: NUL bytes (a UTF-16 byte-order mark would make "\xff\xfe" text).
  box.Write("work/data.bin", std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00", 11));
  // Two refusals are enough: only backup and plain.json get as far as being submitted, while
  // empty.txt and data.bin already fail during preparation.
  server.QueueAddStatuses({422, 422});
  const testcli::Outcome o = run({"--source", "box", "backup", "plain.json", "empty.txt", "data.bin"});
  // A run that finishes with failed files exits with 2, a command refused at the start with 1.
  EXPECT_EQ(o.status, 2) << o.err;
  EXPECT_EQ(o.out, "\xE2\x9C\x93 Imported 0 document(s) (4 errors)\n");
  EXPECT_TRUE(testcli::Has(o.err, "processing finished with 4 error(s)")) << o.err;
  EXPECT_TRUE(testcli::Has(o.err, "This file has no extension, so Vesko treated it as a file snapshot. If this is a "
                                  "Vesko JSON export, rename it to")) << o.err;
  EXPECT_TRUE(testcli::Has(o.err, "backup.json")) << o.err;
  std::size_t hints = 0;
  // Counts every occurrence, since a plain search could not show that the hint is absent for
  // plain.json and data.bin.
  for (std::size_t at = o.err.find("rename it to"); at != std::string::npos; at = o.err.find("rename it to", at + 1)) {
    ++hints;
  }
  EXPECT_EQ(hints, 2u) << o.err;  // backup and empty.txt, not plain.json
  EXPECT_TRUE(testcli::Has(o.err, "empty file")) << o.err;
  EXPECT_TRUE(testcli::Has(o.err, "plain text extraction requires valid UTF 8")) << o.err;
  const auto added = server.Added();
  // The fake server records refused submissions as well, so both files appear, in the order of the
  // arguments.
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].doc["url"], "remote-file://box" + (box.work() / "backup").string());
  EXPECT_EQ(added[0].doc["type"], 2);
  EXPECT_EQ(added[0].doc["label"], "import");

  // Inputs that cannot be expanded stop before anything, without a summary.
  const testcli::Outcome missing = run({"nothing-here.md"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_TRUE(testcli::Has(missing.err, "Error: inspect input nothing-here.md: ")) << missing.err;
}

}  // namespace
}  // namespace vesko::cmd
