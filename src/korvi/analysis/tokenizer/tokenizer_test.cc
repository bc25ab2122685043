#include "korvi/analysis/tokenizer/tokenizer.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "korvi/analysis/freq.h"
#include "korvi/analysis/freq_testing.h"
#include "korvi/analysis/limits.h"
#include "korvi/analysis/tokenizer/word_break.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis {
namespace {

// Every boundary the segmenter finds, as byte offsets (0 and the end
// included for a non-empty text).
std::vector<std::size_t> Boundaries(std::string_view text) {
  std::vector<std::size_t> b;
  WordSegmenter seg(text);
  while (seg.Next()) {
    if (b.empty()) b.push_back(seg.start());
    b.push_back(seg.end());
  }
  return b;
}

TEST(WordSegmenterTest, MatchesUnicodeWordBreakTest) {
  std::ifstream in("/usr/share/unicode/auxiliary/WordBreakTest.txt");
  if (!in) GTEST_SKIP() << "unicode-data's WordBreakTest.txt is not installed";
  std::string line;
  int cases = 0, line_no = 0;
  while (std::getline(in, line)) {
    ++line_no;
    const auto hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string field, text;
    std::vector<std::size_t> want;
    while (fields >> field) {
      if (field == "\xC3\xB7") {  // ÷
        want.push_back(text.size());
      } else if (field == "\xC3\x97") {  // ×
      } else {
        vesko::AppendUTF8(text, static_cast<char32_t>(std::stoul(field, nullptr, 16)));
      }
    }
    if (text.empty()) continue;
    ++cases;
    EXPECT_EQ(Boundaries(text), want) << "WordBreakTest.txt line " << line_no;
    // The tokenizer skips ASCII blanks without visiting them as segments;
    // its tokens must be those of the full segmentation.
    const std::string padded = " " + text + "\t\r\n" + text + "  ";
    std::vector<std::pair<std::size_t, std::size_t>> full;
    WordSegmenter seg(padded);
    while (seg.Next()) {
      if (seg.segment_class() != SegmentClass::None) full.emplace_back(seg.start(), seg.end());
    }
    std::vector<std::pair<std::size_t, std::size_t>> got;
    for (const auto& t : UnicodeTokenizer().Tokenize(padded)) {
      got.emplace_back(static_cast<std::size_t>(t.Start), static_cast<std::size_t>(t.End));
    }
    EXPECT_EQ(got, full) << "WordBreakTest.txt line " << line_no;
  }
  EXPECT_GT(cases, 1000);
}

struct Want {
  std::string term;
  std::int64_t start, end, position;
  TokenType type;
};

void ExpectTokens(std::string_view input, const std::vector<Want>& want) {
  const TokenStream got = UnicodeTokenizer().Tokenize(input);
  ASSERT_EQ(got.size(), want.size()) << input;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].Term, want[i].term) << input << " #" << i;
    if (want[i].start >= 0) {
      EXPECT_EQ(got[i].Start, want[i].start) << input << " #" << i;
      EXPECT_EQ(got[i].End, want[i].end) << input << " #" << i;
    }
    EXPECT_EQ(got[i].Position, want[i].position) << input << " #" << i;
    EXPECT_EQ(got[i].Type, want[i].type) << input << " #" << i;
    EXPECT_FALSE(got[i].KeyWord);
  }
}

constexpr auto A = TokenType::AlphaNumeric;
constexpr auto N = TokenType::Numeric;
constexpr auto I = TokenType::Ideographic;

TEST(UnicodeTokenizerTest, OffsetsPositionsAndTypes) {
  ExpectTokens(" hello, world 42 ", {{"hello", 1, 6, 1, A}, {"world", 8, 13, 2, A}, {"42", 14, 16, 3, N}});
  ExpectTokens("", {});
  ExpectTokens("foo.bar K++ a\xF0\x9F\x98\x80" "b",
               {{"foo.bar", 0, 7, 1, A}, {"K", 8, 9, 2, A}, {"a", 12, 13, 3, A}, {"b", 17, 18, 4, A}});
}

