#include "server/extractor/extractors/bluesky/bluesky.h"

#include <gtest/gtest.h>

#include <string>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>

namespace vesko::server::extractor::bluesky {
namespace {

using nlohmann::json;

constexpr std::string_view kBskyPage = "https://bsky.app/profile/alice.test";

document::Document BskyDoc(std::string_view url, std::string html) {
  document::Document doc;
  doc.URL = std::string(url);
  doc.HTML = std::move(html);
  doc.UserID = 7;
  return doc;
}

std::string BskyMeta(const document::Document& d, const std::string& key) {
  if (!d.Metadata) return {};
  auto it = d.Metadata->find(key);
  return it == d.Metadata->end() || !it->second.is_string() ? std::string() : it->second.get<std::string>();
}

std::vector<document::Document> BskyExtract(std::string_view url, std::string html) {
  BlueskyExtractor e;
  document::Document doc = BskyDoc(url, std::move(html));
  const sdk::ExtractResult r = e.Extract(doc);
  EXPECT_EQ(r.Decision(), sdk::DecisionDone);
  EXPECT_TRUE(doc.SkipIndexing);
  return doc.ExtraDocuments;
}

std::string BskyLD(const json& value) {
  return "<html><head><script type=\" Application/LD+JSON \">" + value.dump() + "</script></head><body></body></html>";
}

TEST(BlueskyTest, Describes) {
  BlueskyExtractor e;
  EXPECT_EQ(e.Name(), "Bluesky");
  EXPECT_EQ(e.Description(), "Extracts Bluesky posts as individual documents from profiles, feeds, and post pages.");
  EXPECT_EQ(e.Capabilities(), (sdk::Capabilities{.Enrich = false, .Extract = true, .Preview = true}));
  EXPECT_TRUE(e.GetConfig()->enable);
}

TEST(BlueskyTest, CanonicalPostURL) {
  const struct {
    const char* in;
    const char* want;  // empty: refused
  } cases[] = {
      {"https://bsky.app/profile/alice.test/post/3kabc", "https://bsky.app/profile/alice.test/post/3kabc"},
      {"  https://WWW.bsky.app//profile/alice.test/post/3kabc///?x=1#f  ", "https://bsky.app/profile/alice.test/post/3kabc"},
      {"http://embed.bsky.app:8080/profile/alice.test/post/AbC9", "https://bsky.app/profile/alice.test/post/AbC9"},
      {"/profile/bob.test/post/xyz", "https://bsky.app/profile/bob.test/post/xyz"},
      {"https://bsky.app/profile/did:plc:abc123/post/xyz", "https://bsky.app/profile/did:plc:abc123/post/xyz"},
      {"https://bsky.app/profile/DID:web:x.test:8/post/xyz", "https://bsky.app/profile/DID:web:x.test:8/post/xyz"},
      {"https://bsky.app/profile/did:plc:a%2Fb/post/xyz", ""},
      {"https://bsky.app/profile/did:plc:a%3Fb/post/xyz", ""},
      {"https://bsky.app/profile/did:plc:a%23b/post/xyz", ""},
      {"https://bsky.app/profile/did:plc:a%20b/post/xyz", ""},
      {"https://bsky.app/profile/alice.test/post/3k-abc", ""},
      {"https://bsky.app/profile/alice.test/post/3k_abc", ""},
      {"https://bsky.app/profile/alice.test/post/3kabc/extra", ""},
      {"https://bsky.app/profile/.alice.test/post/3kabc", ""},
      {"https://bsky.app/profile/alice.test./post/3kabc", ""},
      {"https://bsky.app/Profile/alice.test/post/3kabc", ""},
      {"https://bsky.app/profile/alice.test/Post/3kabc", ""},
      {"https://example.com/profile/alice.test/post/3kabc", ""},
      {"https://bsky.app/profile/alice.test/post/%zz", ""},
      {"   ", ""},
  };
  auto base = boost::urls::parse_uri_reference(kBskyPage);
  ASSERT_TRUE(base);
  const boost::urls::url_view b = *base;
  for (const auto& c : cases) {
    auto got = canonicalPostURL(c.in, &b);
    EXPECT_EQ(got ? got->url : std::string(), c.want) << c.in;
  }
  auto loc = canonicalPostURL("https://bsky.app/profile/alice.test/post/3kabc", nullptr);
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->actor, "alice.test");
  EXPECT_EQ(loc->rkey, "3kabc");
  EXPECT_FALSE(canonicalPostURL("/profile/a.test/post/x", nullptr));
}

TEST(BlueskyTest, HandlesAndAuthors) {
  EXPECT_TRUE(validHandle(" a-b.test "));
  EXPECT_FALSE(validHandle(".a.test"));
  EXPECT_FALSE(validHandle("a.test."));
  EXPECT_FALSE(validHandle("a_b.test"));
  EXPECT_FALSE(validHandle(""));
  EXPECT_TRUE(validActor("did:plc:anything-goes_here:%"));
  EXPECT_FALSE(validActor("did:plc:a b"));
  EXPECT_EQ(formatAuthor(" Name ", "@h.test"), "Name (@h.test)");
  EXPECT_EQ(formatAuthor("Name", ""), "Name");
  EXPECT_EQ(formatAuthor("", "h.test"), "@h.test");
  EXPECT_EQ(formatAuthor("", ""), "");
  EXPECT_EQ(paragraphHTML("a<b>\r\nc&'\"\n"), "<p>a&lt;b&gt;<br>c&amp;&#39;&#34;<br></p>");
}

TEST(BlueskyTest, MatchAndTypedDocument) {
  BlueskyExtractor e;
  EXPECT_TRUE(e.Match(BskyDoc("https://BSKY.app:443/", "")));
  EXPECT_TRUE(e.Match(BskyDoc("https://embed.bsky.app/x", "")));
  EXPECT_FALSE(e.Match(BskyDoc("https://example.com/", "")));
  EXPECT_FALSE(e.Match(BskyDoc("::not a url", "")));
  document::Document typed = BskyDoc("https://example.com/", "<p>x</p>");
  typed.AddMetadata("type", "bluesky");
  EXPECT_TRUE(e.Match(typed));
  const document::Document before = typed;
  EXPECT_EQ(e.Extract(typed).Decision(), sdk::DecisionDone);
  EXPECT_FALSE(typed.SkipIndexing);
  EXPECT_TRUE(typed.ExtraDocuments.empty());
  EXPECT_EQ(typed.HTML, before.HTML);
}

TEST(BlueskyTest, EmptyPageSkipsIndexing) {
  EXPECT_TRUE(BskyExtract(kBskyPage, "<html><body><p>nothing</p></body></html>").empty());
  // A page URL that is a post but has no description gives no post either.
  EXPECT_TRUE(BskyExtract("https://bsky.app/profile/a.test/post/x1",
                          "<meta property=\"og:title\" content=\"A on Bluesky\">")
                  .empty());
}

TEST(BlueskyTest, StructuredPostsFound) {
  json post = {{"@type", "https://schema.org/SocialMediaPosting"},
               {"url", "https://bsky.app/profile/alice.test/post/p1"},
               {"text", "Hello <b>world</b>"},
               {"datePublished", " 2024-01-02T03:04:05Z "},
               {"identifier", "at://did:plc:xyz/app.bsky.feed.post/p1"},
               {"inLanguage", "en"},
               {"author", json::array({"skip", {{"name", "Alice"}, {"alternateName", "@alice.test"},
                                                {"identifier", "did:plc:xyz"}}})},
               {"comment", json::array({{{"@type", json::array({1, "Comment"})},
                                         {"url", {{"@id", "/profile/bob.test/post/p2"}}},
                                         {"description", "reply"}}})}};
  json lower = {{"@type", "socialmediaposting"}, {"url", "https://bsky.app/profile/c.test/post/p3"}, {"text", "x"}};
  json hashed = {{"@type", "http://schema.org/#DiscussionForumPosting"},
                 {"mainEntityOfPage", "https://bsky.app/profile/did:plc:q/post/p4"},
                 {"articleBody", "did post"}};
  json page = {{"@context", "https://schema.org"},
               {"@graph", json::array({{{"mainEntity", post}}, lower, {{"hasPart", {{"itemListElement", hashed}}}}})}};
  const std::vector<document::Document> got = BskyExtract(kBskyPage, BskyLD(page));
  ASSERT_EQ(got.size(), 3u);
  const document::Document& p1 = got[0];
  EXPECT_EQ(p1.URL, "https://bsky.app/profile/alice.test/post/p1");
  EXPECT_EQ(p1.Title, "Bluesky post: Alice (@alice.test)");
  EXPECT_EQ(p1.Text, "Hello world");
  EXPECT_EQ(p1.HTML, "<p>Hello world</p>");
  EXPECT_EQ(p1.UserID, 7u);
  EXPECT_EQ(BskyMeta(p1, "type"), "bluesky");
  EXPECT_EQ(BskyMeta(p1, "author"), "Alice (@alice.test)");
  EXPECT_EQ(BskyMeta(p1, "handle"), "@alice.test");
  EXPECT_EQ(BskyMeta(p1, "published"), "2024-01-02T03:04:05Z");
  EXPECT_EQ(BskyMeta(p1, "did"), "did:plc:xyz");
  EXPECT_EQ(BskyMeta(p1, "at_uri"), "at://did:plc:xyz/app.bsky.feed.post/p1");
  EXPECT_EQ(BskyMeta(p1, "language"), "en");
  EXPECT_EQ(got[1].URL, "https://bsky.app/profile/bob.test/post/p2");
  EXPECT_EQ(got[1].Title, "Bluesky post: @bob.test");
  EXPECT_EQ(got[2].URL, "https://bsky.app/profile/did:plc:q/post/p4");
  EXPECT_EQ(got[2].Title, "Bluesky post");
  EXPECT_EQ(BskyMeta(got[2], "handle"), "");
}

TEST(BlueskyTest, StructuredDepthLimit) {
  auto nested = [](int levels) {
    json v = {{"@type", "SocialMediaPosting"}, {"url", "https://bsky.app/profile/a.test/post/deep"}, {"text", "t"}};
    for (int i = 0; i < levels; ++i) v = json::array({v});
    return v;
  };
  EXPECT_EQ(BskyExtract(kBskyPage, BskyLD(nested(20))).size(), 1u);
  EXPECT_TRUE(BskyExtract(kBskyPage, BskyLD(nested(21))).empty());
}

TEST(BlueskyTest, StructuredQuoteCardImages) {
  json post = {{"@type", "SocialMediaPosting"},
               {"url", "https://bsky.app/profile/a.test/post/q1"},
               {"text", "see &lt;this&gt;"},
               {"image", json::array({"/img/1.jpg", {{"contentUrl", "https://cdn.test/2.jpg"}},
                                      "javascript:alert(1)", "ftp://cdn.test/x", "https://bsky.app/img/1.jpg",
                                      json::array({{{"url", {{"@id", "https://cdn.test/3.jpg"}}}}})})},
               {"thumbnailUrl", "https://cdn.test/2.jpg"},
               {"isBasedOn", {{"@id", "https://bsky.app/profile/b.test/post/q0?ref=1"}}},
               {"sharedContent",
                {{"url", "https://news.test/a?b=1&c=2"},
                 {"description", "d <i>x</i>"},
                 {"image", "https://news.test/i.png"}}}};
  const std::vector<document::Document> got = BskyExtract(kBskyPage, BskyLD(post));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].HTML,
            "<p>see &lt;this&gt;</p><figure><img src=\"https://bsky.app/img/1.jpg\" alt=\"\">"
            "<img src=\"https://cdn.test/2.jpg\" alt=\"\"><img src=\"https://cdn.test/3.jpg\" alt=\"\"></figure>"
            "<blockquote><p><a href=\"https://bsky.app/profile/b.test/post/q0\">Quoted Bluesky post</a></p>"
            "</blockquote><aside><p><a href=\"https://news.test/a?b=1&amp;c=2\">https://news.test/a?b=1&amp;c=2</a>"
            "</p><p>d x</p><img src=\"https://news.test/i.png\" alt=\"\"></aside>");
  EXPECT_EQ(BskyMeta(got[0], "image"), "https://bsky.app/img/1.jpg");
  EXPECT_EQ(BskyMeta(got[0], "quoted_post"), "https://bsky.app/profile/b.test/post/q0");
  EXPECT_EQ(BskyMeta(got[0], "external_url"), "https://news.test/a?b=1&c=2");
  // Images alone make a post; neither text nor images make none.
  json image_only = {{"@type", "Comment"}, {"url", "/profile/a.test/post/i1"}, {"image", "/x.png"}};
  json empty = {{"@type", "Comment"}, {"url", "/profile/a.test/post/i2"}, {"image", "data:x"}};
  EXPECT_EQ(BskyExtract(kBskyPage, BskyLD(json::array({image_only, empty}))).size(), 1u);
}

