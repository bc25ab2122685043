/*
 * Checks the Go documentation extractor from URL matching through cutting out the container to the
 * sanitised preview. The container tests go through the Extract helper, which calls extractArticle
 * with a fixed page address as base, so their expected strings show the markup before any
 * sanitising. The Preview test goes through the class instead and searches the sanitised result
 * for fragments. Pages are literals or built in a loop, so the tests need no fixture files.
 */
#include "server/extractor/extractors/godoc/godoc.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace vesko::server::extractor::godoc {
namespace {

constexpr std::string_view kURL = "https://pkg.go.dev/example.org/pkg";

// A failed extraction and a page without container both return an empty string here; the
// expectation inside tells them apart.
std::string Extract(std::string_view html, bool keep = true) {
  const boost::urls::url base = *boost::urls::parse_uri(kURL);
  Result<std::string> r = extractArticle(html, keep, base);
  EXPECT_TRUE(r.has_value());
  return r.value_or("");
}

document::Document Doc(std::string url, std::string html = {}) {
  document::Document doc;
  doc.URL = std::move(url);
  doc.HTML = std::move(html);
  return doc;
}

TEST(GoDocTest, Describes) {
  GoDocExtractor e;
  EXPECT_EQ(e.Name(), "GoDoc");
  EXPECT_EQ(e.Description(), "Extracts and renders Go package documentation from pkg.go.dev pages.");
  EXPECT_EQ(e.Capabilities(), (sdk::Capabilities{.Preview = true}));
  document::Document doc = Doc(std::string(kURL), "<p>x</p>");
  EXPECT_EQ(e.Extract(doc).Decision(), sdk::DecisionContinue);
}

TEST(GoDocTest, Match) {
  const struct {
    const char* url;
    bool want;
  } cases[] = {
      {"https://pkg.go.dev/fmt", true},  {"https://pkg.go.dev/", false},       {"http://pkg.go.dev/fmt", false},
      {"HTTPS://pkg.go.dev/fmt", false}, {"https://pkg.go.dev.evil/x", false}, {"https://example.org/", false},
  };
  GoDocExtractor e;
  for (const auto& c : cases) EXPECT_EQ(e.Match(Doc(c.url)), c.want) << c.url;
}

TEST(GoDocTest, ExtractsTheContainer) {
  struct Case {
    const char* name;
    std::string html;
    std::string want;
  };
  // Compared in full, so quoting matters: attribute values come out in double quotes however they
  // were written, and the quote inside alt='x"y' becomes "&#34;". Text and comments between the
  // tags are copied undecoded, as "c &amp; d" shows.
  const Case cases[] = {
      {"nested divs kept, footer left out",
       "<header>h</header><div class=\"Documentation-content js-docContent\"><div><div>a</div>b</div>"
       "<p>c &amp; d<!-- n --></p></div><footer>foot</footer>",
       "<div class=\"Documentation-content js-docContent\"><div><div>a</div>b</div><p>c &amp; d<!-- n --></p></div>"},
      {"longer class word is not the container",
       "<div class=\"Documentation-contentX\">no</div><div class=\"a Documentation-content\">yes</div>",
       "<div class=\"a Documentation-content\">yes</div>"},
      {"void elements do not raise the depth",
       "<div class=Documentation-content>a<br>b<img src=x.png><hr/>c</div>after",
       "<div class=\"Documentation-content\">a<br>b<img src=\"https://pkg.go.dev/example.org/x.png\"><hr/>c</div>"},
      {"links resolved, fragments and data kept, attributes in input order",
       "<div class=Documentation-content><a id=i href=\"../other\">o</a><a href=#frag>f</a>"
       "<img src=\"data:image/png;base64,AA\" alt='x\"y'><img src=//cdn/x.png></div>",
       "<div class=\"Documentation-content\"><a id=\"i\" href=\"https://pkg.go.dev/other\">o</a>"
       "<a href=\"#frag\">f</a><img src=\"data:image/png;base64,AA\" alt=\"x&#34;y\">"
       "<img src=\"https://cdn/x.png\"></div>"},
      {"unclosed container ends with the input", "<div class=Documentation-content><p>a</p>",
       "<div class=\"Documentation-content\"><p>a</p>"},
      {"no container", "<div class=other>x</div>", ""},
      {"empty page", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Extract(c.html), c.want) << c.name;
}

TEST(GoDocTest, PlainText) {
  // Without markup the tags and the comment drop out and "&amp;" is decoded to "&".
  EXPECT_EQ(Extract("<div class=Documentation-content><p>a &amp; b</p><!-- c --></div>", false), "a & b");
}

TEST(GoDocTest, HasClass) {
  EXPECT_TRUE(hasClass("Documentation-content", "Documentation-content"));
  // Tab and newline separate class words just as a space does.
  EXPECT_TRUE(hasClass(" x\tDocumentation-content\ny ", "Documentation-content"));
  EXPECT_FALSE(hasClass("Documentation-contentX", "Documentation-content"));
  EXPECT_FALSE(hasClass("", "Documentation-content"));
}

TEST(GoDocTest, Preview) {
  GoDocExtractor e;
  // "footer" lies outside the container and must be gone by cutting; the script and the onclick
  // attribute lie inside it, so their absence shows the sanitiser at work.
  const sdk::PreviewResult r = e.Preview(Doc(std::string(kURL),
                                             "<div class=Documentation-content><h2 onclick=x()>Index</h2>"
                                             "<script>alert(1)</script><a href=/fmt>fmt</a></div><footer>f</footer>"));
  ASSERT_EQ(r.Decision(), sdk::DecisionDone);
  const std::string& html = r.Response().Content;
  EXPECT_NE(html.find("Index"), std::string::npos) << html;
  EXPECT_NE(html.find("https://pkg.go.dev/fmt"), std::string::npos) << html;
  EXPECT_EQ(html.find("script"), std::string::npos) << html;
  EXPECT_EQ(html.find("onclick"), std::string::npos) << html;
  EXPECT_EQ(html.find("footer"), std::string::npos) << html;

  // Nothing to show: the next previewer gets the page.
  for (const char* page : {"", "<p>no container</p>", "<div class=Documentation-content> </div>"}) {
    // The third page has a container, but a lone space in it counts as nothing to show.
    const sdk::PreviewResult pass = e.Preview(Doc(std::string(kURL), page));
    EXPECT_EQ(pass.Decision(), sdk::DecisionContinue) << page;
    // Passing on is no failure: no error may travel with the decision.
    EXPECT_FALSE(pass.Err()) << page;
  }
  // "%zz" is no valid percent escape, so this address does not parse as a URL.
  EXPECT_EQ(e.Preview(Doc("https://pkg.go.dev/%zz", "<p>x</p>")).Decision(), sdk::DecisionContinue);
}

// Nests 100000 elements inside the container. Finding its end must work by counting depth, since
// one call per level could exhaust the stack.
TEST(GoDocTest, DeepNestingDoesNotRecurse) {
  std::string page = "<div class=Documentation-content>";
  for (int i = 0; i < 100000; ++i) page += "<div>";
  for (int i = 0; i < 100000; ++i) page += "</div>";
  page += "</div><footer>f</footer>";
  const std::string got = Extract(page);
  EXPECT_EQ(got.size(), page.size() - std::string_view("<footer>f</footer>").size() + 2);  // quotes added
}

}  // namespace
}  // namespace vesko::server::extractor::godoc
