/*
 * Checks the GitHub extractor from URL matching through extraction to preview, using saved pages
 * for the full cases and short inline HTML for the edge cases. Most tests build a document with
 * GitHubDoc, call the extractor directly and compare exact text, metadata and decision. Helpers
 * such as urlParts, getRepo and findRichText are also tested on their own. The expected strings
 * fix separators and blank lines, so a change in the output format has to be made here too.
 */
#include "server/extractor/extractors/github/github.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/html/dom.h"
#include "platform/sanitizer/sanitizer.h"

namespace vesko::server::extractor::github {
namespace {

using nlohmann::json;

// A file that is missing or empty fails the test by name through EXPECT, and the test then runs on
// with an empty page. The path starts at VESKO_SOURCE_DIR, which the build must define.
std::string ReadGitHubFixture(std::string_view name) {
  std::ifstream in(std::string(VESKO_SOURCE_DIR) + "/src/server/extractor/extractors/github/testdata/" +
                   std::string(name));
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << name;
  return ss.str();
}

// The HTML may be left out, since Match reads nothing but the URL.
document::Document GitHubDoc(std::string_view url, std::string html = {}) {
  document::Document doc;
  doc.URL = std::string(url);
  doc.HTML = std::move(html);
  return doc;
}

// The README as parseRepoPage returns it, before sanitizing, so the script is still there. The
// link with "//" and the one in single quotes stand as they are, because the rewrite takes only
// double-quoted paths with a single leading slash.
constexpr std::string_view kReadme =
    "<article class=\"markdown-body\"><h1>Repo</h1><p>Read <a "
    "href=\"https://github.com/owner/repo/blob/main/docs.md\">the docs</a>.</p><img "
    "src=\"https://github.com/owner/repo/raw/main/logo.png\" alt=\"logo\"><a "
    "href=\"//cdn.example.net/badge\">badge</a><a href='/single'>single</a><script>alert(1)</script></article>";

TEST(GitHubTest, Describes) {
  GitHubExtractor e;
  EXPECT_EQ(e.Name(), "GitHub");
  EXPECT_EQ(e.Description(),
            "Extracts repository, issue, issue list, and pull request content from GitHub project pages.");
  EXPECT_EQ(e.Capabilities(), (sdk::Capabilities{.Enrich = false, .Extract = true, .Preview = true}));
  EXPECT_TRUE(e.GetConfig()->enable);
  auto cfg = std::make_shared<config::Extractor>();
  // The extractor has no options of its own, so any key must be refused by name.
  cfg->options["token"] = config::Value("x");
  EXPECT_EQ(e.SetConfig(cfg).error().text(), "unknown option \"token\"");
}

TEST(GitHubTest, Match) {
  // The cases come close to the edges of the patterns. An issue page takes a query and a fragment,
  // but the issue list takes neither. A pull request takes a fragment only if it has at least one
  // character, and never a query. Reserved owners are refused in any letter case, while scheme and
  // host must match exactly. An underscore is allowed in the repository but not in the owner.
  const struct {
    const char* url;
    bool want;
  } cases[] = {
      {"https://github.com/owner/repo", true},
      {"https://github.com/owner/repo/", true},
      {"https://github.com/owner/repo?tab=readme-ov-file", true},
      {"https://github.com/owner/repo#readme", true},
      {"https://github.com/owner/my.repo_x-1", true},
      {"https://github.com/owner/repo/issues", true},
      {"https://github.com/owner/repo/issues/", true},
      {"https://github.com/owner/repo/issues/12", true},
      {"https://github.com/owner/repo/issues/12?q=1#issuecomment-3", true},
      {"https://github.com/owner/repo/pull/7", true},
      {"https://github.com/owner/repo/pull/7#discussion", true},
      {"https://github.com/owner/repo/pull/7/", true},
      {"https://github.com/Settings/profile", false},
      {"https://github.com/settings/repo", false},
      {"https://github.com/ORGS/repo", false},
      {"https://github.com/topics/cli", false},
      {"https://github.com/owner/repo/issues?q=is%3Aopen", false},
      {"https://github.com/owner/repo/pull/7/files", false},
      {"https://github.com/owner/repo/pull/7?w=1", false},
      {"https://github.com/owner/repo/pull/7#", false},
      {"https://github.com/owner/repo/tree/main", false},
      {"https://github.com/owner", false},
      {"https://github.com/", false},
      {"http://github.com/owner/repo", false},
      {"https://www.github.com/owner/repo", false},
      {"https://GitHub.com/owner/repo", false},
      {"https://github.com/own_er/repo", false},
      {"https://example.org/owner/repo", false},
  };
  GitHubExtractor e;
  for (const auto& c : cases) EXPECT_EQ(e.Match(GitHubDoc(c.url)), c.want) << c.url;
}

TEST(GitHubTest, URLPartsAndRepo) {
  // The slash in the query "x=a/b" must not add a segment, and whichever of "?" and "#" comes
  // first ends the path. For "//" one slash goes with the origin and the other as the trailing
  // slash, which leaves one empty segment.
  const struct {
    const char* url;
    std::vector<std::string> parts;
  } cases[] = {
      {"https://github.com/owner/repo/", {"owner", "repo"}},
      {"https://github.com/owner/repo?x=a/b#c", {"owner", "repo"}},
      {"https://github.com/owner#x?y", {"owner"}},
      {"https://github.com/", {""}},
      {"https://github.com//", {""}},
      {"https://example.org/a", {"https:", "", "example.org", "a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(urlParts(c.url), c.parts) << c.url;
  // Path segments after the repository are ignored, and a dot in its name is kept.
  EXPECT_EQ(getRepo("https://github.com/owner/repo.js/pull/1").value(), "owner/repo.js");
  auto bad = getRepo("https://gitlab.com/owner/repo");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "https://gitlab.com/owner/repo is not a valid github url");
}

TEST(GitHubTest, ExtractsTheRepository) {
  GitHubExtractor e;
  document::Document doc = GitHubDoc("https://github.com/owner/repo", ReadGitHubFixture("repo.html"));
  // Metadata set before the extraction has to survive it, as the expected object below shows.
  doc.AddMetadata("kept", "yes");
  ASSERT_TRUE(e.Match(doc));
  const auto r = e.Extract(doc);
  ASSERT_EQ(r.Decision(), sdk::DecisionDone);
  EXPECT_FALSE(r.Err());
  EXPECT_EQ(doc.Title, "GitHub - owner/repo: A fast & small tool");
  // The README part is bare text content: neighbouring elements run together without spaces, and
  // the script's text is included. Only the preview passes through the sanitizer.
  EXPECT_EQ(doc.Text,
            "description: A fast & small tool\n"
            "\n"
            "topics: cli, search\n"
            "languages: Go, C<>\n"
            "stars: 1,234\n"
            "\n"
            "RepoRead the docs.badgesinglealert(1)");
  // The star count goes into the text but not into the metadata.
  const json want = {
      {"kept", "yes"},
      {"type", "Repository"},
      {"repo", "owner/repo"},
      {"description", "A fast & small tool"},
      {"topics", "cli, search"},
      {"languages", "Go, C<>"},
  };
  EXPECT_EQ(json(*doc.Metadata), want);

  // The README's markup does not appear in the extracted document, so the rewritten links are
  // checked through parseRepoPage directly.
  auto page = platform::html::Document::Parse(ReadGitHubFixture("repo.html"));
  ASSERT_TRUE(page);
  auto info = parseRepoPage(*page);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->readmeHTML, kReadme);
}

TEST(GitHubTest, PreviewsTheRepository) {
  GitHubExtractor e;
  const auto r = e.Preview(GitHubDoc("https://github.com/owner/repo/", ReadGitHubFixture("repo.html")));
  ASSERT_EQ(r.Decision(), sdk::DecisionDone);
  EXPECT_EQ(r.Response().Template, "");
  EXPECT_EQ(r.Response().Content,
            "<div class=\"gh-meta\"><p class=\"gh-description\">A fast &amp; small tool</p>"
            "<p class=\"gh-stats\">&#9733; 1,234 stars &nbsp;&middot;&nbsp; Go / C&lt;&gt;</p>"
            "<p class=\"gh-topics\"><code>cli</code> <code>search</code> </p></div><hr>" +
                platform::sanitizer::SanitizeHTML(kReadme));
  // The expected content above is itself built with SanitizeHTML and would match whatever that
  // lets through. This line checks on its own that the script's text is gone.
  EXPECT_EQ(r.Response().Content.find("alert"), std::string::npos);
}

TEST(GitHubTest, RepositoryVariants) {
  GitHubExtractor e;
  // Only the description: one text line, one paragraph in the preview.
  const std::string bare = "<title> T </title><p class=f4> Just this </p>";
  document::Document doc = GitHubDoc("https://github.com/o/r", bare);
  ASSERT_EQ(e.Extract(doc).Decision(), sdk::DecisionDone);
  // The spaces around the title and the description in the sample are trimmed.
  EXPECT_EQ(doc.Title, "T");
  EXPECT_EQ(doc.Text, "description: Just this");
  const auto p = e.Preview(GitHubDoc("https://github.com/o/r", bare));
  EXPECT_EQ(p.Response().Content, "<div class=\"gh-meta\"><p class=\"gh-description\">Just this</p></div>");

  // Stars alone; languages alone.
  EXPECT_EQ(e.Preview(GitHubDoc("https://github.com/o/r",
                                bare + "<a aria-label=\"1 user starred this repository\"></a>"))
                .Response()
                .Content,
            "<div class=\"gh-meta\"><p class=\"gh-description\">Just this</p><p class=\"gh-stats\">&#9733; 1 "
            "stars</p></div>");
  // With languages alone, neither the star sign nor the separating dot may appear.
  EXPECT_EQ(e.Preview(GitHubDoc("https://github.com/o/r",
                                bare + "<span class=\"color-fg-default text-bold mr-1\">Rust</span>"))
                .Response()
                .Content,
            "<div class=\"gh-meta\"><p class=\"gh-description\">Just this</p><p class=\"gh-stats\">Rust</p></div>");

  // No description: the page is passed on without an error.
  document::Document none = GitHubDoc("https://github.com/o/r", "<title>T</title><p class=f4>  </p>");
  // The description here is only whitespace, which counts as none.
  const auto r = e.Extract(none);
  EXPECT_EQ(r.Decision(), sdk::DecisionContinue);
  EXPECT_FALSE(r.Err());
  // Unset metadata and an empty title show that the repository reader wrote nothing before it gave
  // up.
  EXPECT_FALSE(none.Metadata);
  EXPECT_TRUE(none.Title.empty());
  const auto pr = e.Preview(none);
  EXPECT_EQ(pr.Decision(), sdk::DecisionContinue);
  EXPECT_FALSE(pr.Err());
}

TEST(GitHubTest, ExtractsTheIssueList) {
  GitHubExtractor e;
  document::Document doc = GitHubDoc("https://github.com/owner/repo/issues", ReadGitHubFixture("issues.html"));
  const auto r = e.Extract(doc);
  ASSERT_EQ(r.Decision(), sdk::DecisionDone);
  EXPECT_EQ(doc.Title, "Issues · owner/repo");
  // The gap between the two commas is a list item without text, which keeps its place. Pinned
  // issues have a line of their own.
  EXPECT_EQ(doc.Text, "pinned issues: Pinned one\nregular issues: Crash on start #12, , Docs typo");
  EXPECT_EQ(json(*doc.Metadata), (json{{"type", "Issues"}, {"repo", "owner/repo"}}));
  const auto p = e.Preview(doc);
  EXPECT_EQ(p.Decision(), sdk::DecisionContinue);
  EXPECT_FALSE(p.Err());
  // A page that is passed on carries a default response, with neither content nor template.
  EXPECT_EQ(p.Response(), sdk::PreviewResponse{});

  // A title without list items is enough; nothing at all is not.
  document::Document titled = GitHubDoc("https://github.com/owner/repo/issues/", "<title>Issues</title>");
  // The trailing slash in this URL still names the issue list.
  ASSERT_EQ(e.Extract(titled).Decision(), sdk::DecisionDone);
  EXPECT_EQ(titled.Text, "");
  document::Document empty = GitHubDoc("https://github.com/owner/repo/issues", "<p>nothing</p>");
  const auto er = e.Extract(empty);
  EXPECT_EQ(er.Decision(), sdk::DecisionContinue);
  // Unlike a repository page without a description, an issue list without any content reports an
  // error along with the decision to continue.
  ASSERT_TRUE(er.Err());
  EXPECT_EQ(er.Err()->text(), "no content found");
}

TEST(GitHubTest, ExtractsThePullRequest) {
  GitHubExtractor e;
  document::Document doc = GitHubDoc("https://github.com/owner/repo/pull/7", ReadGitHubFixture("pull.html"));
  const auto r = e.Extract(doc);
  ASSERT_EQ(r.Decision(), sdk::DecisionDone);
  EXPECT_EQ(doc.Title, "Fix the parser by someone · Pull Request #7 · owner/repo");
  // The final comma comes from a second comment with empty text: the join gives "Looks good to me,
  // ", and trimming the whole text removes the space.
  EXPECT_EQ(doc.Text, "title: Fix the parser\n\ncomments: Looks good to me,");
  // The title stands in the metadata as well as in the text, while date and state are found in the
  // metadata alone.
  const json want = {{"type", "PullRequest"},
                     {"repo", "owner/repo"},
                     {"title", "Fix the parser"},
                     {"date", "2024-03-04T05:06:07Z"},
                     {"state", "Open"}};
  EXPECT_EQ(json(*doc.Metadata), want);
  const auto p = e.Preview(doc);
  EXPECT_EQ(p.Decision(), sdk::DecisionContinue);
  EXPECT_FALSE(p.Err());

  document::Document empty = GitHubDoc("https://github.com/owner/repo/pull/7", "<p></p>");
  // With neither title nor text, the reader gives the same error as the issue list does.
  EXPECT_EQ(e.Extract(empty).Err()->text(), "no content found");
}

TEST(GitHubTest, IssuePagesAndUnknownPagesPassOn) {
  GitHubExtractor e;
  // The page has a title but no other content, and the issue reader passes it on without an error.
  document::Document issue = GitHubDoc("https://github.com/owner/repo/issues/12", "<title>Issue</title>");
  const auto r = e.Extract(issue);
  EXPECT_EQ(r.Decision(), sdk::DecisionContinue);
  EXPECT_FALSE(r.Err());
  EXPECT_EQ(e.Preview(issue).Decision(), sdk::DecisionContinue);

  // Extract and Preview are called here without Match, so they must cope with a URL of no known
  // kind by themselves. Each names the URL in its own message.
  document::Document other = GitHubDoc("https://github.com/owner/repo/tree/main", "<title>x</title>");
  const auto ro = e.Extract(other);
  EXPECT_EQ(ro.Decision(), sdk::DecisionContinue);
  EXPECT_EQ(ro.Err()->text(), "no extractor matched for https://github.com/owner/repo/tree/main");
  const auto po = e.Preview(other);
  EXPECT_EQ(po.Decision(), sdk::DecisionContinue);
  EXPECT_EQ(po.Err()->text(), "no previewer matched for https://github.com/owner/repo/tree/main");
  // No reader ran, so no metadata was created.
  EXPECT_FALSE(other.Metadata);
}

TEST(GitHubTest, RichTextInDocumentOrder) {
  // The first case has "b" before "a" and would give "second" if the parser sorted its keys, so it
  // depends on ordered_json. The others cover entries of the wrong type, an empty text followed by
  // a nested list, a list that is really an object, a start inside an array and a bare string as
  // the root.
  const struct {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"b":{"overviewFiles":[{"richText":"first"}]},"a":{"overviewFiles":[{"richText":"second"}]}})", "first"},
      {R"({"overviewFiles":[{"richText":""},"x",{"richText":5},{"richText":"ok"}]})", "ok"},
      {R"({"overviewFiles":[{"richText":""}],"z":[{"overviewFiles":[{"richText":"nested"}]}]})", "nested"},
      {R"({"overviewFiles":{"richText":"not a list"}})", ""},
      {R"([1,{"x":{"overviewFiles":[{"richText":"in array"}]}}])", "in array"},
      {R"("overviewFiles")", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(findRichText(nlohmann::ordered_json::parse(c.json)), c.want) << c.json;
  }
}

// Guards the explicit stack in findRichText. Each of the 100,000 rounds opens an array and an
// object, so the text lies about 200,000 levels down, and a search that called itself for each
// level would need as many stack frames.
TEST(GitHubTest, DeepNesting) {
  // The outer list is empty, so the search has to go on into "x" instead of stopping at the first
  // "overviewFiles".
  std::string deep = "{\"overviewFiles\":[],\"x\":";
  for (int i = 0; i < 100000; ++i) deep += "[{\"a\":";
  deep += "{\"overviewFiles\":[{\"richText\":\"<p>deep</p>\"}]}";
  for (int i = 0; i < 100000; ++i) deep += "}]";
  deep += "}";
  EXPECT_EQ(findRichText(nlohmann::ordered_json::parse(deep)), "<p>deep</p>");

  std::string page = "<p class=f4>d</p><script type=\"application/json\">" + deep + "</script>";
  // The same depth test for the HTML side: the language label sits inside 100,000 open elements,
  // so parsing, selecting and reading text must all cope with such a tree.
  for (int i = 0; i < 100000; ++i) page += "<div>";
  page += "<span class=\"color-fg-default text-bold mr-1\">Go</span>";
  GitHubExtractor e;
  document::Document doc = GitHubDoc("https://github.com/o/r", page);
  ASSERT_EQ(e.Extract(doc).Decision(), sdk::DecisionDone);
  // Both deep values arrive: "Go" from the nested elements and "deep" from the nested JSON, with
  // the tags of its markup removed.
  EXPECT_EQ(doc.Text, "description: d\n\nlanguages: Go\n\ndeep");
}

}  // namespace
}  // namespace vesko::server::extractor::github
