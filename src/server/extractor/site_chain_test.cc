// The Bluesky, ChatGPT, GitHub, Discourse, Reddit, Stack Exchange and embedded-video
// extractors in the default chain: a page goes through document processing
// with the package's extraction chain (as the indexer runs it) and is
// previewed through the process-wide registry (as the preview endpoints do).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "server/document/language.h"
#include "server/extractor/registry.h"

namespace vesko::server::extractor {
namespace {

using nlohmann::json;

// Reads a page stored under the extractors directory, with `path` relative to it. A file that
// can't be opened yields an empty string. That fails the test with the path shown but does not
// stop it, so the caller goes on with an empty page.
std::string ReadSiteFixture(std::string_view path) {
  std::ifstream in(std::string(VESKO_SOURCE_DIR) + "/src/server/extractor/extractors/" + std::string(path));
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << path;
  return ss.str();
}

// Builds a document from `url` and `html` and runs it once through processing, with ExtractContext
// as the extraction step. The document is returned even when processing fails, so the tests assert
// on Metadata before they read from it.
document::Document SiteProcessed(std::string url, std::string html) {
  document::Document d;
  d.URL = std::move(url);
  d.HTML = std::move(html);
  // The detector is owned here and handed on as a raw pointer, so it has to live until
  // ProcessContext returns.
  auto detector = document::NewLanguageDetectorFor({}, true);
  const document::ExtractFn extract = ExtractContext;
  const Status st = d.ProcessContext(CancelToken(), detector.get(), extract);
  // A non-fatal check, because the ASSERT macros can't be used in a function that returns a value.
  EXPECT_TRUE(st) << st.error().text();
  return d;
}

// The page holds one iframe and one video element that has both its own src and a source child.
// Each of the three addresses becomes an entry of its own, in page order, and the relative ones
// stay relative.
TEST(SiteChainTest, VideoPage) {
  document::Document d = SiteProcessed(
      "https://blog.example.org/post",
      "<html><head><title>Post</title></head><body><article><h1>Post</h1><p>A post with a talk and two clips "
      "that show the new parser at work, recorded at the meeting last spring.</p>"
      "<iframe src=\"https://www.youtube.com/embed/abc\"></iframe>"
      "<video src=\"a.mp4\"><source src=\"b.webm\" type=\"video/webm\"></video></article></body></html>");
  // Fatal, because the lines below read through Metadata.
  ASSERT_TRUE(d.Metadata);
  // The mime key is expected just for the source element, which is the one that carries a type
  // attribute.
  const json want = json::parse(R"([{"url":"https://www.youtube.com/embed/abc","type":"iframe"},)"
                                R"({"url":"a.mp4","type":"video"},{"url":"b.webm","type":"video","mime":"video/webm"}])");
  // Metadata keeps the list as a string of JSON. Comparing parsed values makes key order and
  // spacing irrelevant.
  EXPECT_EQ(json::parse(d.Metadata->at("videos").get<std::string>()), want);
  const auto meta = d.GetPreviewMeta();
  ASSERT_TRUE(meta);
  // The preview metadata gives the same list as a JSON array, already parsed, so it is compared
  // directly.
  EXPECT_EQ(meta->at("videos"), want);
  // The page's own extractor still runs after the enricher.
  EXPECT_NE(d.Text.find("A post with a talk"), std::string::npos) << d.Text;
}

// Checks one topic page from the metadata through the indexed text to the preview, and that
// Discourse comes first among the extractors offered for it.
TEST(SiteChainTest, DiscourseTopic) {
  const std::string url = "https://forum.example.org/t/reset-password/123";
  document::Document d = SiteProcessed(url, ReadSiteFixture("discourse/testdata/topic.html"));
  ASSERT_TRUE(d.Metadata);
  EXPECT_EQ(d.Metadata->at("type"), "discourse");
  EXPECT_EQ(d.Metadata->at("topic_id"), "123");
  // The opening post counts as a post but not as a reply, hence 4 posts and 3 replies.
  EXPECT_EQ(d.Metadata->at("posts"), 4);
  EXPECT_EQ(d.Metadata->at("replies"), 3);
  EXPECT_EQ(d.Title, "How do I reset my password?");
  EXPECT_NE(d.Text.find("#1 "), std::string::npos) << d.Text;
  EXPECT_NE(d.Text.find("[Accepted Solution]"), std::string::npos) << d.Text;

  // The empty last argument names no extractor and leaves the choice to the registry.
  // GitHubRepository below passes a name instead.
  auto p = PreviewContext(CancelToken(), d, "");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->Template, "");
  EXPECT_NE(p->Content.find("Original post"), std::string::npos) << p->Content;
  const auto matching = ListMatchingPreview(d);
  // Fatal, since matching[0] must exist for the next check.
  ASSERT_FALSE(matching.empty());
  EXPECT_EQ(matching[0].Name, "Discourse");
}

// Covers three kinds of page under the same host: a repository with its own preview, a pull
// request that is extracted as such but previewed by another extractor, and a bare issue page that
// falls through.
TEST(SiteChainTest, GitHubRepository) {
  document::Document d =
      SiteProcessed("https://github.com/owner/repo", ReadSiteFixture("github/testdata/repo.html"));
  ASSERT_TRUE(d.Metadata);
  EXPECT_EQ(d.Metadata->at("type"), "Repository");
  EXPECT_EQ(d.Metadata->at("repo"), "owner/repo");
  // The description opens the text, followed by an empty line. The ampersand is expected as a
  // plain character, not as an HTML entity.
  EXPECT_TRUE(d.Text.starts_with("description: A fast & small tool\n\n")) << d.Text;
  auto p = PreviewContext(CancelToken(), d, "github");
  ASSERT_TRUE(p) << p.error().text();
  // This opening div identifies the repository preview. The pull request check below relies on its
  // absence to show that another extractor answered.
  EXPECT_TRUE(p->Content.starts_with("<div class=\"gh-meta\">")) << p->Content;

  // A pull request has no preview of its own: the next extractor shows it.
  document::Document pull =
      SiteProcessed("https://github.com/owner/repo/pull/7", ReadSiteFixture("github/testdata/pull.html"));
  EXPECT_EQ(pull.Metadata->at("type"), "PullRequest");
  auto pp = PreviewContext(CancelToken(), pull, "");
  ASSERT_TRUE(pp) << pp.error().text();
  EXPECT_FALSE(pp->Content.starts_with("<div class=\"gh-meta\">"));

  // An issue page goes on to the generic extractors.
  document::Document issue = SiteProcessed(
      "https://github.com/owner/repo/issues/3",
      "<html><head><title>Crash · Issue #3</title></head><body><p>The tool crashes on start.</p></body></html>");
  // Passes when there is no metadata, no type, or a type other than Issue. The order matters: the
  // key is read just after it is known to exist. This page is a title and one paragraph, unlike
  // the fixture in SocialChainTest.GitHubIssue, which does get the type Issue.
  EXPECT_FALSE(issue.Metadata && issue.Metadata->contains("type") &&
               issue.Metadata->at("type") == "Issue");
  EXPECT_NE(issue.Text.find("crashes on start"), std::string::npos) << issue.Text;
}

// Compares the whole text of a post, so a change to its layout, spacing or indentation shows up
// here.
TEST(SiteChainTest, RedditPost) {
  const std::string url = "https://old.reddit.com/r/Go/comments/abc123/title/";
  document::Document d = SiteProcessed(url, ReadSiteFixture("reddit/testdata/fullname.html"));
  ASSERT_TRUE(d.Metadata);
  EXPECT_EQ(d.Metadata->at("type"), "reddit");
  // The count takes in the indented comment as well: alice and bob make 2.
  EXPECT_EQ(d.Metadata->at("comments"), 2);
  EXPECT_EQ(d.Title, "Title");
  // The head lines come first, then the body, then the comments. The points follow a name in
  // brackets, as for alice, and are left out for bob. Both lines of bob's comment are indented by
  // two spaces.
  EXPECT_EQ(d.Text,
            "Title\nsubmitted by u\nsubreddit: r/Go\nscore: 12\n\nbody\n\nComments\n\nalice [3 points]\nhi\n\n  bob\n"
            "  reply");
  auto p = PreviewContext(CancelToken(), d, "");
  ASSERT_TRUE(p) << p.error().text();
  // The preview's heading links to the document's own URL, here on the old.reddit.com host it was
  // given.
  EXPECT_TRUE(p->Content.starts_with("<h2><a href=\"" + url + "\">Title</a></h2>")) << p->Content;
  const auto matching = ListMatchingPreview(d);
  ASSERT_FALSE(matching.empty());
  EXPECT_EQ(matching[0].Name, "Reddit");

  // A listing page is no post page: the generic extractors take it.
  document::Document listing = SiteProcessed(
      "https://www.reddit.com/r/Go/",
      "<html><head><title>r/Go</title></head><body><p>The front page of the Go community.</p></body></html>");
  // True for a page without metadata too, so the check does not depend on what the generic
  // extractors store.
  EXPECT_FALSE(listing.Metadata && listing.Metadata->contains("type") && listing.Metadata->at("type") == "reddit");
}

// Three answers are counted and one of them is accepted. The text and the preview mark that one in
// different ways.
TEST(SiteChainTest, StackExchangeQuestion) {
  document::Document d = SiteProcessed("https://stackoverflow.com/questions/123/how-do-i-sort",
                                       ReadSiteFixture("stackexchange/testdata/question.html"));
  ASSERT_TRUE(d.Metadata);
  EXPECT_EQ(d.Metadata->at("answers"), 3);
  EXPECT_EQ(d.Metadata->at("published"), "2024-03-05T14:07:09Z");
  EXPECT_EQ(d.Title, "How do I sort a map by value?");
  // The marker stands on a line of its own directly before the answer's text.
  EXPECT_NE(d.Text.find("[Accepted Answer]\nUse sort.Slice."), std::string::npos) << d.Text;
  auto p = PreviewContext(CancelToken(), d, "");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(p->Content.starts_with("<h2>Question</h2>")) << p->Content;
  // The preview numbers the answers, and the accepted one is the second.
  EXPECT_NE(p->Content.find("Answer #2 (accepted)"), std::string::npos) << p->Content;
}

// A profile page is split into one document for each post. The test then does the indexer's second
// step itself, by processing each post again, and checks that this changes neither its text nor
// its HTML.
TEST(SiteChainTest, BlueskyProfile) {
  document::Document d =
      SiteProcessed("https://bsky.app/profile/alice.test", ReadSiteFixture("bluesky/testdata/profile.html"));
  // The page is not indexed; each post is, at its canonical URL.
  EXPECT_TRUE(d.SkipIndexing);
  // Fatal, because the loop and the checks after it index the first two entries.
  ASSERT_EQ(d.ExtraDocuments.size(), 2u);
  const char* const want_urls[] = {"https://bsky.app/profile/alice.test/post/3kpost1",
                                   "https://bsky.app/profile/alice.test/post/3kpost2"};
  const char* const want_texts[] = {"First post about quokkas and their smiles", "Second post about wombats"};
  for (std::size_t i = 0; i < 2; ++i) {
    // The indexer runs every extra document through the chain again; the
    // extractor knows its own posts and leaves them as they are.
    document::Document post = d.ExtraDocuments[i];
    // Kept from before the second pass, to compare with the HTML after it.
    const std::string html = post.HTML;
    auto detector = document::NewLanguageDetectorFor({}, true);
    const document::ExtractFn extract = ExtractContext;
    const Status st = post.ProcessContext(CancelToken(), detector.get(), extract);
    ASSERT_TRUE(st) << st.error().text();
    // The profile page is flagged to be skipped, but its posts must not be, or nothing of the
    // profile would be indexed.
    EXPECT_FALSE(post.SkipIndexing);
    EXPECT_EQ(post.URL, want_urls[i]);
    EXPECT_EQ(post.Text, want_texts[i]);
    EXPECT_EQ(post.HTML, html);
    EXPECT_EQ(post.Title, "Bluesky post: Alice (@alice.test)");
    ASSERT_TRUE(post.Metadata);
    EXPECT_EQ(post.Metadata->at("type"), "bluesky");
    EXPECT_EQ(post.Metadata->at("handle"), "@alice.test");
    auto p = PreviewContext(CancelToken(), post, "");
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_TRUE(p->Content.starts_with("<h2>Bluesky post: Alice (@alice.test)</h2>")) << p->Content;
    const auto matching = ListMatchingPreview(post);
    ASSERT_FALSE(matching.empty());
    EXPECT_EQ(matching[0].Name, "Bluesky");
  }
  // The loop worked on copies, so these checks see the first post as the profile page produced it,
  // before any second pass.
  EXPECT_EQ(d.ExtraDocuments[0].Metadata->at("did"), "did:plc:alice");
  EXPECT_EQ(d.ExtraDocuments[0].Metadata->at("published"), "2024-04-01T10:00:00Z");
  EXPECT_NE(d.ExtraDocuments[0].HTML.find("href=\"https://bsky.app/hashtag/quokkas\""), std::string::npos)
      << d.ExtraDocuments[0].HTML;
}

// Runs the same share address twice: with a loaded conversation, which is extracted and previewed,
// and with a page that has no turns, which ends the chain with an error.
TEST(SiteChainTest, ChatGPTConversation) {
  const std::string url = "https://chatgpt.com/share/abc";
  document::Document d = SiteProcessed(
      url,
      "<html><head><title>Sorting maps</title></head><body><main>"
      "<article data-testid=\"conversation-turn-1\" data-turn=\"user\"><h5 class=\"sr-only\">You said:</h5>"
      "<div data-message-author-role=\"user\">How do I sort a map?</div></article>"
      "<article data-testid=\"conversation-turn-2\" data-turn=\"assistant\">"
      "<div data-message-author-role=\"assistant\"><p>Collect the keys.</p><ul><li>sort them</li></ul>"
      "<button>Copy</button></div></article></main></body></html>");
  ASSERT_TRUE(d.Metadata);
  EXPECT_EQ(d.Metadata->at("type"), "chatgpt");
  EXPECT_EQ(d.Title, "Sorting maps");
  // The exact text shows what is left out: the hidden "You said:" heading and the Copy button. The
  // role names come from the turns, and a list item becomes a line that starts with a dash.
  EXPECT_EQ(d.Text, "User:\nHow do I sort a map?\n\nAssistant:\nCollect the keys.\n- sort them");
  auto p = PreviewContext(CancelToken(), d, "");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(p->Content.starts_with("<h1>Sorting maps</h1><div><h2>User</h2>")) << p->Content;

  // Captured before the conversation loaded: the chain stops with advice;
  // the preview goes on to the generic extractors.
  document::Document empty;
  // Set up by hand, because SiteProcessed counts a failed ProcessContext as a test failure and
  // here the failure is what is wanted.
  empty.URL = url;
  empty.HTML = "<html><head><title>ChatGPT</title></head><body><article><h1>ChatGPT</h1><p>A page that only "
               "shows the application shell, long enough for the generic readers to find an article.</p>"
               "</article></body></html>";
  auto detector = document::NewLanguageDetectorFor({}, true);
  const document::ExtractFn extract = ExtractContext;
  const Status st = empty.ProcessContext(CancelToken(), detector.get(), extract);
  ASSERT_FALSE(st);
  // The error must still be recognisable as ErrExtractorAborted after the extractor's name has
  // been put in front of it. The two checks below pin the start and the end of the message and
  // leave the middle open.
  EXPECT_TRUE(st.error().Is(ErrExtractorAborted)) << st.error().text();
  EXPECT_TRUE(st.error().text().starts_with("extractor ChatGPT: extractor aborted: no visible user or assistant turns"))
      << st.error().text();
  EXPECT_TRUE(st.error().text().ends_with("; private conversations require a signed in browser")) << st.error().text();
  auto ep = PreviewContext(CancelToken(), empty, "");
  ASSERT_TRUE(ep) << ep.error().text();
  // The loaded conversation's preview has this heading, so its absence shows that the page was not
  // rendered as a conversation.
  EXPECT_EQ(ep->Content.find("<h2>User</h2>"), std::string::npos);
}

}  // namespace
}  // namespace vesko::server::extractor
