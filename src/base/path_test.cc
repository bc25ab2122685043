/*
 * Pins down which texts the path functions change and which they pass through. Each URL case is
 * checked in both directions, so an encoding change that decoding does not match fails here.
 */
#include "base/path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace vesko {
namespace {

TEST(ExpandHomeTest, OnlyTildeSlash) {
  // Overwrites HOME so that the results do not depend on who runs the test.
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(ExpandHome("~/docs/../x"), "/home/u/x");
  EXPECT_EQ(ExpandHome("~user/x"), "~user/x");
  EXPECT_EQ(ExpandHome("~"), "~");
  EXPECT_EQ(ExpandHome("/abs"), "/abs");
}

TEST(FileURLTest, RoundTrips) {
  // A literal "%41" in a name must become "%2541", or decoding would turn it into "A". The last
  // case shows that bytes that are not UTF-8 survive too.
  struct Case {
    std::string path, url;
  } cases[] = {
      {"/home/u/a.txt", "file:///home/u/a.txt"},
      {"/home/u/100% done.txt", "file:///home/u/100%25%20done.txt"},
      {"/home/u/%41.txt", "file:///home/u/%2541.txt"},
      {"C:/docs/a.txt", "file:///C:/docs/a.txt"},
      {"/d/operator^.html", "file:///d/operator%5E.html"},
      {"/d/a#b?c.txt", "file:///d/a%23b%3Fc.txt"},
      {"/d/caf\xC3\xA9 [1].txt", "file:///d/caf%C3%A9%20%5B1%5D.txt"},
      {"/d/a\\b\"c'<>|`{}.txt", "file:///d/a%5Cb%22c%27%3C%3E%7C%60%7B%7D.txt"},
      {"/d/-_.~$&+,:;=@.txt", "file:///d/-_.~$&+,:;=@.txt"},
      {"/d/bad\xFF\x01.txt", "file:///d/bad%FF%01.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathToFileURL(c.path), c.url) << c.path;
    EXPECT_EQ(FileURLToPath(c.url), c.path) << c.url;
  }
  // The scheme is matched by case, so an upper-case one counts as ordinary text.
  EXPECT_EQ(FileURLToPath("FILE:///x"), "FILE:///x");
  EXPECT_EQ(FileURLToPath("not a url"), "not a url");
}

}  // namespace
}  // namespace vesko
