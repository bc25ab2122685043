/*
 * Checks how text is cut up for embedding, from the bottom up: tokens, then sentences and
 * structural blocks, then whole chunks, then the byte bound on a chunk. Many inputs come from
 * Words and Sentence with a known token count, so the expected chunk sizes follow by arithmetic
 * from the budget and the overlap. The last tests use input that a token budget alone can't bound
 * or place, such as one huge word and bytes that aren't UTF-8.
 */
#include "server/vectorstore/tokenizer.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/utf8.h"

namespace vesko::server::vectorstore {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// "<prefix>1 <prefix>2 ... <prefix>n": n tokens.
std::string Words(int n, std::string_view prefix = "w") {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    if (i > 1) out.push_back(' ');
    out.append(prefix);
    out.append(std::to_string(i));
  }
  return out;
}

// A sentence of exactly n tokens: n-1 words and a full stop.
std::string Sentence(int n, std::string_view prefix) { return Words(n - 1, prefix) + "."; }

std::vector<std::int64_t> Counts(const std::vector<TextChunk>& chunks) {
  std::vector<std::int64_t> out;
  for (const auto& c : chunks) out.push_back(c.TokenCount);
  return out;
}

// A run of letters and digits is one token in any script, while Han, kana and Hangul characters
// each stand alone and also break a run, as in "ab日cd". Each punctuation mark or symbol is a
// token, so "3.14" makes three. An invalid byte is a token of its own.
TEST(TokenizeTest, Rule) {
  struct Case {
    std::string text;
    std::vector<std::string_view> tokens;
  } cases[] = {
      {"Hello, world!", {"Hello", ",", "world", "!"}},
      {"pi is 3.14", {"pi", "is", "3", ".", "14"}},
      {"naïve café", {"naïve", "café"}},
      {"日本語です", {"日", "本", "語", "で", "す"}},
      {"カタカナ", {"カ", "タ", "カ", "ナ"}},
      {"한국어 text", {"한", "국", "어", "text"}},
      {"ab日cd", {"ab", "日", "cd"}},
      {"a\u0085b\u00A0c\u3000d\te\nf", {"a", "b", "c", "d", "e", "f"}},
      {"x+y=z", {"x", "+", "y", "=", "z"}},
      {"слово١٢٣", {"слово١٢٣"}},
      {"go\xffgo", {"go", "\xff", "go"}},
      {"   ", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(tokenize(c.text), ElementsAreArray(c.tokens)) << c.text;
    EXPECT_EQ(countTokens(c.text), static_cast<std::int64_t>(c.tokens.size())) << c.text;
  }
}

// These values fit the larger of the token count and the bytes divided by 8, rounded up: "a b c"
// has 5 bytes but 3 tokens, and 17 bytes in one token give 3.
TEST(TokenizeTest, Estimate) {
  EXPECT_EQ(estimateEmbeddingTokens(""), 0);
  EXPECT_EQ(estimateEmbeddingTokens("a b c"), 3);
  EXPECT_EQ(estimateEmbeddingTokens("abcdefghijklmnopq"), 3);  // 17 bytes, one token
  EXPECT_EQ(estimateEmbeddingTokens("abcdefgh"), 1);
}

TEST(SplitSentencesTest, Ends) {
  struct Case {
    std::string text;
    std::vector<std::string_view> want;
  } cases[] = {
      {"Wait\u2026 what now", {"Wait\u2026", "what now"}},
      {"a\u2026\u2026b", {"a\u2026", "\u2026", "b"}},
      {"Stop!!! Go on.", {"Stop!!!", "Go on."}},
      {"Really?) Next one", {"Really?)", "Next one"}},
      {"He said \"no.\" Then left.", {"He said \"no.\"", "Then left."}},
      {"It is 3.14 now", {"It is 3.", "14 now"}},
      {"First line\n\n\n\nSecond", {"First line", "Second"}},
      {"一。二！三", {"一。", "二！", "三"}},
      {"  trailing   ", {"trailing"}},
      {"...", {"..."}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_THAT(internal::splitSentences(c.text), ElementsAreArray(c.want)) << c.text;
}

// A heading needs one to six "#" and a space, so the third case stays plain text. A fence closes
// only on its own kind of mark, and an unclosed one runs to the end, blank lines included.
TEST(SplitStructuralBlocksTest, Blocks) {
  struct Case {
    std::string text;
    std::vector<std::string_view> want;
  } cases[] = {
      {"para one\ncontinues\n\npara two", {"para one\ncontinues", "para two"}},
      {"intro\n# Heading\nbody", {"intro", "# Heading", "body"}},
      {"####### seven\n#nospace", {"####### seven\n#nospace"}},
      {"text\n- a\n* b\n+ c\n> d\n1. e\n2) f\nafter", {"text", "- a", "* b", "+ c", "> d", "1. e", "2) f", "after"}},
      {"3.14 is pi", {"3.14 is pi"}},
      {"before\n```cpp\n  code\n~~~\n\n  more\n```\nafter",
       {"before", "```cpp\n  code\n~~~\n\n  more\n```", "after"}},
      {"~~~\n```\n~~~\nx", {"~~~\n```\n~~~", "x"}},
      {"```\nunclosed\n\n  to the end", {"```\nunclosed\n\n  to the end"}},
      {"para\n    indented\n\tmore\nback", {"para", "    indented\n\tmore", "back"}},
      {"  \n\n  lone  \n\n", {"lone"}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(internal::splitStructuralBlocks(c.text), ElementsAreArray(c.want)) << c.text;
  }
}

TEST(ChunkTextTest, NothingToChunk) {
  EXPECT_THAT(ChunkText("", 486, 64), IsEmpty());
  EXPECT_THAT(ChunkText(" \n\t\u00A0\u3000 ", 486, 64), IsEmpty());
}

TEST(ChunkTextTest, TextWithinBudgetIsOneUntrimmedChunk) {
  const std::string text = "  \n" + Words(300, "wordy") + ".\n\n  ";
  ASSERT_GT(text.size(), 2000u);
  const auto chunks = ChunkText(text, 486, 64);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].Text, text);
  EXPECT_EQ(chunks[0].TokenCount, 301);
}

TEST(ChunkTextTest, BudgetAndOverlapDefaults) {
  const std::string big = Words(5000);
  EXPECT_EQ(ChunkText(big, 0, 100), ChunkText(big, 2048, 100));
  EXPECT_EQ(ChunkText(big, -3, 100), ChunkText(big, 2048, 100));
  EXPECT_EQ(Counts(ChunkText(big, 0, 0)), (std::vector<std::int64_t>{2048, 2048, 904}));

  // 1000 words need several chunks at 486, so the overlap shows in the result. An overlap not
  // below the budget acts as 48, which is 486 / 10 rounded down, and a negative one acts as 0. The
  // last check proves that the overlap matters here at all.
  const std::string text = Words(1000);
  EXPECT_EQ(ChunkText(text, 486, 600), ChunkText(text, 486, 48));
  EXPECT_EQ(ChunkText(text, 486, 486), ChunkText(text, 486, 48));
  EXPECT_EQ(ChunkText(text, 486, -5), ChunkText(text, 486, 0));
  EXPECT_NE(ChunkText(text, 486, 48), ChunkText(text, 486, 0));
}

// Three sentences make 450 tokens and a fourth would make 600, over 486. The last sentence alone
// has 150 tokens, more than the overlap of 64, so nothing is repeated in the second chunk.
TEST(ChunkTextTest, SentencesFillChunksWithoutOversizedOverlap) {
  std::vector<std::string> s;
  std::string text;
  for (int i = 0; i < 5; ++i) {
    s.push_back(Sentence(150, std::string(1, static_cast<char>('a' + i))));
    text += (i ? " " : "") + s.back();
  }
  const auto chunks = ChunkText(text, 486, 64);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].Text, s[0] + " " + s[1] + " " + s[2]);
  EXPECT_EQ(chunks[0].TokenCount, 450);
  EXPECT_EQ(chunks[1].Text, s[3] + " " + s[4]);
  EXPECT_EQ(chunks[1].TokenCount, 300);
}

