// The Twitter, Mastodon, Notion and GitHub issue extractors in the default
// chain: a page goes through document processing with the package's
// extraction chain (as the indexer runs it) and is previewed through the
// process-wide registry.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "server/document/language.h"
#include "server/extractor/registry.h"

namespace vesko::server::extractor {
namespace {

// Reads a stored page, with `path` relative to the extractors directory. An unreadable file gives
// an empty string and a failed, non-fatal check that names the path.
std::string ReadSocialFixture(std::string_view path) {
  std::ifstream in(std::string(VESKO_SOURCE_DIR) + "/src/server/extractor/extractors/" + std::string(path));
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << path;
  return ss.str();
}

// Runs a page through processing and hands a failure back as the result's error instead of failing
// the test. The Notion test needs this, as it expects the chain to stop.
Result<document::Document> SocialProcessed(std::string url, std::string html) {
  document::Document d;
  d.URL = std::move(url);
  d.HTML = std::move(html);
  // Set to a value other than zero, so that a test can see whether documents split off from the
  // page carry the same user.
  d.UserID = 3;
  auto detector = document::NewLanguageDetectorFor({}, true);
  const document::ExtractFn extract = ExtractContext;
  // Leaves the function with the error, and the half processed document is dropped.
  VESKO_RETURN_IF_ERROR(d.ProcessContext(CancelToken(), detector.get(), extract));
  return d;
}

// A timeline is itself skipped by the index and gives one document for each of its two tweets. The
// first is then processed again, as a document of its own.
TEST(SocialChainTest, TwitterTimelineBecomesTweets) {
  auto d = SocialProcessed("https://x.com/home", ReadSocialFixture("twitter/testdata/timeline.html"));
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_TRUE(d->SkipIndexing);
  ASSERT_EQ(d->ExtraDocuments.size(), 2u);
  document::Document tweet = d->ExtraDocuments[0];
  EXPECT_EQ(tweet.URL, "https://x.com/ann_1/status/100");
  EXPECT_EQ(tweet.UserID, 3u);

  // A tweet processed in its turn keeps what the page gave it.
  const std::string text = tweet.Text;
  // The second pass gets the tweet's markup wrapped in a full page, so the HTML differs from what
  // the timeline produced. Text must come out the same all the same.
  tweet.HTML = "<html><body>" + tweet.HTML + "</body></html>";
  auto detector = document::NewLanguageDetectorFor({}, true);
  const document::ExtractFn extract = ExtractContext;
  ASSERT_TRUE(tweet.ProcessContext(CancelToken(), detector.get(), extract));
  EXPECT_EQ(tweet.Text, text);
  EXPECT_EQ(tweet.Title, "Twitter tweet: Ann (@ann_1)");
  EXPECT_FALSE(tweet.SkipIndexing);
  auto p = PreviewContext(CancelToken(), tweet, "");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(p->Content.starts_with("<h2>Twitter tweet: Ann (@ann_1)</h2>")) << p->Content;
}

// Two pages from social sites that hold an article but no posts. Each has to be indexed by its
// article text and not be skipped.
TEST(SocialChainTest, PagesWithoutPostsAreIndexedByTheFallbacks) {
  const std::string article =
      "<html><head><title>About</title></head><body><article><h1>About</h1><p>This server is run by a small "
      "group of volunteers who keep it going with donations, and everyone is welcome to join it.</p>"
      "</article></body></html>";
  auto twitter = SocialProcessed("https://x.com/tos", article);
  ASSERT_TRUE(twitter) << twitter.error().text();
  EXPECT_FALSE(twitter->SkipIndexing);
  EXPECT_NE(twitter->Text.find("small group of volunteers"), std::string::npos) << twitter->Text;

  std::string marked = article;
  // The host name gives no hint of Mastodon. The script placed before the end of the head does, so
  // the page looks like such a server yet has no posts.
  marked.insert(marked.find("</head>"), "<script>{\"repository\":\"mastodon/mastodon\"}</script>");
  auto mastodon = SocialProcessed("https://social.example/about", marked);
  ASSERT_TRUE(mastodon) << mastodon.error().text();
  EXPECT_FALSE(mastodon->SkipIndexing);
  EXPECT_TRUE(mastodon->ExtraDocuments.empty());
  EXPECT_NE(mastodon->Text.find("small group of volunteers"), std::string::npos) << mastodon->Text;
}

// The same address is tried twice: with an empty application shell, which must end in an error and
// not in an empty document, and with rendered blocks.
TEST(SocialChainTest, NotionWithoutRenderedContentStopsTheChain) {
  auto d = SocialProcessed("https://team.notion.site/Page-1", "<html><body><div id=\"notion-app\"></div></body></html>");
  ASSERT_FALSE(d);
  // The message has three parts joined by colons: the extractor, the kind of error and the reason.
  EXPECT_EQ(d.error().text(), "extractor Notion: extractor aborted: notion page content not rendered");

  auto rendered = SocialProcessed(
      "https://team.notion.site/Page-1",
      "<html><body><div class=\"notion-page-content\"><div class=\"notion-header-block\">Plans</div>"
      "<div class=\"notion-text-block\">We ship in May.</div></div></body></html>");
  ASSERT_TRUE(rendered) << rendered.error().text();
  // The page has no title element, and the header block "Plans" is not used in its place.
  EXPECT_EQ(rendered->Title, "");
  // Two empty lines stand between the heading and the text. The comparison is exact, so shrinking
  // them to one would fail here.
  EXPECT_EQ(rendered->Text, "Plans\n\n\nWe ship in May.");
}

TEST(SocialChainTest, GitHubIssue) {
  auto d = SocialProcessed("https://github.com/owner/repo/issues/12", ReadSocialFixture("github/testdata/issue.html"));
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_TRUE(d->Metadata);
  EXPECT_EQ(d->Metadata->at("type"), "Issue");
  EXPECT_TRUE(d->Text.starts_with("title: Crash on start\n\nbody: It crashes.")) << d->Text;
  auto p = PreviewContext(CancelToken(), *d, "");
  ASSERT_TRUE(p) << p.error().text();
  // This preview names a template and its content is JSON, not HTML, which is why the next line
  // parses it.
  EXPECT_EQ(p->Template, "issue");
  EXPECT_EQ(nlohmann::json::parse(p->Content)["comments"].size(), 2u);
}

}  // namespace
}  // namespace vesko::server::extractor