TEST(UnicodeTokenizerTest, IdeographsAndKana) {
  ExpectTokens("日本語 こんにちは カタカナ",
               {{"日", -1, 0, 1, I}, {"本", -1, 0, 2, I}, {"語", -1, 0, 3, I}, {"こ", -1, 0, 4, I},
                {"ん", -1, 0, 5, I}, {"に", -1, 0, 6, I}, {"ち", -1, 0, 7, I}, {"は", -1, 0, 8, I},
                {"カタカナ", 26, 38, 9, I}});
  ExpectTokens("コーヒー ｶﾀｶﾅ", {{"コーヒー", -1, 0, 1, I}, {"ｶﾀｶﾅ", -1, 0, 2, I}});
}

TEST(UnicodeTokenizerTest, SegmentClasses) {
  struct Case {
    std::string input;
    std::vector<std::pair<std::string, TokenType>> want;
  };
  const Case cases[] = {
      {"abc123 1e10 3.14abc 5kg", {{"abc123", A}, {"1e10", A}, {"3.14abc", A}, {"5kg", A}}},
      {"don't don\u2019t U.S.A.", {{"don't", A}, {"don\u2019t", A}, {"U.S.A", A}}},
      {"foo:bar x_y _ __", {{"foo:bar", A}, {"x_y", A}, {"_", A}, {"__", A}}},
      {"x\u200Cy", {{"x\u200Cy", A}}},
      {"42 1,000 1.000,5 3.14.15 3_4", {{"42", N}, {"1,000", N}, {"1.000,5", N}, {"3.14.15", N}, {"3_4", N}}},
      {"١٢٣ २०२४ -5", {{"١٢٣", N}, {"२०२४", N}, {"5", N}}},
      {"한국어 한국123 ＡＢＣ Ⅻ ㄅㄆ", {{"한국어", A}, {"한국123", A}, {"ＡＢＣ", A}, {"Ⅻ", A}, {"ㄅㄆ", A}}},
      {"Привет γεια שלום مرحبا नमस्ते", {{"Привет", A}, {"γεια", A}, {"שלום", A}, {"مرحبا", A}, {"नमस्ते", A}}},
      {"สวัสดีครับ ສະບາຍດີ", {}},
      {"\xF0\x9F\x91\x8D\u200D x\u00B2 \u3002 \r\n", {{"x", A}}},
      {"a\xFF" "b \xC3", {{"a", A}, {"b", A}}},
  };
  for (const auto& c : cases) {
    const TokenStream got = UnicodeTokenizer().Tokenize(c.input);
    std::vector<std::pair<std::string, TokenType>> terms;
    for (const auto& t : got) terms.emplace_back(t.Term, t.Type);
    EXPECT_EQ(terms, c.want) << c.input;
  }
}

// The shortcuts for plain ASCII words and lone punctuation must end where
// the full rules do, including just before a mark that attaches to the
// preceding character, and give the same class.
TEST(WordSegmenterTest, AsciiShortcutsAgreeWithTheRules) {
  using C = SegmentClass;
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, C>> want;
  };
  const Case cases[] = {
      {"word", {{"word", C::Letter}}},
      {"2024", {{"2024", C::Number}}},
      {"ab1!", {{"ab1", C::Letter}, {"!", C::None}}},
      {"(x)", {{"(", C::None}, {"x", C::Letter}, {")", C::None}}},
      {"-5", {{"-", C::None}, {"5", C::Number}}},
      {"!\u0301x", {{"!\u0301", C::None}, {"x", C::Letter}}},
      {"a\u0301b c", {{"a\u0301b", C::Letter}, {" ", C::None}, {"c", C::Letter}}},
      {"ab.cd e.", {{"ab.cd", C::Letter}, {" ", C::None}, {"e", C::Letter}, {".", C::None}}},
      {"3,5 x_1", {{"3,5", C::Number}, {" ", C::None}, {"x_1", C::Letter}}},
      {"a  b", {{"a", C::Letter}, {"  ", C::None}, {"b", C::Letter}}},
      {"x\r\n#", {{"x", C::Letter}, {"\r\n", C::None}, {"#", C::None}}},
      {"#\xF0\x9F\x98\x80", {{"#", C::None}, {"\xF0\x9F\x98\x80", C::None}}},
      {"a\u00E9", {{"a\u00E9", C::Letter}}},
      {"end. Next, 3.5; x:y 'q' \"z\"", {{"end", C::Letter}, {".", C::None}, {" ", C::None}, {"Next", C::Letter},
                                        {",", C::None}, {" ", C::None}, {"3.5", C::Number}, {";", C::None},
                                        {" ", C::None}, {"x:y", C::Letter}, {" ", C::None}, {"'", C::None},
                                        {"q", C::Letter}, {"'", C::None}, {" ", C::None}, {"\"", C::None},
                                        {"z", C::Letter}, {"\"", C::None}}},
      {"__init__ 1_000 _ a_.b", {{"__init__", C::Letter}, {" ", C::None}, {"1_000", C::Number}, {" ", C::None},
                                 {"_", C::Letter}, {" ", C::None}, {"a_", C::Letter}, {".", C::None},
                                 {"b", C::Letter}}},
      {"a.\u00E9 1,\u0661 b'\u0301", {{"a.\u00E9", C::Letter}, {" ", C::None}, {"1,\u0661", C::Number},
                                       {" ", C::None}, {"b", C::Letter}, {"'\u0301", C::None}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, C>> got;
    WordSegmenter seg(c.text);
    while (seg.Next()) got.emplace_back(c.text.substr(seg.start(), seg.end() - seg.start()), seg.segment_class());
    EXPECT_EQ(got, c.want) << c.text;
  }
}

}  // namespace