// Three sentences of 30 tokens fit in 100. Two of them, 60 tokens, fit in the overlap of 64, so
// each chunk moves on by one sentence: abc, bcd, cde, def.
TEST(ChunkTextTest, OverlapWalksBackOverUnits) {
  std::vector<std::string> s;
  std::string text;
  for (int i = 0; i < 6; ++i) {
    s.push_back(Sentence(30, std::string(1, static_cast<char>('a' + i))));
    text += (i ? " " : "") + s.back();
  }
  const auto chunks = ChunkText(text, 100, 64);
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].Text, s[0] + " " + s[1] + " " + s[2]);
  EXPECT_EQ(chunks[1].Text, s[1] + " " + s[2] + " " + s[3]);
  EXPECT_EQ(Counts(chunks), (std::vector<std::int64_t>{90, 90, 90, 90}));
  EXPECT_EQ(chunks.back().Text, s[3] + " " + s[4] + " " + s[5]);
}

TEST(ChunkTextTest, LongSentenceBecomesTokenWindows) {
  const auto chunks = ChunkText(Words(1000, "t"), 486, 48);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(Counts(chunks), (std::vector<std::int64_t>{486, 486, 124}));
  // Each window starts 486 - 48 = 438 tokens after the one before, and the last holds t877 to
  // t1000, 124 tokens.
  const int starts[] = {1, 439, 877};
  for (int i = 0; i < 3; ++i) {
    const auto tokens = tokenize(chunks[i].Text);
    ASSERT_EQ(static_cast<std::int64_t>(tokens.size()), chunks[i].TokenCount);
    EXPECT_EQ(tokens.front(), "t" + std::to_string(starts[i]));
    EXPECT_EQ(tokens.back(), "t" + std::to_string(starts[i] + chunks[i].TokenCount - 1));
  }
  EXPECT_TRUE(chunks[0].Text.starts_with("t1 t2 t3 "));
}

