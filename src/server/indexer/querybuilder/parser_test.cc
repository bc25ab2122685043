/*
 * Checks the parser by printing each tree as a short string and comparing it with the expected
 * one. Parse joins lexer and parser, so the inputs are queries as typed, and Show makes grouping
 * visible where the query leaves it implicit. Further tests cover simplification, the message and
 * position of each error, the nesting bound from both sides, and the text made for embedding.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/indexer/querybuilder/internal.h"

namespace vesko::server::indexer::querybuilder {
namespace {

// A compact printed form of a tree.
std::string Show(const expression& e) {
  // Prints the node even around a single child, so an AND that should have been unwrapped shows as
  // AND(a) and fails the comparison.
  auto list = [&](const char* name) {
    std::string out = std::string(name) + "(";
    for (std::size_t i = 0; i < e.children.size(); ++i) {
      if (i > 0) out += ", ";
      out += Show(e.children[i]);
    }
    return out + ")";
  };
  switch (e.kind) {
    case exprTerm: return e.value;
    case exprPhrase: return "\"" + e.value + "\"";
    case exprField: return e.value + ":" + Show(e.children.front());
    case exprAnd: return list("AND");
    case exprOr: return list("OR");
    case exprNot: return "NOT " + Show(e.children.front());
    case exprMatchAll: return "ALL";
    case exprMatchNone: return "NONE";
  }
  // Reached only by a value outside the listed kinds. Leaving out a default label lets compilers
  // warn when a new kind is not handled above.
  return "?";
}

QueryResult<expression> Parse(const std::string& text) {
  auto tokens = Tokenize(text);
  // The error is wrapped anew because the two results hold different value types.
  if (!tokens) return std::unexpected(tokens.error());
  return parseExpression(*tokens);
}

TEST(Parser, Trees) {
  // The first rows pin precedence: terms side by side are joined before OR applies, on either side
  // of it. A minus or field name takes just the next operand unless parentheses widen it. NOT NOT
  // a keeps both levels, since the parser itself simplifies nothing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a b OR c", "OR(AND(a, b), c)"},
      {"a OR b c", "OR(a, AND(b, c))"},
      {"a AND b", "AND(a, b)"},
      {"a b", "AND(a, b)"},
      {"-a b", "AND(NOT a, b)"},
      {"-(a b)", "NOT AND(a, b)"},
      {"NOT NOT a", "NOT NOT a"},
      {"title:a b", "AND(title:a, b)"},
      {"title:(a | b)", "title:OR(a, b)"},
      {"-title:a", "NOT title:a"},
      {"title:-a", "title:NOT a"},
      {"\"x y\" | z", "OR(\"x y\", z)"},
      {"", "NONE"},
  };
  for (const auto& [text, want] : cases) {
    auto got = Parse(text);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().Text();
    EXPECT_EQ(Show(*got), want) << text;
  }
}

TEST(Parser, Simplify) {
  // In "a -*" the star becomes match-all, its negation match-none, and that decides the whole AND.
  // title:* is untouched because a star inside a field is no standalone wildcard.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"NOT NOT a", "a"}, {"*", "ALL"},          {"a *", "a"},         {"-*", "NONE"},
      {"* | a", "ALL"},   {"title:*", "title:*"}, {"* *", "ALL"},       {"-(-*) b", "b"},
      {"-* | a", "a"},    {"a -*", "NONE"},       {"(* | a) b", "b"},
  };
  for (const auto& [text, want] : cases) {
    auto got = Parse(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(Show(simplifyExpression(*got, "")), want) << text;
  }
}

TEST(Parser, Errors) {
  struct Case {
    std::string text;
    int position;
    std::string message;
  };
  // Positions are those of the token that is blamed, counted from 1. In "a AND" the operator has
  // index 2 and is reported as 3; in "-(" the parenthesis is blamed and not the minus, which gives
  // 2.
  const std::vector<Case> cases = {
      {"a AND", 3, "expected a term after AND"},
      {"a |", 3, "expected a term after |"},
      {"title:", 1, "expected a value after title:"},
      {"a OR OR b", 3, "expected a term after OR"},
      {"NOT", 1, "expected a term after NOT"},
      {"AND a", 1, "expected a term, found \"AND\""},
      {"()", 1, "empty group; add a term between the parentheses"},
      {"(a", 1, "unclosed group; add a closing parenthesis"},
      {"a (", 3, "unclosed group; add a term and a closing parenthesis"},
      {"a)", 2, "unexpected closing parenthesis; remove it or add an opening parenthesis"},
      {"\"\"", 1, "empty quoted value; add text between the quotes"},
      {"x \"\"", 3, "empty quoted value; add text between the quotes"},
      {"-(", 2, "unclosed group; add a term and a closing parenthesis"},
  };
  for (const Case& c : cases) {
    auto got = Parse(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Position, c.position) << c.text;
    EXPECT_EQ(got.error().Message, c.message) << c.text;
    EXPECT_TRUE(got.error().Is(ErrInvalidQuery));
  }
  // A trailing minus is a word of its own.
  EXPECT_TRUE(Parse("a -").has_value());
}

TEST(Parser, NestingBound) {
  auto nested = [](int n) { return std::string(n, '(') + "word" + std::string(n, ')'); };
  // 127 groups and the word inside them use exactly 128 levels, the most allowed. Groups add no
  // nodes, so only the word remains.
  auto ok = Parse(nested(127));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(Show(*ok), "word");

  auto deep = Parse(nested(128));
  ASSERT_FALSE(deep.has_value());
  // The 128 groups still fit and the word is one level too many. It has index 128, hence position
  // 129.
  EXPECT_EQ(deep.error().Position, 129);
  EXPECT_EQ(deep.error().Message, "query nesting exceeds 128 levels");
  EXPECT_TRUE(deep.error().Is(ErrQueryNestingTooDeep));
  EXPECT_TRUE(deep.error().Is(ErrInvalidQuery));
  // Both sentinels have to survive the conversion to Error: the general one and the nesting one
  // carried as the cause.
  Error err = deep.error();
  EXPECT_TRUE(err.Is(ErrQueryNestingTooDeep));
  EXPECT_TRUE(err.Is(ErrInvalidQuery));

  std::string negations;
  // Each NOT takes a level just as a group does, so 127 of them and a term reach the bound and one
  // more passes it.
  for (int i = 0; i < 127; ++i) negations += "NOT ";
  EXPECT_TRUE(Parse(negations + "a").has_value());
  EXPECT_FALSE(Parse(negations + "NOT a").has_value());
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_FALSE(Parse(nested(100000)).has_value());
  EXPECT_FALSE(Parse(std::string(100000, '-') + "a").has_value());
}

TEST(Parser, RemoveStandaloneWildcards) {
  // "\"open" fails in the lexer and "a)" in the parser; both come back unchanged. A phrase that
  // parses loses its quotes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"foo * bar -c", "foo bar -c"}, {"x | NOT y", "x | -y"}, {"title:*", "title:*"}, {"*", ""},
      {"\"a b\" c", "a b c"},         {"\"open", "\"open"},    {"a)", "a)"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(RemoveStandaloneWildcards(text), want) << text;
}

}  // namespace
}  // namespace vesko::server::indexer::querybuilder
