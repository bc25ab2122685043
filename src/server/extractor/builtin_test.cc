/*
 * Checks the two fallback extractors in two stages: called directly on small literal pages, then
 * through the registry and document processing on HTML documentation found on the machine. The
 * direct tests pin exact text, titles, metadata and decisions, since the chain acts on the
 * decision: done ends it, continue hands the page on, abort stops it. The later tests depend on
 * installed packages and are skipped when their pages are missing, so a green run on a bare
 * machine covers less. For those pages they state properties instead of full output: no script
 * source, no navigation where an article was found, and the expected log level of a failure.
 */
#include "server/extractor/builtin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/html/dom.h"
#include "lexota/models/embedded.h"
#include "platform/html/selector.h"
#include "platform/readability/readability.h"
#include "server/document/language.h"
#include "server/extractor/registry.h"
#include "server/extractor/testing_test.h"

namespace vesko::server::extractor {
namespace {

document::Document Page(std::string html, std::string title = "") {
  document::Document d;
  d.URL = "https://example.com/news/story.html";
  d.HTML = std::move(html);
  d.Title = std::move(title);
  return d;
}

// Each row gives the page, the title already on the document, and the title and text expected
// after extraction. A title found in the page is trimmed and set; without one the earlier title
// stays.
TEST(BasicTest, Cases) {
  struct Case {
    std::string html;
    std::string title_before;
    std::string title;
    std::string text;
  };
  // Rows with empty text still expect done, because a title, found or already present, is enough.
  // The byte \xFF is not valid UTF-8 and comes out as U+FFFD, and "\r\n" comes out as "\n".
  // Between blocks, white space in the page is used as it stands, giving "a b"; where there is
  // none a newline is put in, giving "c\nd".
  const Case cases[] = {
      {"<html><body>A<b>B</b>C</body></html>", "", "", "ABC"},
      {"<html><head><title> T </title></head><body>x</body></html>", "", "T", "x"},
      {"<html><head><title>Only</title></head></html>", "", "Only", ""},
      {"<body><p>keep</p><script>drop()</script><style>p{}</style><noscript>no</noscript> me</body>", "", "",
       "keep me"},
      {"<body>inside</body> after", "", "", "inside"},
      {"<body>a &amp; b\r\nc</body>", "", "", "a & b\nc"},
      {"<html><body>   </body></html>", "Kept", "Kept", ""},
      // Text after the title's end tag and before the next tag counts too.
      {"<title>A</title>B<body>x</body>", "", "AB", "x"},
      {"<body>\xFF</body>", "", "", "\xEF\xBF\xBD"},
      // Blocks written without white space between them still end a word;
      // inline elements and the page's own white space are kept as they are.
      {"<body><h1>Grinders</h1><p>New <b>con</b>ical</p><ul><li>a</li><li>b</li></ul>x<br>y</body>", "", "",
       "Grinders\nNew conical\na\nb\nx\ny"},
      {"<body><div>a</div> <div>b</div><table><tr><td>c</td><td>d</td></tr></table></body>", "", "", "a b\nc\nd"},
  };
  const basicExtractor basic;
  for (const Case& c : cases) {
    document::Document d = Page(c.html, c.title_before);
    const sdk::ExtractResult r = basic.Extract(d);
    EXPECT_EQ(r.Decision(), sdk::DecisionDone) << c.html;
    EXPECT_EQ(d.Title, c.title) << c.html;
    EXPECT_EQ(d.Text, c.text) << c.html;
    // Extraction must leave the page source alone; previews and later steps still read it.
    EXPECT_EQ(d.HTML, c.html);
  }
  // Neither a title nor visible text: script content does not count and the remaining spaces are
  // trimmed away. This is the case where Basic passes, and it has to give a reason.
  document::Document empty = Page("<html><body> <script>x</script> </body></html>");
  const sdk::ExtractResult r = basic.Extract(empty);
  EXPECT_EQ(r.Decision(), sdk::DecisionContinue);
  ASSERT_TRUE(r.Err());
  EXPECT_EQ(r.Err()->text(), "no content found");
}

// The preview is built from Text, not HTML, which is empty here. Markup characters in the text
// must be escaped because the content is shown as HTML.
TEST(BasicTest, PreviewEscapes) {
  document::Document d = Page("");
  d.Text = "a < b & 'c' \"d\" >";
  const sdk::PreviewResult r = basicExtractor().Preview(d);
  EXPECT_EQ(r.Decision(), sdk::DecisionDone);
  EXPECT_EQ(r.Response().Content, "a &lt; b &amp; &#39;c&#39; &#34;d&#34; &gt;");
  EXPECT_EQ(r.Response().Template, "");
}

// A page whose parts can be told apart in the result: "Lokales" occurs just in the navigation and
// "Impressum" just in the footer. The title element ends in the site name while og:title does not,
// so the expected title shows that the suffix is gone. Image and icon are relative, to exercise
// resolving against the page URL.
std::string ArticlePage(bool with_dates) {
  std::string page =
      "<!DOCTYPE html><html lang=\"de\"><head><title>Hochwasser in der Unterstadt - Talbote</title>"
      "<meta property=\"og:title\" content=\"Hochwasser in der Unterstadt\">"
      "<meta name=\"author\" content=\"Anna Berg\">"
      "<meta property=\"og:description\" content=\"Drei Tage Regen.\">"
      "<meta property=\"og:site_name\" content=\"Talbote\">"
      "<meta property=\"og:image\" content=\"/bild.jpg\">"
      "<link rel=\"icon\" href=\"/icon.png\">";
  if (with_dates) {
    page +=
        "<meta property=\"article:published_time\" content=\"2024-03-05T07:30:00Z\">"
        "<meta property=\"article:modified_time\" content=\"2024-03-06T09:00:00+02:00\">";
  }
  page +=
      "</head><body><nav><a href=\"/\">Start</a> <a href=\"/lokal\">Lokales</a></nav><article>"
      "<p>Der Fluss stieg drei Tage lang, und am Morgen des vierten stand die Unterstadt unter Wasser. "
      "Geschäfte, Häuser und die alte Mühle standen in einem braunen See.</p>"
      "<p>Freiwillige kamen aus den Dörfern flussaufwärts, mit Booten, Pumpen und Sandsäcken, und arbeiteten "
      "die ganze Nacht, um das Wasser von der Schule fernzuhalten.</p>"
      "</article><footer>Impressum, Datenschutz, Kontakt</footer></body></html>";
  return page;
}

// Unlike Basic on a page without a title, the submitted title is replaced here by the one the page
// declares. The dates are expected exactly as written, the "+02:00" offset included, so they are
// not converted to UTC.
TEST(ReadabilityExtractorTest, SetsTextTitleAndMetadata) {
  const readabilityExtractor r;
  document::Document d = Page(ArticlePage(true), "Submitted title");
  const std::string html = d.HTML;
  const sdk::ExtractResult res = r.Extract(d);
  ASSERT_EQ(res.Decision(), sdk::DecisionDone) << (res.Err() ? res.Err()->text() : "");
  EXPECT_EQ(d.HTML, html);
  EXPECT_EQ(d.Title, "Hochwasser in der Unterstadt");
  EXPECT_TRUE(d.Text.starts_with("Der Fluss stieg")) << d.Text;
  EXPECT_EQ(d.Text.find("Lokales"), std::string::npos);
  EXPECT_EQ(d.Text.find("Impressum"), std::string::npos);
  EXPECT_EQ(d.FaviconURL(), "https://example.com/icon.png");
  ASSERT_TRUE(d.Metadata);
  const document::MetadataMap& m = *d.Metadata;
  EXPECT_EQ(m.at("author").get<std::string>(), "Anna Berg");
  EXPECT_EQ(m.at("description").get<std::string>(), "Drei Tage Regen.");
  EXPECT_EQ(m.at("site_name").get<std::string>(), "Talbote");
  EXPECT_EQ(m.at("image").get<std::string>(), "https://example.com/bild.jpg");
  EXPECT_EQ(m.at("language").get<std::string>(), "de");
  EXPECT_EQ(m.at("published").get<std::string>(), "2024-03-05T07:30:00Z");
  EXPECT_EQ(m.at("modified").get<std::string>(), "2024-03-06T09:00:00+02:00");

  // Without date tags the keys must be absent, not present with an empty value.
  document::Document plain = Page(ArticlePage(false));
  ASSERT_EQ(r.Extract(plain).Decision(), sdk::DecisionDone);
  EXPECT_FALSE(plain.Metadata->contains("published"));
  EXPECT_FALSE(plain.Metadata->contains("modified"));
}

TEST(ReadabilityExtractorTest, PassesWithoutArticleAndAbortsOnBadURL) {
  const readabilityExtractor r;
  document::Document d = Page("<html><body><p>Too short.</p></body></html>");
  const sdk::ExtractResult res = r.Extract(d);
  EXPECT_EQ(res.Decision(), sdk::DecisionContinue);
  ASSERT_TRUE(res.Err());
  EXPECT_EQ(res.Err()->text(), "no article found");
  // A pass must leave no partial text behind for the extractor that comes next.
  EXPECT_EQ(d.Text, "");

  document::Document bad = Page(ArticlePage(true));
  bad.URL = "http://[bad";
  EXPECT_EQ(r.Extract(bad).Decision(), sdk::DecisionAbort);
  EXPECT_EQ(r.Preview(bad).Decision(), sdk::DecisionAbort);
}

// Text is never set on this document, so the preview has to find the article in the HTML by
// itself.
TEST(ReadabilityExtractorTest, PreviewIsSanitisedArticle) {
  document::Document d = Page(ArticlePage(true));
  const sdk::PreviewResult p = readabilityExtractor().Preview(d);
  ASSERT_EQ(p.Decision(), sdk::DecisionDone);
  EXPECT_EQ(p.Response().Template, "");
  EXPECT_NE(p.Response().Content.find("Der Fluss stieg"), std::string::npos);
  EXPECT_EQ(p.Response().Content.find("Lokales"), std::string::npos);
}

// Pages of the Debian documentation installed on this machine.
std::vector<std::filesystem::path> DebianPages() {
  std::vector<std::filesystem::path> out;
  for (const char* dir : {"/usr/share/doc/valgrind/html", "/usr/share/doc/libxslt1-dev/html",
                          "/usr/share/doc/python3.11-doc/html", "/usr/share/doc/postgresql-doc-15/html"}) {
    // With the error code overload a directory that does not exist yields the end iterator instead
    // of an exception, so a package that is not installed adds no pages.
    std::error_code ec;
    std::size_t taken = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // The counter is reached for HTML files alone, as the tests before it short-circuit. Each
      // directory thus gives at most 25 pages, whatever other files lie between them.
      if (it->is_regular_file() && it->path().extension() == ".html" && taken++ < 25) out.push_back(it->path());
    }
  }
  for (const char* file : {"/usr/share/doc/libre2-9/syntax.html", "/usr/share/doc/python3/python-policy.html"}) {
    if (std::filesystem::is_regular_file(file)) out.emplace_back(file);
  }
  return out;
}

// White space runs (the no-break space included) as single spaces.
std::string Collapsed(std::string_view s) {
  // A run is remembered in the flag and written as one space just before the next visible
  // character. Leading and trailing runs therefore vanish: " a \xC2\xA0 b " becomes "a b".
  std::string out;
  bool space = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The no-break space is two bytes in UTF-8, C2 A0, so it is matched as a pair and the second
    // byte is skipped below.
    const bool nbsp = s[i] == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0';
    if (nbsp || std::isspace(static_cast<unsigned char>(s[i]))) {
      if (nbsp) ++i;
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += s[i];
  }
  return out;
}

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string, not
// an error.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DebianPagesTest, TitleAndTextWithoutScriptOrNavigation) {
  const auto pages = DebianPages();
  if (pages.empty()) GTEST_SKIP() << "no HTML documentation installed";
  auto registry = NewDefaultRegistry();
  const auto scripts = platform::html::Selector::Parse("script").value();
  const auto navigation =
      platform::html::Selector::Parse("table.nav, div.related, div.sphinxsidebar, [role=navigation]").value();
  std::size_t articles = 0;
  for (const auto& path : pages) {
    document::Document d;
    d.URL = "file://" + path.string();
    d.HTML = ReadFile(path);
    auto st = registry->ExtractContext(CancelToken(), d);
    ASSERT_TRUE(st) << path << ": " << st.error().text();
    EXPECT_FALSE(d.Title.empty()) << path;
    EXPECT_FALSE(d.Text.empty()) << path;
    // No script source reaches the text.
    auto parsed = platform::html::Document::Parse(d.HTML);
    ASSERT_TRUE(parsed);
    for (const auto* s : parsed->FindAll(scripts)) {
      const std::string code = s->CollapsedText();
      // A very short script could match ordinary prose by chance, so it is not checked. For longer
      // ones the first 20 bytes stand for the whole.
      if (code.size() < 20) continue;
      EXPECT_EQ(d.Text.find(code.substr(0, 20)), std::string::npos) << path;
    }
    // The navigation of the documentation sets, unless the page has no
    // article and Basic took all of its text.
    if (!platform::readability::FromHTML(d.HTML, d.URL)) continue;
    ++articles;
    const std::string text = Collapsed(d.Text);
    for (const auto* nav : parsed->FindAll(navigation)) {
      // Both sides are collapsed the same way; otherwise a difference in line breaks alone would
      // hide navigation that did get through.
      const std::string nav_text = Collapsed(nav->TextContent());
      if (nav_text.size() < 10) continue;
      EXPECT_EQ(text.find(nav_text), std::string::npos) << path << " has " << nav_text;
    }
  }
  // Pages without an article skip the navigation check, so this keeps the test from passing with
  // hardly any checked: of 40 pages at least 21 must have an article.
  EXPECT_GT(articles, pages.size() / 2);
}