// Reaches the full rules without the inline shortcuts in front of them.
class WordSegmenterPeer {
 public:
  static bool NextByRules(WordSegmenter& s) { return s.NextByRules(); }
  static const std::uint8_t* AsciiClasses() { return WordSegmenter::AsciiClasses(); }
#if defined(__SSE2__)
  static std::pair<std::size_t, std::uint8_t> Run(const unsigned char* p) {
    const auto r = WordSegmenter::AsciiWordRun(p);
    return {r.length, r.seen};
  }
#endif
};

namespace {

// Random text, mostly ASCII words and every ASCII mark, with some
// characters the shortcuts must leave to the rules: accented and Hebrew
// letters, combining marks, ZWJ, emoji, katakana, ideographs. The shortcuts
// must give exactly the segments and classes of the rules.
TEST(WordSegmenterTest, AsciiShortcutsAgreeWithTheRulesOnRandomText) {
  std::vector<std::string> alphabet;
  for (char c = 0x20; c < 0x7F; ++c) alphabet.emplace_back(1, c);
  for (const char* extra : {"\t", "\r", "\n", "\r\n", "\u00E9", "\u05D0", "\u0301", "\u200D", "\U0001F600", "\u30AB",
                            "\u4E2D", "\u00A0", "\u2019", "\uFF0E"}) {
    alphabet.emplace_back(extra);
  }
  std::uint64_t x = 42;
  auto next = [&x] {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return x >> 33;
  };
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Every fourth text is long and mostly letters and digits: long words,
    // and long runs of short ones.
    const bool long_runs = round % 4 == 0;
    const int len = 1 + static_cast<int>(next() % (long_runs ? 70 : 12));
    for (int k = 0; k < len; ++k) {
      // Letters and digits most of the time, as in real text.
      const std::uint64_t r = next() % 100;
      if (r < (long_runs ? 85u : 45u)) {
        text += static_cast<char>('a' + next() % 26);
      } else if (r < 55) {
        text += static_cast<char>('0' + next() % 10);
      } else {
        text += alphabet[next() % alphabet.size()];
      }
    }
    std::vector<std::pair<std::size_t, SegmentClass>> fast, rules;
    WordSegmenter a(text);
    while (a.Next()) fast.emplace_back(a.end(), a.segment_class());
    WordSegmenter b(text);
    while (WordSegmenterPeer::NextByRules(b)) rules.emplace_back(b.end(), b.segment_class());
    ASSERT_EQ(fast, rules) << text;
  }
}

