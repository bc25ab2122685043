/*
 * Checks the item page extractor at two levels: the helpers parseIndent, commentRows and
 * writeCommentTree on small inputs, and Match, Extract and Preview on whole documents. Pages come
 * from a fixture file or are put together with Row, whose class names are those the extractor's
 * selectors look for. C and Tree skip the HTML parser and feed hand-made comments straight to the
 * list writer. Extracted text is compared in full, the fixture's preview by fragments.
 */
#include "server/extractor/extractors/hackernews/hackernews.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/html/dom.h"

namespace vesko::server::extractor::hackernews {
namespace {

constexpr std::string_view kItemURL = "https://news.ycombinator.com/item?id=1";

// Reads below VESKO_SOURCE_DIR, which the build has to define. A missing file gives an empty
// string, reported by name; the expectation does not stop the test, so later checks may fail as
// well.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(VESKO_SOURCE_DIR) + "/src/server/extractor/extractors/hackernews/testdata/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << name;
  return ss.str();
}

document::Document HNDoc(std::string_view url, std::string html = {}) {
  document::Document doc;
  doc.URL = std::string(url);
  doc.HTML = std::move(html);
  return doc;
}

// One comment row as the site writes it; an empty author or age leaves the
// element out, an indent of "-" leaves the attribute out.
std::string Row(std::string_view indent, std::string_view author, std::string_view age, std::string_view body) {
  // The outer row carries the comment classes and the inner one does not, so each call yields one
  // comment row. Arguments are inserted unescaped, so a body may hold markup.
  std::string r = "<tr class=\"athing comtr\"><td><table><tr><td class=\"ind\"";
  if (indent != "-") r += " indent=\"" + std::string(indent) + "\"";
  r += "></td><td><span class=\"comhead\">";
  if (!author.empty()) r += "<a class=\"hnuser\">" + std::string(author) + "</a>";
  if (!age.empty()) r += "<span class=\"age\" title=\"" + std::string(age) + "\">x</span>";
  // The text element is written even for an empty body, so such a row has an element without text
  // rather than no element.
  r += "</span><div class=\"commtext\">" + std::string(body) + "</div></td></tr></table></td></tr>";
  return r;
}

TEST(HackerNewsTest, Describes) {
  HackerNewsExtractor e;
  EXPECT_EQ(e.Name(), "HackerNews");
  EXPECT_EQ(e.Description(),
            "Extracts the submission metadata, self text and full comment tree from Hacker News item pages.");
  EXPECT_EQ(e.Capabilities(), (sdk::Capabilities{.Enrich = false, .Extract = true, .Preview = true}));
}

TEST(HackerNewsTest, Match) {
  // Scheme and port do not matter and the host ignores case, but the path does not: "/Item" is
  // refused. With several "id" values the first one decides, so "?x=2&id=5&id=" matches and
  // "?id=&id=2" does not. The site's name inside another host's query counts for nothing.
  const struct {
    const char* url;
    bool want;
  } cases[] = {
      {"https://news.ycombinator.com/item?id=1", true},
      {"https://news.ycombinator.com/item/?id=1", true},
      {"http://www.news.ycombinator.com/item?id=1", true},
      {"https://NEWS.YCombinator.COM:8443/item?id=1", true},
      {"https://news.ycombinator.com/item?x=2&id=5&id=", true},
      {"https://news.ycombinator.com/item//?id=1", false},
      {"https://news.ycombinator.com/Item?id=1", false},
      {"https://news.ycombinator.com/item?id=", false},
      {"https://news.ycombinator.com/item?id", false},
      {"https://news.ycombinator.com/item?id=&id=2", false},
      {"https://news.ycombinator.com/item", false},
      {"https://news.ycombinator.com/news?id=1", false},
      {"https://ycombinator.com/item?id=1", false},
      {"https://news.ycombinator.com.example/item?id=1", false},
      {"https://evil.example/item?id=1&u=news.ycombinator.com", false},
      {"not a url", false},
  };
  HackerNewsExtractor e;
  for (const auto& c : cases) EXPECT_EQ(e.Match(HNDoc(c.url)), c.want) << c.url;
}

// The twenty-digit values do not fit into 64 bits: they must end at the cap, or at 0 when
// negative, without overflowing on the way. 256 and 257 mark the two sides of the cap.
TEST(HackerNewsTest, ParseIndent) {
  const struct {
    const char* value;
    int want;
  } cases[] = {
      {"0", 0},   {"3", 3},       {"+2", 2},    {"256", 256},          {"257", 256}, {"99999999999999999999", 256},
      {"-1", 0},  {"-99999999999999999999", 0}, {"", 0}, {"x", 0}, {"1x", 0},       {" 1", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseIndent(c.value), c.want) << c.value;
}

TEST(HackerNewsTest, ExtractsTheItem) {
  HackerNewsExtractor e;
  document::Document doc = HNDoc(kItemURL, ReadFixture("item.html"));
  auto r = e.Extract(doc);
  ASSERT_EQ(r.Decision(), sdk::DecisionDone) << (r.Err() ? r.Err()->text() : "");
  EXPECT_EQ(doc.Title, "A small parser");
  // Two spaces stand for one level, so "carol" is at level 1 and "dan" at level 3, keeping his own
  // level with no level 2 comment in between. The empty body of "carol" still adds its newline,
  // hence the two blank lines after her. "eve" has no age, so no brackets appear.
  EXPECT_EQ(doc.Text,
            "A small parser\n"
            "example.com\n"
            "12 points by alice on 2024-05-01T10:00:00\n"
            "\n"
            "It reads tokens.\n"
            "See the other thread.\n"
            "\n"
            "bob [2024-05-01T11:00:00]\n"
            "Nice work.\n"
            "a = 1\n"
            "\n"
            "b = 2\n"
            "\n"
            "  carol [2024-05-01T11:30:00]\n"
            "\n"
            "\n"
            "      dan [2024-05-01T12:00:00]\n"
            "      Under a deleted one, see above.\n"
            "\n"
            "eve\n"
            "No indent given.");
  // Extract sets title and text and leaves the metadata unset.
  EXPECT_FALSE(doc.Metadata.has_value());
}

// Pins the whole layout on a small page: title, site and byline on consecutive lines, then the
// submission text and each comment after a blank line, with the reply's indentation on its author
// line and its body line.
TEST(HackerNewsTest, TextLayout) {
  const std::string page =
      "<span class=titleline><a href=/x>Title</a><span class=sitestr>site.com</span></span>"
      "<span class=subline><span class=score>12 points</span><a class=hnuser>u</a>"
      "<span class=age title=\"2024-01-02T03:04:05\"></span></span><div class=fatitem><div class=toptext>top</div></div>"
      "<table>" + Row("0", "c1", "age", "line") + Row("1", "c2", "age", "line") + "</table>";
  HackerNewsExtractor e;
  document::Document doc = HNDoc(kItemURL, page);
  ASSERT_EQ(e.Extract(doc).Decision(), sdk::DecisionDone);
  EXPECT_EQ(doc.Text, "Title\nsite.com\n12 points by u on 2024-01-02T03:04:05\n\ntop\n\nc1 [age]\nline\n\n  c2 [age]\n  line");
}

TEST(HackerNewsTest, NothingFoundLeavesTheDocument) {
  HackerNewsExtractor e;
  document::Document doc = HNDoc(kItemURL, "<p>nothing of the item</p>");
  doc.Title = "kept";
  doc.Text = "kept text";
  // The title and text set above must survive, since a fallback may not touch the document.
  auto r = e.Extract(doc);
  EXPECT_EQ(r.Decision(), sdk::DecisionContinue);
  ASSERT_TRUE(r.Err().has_value());
  EXPECT_EQ(r.Err()->text(), "no content found");
  EXPECT_EQ(doc.Title, "kept");
  EXPECT_EQ(doc.Text, "kept text");
}

TEST(HackerNewsTest, CraftedIndentIsBounded) {
  HackerNewsExtractor e;
  // 4294967296000 is 1000 times 2^32, so a value cut to 32 bits would show up as depth 0 instead
  // of the cap.
  document::Document doc = HNDoc(kItemURL, "<table>" + Row("4294967296000", "a", "", "x") + "</table>");
  ASSERT_EQ(e.Extract(doc).Decision(), sdk::DecisionDone);
  // The author line has lost its indentation because the text as a whole is trimmed; the body line
  // after it keeps the full 512 spaces.
  EXPECT_EQ(doc.Text, "a\n" + std::string(2 * kMaxDepth, ' ') + "x");
  const auto preview = e.Preview(doc);
  std::size_t lists = 0;
  // The increment steps past the start of the match just found, otherwise the search would find it
  // again forever.
  for (std::size_t at = 0; (at = preview.Response().Content.find("<ul>", at)) != std::string::npos; ++at) ++lists;
  // The writer starts with no list open, so reaching depth 256 takes 257 lists, for levels 0 to
  // 256.
  EXPECT_EQ(lists, static_cast<std::size_t>(kMaxDepth + 1));
}

// Only depth and author are required. Body and markup are separate so that a test can choose which
// of the two the writer gets to see.
comment C(int depth, std::string author, std::string age = "", std::string body = "", std::string body_html = "") {
  comment c;
  c.depth = depth;
  c.author = std::move(author);
  c.age = std::move(age);
  c.body = std::move(body);
  c.bodyHTML = std::move(body_html);
  return c;
}

std::string Tree(const std::vector<comment>& comments) {
  std::string out;
  writeCommentTree(out, comments);
  return out;
}

TEST(HackerNewsTest, CommentTree) {
  // The reply's list sits inside the first comment's item. The third comment has neither author
  // nor age, so its byline paragraph is left out.
  EXPECT_EQ(Tree({C(0, "a", "", "x"), C(1, "b"), C(0, "", "t")}),
            "<ul><li><p><strong>a</strong></p><p>x</p><ul><li><p><strong>b</strong></p></li></ul></li>"
            "<li><p>t</p></li></ul>");
  // The jump from level 0 to 2 opens two lists in a row, and the markup "<i>y</i>" is passed
  // through unescaped.
  EXPECT_EQ(Tree({C(0, "a"), C(2, "b", "t", "", "<i>y</i>")}),
            "<ul><li><p><strong>a</strong></p><ul><ul><li><p><strong>b</strong> &middot; t</p><i>y</i>"
            "</li></ul></li></ul></li></ul>");
  // Even a first comment at level 1 opens two lists. It has no markup, so its plain body is used
  // and escaped.
  EXPECT_EQ(Tree({C(1, "", "", "<&>")}), "<ul><ul><li><p>&lt;&amp;&gt;</p></li></ul></li></ul>");
  EXPECT_EQ(Tree({}), "");
}

TEST(HackerNewsTest, Preview) {
  HackerNewsExtractor e;
  document::Document doc = HNDoc(kItemURL, ReadFixture("item.html"));
  const auto r = e.Preview(doc);
  ASSERT_EQ(r.Decision(), sdk::DecisionDone);
  // The content is complete in itself and names no template.
  EXPECT_EQ(r.Response().Template, "");
  const std::string& html = r.Response().Content;
  EXPECT_NE(html.find("<h2><a href=\"https://example.com/parser\""), std::string::npos) << html;
  // The sanitiser writes the separators as the characters themselves.
  EXPECT_NE(html.find(">A small parser</a></h2><p>12 points \u00B7 submitted by <strong>alice</strong> \u00B7 "
                      "on 2024-05-01T10:00:00 \u00B7 example.com</p>"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("It reads <i>tokens</i>."), std::string::npos) << html;
  EXPECT_NE(html.find("href=\"https://news.ycombinator.com/item?id=7\""), std::string::npos) << html;
  EXPECT_NE(html.find("<h2>Comments</h2><ul><li><p><strong>bob</strong> \u00B7 2024-05-01T11:00:00</p>"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("href=\"https://news.ycombinator.com/item?id=2\""), std::string::npos) << html;
  EXPECT_EQ(html.find("s.gif"), std::string::npos) << html;
  // Links are rewritten in the preview's own parsed tree, so the captured page must still equal
  // the fixture.
  EXPECT_EQ(doc.HTML, ReadFixture("item.html"));
}

TEST(HackerNewsTest, CommentRowsSkipDeleted) {
  // The second row has an age but neither author nor text and is dropped. The third keeps depth 2
  // although its parent is gone, the fourth is kept for its author alone and gets depth 0 for want
  // of an indent.
  auto page = platform::html::Document::Parse("<table>" + Row("0", "a", "", "x") + Row("1", "", "t", "") +
                                              Row("2", "c", "t2", "y") + Row("-", "d", "", "") + "</table>");
  ASSERT_TRUE(page);
  const std::vector<comment> rows = commentRows(*page);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].depth, 0);
  EXPECT_EQ(rows[1].depth, 2);
  EXPECT_EQ(rows[1].author, "c");
  EXPECT_EQ(rows[1].age, "t2");
  EXPECT_EQ(rows[1].bodyHTML, "y");
  EXPECT_EQ(rows[2].depth, 0);
  EXPECT_EQ(rows[2].author, "d");
}

}  // namespace
}  // namespace vesko::server::extractor::hackernews
