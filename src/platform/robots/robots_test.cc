/*
 * Checks robots.txt handling at two levels: single patterns against a path through PatternMatches,
 * and whole texts through Rules::Parse, whose result is then asked with Allowed(agent, path).
 */
#include "platform/robots/robots.h"

#include <gtest/gtest.h>

namespace vesko::platform::robots {
namespace {

TEST(RobotsTest, PatternMatching) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"/private", "/private/x", true},  {"/private", "/privatex", true}, {"/private", "/public", false},
      {"/*.php", "/a/b.php?x=1", true},  {"/*.php$", "/a/b.php", true},   {"/*.php$", "/a/b.php?x", false},
      {"/a*b*c", "/axxbyyc", true},      {"/a*b*c", "/axxbyy", false},    {"/$", "/", true},
      {"/$", "/x", false},               {"*", "/anything", true},        {"/fish*", "/fish", true},
      {"/x/*/z$", "/x/y/z", true},       {"/x/*/z$", "/x/y/z/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PatternMatches(c.pattern, c.path), c.match) << c.pattern << " " << c.path;
  }
}

TEST(RobotsTest, GroupsAndPrecedence) {
  // The first Disallow precedes any User-agent line and so belongs to no group. VeskoBot and other
  // share one group, and the lower-case veskobot group later adds /merged to the first.
  const Rules rules = Rules::Parse(
      "# comment\n"
      "Disallow: /before-any-group\n"
      "User-agent: *\n"
      "Disallow: /private\n"
      "Allow: /private/open\n"
      "Disallow: /tie\n"
      "Allow: /tie\n"
      "\n"
      "User-agent: VeskoBot\n"
      "User-agent: other\n"
      "Disallow: /bots-only   # trailing comment\n"
      "Disallow:\n"
      "Sitemap: https://x/sitemap.xml\n"
      "user-agent: veskobot\n"
      "disallow: /merged\n");
  EXPECT_FALSE(rules.Allowed("*", "/private/x"));
  EXPECT_TRUE(rules.Allowed("*", "/public"));
  // Allow /private/open has 13 characters against 8 for Disallow /private.
  EXPECT_TRUE(rules.Allowed("*", "/private/open/page")) << "longer rule wins";
  EXPECT_TRUE(rules.Allowed("*", "/tie")) << "allow wins a tie";
  EXPECT_TRUE(rules.Allowed("*", "/before-any-group"));
  EXPECT_TRUE(rules.Allowed("*", "/bots-only"));

  EXPECT_FALSE(rules.Allowed("VeskoBot/1.0 (+https://example.org)", "/bots-only"));
  EXPECT_FALSE(rules.Allowed("veskobot", "/merged")) << "groups of one agent merge";
  // The empty Disallow in the VeskoBot group refuses nothing here either.
  EXPECT_TRUE(rules.Allowed("VeskoBot/1.0", "/private/x")) << "a named group replaces *";
  EXPECT_FALSE(rules.Allowed("Mozilla/5.0 (compatible; VeskoBot/1.0)", "/bots-only")) << "name inside the agent";
  EXPECT_FALSE(rules.Allowed("SomethingElse/2", "/private/a"));
}

TEST(RobotsTest, EmptyAndRefuseAll) {
  EXPECT_TRUE(Rules::Parse("").Allowed("*", "/x"));
  EXPECT_TRUE(Rules::Parse("<html><body>Not found</body></html>").Allowed("*", "/x"));
  const Rules none = Rules::Parse("User-agent: *\nDisallow: /\n");
  EXPECT_FALSE(none.Allowed("*", "/"));
  EXPECT_FALSE(none.Allowed("AnyBot/1", "/a?b"));
  EXPECT_TRUE(Rules::Parse("User-agent: bot\nDisallow: /\n").Allowed("other", "/")) << "no group applies";
  // A carriage return left in the pattern would make it longer than /x, and the path would be
  // allowed.
  EXPECT_FALSE(Rules::Parse("User-agent: *\r\nDisallow: /x\r\n").Allowed("*", "/x")) << "CRLF lines";
}

}  // namespace
}  // namespace vesko::platform::robots
