#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.h"
#include "korvi/analysis/analysis.h"
#include "korvi/analysis/freq.h"
#include "korvi/analysis/freq_testing.h"
#include "korvi/analysis/limits.h"
#include "korvi/analysis/memo_limit.h"
#include "korvi/analysis/runes.h"
#include "korvi/analysis/token.h"
#include "korvi/analysis/token_map.h"

namespace korvi::analysis {
namespace {

Token Tok(std::string term, std::int64_t start, std::int64_t end, std::int64_t pos) {
  Token t;
  t.Term = std::move(term);
  t.Start = start;
  t.End = end;
  t.Position = pos;
  return t;
}

TEST(TokenTest, StringAndJSON) {
  const Token t = Tok("hello", 0, 5, 1);
  EXPECT_EQ(t.String(), "Start: 0  End: 5  Position: 1  Token: hello  Type: 0");
  Token b = Tok("ab", 2, 4, 3);
  b.Type = TokenType::Bigram;
  EXPECT_EQ(nlohmann::json(b).dump(),
            R"({"end":4,"keyword":false,"position":3,"start":2,"term":"ab","type":6})");
  EXPECT_EQ(static_cast<int>(TokenType::IP), 8);
  EXPECT_EQ(static_cast<int>(TokenType::Unigram), 5);
}

std::set<std::string> Words(const TokenMap& m) { return {m.begin(), m.end()}; }

TEST(TokenMapTest, LoadLine) {
  struct Case {
    const char* line;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"the a an  # articles", {"the", "a", "an"}},
      {"foo | bar baz", {"foo"}},
      {"# only a comment", {}},
      {"   \n", {}},
      {"", {}},
      {"one\ttwo", {"one", "two"}},
      {"x\u00a0y\u3000z", {"x", "y", "z"}},  // Unicode white space separates
      {"über|x#y", {"über"}},
  };
  for (const auto& c : cases) {
    TokenMap m;
    m.LoadLine(c.line);
    EXPECT_EQ(Words(m), c.want) << c.line;
  }
}

TEST(TokenMapTest, LoadBytes) {
  struct Case {
    std::string data;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"a\nb", {"a", "b"}},
      {"a\n", {"a"}},
      {"", {}},
      {"x | comment\r\n\ny z\n# end", {"x", "y", "z"}},
  };
  for (const auto& c : cases) {
    TokenMap m;
    ASSERT_TRUE(m.LoadBytes(c.data).has_value());
    EXPECT_EQ(Words(m), c.want);
  }
}

TEST(TokenMapTest, LoadFile) {
  vesko::testing::TempDir dir;
  TokenMap m;
  ASSERT_TRUE(m.LoadFile(dir.Write("stop.txt", "le la\nles # plural\n")).has_value());
  EXPECT_TRUE(m.Contains("les"));
  EXPECT_EQ(m.size(), 3u);

  TokenMap missing;
  auto s = missing.LoadFile(dir / "absent.txt");
  EXPECT_FALSE(s.has_value());
  EXPECT_TRUE(missing.empty());
}

// A real word list: every line of the vocabulary is one word.
TEST(TokenMapTest, LoadsSnowballVocabulary) {
  const std::filesystem::path voc = "/usr/share/snowball/data/english/voc.txt";
  if (!std::filesystem::exists(voc)) GTEST_SKIP() << "snowball-data not installed";
  std::ifstream in(voc);
  std::set<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.insert(line);
  }
  TokenMap m;
  ASSERT_TRUE(m.LoadFile(voc).has_value());
  EXPECT_EQ(m.size(), lines.size());
  for (const auto& w : lines) ASSERT_TRUE(m.Contains(w)) << w;
}

