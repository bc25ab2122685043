#include "base/utf8.h"

#include <gtest/gtest.h>

namespace vesko {
namespace {

TEST(UTF8, DecodesValidAndRejectsInvalid) {
  struct Case {
    std::string bytes;
    std::size_t len;
    char32_t cp;
  } cases[] = {
      {"A", 1, U'A'},
      {"\xC3\xA9", 2, 0xE9},
      {"\xE2\x82\xAC", 3, 0x20AC},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xC0\xAF", 0, 0},          // overlong
      {"\xE0\x80\xAF", 0, 0},      // overlong
      {"\xED\xA0\x80", 0, 0},      // surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xE2\x82", 0, 0},          // truncated
      {"\x80", 0, 0},              // stray continuation
      {"\xFF", 0, 0},
  };
  for (const auto& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(DecodeUTF8(c.bytes, 0, &cp), c.len) << c.bytes;
    if (c.len) {
      EXPECT_EQ(cp, c.cp);
    }
  }
}

TEST(UTF8, EncodeRoundTripsEveryScalarValue) {
  std::string s;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    s.clear();
    AppendUTF8(s, cp);
    char32_t back = 0;
    ASSERT_EQ(DecodeUTF8(s, 0, &back), s.size());
    ASSERT_EQ(back, cp);
  }
  s.clear();
  AppendUTF8(s, 0xD800);
  EXPECT_EQ(s, "\xEF\xBF\xBD");
  EXPECT_TRUE(ValidUTF8("caf\xC3\xA9"));
  EXPECT_FALSE(ValidUTF8("caf\xC3"));
}

// Every byte is read: invalid ones as U+FFFD, one byte at a time.
TEST(UTF8, DecodeOrReplacementAlwaysMovesOn) {
  const std::string_view s = "a\xC3\xA9\xE2\x82\xFF\xF0\x9F\x98\x80";
  std::u32string got;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = DecodeUTF8OrReplacement(s, i, &cp);
    ASSERT_GE(n, 1u);
    got.push_back(cp);
    i += n;
  }
  EXPECT_EQ(got, U"a\u00e9\ufffd\ufffd\ufffd\U0001F600");
}

}  // namespace
}  // namespace vesko
