/*
 * Checks the JSON readers and writers, mostly by holding them against nlohmann::json as the
 * reference. The tests of the quick reader turn both readers' answers into an optional dump, so
 * one comparison covers whether a text is accepted and which value it gives. The writer tests
 * compare appended bytes with the library's dump, and the depth tests probe both sides of
 * kMaxJsonDepth.
 */
#include "base/json.h"

#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vesko {
namespace {

// The library keeps object keys sorted, so an object given as b, a is expected back as a, b.
// Comparing dumps therefore ignores the order and white space of the input.
TEST(ParseJsonTest, Values) {
  struct Case {
    std::string_view text;
    const char* want;  // the value dumped again; nullptr: invalid
  } const cases[] = {
      {R"({"b":1,"a":[true,null,"x"]})", R"({"a":[true,null,"x"],"b":1})"},
      {" \n 42 \t", "42"},
      {"null", "null"},
      {R"("\u00e9")", "\"\xc3\xa9\""},
      {"", nullptr},
      {"{", nullptr},
      {"[1] [2]", nullptr},
      {"{'a':1}", nullptr},
      {"nul", nullptr},
  };
  for (const auto& c : cases) {
    auto got = ParseJson(c.text);
    if (c.want == nullptr) {
      ASSERT_FALSE(got.has_value()) << c.text;
      // Only the start of the message is fixed: the column differs from case to case, while the
      // line is 1 because no invalid case holds a line break.
      EXPECT_TRUE(got.error().text().starts_with("[json.exception.parse_error.101] parse error at line 1, column "))
          << got.error().text();
    } else {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().text();
      EXPECT_EQ(got->dump(), c.want) << c.text;
    }
  }
}

// Nested(2) gives "[[]]". With an opener such as {"a": the innermost object has no value, so the
// text is not valid JSON; it serves only for counting depth.
std::string Nested(int depth, std::string_view open = "[", std::string_view close = "]") {
  std::string out;
  for (int i = 0; i < depth; ++i) out += open;
  for (int i = 0; i < depth; ++i) out += close;
  return out;
}

// The check judges depth, not validity: an unterminated string and a run of lone closers both
// count as within. Siblings do not add up: two arrays of depth kMaxJsonDepth - 1 inside one more
// array reach exactly the limit. In the case with two backslashes the string ends at the next
// quote, so the brackets after it count and go one level too deep.
TEST(JsonDepthTest, Limit) {
  struct Case {
    std::string text;
    bool within;
  } const cases[] = {
      {Nested(kMaxJsonDepth), true},
      {Nested(kMaxJsonDepth + 1), false},
      {Nested(kMaxJsonDepth + 1, "{\"a\":", "}"), false},
      {"[" + Nested(kMaxJsonDepth) + "," + Nested(kMaxJsonDepth) + "]", false},
      {"[" + Nested(kMaxJsonDepth - 1) + "," + Nested(kMaxJsonDepth - 1) + "]", true},
      // Brackets inside strings, also after escaped quotes and backslashes,
      // are text.
      {"[\"" + std::string(2000, '[') + "\"]", true},
      {"[\"\\\"" + std::string(2000, '{') + "\"]", true},
      {"[\"\\\\\"," + Nested(kMaxJsonDepth) + "]", false},
      {"\"" + std::string(2000, '['), true},
      {std::string(2000, ']'), true},
  };
  for (const auto& c : cases) {
    // The texts run to thousands of bytes, so a failure shows only the first 40.
    EXPECT_EQ(JsonDepthWithin(c.text), c.within) << c.text.substr(0, 40);
  }
}

TEST(JsonDepthTest, ParseRefusesDeepText) {
  // Apart from its depth the text is valid JSON, so a refusal can only come from the limit.
  auto deep = ParseJson(R"({"metadata":{"a":)" + Nested(10000) + "}}");
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().text(), kJsonTooDeep);
  // The limit is inclusive: exactly kMaxJsonDepth levels still parse.
  auto fine = ParseJson(Nested(kMaxJsonDepth));
  ASSERT_TRUE(fine.has_value()) << fine.error().text();
}

}  // namespace
}  // namespace vesko

