/*
 * Checks the text extraction on small pages, from parsing and selecting to the final string, and
 * then tests line normalising and the line break helper by themselves. The page cases compare
 * whole strings, so a stray space or break fails them.
 */
#include "server/extractor/textutil/textutil.h"

#include <gtest/gtest.h>

#include "platform/html/dom.h"
#include "platform/html/selector.h"

namespace vesko::server::extractor::textutil {
namespace {

namespace html = platform::html;

// The nodes point into the parsed page, so the text is built while `doc` is still alive and just
// the finished string leaves.
std::string TextOf(std::string_view page, std::string_view selector) {
  auto doc = html::Document::Parse(page);
  EXPECT_TRUE(doc);
  auto sel = html::Selector::Parse(selector);
  EXPECT_TRUE(sel);
  const std::vector<html::Node*> nodes = doc->FindAll(*sel);
  return SelectionText(nodes);
}

TEST(SelectionTextTest, Cases) {
  struct Case {
    std::string_view page;
    std::string_view selector;
    std::string_view want;
  };
  // In the first case the blocks touch, so one break parts them. In the second a line break lies
  // between the paragraphs as text: the buffer becomes "One\n\nTwo\n", which leaves an empty line
  // in the result.
  const Case cases[] = {
      {"<div id=r><p>One</p><ul><li>a</li><li>b</li></ul></div>", "#r", "One\na\nb"},
      {"<div id=r><p>One</p>\n<p>Two</p></div>", "#r", "One\n\nTwo"},
      {"<div id=r>x<button>Click</button><svg><text>s</text></svg>y</div>", "#r", "xy"},
      {"<div id=r>one<br>two</div>", "#r", "one\ntwo"},
      {"<div id=r>  a \t\t b&nbsp;&nbsp;c  </div>", "#r", "a b c"},
      {"<div id=r><script>x()</script><style>p{}</style><!-- c -->t</div>", "#r", "t"},
      {"<p class=a>A</p><p class=b>B</p><p class=a>C</p>", ".a", "A\nC"},
      {"<div id=r>\n\n\n<p>a</p>\n\n\n\n<p>b</p>\n</div>", "#r", "a\n\nb"},
      {"<div id=r><table><tr><td>1</td><td>2</td></tr></table></div>", "#r", "1\n2"},
  };
  for (const Case& c : cases) EXPECT_EQ(TextOf(c.page, c.selector), c.want) << c.page;
}

TEST(SelectionTextTest, EmptySelection) {
  EXPECT_EQ(SelectionText({}), "");
  EXPECT_EQ(TextOf("<p>x</p>", ".none"), "");
}

// Nests 20000 open spans, a depth at which a walk with one call per level could use up the stack.
TEST(SelectionTextTest, DeeplyNested) {
  std::string page = "<div id=r>";
  for (int i = 0; i < 20000; ++i) page += "<span>";
  page += "deep<p>text</p>";
  EXPECT_EQ(TextOf(page, "#r"), "deep\ntext");
}

TEST(NormalizeTextTest, Lines) {
  // The last literal is split before "e" because e is a hex digit and would be read as part of the
  // escape. The no-break space and U+3000 in a row give a single space.
  EXPECT_EQ(normalizeText("\n\n a  b \r\n\r\n\r\nc\rd\xC2\xA0\xE3\x80\x80" "e\n\n"), "a b\n\nc\nd e");
  EXPECT_EQ(normalizeText(""), "");
}

TEST(WriteTextBreakTest, NeverTwice) {
  std::string b;
  writeTextBreak(b);
  EXPECT_EQ(b, "");
  b = "x";
  writeTextBreak(b);
  writeTextBreak(b);
  EXPECT_EQ(b, "x\n");
}

}  // namespace
}  // namespace vesko::server::extractor::textutil
