/*
 * Tests the issue code at two levels: through GitHubExtractor's Match, Extract and Preview, and by
 * calling the URL pattern, parseIssue and the link and body helpers directly. The two full-page
 * tests share one HTML fixture read from the source tree; the others use short inline pages that
 * isolate one case each. Expected body HTML is in places passed through the sanitiser itself, so
 * those checks do not depend on how it writes its output.
 */
#include "server/extractor/extractors/github/issue.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "platform/html/dom.h"
#include "platform/html/selector.h"
#include "server/extractor/extractors/github/github.h"
#include "platform/sanitizer/sanitizer.h"

namespace vesko::server::extractor::github {
namespace {

using nlohmann::json;

// Without query, fragment or trailing slash this equals the canonical URL that parseIssue builds,
// so it also serves as the base for the link and body tests.
constexpr std::string_view kIssueURL = "https://github.com/owner/repo/issues/12";

std::string ReadIssueFixture() {
  std::ifstream in(std::string(VESKO_SOURCE_DIR) + "/src/server/extractor/extractors/github/testdata/issue.html");
  std::stringstream ss;
  ss << in.rdbuf();
  // A missing file leaves the stream empty and is reported here rather than as puzzling mismatches
  // later. It has to be an EXPECT, since gtest's ASSERT macros cannot be used in a function that
  // returns a value.
  EXPECT_FALSE(ss.str().empty());
  return ss.str();
}

// Sets only URL and HTML. Metadata starts unset, which the tests for passed-on pages rely on.
document::Document IssueDoc(std::string_view url, std::string html) {
  document::Document doc;
  doc.URL = std::string(url);
  doc.HTML = std::move(html);
  return doc;
}

// The owner may contain a hyphen but no underscore, whereas the repository may contain dots and
// underscores. The number must be all digits, and nothing but one slash, a query and a fragment
// may follow it, so "/files" and "12a" fail. A line break within the fragment fails as well.
TEST(GitHubIssueTest, IssuePagePattern) {
  const struct {
    const char* url;
    bool want;
  } cases[] = {
      {"https://github.com/owner/repo/issues/12", true},
      {"https://github.com/owner/repo/issues/12/?q#c", true},
      {"https://github.com/own-er/re.po_x/issues/12?q=a/b#frag/x", true},
      {"https://github.com/owner/repo/issues/12/files", false},
      {"https://github.com/owner/repo/issues/12a", false},
      {"https://github.com/owner/repo/issues/", false},
      {"http://github.com/owner/repo/issues/12", false},
      {"https://github.com/own_er/repo/issues/12", false},
      {"https://github.com/owner/repo/issues/12?q#c\nx", false},
  };
  GitHubExtractor e;
  for (const auto& c : cases) {
    EXPECT_EQ(RE2::FullMatch(c.url, issuePagePattern()), c.want) << c.url;
  }
  // The HTML is empty here, so this match rests on the URL alone.
  EXPECT_TRUE(e.Match(IssueDoc("https://github.com/owner/repo/issues/12/?q#c", "")));
}

TEST(GitHubIssueTest, ExtractsAnIssue) {
  GitHubExtractor e;
  // The query and fragment must not keep the page from being recognised as issue 12.
  document::Document doc = IssueDoc("https://github.com/owner/repo/issues/12/?tab=x#issuecomment-1", ReadIssueFixture());
  const sdk::ExtractResult r = e.Extract(doc);
  EXPECT_EQ(r.Decision(), sdk::DecisionDone);
  EXPECT_FALSE(r.Err());
  EXPECT_EQ(doc.Title, "Crash on start · Issue #12 · owner/repo");
  ASSERT_TRUE(doc.Metadata);
  // nlohmann's json keeps object keys sorted, so this compares names and values regardless of the
  // order in which they were added.
  EXPECT_EQ(json(*doc.Metadata), (json{{"type", "Issue"},
                                       {"repo", "owner/repo"},
                                       {"title", "Crash on start"},
                                       {"date", "2024-03-01T09:00:00Z"},
                                       {"author", "alice"},
                                       {"state", "Open"}}));
  // The bytes E2 98 91 and E2 98 90 are UTF-8 for U+2611 and U+2610, the marks for ticked and open
  // tasks. The blank line before "Quoted render" lies within the first comment; the ", " after it
  // starts the second.
  EXPECT_EQ(doc.Text,
            "title: Crash on start\n\nbody: It crashes. See x.go\n\n\xE2\x98\x91 done\n\xE2\x98\x91 also done\n"
            "\xE2\x98\x90 open\n\ncomments: Same here.\n\nQuoted render, Fixed in main.");
}

TEST(GitHubIssueTest, PreviewsAnIssue) {
  GitHubExtractor e;
  const sdk::PreviewResult p = e.Preview(IssueDoc(kIssueURL, ReadIssueFixture()));
  ASSERT_EQ(p.Decision(), sdk::DecisionDone);
  EXPECT_EQ(p.Response().Template, "issue");
  const json got = json::parse(p.Response().Content);
  EXPECT_EQ(got["title"], "Crash on start");
  EXPECT_EQ(got["number"], "12");
  EXPECT_EQ(got["repository"], "owner/repo");
  // The address comes from the captured owner, repository and number, not from a link in the page.
  EXPECT_EQ(got["url"], "https://github.com/owner/repo/issues/12");
  EXPECT_EQ(got["state"], "Open");
  EXPECT_EQ(got["labels"], (json{"bug", "help wanted"}));

  const json& body = got["body"];
  EXPECT_EQ(body["author"], "alice");
  EXPECT_EQ(body["authorURL"], "https://github.com/alice");
  EXPECT_EQ(body["createdAt"], "2024-03-01T09:00:00Z");
  EXPECT_EQ(body["url"], "https://github.com/owner/repo/issues/12#issue-12");
  const std::string body_html = body["bodyHTML"];
  EXPECT_NE(body_html.find("href=\"https://github.com/owner/repo/blob/main/x.go\""), std::string::npos) << body_html;
  EXPECT_NE(body_html.find("src=\"https://github.com/owner/repo/issues/shot.png\""), std::string::npos) << body_html;
  EXPECT_EQ(body_html.find("srcset"), std::string::npos) << body_html;
  EXPECT_EQ(body_html.find("script"), std::string::npos) << body_html;
  EXPECT_EQ(body_html.find("Copy"), std::string::npos) << body_html;
  EXPECT_EQ(body_html.find("<input"), std::string::npos) << body_html;
  // Two spaces are expected: one ends the replacement for the checkbox, the other begins the text
  // that followed it. The plain text of the same body shows one, because whitespace is collapsed
  // there.
  EXPECT_NE(body_html.find("<span title=\"Completed task\">\xE2\x98\x91</span>  done"), std::string::npos) << body_html;
  EXPECT_NE(body_html.find("<span title=\"Completed task\">\xE2\x98\x91</span>  also done"), std::string::npos);
  EXPECT_NE(body_html.find("<span title=\"Incomplete task\">\xE2\x98\x90</span>  open"), std::string::npos);

  // Fatal, because the lines below index both entries. The count also shows that the quoted render
  // inside the first comment did not become a third.
  ASSERT_EQ(got["comments"].size(), 2u);
  const json& bob = got["comments"][0];
  EXPECT_EQ(bob["author"], "bob");
  EXPECT_EQ(bob["authorURL"], "https://github.com/bob");
  EXPECT_EQ(bob["createdAt"], "2024-03-02T10:00:00Z");
  EXPECT_EQ(bob["url"], "https://github.com/owner/repo/issues/12#issuecomment-1");
  EXPECT_NE(bob["bodyHTML"].get<std::string>().find("Quoted render"), std::string::npos);
  const json& carol = got["comments"][1];
  EXPECT_EQ(carol["author"], "carol");
  // An author without a usable link yields an empty AuthorURL, and the JSON then has no such
  // member at all.
  EXPECT_FALSE(carol.contains("authorURL")) << carol;
  // Visible wording stands in when the time element offers no datetime value.
  EXPECT_EQ(carol["createdAt"], "yesterday");
  // An address without "#issuecomment-" can still arrive through parseIssueComment's fallback, the
  // anchor around the time element.
  EXPECT_EQ(carol["url"], "https://github.com/owner/repo/issues/12?x=1");
  EXPECT_EQ(carol["bodyHTML"], platform::sanitizer::SanitizeHTML("<p>Fixed in <code>main</code>.</p>"));

  // Members keep the order of the records.
  const std::string& content = p.Response().Content;
  // Compares the raw string, since parsing into json would sort the keys and hide their order.
  EXPECT_TRUE(content.starts_with("{\"title\":\"Crash on start\",\"number\":\"12\",\"repository\":\"owner/repo\","
                                  "\"url\":\"https://github.com/owner/repo/issues/12\",\"state\":\"Open\",\"labels\":"
                                  "[\"bug\",\"help wanted\"],\"body\":{\"author\":\"alice\",\"authorURL\":"))
      << content;
  EXPECT_NE(content.find("{\"author\":\"bob\",\"authorURL\":\"https://github.com/bob\",\"createdAt\":"
                         "\"2024-03-02T10:00:00Z\",\"url\":\"https://github.com/owner/repo/issues/12#issuecomment-1\","
                         "\"bodyHTML\":"),
            std::string::npos)
      << content;
}

TEST(GitHubIssueTest, IssueWithoutCommentsOrLabels) {
  // The viewer holds no markdown element, so the whole viewer becomes the body. There is no
  // issue-body element either, so the header is null.
  const std::string html =
      "<title> </title><h1 data-testid=\"issue-title\">T</h1><div id=\"issue-body-viewer\"><p>Plain body</p></div>";
  GitHubExtractor e;
  const sdk::PreviewResult p = e.Preview(IssueDoc("https://github.com/o/r/issues/3", html));
  ASSERT_EQ(p.Decision(), sdk::DecisionDone);
  EXPECT_EQ(p.Response().Template, "issue");
  const std::string& content = p.Response().Content;
  // An empty comment list is still written as an array, while an empty label list is left out.
  EXPECT_NE(content.find("\"comments\":[]"), std::string::npos) << content;
  EXPECT_EQ(content.find("\"labels\""), std::string::npos) << content;
  // With a null header, author, date and link are empty, and only bodyHTML remains.
  EXPECT_EQ(json::parse(content)["body"], (json{{"bodyHTML", "<p>Plain body</p>"}}));

  document::Document doc = IssueDoc("https://github.com/o/r/issues/3", html);
  EXPECT_EQ(e.Extract(doc).Decision(), sdk::DecisionDone);
  EXPECT_EQ(doc.Title, "T");  // the empty page title gives way to the issue's
  EXPECT_EQ(doc.Text, "title: T\n\nbody: Plain body");
}

TEST(GitHubIssueTest, TextOfAnIssueWithAnEmptyBody) {
  // Here the viewer is found by its test id instead of its id. Being empty, it adds no "body:"
  // section, and the blank comment between "a" and "b" leaves no stray separator.
  const std::string html =
      "<h1 data-testid=\"issue-title\">T</h1><div data-testid=\"issue-body-viewer\"></div>"
      "<div data-testid=\"issue-viewer-comments-container\"><div class=\"markdown-body\"><p>a</p></div>"
      "<div class=\"markdown-body\"> </div><div class=\"markdown-body\"><p>b</p></div></div>";
  GitHubExtractor e;
  document::Document doc = IssueDoc("https://github.com/o/r/issues/4", html);
  EXPECT_EQ(e.Extract(doc).Decision(), sdk::DecisionDone);
  EXPECT_EQ(doc.Text, "title: T\n\ncomments: a, b");
  // Date, author and state are absent rather than present with empty values.
  EXPECT_EQ(json(*doc.Metadata), (json{{"type", "Issue"}, {"repo", "o/r"}, {"title", "T"}}));
}

// Both URLs are valid issue addresses, so it is the content that decides: a title of only
// whitespace without a viewer counts the same as no title. Passing on means DecisionContinue with
// no error, and the document's metadata must remain unset.
TEST(GitHubIssueTest, PagesThatAreNoIssuePassOn) {
  GitHubExtractor e;
  const struct {
    const char* url;
    const char* html;
  } cases[] = {
      {"https://github.com/owner/repo/issues/12", "<title>Issue</title><h1 data-testid=\"issue-title\"> </h1>"},
      {"https://github.com/owner/repo/issues/12/", "<html><body><p>Sign in</p></body></html>"},
  };
  for (const auto& c : cases) {
    document::Document doc = IssueDoc(c.url, c.html);
    const sdk::ExtractResult r = e.Extract(doc);
    EXPECT_EQ(r.Decision(), sdk::DecisionContinue) << c.html;
    EXPECT_FALSE(r.Err());
    EXPECT_FALSE(doc.Metadata);
    const sdk::PreviewResult p = e.Preview(doc);
    EXPECT_EQ(p.Decision(), sdk::DecisionContinue);
    EXPECT_FALSE(p.Err());
  }
  // One page under two URLs: the title alone is enough for an issue, but not when the address
  // continues with "/files".
  auto page = platform::html::Document::Parse("<h1 data-testid=\"issue-title\">T</h1>");
  ASSERT_TRUE(page);
  EXPECT_FALSE(parseIssue(*page, "https://github.com/owner/repo/issues/12/files"));
  EXPECT_TRUE(parseIssue(*page, "https://github.com/owner/repo/issues/12"));
}

TEST(GitHubIssueTest, Links) {
  // The parsed view refers to the characters of kIssueURL, a constant that outlives the test.
  auto base = boost::urls::parse_uri_reference(kIssueURL);
  const boost::urls::url_view issue = *base;
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/bob", "https://github.com/bob"},
      {" #issuecomment-2 ", "https://github.com/owner/repo/issues/12#issuecomment-2"},
      {"https://example.com/x", "https://example.com/x"},
      {"https://u:p@example.com/x", ""},
      {"https://u@example.com/x", ""},
      {"javascript:alert(1)", ""},
      {"mailto:a@b.c", ""},
      {"http:///nohost", ""},
      {"", ""},
      {"%zz", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(issueLink(c.in, issue), c.want) << c.in;
}

TEST(GitHubIssueTest, BodyLeavesThePageUnchanged) {
  // One page covers several steps: a ticked box, an address padded with spaces, a srcset, an
  // address that does not parse, and a form that must vanish with its input.
  auto page = platform::html::Document::Parse(
      "<div id=\"b\"><input type=\"checkbox\" checked><img src=\" x.png \" srcset=\"y.png 2x\"><a href=\"%zz\">z</a>"
      "<form><input name=q></form></div>");
  ASSERT_TRUE(page);
  const std::string before = page->HTML();
  auto base = boost::urls::parse_uri_reference(kIssueURL);
  const auto sel = platform::html::Selector::Parse("#b").value();
  const std::string got = issueBodyHTML(page->Find(sel), *base);
  EXPECT_EQ(page->HTML(), before);
  // "x.png" replaces the last path segment of the base, "12", and so ends up under "/issues/". The
  // link with the malformed address keeps its text but loses its href.
  EXPECT_EQ(got, platform::sanitizer::SanitizeHTML("<span title=\"Completed task\">\xE2\x98\x91</span> "
                                         "<img src=\"https://github.com/owner/repo/issues/x.png\"><a>z</a>"));
  EXPECT_EQ(issueBodyHTML(nullptr, *base), "");
  // Paragraphs are set apart by a blank line, whereas the inline b element causes no break.
  EXPECT_EQ(issuePlainText("<p>one</p><p>two <b>x</b></p>"), "one\n\ntwo x");
  EXPECT_EQ(issuePlainText(""), "");
}

}  // namespace
}  // namespace vesko::server::extractor::github