TEST(TokenFrequencyTest, WithAndWithoutTermVectors) {
  const TokenStream tokens = {Tok("a", 0, 1, 1), Tok("b", 2, 3, 2), Tok("a", 4, 5, 3)};
  const std::vector<std::uint64_t> positions = {4, 2};

  const auto tv = TokenFrequency(tokens, positions, FieldIndexingOptions(1 | 4));
  ASSERT_EQ(tv.size(), 2u);
  const TokenFreq* a = tv.Find("a");
  EXPECT_EQ(a->Frequency(), 2);
  ASSERT_EQ(a->Locations.size(), 2u);
  EXPECT_EQ(a->Locations[0]->Start, 0);
  EXPECT_EQ(a->Locations[0]->Position, 1);
  EXPECT_EQ(a->Locations[1]->Start, 4);
  EXPECT_EQ(a->Locations[1]->End, 5);
  EXPECT_EQ(a->Locations[1]->Position, 3);
  EXPECT_EQ(a->Locations[0]->Field, "");
  EXPECT_EQ(std::vector<std::uint64_t>(a->Locations[0]->ArrayPositions.begin(),
                                       a->Locations[0]->ArrayPositions.end()),
            positions);
  // One shared list of array positions, one block of locations.
  EXPECT_EQ(a->Locations[0]->ArrayPositions.data(), tv.Find("b")->Locations[0]->ArrayPositions.data());
  EXPECT_EQ(a->Locations[1] - a->Locations[0], 2);
  EXPECT_EQ(tv.Find("b")->Frequency(), 1);

  const auto skip = TokenFrequency(tokens, positions, FieldIndexingOptions(1 | 4 | 16));
  EXPECT_EQ(skip.Find("a")->Frequency(), 0);
  EXPECT_EQ(skip.Find("b")->Frequency(), 0);
  EXPECT_EQ(skip.Find("a")->Locations.size(), 2u);

  const auto plain = TokenFrequency(tokens, positions, FieldIndexingOptions(1));
  EXPECT_EQ(plain.Find("a")->Frequency(), 2);
  for (const TokenFreq& e : plain) EXPECT_TRUE(e.Locations.empty());

  EXPECT_TRUE(TokenFrequency({}, {}, FieldIndexingOptions(1 | 4)).empty());
}

class SplitTokenizer : public Tokenizer {
 public:
  TokenStream Tokenize(std::string_view input) const override {
    TokenStream out;
    std::size_t start = 0;
    std::int64_t pos = 0;
    while (start < input.size()) {
      std::size_t end = input.find(' ', start);
      if (end == std::string_view::npos) end = input.size();
      if (end > start) out.push_back(Tok(std::string(input.substr(start, end - start)), start, end, ++pos));
      start = end + 1;
    }
    return out;
  }
};

class UpperFilter : public TokenFilter {
 public:
  TokenStream Filter(TokenStream input) const override {
    for (auto& t : input) {
      for (auto& c : t.Term) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return input;
  }
};

class DropFirstFilter : public TokenFilter {
 public:
  TokenStream Filter(TokenStream input) const override {
    if (!input.empty()) input.erase(input.begin());
    return input;
  }
};

class DashToSpace : public CharFilter {
 public:
  std::string Filter(std::string input) const override {
    for (auto& c : input) {
      if (c == '-') c = ' ';
    }
    return input;
  }
};

TEST(DefaultAnalyzerTest, AppliesComponentsInOrder) {
  auto tokenizer = std::make_shared<SplitTokenizer>();
  const DefaultAnalyzer bare({}, tokenizer, {});
  EXPECT_EQ(bare.Analyze("a b-c"), tokenizer->Tokenize("a b-c"));

  const DefaultAnalyzer full({std::make_shared<DashToSpace>()}, tokenizer,
                             {std::make_shared<DropFirstFilter>(), std::make_shared<UpperFilter>()});
  const TokenStream got = full.Analyze("a b-c");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Term, "B");
  EXPECT_EQ(got[0].Position, 2);
  EXPECT_EQ(got[1].Term, "C");
  EXPECT_TRUE(full.Analyze("").empty());
}