TEST(ChunkTextTest, BlocksInOneChunkAreSeparatedByABlankLine) {
  // The first three blocks have 2 + 4 + 3 = 9 tokens, and the last item would make 12, over the
  // budget of 10. The blank lines come from the joining, since the source has single line ends.
  const auto chunks = ChunkText("# Title\nSome words here.\n- item one\n- item two", 10, 0);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].Text, "# Title\n\nSome words here.\n\n- item one");
  EXPECT_EQ(chunks[0].TokenCount, 9);
  EXPECT_EQ(chunks[1].Text, "- item two");
}

TEST(ChunkTextTest, CarriageReturnLineEndsAreStructure) {
  const auto chunks = ChunkText("# Title\r\nSome words here.\r\n\r\n- item one\r\n- item two", 10, 0);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].Text, "# Title\n\nSome words here.\n\n- item one");
}

TEST(ChunkTextTest, FencedCodeKeepsIndentation) {
  const std::string fence = "```\nint main() {\n    return 0;\n~~~\n}\n```";
  // The fence has 18 tokens with each mark counted, so it fits in 20 alone but not together with
  // the 3 tokens before it or the 4 after it.
  const auto chunks = ChunkText("Intro words.\n" + fence + "\nOutro words here.", 20, 0);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[1].Text, fence);
}

// Byte windows over a chunk of `text`: at most 800 bytes, each starting 80
// bytes (moved forward to a character start) before the previous end, never
// inside a character.
void CheckByteWindows(const std::string& text) {
  // The limits are 8 bytes per token: a budget of 100 gives 800 bytes and an overlap of 10 gives
  // 80.
  const auto out = internal::boundChunkBytes({TextChunk{text, 1}}, 100, 10);
  ASSERT_GT(out.size(), 1u);
  std::size_t prevEnd = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::string& w = out[i].Text;
    EXPECT_LE(w.size(), 800u);
    if (i + 1 < out.size()) {
      // A UTF-8 character has at most 4 bytes, so ending on a whole one gives up at most 3 bytes
      // of the 800.
      EXPECT_GE(w.size(), 797u);
    }
    EXPECT_TRUE(ValidUTF8(w)) << i;
    EXPECT_EQ(out[i].TokenCount, countTokens(w));
    // The start is worked out again here from the previous end. Bytes of the form 10xxxxxx
    // continue a character and are stepped over.
    std::size_t start = i == 0 ? 0 : prevEnd - 80;
    while (i > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    ASSERT_EQ(text.compare(start, w.size(), w), 0) << i;
    prevEnd = start + w.size();
  }
  // The last window must reach the end of the text, or a tail would be lost.
  EXPECT_EQ(prevEnd, text.size());
}

TEST(BoundChunkBytesTest, WindowsNeverSplitACharacter) {
  // Windows start every 720 bytes, from 0 to 4320, which makes seven for 5000 bytes.
  CheckByteWindows(std::string(5000, 'x'));
  // The repeated piece has characters of 1, 2, 3 and 4 bytes, so cuts meet each width.
  std::string mixed;
  while (mixed.size() < 5000) mixed += "ab\u00e9\u65e5\U0001F600 ";
  CheckByteWindows(mixed);

  EXPECT_EQ(Counts(internal::boundChunkBytes({TextChunk{std::string(5000, 'x'), 1}}, 100, 10)),
            (std::vector<std::int64_t>{1, 1, 1, 1, 1, 1, 1}));
  const std::vector<TextChunk> small = {{"short", 1}};
  EXPECT_EQ(internal::boundChunkBytes(small, 100, 10), small);
}

TEST(ChunkTextTest, LongTokenIsBoundByBytes) {
  std::string word;
  for (int i = 0; i < 2500; ++i) word += "\u00e9";  // one 5,000-byte token
  const auto chunks = ChunkText(word, 100, 10);
  ASSERT_EQ(chunks.size(), 7u);
  for (const auto& c : chunks) {
    EXPECT_LE(c.Text.size(), 800u);
    EXPECT_TRUE(ValidUTF8(c.Text));
    EXPECT_EQ(c.TokenCount, 1);
  }
}

TEST(ChunkTextTest, InvalidUTF8MakesProgress) {
  // Every byte looks like the middle of a character, so a search for a character start finds none.
  // The cutting must still move forward and come to an end.
  const std::string junk(3000, '\x80');
  const auto chunks = ChunkText(junk, 50, 5);
  ASSERT_FALSE(chunks.empty());
  for (const auto& c : chunks) EXPECT_LE(c.Text.size(), 400u);
  const auto windows = internal::boundChunkBytes({TextChunk{junk, 1}}, 50, 5);
  std::size_t total = 0;
  for (const auto& w : windows) {
    EXPECT_LE(w.Text.size(), 400u);
    total += w.Text.size();
  }
  // Overlap only adds to the sum, so a smaller total would mean lost bytes.
  EXPECT_GE(total, junk.size());
}

}  // namespace
}  // namespace vesko::server::vectorstore
