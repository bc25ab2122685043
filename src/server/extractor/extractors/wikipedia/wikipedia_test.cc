/*
 * Checks the extractor at two levels: whole pages go through Match, Extract and Preview, and small
 * HTML fragments go straight to the functions that write text. The whole-page tests share one
 * article file, read afresh by each test and altered in memory where a variant is needed. Expected
 * text is compared exactly, blank lines and tabs included, while previews are searched for pieces
 * of markup that must or must not appear.
 */
#include "server/extractor/extractors/wikipedia/wikipedia.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/html/dom.h"

namespace vesko::server::extractor::wikipedia {
namespace {

// Also the base for relative links in the previews, so "t.png" becomes an address under "/wiki/"
// and "/p.jpg" one at the root of the host.
constexpr std::string_view kArticleURL = "https://en.wikipedia.org/wiki/Veskobrook";

// A file that cannot be opened reads as an empty string, so the check here reports the cause
// before the test fails further on for a less obvious reason.
std::string ReadArticle() {
  std::ifstream in(std::string(VESKO_SOURCE_DIR) + "/src/server/extractor/extractors/wikipedia/testdata/article.html");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_FALSE(ss.str().empty());
  return ss.str();
}

// Leaves title, text and metadata untouched, so tests can tell whether the extractor has set them.
document::Document WikiDoc(std::string_view url, std::string html = {}) {
  document::Document doc;
  doc.URL = std::string(url);
  doc.HTML = std::move(html);
  return doc;
}

// Changes the first occurrence only. If `from` is not in the page the test fails, so an edit to
// the article file cannot quietly turn a variant back into the plain page.
std::string Replace(std::string s, std::string_view from, std::string_view to) {
  const std::size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Counts occurrences that do not overlap: "aa" is found once in "aaa". The needle must not be
// empty, or the position would never advance and the loop would not end.
std::size_t Count(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = haystack.find(needle, at)) != std::string_view::npos; at += needle.size()) ++n;
  return n;
}

TEST(WikipediaTest, Describes) {
  WikipediaExtractor e;
  EXPECT_EQ(e.Name(), "Wikipedia");
  EXPECT_EQ(e.Description(), "Extracts article content, infoboxes, tables, and metadata from Wikipedia pages.");
  EXPECT_EQ(e.Capabilities(), (sdk::Capabilities{.Enrich = false, .Extract = true, .Preview = true}));
}

// Fixes the edges of the rule: host case and port are ignored, path and prefixes are
// case-sensitive, nothing is decoded, and the domain must be the host itself or its parent, not
// merely appear somewhere in the URL. "File_talk:" and "Wikipedia:" are accepted because they are
// not among the excluded prefixes.
TEST(WikipediaTest, URLRule) {
  const struct {
    const char* url;
    bool want;
  } cases[] = {
      {"https://en.wikipedia.org/wiki/Veskobrook", true},
      {"https://de.m.wikipedia.org/wiki/Fluss", true},
      {"https://wikipedia.org/wiki/X", true},
      {"https://EN.Wikipedia.ORG:443/wiki/X", true},
      {"http://en.wikipedia.org/wiki/X?action=view#History", true},
      {"https://en.wikipedia.org/wiki/", false},
      {"https://en.wikipedia.org/wiki/Talk:X", false},
      {"https://en.wikipedia.org/wiki/Special:Random", false},
      {"https://en.wikipedia.org/wiki/Category:Towns", false},
      {"https://en.wikipedia.org/wiki/talk:X", true},
      {"https://en.wikipedia.org/wiki/Wikipedia:About", true},
      {"https://en.wikipedia.org/wiki/Wikipedia_talk:About", false},
      {"https://en.wikipedia.org/wiki/File_talk:X.png", true},
      {"https://en.wikipedia.org/wiki/Talk%3AX", true},
      {"https://en.wikipedia.org/w/index.php?title=X", false},
      {"https://en.wikipedia.org/WIKI/X", false},
      {"https://example.com/?u=x.wikipedia.org/wiki/X", false},
      {"https://example.com/x.wikipedia.org/wiki/X", false},
      {"https://notwikipedia.org/wiki/X", false},
      {"https://en.wikipedia.org.example.com/wiki/X", false},
      {"en.wikipedia.org/wiki/X", false},
  };
  WikipediaExtractor e;
  // Only the URL is filled in, which is enough because Match does not look at the HTML.
  for (const auto& c : cases) EXPECT_EQ(e.Match(WikiDoc(c.url)), c.want) << c.url;
}

TEST(WikipediaTest, ExtractsTheArticle) {
  WikipediaExtractor e;
  document::Document doc = WikiDoc(kArticleURL, ReadArticle());
  auto r = e.Extract(doc);
  ASSERT_EQ(r.Decision(), sdk::DecisionDone) << (r.Err() ? r.Err()->text() : "");
  EXPECT_EQ(doc.Title, "Veskobrook");
  // The title comes first, then the infoboxes, then the article. The "Key, Value" table appears
  // twice: as an infobox its two headers run together into "KeyValue", and as a data table they
  // are split by a tab. The three line ends after its last row are the row's own, the empty line
  // that closes a table and the one before a heading. "References" stands alone at the end because
  // the list under it is removed from the text.
  EXPECT_EQ(doc.Text,
            "Veskobrook\n"
            // The infoboxes, reference markers included; the image row has no text.
            "Veskobrook\nCountry: Nowhere\nPopulation: 1,234[1]\nFounded\nTwin towns\n\n"
            "KeyValue\nab\n\n"
            "Veskobrook is a small town on the river Vesk. It has a harbour and a mill.\n\n"
            "History\nThe town grew around the mill.\nThe mill still turns.\nPlaces worth a visit:\n"
            // An item with a nested list, then the nested items.
            "The mill\nThe wheel\nThe pond\nThe wheel\nThe pond\nThe bridge\nTerm\nDefinition of the term.\n\n"
            "Population\nPopulation by year\nYear\tPeople\n1900\t800\n\t\n2000\t1,234\n\n"
            "Key\tValue\na\tb\n\n\n"
            "Culture\nA boat\nA boat\nA fish\nA fish\n\nReferences");
  ASSERT_TRUE(doc.Metadata.has_value());
  EXPECT_EQ(doc.Metadata->at("type"), "Article");
  EXPECT_EQ(doc.Metadata->at("description"), "Small river town in a made-up valley");
  // In page order, joined by a comma and a space.
  EXPECT_EQ(doc.Metadata->at("categories"), "Towns, Valley places");
}

// With the inner span gone, the title has to come from the whole heading, and the spaces around it
// must be trimmed.
TEST(WikipediaTest, TitleFromTheHeading) {
  WikipediaExtractor e;
  document::Document doc = WikiDoc(
      kArticleURL, Replace(ReadArticle(), "<span class=\"mw-page-title-main\">Veskobrook</span>", " Vesko brook "));
  ASSERT_EQ(e.Extract(doc).Decision(), sdk::DecisionDone);
  EXPECT_EQ(doc.Title, "Vesko brook");
}

// Covers both ways Extract can give up and checks that neither leaves a trace in the document.
TEST(WikipediaTest, PassesLeaveTheDocument) {
  struct Case {
    const char* name;
    std::string html;
    const char* err;
  };
  // The first case renames the class so that no article body is found. In the second the body
  // exists, but a bare div is no text element and the empty infobox adds only a line end, so with
  // no heading either nothing is left after trimming.
  const Case cases[] = {
      {"no body", Replace(ReadArticle(), "class=\"mw-parser-output\"", "class=\"other\""),
       "no mw-parser-output found"},
      {"nothing to write", "<div class=mw-parser-output><div>x</div><table class=infobox></table></div>",
       "no content found"},
  };
  WikipediaExtractor e;
  for (const Case& c : cases) {
    document::Document doc = WikiDoc(kArticleURL, c.html);
    // Marker values: finding them unchanged afterwards shows that nothing was assigned before the
    // fallback.
    doc.Title = "kept";
    doc.Text = "kept text";
    auto r = e.Extract(doc);
    EXPECT_EQ(r.Decision(), sdk::DecisionContinue) << c.name;
    // Stops here if there is no error, since the next line reads it.
    ASSERT_TRUE(r.Err().has_value()) << c.name;
    EXPECT_EQ(r.Err()->text(), c.err) << c.name;
    EXPECT_EQ(doc.Title, "kept") << c.name;
    EXPECT_EQ(doc.Text, "kept text") << c.name;
    EXPECT_FALSE(doc.Metadata.has_value()) << c.name;
  }
}

// The page has no "#mw-content-text", so this runs the second, wider search of articleContent. It
// has no description or categories either, and the keys must then be absent, not empty.
TEST(WikipediaTest, BodyOutsideTheContentText) {
  WikipediaExtractor e;
  document::Document doc =
      WikiDoc(kArticleURL, "<h1 id=firstHeading>T</h1><div class=mw-parser-output><p>para</p></div>");
  ASSERT_EQ(e.Extract(doc).Decision(), sdk::DecisionDone);
  EXPECT_EQ(doc.Text, "T\npara");
  EXPECT_EQ(doc.Metadata->at("type"), "Article");
  EXPECT_FALSE(doc.Metadata->contains("description"));
  EXPECT_FALSE(doc.Metadata->contains("categories"));
}

// Runs one writer on a fragment. The writers look only below the node they are given, so the
// fragment is wrapped in a div and that div is passed; handing over the fragment's own table would
// leave the table itself unseen.
std::string TextOf(std::string_view fragment, void (*write)(std::string&, const platform::html::Node*)) {
  auto page = platform::html::Document::Parse(std::string("<div id=b>") + std::string(fragment) + "</div>");
  EXPECT_TRUE(page);
  if (!page) return "";
  std::string text;
  write(text, page->Body()->first_child());
  return text;
}

// Cells of the same kind are joined without a separator ("ab"), a row of blank cells writes
// nothing, and the reference marker stays in "K[1]". An infobox without rows still writes its
// closing empty line, and a table of another class writes nothing at all.
TEST(WikipediaTest, InfoboxLines) {
  const struct {
    const char* html;
    const char* want;
  } cases[] = {
      {"<table class=infobox><tr><th colspan=2>Head</th></tr><tr><td>a</td><td>b</td></tr>"
       "<tr><th> </th><td></td></tr><tr><th>K<sup class=reference>[1]</sup></th><td>V</td></tr></table>",
       "Head\nab\nK[1]: V\n\n"},
      {"<table class=infobox></table><table class=infobox><tr><td>x</td></tr></table>", "\nx\n\n"},
      {"<table class=wikitable><tr><th>k</th></tr></table>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TextOf(c.html, writeInfoboxText), c.want) << c.html;
}

// In the second case the paragraph inside the table appears only in its row, while the heading is
// written again after the table. In the third, the outer row collects cells at any depth and gives
// "a", "b", "b"; the inner row follows as "b", and then the inner table is written once more by
// itself. In the fourth, the outer item includes the text of the nested one, which also gets its
// own line.
TEST(WikipediaTest, ArticleText) {
  const struct {
    const char* html;
    const char* want;
  } cases[] = {
      {"<h2>H</h2><p>p</p><p> </p><h3>  </h3><dl><dt>t</dt><dd>d</dd></dl>", "\nH\np\nt\nd\n"},
      {"<table class=wikitable><caption>C</caption><tr><td><p>in</p></td><td><h3>head</h3></td></tr>"
       "<tr><td>one</td></tr><tr></tr></table><p>after</p>",
       "C\nin\thead\none\n\n\nhead\nafter\n"},
      {"<table class=sortable><tr><td>a</td><td><table class=wikitable><tr><td>b</td></tr></table></td></tr></table>",
       "a\tb\tb\nb\n\nb\n\n"},
      {"<ul><li>a<ul><li>b</li></ul></li></ul>", "ab\nb\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(TextOf(c.html, writeArticleText), c.want) << c.html;
}

TEST(WikipediaTest, JoinKeyValue) {
  EXPECT_EQ(joinKeyValue("k", "v"), "k: v");
  EXPECT_EQ(joinKeyValue("", "v"), "v");
  EXPECT_EQ(joinKeyValue("k", ""), "k");
  EXPECT_EQ(joinKeyValue("", ""), "");
}

// Beginnings of the figure styles, each long enough to tell the three layouts apart. They have to
// be changed together with the constants they repeat.
constexpr std::string_view kWantCluster = "display: inline-block; vertical-align: top; margin: 4px; max-width: 180px";
constexpr std::string_view kWantLeft = "float: left; clear: left; margin: 0 1.4em 0.8em 0; max-width: 220px";
constexpr std::string_view kWantRight = "float: right; clear: right; margin: 0 0 0.8em 1.4em; max-width: 220px";
// Ends with the opening tag so that wrappers can be counted whatever they contain.
constexpr std::string_view kWantWrapper = "<div style=\"overflow-x: auto; max-width: 100%\">";

TEST(WikipediaTest, PreviewsTheArticle) {
  WikipediaExtractor e;
  const document::Document doc = WikiDoc(kArticleURL, ReadArticle());
  const auto r = e.Preview(doc);
  ASSERT_EQ(r.Decision(), sdk::DecisionDone) << (r.Err() ? r.Err()->text() : "");
  EXPECT_EQ(r.Response().Template, "");
  const std::string& html = r.Response().Content;
  // Text of elements that must not reach the preview. The HTML is printed on failure because the
  // position alone would say little.
  EXPECT_EQ(html.find("needs more sources"), std::string::npos) << html;
  EXPECT_EQ(html.find("Towns of the valley"), std::string::npos) << html;
  EXPECT_EQ(html.find("Contents"), std::string::npos) << html;
  EXPECT_EQ(html.find("Small river town"), std::string::npos) << html;
  EXPECT_EQ(html.find("Categories"), std::string::npos) << html;
  // Figures: the lone left one floats left, the two adjacent ones cluster.
  EXPECT_EQ(Count(html, "<figure"), 3u) << html;
  // The counts add up to the three figures. Zero for the right float also covers thumbnails
  // outside galleries, which would get the same style by default.
  EXPECT_EQ(Count(html, kWantCluster), 2u) << html;
  EXPECT_EQ(Count(html, kWantLeft), 1u) << html;
  EXPECT_EQ(Count(html, kWantRight), 0u) << html;
  // One data table wrapped; the one classed "infobox" is not.
  EXPECT_EQ(Count(html, kWantWrapper), 1u) << html;
  // The style follows the tag name directly, so this also shows that the wrapper sits right around
  // the table and that the class attribute is gone from the output.
  EXPECT_NE(html.find(std::string(kWantWrapper) + "<table style=\"border-collapse: collapse;"),
            std::string::npos)
      << html;
  // Two infoboxes, one of which is also a data table and must keep the infobox width.
  EXPECT_EQ(Count(html, "width: 22em"), 2u) << html;
  // Infobox rows: section header, image cell, labels and values.
  EXPECT_NE(html.find("<th colspan=\"2\" style=\"background-color: rgba(100,150,220,0.18);"), std::string::npos);
  EXPECT_NE(html.find("<td colspan=\"2\" style=\"padding: 0.4em; text-align: center;"), std::string::npos);
  EXPECT_NE(html.find("<th style=\"padding: 0.25em 0.5em; text-align: left; vertical-align: top; font-weight: bold; "
                      "width: 40%;"),
            std::string::npos);
  // The legend swatch keeps its own colour after the prefix.
  EXPECT_NE(html.find("border: 1px solid rgba(128,128,128,0.25); background-color: #1f77b4; color: black"),
            std::string::npos)
      << html;
  // Quotation marks and gallery boxes.
  EXPECT_NE(html.find("font-size: 2em; line-height: 0.6em"), std::string::npos) << html;
  EXPECT_NE(html.find("display: flex; flex-wrap: wrap"), std::string::npos) << html;
  EXPECT_NE(html.find("width: 150px; height: 150px; display: flex"), std::string::npos) << html;
  // Links and images made absolute; references kept with their style.
  EXPECT_NE(html.find("src=\"https://en.wikipedia.org/images/9/90/Mill.png\""), std::string::npos) << html;
  EXPECT_NE(html.find("href=\"https://en.wikipedia.org/wiki/File:Mill.png\""), std::string::npos) << html;
  // The preview keeps the reference list that the text leaves out, with the numbering style
  // checked on the next line.
  EXPECT_NE(html.find("Census of the valley."), std::string::npos) << html;
  EXPECT_NE(html.find("list-style-type: decimal"), std::string::npos) << html;
  EXPECT_EQ(html.find("mw-editsection"), std::string::npos) << html;
  // Preview works on its own parsed copy, so the source HTML must be unchanged.
  EXPECT_EQ(doc.HTML, ReadArticle());
}

// Each case puts a small fragment through the whole preview, sanitizer and link rewriting
// included, so the expected markup is the final output and not what a single pass produces.
TEST(WikipediaTest, PreviewStyles) {
  struct Case {
    const char* name;
    const char* html;
    // Pieces that must occur in the output; many stop partway through a style, enough to identify
    // it.
    std::vector<std::string> want;
    // Pieces that must not occur anywhere, not even inside an attribute or an address.
    std::vector<std::string> absent;
  };
  // In the alignment case the paragraphs between the figures matter: without them the figures
  // would be neighbours and get the cluster style. The second figure carries both fragments and
  // must float left. The thumbnail in the gallery has the class "tleft" too, yet must get the
  // fixed square and not a float.
  const Case cases[] = {
      {"videos",
       "<video poster=\"/p.jpg\" src=\"/v.webm\"></video><video src=\"/w.webm\"></video><p>x</p>",
       {"<img src=\"https://en.wikipedia.org/p.jpg\" style=\"max-width: 100%; height: auto; display: block\""},
       {"video", "webm"}},
      {"scripts and handlers",
       "<p onclick=\"alert(1)\">x<script>alert(2)</script></p><img src=a.png onerror=\"alert(3)\" width=5>",
       {"<p>x</p>", "style=\"max-width: 100%; height: auto\""},
       {"alert", "onclick", "onerror", "<script"}},
      {"alignments",
       "<figure class=\"mw-halign-center\"></figure><p>a</p><figure class=\"xmw-halign-lefty mw-halign-center\"></figure>"
       "<p>b</p><div class=\"thumb tleft\"><img src=t.png width=3></div>"
       "<ul class=gallery><li class=gallerybox><div class=\"thumb tleft\"></div></li></ul>",
       {"<figure style=\"margin: 1em auto; display: table;", "</figure><p>a</p><figure style=\"float: left;",
        "<div style=\"float: left;",
        "<img src=\"https://en.wikipedia.org/wiki/t.png\" width=\"3\" style=\"max-width: 100%; height: auto; "
        "display: block\"",
        "<li style=\"width: 155px; text-align: center\"><div style=\"width: 150px; height: 150px;"},
       {}},
      {"nested data tables and sidebars",
       "<table class=wikitable><tr><td><table class=sortable><tr><td>x</td></tr></table></td></tr></table>"
       "<div class=sidebar>s</div><div class=hatnote>h</div><table class=ombox><tr><td>o</td></tr></table>",
       {"<div style=\"overflow-x: auto; max-width: 100%\"><table style=\"border-collapse: collapse;",
        "vertical-align: top\"><div style=\"overflow-x: auto; max-width: 100%\"><table style=\"border-collapse",
        "width: 18em",
        "font-style: italic"},
       {">o<"}},
      {"pie charts", "<div class=smooth-pie>p</div><div class=smooth-pie-border>b</div><div class=smooth-pie-legend>l</div>",
       {"<div style=\"margin: 0.5em 0; padding: 0\">l</div>"},
       {">p<", ">b<"}},
      {"legend without style", "<span class=legend-color>x</span>",
       {"style=\"display: inline-block; width: 1.2em; height: 1.2em; margin-right: 0.4em; vertical-align: middle; "
        "border: 1px solid rgba(128,128,128,0.25)"},
       {}},
  };
  WikipediaExtractor e;
  for (const Case& c : cases) {
    // The fragment needs the body class around it, or Preview would fall back before doing any
    // work. The wrapper itself does not appear in the result.
    const auto r = e.Preview(WikiDoc(kArticleURL, std::string("<div class=mw-parser-output>") + c.html + "</div>"));
    ASSERT_EQ(r.Decision(), sdk::DecisionDone) << c.name;
    const std::string& html = r.Response().Content;
    for (const std::string& w : c.want) EXPECT_NE(html.find(w), std::string::npos) << c.name << ": " << w << "\n" << html;
    for (const std::string& a : c.absent) EXPECT_EQ(html.find(a), std::string::npos) << c.name << ": " << a << "\n" << html;
  }
}

// Without an article body Preview must hand over to the next step with an error and no content,
// even though the page has a paragraph it could have shown.
TEST(WikipediaTest, PreviewPasses) {
  WikipediaExtractor e;
  const auto r = e.Preview(WikiDoc(kArticleURL, "<p>no body</p>"));
  EXPECT_EQ(r.Decision(), sdk::DecisionContinue);
  ASSERT_TRUE(r.Err().has_value());
  EXPECT_EQ(r.Err()->text(), "no mw-parser-output found");
  EXPECT_EQ(r.Response().Content, "");
}

}  // namespace
}  // namespace vesko::server::extractor::wikipedia
