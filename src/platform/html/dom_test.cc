/*
 * Checks the HTML tree by parsing literal, generated and on-disk markup and comparing links, text
 * and serialised output with expected values. Small helpers turn a parse or selector failure into
 * a test failure, so a test body can work with plain Document and Selector values. Edits are
 * largely judged through the serialiser: a test changes nodes and then compares the markup of the
 * tree, so a serialiser change can break edit tests too. Node pointers are owned by their
 * Document, which has to live as long as a test uses them. The generated inputs come from fixed
 * seeds, and the failing input is printed with the failure.
 */
#include "platform/html/dom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/html/selector.h"

namespace vesko::platform::html {
namespace {

// EXPECT is used because the fatal ASSERT macros return without a value and so compile only in
// functions that return void. The result is moved out, since a Document is movable and holds its
// state in a unique_ptr.
Document MustParse(std::string_view html) {
  auto d = Document::Parse(html);
  EXPECT_TRUE(d) << d.error().text();
  return std::move(*d);
}

// Parses without the html, head and body wrappers, so HTML() of the result can be compared
// directly with a short piece of markup.
Document MustFragment(std::string_view html) {
  auto d = Document::ParseFragment(html);
  EXPECT_TRUE(d) << d.error().text();
  return std::move(*d);
}

// Meant for selector literals that are known to parse; a typo in one shows up as a failure
// carrying the selector parser's own message.
Selector Sel(std::string_view text) {
  auto s = Selector::Parse(text);
  EXPECT_TRUE(s) << s.error().text();
  return std::move(*s);
}

// The input leaves out the html, head and body tags, so the parser has to supply them: title and
// the comment land in the head, and the p start tag opens the body.
TEST(ParseTest, BuildsTreeWithNamesAttributesAndKinds) {
  Document d = MustParse(
      "<!DOCTYPE html><title>T &amp; U</title><!--note-->"
      "<p CLASS=x Data-Id=7>a<my-Elem>t</my-Elem></p>"
      "<svg viewBox=\"0 0 1 1\" xmlns:xlink=\"http://www.w3.org/1999/xlink\"><CLIPPATH id=\"c\"/>"
      "<use xlink:href=\"#c\"/></svg><math><mi definitionURL=u>m</mi></math>");
  Node* root = d.root();
  ASSERT_EQ(root->kind(), NodeKind::kDocument);
  ASSERT_EQ(root->first_child()->kind(), NodeKind::kDoctype);
  EXPECT_EQ(root->first_child()->tag(), "html");
  ASSERT_NE(d.Head(), nullptr);
  ASSERT_NE(d.Body(), nullptr);
  EXPECT_EQ(d.DocumentElement()->tag(), "html");

  // The comment comes after the title but before any body content, so it is the head's last child
  // and the title its first element child.
  Node* title = d.Head()->first_element_child();
  EXPECT_TRUE(title->Is("title"));
  EXPECT_EQ(title->first_child()->data(), "T & U");  // references decoded
  EXPECT_EQ(d.Head()->last_child()->kind(), NodeKind::kComment);
  EXPECT_EQ(d.Head()->last_child()->data(), "note");

  Node* p = d.Body()->first_element_child();
  EXPECT_TRUE(p->Is("p"));
  EXPECT_EQ(p->AttrOr("class"), "x");
  EXPECT_EQ(p->AttrOr("data-id"), "7");
  EXPECT_FALSE(p->HasAttr("Data-Id"));  // lookups are exact; the parser lower-cases
  EXPECT_EQ(p->last_child()->tag(), "my-elem");
  EXPECT_EQ(p->last_child()->ns(), Namespace::kHTML);

  // The p was closed explicitly, so svg is its sibling. Foreign elements honour the self-closing
  // slash, which makes use a sibling of clipPath; if the slash were ignored, use would end up
  // inside it.
  Node* svg = p->next_element_sibling();
  EXPECT_EQ(svg->tag(), "svg");
  EXPECT_EQ(svg->ns(), Namespace::kSVG);
  EXPECT_EQ(svg->AttrOr("viewBox"), "0 0 1 1");
  EXPECT_EQ(svg->AttrOr("xmlns:xlink"), "http://www.w3.org/1999/xlink");
  // The markup says CLIPPATH. The tokenizer lower-cases names and the tree builder then restores
  // SVG's mixed case, so the result depends on neither the source spelling nor plain lower case.
  EXPECT_EQ(svg->first_element_child()->tag(), "clipPath");
  EXPECT_EQ(svg->last_element_child()->AttrOr("xlink:href"), "#c");

  Node* mi = svg->next_element_sibling()->first_element_child();
  EXPECT_EQ(mi->ns(), Namespace::kMathML);
  // MathML has a case adjustment of its own: the attribute is lower-cased while tokenizing and
  // gets its capitals back afterwards.
  EXPECT_EQ(mi->AttrOr("definitionURL"), "u");
}

TEST(ParseTest, FragmentNodesAreChildrenOfTheRoot) {
  // The td start and end tags produce no node, so the first child of the root is the text that
  // stood inside them.
  Document d = MustFragment("<td>cell</td> text <b>bold</b>");
  // A fragment's nodes hang directly off the document node, so there is no body element to find.
  EXPECT_EQ(d.Body(), nullptr);
  // A td outside a table is dropped by the parsing rules; its text stays.
  EXPECT_EQ(d.HTML(), "cell text <b>bold</b>");
  EXPECT_EQ(d.root()->first_child()->kind(), NodeKind::kText);
}

TEST(ParseTest, NulBytesAndInvalidUTF8GiveValidText) {
  // The space after \xfe ends the hex escape. A letter c right behind it would be read as another
  // hex digit.
  static const char kInput[] = "<p title=\"x\0y\">a\0b\xff\xfe c</p>";
  // The length is passed explicitly because the literal holds NUL bytes; building the string from
  // the pointer alone would stop after the x in the title value. The minus one leaves out the
  // terminating NUL.
  const std::string input(kInput, sizeof(kInput) - 1);
  Document d = MustFragment(input);
  // NUL in body text is dropped, NUL in an attribute and invalid bytes
  // become U+FFFD.
  EXPECT_EQ(d.HTML(), "<p title=\"x\xef\xbf\xbdy\">ab\xef\xbf\xbd\xef\xbf\xbd c</p>");
}

TEST(ParseTest, MarkupThatAbortsTheParserIsAnError) {
  // Each of these trips an internal assertion of the parser library, which
  // would otherwise end the process.
  for (const char* html : {"<table><svg><select><foreignObject><select><tbody>",
                           "<html><head><template><svg><html><title><template></template></body>"}) {
    // Both entry points are tried with both inputs, since a page and a fragment start the tree
    // builder in different states.
    for (auto parse : {&Document::Parse, &Document::ParseFragment}) {
      auto d = parse(html);
      ASSERT_FALSE(d) << html;
      // Callers tell this failure apart by the sentinel, so its identity is checked as well as its
      // text.
      EXPECT_TRUE(d.error().Is(ErrParserFailed)) << html;
      EXPECT_EQ(d.error().text(), "parse html: parser failed");
    }
  }
  // The process goes on parsing.
  EXPECT_EQ(MustParse("<p>ok").Body()->TextContent(), "ok");
}

// GoogleTest runs suites whose names end in DeathTest before the others, so the suite name
// matters. The parse comes first inside the statement so that the abort is raised with the SIGABRT
// handler in place and no parse running. The empty pattern accepts any error output; what counts
// is that the process dies.
TEST(ParseDeathTest, OtherAbortsStillEndTheProcess) {
  EXPECT_DEATH(
      {
        (void)Document::Parse("<p>installs the handler</p>");
        std::abort();
      },
      "");
}

TEST(ParseTest, NodesSurviveMovingTheDocument) {
  Document d = MustParse("<p id=a>x</p>");
  Node* p = d.Find(Sel("#a"));
  Document moved = std::move(d);
  // Pointer equality shows that the same node is found, not an equal copy. Nodes live behind the
  // document's state pointer, so a move hands over the state without relocating them.
  EXPECT_EQ(moved.Find(Sel("#a")), p);
  EXPECT_EQ(p->TextContent(), "x");
}

// The cases pin down what counts as text. Script content is included and comments are not, and
// nothing is put between neighbouring blocks, so "world" and "again" join into "worldagain".
TEST(TextTest, ContentAndCollapsedText) {
  struct Case {
    const char* html;
    const char* selector;
    const char* text;
    const char* collapsed;
  };
  // In the first case the run of line feed, tab and space collapses to one space. A no-break space
  // is not in the collapsing set, so it survives unchanged in the third case, and text of white
  // space alone collapses to the empty string.
  const Case cases[] = {
      {"<div id=t><p>Hello <b>big</b>\n\t world</p><p>again</p></div>", "#t", "Hello big\n\t worldagain",
       "Hello big worldagain"},
      {"<div id=t>  \n </div>", "#t", "  \n ", ""},
      {"<div id=t><!--c--><script>var a = 1 < 2;</script>&nbsp;x</div>", "#t", "var a = 1 < 2;\u00a0x",
       "var a = 1 < 2;\u00a0x"},
      {"<div id=t>a&lt;b&amp;c</div>", "#t", "a<b&c", "a<b&c"},
      {"<div id=t></div>", "#t", "", ""},
  };
  for (const Case& c : cases) {
    Document d = MustParse(c.html);
    Node* n = d.Find(Sel(c.selector));
    ASSERT_NE(n, nullptr) << c.html;
    EXPECT_EQ(n->TextContent(), c.text) << c.html;
    EXPECT_EQ(n->CollapsedText(), c.collapsed) << c.html;
  }
}

// Each fragment is checked twice: against the expected markup, and by parsing that markup again
// and serialising it once more.
TEST(SerializeTest, EscapingVoidAndRawTextElements) {
  struct Case {
    const char* fragment;
    const char* html;
  };
  // The pre cases depend on a parser rule that drops one line feed right after the pre start tag.
  // Two line feeds in the source leave "\nline" in the tree, so the serialiser has to write an
  // extra one to get two back; "line" needs none. Double quotes become &#34; in text and attribute
  // values alike, while single quotes stay as they are.
  const Case cases[] = {
      {"a &lt; b &gt; c &amp; \"d\" 'e'", "a &lt; b &gt; c &amp; &#34;d&#34; 'e'"},
      {"<a href='x?a=1&amp;b=\"2\"' title=\"<&>\">l</a>",
       "<a href=\"x?a=1&amp;b=&#34;2&#34;\" title=\"&lt;&amp;&gt;\">l</a>"},
      {"<br><img src=i.png alt=''><hr/><input disabled><wbr>",
       "<br><img src=\"i.png\" alt=\"\"><hr><input disabled=\"\"><wbr>"},
      {"<p>x<br>y</p>", "<p>x<br>y</p>"},
      {"<script>if (a < b && c > d) {}</script>", "<script>if (a < b && c > d) {}</script>"},
      {"<style>a > b { content: \"&\" }</style>", "<style>a > b { content: \"&\" }</style>"},
      {"<textarea>&lt;b&gt;</textarea>", "<textarea>&lt;b&gt;</textarea>"},
      {"<pre>\n\nline</pre>", "<pre>\n\nline</pre>"},
      {"<pre>line</pre>", "<pre>line</pre>"},
      {"<!-- a -- b -->x", "<!-- a -- b -->x"},
      {"<svg viewBox='0 0 2 2'><path d='M0 0'/><foreignObject><p>x</p></foreignObject></svg>",
       "<svg viewBox=\"0 0 2 2\"><path d=\"M0 0\"></path><foreignObject><p>x</p></foreignObject></svg>"},
      {"<table><tr><td>1</table>", "<table><tbody><tr><td>1</td></tr></tbody></table>"},
      {"<p>caf\xc3\xa9 &nbsp;</p>", "<p>caf\xc3\xa9 \xc2\xa0</p>"},
      // Raw text inside an HTML integration point stays raw; an SVG style's
      // text is ordinary text.
      {"<svg><foreignObject><style>a > b</style></foreignObject></svg>",
       "<svg><foreignObject><style>a > b</style></foreignObject></svg>"},
      {"<math><mi><script>1 < 2</script></mi></math>", "<math><mi><script>1 < 2</script></mi></math>"},
      {"<svg><style>a > b</style></svg>", "<svg><style>a &gt; b</style></svg>"},
  };
  for (const Case& c : cases) {
    Document d = MustFragment(c.fragment);
    const std::string out = d.HTML();
    EXPECT_EQ(out, c.html) << c.fragment;
    // The output reads back to the same tree.
    Document again = MustFragment(out);
    // Comparing the second output with the first catches escaping that looks plausible but decodes
    // to something else.
    EXPECT_EQ(again.HTML(), out) << c.fragment;
  }
}

TEST(SerializeTest, WholeDocumentInnerAndOuter) {
  Document d = MustParse("<!doctype html><html lang=en><body><div id=a><i>x</i></div></body></html>");
  // The doctype keyword is written in upper case whatever the source used, and the head appears
  // although the page had none.
  EXPECT_EQ(d.HTML(), "<!DOCTYPE html><html lang=\"en\"><head></head><body><div id=\"a\"><i>x</i></div></body></html>");
  Node* div = d.Find(Sel("#a"));
  EXPECT_EQ(div->InnerHTML(), "<i>x</i>");
  EXPECT_EQ(div->OuterHTML(), "<div id=\"a\"><i>x</i></div>");
  // A text node has no tags of its own, so its outer markup is just its characters, escaped where
  // needed.
  EXPECT_EQ(div->first_child()->first_child()->OuterHTML(), "x");
  EXPECT_EQ(d.root()->OuterHTML(), d.HTML());
}

TEST(SerializeTest, EditedRawTextCannotCloseItsElement) {
  Document d = MustFragment("<script>ok()</script><style>p{}</style>");
  Node* script = d.root()->first_child();
  // The end tag is in upper case because HTML matches tag names without regard to case, so a
  // search for the lower-case form alone would miss it.
  ASSERT_TRUE(script->first_child()->SetText("x = '</SCRIPT><img src=x onerror=alert(1)>'"));
  // This text holds no end tag, so it has to stay raw: style content is not decoded on reading,
  // and an escaped > would change the CSS.
  ASSERT_TRUE(script->next_sibling()->first_child()->SetText("a > b {}"));
  const std::string out = d.HTML();
  // The script text is escaped as a whole, not just at the end tag. Character references are not
  // decoded inside script, so it reads back as the literal &lt; and &gt; forms, but it remains
  // text within one script element.
  EXPECT_EQ(out,
            "<script>x = '&lt;/SCRIPT&gt;&lt;img src=x onerror=alert(1)&gt;'</script>"
            "<style>a > b {}</style>");
  Document again = MustFragment(out);
  EXPECT_EQ(again.FindAll(Sel("img")).size(), 0u);

  // An HTML style moved into SVG content would be read back as an SVG style
  // whose content is markup, so its text is escaped there.
  Document svg = MustFragment("<svg></svg>");
  // CreateElement defaults to the HTML namespace, so this is an HTML style whose parent becomes an
  // SVG element. The element's own namespace is therefore not enough to choose between raw and
  // escaped output.
  auto style = svg.CreateElement("style");
  ASSERT_TRUE(style);
  ASSERT_TRUE((*style)->AppendChild(svg.CreateText("<img src=x onerror=alert(1)>")));
  ASSERT_TRUE(svg.root()->first_child()->AppendChild(*style));
  EXPECT_EQ(svg.HTML(), "<svg><style>&lt;img src=x onerror=alert(1)&gt;</style></svg>");
  EXPECT_EQ(MustFragment(svg.HTML()).FindAll(Sel("img")).size(), 0u);
}

// Random tag soup from pieces that exercise the parser's repair rules:
// mis-nesting, tables, foreign content and its integration points, raw-text
// and escapable raw-text elements, references and comments.
std::string TagSoup(std::mt19937& rng, bool with_document_tags) {
  // Start and end tags are separate pieces and are drawn independently, so the result is usually
  // unbalanced. The list is static and is built once for the thousands of calls.
  static const std::vector<std::string> kPieces = {"<p>",
                                                   "</p>",
                                                   "<div class=a>",
                                                   "</div>",
                                                   "<b>",
                                                   "</b>",
                                                   "<i>",
                                                   "</i>",
                                                   "<a href='x&y'>",
                                                   "</a>",
                                                   "<table>",
                                                   "</table>",
                                                   "<tr>",
                                                   "<td>",
                                                   "</td>",
                                                   "<ul>",
                                                   "<li>",
                                                   "</li>",
                                                   "<pre>",
                                                   "\n",
                                                   " ",
                                                   "text",
                                                   "&amp;",
                                                   "&lt;",
                                                   "\"",
                                                   "<br>",
                                                   "<img src=\"a<b\">",
                                                   "<script>",
                                                   "</script>",
                                                   "<style>",
                                                   "</style>",
                                                   "<!--c-->",
                                                   "<svg>",
                                                   "</svg>",
                                                   "<path d=1>",
                                                   "<math>",
                                                   "<mi>",
                                                   "<textarea>",
                                                   "</textarea>",
                                                   "<select>",
                                                   "<option>",
                                                   "<h1>",
                                                   "</h1>",
                                                   "<span>",
                                                   "</span>",
                                                   "<form>",
                                                   "</form>",
                                                   "<noscript>",
                                                   "</noscript>",
                                                   "<title>",
                                                   "</title>",
                                                   "<iframe>",
                                                   "</iframe>",
                                                   "<foreignObject>",
                                                   "<xmp>",
                                                   "</xmp>",
                                                   "<![CDATA[x<y]]>",
                                                   "<nobr>",
                                                   "<table><tr><td>",
                                                   "<caption>",
                                                   "<colgroup>",
                                                   "<frameset>",
                                                   "<meta charset=x>"};
  // These pieces act on the document structure or, like plaintext, swallow the rest of the input.
  // They are held apart so that the stability test can leave them out.
  static const std::vector<std::string> kDocumentPieces = {"<html b=2>", "<body a=1>",  "<head>",
                                                           "<template>", "</template>", "<plaintext>"};
  std::string out;
  // Gives 0 to 29 pieces, so an empty input is among the possible results.
  const int n = static_cast<int>(rng() % 30);
  for (int i = 0; i < n; ++i) {
    // One index covers both lists. With 63 general and 6 document pieces k runs from 0 to 68, and
    // k = 64 picks kDocumentPieces[1], the body tag. Taking the remainder of the generator's
    // output keeps the sequence the same on every standard library, which the standard
    // distributions do not promise.
    const std::size_t k = rng() % (kPieces.size() + (with_document_tags ? kDocumentPieces.size() : 0));
    out += k < kPieces.size() ? kPieces[k] : kDocumentPieces[k - kPieces.size()];
  }
  return out;
}

TEST(SerializeTest, OutputOfTagSoupReadsBackTheSame) {
  // The parser can build trees that no markup reproduces (a paragraph inside
  // a heading, a table inside a paragraph in quirks mode), so the property
  // is that serialising the tree read back from the output is stable.
  std::mt19937 rng(20261214);
  // Three parses are needed: d1 may hold a tree that markup cannot express, d2 is the tree its
  // output really describes, and d3 must serialise exactly like d2. The output of d1 itself is
  // deliberately not compared.
  for (int i = 0; i < 3000; ++i) {
    const std::string soup = TagSoup(rng, false);
    auto d1 = Document::Parse(soup);
    ASSERT_TRUE(d1) << soup;
    auto d2 = Document::Parse(d1->HTML());
    ASSERT_TRUE(d2) << soup;
    const std::string h2 = d2->HTML();
    auto d3 = Document::Parse(h2);
    ASSERT_TRUE(d3) << soup;
    ASSERT_EQ(d3->HTML(), h2) << soup;
  }
}

TEST(ParseTest, TagSoupNeverEndsTheProcess) {
  std::mt19937 rng(7);
  int failed = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string soup = TagSoup(rng, true);
    auto d = Document::Parse(soup);
    if (!d) {
      // A parse may fail here, but only with the parser-failure sentinel; another error fails the
      // test and prints the input.
      ASSERT_TRUE(d.error().Is(ErrParserFailed)) << soup;
      ++failed;
      continue;
    }
    // This holds even for an empty input, because page parsing supplies the html, head and body
    // elements.
    EXPECT_FALSE(d->HTML().empty()) << soup;
  }
  // Fewer than 30 failures in 3000 inputs, that is under one per cent, keeps the test from passing
  // when the parser rejects nearly everything.
  EXPECT_LT(failed, 30);
}

TEST(EditTest, DetachInsertReplaceAndAttributes) {
  Document d = MustFragment("<ul><li id=a>A</li><li id=b>B</li><li id=c>C</li></ul>");
  Node* ul = d.Find(Sel("ul"));
  Node* a = d.Find(Sel("#a"));
  Node* b = d.Find(Sel("#b"));
  Node* c = d.Find(Sel("#c"));

  // Detaching the middle item has to join its neighbours in both directions, which is why a's next
  // and c's previous link are both checked. A search from the root no longer reaches b, yet the
  // pointer to it remains usable.
  b->Detach();
  EXPECT_EQ(b->parent(), nullptr);
  EXPECT_EQ(ul->InnerHTML(), "<li id=\"a\">A</li><li id=\"c\">C</li>");
  EXPECT_EQ(a->next_sibling(), c);
  EXPECT_EQ(c->prev_sibling(), a);
  EXPECT_EQ(d.Find(Sel("#b")), nullptr);
  EXPECT_EQ(b->TextContent(), "B");  // still usable

  ASSERT_TRUE(ul->InsertBefore(b, a));
  EXPECT_EQ(ul->InnerHTML(), "<li id=\"b\">B</li><li id=\"a\">A</li><li id=\"c\">C</li>");
  // b is already a child of ul. It must be taken out of its old place first, or the list would
  // hold it twice or have broken sibling links.
  ASSERT_TRUE(ul->AppendChild(b));  // moves it
  EXPECT_EQ(ul->InnerHTML(), "<li id=\"a\">A</li><li id=\"c\">C</li><li id=\"b\">B</li>");
  EXPECT_EQ(ul->last_child(), b);

  // The name is given in upper case and comes out as em in the markup below.
  auto em = d.CreateElement("EM");
  ASSERT_TRUE(em);
  // CreateText takes characters, not markup, so the < is kept in the node and is escaped only when
  // written out.
  ASSERT_TRUE((*em)->AppendChild(d.CreateText("x<y")));
  ASSERT_TRUE(c->ReplaceWith(*em));
  EXPECT_EQ(c->parent(), nullptr);
  EXPECT_EQ(ul->InnerHTML(), "<li id=\"a\">A</li><em>x&lt;y</em><li id=\"b\">B</li>");

  // Replacing a value keeps the attribute's position: id is still written first after the later
  // additions.
  ASSERT_TRUE(a->SetAttr("id", "a2"));
  ASSERT_TRUE(a->SetAttr("title", "say \"hi\""));
  ASSERT_TRUE(a->SetAttr("data-1", ""));
  ASSERT_TRUE(a->SetAttr("data-2", "two"));
  ASSERT_TRUE(a->SetAttr("data-3", "three"));  // grows past the parsed capacity
  EXPECT_TRUE(a->RemoveAttr("data-1"));
  // The second removal finds nothing and reports false. The attributes behind the removed one keep
  // their order, as the output below shows.
  EXPECT_FALSE(a->RemoveAttr("data-1"));
  EXPECT_EQ(a->OuterHTML(), "<li id=\"a2\" title=\"say &#34;hi&#34;\" data-2=\"two\" data-3=\"three\">A</li>");

  ul->RemoveChildren();
  EXPECT_EQ(ul->OuterHTML(), "<ul></ul>");
  EXPECT_EQ(a->parent(), nullptr);
}

TEST(EditTest, CloneAndImportAreDeepAndIndependent) {
  Document src = MustFragment("<div class=k><p title=t>one<b>two</b></p><!--c--></div>");
  Node* div = src.Find(Sel("div"));
  Node* copy = div->Clone();
  EXPECT_EQ(copy->parent(), nullptr);
  EXPECT_EQ(copy->OuterHTML(), div->OuterHTML());
  // The change is made on a nested element of the copy, so a clone that shared its inner nodes or
  // attributes with the source would be noticed.
  ASSERT_TRUE(copy->first_element_child()->SetAttr("title", "changed"));
  EXPECT_EQ(div->first_element_child()->AttrOr("title"), "t");

  Document dst;
  // Import has to copy names, values and text as well as nodes. These are string views, and views
  // into the source's memory would dangle once the block below has destroyed that document. div
  // and copy belong to the source too and must not be used after it.
  Node* imported = dst.Import(div);
  {
    Document gone = std::move(src);  // the source may go away
  }
  ASSERT_TRUE(dst.root()->AppendChild(imported));
  EXPECT_EQ(dst.HTML(), "<div class=\"k\"><p title=\"t\">one<b>two</b></p><!--c--></div>");
  EXPECT_NE(dst.Find(Sel("div.k > p b")), nullptr);
}

TEST(EditTest, RefusedEdits) {
  Document d = MustFragment("<div id=o><p id=i>t</p></div>");
  Document other = MustFragment("<span>s</span>");
  Node* outer = d.Find(Sel("#o"));
  Node* inner = d.Find(Sel("#i"));
  Node* text = inner->first_child();
  struct Case {
    const char* name;
    Status status;
    const char* error;
  };
  // The edits run while this array is being initialised, in the order written, before the loop
  // looks at a single status. They share one tree, so a call that wrongly succeeded could also
  // affect the later cases and the final markup check.
  const Case cases[] = {
      {"cycle", inner->AppendChild(outer), "html: cannot insert a node into itself or its descendant"},
      {"self", outer->AppendChild(outer), "html: cannot insert a node into itself or its descendant"},
      {"other document", outer->AppendChild(other.root()->first_child()), "html: node belongs to another document"},
      {"text parent", text->AppendChild(d.CreateText("x")),
       "html: only elements and the document node can have children"},
      {"document node", outer->AppendChild(d.root()), "html: the document node cannot be inserted"},
      {"null", outer->AppendChild(nullptr), "html: cannot insert a null node"},
      {"ref not child", outer->InsertBefore(d.CreateText("x"), text),
       "html: reference node is not a child of this node"},
      {"no parent", d.CreateText("x")->ReplaceWith(d.CreateText("y")),
       "html: cannot replace a node that has no parent"},
      {"attr name space", inner->SetAttr("on click", "x"), "html: invalid attribute name \"on click\""},
      {"attr name quote", inner->SetAttr("a\"b", "x"), "html: invalid attribute name \"a\\\"b\""},
      {"attr name empty", inner->SetAttr("", "x"), "html: empty attribute name"},
      {"attr on text", text->SetAttr("a", "x"), "html: only elements have attributes"},
      {"text on element", inner->SetText("x"), "html: only text nodes have text to set"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.status) << c.name;
    EXPECT_EQ(c.status.error().text(), c.error) << c.name;
  }
  // Nothing changed.
  EXPECT_EQ(d.HTML(), "<div id=\"o\"><p id=\"i\">t</p></div>");
  // The names cover an empty one, one that starts with a digit, and characters that would end a
  // tag name in markup: space, > and /.
  for (const char* bad : {"", "1a", "a b", "a>b", "a/b"}) {
    auto e = d.CreateElement(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().text(), std::string("html: invalid element name ") + "\"" + bad + "\"");
  }
}

TEST(DeepTreeTest, NoRecursionOnDeeplyNestedPages) {
  // No div is closed in the input, so the parser closes them all at the end. Under the depth limit
  // described at Document::Parse the later divs open beside the deepest one, so the tree keeps all
  // 20000 elements without being 20000 levels deep.
  constexpr int kDepth = 20000;
  std::string html;
  for (int i = 0; i < kDepth; ++i) html += "<div>";
  html += "<span class=leaf>x</span>";
  Document d = MustParse(html);
  // The leaf needs a div as its parent and another div further up, which holds for the nested part
  // of the tree.
  Node* leaf = d.Find(Sel("div div > span.leaf"));
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(d.FindAll(Sel("div")).size(), static_cast<std::size_t>(kDepth));
  EXPECT_EQ(d.Body()->TextContent(), "x");
  const std::string out = d.Body()->InnerHTML();
  // Each div costs 11 characters, 5 for the start tag and 6 for the end tag. The span takes 27: 19
  // for the start tag with its value now quoted, 1 for the x and 7 for the end tag. Together that
  // is 220027, and it does not depend on how the divs nest.
  EXPECT_EQ(out.size(), static_cast<std::size_t>(kDepth) * 11 + 27);
  Node* copy = d.Body()->Clone();
  EXPECT_EQ(copy->InnerHTML(), out);
  // Only the outermost div on the leaf's ancestor path has body as its parent, so the search has
  // to climb the whole path.
  EXPECT_EQ(leaf->Closest(Sel("body > div")), d.Body()->first_child());
}

// Pages from the Debian documentation installed on this machine.
std::vector<std::filesystem::path> DebianPages() {
  std::vector<std::filesystem::path> out;
  for (const char* dir : {"/usr/share/doc/valgrind/html", "/usr/share/doc/libxslt1-dev/html",
                          "/usr/share/doc/python3.11-doc/html", "/usr/share/doc/postgresql-doc-15/html"}) {
    // With an error code the iterator reports a missing directory as an error and an end iterator
    // instead of throwing, so directories that are not installed are skipped. Stepping with
    // increment(ec) does the same for errors met during the walk.
    std::error_code ec;
    std::size_t taken = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // The counter comes last in the condition, so just regular .html files use up the limit of
      // 40 per directory. Directory order is unspecified, so which 40 are taken may differ between
      // machines.
      if (it->is_regular_file() && it->path().extension() == ".html" && taken++ < 40) out.push_back(it->path());
    }
  }
  for (const char* file : {"/usr/share/doc/libre2-9/syntax.html", "/usr/share/doc/python3/python-policy.html"}) {
    if (std::filesystem::is_regular_file(file)) out.emplace_back(file);
  }
  return out;
}

