/*
 * Checks the regexp automaton end to end: pattern text goes through the parser and the compiler
 * into a DFA, and the tests ask what it accepts, how many states it has and which patterns it
 * refuses. Two helpers carry most of this, one for patterns that must build and one for patterns
 * that must parse but fail to build. The last tests cover the literal prefix and key range derived
 * for dictionary walks. Exact state counts and instruction listings depend on how the program is
 * laid out, so a change there can move them without changing what is matched.
 */
#include "tormel/regexp/regexp.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/cancel.h"
#include "base/utf8.h"

namespace tormel::regexp {
namespace {

// `expr` has to parse: the tree is dereferenced after a check that records a failure but does not
// end the test. The error() calls sit in the streamed message, which gtest evaluates on failure
// alone, so they are not reached while a value is held.
Regexp MustCompile(std::string_view expr, std::uint64_t limit = kDefaultSizeLimit) {
  auto root = Parse(expr, kPerl);
  EXPECT_TRUE(root.has_value()) << expr << ": " << root.error().text();
  auto r = Regexp::NewParsedWithLimit(expr, **root, limit);
  EXPECT_TRUE(r.has_value()) << expr << ": " << r.error().text();
  // A failed build yields a default Regexp with no states, whose Accept returns 0 and whose
  // IsMatch returns false for any argument, so the calling test can go on.
  return r ? std::move(*r) : Regexp();
}

// Expects the parse to succeed and the build to fail, which pins the refusal on the compiler or
// the DFA and not on the parser.
vesko::Error CompileError(std::string_view expr, std::uint64_t limit = kDefaultSizeLimit) {
  auto root = Parse(expr, kPerl);
  EXPECT_TRUE(root.has_value()) << expr << ": " << root.error().text();
  auto r = Regexp::NewParsedWithLimit(expr, **root, limit);
  EXPECT_FALSE(r.has_value()) << expr;
  return r ? vesko::Error("") : r.error();
}

TEST(Regexp, WorkedExampleProgramAndDfa) {
  auto root = Parse("a*b", kPerl);
  ASSERT_TRUE(root.has_value());
  auto prog = Compile(**root, kDefaultSizeLimit);
  ASSERT_TRUE(prog.has_value());
  // The split at 0 enters the loop body at 1 or leaves for 3, and the jump at 2 returns to the
  // split. Range bounds print in hexadecimal: 61 is 'a', 62 is 'b'.
  EXPECT_EQ(ProgString(*prog), "\n0 SPLIT: 1 - 3\n1 RANGE: 61 - 61\n2 JMP: 0\n3 RANGE: 62 - 62\n4 MATCH\n");

  Regexp r = MustCompile("a*b");
  // State 0 is dead, 1 the start and 2 the match. An 'a' leads through the jump back to the
  // instructions alive at the start, hence to state 1 again and not to a new one.
  EXPECT_EQ(r.NumStates(), 3u);
  EXPECT_EQ(r.Start(), 1);
  EXPECT_EQ(r.Accept(1, 'a'), 1);
  EXPECT_EQ(r.Accept(1, 'b'), 2);
  EXPECT_EQ(r.Accept(1, 'c'), 0);
  EXPECT_FALSE(r.IsMatch(1));
  EXPECT_TRUE(r.IsMatch(2));
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(r.Accept(2, static_cast<std::uint8_t>(b)), 0);
    EXPECT_EQ(r.Accept(0, static_cast<std::uint8_t>(b)), 0);
  }
  for (std::string_view yes : {"b", "ab", "aab"}) EXPECT_TRUE(r.MatchesRegex(yes)) << yes;
  for (std::string_view no : {"a", "ba", ""}) EXPECT_FALSE(r.MatchesRegex(no)) << no;
}

TEST(Regexp, InstructionStrings) {
  Inst split{InstOp::kSplit, 0, 0, 0, 1, 3};
  Inst range{InstOp::kRange, 0x0a, 0xef, 0, 0, 0};
  Inst jump{InstOp::kJump, 0, 0, 12, 0, 0};
  EXPECT_EQ(split.String(), "SPLIT: 1 - 3");
  EXPECT_EQ(range.String(), "RANGE: a - ef");
  EXPECT_EQ(jump.String(), "JMP: 12");
  EXPECT_EQ(Inst{}.String(), "MATCH");
}

// The count adds up when each UTF-8 form keeps its own chain: dead, start and match make 3, the
// two-byte form adds 1, the four three-byte forms (E0, E1-EC, ED, EE-EF) add 2 each and the three
// four-byte forms (F0, F1-F3, F4) add 3 each, so 3 + 1 + 8 + 9 = 21.
TEST(Regexp, DotHasTwentyOneStates) {
  Regexp r = MustCompile(".");
  EXPECT_EQ(r.NumStates(), 21u);
  EXPECT_FALSE(r.MatchesRegex("\n"));
  for (std::string_view yes : {"a", "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf"}) {
    EXPECT_TRUE(r.MatchesRegex(yes)) << yes;
  }
  // In order: no character, two characters, a truncated sequence, an encoded surrogate and a byte
  // that UTF-8 never uses.
  for (std::string_view no : {"", "ab", "\xc3", "\xed\xa0\x80", "\xff"}) EXPECT_FALSE(r.MatchesRegex(no)) << no;
  EXPECT_TRUE(MustCompile("(?s).").MatchesRegex("\n"));
}

TEST(Regexp, Acceptance) {
  struct Case {
    std::string_view expr;
    std::vector<std::string_view> yes, no;
  };
  // Folding is one character to one character, so sharp s matches its capital but not "ss", and
  // "k" also matches the Kelvin sign. \w stays ASCII, which is why an accented letter fails it,
  // and a negated class does match a newline although a plain dot does not.
  const std::vector<Case> cases = {
      {"abc", {"abc"}, {"ab", "abcd", "xabc", ""}},
      {"", {""}, {"a"}},
      {"a{2,4}", {"aa", "aaa", "aaaa"}, {"a", "aaaaa", ""}},
      {"a{2,}", {"aa", "aaa", std::string_view("aaaaaaaaaaaaaaaa")}, {"a", ""}},
      {"a{0,0}", {""}, {"a"}},
      {"a{3}", {"aaa"}, {"aa", "aaaa"}},
      {"(ab)c", {"abc"}, {"ab", "c", "abcc"}},
      {"(?:ab|cd)+", {"ab", "cdab", "abcdab"}, {"", "abc", "ac"}},
      {"colou?r", {"color", "colour"}, {"colouur"}},
      {"(?i)k", {"k", "K", "\xe2\x84\xaa"}, {"", "kk", "x", "\xc4\xb8"}},
      {"(?i)stra\xc3\x9f" "e", {"STRA\xc3\x9f" "E", "stra\xe1\xba\x9e" "e"}, {"strasse"}},
      {"[a-c]+z", {"az", "abcz"}, {"z", "adz"}},
      {"[^a]", {"b", "\n", "\xc3\xa9"}, {"a", ""}},
      {"\\d{2}-\\w+", {"12-ab_c"}, {"1-ab", "12-", "12-\xc3\xa9"}},
      {"\\p{Greek}+", {"\xce\xb1\xce\xb2"}, {"ab"}},
      {"\\PL", {"1", "-"}, {"a", "\xc3\xa9"}},
      {"[[:upper:]][[:^alpha:]]", {"A1", "Z-"}, {"a1", "AB"}},
      {"\\Qa.b\\E", {"a.b"}, {"axb"}},
      {"\\x{1F600}|\\x41", {"\xf0\x9f\x98\x80", "A"}, {"B"}},
      {"a|", {"a", ""}, {"b"}},
  };
  for (const auto& c : cases) {
    Regexp r = MustCompile(c.expr);
    for (auto y : c.yes) EXPECT_TRUE(r.MatchesRegex(y)) << c.expr << " should accept " << y;
    for (auto n : c.no) EXPECT_FALSE(r.MatchesRegex(n)) << c.expr << " should reject " << n;
  }
}

TEST(Regexp, CaseFoldingKAcceptsExactlyItsOrbit) {
  Regexp r = MustCompile("(?i)k");
  std::vector<char32_t> accepted;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (c >= 0x10000) break;  // four-byte values never fold to k; spare the time
    std::string s;
    vesko::AppendUTF8(s, c);
    if (r.MatchesRegex(s)) accepted.push_back(c);
  }
  EXPECT_EQ(accepted, (std::vector<char32_t>{'K', 'k', 0x212A}));
}