// Term-wise filters that count the tokens they are shown, so that a test can
// tell a remembered word from one that went through the chain.
class CountingUpper : public TokenFilter {
 public:
  TokenStream Filter(TokenStream input) const override {
    seen += input.size();
    for (auto& t : input) {
      for (auto& c : t.Term) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return input;
  }
  bool ActsOnTermsAlone() const override { return true; }
  mutable std::size_t seen = 0;
};

class DropWords : public TokenFilter {
 public:
  explicit DropWords(std::set<std::string> words) : words_(std::move(words)) {}
  TokenStream Filter(TokenStream input) const override {
    seen += input.size();
    std::erase_if(input, [&](const Token& t) { return words_.count(t.Term) > 0; });
    return input;
  }
  bool ActsOnTermsAlone() const override { return true; }
  mutable std::size_t seen = 0;

 private:
  std::set<std::string> words_;
};

// What the filters give when run one after another, without any memo.
TokenStream Direct(const Tokenizer& tokenizer, const std::vector<std::shared_ptr<const TokenFilter>>& filters,
                   std::string_view text) {
  TokenStream tokens = tokenizer.Tokenize(text);
  for (const auto& f : filters) tokens = f->Filter(std::move(tokens));
  return tokens;
}

TEST(DefaultAnalyzerTest, TermWiseChainsAreRememberedPerWord) {
  auto tokenizer = std::make_shared<SplitTokenizer>();
  auto drop = std::make_shared<DropWords>(std::set<std::string>{"THE", "A", ""});
  auto upper = std::make_shared<CountingUpper>();
  const std::vector<std::shared_ptr<const TokenFilter>> filters = {upper, drop};
  const DefaultAnalyzer analyzer({}, tokenizer, filters);
  const std::string long_word(80, 'q');  // too long to remember
  const std::vector<std::string> texts = {
      "the cat sat on a mat the end",
      "The Cat  and THE dog " + long_word,
      "a",
      "",
      "cat cat cat " + long_word + " dog",
  };
  // Every text twice: the second time only the long word reaches the chain.
  for (const std::string& text : texts) {
    for (int round = 0; round < 2; ++round) {
      const std::size_t before = upper->seen;
      const TokenStream got = analyzer.Analyze(text);
      const std::size_t shown = upper->seen - before;
      const TokenStream want = Direct(*tokenizer, filters, text);
      EXPECT_EQ(got, want) << text << " round " << round;
      if (round == 1) {
        const std::size_t longs = text.find(long_word) == std::string::npos ? 0 : 1;
        EXPECT_EQ(shown, longs) << text;
      }
    }
  }
  // Another chain of the same filter kinds keeps its own outcomes.
  auto keep = std::make_shared<DropWords>(std::set<std::string>{});
  const DefaultAnalyzer other({}, tokenizer, {upper, keep});
  const TokenStream got = other.Analyze("the cat");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Term, "THE");
  EXPECT_EQ(keep->seen, 2u);
}

// A search analyses its words once for every language index, each with its
// chain, and the next search does the same: a thread taking turns over many
// chains still finds each one's words remembered.
TEST(DefaultAnalyzerTest, ChainsTakenInTurnKeepTheirMemos) {
  auto tokenizer = std::make_shared<SplitTokenizer>();
  std::vector<std::shared_ptr<CountingUpper>> filters;
  std::vector<std::unique_ptr<DefaultAnalyzer>> analyzers;
  for (int i = 0; i < 30; ++i) {
    filters.push_back(std::make_shared<CountingUpper>());
    analyzers.push_back(std::make_unique<DefaultAnalyzer>(
        std::vector<std::shared_ptr<const CharFilter>>{}, tokenizer,
        std::vector<std::shared_ptr<const TokenFilter>>{filters.back()}));
  }
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < analyzers.size(); ++i) {
      const TokenStream got = analyzers[i]->Analyze("garden river");
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0].Term, "GARDEN");
      EXPECT_EQ(got[1].Term, "RIVER");
      // Only the first round shows the words to the chain.
      EXPECT_EQ(filters[i]->seen, 2u) << "chain " << i << " round " << round;
    }
  }
}