TEST(BlueskyTest, RenderedContainerScores) {
  // The link with a time element and a tooltip (6 + 4) beats the microdata
  // URL (8).
  const std::string html = R"(<div data-testid="feedItem-by-alice.test">
    <meta itemprop="url" content="https://bsky.app/profile/alice.test/post/meta1">
    <a href="/profile/alice.test/post/win1" data-tooltip="Jan 2, 2024"><time>2h</time></a>
    <a href="/profile/alice.test"><span>Alice A</span></a>
    <div data-testid="postText">Post &amp; text</div></div>)";
  std::vector<document::Document> got = BskyExtract(kBskyPage, html);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].URL, "https://bsky.app/profile/alice.test/post/win1");
  EXPECT_EQ(got[0].Text, "Post & text");
  EXPECT_EQ(got[0].HTML, "Post &amp; text");
  EXPECT_EQ(got[0].Title, "Bluesky post: Alice A (@alice.test)");
  EXPECT_EQ(BskyMeta(got[0], "published"), "Jan 2, 2024");

  // A tie (a plain link with a tooltip and the container's handle, 1 + 4 + 3,
  // against the microdata URL's 8) goes to the first.
  got = BskyExtract(kBskyPage, R"(<div data-testid="postThreadItem-by-alice.test">
    <a href="/profile/alice.test/post/first" aria-label="x">x</a>
    <meta itemprop="url" content="https://bsky.app/profile/alice.test/post/second">
    <div data-testid="postText">t</div></div>)");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].URL, "https://bsky.app/profile/alice.test/post/first");
}

