/*
 * Runs the token filters on small hand-built streams and compares the resulting terms and, for
 * stop words, positions. Most tests construct a filter directly, while the RegisteredFiltersTest
 * fixture goes through the registry and a cache with JSON configuration, which also covers the
 * error texts. The Porter and normalization tests also check against data files installed on the
 * system and skip themselves when those are absent.
 */
#include "korvi/analysis/token/filters.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "korvi/analysis/token/snowball.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis {
namespace {

// Positions count from 1, so {"the", "quick"} gets 1 and 2, and a filter that drops a token leaves
// a gap a test can see. The other token fields keep their defaults.
TokenStream Stream(const std::vector<std::string>& terms) {
  TokenStream s;
  std::int64_t pos = 1;
  for (const auto& t : terms) {
    Token& tok = s.emplace_back();
    tok.Term = t;
    tok.Position = pos++;
  }
  return s;
}

std::vector<std::string> Terms(const TokenStream& s) {
  std::vector<std::string> out;
  for (const auto& t : s) out.push_back(t.Term);
  return out;
}

// Reads the first token without a check, so it suits only filters that return at least one token
// for the term, even if that token is empty.
std::string Filter1(const TokenFilter& f, std::string term) { return f.Filter(Stream({std::move(term)}))[0].Term; }

TEST(LowerCaseFilterTest, Cases) {
  const LowerCaseFilter f;
  struct Case {
    std::string in, want;
  };
  // The characters @ [ ` { sit directly beside the ranges A-Z and a-z in ASCII, so a range check
  // that is off by one would change them. The case with sixteen ASCII letters before the first
  // accented one covers a switch from ASCII to multi-byte text in the middle of a term.
  const Case cases[] = {
      {"Hello WORLD", "hello world"},
      {"abcdefghijklmnopqrstuvwxyZ", "abcdefghijklmnopqrstuvwxyz"},
      {"abcdefgh@[`{ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefgh@[`{abcdefghijklmnopqrstuvwxyz"},
      {"abcdefghijklmnop\u00C9t\u00C9", "abcdefghijklmnop\u00E9t\u00E9"},
      {"already", "already"},
      {"", ""},
      {"\u00C0\u00C9\u00CE", "\u00E0\u00E9\u00EE"},
      // A sigma that ends the term becomes final; one that does not stays.
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},
      {"\u03A3\u0391\u03A3 \u039F\u03A3", "\u03C3\u03B1\u03C3 \u03BF\u03C2"},
      // Lowercase forms longer in UTF-8 continue in a new string, where the
      // final-sigma rule does not apply.
      {"\u023A" "B", "\u2C65" "b"},
      {"\u023E\u023Aab\u03A3", "\u2C66\u2C65ab\u03C3"},
      // Shorter forms: what follows keeps its place.
      {"\u0130s", "is"},
      {"\u0130\u0130X", "iix"},
      // Invalid bytes are kept.
      {"A\xFF" "B", "a\xFF" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Filter1(f, c.in), c.want) << c.in;
}

TEST(PorterStemmerTest, Cases) {
  const PorterStemmer f;
  EXPECT_EQ(Filter1(f, "caresses"), "caress");
  EXPECT_EQ(Filter1(f, "is"), "is");
  EXPECT_EQ(Filter1(f, "as"), "as");
  // The suffix rules match lower-case letters only, so terms have to be lowercased before they
  // reach this filter.
  EXPECT_EQ(Filter1(f, "CARESSES"), "CARESSES");
  EXPECT_EQ(Filter1(f, "running"), "run");
  // An upper-case Y keeps its case even where the stemmer handles a y.
  EXPECT_EQ(Filter1(f, "Yaying"), "Yai");
  // The ending "ing" goes because "say" has a vowel, then the final y turns into i because "sa"
  // still has one.
  EXPECT_EQ(Filter1(f, "saying"), "sai");
  TokenStream s = Stream({"caresses"});
  // A token marked as a keyword must pass through untouched; without the mark the same term gives
  // "caress", as above.
  s[0].KeyWord = true;
  EXPECT_EQ(f.Filter(std::move(s))[0].Term, "caresses");
}

// Every word of snowball-data's Porter vocabulary stems to its listed
// output, except the words of at most two characters, which stay as they are.
TEST(PorterStemmerTest, MatchesSnowballVocabulary) {
  std::ifstream voc("/usr/share/snowball/data/porter/voc.txt");
  std::ifstream out("/usr/share/snowball/data/porter/output.txt");
  if (!voc || !out) GTEST_SKIP() << "snowball-data is not installed";
  const PorterStemmer f;
  std::string word, want;
  int n = 0;
  // The files are read in step: line n of the output is the stem of line n of the vocabulary.
  while (std::getline(voc, word) && std::getline(out, want)) {
    if (word.size() <= 2) want = word;
    ASSERT_EQ(Filter1(f, word), want) << word;
    ++n;
  }
  // Without a lower bound, empty or cut-off data files would let the loop pass after checking
  // little or nothing.
  EXPECT_GT(n, 20000);
}

TEST(SnowballStemmerTest, UnknownAlgorithmAndInvalidUtf8) {
  EXPECT_FALSE(SnowballStemmer::New("klingon").has_value());
  auto s = SnowballStemmer::New("english");
  ASSERT_TRUE(s.has_value());
  const SnowballStemmerFilter f(*s);
  // StemWith sends an empty term past the cache straight to the stemmer, so this covers that path.
  EXPECT_EQ(Filter1(f, ""), "");
  EXPECT_EQ(Filter1(f, "running"), "run");
  EXPECT_EQ(Filter1(f, "a\xFF" "b"), "a\uFFFDb");
}

// Reads NormalizationTest.txt (compressed as unicode-data ships it).
std::vector<std::vector<std::string>> NormalizationCases() {
  std::vector<std::vector<std::string>> cases;
  // When the file or bzcat is missing, nothing arrives on the pipe and the result is empty, which
  // the caller takes as a reason to skip.
  FILE* p = popen("bzcat /usr/share/unicode/NormalizationTest.txt.bz2 2>/dev/null", "r");
  if (p == nullptr) return cases;
  std::string data;
  char buf[65536];
  std::size_t got;
  while ((got = fread(buf, 1, sizeof buf, p)) > 0) data.append(buf, got);
  pclose(p);
  std::istringstream in(data);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == '@') continue;
    std::vector<std::string> cols;
    std::istringstream fields(line);
    std::string col;
    // Only the first five fields are used; what follows them on the line is ignored.
    for (int i = 0; i < 5 && std::getline(fields, col, ';'); ++i) {
      std::string utf8;
      std::istringstream cps(col);
      std::string hex;
      // A field holds code points in hex separated by spaces: "0041 030A" becomes U+0041 and
      // U+030A, which are the bytes 41 CC 8A.
      while (cps >> hex) {
        const auto c = static_cast<char32_t>(std::stoul(hex, nullptr, 16));
        vesko::AppendUTF8(utf8, c);
      }
      cols.push_back(utf8);
    }
    // Shorter lines are dropped, so the test can index columns 0 to 4 without checking.
    if (cols.size() == 5) cases.push_back(std::move(cols));
  }
  return cases;
}

