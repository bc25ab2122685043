/*
 * Checks the lexer by flattening its output into a list of strings and comparing that with a table
 * of expected lists. The helper drains a lexer over one text and adds any failure as the last
 * entry, so tokens found before an error are checked as well. A separate test calls Lex past the
 * end, which the helper never does.
 */
#include "korvi/search/query/string/lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvi::search::query::querystring {
namespace {

// "KIND text" per token; failures end the list with "ERROR message".
std::vector<std::string> Tokens(std::string_view text) {
  // The lexer keeps only a view, so the text must stay alive until the loop is done.
  QueryStringLex lex(text);
  std::vector<std::string> out;
  std::string value;
  // Bounds the loop so that a lexer that never reaches the end fails a comparison and does not
  // hang the test.
  for (int guard = 0; guard < 1000; ++guard) {
    const int kind = lex.Lex(value);
    if (kind == kEndOfInput) break;
    // Operator tokens have empty text, so their entries end in a space, as in "tCOLON ".
    out.push_back(std::string(TokenKindName(kind)) + " " + value);
  }
  // Failure also looks like the end of input to the loop, so it has to be asked for separately.
  if (lex.failed()) out.push_back("ERROR " + lex.error());
  return out;
}

using V = std::vector<std::string>;

TEST(QueryStringLexTest, Tokens) {
  // In the invalid UTF-8 case the literal is split after \xff because a hex escape would otherwise
  // take the following b as another digit.
  const struct {
    std::string text;
    V want;
  } cases[] = {
      {"title:foo", {"tSTRING title", "tCOLON ", "tSTRING foo"}},
      {"title: foo", {"tSTRING title", "tCOLON ", "tSTRING foo"}},
      {"title :foo", {"tSTRING title", "tCOLON ", "tSTRING foo"}},
      {"a:>=5", {"tSTRING a", "tCOLON ", "tGREATER ", "tEQUAL ", "tNUMBER 5"}},
      {"a>=5", {"tSTRING a>=5"}},
      {"foo~", {"tSTRING foo", "tTILDE 1"}},
      {"foo~2", {"tSTRING foo", "tTILDE 2"}},
      {"foo^", {"tSTRING foo", "tBOOST 1"}},
      {"foo^2~1", {"tSTRING foo", "tBOOST 2~1"}},
      {"foo~1 ^2", {"tSTRING foo", "tTILDE 1", "tBOOST 2"}},
      {"3.14", {"tNUMBER 3.14"}},
      {"1.2.3", {"tSTRING 1.2.3"}},
      {"12ab", {"tSTRING 12ab"}},
      {"5.", {"tNUMBER 5."}},
      {".5", {"tSTRING .5"}},
      {"-5", {"tMINUS ", "tNUMBER 5"}},
      {"e-mail", {"tSTRING e-mail"}},
      {"a+b", {"tSTRING a+b"}},
      {"+foo -bar", {"tPLUS ", "tSTRING foo", "tMINUS ", "tSTRING bar"}},
      {"a<b a=b", {"tSTRING a<b", "tSTRING a=b"}},
      {"x:<\"2020\"", {"tSTRING x", "tCOLON ", "tLESS ", "tPHRASE 2020"}},
      {"5:x", {"tNUMBER 5", "tCOLON ", "tSTRING x"}},
      {"5^2", {"tNUMBER 5", "tBOOST 2"}},
      // Unicode digits start a number; other scripts' digits stay digits.
      {"\u0663\u0664", {"tNUMBER \u0663\u0664"}},
      // Escapes: special characters alone, others keep their backslash.
      {"\\+foo", {"tSTRING +foo"}},
      {"fo\\*o", {"tSTRING fo*o"}},
      {"fo\\o", {"tSTRING fo\\o"}},
      {"a\\:b", {"tSTRING a:b"}},
      {"a\\ b", {"tSTRING a b"}},
      {"5\\:x", {"tSTRING 5:x"}},
      {"foo\\", {"tSTRING foo"}},
      {"\\", {}},
      {"foo^a\\ b c", {"tSTRING foo", "tBOOST a b", "tSTRING c"}},
      // Phrases.
      {"\"a \\\"b\\\" c\"", {"tPHRASE a \"b\" c"}},
      {"\"\"", {"tPHRASE "}},
      {"\"a b\"c", {"tPHRASE a b", "tSTRING c"}},
      {"\"a:b^c~\"", {"tPHRASE a:b^c~"}},
      {"\"open", {"ERROR unterminated quote"}},
      {"foo \"open", {"tSTRING foo", "ERROR unterminated quote"}},
      // White space: only the plain space ends a word.
      {"   ", {}},
      {"", {}},
      {"a\tb", {"tSTRING a\tb"}},
      {"\ta", {"tSTRING a"}},
      {"\u00a0a\u3000", {"tSTRING a\u3000"}},
      {"a:", {"tSTRING a", "tCOLON "}},
      {":", {"tCOLON "}},
      // Invalid UTF-8 reads as U+FFFD word characters.
      {"a\xff" "b", {"tSTRING a\uFFFD" "b"}},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch, and the message names the text that
    // failed.
    EXPECT_EQ(Tokens(c.text), c.want) << "text: " << c.text;
  }
}

TEST(QueryStringLexTest, EndIsSticky) {
  QueryStringLex lex("a");
  std::string v;
  EXPECT_EQ(lex.Lex(v), tSTRING);
  EXPECT_EQ(lex.Lex(v), kEndOfInput);
  // The second end comes from the stopped state, not from reading the text again.
  EXPECT_EQ(lex.Lex(v), kEndOfInput);
  QueryStringLex bad("\"x");
  EXPECT_EQ(bad.Lex(v), kEndOfInput);
  EXPECT_TRUE(bad.failed());
  // A failed lexer must not resume and return the "x" it had gathered.
  EXPECT_EQ(bad.Lex(v), kEndOfInput);
}

}  // namespace
}  // namespace korvi::search::query::querystring
