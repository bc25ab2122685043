#include "base/quote.h"

#include <gtest/gtest.h>

namespace vesko {
namespace {

TEST(Quote, Escapes) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[31m", R"("\x1b[31m")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},  // printable Unicode stays
      {"\xFF\xFE", R"("\xff\xfe")"},                                  // not UTF-8
      {"\xC0\xAF", R"("\xc0\xaf")"},                                  // overlong form
      {"\xE2\x80\x8B", R"("\u200b")"},                                // zero-width space (format)
      {"\xC2\xA0", R"("\u00a0")"},                                    // no-break space is not printable
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},                        // language tag (format)
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},                    // emoji is a symbol
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(Quote, ASCIIOnly) {
  EXPECT_EQ(QuoteASCII("caf\xC3\xA9"), R"("caf\u00e9")");
  EXPECT_EQ(QuoteASCII("\xF0\x9F\x98\x80"), R"("\U0001f600")");
}

}  // namespace
}  // namespace vesko
