#include <gtest/gtest.h>

#include "config/config.h"

namespace vesko::config {
namespace {

Directory Dir(std::vector<std::string> types, std::vector<std::string> patterns, std::vector<std::string> excludes = {},
              bool hidden = false) {
  Directory d;
  d.path = "/srv";
  d.filetypes = std::move(types);
  d.patterns = std::move(patterns);
  d.excludes = std::move(excludes);
  d.include_hidden = hidden;
  return d;
}

TEST(DirectoryPatternsTest, Validate) {
  const std::string msg = "Use valid nonempty file name glob patterns.";
  const std::pair<Directory, std::string> cases[] = {
      {Dir({}, {"*.md", "report-[0-9]?.pdf", "[^.]*", "\\*literal"}), ""},
      {Dir({}, {}, {"*.tmp"}), ""},
      {Dir({}, {""}), msg},
      {Dir({}, {"[a-"}), msg},
      {Dir({}, {"[a-]"}), msg},
      {Dir({}, {"[]"}), msg},
      {Dir({}, {"[^]"}), msg},
      {Dir({}, {"[abc"}), msg},
      {Dir({}, {"abc\\"}), msg},
      {Dir({}, {"*.md"}, {"ok", "[z-"}), msg},
  };
  for (const auto& [d, want] : cases) {
    EXPECT_EQ(d.validatePatterns(), want) << (d.patterns.empty() ? "" : d.patterns[0]);
  }
}

TEST(DirectoryMatchTest, Table) {
  struct Case {
    Directory dir;
    std::string path;
    bool want;
  };
  const Case cases[] = {
      {Dir({"md", "txt"}, {}), "notes/Readme.MD", true},
      {Dir({"md", "txt"}, {}), "archive.tar.gz", false},
      {Dir({"md"}, {}), "Makefile", false},
      {Dir({".md"}, {}), "a.md", false},
      {Dir({}, {"report-*"}), "a/report-2024.pdf", true},
      {Dir({}, {"report-*"}), "a/summary.pdf", false},
      {Dir({}, {"*"}), ".env", false},
      {Dir({}, {"*"}, {}, true), ".env", true},
      {Dir({}, {"*"}, {"*.bak"}), "backup.bak", false},
      {Dir({}, {"*"}), "dir/file/", true},
      {Dir({}, {"file?.txt"}), "file\u00e9.txt", true},
      {Dir({}, {"[a-c]*.log"}), "b1.log", true},
      {Dir({}, {"[^a-c]*.log"}), "b1.log", false},
      {Dir({}, {"\\*.txt"}), "*.txt", true},
      {Dir({}, {"\\*.txt"}), "a.txt", false},
      {Dir({}, {"*a*b*c"}), "xxaybzc", true},
      {Dir({}, {"*a*b*c"}), "xxaybzcd", false},
      // A malformed glob neither admits nor excludes.
      {Dir({}, {"[a-"}), "a", false},
      {Dir({}, {}, {"[a-"}), "a", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.dir.IsMatching(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace vesko::config