TEST(RoundTripTest, DebianDocumentationPages) {
  const auto pages = DebianPages();
  // The pages are optional, so a machine without them reports a skip and not a failure.
  if (pages.empty()) GTEST_SKIP() << "no HTML documentation installed";
  const Selector all = Sel("*");
  const Selector links = Sel("a[href]");
  for (const auto& path : pages) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    Document first = MustParse(ss.str());
    // The first output is the baseline, not the file itself, because a source page may omit tags
    // or quote attributes differently.
    const std::string html1 = first.HTML();
    Document second = MustParse(html1);
    const std::string html2 = second.HTML();
    // Serialising is a fixed point of parsing, and keeps text, elements,
    // attributes and links.
    EXPECT_EQ(html1, html2) << path;
    EXPECT_EQ(first.root()->TextContent(), second.root()->TextContent()) << path;
    const auto e1 = first.FindAll(all);
    const auto e2 = second.FindAll(all);
    // This check and the one on attribute counts are fatal because the loops below index the
    // second list with the size of the first.
    ASSERT_EQ(e1.size(), e2.size()) << path;
    for (std::size_t i = 0; i < e1.size(); ++i) {
      ASSERT_EQ(e1[i]->tag(), e2[i]->tag()) << path;
      ASSERT_EQ(e1[i]->attributes().size(), e2[i]->attributes().size()) << path;
      for (std::size_t j = 0; j < e1[i]->attributes().size(); ++j) {
        // Comparing by index makes the attribute order part of the check, not just the set of
        // names and values.
        EXPECT_EQ(e1[i]->attributes()[j].name, e2[i]->attributes()[j].name) << path;
        EXPECT_EQ(e1[i]->attributes()[j].value, e2[i]->attributes()[j].value) << path;
      }
    }
    EXPECT_EQ(first.FindAll(links).size(), second.FindAll(links).size()) << path;
  }
}