TEST(Regexp, Refusals) {
  struct Case {
    std::string_view expr;
    const vesko::Error* want;
  };
  // "(?U)abc" is refused although it repeats nothing, because the parser stamps the current flags
  // on every node, the literal included. "a|b\\z" shows that an assertion is found inside a branch
  // too.
  const std::vector<Case> cases = {
      {"a*?", &ErrNoLazy},     {"a+?b", &ErrNoLazy},      {"(?U)a*", &ErrNoLazy},
      {"(?U)abc", &ErrNoLazy}, {"a{2,3}?", &ErrNoLazy},   {"^a", &ErrNoEmpty},
      {"a$", &ErrNoEmpty},     {"(?m)^a", &ErrNoEmpty},   {"\\Aa", &ErrNoEmpty},
      {"a|b\\z", &ErrNoEmpty}, {"\\ba", &ErrNoWordBoundary}, {"a\\B", &ErrNoWordBoundary},
  };
  for (const auto& c : cases) {
    const vesko::Error err = CompileError(c.expr);
    EXPECT_TRUE(err.Is(*c.want)) << c.expr << ": " << err.text();
  }
  EXPECT_EQ(ErrNoLazy.text(), "lazy quantifiers are not allowed");
  EXPECT_EQ(ErrNoEmpty.text(), "zero width assertions not allowed");
  EXPECT_EQ(ErrNoWordBoundary.text(), "word boundaries are not allowed");
}