TEST(DefaultAnalyzerTest, ChainsWithOtherFiltersOrKeywordsAreRunInFull) {
  class KeywordTokenizer : public Tokenizer {
   public:
    TokenStream Tokenize(std::string_view input) const override {
      TokenStream out = SplitTokenizer().Tokenize(input);
      if (!out.empty()) out.back().KeyWord = true;
      return out;
    }
  };
  auto upper = std::make_shared<CountingUpper>();
  const std::vector<std::shared_ptr<const TokenFilter>> mixed = {upper, std::make_shared<DropFirstFilter>()};
  const DefaultAnalyzer not_term_wise({}, std::make_shared<SplitTokenizer>(), mixed);
  const DefaultAnalyzer keywords({}, std::make_shared<KeywordTokenizer>(), {upper});
  for (int round = 0; round < 2; ++round) {
    upper->seen = 0;
    const TokenStream got = not_term_wise.Analyze("x y z");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Term, "Y");
    EXPECT_EQ(upper->seen, 3u);
    upper->seen = 0;
    const TokenStream kw = keywords.Analyze("x y z");
    ASSERT_EQ(kw.size(), 3u);
    EXPECT_TRUE(kw[2].KeyWord);
    EXPECT_EQ(upper->seen, 3u);
  }
}

// Splits at spaces like SplitTokenizer and can say where its tokens lie.
class SpanSplitTokenizer : public SplitTokenizer {
 public:
  bool TokenSpans(std::string_view input, std::vector<TokenSpan>& out) const override {
    for (const Token& t : Tokenize(input)) {
      out.push_back({static_cast<std::size_t>(t.Start), static_cast<std::size_t>(t.End), t.Type});
    }
    return true;
  }
};

// Counting straight from the spans must give what TokenFrequency gives over
// the filters' output, for every way a field keeps its terms.
TEST(DefaultAnalyzerTest, FrequenciesFromSpansMatchTheTokens) {
  auto spans = std::make_shared<SpanSplitTokenizer>();
  auto plain = std::make_shared<SplitTokenizer>();
  auto drop = std::make_shared<DropWords>(std::set<std::string>{"THE", "A"});
  auto upper = std::make_shared<CountingUpper>();
  const std::vector<std::shared_ptr<const TokenFilter>> filters = {upper, drop};
  const std::string long_word(80, 'q');  // too long to remember
  // Longer than the run of words whose memo entries are asked for ahead.
  std::string many;
  for (int i = 0; i < 60; ++i) many += fmt::format("w{} {}the ", i % 23, i % 17 == 5 ? long_word + " " : "");
  const std::vector<std::string> texts = {
      "the cat sat on a mat the end",
      "The Cat  and THE dog " + long_word + " cat",
      "a the A",
      "",
      "cat cat cat " + long_word + " dog " + long_word,
      many,
  };
  const std::vector<std::uint64_t> array_positions = {3, 1};
  const DefaultAnalyzer with_spans({}, spans, filters);
  const DefaultAnalyzer without_spans({}, plain, filters);
  const DefaultAnalyzer not_term_wise({}, spans, {upper, std::make_shared<DropFirstFilter>()});
  for (const std::uint32_t bits : {1u | 4u, 1u, 1u | 4u | 16u}) {
    const FieldIndexingOptions options(bits);
    for (int round = 0; round < 2; ++round) {
      for (const std::string& text : texts) {
        const TokenStream want_tokens = Direct(*spans, filters, text);
        const auto want = FrequencyRows(TokenFrequency(want_tokens, array_positions, options));
        const std::size_t before = upper->seen;
        std::int64_t length = -1;
        EXPECT_EQ(FrequencyRows(with_spans.AnalyzeFrequencies(text, array_positions, options, &length)), want)
            << text;
        EXPECT_EQ(length, static_cast<std::int64_t>(want_tokens.size())) << text;
        if (round == 1) {
          // Only the words too long to remember reach the chain again.
          std::size_t longs = 0;
          for (std::size_t at = text.find(long_word); at != std::string::npos; at = text.find(long_word, at + 1)) {
            ++longs;
          }
          EXPECT_EQ(upper->seen - before, longs) << text;
        }
        length = -1;
        EXPECT_EQ(FrequencyRows(without_spans.AnalyzeFrequencies(text, array_positions, options, &length)), want);
        EXPECT_EQ(length, static_cast<std::int64_t>(want_tokens.size()));
        const TokenStream mixed = not_term_wise.Analyze(text);
        EXPECT_EQ(FrequencyRows(not_term_wise.AnalyzeFrequencies(text, array_positions, options, &length)),
                  FrequencyRows(TokenFrequency(mixed, array_positions, options)));
        EXPECT_EQ(length, static_cast<std::int64_t>(mixed.size()));
      }
    }
  }
}