TEST(EditTest, ReplaceWithAndWrapInParsedHTML) {
  Document d = MustFragment("<p>a<b>x</b>c</p><i>y</i>");
  Node* b = d.Find(Sel("b"));
  // The markup yields three nodes, em, the text " & " and u, and they have to take b's place in
  // order between the texts a and c.
  ASSERT_TRUE(b->ReplaceWithHTML("<em>1</em> &amp; <u>2</u>"));
  EXPECT_EQ(d.HTML(), "<p>a<em>1</em> &amp; <u>2</u>c</p><i>y</i>");
  EXPECT_EQ(b->parent(), nullptr);

  Node* i = d.Find(Sel("i"));
  // The wrapper is the first element, the div. Following first elements inward leads to the span,
  // where i is placed after the text already there; the p beyond the wrapper is dropped.
  ASSERT_TRUE(i->WrapHTML("<div class=w><span>pre</span></div><p>ignored</p>"));
  EXPECT_EQ(d.HTML(), "<p>a<em>1</em> &amp; <u>2</u>c</p><div class=\"w\"><span>pre<i>y</i></span></div>");

  Node* u = d.Find(Sel("u"));
  // The text " & " on the left of u stays as it was, so its trailing space is still there before
  // the c.
  ASSERT_TRUE(u->ReplaceWithHTML(""));
  EXPECT_EQ(d.Find(Sel("p"))->OuterHTML(), "<p>a<em>1</em> &amp; c</p>");

  // Text alone offers no element to wrap with.
  EXPECT_FALSE(d.Find(Sel("em"))->WrapHTML("just text"));
  // A node without a parent has no place in a tree to fill, so both calls are refused even though
  // their markup is valid.
  Node* loose = d.CreateText("t");
  EXPECT_FALSE(loose->ReplaceWithHTML("<b>x</b>"));
  EXPECT_FALSE(loose->WrapHTML("<b></b>"));
}

}  // namespace
}  // namespace vesko::platform::html
