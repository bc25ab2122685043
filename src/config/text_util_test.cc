#include "config/text_util.h"

#include <gtest/gtest.h>

namespace vesko::config {
namespace {

TEST(TextUtilTest, TrimSpace) {
  struct Case {
    std::string_view in, want;
  } const cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},              // U+00A0, U+3000
      {"\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9", "x"},  // U+200A, U+2028, U+2029
      {" \x80 ", "\x80"},                            // a stray byte is kept
      {"a\xC2\xA0\xA0", "a\xC2\xA0\xA0"},            // a space before a stray byte stays
      {"x \xE2\x80", "x \xE2\x80"},                  // a cut sequence is no space
      {"\xE2\x80\x8B x", "\xE2\x80\x8B x"},          // U+200B is no white space
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(TextUtilTest, CountRunes) {
  EXPECT_EQ(CountRunes("a\xC3\xA9\xF0\x9F\x98\x80"), 3);
  EXPECT_EQ(CountRunes(""), 0);
  EXPECT_EQ(CountRunes("a\xC3"), std::nullopt);
}

}  // namespace
}  // namespace vesko::config