#if defined(__SSE2__)
// The sixteen-byte scan classes every byte value as the table does: a byte
// that no word holds ends the run where it stands, and the letters and
// digits before it are reported.
TEST(WordSegmenterTest, SixteenByteScanAgreesWithTheTable) {
  const std::uint8_t* table = WordSegmenterPeer::AsciiClasses();
  constexpr std::uint8_t kInWord =
      WordSegmenter::kAsciiLetter | WordSegmenter::kAsciiDigit | WordSegmenter::kAsciiConnector;
  for (const char fill : {'a', '7', '_'}) {
    for (int b = 0; b < 256; ++b) {
      for (const std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{15}}) {
        unsigned char buf[16];
        std::fill(buf, buf + 16, static_cast<unsigned char>(fill));
        buf[at] = static_cast<unsigned char>(b);
        const auto [length, seen] = WordSegmenterPeer::Run(buf);
        const bool in_word = (table[b] & kInWord) != 0;
        EXPECT_EQ(length, in_word ? 16 : at) << b << " at " << at;
        std::uint8_t want = 0;
        for (std::size_t i = 0; i < length; ++i) want |= table[buf[i]];
        want &= WordSegmenter::kAsciiLetter | WordSegmenter::kAsciiDigit;
        EXPECT_EQ(seen, want) << b << " at " << at << " in " << fill;
      }
    }
  }
}
#endif

TEST(SingleTokenTokenizerTest, WholeInput) {
  for (std::string_view in : {std::string_view(""), std::string_view("Hello, World")}) {
    const TokenStream got = SingleTokenTokenizer().Tokenize(in);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Term, in);
    EXPECT_EQ(got[0].Start, 0);
    EXPECT_EQ(got[0].End, static_cast<std::int64_t>(in.size()));
    EXPECT_EQ(got[0].Position, 1);
    EXPECT_EQ(got[0].Type, TokenType::AlphaNumeric);
  }
}

TEST(RegisterTokenizersTest, RegistersBothOnce) {
  ASSERT_TRUE(RegisterTokenizers().has_value());
  ASSERT_TRUE(RegisterTokenizers().has_value());
  registry::Cache cache;
  auto u = cache.TokenizerNamed("unicode");
  ASSERT_TRUE(u.has_value());
  EXPECT_NE(dynamic_cast<const UnicodeTokenizer*>(u->get()), nullptr);
  auto s = cache.TokenizerNamed("single");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->Tokenize("a b").size(), 1u);
}

// Texts of the system: the licences and the packages' copyright files,
// whole and line by line (as a field holding one address or name would).
std::vector<std::string> DebianTexts() {
  std::vector<std::string> texts;
  for (std::string& text : SystemTexts(60)) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) texts.push_back(line);
    texts.push_back(std::move(text));
  }
  return texts;
}

// Without token filters, indexing counts the tokenizer's spans where they
// lie; the counts must be those of the long way (the tokens made, those too
// long to index left out, then counted), on real text, with and without
// term vectors, for both tokenizers that cut spans.
TEST(TokenizerTest, CountsWithoutFiltersMatchTheTokensOnRealText) {
  std::vector<std::string> texts = DebianTexts();
  ASSERT_GT(texts.size(), 100u);
  texts.emplace_back();
  texts.push_back(std::string(kMaxIndexedTermBytes + 1, 'x'));
  texts.push_back("a " + std::string(kMaxIndexedTermBytes + 1, 'x') + " b " + std::string(kMaxIndexedTermBytes, 'y'));
  const std::vector<std::uint64_t> array_positions = {4, 0};
  const DefaultAnalyzer whole({}, std::make_shared<SingleTokenTokenizer>(), {});
  const DefaultAnalyzer words({}, std::make_shared<UnicodeTokenizer>(), {});
  std::size_t counted = 0;
  for (const DefaultAnalyzer* a : {&whole, &words}) {
    for (const std::uint32_t bits : {1u, 1u | 4u, 1u | 4u | 16u}) {
      const FieldIndexingOptions options(bits);
      for (const std::string& text : texts) {
        std::int64_t want_length = -1;
        const auto want = FrequencyRows(a->Analyzer::AnalyzeFrequencies(text, array_positions, options, &want_length));
        std::int64_t length = -1;
        EXPECT_EQ(FrequencyRows(a->AnalyzeFrequencies(text, array_positions, options, &length)), want)
            << text.substr(0, 80);
        EXPECT_EQ(length, want_length) << text.substr(0, 80);
        counted += want.size();
      }
    }
  }
  EXPECT_GT(counted, 10000u);
}

}  // namespace
}  // namespace korvi::analysis
