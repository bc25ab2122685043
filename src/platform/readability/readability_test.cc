/*
 * Runs small HTML pages, built as strings inside the tests, through FromHTML and compares the
 * metadata and rendered output of the resulting Article with expected values. The tests share one
 * block of prose, kParagraphs, which gives a page enough text to yield an article; the pages that
 * must fail leave it out. Page URLs serve as bases for relative links. The tests share no mutable
 * state, so their order does not matter.
 */
#include "platform/readability/readability.h"

#include <gtest/gtest.h>

#include <string>

namespace vesko::platform::readability {
namespace {

// The adjacent literals join into one string of three paragraphs. Tests look for the openings "The
// river rose" and "Volunteers came", so rewording those means changing the expectations too.
constexpr std::string_view kParagraphs =
    "<p>The river rose for three days, and by the morning of the fourth the lower town was under water. "
    "Shops, houses and the old mill stood in a brown lake that reached the church steps.</p>"
    "<p>Volunteers came from the villages upstream, bringing boats, pumps and sandbags, and worked through "
    "the night to keep the water away from the school, where the families had gathered.</p>"
    "<p>By Friday the level had fallen, and the cleaning began: mud in every cellar, ruined furniture on the "
    "pavements, and a smell that, people said, would stay in the walls for a year.</p>";

// Surrounds the article with a nav, a sidebar, a script and a footer, each holding a phrase that
// ArticleAndMetadata expects to be missing from the text. The sidebar teaser has commas and some
// length, so it resembles article prose more than the nav links do.
std::string ArticlePage() {
  std::string page =
      "<!DOCTYPE html><html lang=\"en-GB\"><head>"
      "<title>Flood in the lower town | The Valley Gazette</title>"
      "<meta property=\"og:title\" content=\"Flood in the lower town\">"
      "<meta name=\"author\" content=\"Jane Miller\">"
      "<meta name=\"description\" content=\"Three days of rain put the lower town under water.\">"
      "<meta property=\"og:site_name\" content=\"The Valley Gazette\">"
      "<meta property=\"og:image\" content=\"/img/flood.jpg\">"
      "<meta property=\"article:published_time\" content=\"2024-03-05T08:30:00+01:00\">"
      "<link rel=\"shortcut icon\" href=\"/favicon.png\">"
      "<script>var tracking = 'script text';</script>"
      "</head><body>"
      "<nav class=\"site-nav\"><a href=\"/\">Home</a> <a href=\"/news\">News</a> <a href=\"/sport\">Sport</a></nav>"
      "<div class=\"sidebar\"><h3>Most read</h3><p>Sidebar teaser text that is long enough to be scored, "
      "with a comma, and more words.</p></div>"
      "<article class=\"post\"><h1>Flood in the lower town</h1>";
  page += kParagraphs;
  page += "<p>Read the <a href=\"../archive/floods.html\">archive of earlier floods</a>.</p>"
          "</article>"
          "<footer><p>Copyright footer text, all rights reserved, no reuse.</p></footer>"
          "</body></html>";
  return page;
}

TEST(ReadabilityTest, ArticleAndMetadata) {
  auto a = FromHTML(ArticlePage(), "https://gazette.example/news/2024/flood.html");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->Title(), "Flood in the lower town");
  EXPECT_EQ(a->Byline(), "Jane Miller");
  EXPECT_EQ(a->Excerpt(), "Three days of rain put the lower town under water.");
  EXPECT_EQ(a->SiteName(), "The Valley Gazette");
  // A path with a leading slash replaces the whole path of the page URL: "/img/flood.jpg" drops
  // "/news/2024/flood.html" and keeps the scheme and host.
  EXPECT_EQ(a->ImageURL(), "https://gazette.example/img/flood.jpg");
  EXPECT_EQ(a->FaviconURL(), "https://gazette.example/favicon.png");
  EXPECT_EQ(a->Language(), "en-GB");
  auto published = a->PublishedTime();
  ASSERT_TRUE(published);
  // The offset here is 3600 seconds, so the instant 07:30 UTC prints as 08:30+01:00 again. Losing
  // the offset would print 07:30:00Z and fail.
  EXPECT_EQ(FormatRFC3339(published->time, published->offset_seconds), "2024-03-05T08:30:00+01:00");
  auto modified = a->ModifiedTime();
  ASSERT_FALSE(modified);
  EXPECT_TRUE(modified.error().Is(ErrNoTime));

