#include "base/path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace vesko {
namespace {

TEST(ExpandHomeTest, OnlyTildeSlash) {
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(ExpandHome("~/docs/../x"), "/home/u/x");
  EXPECT_EQ(ExpandHome("~user/x"), "~user/x");
  EXPECT_EQ(ExpandHome("~"), "~");
  EXPECT_EQ(ExpandHome("/abs"), "/abs");
}

TEST(FileURLTest, RoundTrips) {
  struct Case {
    std::string path, url;
  } cases[] = {
      {"/home/u/a.txt", "file:///home/u/a.txt"},
      {"/home/u/100% done.txt", "file:///home/u/100%25 done.txt"},
      {"/home/u/%41.txt", "file:///home/u/%2541.txt"},
      {"C:/docs/a.txt", "file:///C:/docs/a.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathToFileURL(c.path), c.url) << c.path;
    EXPECT_EQ(FileURLToPath(c.url), c.path) << c.url;
  }
  EXPECT_EQ(FileURLToPath("FILE:///x"), "FILE:///x");
  EXPECT_EQ(FileURLToPath("not a url"), "not a url");
}

}  // namespace
}  // namespace vesko
