/*
 * Tests UTF-8 decoding and encoding on hand-written byte strings and on every scalar value.
 * Several invalid sequences appear in both tables, since strict decoding must reject what lossy
 * decoding replaces.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace vesko {
namespace {

TEST(UTF8, DecodesValidAndRejectsInvalid) {
  // A len of 0 marks bytes that must be rejected; cp is then not compared, as the decoder stores
  // nothing.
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
    // Surrogates are encoded as U+FFFD, so they could not come back unchanged.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    s.clear();
    AppendUTF8(s, cp);
    char32_t back = 0;
    ASSERT_EQ(DecodeUTF8(s, 0, &back), s.size());
    ASSERT_EQ(back, cp);
    ASSERT_EQ(UTF8Length(cp), s.size());
  }
  s.clear();
  AppendUTF8(s, 0xD800);
  EXPECT_EQ(s, "\xEF\xBF\xBD");
  for (char32_t bad : {char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    char buf[4];
    // Both arguments are evaluated before the constructor runs, so buf is filled by the time it is
    // copied.
    EXPECT_EQ(std::string(buf, EncodeUTF8(bad, buf)), "\xEF\xBF\xBD");
    EXPECT_EQ(UTF8Length(bad), 3u);
  }
  EXPECT_TRUE(ValidUTF8("caf\xC3\xA9"));
  // C3 announces two bytes, but the text ends after one.
  EXPECT_FALSE(ValidUTF8("caf\xC3"));
}

TEST(UTF8, LossyDecodingGivesOneReplacementPerInvalidByte) {
  struct Case {
    std::string bytes;
    std::u32string want;
  } cases[] = {
      {"a\xC3\xA9", U"a\u00E9"},
      {"\xE2\x82", U"\uFFFD\uFFFD"},             // truncated
      {"\xE2\x82z", U"\uFFFD\uFFFDz"},           // cut short
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},     // surrogate
      {"\xC0\xAF", U"\uFFFD\uFFFD"},             // overlong
      {"\xF4\x90\x80\x80!", U"\uFFFD\uFFFD\uFFFD\uFFFD!"},
      {"\xEF\xBF\xBD", U"\uFFFD"},               // a real U+FFFD is 3 bytes
  };
  for (const auto& c : cases) {
    std::u32string got;
    // The position moves by at least one byte, so the loop ends. For E2 82 z, E2 fails and moves
    // on by one, 82 fails as a stray continuation, and z decodes as itself.
    for (std::size_t pos = 0; pos < c.bytes.size();) got.push_back(NextUTF8Lossy(c.bytes, &pos));
    EXPECT_EQ(got, c.want) << c.bytes;
  }
  char32_t cp = 0;
  EXPECT_EQ(DecodeUTF8Lossy("\xFF", 0, &cp), 1u);
  EXPECT_EQ(cp, kReplacementChar);
}

}  // namespace
}  // namespace vesko
