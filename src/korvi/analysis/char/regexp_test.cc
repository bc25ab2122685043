/*
 * Checks char filters that replace each regular expression match in a text, first built directly
 * from a pattern and a template, then through named registry configurations. The direct tests fix
 * the template rules, the handling of empty matches and the error for a pattern that doesn't
 * compile. The registry test runs the same kind of filter through JSON, including the values used
 * when a key is absent or has the wrong type.
 */
#include "korvi/analysis/char/regexp.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "korvi/registry/registry.h"

namespace korvi::analysis {
namespace {

TEST(RegexpCharFilterTest, Replacements) {
  struct Case {
    const char* pattern;
    const char* replacement;
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {"[0-9]+", " ", "a1b22", "a b "},
      {"(\\w+)@(\\w+)", "$2 at $1", "me@host x", "host at me x"},
      {"(\\w+)@(\\w+)", "${2}_$1", "me@host", "host_me"},
      {"(?P<user>\\w+)@(?P<host>\\w+)", "$host/${user}", "me@host", "host/me"},
      {"(\\w+)@", "$1x|", "me@", "|"},       // "$1x" names a group "1x": nothing
      {"(\\w+)@", "$9|$nope|", "me@", "||"},  // no such groups
      {"a", "$$", "banana", "b$n$n$"},
      {"a", "${", "aa", "${${"},            // malformed templates stay as they are
      {"x*", "-", "abc", "-a-b-c-"},        // empty matches, leftmost first
      {"a*", "-", "baaac", "-b-c-"},        // no second replacement right after a match
      {"^a", "-", "aaa", "-aa"},
      {"é", "e", "café é", "cafe e"},
      {"z", "y", "nothing here", "nothing here"},
  };
  for (const auto& c : cases) {
    auto f = RegexpCharFilter::New(c.pattern, c.replacement);
    // Stops the test here on failure, since the next line dereferences the result.
    ASSERT_TRUE(f.has_value()) << c.pattern;
    EXPECT_EQ((*f)->Filter(c.input), c.want) << c.pattern << " " << c.replacement << " " << c.input;
  }
}

TEST(RegexpCharFilterTest, BadPattern) {
  auto f = RegexpCharFilter::New("(", " ");
  ASSERT_FALSE(f.has_value());
  // rfind with start 0 can match only at index 0, so this tests the prefix and leaves the rest of
  // the message open.
  EXPECT_EQ(f.error().text().rfind("unable to build regexp char filter: ", 0), 0u) << f.error().text();
}

TEST(RegexpCharFilterTest, ZeroWidthSpaces) {
  EXPECT_EQ(NewZeroWidthSpacesFilter()->Filter("می\u200Cخواهم"), "می خواهم");
}

TEST(RegisterCharFiltersTest, Configuration) {
  ASSERT_TRUE(RegisterCharFilters().has_value());
  // Registering again must succeed, not fail on names that are already there.
  ASSERT_TRUE(RegisterCharFilters().has_value());
  registry::Cache cache;
  using nlohmann::json;
  // No "replace" is given, and the expected text shows that each match then becomes one space.
  auto f = cache.DefineCharFilter("digits", json{{"type", "regexp"}, {"regexp", "[0-9]+"}});
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f)->Filter("a1b22"), "a b ");
  auto g = cache.DefineCharFilter("g", json{{"type", "regexp"}, {"regexp", "b"}, {"replace", "B"}});
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ((*g)->Filter("abc"), "aBc");
  // A "replace" that is not text counts as absent: "b" turns into a space, not into "3".
  auto h = cache.DefineCharFilter("h", json{{"type", "regexp"}, {"regexp", "b"}, {"replace", 3}});
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ((*h)->Filter("abc"), "a c");
  auto missing = cache.DefineCharFilter("m", json{{"type", "regexp"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "error building char filter: must specify regexp");
  auto zw = cache.CharFilterNamed("zero_width_spaces");
  ASSERT_TRUE(zw.has_value());
  EXPECT_EQ((*zw)->Filter("a\u200Cb"), "a b");
}

}  // namespace
}  // namespace korvi::analysis