TEST(DebianPagesTest, ArticlePageThroughDocumentProcessing) {
  const std::filesystem::path page = "/usr/share/doc/valgrind/html/manual-core.html";
  if (!std::filesystem::is_regular_file(page)) GTEST_SKIP() << "valgrind documentation not installed";
  document::Document d;
  d.URL = "https://valgrind.example/docs/manual-core.html";
  d.HTML = ReadFile(page);
  lexota::RegisterEmbeddedModels();
  auto detector = document::NewLanguageDetectorFor({"en", "de"}, true);
  // The free function works on the default registry, so this covers the path from document
  // processing through the whole chain.
  const document::ExtractFn extract = ExtractContext;
  ASSERT_TRUE(d.ProcessContext(CancelToken(), detector.get(), extract));
  EXPECT_EQ(d.Title, "2. Using and understanding the Valgrind core");
  EXPECT_NE(d.Text.find("Valgrind is designed to be as non-intrusive as possible"), std::string::npos);
  EXPECT_EQ(d.Text.find("<< 1. Introduction"), std::string::npos);
  EXPECT_EQ(d.Language, "en");
  EXPECT_TRUE(d.IsProcessed());
}

TEST(DebianPagesTest, PageWithoutArticleFallsToBasic) {
  // A table of contents only: Readability finds no article and passes, and
  // Basic takes all the text of the body. Readability's failure is logged
  // for debugging only: the page was extracted all the same.
  const std::filesystem::path page = "/usr/share/doc/valgrind/html/QuickStart.html";
  if (!std::filesystem::is_regular_file(page)) GTEST_SKIP() << "valgrind documentation not installed";
  document::Document d;
  d.URL = "https://valgrind.example/docs/QuickStart.html";
  d.HTML = ReadFile(page);
  auto detector = document::NewLanguageDetectorFor({}, true);
  const document::ExtractFn extract = ExtractContext;
  // The capture has to exist before processing starts and has to take debug lines, or the failure
  // looked for below would not be in it.
  testing::LogCapture log("debug");
  ASSERT_TRUE(d.ProcessContext(CancelToken(), detector.get(), extract));
  const std::string lines = log.Read();
  const std::size_t failure = lines.find(R"("message":"Failed to extract content")");
  ASSERT_NE(failure, std::string::npos) << lines;
  // Goes back from the message to the start of its own line: one past the previous newline, or 0
  // when it is on the first line. The level is then read from that line and not from a neighbour.
  const std::size_t line_start = lines.rfind('\n', failure) == std::string::npos ? 0 : lines.rfind('\n', failure) + 1;
  EXPECT_TRUE(std::string_view(lines).substr(line_start).starts_with(R"({"level":"debug",)")) << lines;
  EXPECT_NE(lines.find(R"("error":"no article found")"), std::string::npos) << lines;
  EXPECT_NE(lines.find(R"("Extractor":"Readability")"), std::string::npos) << lines;
  EXPECT_EQ(d.Title, "The Valgrind Quick Start Guide");
  EXPECT_NE(d.Text.find("4. Interpreting Memcheck's output"), std::string::npos);
  // Basic keeps navigation text and leaves the no-break space as it is, so the two bytes are
  // spelled out here.
  EXPECT_NE(d.Text.find("<<\xC2\xA0Valgrind Documentation"), std::string::npos) << d.Text;
  // Readability passed without leaving metadata on the document, and Basic adds none.
  EXPECT_FALSE(d.Metadata);
}

}  // namespace
}  // namespace vesko::server::extractor
