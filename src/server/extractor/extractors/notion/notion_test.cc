/*
 * Tests the Notion extractor on pages built from small block elements. NotionBlock makes one
 * block, NotionPage puts blocks into a full page with a title, and NotionDoc adds the URL. The
 * block table calls the two writers directly to see their raw output, while the Extract and
 * Preview tests run the whole path with title lookup, trimming and sanitising. Abort and continue
 * are told apart by both the decision and the error text.
 */
#include "server/extractor/extractors/notion/notion.h"

#include <gtest/gtest.h>

#include "platform/html/dom.h"
#include "platform/sanitizer/sanitizer.h"

namespace vesko::server::extractor::notion {
namespace {

document::Document NotionDoc(std::string_view url, std::string html) {
  document::Document doc;
  doc.URL = std::string(url);
  doc.HTML = std::move(html);
  return doc;
}

// The title's page block stands beside the content and not around it; as an ancestor it would make
// every block count as nested.
std::string NotionPage(std::string_view blocks, std::string_view title = "Page title") {
  return "<html><body><div class=\"notion-page-block\"><h1>" + std::string(title) +
         "</h1></div><div class=\"notion-page-content\">" + std::string(blocks) + "</div></body></html>";
}

// The first class also starts with "notion-", so the kind has to be found among several classes.
std::string NotionBlock(std::string_view kind, std::string_view inner) {
  return "<div class=\"notion-selectable notion-" + std::string(kind) + "-block\">" + std::string(inner) + "</div>";
}

TEST(NotionTest, Describes) {
  NotionExtractor e;
  EXPECT_EQ(e.Name(), "Notion");
  EXPECT_EQ(e.Description(),
            "Extracts the title and block content of Notion pages on notion.so and *.notion.site. Requires a "
            "JavaScript-rendering crawler backend (chromedp or bidi) because Notion renders content client-side.");
  EXPECT_EQ(e.Capabilities(), (sdk::Capabilities{.Enrich = false, .Extract = true, .Preview = true}));
  EXPECT_TRUE(e.GetConfig()->enable);
  auto cfg = std::make_shared<config::Extractor>();
  cfg->options["x"] = config::Value("y");
  EXPECT_EQ(e.SetConfig(cfg).error().text(), "unknown option \"x\"");
}

TEST(NotionTest, Match) {
  // Besides letter case and port, the cases cover root paths with and without slashes, the bare
  // published domain, a host that merely ends in the same letters and one that has the real host
  // as a prefix.
  const struct {
    const char* url;
    bool want;
  } cases[] = {
      {"https://www.notion.so/Page-0123", true},  {"https://NOTION.SO:443/team/Page", true},
      {"https://team.notion.site/Page", true},    {"https://team.notion.site/", false},
      {"https://team.notion.site", false},        {"https://notion.so//", false},
      {"https://notion.site/Page", false},        {"https://evilnotion.site/Page", false},
      {"https://notion.so.example.com/Page", false}, {"not a url", false},
  };
  NotionExtractor e;
  for (const auto& c : cases) EXPECT_EQ(e.Match(NotionDoc(c.url, "")), c.want) << c.url;
}

TEST(NotionTest, WithoutRenderedContentTheChainStops) {
  NotionExtractor e;
  // The shell of a page whose scripts never ran: there is an element for the application but none
  // for the content.
  document::Document doc = NotionDoc("https://www.notion.so/Page", "<html><body><div id=\"notion-app\"></div>");
  doc.Title = "Before";
  const sdk::ExtractResult r = e.Extract(doc);
  EXPECT_EQ(r.Decision(), sdk::DecisionAbort);
  EXPECT_EQ(r.Err()->text(), "notion page content not rendered");
  // The abort comes before the title is assigned, so the old one remains.
  EXPECT_EQ(doc.Title, "Before");
  const sdk::PreviewResult p = e.Preview(doc);
  // Preview stops in the same way and with the same message.
  EXPECT_EQ(p.Decision(), sdk::DecisionAbort);
  EXPECT_EQ(p.Err()->text(), "notion page content not rendered");
}

TEST(NotionTest, Blocks) {
  // For each group of blocks, the exact text and HTML. A blank bullet gives no text but an empty
  // list item, and code keeps its spaces in HTML while its text is trimmed. The nested toggle
  // shows that inner blocks are not written a second time, and the block with two kinds shows that
  // the header entry comes first.
  const struct {
    std::string blocks;
    const char* text;
    const char* html;
  } cases[] = {
      {NotionBlock("header", "H"), "\n\nH\n", "<h2>H</h2>"},
      {NotionBlock("sub_header", " S "), "\n\nS\n", "<h3>S</h3>"},
      {NotionBlock("sub_sub_header", "T"), "\n\nT\n", "<h4>T</h4>"},
      {NotionBlock("bulleted_list", "b"), "\n* b", "<ul><li>b</li></ul>"},
      {NotionBlock("bulleted_list", " "), "", "<ul><li></li></ul>"},
      {NotionBlock("to_do", "t"), "\n* t", "<ul><li>t</li></ul>"},
      {NotionBlock("numbered_list", "n"), "\n- n", "<ol><li>n</li></ol>"},
      {NotionBlock("quote", "q"), "\n\n> q", "<blockquote>q</blockquote>"},
      {NotionBlock("code", "<code>  x &lt; 1\n</code>"), "\n\nx < 1", "<pre><code>  x &lt; 1\n</code></pre>"},
      {NotionBlock("divider", ""), "", "<hr>"},
      {NotionBlock("image", "<img src=\"/i.png?a=1&amp;b=2\">"), "", "<p><img src=\"/i.png?a=1&amp;b=2\" alt=\"\"></p>"},
      {NotionBlock("image", "<img alt=\"x\">"), "", ""},
      {NotionBlock("text", "p &lt;b&gt;"), "\n\np <b>", "<p>p &lt;b&gt;</p>"},
      {NotionBlock("text", "  "), "", ""},
      {NotionBlock("toggle", NotionBlock("text", "one") + NotionBlock("text", "two")), "\n\nonetwo", "<p>onetwo</p>"},
      {"<div class=\"notion-page-block\">skipped</div>", "", ""},
      {"<div class=\"notion-header-block notion-quote-block\">Both</div>", "\n\nBoth\n", "<h2>Both</h2>"},
  };
  for (const auto& c : cases) {
    auto page = platform::html::Document::Parse(NotionPage(c.blocks));
    // Stops the test at a page that did not parse, as the content pointer is taken from it next.
    ASSERT_TRUE(page);
    const platform::html::Node* content = pageContent(*page);
    ASSERT_NE(content, nullptr);
    std::string text, html;
    // Called without the trimming that Extract does afterwards, hence the leading line breaks in
    // the table.
    writeBlocksText(text, *content);
    writeBlocksHTML(html, *content);
    EXPECT_EQ(text, c.text) << c.blocks;
    EXPECT_EQ(html, c.html) << c.blocks;
  }
}

TEST(NotionTest, Extract) {
  NotionExtractor e;
  document::Document doc = NotionDoc(
      "https://team.notion.site/Notes-1",
      NotionPage(NotionBlock("header", "Intro") + NotionBlock("text", "Hello") + NotionBlock("bulleted_list", "a") +
                 NotionBlock("bulleted_list", "b") + NotionBlock("quote", "Wise")));
  const sdk::ExtractResult r = e.Extract(doc);
  EXPECT_EQ(r.Decision(), sdk::DecisionDone);
  EXPECT_EQ(doc.Title, "Page title");
  // The header ends with one line break and the paragraph starts with two, which makes three
  // between them. The breaks before "Intro" are trimmed, and list items follow on single lines.
  EXPECT_EQ(doc.Text, "Intro\n\n\nHello\n* a\n* b\n\n> Wise");

  // No heading anywhere: the title is empty and the text comes from the blocks.
  document::Document untitled = NotionDoc(
      "https://www.notion.so/x",
      "<div class=\"notion-page-content-inner\">" + NotionBlock("text", "Body") + "</div>");
  untitled.Title = "Old";
  EXPECT_EQ(e.Extract(untitled).Decision(), sdk::DecisionDone);
  // The old title does not survive once text was found.
  EXPECT_EQ(untitled.Title, "");
  EXPECT_EQ(untitled.Text, "Body");

  // The title from a heading inside the content.
  document::Document inner = NotionDoc(
      "https://www.notion.so/x", "<div class=\"notion-page-content\"><h1> Inner </h1></div><h1>Outer</h1>");
  EXPECT_EQ(e.Extract(inner).Decision(), sdk::DecisionDone);
  EXPECT_EQ(inner.Title, "Inner");

  // Nothing found leaves the document as it came.
  document::Document empty = NotionDoc("https://www.notion.so/x", "<div class=\"notion-page-content\"></div>");
  empty.Title = "Old";
  empty.Text = "Old text";
  const sdk::ExtractResult none = e.Extract(empty);
  // Unlike a page without the content element, this one continues, so a later extractor may still
  // try it.
  EXPECT_EQ(none.Decision(), sdk::DecisionContinue);
  EXPECT_EQ(none.Err()->text(), "no content found");
  EXPECT_EQ(empty.Title, "Old");
  EXPECT_EQ(empty.Text, "Old text");
}

TEST(NotionTest, Preview) {
  NotionExtractor e;
  // The image path is relative, the title and the quote hold escaped characters, and the last
  // bullet is empty.
  document::Document doc = NotionDoc(
      "https://team.notion.site/Notes-1",
      NotionPage(NotionBlock("header", "Intro") + NotionBlock("quote", "Wise &lt;words&gt;") +
                     NotionBlock("code", "  keep  ") + NotionBlock("image", "<img src=\"/pic.png\">") +
                     NotionBlock("bulleted_list", ""),
                 "A &amp; B"));
  const sdk::PreviewResult p = e.Preview(doc);
  EXPECT_EQ(p.Decision(), sdk::DecisionDone);
  EXPECT_EQ(p.Response().Template, "");
  const std::string& html = p.Response().Content;
  // The expected input has the quote without its tag, because the sanitiser drops blockquote but
  // keeps the text inside. The image source is already absolute.
  EXPECT_EQ(html, platform::sanitizer::SanitizeHTML("<h1>A &amp; B</h1>\n<h2>Intro</h2>Wise &lt;words&gt;<pre><code>  keep  "
                                          "</code></pre><p><img src=\"https://team.notion.site/pic.png\" alt=\"\">"
                                          "</p><ul><li></li></ul>"));
  EXPECT_EQ(html.find("blockquote"), std::string::npos) << html;
  // The spaces around "keep" pass through both the writer and the sanitiser.
  EXPECT_NE(html.find("<code>  keep  </code>"), std::string::npos) << html;

  // With neither title nor blocks the output is empty, which is reported as an error and not shown
  // as a blank preview.
  document::Document empty = NotionDoc("https://www.notion.so/x", "<div class=\"notion-page-content\"></div>");
  const sdk::PreviewResult none = e.Preview(empty);
  EXPECT_EQ(none.Decision(), sdk::DecisionContinue);
  EXPECT_EQ(none.Err()->text(), "no preview content");
}

}  // namespace
}  // namespace vesko::server::extractor::notion