TEST(BlueskyTest, RenderedAuthorFallbacks) {
  const struct {
    const char* inner;
    const char* title;
  } cases[] = {
      {R"(<span data-testid="profileHeaderDisplayName">Shown</span><a href="/profile/bob.test">Linked</a>)",
       "Bluesky post: Shown (@bob.test)"},
      {R"(<a href="/profile/bob.test">@bob.test</a><a href="https://bsky.app/profile/bob.test">Linked</a>)",
       "Bluesky post: Linked (@bob.test)"},
      {R"(<a href="/profile/other.test">Other</a><div aria-label="Bob B's avatar"></div>)",
       "Bluesky post: Bob B (@bob.test)"},
      {"", "Bluesky post: @bob.test"},
  };
  for (const auto& c : cases) {
    const std::string html = std::string("<article>") + c.inner +
                             R"(<a href="/profile/bob.test/post/r1"><time datetime="2024-05-01">x</time></a>)"
                             R"(<p itemprop="articleBody">body</p></article>)";
    const std::vector<document::Document> got = BskyExtract(kBskyPage, html);
    ASSERT_EQ(got.size(), 1u) << c.inner;
    EXPECT_EQ(got[0].Title, c.title) << c.inner;
    EXPECT_EQ(BskyMeta(got[0], "published"), "2024-05-01");
  }
}