// Forty is the reckoned size of one instruction, so the first two checks fix the boundary between
// one literal byte and two. The long pattern gets past the parser because its repeat budget is
// divided along one line of nesting and not shared between neighbours.
TEST(Regexp, SizeLimit) {
  MustCompile("a", 40);
  EXPECT_TRUE(CompileError("ab", 40).Is(ErrCompiledTooBig));
  EXPECT_EQ(ErrCompiledTooBig.text(), "too many instructions");
  // 1000 copies of a class of every character is far over the default.
  EXPECT_TRUE(CompileError("(?s)(.{1000}){1}.{1000}.{1000}.{1000}.{1000}.{1000}.{1000}.{1000}.{1000}.{1000}"
                           ".{1000}.{1000}.{1000}.{1000}.{1000}.{1000}.{1000}.{1000}.{1000}.{1000}")
                  .Is(ErrCompiledTooBig));
}

TEST(Regexp, StateLimit) {
  // Remembering the last 14 letters needs 2^14 states.
  const vesko::Error err = CompileError("[ab]*a[ab]{13}");
  EXPECT_TRUE(err.Is(ErrTooManyStates)) << err.text();
  EXPECT_EQ(ErrTooManyStates.text(), "dfa contains more than 10000 states");
  // Remembering nine letters takes about 2^9 = 512 states, well inside the limit.
  MustCompile("[ab]*a[ab]{8}");
}

TEST(Regexp, StateSetBudget) {
  // Each state of ".*bbb…b.*" lists one more pending position than the one
  // before it: the sets, not the states, reach the budget.
  const std::string run(1500, 'b');
  const vesko::Error err = CompileError(".*" + run + ".*");
  EXPECT_TRUE(err.Is(ErrDfaTooLarge)) << err.text();
  EXPECT_EQ(ErrDfaTooLarge.text(), "dfa state sets hold more than 524288 instructions");
  // Three hundred letters in either case stay within it and match as before.
  const std::string word(300, 'b');
  Regexp r = MustCompile("(?i).*" + word + ".*");
  EXPECT_TRUE(r.MatchesRegex("x" + word + "y"));
  EXPECT_TRUE(r.MatchesRegex("B" + word));
  EXPECT_FALSE(r.MatchesRegex(word.substr(1)));
}

TEST(Regexp, CancellationStopsTheBuild) {
  vesko::CancelSource src;
  src.Cancel();
  auto root = Parse("[a-z]*x[a-z]{5}", kPerl);
  ASSERT_TRUE(root.has_value());
  const vesko::CancelToken token = src.token();
  // The token is cancelled before the build starts, so the outcome does not depend on timing. The
  // text "x" differs from the parsed pattern without effect here, since the tree is what gets
  // compiled.
  auto r = Regexp::NewParsedWithLimit("x", **root, kDefaultSizeLimit, &token);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(vesko::ErrCanceled));
}

