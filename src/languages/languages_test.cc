/*
 * Checks tag resolution and its refusals, candidate filtering, the detector lists and the legacy
 * spellings against literal expectations. The last test instead reads its codes from an installed
 * ISO 639-3 table and skips itself when that file is absent.
 */
#include "languages/languages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace vesko::languages {
namespace {

// The expected values are listed in member order: tag, base, detector code, analyzer name, index
// key.
struct ResolveCase {
  std::string input;
  Resolution want;
};

TEST(ResolveTest, ResolvesTags) {
  const ResolveCase cases[] = {
      {" EN ", {"en", "en", "en", "en", "en"}},
      {"\u00a0de\t\n", {"de", "de", "de", "de", "de"}},
      {"no", {"nb", "nb", "nb", "no", "no"}},
      {"no-NO", {"nb-NO", "nb", "nb", "no", "no"}},
      {"iw-IL", {"he-IL", "he", "", "default", ""}},
      {"ja", {"ja", "ja", "ja", "cjk", "ja"}},
      {"zh", {"zh", "zh", "zh", "cjk", "zh"}},
      {"el", {"el", "el", "el", "default", ""}},
      {"ckb", {"ckb", "ckb", "", "ckb", "ckb"}},
      {"pt-br", {"pt-BR", "pt", "pt", "pt", "pt"}},
      {"zh-hant-tw", {"zh-Hant-TW", "zh", "zh", "cjk", "zh"}},
      {"eng", {"en", "en", "en", "en", "en"}},
      {"in-ID", {"id-ID", "id", "id", "default", ""}},
      {"he", {"he", "he", "", "default", ""}},
      {"i-klingon", {"tlh", "tlh", "", "default", ""}},
      {"UND", {"unknown", "unknown", "", "default", ""}},
      {"Unknown", {"unknown", "unknown", "", "default", ""}},
  };
  for (const auto& c : cases) {
    auto r = Resolve(c.input);
    // Stops before the result is dereferenced below. The streamed error() is evaluated just when
    // the assertion fails, so it is not called on a success.
    ASSERT_TRUE(r) << c.input << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.input;
  }
}

TEST(ResolveTest, RefusesTags) {
  // Each text fails at a different kind of check: "en_US" on its character, the 129 letters on the
  // length limit of 128, "qaa" on the private-use range, and "xx" on the known-language table
  // although it is well formed.
  const std::string refused[] = {"und-US", "qaa", "qtz-DE", "en-u-co-phonebk", "en-x-private", "x-foo", "en_US",
                                 std::string(129, 'a'), "", "   ", "xx", "xx-", "en--US", "aaaa", "abcdefghi"};
  for (const auto& text : refused) {
    auto r = Resolve(text);
    ASSERT_FALSE(r) << text;
    // The error quotes the trimmed text, so the blank input is expected as an empty quotation.
    std::string trimmed = text == "   " ? "" : text;
    EXPECT_EQ(r.error().text(), "invalid language tag \"" + trimmed + "\"") << text;
  }
}

TEST(NormalizeCandidatesTest, SplitsDetectableFromRejected) {
  // "en" and "EN" collapse into one code. "ckb" resolves but has no detector, so it is rejected
  // alongside the malformed "xx-".
  auto c = NormalizeCandidates({"en", "EN", "ckb", "xx-"});
  EXPECT_EQ(c.codes, (std::set<std::string>{"en"}));
  EXPECT_EQ(c.rejected, (std::vector<std::string>{"ckb", "xx-"}));
  auto d = NormalizeCandidates({"no", "nb-NO", "de"});
  EXPECT_EQ(d.codes, (std::set<std::string>{"de", "nb"}));
  EXPECT_TRUE(d.rejected.empty());
}

TEST(RegistryTest, DetectorLanguages) {
  const auto codes = DetectorCodes();
  // The table has 31 rows and "ckb" is the one without a detector. Adding a detectable language
  // changes this count and the one for the names.
  ASSERT_EQ(codes.size(), 30u);
  EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end()));
  EXPECT_EQ(std::find(codes.begin(), codes.end(), "ckb"), codes.end());
  const auto names = DetectorNames();
  EXPECT_EQ(names.size(), 30u);
  EXPECT_EQ(names.at("nb"), "Norwegian Bokm\u00e5l");
  EXPECT_EQ(names.count("ckb"), 0u);
  // Every detector language resolves to itself.
  for (const auto& code : codes) {
    auto r = Resolve(code);
    ASSERT_TRUE(r) << code;
    EXPECT_EQ(r->DetectorCode, code);
  }
}

TEST(StoredTagsTest, AddsLegacySpelling) {
  EXPECT_EQ(StoredTags("nb"), (std::vector<std::string>{"nb", "no"}));
  EXPECT_EQ(StoredTags("he-IL"), (std::vector<std::string>{"he-IL", "iw-IL"}));
  EXPECT_EQ(StoredTags("en"), (std::vector<std::string>{"en"}));
}

// Every two-letter language code of Debian's ISO 639-3 table resolves.
TEST(ResolveTest, AcceptsISO639Codes) {
  std::ifstream in("/usr/share/iso-codes/json/iso_639-3.json");
  if (!in) GTEST_SKIP() << "iso-codes is not installed";
  std::stringstream text;
  text << in.rdbuf();
  const std::string data = text.str();
  // Ends with the value's opening quote, so the code starts right after the match. This is a plain
  // text search, not JSON parsing, and it depends on the single space after the colon.
  constexpr std::string_view kKey = "\"alpha_2\": \"";
  int count = 0;
  for (std::size_t at = data.find(kKey); at != std::string::npos; at = data.find(kKey, at + 1)) {
    const std::size_t start = at + kKey.size();
    const std::string code = data.substr(start, data.find('"', start) - start);
    auto r = Resolve(code);
    ASSERT_TRUE(r) << code;
    ++count;
  }
  // Without this the test would pass with nothing checked if the file's layout changed and the key
  // never matched.
  EXPECT_GT(count, 150);
}

}  // namespace
}  // namespace vesko::languages