// A composite field takes in the location lists that counting from the
// spans hands out as runs of one shared block: terms new to it share them,
// terms it already has append to them, and neither may change the fields'
// own lists.
TEST(DefaultAnalyzerTest, CompositeOfCountedFieldsMatchesTheTokens) {
  auto spans = std::make_shared<SpanSplitTokenizer>();
  const std::vector<std::shared_ptr<const TokenFilter>> filters = {std::make_shared<CountingUpper>()};
  const DefaultAnalyzer analyzer({}, spans, filters);
  const std::string title = "cat cat cat dog cat owl";
  const std::string body = "dog cat dog dog emu cat cat dog";
  const FieldIndexingOptions options(1 | 4);
  std::int64_t length = 0;
  TokenFrequencies counted_title = analyzer.AnalyzeFrequencies(title, {}, options, &length);
  TokenFrequencies counted_body = analyzer.AnalyzeFrequencies(body, {}, options, &length);
  TokenFrequencies plain_title = TokenFrequency(Direct(*spans, filters, title), {}, options);
  TokenFrequencies plain_body = TokenFrequency(Direct(*spans, filters, body), {}, options);
  TokenFrequencies counted_all;
  TokenFrequencies plain_all;
  counted_all.MergeAll("title", counted_title);
  counted_all.MergeAll("body", counted_body);
  plain_all.MergeAll("title", plain_title);
  plain_all.MergeAll("body", plain_body);
  EXPECT_EQ(FrequencyRows(counted_all), FrequencyRows(plain_all));
  EXPECT_EQ(FrequencyRows(counted_title), FrequencyRows(plain_title));
  EXPECT_EQ(FrequencyRows(counted_body), FrequencyRows(plain_body));
  const TokenFreq* cat = counted_all.Find("CAT");
  ASSERT_NE(cat, nullptr);
  EXPECT_EQ(cat->Locations.size(), 7u);
  // The memory estimates count every record's own size, though the counted
  // lists are mostly runs of one block each; "cat" holds records labelled
  // "title" and "body", which differ in size.
  auto record_by_record = [](const TokenFrequencies& m) {
    std::size_t n = TokenFrequencies().Size();
    for (const TokenFreq& tf : m) {
      n += sizeof(std::string) + sizeof(void*) + 2 * tf.Term.size() + sizeof(TokenFreq);
      for (const TokenLocation* loc : tf.Locations) n += sizeof(void*) + loc->Size();
    }
    return n;
  };
  EXPECT_EQ(counted_all.Size(), record_by_record(counted_all));
  EXPECT_EQ(counted_all.Size(), plain_all.Size());
  EXPECT_EQ(counted_title.Size(), record_by_record(counted_title));
  EXPECT_EQ(counted_body.Size(), plain_body.Size());
}

