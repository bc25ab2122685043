/*
 * Checks the lexer through whole token lists from Tokenize, through a Lexer stepped by hand to its
 * end token, and through the error for a quote that is not closed. Whole Token values are
 * compared, so kind, unescaped value and both offsets have to match together. Token offsets count
 * code points from 0, while error positions count from 1. The last test pins which names open a
 * field filter, the rule that makes title:foo two tokens but foo:bar a single word.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/indexer/querybuilder/internal.h"

namespace vesko::server::indexer::querybuilder {

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Token and
// outside the unnamed one below. Otherwise a failed comparison would print raw bytes.
void PrintTo(const Token& t, std::ostream* os) {
  *os << "{" << static_cast<int>(t.Type) << ", \"" << t.Value << "\", " << t.start << ", " << t.end << "}";
}

namespace {

struct LexCase {
  std::string text;
  // Without an end token, because Tokenize leaves it out; empty text therefore expects an empty
  // list.
  std::vector<Token> want;
};

TEST(Lexer, Tokens) {
  // Offsets span the text as typed, so an escape counts although its backslash is gone from the
  // value: \NOT gives NOT at 0 to 4. After url_re: a | and balanced parentheses stay in the value,
  // and only an unmatched closing parenthesis ends it; after url: a | is still an operator.
  const std::vector<LexCase> cases = {
      {"", {}},
      {" \t\u3000 ", {}},
      {"title:foo", {{TokenField, "title", 0, 6}, {TokenWord, "foo", 6, 9}}},
      {"title: foo", {{TokenField, "title", 0, 6}, {TokenWord, "foo", 7, 10}}},
      {"foo:bar", {{TokenWord, "foo:bar", 0, 7}}},
      {"note:x", {{TokenWord, "note:x", 0, 6}}},
      {"-foo", {{TokenNot, "-", 0, 1}, {TokenWord, "foo", 1, 4}}},
      {"- foo", {{TokenWord, "-", 0, 1}, {TokenWord, "foo", 2, 5}}},
      {"a-b", {{TokenWord, "a-b", 0, 3}}},
      {"-)", {{TokenWord, "-", 0, 1}, {TokenRParen, ")", 1, 2}}},
      {"NOT a", {{TokenNot, "NOT", 0, 3}, {TokenWord, "a", 4, 5}}},
      {"\\NOT", {{TokenWord, "NOT", 0, 4}}},
      {"title:NOT", {{TokenField, "title", 0, 6}, {TokenWord, "NOT", 6, 9}}},
      {"a OR b AND c or d", {{TokenWord, "a", 0, 1}, {TokenOr, "OR", 2, 4}, {TokenWord, "b", 5, 6},
                             {TokenAnd, "AND", 7, 10}, {TokenWord, "c", 11, 12}, {TokenWord, "or", 13, 15},
                             {TokenWord, "d", 16, 17}}},
      {R"("a \"b\" c\\d")", {{TokenQuoted, "a \"b\" c\\d", 0, 14}}},
      {R"("a\x")", {{TokenQuoted, "a\\x", 0, 5}}},
      {R"(url_re:"a\\.b")", {{TokenField, "url_re", 0, 7}, {TokenQuoted, "a\\\\.b", 7, 14}}},
      {"url:a|b", {{TokenField, "url", 0, 4}, {TokenWord, "a", 4, 5}, {TokenOr, "|", 5, 6}, {TokenWord, "b", 6, 7}}},
      {"url_re:a|b", {{TokenField, "url_re", 0, 7}, {TokenWord, "a|b", 7, 10}}},
      {"(url_re:(a|b)) c", {{TokenLParen, "(", 0, 1}, {TokenField, "url_re", 1, 8}, {TokenWord, "(a|b)", 8, 13},
                            {TokenRParen, ")", 13, 14}, {TokenWord, "c", 15, 16}}},
      {"url_re:[)]x", {{TokenField, "url_re", 0, 7}, {TokenWord, "[)]x", 7, 11}}},
      {"url_re:a\\.b", {{TokenField, "url_re", 0, 7}, {TokenWord, "a\\.b", 7, 11}}},
      {"url:a\\ b", {{TokenField, "url", 0, 4}, {TokenWord, "a b", 4, 8}}},
      {"(url_re:)", {{TokenLParen, "(", 0, 1}, {TokenField, "url_re", 1, 8}, {TokenWord, "", 8, 8},
                     {TokenRParen, ")", 8, 9}}},
      {"url:-x", {{TokenField, "url", 0, 4}, {TokenNot, "-", 4, 5}, {TokenWord, "x", 5, 6}}},
      {"metadata.author:x", {{TokenField, "metadata.author", 0, 16}, {TokenWord, "x", 16, 17}}},
      {"metadata.:x", {{TokenWord, "metadata.:x", 0, 11}}},
      {"add_count:3", {{TokenField, "add_count", 0, 10}, {TokenWord, "3", 10, 11}}},
      {"Title:x", {{TokenWord, "Title:x", 0, 7}}},
      {"title:a:b", {{TokenField, "title", 0, 6}, {TokenWord, "a:b", 6, 9}}},
      {"x\\", {{TokenWord, "x\\", 0, 2}}},
      // Positions count code points, not bytes.
      {"émile | ö", {{TokenWord, "émile", 0, 5}, {TokenOr, "|", 6, 7}, {TokenWord, "ö", 8, 9}}},
      {"a|(b)", {{TokenWord, "a", 0, 1}, {TokenOr, "|", 1, 2}, {TokenLParen, "(", 2, 3}, {TokenWord, "b", 3, 4},
                 {TokenRParen, ")", 4, 5}}},
  };
  for (const LexCase& c : cases) {
    auto got = Tokenize(c.text);
    // A failed ASSERT leaves the test, which keeps the dereference below from touching an empty
    // result.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(Lexer, EndToken) {
  Lexer lexer("ab ");
  ASSERT_TRUE(lexer.NextToken().has_value());
  auto end = lexer.NextToken();
  ASSERT_TRUE(end.has_value());
  // The trailing space is consumed before the end is reported, so the token sits at 3, the input
  // length, and not at 2, where the word ended.
  EXPECT_EQ(*end, (Token{TokenEOF, "", 3, 3}));
}

TEST(Lexer, UnclosedQuote) {
  // The position is that of the opening quote. In the last case é is one code point but two bytes:
  // the quote has index 2 and is reported as 3.
  for (const auto& [text, position] : std::vector<std::pair<std::string, int>>{{"\"abc", 1}, {"a \"b", 3},
                                                                               {"é \"", 3}}) {
    auto got = Tokenize(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().Position, position) << text;
    EXPECT_EQ(got.error().Message, "unclosed quote; add a closing double quote");
    // The conversion to Error adds the prefix with the position and must still answer to the
    // sentinel.
    Error err = got.error();
    EXPECT_EQ(err.text(), "invalid query at character " + std::to_string(position) +
                              ": unclosed quote; add a closing double quote");
    EXPECT_TRUE(err.Is(ErrInvalidQuery));
    EXPECT_TRUE(got.error().Is(ErrInvalidQuery));
  }
}

TEST(Lexer, IsQueryField) {
  for (const char* name : {"domain", "site", "has", "title", "url", "url_re", "text", "type", "language", "label",
                           "visits", "add_count", "updated", "added", "user_id", "metadata.a"}) {
    EXPECT_TRUE(isQueryField(name)) << name;
  }
  // A metadata name needs at least one character after the dot, and case matters.
  for (const char* name : {"", "metadata.", "sort", "TITLE", "note"}) EXPECT_FALSE(isQueryField(name)) << name;
}

}  // namespace
}  // namespace vesko::server::indexer::querybuilder
