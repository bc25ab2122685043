/*
 * Checks VisibleText by parsing small HTML snippets and comparing the whole resulting string, so a
 * stray blank or line break fails a case as surely as wrong text does. Most rules are rows of one
 * table, run from the document root. Separate tests start from an inner element, pass a null node,
 * and build by hand a tree far deeper than the snippets.
 */
#include "platform/html/visible_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vesko::platform::html {
namespace {

// Each row isolates one rule, and its name is printed on failure. In "pre kept" the line break
// that ends the pre text and the block boundary after it together leave a single blank line before
// y, not two.
TEST(VisibleText, Cases) {
  struct Case {
    const char* name;
    const char* html;
    const char* want;
  };
  const Case cases[] = {
      {"plain", "hello", "hello"},
      {"white space collapses", "<p>  a \n\t b   c </p>", "a b c"},
      {"inline elements join", "a<b>b</b><i> c</i> <span>d</span>", "ab c d"},
      {"br breaks each time", "a<br>b<br><br>c", "a\nb\n\nc"},
      {"blocks break lines", "<div>a</div><div>b</div>c<h2>Title</h2>d", "a\nb\nc\nTitle\nd"},
      {"nested blocks break once", "<div><div><div>a</div></div></div><div>b</div>", "a\nb"},
      {"paragraphs have blank lines", "<p>one</p><p>two</p>three", "one\n\ntwo\n\nthree"},
      {"blank lines never pile up", "<div><p>a</p></div><p></p><blockquote><p>b</p></blockquote>", "a\n\nb"},
      {"definition list", "x<dl><dt>term</dt><dd>meaning</dd></dl>y", "x\n\nterm\nmeaning\n\ny"},
      {"block quotation", "x<blockquote>quoted</blockquote>y", "x\n\nquoted\n\ny"},
      {"list items", "<ul><li>one</li><li>two <b>bold</b></li></ul>", "one\ntwo bold"},
      {"table cells", "<table><tr><td>a</td><td>b</td></tr><tr><th>c</th><td>d</td></tr></table>", "a b\nc d"},
      {"pre kept", "<p>x</p><pre>  int a;\n    b  =  1;\n</pre><p>y</p>", "x\n\n  int a;\n    b  =  1;\n\ny"},
      {"code in pre keeps its spans", "<pre><code>a  <span>b</span>\n c</code></pre>", "a  b\n c"},
      {"script, style and embeds left out",
       "<head><title>T</title><style>p{}</style></head><body>a<script>x()</script><iframe src=x>f</iframe>"
       "<canvas>c</canvas><noscript>n</noscript>b</body>",
       "ab"},
      {"aria-hidden and hidden left out",
       "<p>a<span aria-hidden=\"true\">icon</span>b</p><div hidden>gone</div><p aria-hidden=\"false\">c</p>",
       "ab\n\nc"},
      {"svg left out", "a<svg><text>drawn</text></svg>b", "ab"},
      {"entities decoded", "<p>a &amp; b &lt;c&gt;</p>", "a & b <c>"},
      {"empty", "", ""},
      {"only markup", "<div><br></div>", ""},
  };
  for (const Case& c : cases) {
    auto doc = Document::Parse(c.html);
    // A snippet that does not parse ends the whole test here, because the next line needs the
    // document; a wrong text only marks its row as failed and the loop goes on.
    ASSERT_TRUE(doc.has_value()) << c.name;
    EXPECT_EQ(VisibleText(doc->root()), c.want) << c.name;
  }
}

// Starting at the article must leave out its siblings, and the blank line that its heading or
// paragraph would open or close with is trimmed at both ends.
TEST(VisibleText, OfOneElement) {
  auto doc = Document::Parse("<p>before</p><article id=a><h1>Head</h1><p>body text</p></article><p>after</p>");
  ASSERT_TRUE(doc.has_value());
  const Node* article = doc->Body()->first_element_child()->next_element_sibling();
  ASSERT_TRUE(article->Is("article"));
  EXPECT_EQ(VisibleText(article), "Head\n\nbody text");
  EXPECT_EQ(VisibleText(nullptr), "");
}

TEST(VisibleText, DeepTreeWithoutRecursion) {
  // Deeper than any recursion would like; the parser flattens past its own
  // limit, so the tree built by hand goes deeper still.
  Document doc;
  Node* parent = doc.root();
  for (int i = 0; i < 30000; ++i) {
    // Block and inline elements alternate, 15000 of each, so both kinds are entered and left at
    // depth.
    auto div = doc.CreateElement(i % 2 == 0 ? "div" : "span");
    ASSERT_TRUE(div.has_value());
    ASSERT_TRUE(parent->AppendChild(*div).has_value());
    parent = *div;
  }
  ASSERT_TRUE(parent->AppendChild(doc.CreateText(" deep  text ")).has_value());
  ASSERT_TRUE(doc.root()->AppendChild(doc.CreateText("tail")).has_value());
  // The 15000 divs that close between the two texts must yield one line break, not one each.
  EXPECT_EQ(VisibleText(doc.root()), "deep text\ntail");
}

}  // namespace
}  // namespace vesko::platform::html
