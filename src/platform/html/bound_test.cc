/*
 * Checks the limits from both sides: BoundMarkup is called directly on generated markup, and whole
 * inputs go through Document and Tokenizer. The small builders at the top make inputs of a chosen
 * size, and MaxDepth measures the trees that come out. Input within the limits must give false and
 * an empty output, also for installed documentation pages where there are some. Input past them
 * must give the exact shortened or reordered text, or a tree whose size stays bounded.
 */
#include "platform/html/bound.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/html/dom.h"
#include "platform/html/selector.h"
#include "platform/html/tokenizer.h"

namespace vesko::platform::html {
namespace {

std::string Repeat(std::size_t n, std::string_view s) {
  std::string out;
  out.reserve(n * s.size());
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// " a0=v a1=v ..." for attributes [from, to).
std::string Attrs(std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += " a" + std::to_string(i) + "=v";
  return out;
}

// "<b id=0><b id=1>..." for ids [from, to).
std::string DistinctBs(std::size_t from, std::size_t to) {
  // Each id differs, so no two of these elements are identical. Identical ones behave otherwise:
  // the case of 600 plain b elements below runs into the depth limit, not the formatting limit.
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += "<b id=" + std::to_string(i) + ">";
  return out;
}

// The largest number of elements on one path from the root.
std::size_t MaxDepth(const Node* root) {
  // The root counts as 0 and text is ignored, so root, html, body, div gives 3. A work list
  // replaces recursion, as the trees measured here can be hundreds of levels deep.
  std::size_t max = 0;
  std::vector<std::pair<const Node*, std::size_t>> todo{{root, 0}};
  while (!todo.empty()) {
    auto [n, d] = todo.back();
    todo.pop_back();
    max = std::max(max, d);
    for (const Node* c = n->first_child(); c != nullptr; c = c->next_sibling()) {
      if (c->IsElement()) todo.emplace_back(c, d + 1);
    }
  }
  return max;
}

TEST(BoundTest, MarkupPastTheLimitsIsLeftOutOrMoved) {
  // The cases below spell the limits as literals, so a changed limit stops the build here rather
  // than failing in a long string comparison.
  static_assert(internal::kMaxAttributes == 256 && internal::kMaxDepth == 512 && internal::kMaxFormatting == 128);
  // In the depth case 600 divs go in: 512 stay nested and each of the other 88 is preceded by an
  // end tag, so the depth stays at 512. With quoted and bare attributes each repeat adds two, a
  // and b, so 128 repeats make 256, and the bracket inside the quotes must not end the tag. A
  // slash directly after an unquoted value belongs to that value and goes with it, while one after
  // a space marks the tag as self-closing and is kept.
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"attributes", "<p" + Attrs(0, 300) + ">x</p>", "<p" + Attrs(0, 256) + ">x</p>"},
      {"attributes, quoted and bare", "<p" + Repeat(300, " a='>' b") + ">x", "<p" + Repeat(128, " a='>' b") + ">x"},
      {"attributes, self-closing", "<br" + Attrs(0, 257) + " />", "<br" + Attrs(0, 256) + "/>"},
      {"attributes, value with a slash", "<br" + Attrs(0, 257) + "/>", "<br" + Attrs(0, 256) + ">"},
      {"attributes, tag cut off", "x<p" + Attrs(0, 300), "x<p" + Attrs(0, 256)},
      {"attributes, end tag", "<p>x</p" + Attrs(0, 300) + ">", "<p>x</p" + Attrs(0, 256) + ">"},
      {"depth", Repeat(600, "<div>") + "x", Repeat(512, "<div>") + Repeat(88, "</div><div>") + "x"},
      {"depth, closed", Repeat(600, "<div>") + "x" + Repeat(600, "</div>"),
       Repeat(512, "<div>") + Repeat(88, "</div><div>") + "x" + Repeat(600, "</div>")},
      {"depth, identical formatting", Repeat(600, "<b>") + "x", Repeat(512, "<b>") + Repeat(88, "</b><b>") + "x"},
      {"depth, mixed case", Repeat(513, "<Span>"), Repeat(512, "<Span>") + "</Span><Span>"},
      {"formatting", DistinctBs(0, 200) + "x", DistinctBs(0, 128) + "x"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_TRUE(internal::BoundMarkup(c.in, out)) << c.name;
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(BoundTest, OrdinaryMarkupReachesTheParserUnchanged) {
  // Many rows repeat a shape 1000 times, which would pass the depth of 512 if implied end tags
  // were not taken into account. The row with formatting in cells opens 50 times 100 distinct
  // elements, 5000 in all, but no more than 100 in one cell. In the double-escaped script the
  // first script end tag closes only the inner script, so the 600 divs after it are still text.
  // The last row has exactly 256 attributes, which is still within the limit.
  const std::pair<std::string, std::string> cases[] = {
      {"unclosed paragraphs and items", Repeat(1000, "<p>a<p>b<ul><li>1<li>2</ul>")},
      {"unclosed cells", Repeat(1000, "<table><tr><td>a<td>b<tr><th>c</table>")},
      {"tables in cells", "<table><tr><td>" + Repeat(100, "<table><tr><td>x</td></tr></table>") + "</table>"},
      {"definitions and options", Repeat(1000, "<dl><dt>a<dd>b</dl><select><option>a<optgroup><option>b</select>")},
      {"headings", Repeat(1000, "<h1>a<h2>b")},
      {"links that close links", Repeat(1000, "<a href=1>x<a href=2>y")},
      {"repeated unclosed fonts", Repeat(1000, "<p><font face=x>t")},
      {"formatting in cells", "<table><tr>" + Repeat(50, "<td>" + DistinctBs(0, 100)) + "</table>"},
      {"misnested formatting", Repeat(1000, "<b><div>x</b>y</div>")},
      {"markup in script", "<script>" + Repeat(1000, "s += '<div>';") + "</script>"},
      {"markup in a double-escaped script",
       "<script><!--<script></script>" + Repeat(600, "<div>") + "--></script><p>"},
      {"markup in style, textarea, title", "<style>" + Repeat(600, "<div>") + "</style><textarea>" +
                                                Repeat(600, "<div>") + "</textarea><title>" +
                                                Repeat(600, "<div>") + "</title>"},
      {"markup in comments", "<!--" + Repeat(600, "<div>") + "-->" + "<!" + Repeat(600, "<div") + ">"},
      {"self-closing SVG elements", "<svg>" + Repeat(1000, "<path d='M0 0'/>") + "</svg>"},
      {"SVG text with breakouts", Repeat(600, "<svg><g><text>x</text></g><p>y")},
      {"void elements", Repeat(1000, "<img src=x><br><input><hr><wbr>")},
      {"many attributes", "<svg" + Attrs(0, 256) + ">"},
  };
  for (const auto& [name, in] : cases) {
    std::string out;
    EXPECT_FALSE(internal::BoundMarkup(in, out)) << name;
    // On false the output must be left untouched, which shows here as still empty.
    EXPECT_TRUE(out.empty()) << name;
  }
}

// Pages from the Debian documentation installed on this machine.
std::vector<std::filesystem::path> BoundTestPages() {
  std::vector<std::filesystem::path> out;
  for (const char* dir : {"/usr/share/doc/valgrind/html", "/usr/share/doc/libxslt1-dev/html",
                          "/usr/share/doc/python3.11-doc/html", "/usr/share/doc/postgresql-doc-15/html"}) {
    // A missing directory sets ec instead of throwing, so its loop does not run and the other
    // directories are still read.
    std::error_code ec;
    std::size_t taken = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // The count is tested last, so only .html files use up the 100 allowed per directory.
      if (it->is_regular_file() && it->path().extension() == ".html" && taken++ < 100) out.push_back(it->path());
    }
  }
  return out;
}

TEST(BoundTest, DebianDocumentationPagesAreWithinTheLimits) {
  const auto pages = BoundTestPages();
  if (pages.empty()) GTEST_SKIP() << "no HTML documentation installed";
  for (const auto& path : pages) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string out;
    EXPECT_FALSE(internal::BoundMarkup(ss.str(), out)) << path;
  }
}

TEST(BoundTest, HostilePagesParseIntoBoundedTrees) {
  const auto parse = [](const std::string& in) {
    auto d = Document::Parse(in);
    EXPECT_TRUE(d.has_value());
    return std::move(*d);
  };
  {
    // One element with 50,000 attributes keeps the first 256.
    Document d = parse("<p" + Attrs(0, 50000) + ">x</p>");
    const Node* p = d.Find(*Selector::Parse("p"));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->attributes().size(), internal::kMaxAttributes);
    // Numbering starts at 0, so a255 is the last of the 256 kept and a256 the first left out.
    EXPECT_EQ(p->AttrOr("a255"), "v");
    EXPECT_FALSE(p->HasAttr("a256"));
  }
  {
    // 50,000 nested divs: every div and the text stay, the depth is capped.
    Document d = parse(Repeat(50000, "<div>") + "<span class=leaf>x</span>");
    EXPECT_EQ(d.FindAll(*Selector::Parse("div")).size(), 50000u);
    // Even at the depth limit the span must still have a div as its parent.
    EXPECT_NE(d.Find(*Selector::Parse("div > span.leaf")), nullptr);
    EXPECT_EQ(d.Body()->TextContent(), "x");
    EXPECT_LE(MaxDepth(d.root()), internal::kMaxDepth + 3);  // with html, body and the span
  }
  {
    // Formatting elements closed and reopened in every paragraph.
    std::string in;
    // Each b is still open when its paragraph ends, so the x after it reopens it outside the
    // paragraph, where no end tag closes it. Without limits the tree would get one level deeper
    // with each round.
    for (int i = 0; i < 20000; ++i) in += "<p><b id=" + std::to_string(i) + "></p>x";
    Document d = parse(in);
    EXPECT_EQ(d.FindAll(*Selector::Parse("p")).size(), 20000u);
    EXPECT_LE(MaxDepth(d.root()), internal::kMaxDepth + internal::kMaxFormatting);
    EXPECT_EQ(d.Body()->TextContent(), Repeat(20000, "x"));
  }
  {
    // 128 formatting elements closed by every paragraph end and reopened
    // in the next paragraph: the parser would create 128 elements for
    // every 8 bytes. Reopening stops at one element per four input bytes.
    std::string in = "<p>" + DistinctBs(0, 128) + "</p>";
    for (int i = 0; i < 20000; ++i) in += "<p>x</p>";
    Document d = parse(in);
    // The input is 161,177 bytes, so the bound is 128 + 40,294 = 40,422 elements. Reopening all
    // 128 in each of the 20,000 later paragraphs would make 2,560,000.
    EXPECT_LE(d.FindAll(*Selector::Parse("b")).size(), 128 + in.size() / 4);
    EXPECT_EQ(d.FindAll(*Selector::Parse("p")).size(), 20001u);
    EXPECT_EQ(d.Body()->TextContent(), Repeat(20000, "x"));
  }
  {
    // 20,000 nested formatting elements of a few kinds.
    const char* kinds[] = {"<b>", "<i>", "<u>", "<em>", "<strong>", "<s>", "<small>", "<tt>", "<code>", "<big>"};
    std::string in;
    for (int i = 0; i < 20000; ++i) in += kinds[i % 10];
    Document d = parse(in + "x");
    EXPECT_LE(MaxDepth(d.root()), internal::kMaxDepth + internal::kMaxFormatting);
    EXPECT_EQ(d.Body()->TextContent(), "x");
  }
}

TEST(BoundTest, TokenizerKeepsTheFirstAttributes) {
  // The repeated a0 comes long after the 256 kept attributes and must not change the value of the
  // first one.
  const std::string in = "<p" + Attrs(0, 50000) + " a0=again>x";
  Tokenizer tok(in);
  ASSERT_TRUE(tok.Next());
  EXPECT_EQ(tok.token().kind, TokenKind::kStartTag);
  ASSERT_EQ(tok.token().attr_count, internal::kMaxAttributes);
  EXPECT_EQ(tok.attrs_begin()[255].name, "a255");
  EXPECT_EQ(*tok.token().Attr("a0"), "v");
  // The text must be the very next token: attributes that are left out are skipped with their tag
  // and do not turn into text.
  ASSERT_TRUE(tok.Next());
  EXPECT_EQ(tok.token().data, "x");
}

}  // namespace
}  // namespace vesko::platform::html