namespace vesko {
namespace {

// The library's verdict on a text: its value dumped, or nothing when it
// refuses the text.
std::optional<std::string> LibraryVerdict(std::string_view text) {
  // With exceptions switched off, a refused text comes back as a discarded value instead of a
  // throw. That has to be tested before dumping, because a discarded value can be dumped too.
  auto v = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v.dump();
}

// Has the same shape as LibraryVerdict so that the two compare directly. The error text is
// dropped, since the two readers word their errors differently.
std::optional<std::string> QuickVerdict(std::string_view text) {
  auto v = ParseJsonQuickly(text);
  if (!v) return std::nullopt;
  return v->dump();
}

// The cases carry no expected result; the library decides each one. Dumps also tell number types
// apart: 18446744073709551615 is the largest unsigned 64-bit integer and dumps as written, while
// the next number up is held as a double and dumps as 1.8446744073709552e+19.
TEST(ParseJsonQuicklyTest, AgreesWithTheLibrary) {
  const std::string_view cases[] = {
      // values and white space
      "null", "true", "false", " \t\r\n 42 \n", "[]", "{}", "[1,[2,[3]],{\"a\":{}}]", R"({"b":1,"a":[true,null,"x"]})",
      "\xEF\xBB\xBF{\"bom\":1}", "\xEF\xBB{}", "\xEF{}", "", " ", "nul", "truex", "[1,]", "{\"a\":1,}", "[1 2]",
      "{\"a\" 1}", "{a:1}", "{'a':1}", "[1] [2]", "{\"a\":1}}", "\x00", "[\x01]", "/*c*/1", "[1]//",
      // numbers
      "0", "-0", "-0.0", "01", "-", "-a", "+1", "1.", ".5", "1.5", "1e5", "1E+5", "1e-5", "1e", "1e+", "2.5e-3",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "1e308",
      "1e309", "-1e309", "1e-400", "123456789012345678901234567890", "0x10", "NaN", "Infinity", "-Infinity",
      // strings, escapes and UTF-8
      R"("")", R"("plain")", R"("\"\\\/\b\f\n\r\t")", R"("\u0041\u00e9\u4e2d")", R"("\uD83D\uDE00")",
      R"("\uDE00")", R"("\uD83D")", R"("\uD83Dx")", R"("\uD83D\u0041")", R"("\u12")", R"("\u12G4")", R"("\x")",
      R"("\u0000")", "\"a\tb\"", "\"a\nb\"", "\"unterminated", "\"\\", "\"caf\xC3\xA9\"", "\"\xC3\"", "\"\xC0\x80\"",
      "\"\xE0\x80\x80\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xF0\x9F\x98\x80\"", "\"\xFF\"", "\"\x80\"",
      "\"\xE2\x82\xAC\"",
      // repeated keys: the last counts
      R"({"a":1,"a":2})", R"({"ops":[1],"ops":null})",
  };
  for (std::string_view text : cases) {
    EXPECT_EQ(QuickVerdict(text), LibraryVerdict(text)) << "text: " << text;
  }
}

TEST(ParseJsonQuicklyTest, AgreesOnDamagedTexts) {
  // Every text one byte away from a valid batch: a byte dropped, or set to
  // one of the characters the grammar cares about.
  const std::string base = std::string(R"({"ops":[{"op":"add","url":"http://a.test/x?q=1","title":"T\u00e9st \"q\"",)") +
                           "\"text\":\"caf\xC3\xA9 \xE2\x82\xAC \\n line\"," +
                           R"("metadata":{"n":-12,"f":1.5e3,"b":[true,false,null]}},{"op":"delete","url":"u"}],)" +
                           R"("extra":{"k":[]}})";
  // Without this, a base that both readers refuse would let nearly all the comparisons below agree
  // without testing much.
  ASSERT_TRUE(QuickVerdict(base).has_value());
  // The last four are a raw control character, a UTF-8 continuation byte without its lead, and the
  // lead bytes of a two-byte and a three-byte sequence.
  const char replacements[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '0', '-', 'e', '.', ' ', 'u', '\x01',
                               '\x80', '\xC3', '\xEF'};
  // Each position gives 19 texts: one with the byte dropped and 18 with it replaced. A replacement
  // equal to the byte already there just repeats the base.
  for (std::size_t i = 0; i < base.size(); ++i) {
    std::string dropped = base;
    dropped.erase(i, 1);
    EXPECT_EQ(QuickVerdict(dropped), LibraryVerdict(dropped)) << "without byte " << i << ": " << dropped;
    for (char r : replacements) {
      std::string changed = base;
      changed[i] = r;
      EXPECT_EQ(QuickVerdict(changed), LibraryVerdict(changed)) << "byte " << i << " set: " << changed;
    }
  }
}

// Long runs of plain bytes in strings, with one byte the reader must look
// at (or one just beside those ranges) at every offset of the run.
TEST(ParseJsonQuicklyTest, AgreesOnLongStrings) {
  // Neighbours on both sides of each limit: 0x1F and the space around the end of the control
  // characters, ! and # around the quote, [ and ] around the backslash, 0x7F and 0x80 around the
  // end of ASCII.
  const char bytes[] = {'"', '\\', '\x01', '\x1F', ' ', '!', '#', '[', ']', '\x7F', '\x80', '\xC3', '\xFF'};
  for (char b : bytes) {
    for (std::size_t at = 0; at < 20; ++at) {
      std::string run(20, 'a');
      run[at] = b;
      // The run starts at bytes 2, 25 and 47 of the text, the last time right after an escape, so
      // the special byte is met at different alignments and in different reader states.
      const std::string text = "[\"" + run + "\",\"" + run + "\\n" + run + "\"]";
      // The detour through unsigned char prints 0x80 as 128 rather than as a negative number.
      EXPECT_EQ(QuickVerdict(text), LibraryVerdict(text)) << "byte " << int(static_cast<unsigned char>(b)) << " at " << at;
    }
  }
  const std::string valid = "[\"" + std::string(50, 'x') + "\xC3\xA9" + std::string(9, 'y') + "\"]";
  // Two refusals would also agree, so acceptance is asserted on its own.
  ASSERT_TRUE(QuickVerdict(valid).has_value());
  EXPECT_EQ(QuickVerdict(valid), LibraryVerdict(valid));
}

TEST(ParseJsonQuicklyTest, NestingLimit) {
  EXPECT_TRUE(ParseJsonQuickly(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']')).has_value());
  // One level more is refused by the reader itself, with a message that gives a byte position
  // instead of kJsonTooDeep.
  auto deep = ParseJsonQuickly(std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'));
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(deep.error().text().starts_with("invalid JSON at byte ")) << deep.error().text();
}

TEST(AppendJsonTest, WritesWhatTheLibraryDumps) {
  // Compact output that keeps UTF-8 unescaped. The replace handler turns malformed bytes into
  // U+FFFD; the default handler would throw on the texts with bad UTF-8.
  const auto dumped = [](const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
  const std::string_view texts[] = {"",
                                    "plain text, 100% ascii ~",
                                    "quote \" and back\\slash",
                                    "tab\tline\nreturn\r\x01\x1f\x7f",
                                    "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                                    "bad \xff utf-8 \xc3 cut",
                                    "<script>&amp;</script>",
                                    std::string_view("nul\0inside", 10),
                                    "eight by eight, then a \x7f",
                                    "0123456789abcdef\x1f",
                                    "0123456789abcdef0123456789abcdef\"",
                                    "0123456789abcdef0123456789abcde\\x",
                                    "0123456789abcdef \xc3\xa9"};
  for (const std::string_view text : texts) {
    // The leading x shows that the writer appends and leaves earlier content alone.
    std::string out = "x";
    AppendJsonString(out, text);
    EXPECT_EQ(out, "x" + dumped(nlohmann::json(text))) << text;
    out.clear();
    // The prefix is written as it stands, so the caller supplies the comma, the quoted key and the
    // colon.
    AppendJsonMember(out, ",\"k\":", text);
    EXPECT_EQ(out, ",\"k\":" + dumped(nlohmann::json(text))) << text;
  }
  // Every byte value at every place of the eight-byte steps and the tail.
  for (int b = 0; b < 256; ++b) {
    // 19 bytes make two steps of eight and a tail of three. Values from 0x80 up stand alone
    // between ASCII letters, so they also exercise the replacement of malformed UTF-8.
    for (std::size_t at = 0; at < 19; ++at) {
      std::string text(19, 'a');
      text[at] = static_cast<char>(b);
      std::string out;
      AppendJsonString(out, text);
      ASSERT_EQ(out, dumped(nlohmann::json(text))) << b << " at " << at;
    }
  }
  // JSON has no NaN or infinity; the library dumps both as null, and the writer must do the same.
  const double doubles[] = {0.0, -0.0, 1.0, 0.1, 1.4362644724586497, 1e-5, 1e21, 123456789012345678.0, -2.5e-300,
                            std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
  for (const double d : doubles) {
    std::string out;
    AppendJsonNumber(out, d);
    EXPECT_EQ(out, dumped(nlohmann::json(d))) << d;
  }
  std::string ints;
  // The smallest value is written as a difference because 9223372036854775808 on its own does not
  // fit a signed 64-bit integer.
  AppendJsonNumber(ints, std::int64_t{-9223372036854775807 - 1});
  ints += ' ';
  AppendJsonNumber(ints, std::uint64_t{18446744073709551615u});
  ints += ' ';
  AppendJsonNumber(ints, 0);
  ints += ' ';
  AppendJsonBool(ints, true);
  AppendJsonBool(ints, false);
  EXPECT_EQ(ints, "-9223372036854775808 18446744073709551615 0 truefalse");
}

}  // namespace
}  // namespace vesko