TEST(BlueskyTest, RenderedMediaOnly) {
  const std::string with_image = R"(<div role="article"><a href="/profile/a.test/post/m1">x</a>
    <div data-testid="contentHider-post"><img src="/pic.jpg"></div></div>)";
  std::vector<document::Document> got = BskyExtract(kBskyPage, with_image);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Text, "");
  EXPECT_EQ(got[0].HTML, "<img src=\"https://bsky.app/pic.jpg\">");
  EXPECT_TRUE(BskyExtract(kBskyPage, R"(<div role="article"><a href="/profile/a.test/post/m1">x</a>
    <div data-testid="contentHider-post"><span> </span></div></div>)")
                  .empty());
  // Found through a post link alone: the climb stops at the ancestor that
  // holds the post text.
  got = BskyExtract(kBskyPage, R"(<section><div><div data-testid="postText">climbed</div>
    <div><a href="/profile/a.test/post/c1" data-tooltip="t">x</a></div></div></section>)");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Text, "climbed");
}

TEST(BlueskyTest, MergesStructuredAndRendered) {
  json post = {{"@type", "SocialMediaPosting"},
               {"url", "https://bsky.app/profile/alice.test/post/m1"},
               {"text", "structured"},
               {"datePublished", "2024-01-01"},
               {"author", {{"name", "Alice"}}}};
  const std::string html = BskyLD(post).substr(0, BskyLD(post).size() - 14) +
                           R"(<article><a href="/profile/alice.test/post/m1"><time datetime="2030-01-01">x</time></a>
      <div data-testid="postText"><b>rendered</b></div></article></body></html>)";
  std::vector<document::Document> got = BskyExtract(kBskyPage, html);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Text, "rendered");
  EXPECT_EQ(got[0].HTML, "<b>rendered</b>");
  EXPECT_EQ(got[0].Title, "Bluesky post: Alice (@alice.test)");
  EXPECT_EQ(BskyMeta(got[0], "published"), "2024-01-01");

  // A bare structured title gives way to the rendered one.
  json bare = {{"@type", "SocialMediaPosting"}, {"url", "https://bsky.app/profile/did:plc:z/post/m2"}, {"text", "s"}};
  const std::string html2 = BskyLD(bare).substr(0, BskyLD(bare).size() - 14) +
                            R"(<article><a href="/profile/did:plc:z/post/m2" data-tooltip="d">x</a>
      <span data-testid="authorDisplayName">Zed</span><div data-testid="postText">r</div></article></body></html>)";
  got = BskyExtract(kBskyPage, html2);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Title, "Bluesky post: Zed (@did:plc:z)");
}