TEST(UnicodeNormalizeFilterTest, MatchesNormalizationTest) {
  const auto cases = NormalizationCases();
  if (cases.empty()) GTEST_SKIP() << "unicode-data's NormalizationTest.txt is not available";
  const auto nfc = *NewUnicodeNormalizeFilter("nfc");
  const auto nfd = *NewUnicodeNormalizeFilter("nfd");
  const auto nfkc = *NewUnicodeNormalizeFilter("nfkc");
  const auto nfkd = *NewUnicodeNormalizeFilter("nfkd");
  for (const auto& c : cases) {
    // c2 == NFC(c1..c3), c4 == NFC(c4, c5); c3 == NFD(c1..c3), c5 == NFD(c4, c5);
    // c4 == NFKC(all); c5 == NFKD(all).
    for (int i = 0; i < 3; ++i) {
      // Columns count from zero here, so c[1] is the c2 of the note above and c[2] is c3.
      ASSERT_EQ(Filter1(*nfc, c[i]), c[1]);
      ASSERT_EQ(Filter1(*nfd, c[i]), c[2]);
    }
    for (int i = 3; i < 5; ++i) {
      ASSERT_EQ(Filter1(*nfc, c[i]), c[3]);
      ASSERT_EQ(Filter1(*nfd, c[i]), c[4]);
    }
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(Filter1(*nfkc, c[i]), c[3]);
      ASSERT_EQ(Filter1(*nfkd, c[i]), c[4]);
    }
  }
}

