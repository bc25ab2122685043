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

}  // namespace
}  // namespace vesko
