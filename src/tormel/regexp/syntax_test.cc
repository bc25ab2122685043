/*
 * Checks the parser by comparing printed trees and error texts with expected strings. Table-driven
 * cases pass through one function that turns either outcome of a parse into a string, so accepted
 * and refused patterns are compared alike. Laziness flags, the nesting limit and folding orbits
 * are checked directly on the returned values.
 */
#include "tormel/regexp/syntax.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tormel::regexp {
namespace {

// A refused pattern becomes "ERROR " plus the error text, so a row can expect a failure just as it
// expects a tree.
std::string Tree(std::string_view expr, std::uint16_t flags = kPerl) {
  auto n = Parse(expr, flags);
  if (!n) return "ERROR " + n.error().text();
  return Dump(**n);
}

TEST(Parse, Trees) {
  struct Case {
    std::string_view expr, want;
  };
  // The default flags decide several rows: one-line mode is set, so ^ prints as bot, and kDotNL is
  // not, so a plain dot prints as dnl. `a{,5}` lacks a lower bound and stays literal text. In
  // `a(?i)b|c` the flag set in the first branch still holds in the second, so c folds as well.
  // `(?i)[k]` gains U+212A, the Kelvin sign, beside both ASCII cases.
  const std::vector<Case> cases = {
      {"", "emp{}"},
      {"abc", "lit{abc}"},
      {"a*b", "cat{star{lit{a}}lit{b}}"},
      {"ab+c", "cat{lit{a}plus{lit{b}}lit{c}}"},
      {"a|b|", "alt{lit{a}lit{b}emp{}}"},
      {"(a)(?:b)(?P<n>c)(?<m>d)", "cat{cap{lit{a}}lit{b}cap{lit{c}}cap{lit{d}}}"},
      {"a{2,5}b{3}c{1,}", "cat{rep2,5{lit{a}}rep3,3{lit{b}}rep1,-1{lit{c}}}"},
      {"a{,5}", "lit{a{,5}}"},
      {"{", "lit{{}"},
      {".", "dnl{}"},
      {"(?s).", "dot{}"},
      {"[a-c]", "cc{0x61-0x63}"},
      {"[c-a-]", "ERROR error parsing regexp: invalid character class range: `c-a`"},
      {"[]a]", "cc{0x5d-0x5d 0x61-0x61}"},
      {"[a-]", "cc{0x2d-0x2d 0x61-0x61}"},
      {"[^a]", "cc{0x0-0x60 0x62-0x10ffff}"},
      {"[^a]", "cc{0x0-0x60 0x62-0x10ffff}"},
      {"\\d", "cc{0x30-0x39}"},
      {"\\S", "cc{0x0-0x8 0xb-0xb 0xe-0x1f 0x21-0x10ffff}"},
      {"[[:digit:]x]", "cc{0x30-0x39 0x78-0x78}"},
      {"(?i)k", "litfold{k}"},
      {"(?i)1k", "cat{lit{1}litfold{k}}"},
      {"(?i)[k]", "cc{0x4b-0x4b 0x6b-0x6b 0x212a-0x212a}"},
      {"(?i:a)b", "cat{litfold{a}lit{b}}"},
      {"a(?i)b|c", "alt{cat{lit{a}litfold{b}}litfold{c}}"},
      {"\\x41\\x{1F600}\\101\\0\\.\\t", "lit{A\\x{1f600}A\\x{0}.\\x{9}}"},
      {"\\Qa*\\Eb*", "cat{lit{a*}star{lit{b}}}"},
      {"\\pN", "ERROR"},  // prefix checked below: a name ICU knows
      {"^a$", "cat{bot{}lit{a}eot{}}"},
      {"(?m)^a$", "cat{bol{}lit{a}eol{}}"},
      {"\\A\\b\\B\\z", "cat{bot{}wb{}nwb{}eot{}}"},
      {"\xc3\xa9+", "plus{lit{\\x{e9}}}"},
  };
  for (const auto& c : cases) {
    // The bare word marks the \pN row as not compared here. A row that expects a refusal, such as
    // `[c-a-]`, carries the full message and is compared.
    if (c.want == "ERROR") continue;
    EXPECT_EQ(Tree(c.expr), c.want) << c.expr;
  }
  // Only the opening range is fixed, because the ranges after it come from the Unicode tables and
  // may grow with them.
  EXPECT_TRUE(Tree("\\pN").starts_with("cc{0x30-0x39 ")) << Tree("\\pN");
  EXPECT_TRUE(Tree("\\p{Greek}").starts_with("cc{0x370-0x373 ")) << Tree("\\p{Greek}");
  // Negating the class of all characters leaves a class without ranges, and both spellings of the
  // negation must reach it.
  EXPECT_EQ(Tree("\\P{Any}"), "cc{}");
  EXPECT_EQ(Tree("\\p{^Any}"), "cc{}");
}

TEST(Parse, NonGreedyFlag) {
  auto n = Parse("a*?", kPerl);
  ASSERT_TRUE(n.has_value());
  EXPECT_TRUE((*n)->flags & kNonGreedy);
  // Under (?U) the ? suffix swaps meaning, so a*? is greedy here and the star at the root must not
  // carry the flag.
  auto u = Parse("(?U)a*?", kPerl);
  ASSERT_TRUE(u.has_value());
  EXPECT_FALSE((*u)->flags & kNonGreedy);
}

TEST(Parse, Errors) {
  struct Case {
    std::string_view expr, want;
  };
  // The quoted part shows where parsing stopped. `(a{100}){11}` has two counts that are fine
  // alone, but 100 * 11 = 1100 exceeds kMaxRepeat, and the outer count is quoted. `\x{110000` is
  // quoted without its brace.
  const std::vector<Case> cases = {
      {"a(b", "missing closing ): `a(b`"},
      {"a)b", "unexpected ): `a)b`"},
      {"[ab", "missing closing ]: `[ab`"},
      {"*a", "missing argument to repetition operator: `*`"},
      {"a|+", "missing argument to repetition operator: `+`"},
      {"a**", "invalid nested repetition operator: `**`"},
      {"a{1001}", "invalid repeat count: `{1001}`"},
      {"a{2,1}", "invalid repeat count: `{2,1}`"},
      {"(a{100}){11}", "invalid repeat count: `{11}`"},
      {"\\1", "invalid escape sequence: `\\1`"},
      {"\\q", "invalid escape sequence: `\\q`"},
      {"\\x{110000}", "invalid escape sequence: `\\x{110000`"},
      {"a\\", "trailing backslash at end of expression: ``"},
      {"(?=a)", "invalid or unsupported Perl syntax: `(?=`"},
      {"(?<=a)", "invalid or unsupported Perl syntax: `(?<=`"},
      {"(?P<n>a)(?P<n>b)", "duplicate capture group name: `(?P<n>`"},
      {"(?P<>a)", "invalid named capture: `(?P<>`"},
      {"\\p{Nope}", "invalid character class range: `\\p{Nope}`"},
      {"[[:nope:]]", "invalid character class range: `[:nope:]`"},
      {"\xff", "invalid UTF-8: `\xff`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Tree(c.expr), "ERROR error parsing regexp: " + std::string(c.want)) << c.expr;
  }
}

TEST(Parse, NestingLimit) {
  // Exactly kMaxDepth groups must parse; the extra pair added below makes 201 and must fail.
  std::string ok(kMaxDepth, '(');
  ok += 'a';
  ok += std::string(kMaxDepth, ')');
  EXPECT_TRUE(Parse(ok, kPerl).has_value());
  const std::string deep = "(" + ok + ")";
  auto n = Parse(deep, kPerl);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().text().starts_with("error parsing regexp: expression nests too deeply")) << n.error().text();
}

TEST(FoldOrbit, FollowsOrbitOrder) {
  // The orbit ascends from the argument and wraps: after k (0x6B) comes 0x212A, then K (0x4B).
  // Starting from K no wrap is needed.
  EXPECT_EQ(FoldOrbit('k'), (std::vector<char32_t>{0x212A, 'K'}));
  EXPECT_EQ(FoldOrbit('K'), (std::vector<char32_t>{'k', 0x212A}));
  EXPECT_EQ(FoldOrbit(0x3C3), (std::vector<char32_t>{0x3A3, 0x3C2}));  // σ: Σ, ς
  EXPECT_TRUE(FoldOrbit('1').empty());
}

}  // namespace
}  // namespace tormel::regexp
