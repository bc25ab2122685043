#include "base/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vesko {
namespace {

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
      EXPECT_TRUE(got.error().text().starts_with("[json.exception.parse_error.101] parse error at line 1, column "))
          << got.error().text();
    } else {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().text();
      EXPECT_EQ(got->dump(), c.want) << c.text;
    }
  }
}

std::string Nested(int depth, std::string_view open = "[", std::string_view close = "]") {
  std::string out;
  for (int i = 0; i < depth; ++i) out += open;
  for (int i = 0; i < depth; ++i) out += close;
  return out;
}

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
    EXPECT_EQ(JsonDepthWithin(c.text), c.within) << c.text.substr(0, 40);
  }
}

TEST(JsonDepthTest, ParseRefusesDeepText) {
  auto deep = ParseJson(R"({"metadata":{"a":)" + Nested(10000) + "}}");
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().text(), kJsonTooDeep);
  auto fine = ParseJson(Nested(kMaxJsonDepth));
  ASSERT_TRUE(fine.has_value()) << fine.error().text();
}

}  // namespace
}  // namespace vesko