TEST(UnicodeNormalizeFilterTest, FormNames) {
  // Form names are case-sensitive.
  auto bad = NewUnicodeNormalizeFilter("NFC");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "no form named NFC");
  // Only the compatibility forms split the ligature. The first star unwraps the result, the second
  // the pointer to the filter.
  EXPECT_EQ(Filter1(**NewUnicodeNormalizeFilter("nfkc"), "ﬁ"), "fi");
  // Invalid UTF-8 is handled without harm (and an already normal term kept).
  for (const char* form : {"nfc", "nfd", "nfkc", "nfkd"}) {
    auto f = *NewUnicodeNormalizeFilter(form);
    // The term holds a valid combining accent, then a stray FF and a lead byte with nothing after
    // it. Only a non-empty result is required, not a particular repair.
    EXPECT_FALSE(Filter1(*f, "e\xCC\x81\xFF\xC3").empty()) << form;
    EXPECT_EQ(Filter1(*f, "plain"), "plain") << form;
  }
}

TEST(ElisionFilterTest, Cases) {
  auto articles = std::make_shared<TokenMap>();
  articles->AddToken("l");
  articles->AddToken("qu");
  const ElisionFilter f(articles);
  // Only the text before the first apostrophe, straight or curly, is looked up. "x'l'y" stays
  // whole because x is no article, and "L'avion" stays because the map matches case exactly. "l'"
  // leaves a token with an empty term rather than no token.
  EXPECT_EQ(Terms(f.Filter(Stream({"l'avion", "qu\u2019il", "aujourd'hui", "L'avion", "l'", "x'l'y"}))),
            (std::vector<std::string>{"avion", "il", "aujourd'hui", "L'avion", "", "x'l'y"}));
}

TEST(ApostropheFilterTest, Cases) {
  const ApostropheFilter f;
  // Everything from the first apostrophe of either kind is cut, so a leading one empties the term
  // but keeps the token.
  EXPECT_EQ(Terms(f.Filter(Stream({"Türkiye'nin", "'abc", "a\u2019b'c", "none"}))),
            (std::vector<std::string>{"Türkiye", "", "a", "none"}));
}

TEST(StopTokensFilterTest, KeepsPositions) {
  auto map = std::make_shared<TokenMap>();
  map->AddToken("the");
  const StopTokensFilter f(map);
  const TokenStream got = f.Filter(Stream({"the", "quick", "the", "fox"}));
  ASSERT_EQ(Terms(got), (std::vector<std::string>{"quick", "fox"}));
  // Survivors are not renumbered: 2 and 4 still show where "the" stood.
  EXPECT_EQ(got[0].Position, 2);
  EXPECT_EQ(got[1].Position, 4);
  EXPECT_TRUE(f.Filter(Stream({"the", "the"})).empty());
}

class RegisteredFiltersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(RegisterTokenFilters().has_value());
    // The second call checks that repeating the registration succeeds, which the fixture relies on
    // because SetUp runs before each of its tests.
    ASSERT_TRUE(RegisterTokenFilters().has_value());
    static std::once_flag once;
    // The flag is static, so the map's name is registered once per process and not once per test.
    std::call_once(once, [] {
      ASSERT_TRUE(registry::RegisterTokenMap("test_articles", [](const registry::Config&, registry::Cache&)
                                                                  -> vesko::Result<std::shared_ptr<const TokenMap>> {
                    auto m = std::make_shared<TokenMap>();
                    m->AddToken("l");
                    return m;
                  }).has_value());
    });
  }
  // GoogleTest builds a new fixture object for each test, so filters defined in one test are not
  // in another's cache.
  registry::Cache cache_;
};

TEST_F(RegisteredFiltersTest, ConstructorErrors) {
  using nlohmann::json;
  struct Case {
    json config;
    std::string want;
  };
  // A form of the wrong JSON type is reported like a missing one. Errors from deeper layers keep
  // their text and gain a prefix at each level on the way out.
  const Case cases[] = {
      {{{"type", "normalize_unicode"}}, "error building token filter: must specify form"},
      {{{"type", "normalize_unicode"}, {"form", 3}}, "error building token filter: must specify form"},
      {{{"type", "normalize_unicode"}, {"form", "NFC"}}, "error building token filter: no form named NFC"},
      {{{"type", "elision"}}, "error building token filter: must specify articles_token_map"},
      {{{"type", "elision"}, {"articles_token_map", "nope"}},
       "error building token filter: error building elision filter: no token map with name or type 'nope' "
       "registered"},
      {{{"type", "stop_tokens"}}, "error building token filter: must specify stop_token_map"},
      {{{"type", "stop_tokens"}, {"stop_token_map", "nope"}},
       "error building token filter: error building stop words filter: no token map with name or type 'nope' "
       "registered"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case defines its own name, f0 to f6, so no case can collide with an earlier one.
    auto got = cache_.DefineTokenFilter("f" + std::to_string(i++), c.config);
    ASSERT_FALSE(got.has_value()) << c.config.dump();
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST_F(RegisteredFiltersTest, ConfiguredFiltersWork) {
  using nlohmann::json;
  auto el = cache_.DefineTokenFilter("el", json{{"type", "elision"}, {"articles_token_map", "test_articles"}});
  ASSERT_TRUE(el.has_value()) << el.error().text();
  EXPECT_EQ(Filter1(**el, "l'eau"), "eau");
  auto st = cache_.DefineTokenFilter("st", json{{"type", "stop_tokens"}, {"stop_token_map", "test_articles"}});
  ASSERT_TRUE(st.has_value());
  // The map registered as articles serves as a stop list too: "l" is removed and "x" remains.
  EXPECT_EQ(Terms((*st)->Filter(Stream({"l", "x"}))), std::vector<std::string>{"x"});
  auto nf = cache_.DefineTokenFilter("nf", json{{"type", "normalize_unicode"}, {"form", "nfd"}});
  ASSERT_TRUE(nf.has_value());
  EXPECT_EQ(Filter1(**nf, "é"), "e\u0301");
  // These filters are available by name without being defined in the cache first.
  for (const char* name : {"to_lower", "stemmer_porter", "apostrophe"}) {
    EXPECT_TRUE(cache_.TokenFilterNamed(name).has_value()) << name;
  }
  // The stop filter constructor of a language list shares the cache's map.
  auto ctor = StopTokenFilterConstructor("test_articles");
  auto built = ctor(registry::EmptyConfig(), cache_);
  ASSERT_TRUE(built.has_value());
  // TokenMap has no equality operator, so this compares pointers: a second map with the same words
  // would fail.
  EXPECT_EQ(dynamic_cast<const StopTokensFilter*>(built->get())->stop_tokens(), *cache_.TokenMapNamed("test_articles"));
  auto missing = StopTokenFilterConstructor("nope")(registry::EmptyConfig(), cache_);
  ASSERT_FALSE(missing.has_value());
  // Calling the constructor directly yields the bare lookup error, without the prefixes seen in
  // ConstructorErrors.
  EXPECT_EQ(missing.error().text(), "no token map with name or type 'nope' registered");
}

}  // namespace
}  // namespace korvi::analysis