TEST(Regexp, NodesThatCannotMatchKillTheirBranch) {
  struct Case {
    std::string_view expr;
    std::vector<std::string_view> yes, no;
  };
  const std::vector<Case> cases = {
      {"a[^\\x00-\\x{10FFFF}]b", {}, {"ab", "a", "b", ""}},
      {"[^\\x00-\\x{10FFFF}]", {}, {""}},
      {"a\\x{D800}b", {}, {"ab", "a\xed\xa0\x80" "b"}},
      {"[\\x{D800}-\\x{DFFF}]", {}, {"", "\xed\xa0\x80"}},
      {"x|[^\\x00-\\x{10FFFF}]", {"x"}, {""}},
      {"a[^\\x00-\\x{10FFFF}]*b", {"ab"}, {"a"}},
      {"[\\x{D800}-\\x{DFFF}a]", {"a"}, {""}},
  };
  for (const auto& c : cases) {
    Regexp r = MustCompile(c.expr);
    for (auto y : c.yes) EXPECT_TRUE(r.MatchesRegex(y)) << c.expr << " should accept " << y;
    for (auto n : c.no) EXPECT_FALSE(r.MatchesRegex(n)) << c.expr << " should reject " << n;
  }
  // CanMatch is true for any state from 1 up that exists, so a false answer for the start means
  // the DFA holds the dead state alone.
  Regexp never = MustCompile("[^\\x00-\\x{10FFFF}]");
  EXPECT_FALSE(never.CanMatch(never.Start()));
  EXPECT_FALSE(never.IsMatch(never.Start()));
}

TEST(Regexp, DeepNestingCompiles) {
  std::string expr;
  // Exactly as many groups as the parser allows; one more would be refused as nested too deeply.
  for (int i = 0; i < kMaxDepth; ++i) expr += "(?:";
  expr += "a*";
  for (int i = 0; i < kMaxDepth; ++i) expr += ")*";
  // A long chain of splits and jumps is closed without deep recursion.
  Regexp r = MustCompile(expr);
  EXPECT_TRUE(r.MatchesRegex(""));
  EXPECT_TRUE(r.MatchesRegex("aaa"));
  EXPECT_FALSE(r.MatchesRegex("b"));
  MustCompile("(?:a?){1000}");
}

TEST(Regexp, OutOfRangeStates) {
  Regexp r = MustCompile("ab");
  const auto n = static_cast<std::int64_t>(r.NumStates());
  EXPECT_EQ(r.Accept(n, 'a'), 0);
  EXPECT_EQ(r.Accept(-1, 'a'), 0);
  EXPECT_FALSE(r.IsMatch(n));
  EXPECT_FALSE(r.CanMatch(n));
  EXPECT_FALSE(r.CanMatch(0));
  EXPECT_TRUE(r.CanMatch(1));
  EXPECT_FALSE(r.WillAlwaysMatch(1));
  EXPECT_EQ(MustCompile("").NumStates(), 2u);
  EXPECT_TRUE(MustCompile("").IsMatch(1));
}

TEST(ParseRegexp, LiteralPrefix) {
  struct Case {
    std::string_view expr;
    std::string_view start;
    std::optional<std::string> end;
  };
  // "(?i)1abc" yields "1" because a digit has no case: its literal drops the fold flag and so is
  // not merged with the letters after it. A capture, an alternation or a repetition in first place
  // yields no prefix. The end key increments the last byte, so C3 A9 becomes C3 AA.
  const std::vector<Case> cases = {
      {"abc.*", "abc", "abd"},
      {"abc", "abc", "abd"},
      {"caf\xc3\xa9[0-9]", "caf\xc3\xa9", "caf\xc3\xaa"},
      {"(abc).*", "", std::nullopt},
      {"a|ab", "", std::nullopt},
      {"(?i)abc", "", std::nullopt},
      {"(?i)1abc", "1", "2"},
      {"a*b", "", std::nullopt},
      {".*", "", std::nullopt},
      {"\\x{7f}x", "\x7f" "x", "\x7f" "y"},
  };
  for (const auto& c : cases) {
    auto p = ParseRegexp(c.expr);
    ASSERT_TRUE(p.has_value()) << c.expr << ": " << p.error().text();
    EXPECT_EQ(p->prefix_start, c.start) << c.expr;
    EXPECT_EQ(p->prefix_end, c.end) << c.expr;
    EXPECT_EQ(p->automaton.orig(), c.expr);
  }
  // Bytes that overflow become 00 and keep their place, so the result still has three bytes; the
  // explicit length keeps the string constructor from stopping at the first zero.
  EXPECT_EQ(IncrementBytes("a\xff\xff"), std::string("b\x00\x00", 3));
  EXPECT_EQ(IncrementBytes("\xff\xff"), std::nullopt);
}

TEST(ParseRegexp, ErrorsPassThrough) {
  auto parse = ParseRegexp("a(b");
  ASSERT_FALSE(parse.has_value());
  EXPECT_EQ(parse.error().text(), "error parsing regexp: missing closing ): `a(b`");
  auto lazy = ParseRegexp("a+?");
  ASSERT_FALSE(lazy.has_value());
  EXPECT_TRUE(lazy.error().Is(ErrNoLazy));
}

}  // namespace
}  // namespace tormel::regexp