TEST(BlueskyTest, MetaFallback) {
  const struct {
    const char* title;
    const char* author;
    const char* handle;
  } cases[] = {
      {"Name (@h.test) on Bluesky", "Name (@h.test)", "@h.test"},
      {"Name (@not a handle) | Bluesky", "Name (@not a handle) (@page.test)", "@page.test"},
      {"", "@page.test", "@page.test"},
  };
  for (const auto& c : cases) {
    const std::string html = std::string("<meta property=\"og:title\" content=\"") + c.title +
                             "\"><meta name=\"description\" content=\"Said &amp;lt;this&amp;gt;\">"
                             "<meta property=\"og:image\" content=\"/i.png\">"
                             "<meta property=\"article:published_time\" content=\"2024\">";
    const std::vector<document::Document> got = BskyExtract("https://bsky.app/profile/page.test/post/abc?x=1", html);
    ASSERT_EQ(got.size(), 1u) << c.title;
    EXPECT_EQ(got[0].URL, "https://bsky.app/profile/page.test/post/abc");
    EXPECT_EQ(BskyMeta(got[0], "author"), c.author) << c.title;
    EXPECT_EQ(BskyMeta(got[0], "handle"), c.handle) << c.title;
    EXPECT_EQ(BskyMeta(got[0], "published"), "2024");
    EXPECT_EQ(BskyMeta(got[0], "image"), "https://bsky.app/i.png");
    EXPECT_EQ(got[0].Text, "Said <this>");
    EXPECT_EQ(got[0].HTML, "<p>Said &lt;this&gt;</p><figure><img src=\"https://bsky.app/i.png\" alt=\"\"></figure>");
  }
}

TEST(BlueskyTest, Preview) {
  BlueskyExtractor e;
  document::Document d = BskyDoc("https://bsky.app/profile/a.test/post/x", "");
  d.Title = " T <1> ";
  d.Text = "line\nnext";
  sdk::PreviewResult r = e.Preview(d);
  EXPECT_EQ(r.Decision(), sdk::DecisionDone);
  EXPECT_EQ(r.Response().Template, "");
  EXPECT_NE(r.Response().Content.find("<h2>T &lt;1&gt;</h2>"), std::string::npos) << r.Response().Content;
  EXPECT_NE(r.Response().Content.find("line<br"), std::string::npos) << r.Response().Content;
  d.HTML = "<p>stored</p><script>x()</script>";
  r = e.Preview(d);
  EXPECT_NE(r.Response().Content.find("<p>stored</p>"), std::string::npos);
  EXPECT_EQ(r.Response().Content.find("script"), std::string::npos);
  EXPECT_EQ(e.Preview(BskyDoc("https://bsky.app/", "")).Response().Content, "");
}

TEST(BlueskyTest, DeepNestingDoesNotCrash) {
  std::string html;
  for (int i = 0; i < 100000; ++i) html += "<div>";
  html += R"(<article><a href="/profile/a.test/post/d1" data-tooltip="x">x</a><p itemprop="articleBody">deep</p></article>)";
  BskyExtract(kBskyPage, html);
  std::string ld = "<script type=\"application/ld+json\">";
  for (int i = 0; i < 100000; ++i) ld += "{\"@graph\":[";
  ld += "1";
  for (int i = 0; i < 100000; ++i) ld += "]}";
  ld += "</script>";
  EXPECT_TRUE(BskyExtract(kBskyPage, ld).empty());
}

}  // namespace
}  // namespace vesko::server::extractor::bluesky
