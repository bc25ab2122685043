/*
 * Tests the Lobsters extractor on a saved story page and on small inline pages for its edge cases.
 * The saved page goes through both Extract and Preview, which treat a comment without a short id
 * differently: its reply stays in the text but is missing from the HTML. previewHTML is also
 * called directly, to see the markup before the sanitiser changes it. Match is tested by URL alone
 * and is not consulted before the other calls.
 */
#include "server/extractor/extractors/lobsters/lobsters.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/html/dom.h"
#include "platform/html/selector.h"

namespace vesko::server::extractor::lobsters {
namespace {

constexpr std::string_view kStoryURL = "https://lobste.rs/s/abc123/writing_tokenizer";

std::string ReadStory() {
  std::ifstream in(std::string(VESKO_SOURCE_DIR) + "/src/server/extractor/extractors/lobsters/testdata/story.html");
  std::stringstream ss;
  ss << in.rdbuf();
  // EXPECT is used because a fatal assertion cannot stand in a function that returns a value. A
  // missing file records a failure here and the caller goes on with an empty string.
  EXPECT_FALSE(ss.str().empty());
  return ss.str();
}

document::Document LobDoc(std::string_view url, std::string html = {}) {
  document::Document doc;
  doc.URL = std::string(url);
  doc.HTML = std::move(html);
  return doc;
}

TEST(LobstersTest, Describes) {
  LobstersExtractor e;
  EXPECT_EQ(e.Name(), "Lobsters");
  EXPECT_EQ(e.Description(),
            "Extracts the submission metadata, story body and full nested comment tree from lobste.rs story pages.");
  EXPECT_EQ(e.Capabilities(), (sdk::Capabilities{.Enrich = false, .Extract = true, .Preview = true}));
}

TEST(LobstersTest, Match) {
  // The refused URLs have nothing after the prefix, or differ from it in scheme, path, letter case
  // or host, or carry it further along in a query.
  const struct {
    const char* url;
    bool want;
  } cases[] = {
      {"https://lobste.rs/s/abc123", true},        {"https://lobste.rs/s/abc123/title?x=1", true},
      {"https://lobste.rs/s/", false},             {"http://lobste.rs/s/abc123", false},
      {"https://lobste.rs/t/programming", false},  {"https://LOBSTE.RS/s/abc123", false},
      {"https://lobste.rs.example/s/abc", false},  {"https://example.org/?u=https://lobste.rs/s/a", false},
  };
  LobstersExtractor e;
  for (const auto& c : cases) EXPECT_EQ(e.Match(LobDoc(c.url)), c.want) << c.url;
}

TEST(LobstersTest, ExtractsTheStory) {
  LobstersExtractor e;
  document::Document doc = LobDoc(kStoryURL, ReadStory());
  auto r = e.Extract(doc);
  ASSERT_EQ(r.Decision(), sdk::DecisionDone);
  EXPECT_EQ(doc.Title, "Writing a tokenizer");
  // The empty tag keeps its place between two commas. The blank line inside carol's comment still
  // carries its two blanks of indent. The entry for dave stands one level deep with no parent
  // above it, because a comment that does not count is left out but still adds a level.
  EXPECT_EQ(doc.Text,
            "Writing a tokenizer\n"
            "submitted by alice\n"
            "tags: programming, , c\n"
            "\n"
            "Some notes on tokens.\n"
            "\n"
            "bob [5]\n"
            "First line\n"
            "Second line\n"
            "\n"
            "  carol [2]\n"
            "  one\n"
            "  \n"
            "  two link\n"
            "\n"
            "  dave [1]\n"
            "  reply");
  EXPECT_FALSE(doc.Metadata.has_value());
}

TEST(LobstersTest, PreviewsTheStory) {
  LobstersExtractor e;
  const auto r = e.Preview(LobDoc(kStoryURL, ReadStory()));
  ASSERT_EQ(r.Decision(), sdk::DecisionDone);
  EXPECT_EQ(r.Response().Template, "");
  const std::string& html = r.Response().Content;
  // The sanitiser writes the separators as the characters themselves.
  EXPECT_NE(html.find("<h2><a href=\"https://example.org/post\""), std::string::npos) << html;
  EXPECT_NE(html.find(">Writing a tokenizer</a></h2><p>submitted by <strong>alice</strong> \u00B7 on 2024-05-01 "
                      "10:00:00 -0500 \u00B7 tags: programming, , c</p><p>Some notes on <b>tokens</b>.</p>"),
            std::string::npos)
      << html;
  // The sanitiser drops the class from the list; the raw HTML checked further down still has it.
  EXPECT_NE(html.find("<h2>Comments</h2><ol><li><p><strong>bob</strong> [5] \u00B7 2024-05-01 "
                      "11:00:00 -0500</p><p>First line</p>"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("<ol><li><p><strong>carol</strong> [2]"), std::string::npos) << html;
  // Links are taken as the page wrote them; the sanitiser drops the relative
  // ones.
  EXPECT_NE(html.find("<p>two <a>link</a></p>"), std::string::npos) << html;
  auto page = platform::html::Document::Parse(ReadStory());
  ASSERT_TRUE(page);
  const std::string raw = previewHTML(*page);
  EXPECT_NE(raw.find("<h2>Comments</h2><ol class=\"comments\"><li><p><strong>bob</strong> [5] &middot; 2024-05-01 "
                     "11:00:00 -0500</p><p>First line</p>"),
            std::string::npos)
      << raw;
  EXPECT_NE(raw.find("<ol class=\"comments\"><li><p><strong>carol</strong> [2] &middot; "), std::string::npos) << raw;
  EXPECT_NE(raw.find("href=\"/s/xyz\""), std::string::npos) << raw;
  // The comment without a short id is missing with its reply.
  EXPECT_EQ(html.find("removed"), std::string::npos) << html;
  EXPECT_EQ(html.find("dave"), std::string::npos) << html;
}

TEST(LobstersTest, CommentsWithoutShortIDs) {
  // The outer comment has no data-shortid and the inner one has an empty value; neither counts.
  const std::string page =
      "<div id=story_comments><ol class=comments><li class=comments_subtree><div class=comment>x</div>"
      "<ol class=comments><li class=comments_subtree><div class=comment data-shortid=\"\">y</div></li></ol>"
      "</li></ol></div>";
  LobstersExtractor e;
  const auto r = e.Preview(LobDoc(kStoryURL, page));
  ASSERT_EQ(r.Decision(), sdk::DecisionDone);
  EXPECT_EQ(r.Response().Content, "<h2>Comments</h2><ol></ol>");
  auto parsed = platform::html::Document::Parse(page);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(previewHTML(*parsed), "<h2>Comments</h2><ol class=\"comments\"></ol>");
  document::Document doc = LobDoc(kStoryURL, page);
  // Set beforehand to show that a failed Extract leaves the title alone.
  doc.Title = "kept";
  auto x = e.Extract(doc);
  EXPECT_EQ(x.Decision(), sdk::DecisionContinue);
  ASSERT_TRUE(x.Err().has_value());
  EXPECT_EQ(x.Err()->text(), "no content found");
  EXPECT_EQ(doc.Title, "kept");
}

TEST(LobstersTest, CommentAuthorAndHeader) {
  // In the first comment the "/~x" link holds just an image and "/u/y" does not start with "/~",
  // so the author comes from the third link. The second comment has a single user link without
  // text, so its author is empty.
  const std::string page =
      "<div id=story_comments><ol class=comments><li class=comments_subtree>"
      "<div class=comment data-shortid=a><div class=byline><a href=\"/~x\"><img></a><a href=\"/u/y\">y</a>"
      "<a href=\"/~z\"> z </a></div></div></li>"
      "<li class=comments_subtree><div class=comment data-shortid=b><div class=voters><span class=upvoter>3</span>"
      "</div><div class=byline><a href=\"/~w\"></a></div><div class=comment_text>t</div></div></li></ol></div>";
  auto parsed = platform::html::Document::Parse(page);
  ASSERT_TRUE(parsed);
  auto sel = platform::html::Selector::Parse("div.comment");
  ASSERT_TRUE(sel);
  EXPECT_EQ(commentAuthor(parsed->Find(*sel)), "z");
  LobstersExtractor e;
  document::Document doc = LobDoc(kStoryURL, page);
  ASSERT_EQ(e.Extract(doc).Decision(), sdk::DecisionDone);
  EXPECT_EQ(doc.Title, "");
  // The second header is " [3]" with its leading blank, since no name stands before the score. The
  // newlines ahead of "z" were trimmed along with the missing story header.
  EXPECT_EQ(doc.Text, "z\n\n [3]\nt");
}

// Replies nested far deeper than real threads are walked without recursion.
TEST(LobstersTest, DeepNesting) {
  constexpr int kLevels = 150;
  std::string page = "<div id=story_comments><ol class=comments>";
  for (int i = 0; i < kLevels; ++i) {
    page += "<li class=comments_subtree><div class=comment data-shortid=s><div class=comment_text>c</div></div>"
            "<ol class=comments>";
  }
  for (int i = 0; i < kLevels; ++i) page += "</ol></li>";
  page += "</ol></div>";
  LobstersExtractor e;
  document::Document doc = LobDoc(kStoryURL, page);
  auto r = e.Extract(doc);
  EXPECT_EQ(r.Decision(), sdk::DecisionDone) << (r.Err() ? r.Err()->text() : "");
  // Comment i, counted from 0, writes two newlines, 2i blanks, no author, a newline, 2i blanks and
  // "c", which is 4i + 4 characters. Over 150 comments that makes 44700 + 600, and trimming
  // removes the first three newlines, leaving 45297.
  EXPECT_EQ(doc.Text.size(), static_cast<std::size_t>(kLevels * (kLevels - 1) * 2 + 4 * kLevels - 3));
  // The innermost comment is at level 149 and so has 298 blanks before its text.
  EXPECT_TRUE(doc.Text.ends_with("\n" + std::string(2 * (kLevels - 1), ' ') + "c"));
  EXPECT_EQ(e.Preview(doc).Decision(), sdk::DecisionDone);
}

}  // namespace
}  // namespace vesko::server::extractor::lobsters