// A text of more new words than the memo holds empties it while they are
// added, which makes the outcomes already looked up stale; the count must
// still be exact.
TEST(DefaultAnalyzerTest, FrequenciesSurviveTheMemoFillingUp) {
  auto spans = std::make_shared<SpanSplitTokenizer>();
  auto drop = std::make_shared<DropWords>(std::set<std::string>{"W7", "W70"});
  const std::vector<std::shared_ptr<const TokenFilter>> filters = {std::make_shared<CountingUpper>(), drop};
  const DefaultAnalyzer analyzer({}, spans, filters);
  std::string known;
  for (int i = 0; i < 100; ++i) known += fmt::format("w{} ", i);
  std::string flood = known;
  for (std::size_t i = 0; i < kChainMemoWords + 4000; ++i) flood += fmt::format("n{} w{} ", i, i % 100);
  const FieldIndexingOptions options(1 | 4);
  for (const std::string* text : {&known, &flood, &known, &flood}) {
    std::int64_t length = -1;
    const TokenStream want_tokens = Direct(*spans, filters, *text);
    EXPECT_EQ(FrequencyRows(analyzer.AnalyzeFrequencies(*text, {}, options, &length)),
              FrequencyRows(TokenFrequency(want_tokens, {}, options)));
    EXPECT_EQ(length, static_cast<std::int64_t>(want_tokens.size()));
  }
}

// The memo's size is a setting: a thread's memo made under one limit is
// made anew under the next, and any limit, none at all included, gives the
// same analysis; so does a memo the thread gave back and makes anew.
TEST(DefaultAnalyzerTest, AnyMemoLimitGivesTheSameAnalysis) {
  auto spans = std::make_shared<SpanSplitTokenizer>();
  auto drop = std::make_shared<DropWords>(std::set<std::string>{"W7", "W70"});
  const std::vector<std::shared_ptr<const TokenFilter>> filters = {std::make_shared<CountingUpper>(), drop};
  const DefaultAnalyzer analyzer({}, spans, filters);
  std::string text;
  for (int i = 0; i < 3000; ++i) text += fmt::format("w{} w{} ", i % 120, i);
  const FieldIndexingOptions options(1 | 4);
  const TokenStream want_tokens = Direct(*spans, filters, text);
  const auto want = FrequencyRows(TokenFrequency(want_tokens, {}, options));
  const std::size_t saved = ChainMemoBytes();
  EXPECT_EQ(saved, kChainMemoBytes);
  for (const std::size_t limit : {kChainMemoBytes, std::size_t{0}, std::size_t{64}, std::size_t{4096}, saved}) {
    SCOPED_TRACE(limit);
    SetChainMemoBytes(limit);
    EXPECT_EQ(ChainMemoBytes(), limit);
    // The second round meets the words remembered by the first; the third
    // follows the thread's giving back its memos.
    for (int round = 0; round < 3; ++round) {
      if (round == 2) ReleaseThreadMemos();
      std::int64_t length = -1;
      EXPECT_EQ(FrequencyRows(analyzer.AnalyzeFrequencies(text, {}, options, &length)), want);
      EXPECT_EQ(length, static_cast<std::int64_t>(want_tokens.size()));
      EXPECT_EQ(analyzer.Analyze("w5 w7 w119").size(), 2u);
    }
  }
  SetChainMemoBytes(saved);
}

