/*
 * Checks the tokenizer in two ways: what its tokens say, and which input bytes they cover. Tokens
 * renders a page as short strings to compare with an expected list, and JoinRaw concatenates the
 * raw bytes of all tokens to compare with the input itself. The last test applies the second check
 * to HTML documentation found on the machine, and skips itself when it finds none.
 */
#include "platform/html/tokenizer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vesko::platform::html {
namespace {

// Every token as one short line: "S:name a=v", "E:name", "/:name", "T:text",
// "C:comment", "D:doctype".
std::vector<std::string> Tokens(std::string_view html) {
  std::vector<std::string> out;
  Tokenizer tok(html);
  while (tok.Next()) {
    const Token& t = tok.token();
    std::string line;
    switch (t.kind) {
      case TokenKind::kText: line = "T:"; break;
      case TokenKind::kStartTag: line = "S:"; break;
      case TokenKind::kEndTag: line = "E:"; break;
      case TokenKind::kSelfClosingTag: line = "/:"; break;
      case TokenKind::kComment: line = "C:"; break;
      case TokenKind::kDoctype: line = "D:"; break;
    }
    line += t.data;
    // Stops at attrs_end because the vector can hold entries left over from an earlier tag, which
    // walking t.attrs would add to this line. An attribute without a value shows as "hidden=".
    for (const TokenAttribute* a = tok.attrs_begin(); a != tok.attrs_end(); ++a) {
      line += " " + a->name + "=" + a->value;
    }
    out.push_back(line);
  }
  return out;
}

using V = std::vector<std::string>;

TEST(TokenizerTest, Cases) {
  struct Case {
    std::string_view html;
    V want;
  };
  // In the row of numeric references 0, 0x110000 and 0xD800 become U+FFFD, while 128 becomes the
  // euro sign (E2 82 AC in UTF-8). An empty list, as for "<div", means that the cut-off tag yields
  // no token at all.
  const Case cases[] = {
      {"<!DOCTYPE html><HTML Lang=EN><Body>A<b>B</b>C</BODY>",
       {"D:html", "S:html lang=EN", "S:body", "T:A", "S:b", "T:B", "E:b", "T:C", "E:body"}},
      {"<p class='a b' id=\"x\" hidden>t</p>", {"S:p class=a b id=x hidden=", "T:t", "E:p"}},
      {"<br/><img src=a.png />", {"/:br", "/:img src=a.png"}},
      {"a &amp; b &lt;&#60;&#x3C; &copy &notit; &unknown; &", {"T:a & b <<< \xC2\xA9 \xC2\xACit; &unknown; &"}},
      {"<a href=\"?a=1&amp;b=2&copy=3\">x</a>", {"S:a href=?a=1&b=2&copy=3", "T:x", "E:a"}},
      {"&#0;&#x110000;&#128;&#xD800;", {"T:\xEF\xBF\xBD\xEF\xBF\xBD\xE2\x82\xAC\xEF\xBF\xBD"}},
      {"a\r\nb\rc", {"T:a\nb\nc"}},
      {"<script>if (a<b && c) x = '</p>';</script>t",
       {"S:script", "T:if (a<b && c) x = '</p>';", "E:script", "T:t"}},
      {"<style>p{}</STYLE >", {"S:style", "T:p{}", "E:style"}},
      {"<title>A &amp; B</title>", {"S:title", "T:A & B", "E:title"}},
      {"<!-- c --><!---->x<!-->y", {"C: c ", "C:", "T:x", "C:", "T:y"}},
      {"<?xml version=1?><![CDATA[z]]>", {"C:?xml version=1?", "C:[CDATA[z]]"}},
      {"a < b <3 </> c", {"T:a < b <3 ", "T: c"}},
      {"</ x>y", {"C: x", "T:y"}},
      {"<p a=1 A=2>", {"S:p a=1"}},
      {"t<p class=\"unterminated", {"T:t"}},
      {"<div", {}},
      {"x</", {"T:x</"}},
      {"<plaintext><b>x", {"S:plaintext", "T:<b>x"}},
      {"<noscript><p>x</p></noscript>", {"S:noscript", "T:<p>x</p>", "E:noscript"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Tokens(c.html), c.want) << c.html;
}

// The lone C3 in the attribute must not swallow the quote after it: a quote is no continuation
// byte, so the invalid run is 1 byte long and the value still closes.
TEST(TokenizerTest, InvalidUTF8BecomesReplacementCharacters) {
  // A truncated three-byte sequence is one U+FFFD; a stray continuation
  // byte and an invalid lead byte are one each.
  EXPECT_EQ(Tokens("a\xE2\x82z\x80\xFF<p t=\"\xC3\">"),
            (V{"T:a\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD", "S:p t=\xEF\xBF\xBD"}));
}

TEST(TokenizerTest, AttrLooksUpByName) {
  Tokenizer tok("<html xml:lang=de lang=fr>");
  ASSERT_TRUE(tok.Next());
  // "xml:lang" stands first in the tag, so getting "fr" shows that whole names are compared.
  ASSERT_NE(tok.token().Attr("lang"), nullptr);
  EXPECT_EQ(*tok.token().Attr("lang"), "fr");
  EXPECT_EQ(tok.token().Attr("dir"), nullptr);
  EXPECT_FALSE(tok.Next());
}

// A tag cut off at the end would be lost and invalid UTF-8 would come back replaced, so the
// comparison suits inputs with neither.
std::string JoinRaw(std::string_view html) {
  std::string joined;
  Tokenizer tok(html);
  while (tok.Next()) joined += tok.token().raw;
  return joined;
}

TEST(TokenizerTest, RawBytesJoinBackToTheInput) {
  // These cover places where bytes could get lost: a "</>" carried by the text after it, a CR LF
  // that data shortens but raw keeps, an empty textarea, and a bare "</" at the end.
  const std::string_view inputs[] = {
      "<!DOCTYPE html><HTML Lang=EN><Body>A<b>B</b>C</BODY>",
      "<p class='a b' id=\"x\" hidden>t &amp; u</p><br/><img src=a.png />",
      "<script>if (a<b) x = '</p>';</script><style>p{}</STYLE >",
      "<!-- c --><!---->x<!-->y<?xml version=1?><![CDATA[z]]>",
      "a < b <3 </> c</ x>y x</",
      "a\r\nb\rc<title>A &amp; B</title><textarea></textarea>",
      "<plaintext><b>x",
  };
  for (std::string_view in : inputs) EXPECT_EQ(JoinRaw(in), in) << in;
}

TEST(TokenizerTest, ScriptContentIsOneRawTextToken) {
  Tokenizer tok(R"(<script type="application/ld+json">{"a":"</p>"}</script>)");
  ASSERT_TRUE(tok.Next());
  EXPECT_EQ(tok.token().raw, R"(<script type="application/ld+json">)");
  ASSERT_TRUE(tok.Next());
  EXPECT_EQ(tok.token().kind, TokenKind::kText);
  // Equal to raw, since script content is not decoded and "</p>" does not end it.
  EXPECT_EQ(tok.token().data, R"({"a":"</p>"})");
  EXPECT_EQ(tok.token().raw, R"({"a":"</p>"})");
  ASSERT_TRUE(tok.Next());
  EXPECT_EQ(tok.token().kind, TokenKind::kEndTag);
  EXPECT_FALSE(tok.Next());
}

TEST(TokenizerTest, ReferencesDecodedOnRequest) {
  const std::string_view html = "<p title=\"&amp;\">a &amp; b</p><title>&lt;</title>";
  V got;
  Tokenizer tok(html, /*decode_references=*/false);
  while (tok.Next()) {
    if (tok.token().kind == TokenKind::kText) got.push_back(tok.token().data);
    // The test for "p" matters: the title element here has no title attribute, so Attr would
    // return null for it.
    if (tok.token().kind == TokenKind::kStartTag && tok.token().data == "p") got.push_back(*tok.token().Attr("title"));
  }
  // The attribute is decoded whatever the flag says, while both texts stay as written, even the
  // one in title, whose references are decoded by default.
  EXPECT_EQ(got, (V{"&", "a &amp; b", "&lt;"}));
}

// Real documentation pages: the tokens' raw bytes give back every page.
TEST(TokenizerTest, RawBytesJoinBackOnDocumentationPages) {
  namespace fs = std::filesystem;
  int pages = 0;
  // python3-doc links to the versioned package's pages; the second name is
  // read only when the first is missing.
  bool python = false;
  for (const char* dir : {"/usr/share/doc/python3-doc/html", "/usr/share/doc/python3.11-doc/html",
                          "/usr/share/debian-reference"}) {
    const bool is_python = std::string_view(dir).find("python") != std::string_view::npos;
    if (is_python && python) continue;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    python = python || is_python;
    int here = 0;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file() || it->path().extension() != ".html") continue;
      std::ifstream f(it->path(), std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      const std::string page = ss.str();
      ASSERT_EQ(JoinRaw(page), page) << it->path();
      ++pages;
      // The limit is per directory, as `here` starts again at 0 for the next one while `pages`
      // runs on.
      if (++here >= 300) break;
    }
  }
  // Skipping keeps a machine without such pages from reporting a pass with nothing compared.
  if (pages == 0) GTEST_SKIP() << "no Debian documentation pages installed";
}

}  // namespace
}  // namespace vesko::platform::html