  auto text = a->RenderText();
  ASSERT_TRUE(text);
  // The text must open with the first paragraph, so the h1 that repeats the title may not be
  // rendered before it.
  EXPECT_TRUE(text->starts_with("The river rose for three days")) << *text;
  EXPECT_NE(text->find("\n\nVolunteers came"), std::string::npos) << *text;
  // Link text makes up 25 of the 35 characters of this last paragraph, yet the paragraph belongs
  // to the article and must stay.
  EXPECT_NE(text->find("archive of earlier floods"), std::string::npos) << *text;
  // The search is case-sensitive and covers the whole text, so adding one of these phrases to
  // kParagraphs would break the test.
  for (std::string_view absent : {"Home", "Sidebar teaser", "Copyright", "script text", "Most read"}) {
    EXPECT_EQ(text->find(absent), std::string::npos) << absent << " in " << *text;
  }
  auto html = a->RenderHTML();
  ASSERT_TRUE(html);
  // The base directory is /news/2024/, and ".." climbs to /news/, which gives
  // /news/archive/floods.html.
  EXPECT_NE(html->find("href=\"https://gazette.example/news/archive/floods.html\""), std::string::npos) << *html;
  EXPECT_EQ(html->find("<nav"), std::string::npos);
}

// The page has no meta tags, so the values come from the JSON-LD. Its shapes vary on purpose:
// entries inside @graph, @type as an array, two authors of which one has no @type, and an image
// given as an object with a url.
TEST(ReadabilityTest, JSONLDMetadata) {
  std::string page =
      "<html><head><title>Ignored</title><script type=\"application/ld+json\">"
      R"({"@context":"https://schema.org","@graph":[{"@type":"WebSite","name":"Site"},)"
      R"({"@type":["NewsArticle"],"headline":"Graph headline","author":[{"@type":"Person","name":"A. One"},)"
      R"({"name":"B. Two"}],"datePublished":"2023-11-02","dateModified":"2023-11-03T10:00:00Z",)"
      R"("publisher":{"name":"Publisher"},"image":{"url":"https://cdn.example/i.png"},"description":"Desc"}]})"
      "</script></head><body><div class=\"content\">";
  page += kParagraphs;
  page += "</div></body></html>";
  auto a = FromHTML(page, "https://example.org/a");
  ASSERT_TRUE(a) << a.error().text();
  // The headline wins over the title element, which says "Ignored".
  EXPECT_EQ(a->Title(), "Graph headline");
  EXPECT_EQ(a->Byline(), "A. One, B. Two");
  EXPECT_EQ(a->Excerpt(), "Desc");
  // The WebSite entry comes first and is named "Site"; the expected name is that of the article's
  // publisher.
  EXPECT_EQ(a->SiteName(), "Publisher");
  EXPECT_EQ(a->ImageURL(), "https://cdn.example/i.png");
  EXPECT_EQ(a->Language(), "");
  // A date without a time reads as midnight UTC.
  EXPECT_EQ(FormatRFC3339(a->PublishedTime()->time), "2023-11-02T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(a->ModifiedTime()->time), "2023-11-03T10:00:00Z");
}

TEST(ReadabilityTest, TitleFromDocument) {
  struct Case {
    std::string_view title;
    std::string_view heading;
    std::string_view want;
  };
  // With no title metadata, the title element is split at its separator. Row one loses its site
  // suffix. In row two the part before the dash is the site, and the matching h1 settles the
  // choice. Row three stays whole, since cutting it would leave the single word "Short". Row four
  // has no separator.
  const Case cases[] = {
      {"Flood in the lower town | Gazette", "", "Flood in the lower town"},
      {"Gazette - Flood", "Flood", "Flood"},
      {"Short - Gazette", "", "Short - Gazette"},
      {"A plain title", "", "A plain title"},
  };
  for (const Case& c : cases) {
    std::string page = "<html><head><title>" + std::string(c.title) + "</title></head><body><div>";
    // Rows without a heading get no h1 at all, rather than an empty one.
    if (!c.heading.empty()) page += "<h1>" + std::string(c.heading) + "</h1>";
    page += kParagraphs;
    page += "</div></body></html>";
    auto a = FromHTML(page, "");
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->Title(), c.want) << c.title;
  }
}

// Covers a page without a body, a page of nothing but links, and a lone paragraph that has a comma
// but too little text. The error must be ErrNoArticle, so a parser error would fail the test as
// well.
TEST(ReadabilityTest, PagesWithoutArticle) {
  const std::string_view pages[] = {
      "<html><head><title>Only a title</title></head></html>",
      "<html><body><ul><li><a href=a>First link</a></li><li><a href=b>Second link</a></li></ul></body></html>",
      "<html><body><p>Too short to be an article, really.</p></body></html>",
  };
  for (std::string_view page : pages) {
    auto a = FromHTML(page, "https://example.org/");
    ASSERT_FALSE(a) << page;
    EXPECT_TRUE(a.error().Is(ErrNoArticle)) << a.error().text();
  }
}

TEST(ReadabilityTest, PreformattedTextKeepsItsLines) {
  std::string page = "<html><body><div class=\"content\">";
  page += kParagraphs;
  // The C++ escapes put real line breaks and a two-space indent into the page. Collapsed like
  // ordinary text, the code would read "int main() { return 0; }" on one line.
  page += "<pre>int main() {\n  return 0;\n}</pre></div></body></html>";
  auto a = FromHTML(page, "");
  ASSERT_TRUE(a) << a.error().text();
  auto text = a->RenderText();
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("int main() {\n  return 0;\n}"), std::string::npos) << *text;
}

}  // namespace
}  // namespace vesko::platform::readability

namespace vesko::platform::readability {
namespace {

// Parsing, scoring and RenderText all have to cope with this depth, and so does destroying the
// Article when the test ends.
TEST(ReadabilityTest, DeeplyNestedPage) {
  // Outside input: nesting as deep as the parser allows must not exhaust
  // the stack.
  constexpr int kDepth = 20000;
  std::string page = "<html><body>";
  for (int i = 0; i < kDepth; ++i) page += "<div>";
  page += kParagraphs;
  // Puts a comment node beside the paragraphs at the deepest level, so tree walks also meet a node
  // that is neither element nor text there.
  page += "<!-- c -->";
  for (int i = 0; i < kDepth; ++i) page += "</div>";
  page += "</body></html>";
  auto a = FromHTML(page, "https://example.org/deep");
  ASSERT_TRUE(a) << a.error().text();
  auto text = a->RenderText();
  ASSERT_TRUE(text);
  // A failure prints the first 100 characters instead of the whole text.
  EXPECT_TRUE(text->starts_with("The river rose")) << text->substr(0, 100);
}

}  // namespace
}  // namespace vesko::platform::readability