// Indexing leaves out a term longer than kMaxIndexedTermBytes, in every
// way an analyzer counts, before any filter sees it; the other tokens keep
// their positions, and the analysis of a query keeps the word.
TEST(DefaultAnalyzerTest, IndexingDropsTermsTooLongToIndex) {
  auto spans = std::make_shared<SpanSplitTokenizer>();
  auto upper = std::make_shared<CountingUpper>();
  const std::string too_long(kMaxIndexedTermBytes + 1, 'q');
  const std::string longest(kMaxIndexedTermBytes, 'r');
  const std::string text = "cat " + too_long + " dog " + longest + " " + too_long;
  TokenStream want_tokens = Direct(*spans, {upper}, text);
  ASSERT_EQ(want_tokens.size(), 5u);
  EXPECT_EQ(want_tokens[1].Term.size(), too_long.size());  // queries keep it
  want_tokens.erase(want_tokens.begin() + 4);
  want_tokens.erase(want_tokens.begin() + 1);
  const DefaultAnalyzer term_wise({}, spans, {upper});
  const DefaultAnalyzer without_spans({}, std::make_shared<SplitTokenizer>(), {upper});
  const DefaultAnalyzer not_term_wise({}, spans, {upper, std::make_shared<DropFirstFilter>()});
  const FieldIndexingOptions options(1 | 4);
  const auto want = FrequencyRows(TokenFrequency(want_tokens, {}, options));
  ASSERT_EQ(want.size(), 3u);
  EXPECT_EQ(want[1], fmt::format("DOG x1 [  {}-{} @3]", 5 + too_long.size(), 8 + too_long.size()));
  for (const DefaultAnalyzer* a : {&term_wise, &without_spans}) {
    upper->seen = 0;
    std::int64_t length = -1;
    EXPECT_EQ(FrequencyRows(a->AnalyzeFrequencies(text, {}, options, &length)), want);
    EXPECT_EQ(length, 3);
    EXPECT_LE(upper->seen, 3u);  // the chain never saw the long words
    EXPECT_EQ(a->Analyze(text).size(), 5u);
  }
  std::int64_t length = -1;
  const auto rows = FrequencyRows(not_term_wise.AnalyzeFrequencies(text, {}, options, &length));
  EXPECT_EQ(length, 2);  // the first token left is dropped by the filter
  EXPECT_EQ(rows, std::vector<std::string>(want.begin() + 1, want.end()));
}

// Indexing analyses a field value up to kMaxIndexedFieldBytes, cut at white
// space within a term's length of the limit, else at a character boundary.
TEST(IndexedPrefixTest, CutsNearTheLimit) {
  constexpr std::size_t kMax = kMaxIndexedFieldBytes;
  EXPECT_EQ(IndexedPrefix("a b"), "a b");
  const std::string exact(kMax, 'a');
  EXPECT_EQ(IndexedPrefix(exact).size(), kMax);

  const std::string spaced = std::string(kMax - 10, 'a') + " " + std::string(100, 'b');
  EXPECT_EQ(IndexedPrefix(spaced).size(), kMax - 9);
  const std::string far = std::string(kMax - kMaxIndexedTermBytes - 10, 'a') + "\n" + std::string(kMax, 'b');
  EXPECT_EQ(IndexedPrefix(far).size(), kMax);
  std::string wide = "a";
  while (wide.size() <= kMax) wide += "\xc3\xa9";  // é, two bytes from an odd offset
  EXPECT_EQ(IndexedPrefix(wide).size(), kMax - 1);

  // The words beyond the limit are not counted.
  const std::string text = "head" + std::string(kMax, ' ') + "tail";
  const DefaultAnalyzer analyzer({}, std::make_shared<SpanSplitTokenizer>(), {std::make_shared<CountingUpper>()});
  std::int64_t length = -1;
  EXPECT_EQ(FrequencyRows(analyzer.AnalyzeFrequencies(text, {}, FieldIndexingOptions(1), &length)),
            std::vector<std::string>{"HEAD x1"});
  EXPECT_EQ(length, 1);
  EXPECT_EQ(analyzer.Analyze(text).size(), 2u);
}

// Indexing counts a field value's first kMaxIndexedDistinctTerms distinct
// terms; later occurrences of those still count, new terms do not. The same
// in the term-wise path, the token path and with or without term vectors.
TEST(DefaultAnalyzerTest, IndexingStopsAtTheDistinctTermLimit) {
  std::string text;
  auto word = [](std::size_t i) {
    std::string w = "w";
    do {
      w += static_cast<char>('a' + i % 26);
      i /= 26;
    } while (i != 0);
    return w;
  };
  for (std::size_t i = 0; i < kMaxIndexedDistinctTerms; ++i) text += word(i) + " ";
  text += "beyond " + word(0) + " also " + word(7);
  auto spans = std::make_shared<SpanSplitTokenizer>();
  auto upper = std::make_shared<CountingUpper>();
  const DefaultAnalyzer term_wise({}, spans, {upper});
  const DefaultAnalyzer without_spans({}, std::make_shared<SplitTokenizer>(), {upper});
  for (const DefaultAnalyzer* a : {&term_wise, &without_spans}) {
    for (const FieldIndexingOptions options : {FieldIndexingOptions(1), FieldIndexingOptions(1 | 4)}) {
      std::int64_t length = -1;
      const TokenFrequencies tfs = a->AnalyzeFrequencies(text, {}, options, &length);
      EXPECT_EQ(tfs.size(), kMaxIndexedDistinctTerms);
      EXPECT_EQ(length, static_cast<std::int64_t>(kMaxIndexedDistinctTerms + 2));
      EXPECT_EQ(tfs.Find("BEYOND"), nullptr);
      EXPECT_EQ(tfs.Find("ALSO"), nullptr);
      const TokenFreq* first = tfs.Find("WA");
      ASSERT_NE(first, nullptr);
      EXPECT_EQ(first->Frequency(), 2);
      if (options.IncludeTermVectors()) {
        ASSERT_EQ(first->Locations.size(), 2u);
        // Positions stay those of the whole text.
        EXPECT_EQ(first->Locations[1]->Position, static_cast<std::int64_t>(kMaxIndexedDistinctTerms + 2));
      }
    }
  }
}

TEST(RunesTest, TruncateRunes) {
  EXPECT_EQ(TruncateRunes("héllo", 2), "hél");
  EXPECT_EQ(TruncateRunes("héllo", 0), "héllo");
  EXPECT_EQ(TruncateRunes("hé", 2), "");
}

TEST(RunesTest, BuildTermFromRunesOptimisticReusesStorage) {
  std::string buffer;
  buffer.reserve(64);
  const char* storage = buffer.data();
  BuildTermFromRunesOptimistic(buffer, U"éx");
  EXPECT_EQ(buffer, "éx");
  EXPECT_EQ(buffer.data(), storage);

  std::string small = "ab";
  EXPECT_EQ(BuildTermFromRunesOptimistic(small, U"éxyz\U0001F600"), "éxyz\U0001F600");
  // Surrogates and values above U+10FFFF become U+FFFD.
  const char32_t bad[] = {0xD800, 0x110000, U'a'};
  EXPECT_EQ(BuildTermFromRunes(std::u32string_view(bad, 3)), "\uFFFD\uFFFDa");
}

TEST(RunesTest, DecodeInsertDeleteEndsWith) {
  EXPECT_EQ(DecodeRunes("aé\xff"), (Runes{U'a', U'é', 0xFFFD}));
  Runes r = U"abcd";
  DeleteRune(r, 1);
  EXPECT_EQ(r, U"acd");
  EXPECT_EQ(InsertRune(r, 1, U'x'), U"axcd");
  EXPECT_EQ(InsertRune(r, 3, U'z'), U"acdz");
  EXPECT_EQ(InsertRune(r, 9, U'z'), U"acdz");
  EXPECT_TRUE(RunesEndsWith(U"kitabê", "bê"));
  EXPECT_FALSE(RunesEndsWith(U"kitabê", "be"));
  EXPECT_FALSE(RunesEndsWith(U"ê", "bê"));
  EXPECT_TRUE(RunesEndsWith(U"x", ""));
}

TEST(SentinelsTest, Texts) {
  EXPECT_EQ(ErrNoMatchingLayout.text(), "unable to parse datetime with any of the layouts");
  EXPECT_EQ(ErrBadTimestampText.text(), "unable to parse timestamp string");
  EXPECT_EQ(ErrTimestampOutOfRange.text(), "timestamp out of range");
}

}  // namespace
}  // namespace korvi::analysis
