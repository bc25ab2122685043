/*
 * Checks the helpers with tables of inputs and expected results, then runs Extract and Preview on
 * whole documents. The tables pin down the edge cases of address, handle, author and link parsing
 * that extraction relies on. TwitterDoc builds the input documents, and TwitterMeta reads metadata
 * back from the results. The timeline test reads a fixture from the source tree, while the others
 * carry their HTML inline. The tests share no state and can run in any order.
 */
#include "server/extractor/extractors/twitter/twitter.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>

#include "platform/html/dom.h"
#include "platform/sanitizer/sanitizer.h"

namespace vesko::server::extractor::twitter {
namespace {

// VESKO_SOURCE_DIR has to be defined by the build. A missing file leaves the stream empty, which
// is reported with the file's name. EXPECT is used because the ASSERT macros work only in
// functions that return void.
std::string ReadTwitterFixture(std::string_view name) {
  std::ifstream in(std::string(VESKO_SOURCE_DIR) + "/src/server/extractor/extractors/twitter/testdata/" +
                   std::string(name));
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << name;
  return ss.str();
}

// The user id is a non-zero value, so a test can tell that it was copied to the tweets and not
// left at a default.
document::Document TwitterDoc(std::string_view url, std::string html) {
  document::Document doc;
  doc.URL = std::string(url);
  doc.HTML = std::move(html);
  doc.UserID = 42;
  return doc;
}

// Gives an empty string for missing metadata, a missing key and a value that is not a string, so
// an expected "" covers all three.
std::string TwitterMeta(const document::Document& d, const std::string& key) {
  if (!d.Metadata) return {};
  auto it = d.Metadata->find(key);
  return it == d.Metadata->end() || !it->second.is_string() ? std::string() : it->second.get<std::string>();
}

TEST(TwitterTest, Describes) {
  TwitterExtractor e;
  EXPECT_EQ(e.Name(), "Twitter");
  EXPECT_EQ(e.Description(),
            "Extracts tweets as individual documents from Twitter and X feeds, profiles, and tweet pages.");
  EXPECT_EQ(e.Capabilities(), (sdk::Capabilities{.Enrich = false, .Extract = true, .Preview = true}));
  EXPECT_TRUE(e.GetConfig()->enable);
  // The extractor defines no options of its own, so a configuration that carries one is expected
  // to be refused with the option's name in the message.
  auto cfg = std::make_shared<config::Extractor>();
  cfg->options["token"] = config::Value("x");
  EXPECT_EQ(e.SetConfig(cfg).error().text(), "unknown option \"token\"");
}

TEST(TwitterTest, Match) {
  const struct {
    const char* url;
    bool want;
  } cases[] = {
      {"https://twitter.com/home", true},       {"https://WWW.Twitter.COM:8443/ann", true},
      {"https://mobile.x.com/ann", true},       {"http://m.twitter.com/", true},
      {"https://x.com", true},                  {"https://api.x.com/ann", false},
      {"https://example.com/x.com", false},     {"x.com/ann", false},
      {"https://t.co/abc", false},              {"not a url", false},
  };
  TwitterExtractor e;
  for (const auto& c : cases) EXPECT_EQ(e.Match(TwitterDoc(c.url, "")), c.want) << c.url;
  // The type metadata is enough for a match, even on a host that is not in the list.
  document::Document tweet = TwitterDoc("https://example.com/", "");
  tweet.AddMetadata("type", "tweet");
  EXPECT_TRUE(e.Match(tweet));
}

// Query, fragment and trailing pieces such as "photo/1" are dropped, and doubled slashes are
// ignored. With two pieces before "status", as in "/a/b/status/5", no handle is taken and the
// "/i/" form results. The first "status" piece decides, so "status/12a/status/9" fails although a
// valid id follows. The word is matched with case, and escapes are decoded before the check:
// "1%32" is the id 12.
TEST(TwitterTest, CanonicalStatusURL) {
  const struct {
    const char* in;
    const char* want;  // empty: not found
    const char* handle;
  } cases[] = {
      {"https://twitter.com/u_1/status/123/photo/1?s=20#x", "https://x.com/u_1/status/123", "u_1"},
      {"  https://MOBILE.twitter.com:443//u_1/status/123/  ", "https://x.com/u_1/status/123", "u_1"},
      {"https://x.com/a/b/status/5", "https://x.com/i/status/5", ""},
      {"https://x.com/i/status/7", "https://x.com/i/status/7", ""},
      {"https://x.com/WEB/status/7", "https://x.com/i/status/7", ""},
      {"https://x.com/u-1/status/7", "https://x.com/i/status/7", ""},
      {"https://x.com/u%5F1/status/1%32", "https://x.com/u_1/status/12", "u_1"},
      {"/ann/status/5", "https://x.com/ann/status/5", "ann"},
      {"https://x.com/u/status/12a/status/9", "", ""},
      {"https://x.com/u/status/%zz", "", ""},
      {"https://x.com/u/status/", "", ""},
      {"https://x.com/u/Status/5", "", ""},
      {"https://example.com/u/status/5", "", ""},
      {"   ", "", ""},
  };
  // Gives "/ann/status/5" a host to resolve against. The table's absolute addresses keep their own
  // host, so example.com is still refused.
  auto base = boost::urls::parse_uri_reference("https://twitter.com/home");
  ASSERT_TRUE(base);
  const boost::urls::url_view page = *base;
  for (const auto& c : cases) {
    const auto got = canonicalStatusURL(c.in, &page);
    if (*c.want == '\0') {
      EXPECT_FALSE(got) << c.in;
      continue;
    }
    // ASSERT ends the test here, because the lines below dereference the result.
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(got->url, c.want) << c.in;
    EXPECT_EQ(got->handle, c.handle) << c.in;
  }
  // Without a base the same path has no host, so it cannot be recognized as one of the site's
  // addresses.
  EXPECT_FALSE(canonicalStatusURL("/ann/status/5", nullptr));
  EXPECT_EQ(statusID("https://x.com/i/status/77/"), "77");
  EXPECT_EQ(statusID(""), "");
}

// A plus sign stays a plus sign, as in paths, not a space as in form data. "a%2Fb" decodes to a
// string with a slash, so an address has to be split into segments before they are decoded. An
// empty segment gives an empty string, while a malformed escape gives no value at all.
TEST(TwitterTest, URLHelpers) {
  const struct {
    const char* segment;
    std::optional<std::string> want;
  } segments[] = {
      {"u_1", "u_1"},   {"u%5F1", "u_1"}, {"%31%32", "12"}, {"a+b", "a+b"},
      {"a%2Fb", "a/b"}, {"%zz", std::nullopt}, {"%4", std::nullopt}, {"", ""},
  };
  for (const auto& c : segments) EXPECT_EQ(decodeSegment(c.segment), c.want) << c.segment;
  const struct {
    const char* url;
    const char* host;
  } hosts[] = {
      {"https://WWW.X.com:8443/a", "www.x.com"}, {"//Twitter.com/a", "twitter.com"}, {"/a/b", ""}, {"mailto:a@b.c", ""},
  };
  for (const auto& c : hosts) {
    auto u = boost::urls::parse_uri_reference(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(hostOf(*u), c.host) << c.url;
  }
}

// The reserved words are refused in any case, and a letter outside ASCII is refused as well. There
// is no upper length limit: the last handle has 37 characters.
TEST(TwitterTest, Handles) {
  const struct {
    const char* handle;
    bool want;
  } cases[] = {
      {"ann_1", true}, {"A", true},     {"i", false},   {"I", false},  {"web", false},
      {"WeB", false},  {"a-b", false},  {"\xC3\xA4x", false},  {"", false},  {"abcdefghijklmnopqrstuvwxyz_0123456789", true},
  };
  for (const auto& c : cases) EXPECT_EQ(validHandle(c.handle), c.want) << c.handle;
  EXPECT_EQ(twitterProfileHandle("/ann_1"), "ann_1");
  EXPECT_EQ(twitterProfileHandle("https://x.com/ann_1/"), "ann_1");
  EXPECT_FALSE(twitterProfileHandle("https://example.com/ann_1"));
  // A profile link has a single path piece, so a status link does not count as one. "/i" has the
  // right shape but is a reserved word.
  EXPECT_FALSE(twitterProfileHandle("/ann_1/status/5"));
  EXPECT_FALSE(twitterProfileHandle("/i"));
}

// The first title repeats "(@you) on X:" inside the quoted tweet, so the cut has to be made at the
// first occurrence. An invalid handle such as "not-valid" is not split off but stays part of the
// name. Entities are decoded: "Ann &amp; Bob" gives "Ann & Bob".
TEST(TwitterTest, Authors) {
  const struct {
    const char* title;
    const char* name;
    const char* handle;
  } titles[] = {
      {"  Ann Lee (@ann_1) on X: \"Hello (@you) on X: there\"", "Ann Lee", "ann_1"},
      {"Ann Lee on Twitter", "Ann Lee", ""},
      {"Ann Lee (@ann_1) on Twitter: \"hi\"", "Ann Lee", "ann_1"},
      {"Ann Lee (@not-valid)", "Ann Lee (@not-valid)", ""},
      {"Ann &amp; Bob (@ab)", "Ann & Bob", "ab"},
      {"", "", ""},
  };
  for (const auto& c : titles) {
    const auto [name, handle] = authorFromPageTitle(c.title);
    EXPECT_EQ(name, c.name) << c.title;
    EXPECT_EQ(handle, c.handle) << c.title;
  }
  // A handle that already has its "@" does not get a second one.
  EXPECT_EQ(formatAuthor("", "@ann"), "@ann");
  EXPECT_EQ(formatAuthor(" Ann ", "ann"), "Ann (@ann)");
  EXPECT_EQ(formatAuthor("Ann", ""), "Ann");
  EXPECT_EQ(formatAuthor("", ""), "");
  // Markup is removed from the name, and a handle with a hyphen is dropped without affecting the
  // name.
  EXPECT_EQ(cleanAuthor("<b>Ann</b>", "a-b"), (std::pair<std::string, std::string>{"Ann", ""}));
}

// "tt.co" ends in "t.co" but is another host, so a suffix comparison would be wrong here.
// "t.co/abc" without a scheme has no host and is not recognized.
TEST(TwitterTest, ShortLinks) {
  EXPECT_TRUE(isTCOURL("https://t.co/abc"));
  EXPECT_TRUE(isTCOURL("http://WWW.T.CO:80/abc"));
  EXPECT_FALSE(isTCOURL("https://tt.co/abc"));
  EXPECT_FALSE(isTCOURL("t.co/abc"));
  const struct {
    const char* text;
    bool bare;
    const char* want;
  } cases[] = {
      {"example.com/a", true, "https://example.com/a"},
      {"example.com/a", false, ""},
      {"HTTPS://Example.com/a?b=1", false, "https://Example.com/a?b=1"},
      {"http://example.com", false, "http://example.com"},
      {"https://example.com/a\xE2\x80\xA6", true, ""},
      {"https://example.com/a...", true, ""},
      {"https://exa mple.com", true, ""},
      {"ftp://example.com/a", false, ""},
      {"https://localhost/a", false, ""},
      {"https://t.co/abc", false, ""},
      {"t.co/abc", true, ""},
      {"hello", true, ""},
      {"", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseOriginalTweetLinkURL(c.text, c.bare), c.want) << c.text;
  // One entry replaces each occurrence of its short address, not just the first.
  EXPECT_EQ(replaceTweetLinkURLs("a https://t.co/x b https://t.co/x", {{"https://t.co/x", "https://e.com/"}}),
            "a https://e.com/ b https://e.com/");
}

// Punctuation around a link stays in place: "(example.com/path)." becomes "({url}).". Runs of
// white space shrink to one space, and the ends are trimmed. "bad.../x" has empty host labels and
// is kept as plain text.
TEST(TwitterTest, NormalizeTweetTextLinks) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"see (example.com/path).", "see ({url})."},
      {"read https://t.co/abc now", "read {url} now"},
      {"  two\n\twords  ", "two words"},
      {"hello world", "hello world"},
      {"\"https://example.org/x\",", "\"{url}\","},
      {"bad.../x", "bad.../x"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeTweetTextLinks(c.in), c.want) << c.in;
  EXPECT_TRUE(relatedTweetText("", "anything"));
  // Both sides become "Read {url} now", so a full address and its short link count as the same
  // text.
  EXPECT_TRUE(relatedTweetText("Read example.com/a now", "Read https://t.co/x now"));
  EXPECT_FALSE(relatedTweetText("Read this", "Something else"));
}

TEST(TwitterTest, Timeline) {
  TwitterExtractor e;
  document::Document doc = TwitterDoc("https://x.com/home", ReadTwitterFixture("timeline.html"));
  ASSERT_TRUE(e.Match(doc));
  const sdk::ExtractResult r = e.Extract(doc);
  EXPECT_EQ(r.Decision(), sdk::DecisionDone);
  EXPECT_FALSE(r.Err());
  EXPECT_TRUE(doc.SkipIndexing);
  // ASSERT guards the indexing below against a list that is too short.
  ASSERT_EQ(doc.ExtraDocuments.size(), 2u);

  const document::Document& t = doc.ExtraDocuments[0];
  EXPECT_EQ(t.URL, "https://x.com/ann_1/status/100");
  EXPECT_EQ(t.Title, "Twitter tweet: Ann (@ann_1)");
  EXPECT_EQ(t.UserID, 42u);
  EXPECT_EQ(TwitterMeta(t, "type"), "tweet");
  EXPECT_EQ(TwitterMeta(t, "author"), "Ann (@ann_1)");
  EXPECT_EQ(TwitterMeta(t, "handle"), "@ann_1");
  EXPECT_EQ(TwitterMeta(t, "published"), "2024-05-01T10:00:00.000Z");
  // The first link is expanded in the text too. The second ends in an ellipsis, so its full
  // address is not known and the visible form stays.
  EXPECT_EQ(t.Text, "Read https://example.com/article and example.org/a-very-long\xE2\x80\xA6");
  EXPECT_NE(t.HTML.find("href=\"https://example.com/article\""), std::string::npos) << t.HTML;
  EXPECT_NE(t.HTML.find(">https://example.com/article</a>"), std::string::npos) << t.HTML;
  EXPECT_EQ(t.HTML.find("t.co"), std::string::npos) << t.HTML;
  // A link that cannot be expanded keeps its text but loses its href, so no short address is left
  // in the HTML.
  EXPECT_NE(t.HTML.find("<a>example.org/a-very-long\xE2\x80\xA6</a>"), std::string::npos) << t.HTML;
  const std::size_t figure = t.HTML.find("<figure>");
  ASSERT_NE(figure, std::string::npos) << t.HTML;
  // Both photos share a single figure, in page order, and it closes the body.
  EXPECT_EQ(t.HTML.find("<figure>", figure + 1), std::string::npos) << t.HTML;
  EXPECT_LT(t.HTML.find("one.jpg"), t.HTML.find("two.jpg"));
  EXPECT_GT(t.HTML.find("two.jpg"), figure);
  EXPECT_TRUE(std::string_view(t.HTML).ends_with("</figure>")) << t.HTML;

  // No handle is known for this tweet, so it gets the "/i/status/" address, the bare title and no
  // handle metadata.
  const document::Document& byID = doc.ExtraDocuments[1];
  EXPECT_EQ(byID.URL, "https://x.com/i/status/200");
  EXPECT_EQ(byID.Title, "Twitter tweet");
  EXPECT_EQ(byID.Text, "A tweet known only by its id");
  EXPECT_EQ(TwitterMeta(byID, "handle"), "");

  // A tweet document passes the chain untouched.
  document::Document again = doc.ExtraDocuments[0];
  ASSERT_TRUE(e.Match(again));
  EXPECT_EQ(e.Extract(again).Decision(), sdk::DecisionDone);
  // The flag has to stay off here, or the tweet itself would be kept out of the index.
  EXPECT_FALSE(again.SkipIndexing);
  EXPECT_TRUE(again.ExtraDocuments.empty());
  EXPECT_EQ(again.HTML, doc.ExtraDocuments[0].HTML);
}

// Shows which source wins. The url meta tag beats a link, and the handle in a link beats the
// author's, which fills in just for the "/i/" form. A numeric data-tweet-id is combined with the
// author's handle. "9x" is not a number, so the page's own address is used, with its handle "page"
// instead of "ann".
TEST(TwitterTest, StatusURLOfATweet) {
  const struct {
    const char* html;
    const char* author;
    const char* want;
  } cases[] = {
      {"<article role=\"article\"><a href=\"/i/status/5\">x</a></article>", "ann", "https://x.com/ann/status/5"},
      {"<article role=\"article\"><a href=\"/i/status/5\">x</a></article>", "", "https://x.com/i/status/5"},
      {"<article role=\"article\"><a href=\"/bob/status/5\">x</a></article>", "ann", "https://x.com/bob/status/5"},
      {"<article role=\"article\"><meta itemprop=\"url\" content=\"https://x.com/c/status/1\"><a href=\"/d/status/2\">x</a></article>",
       "", "https://x.com/c/status/1"},
      {"<article data-tweet-id=\"9\"></article>", "ann", "https://x.com/ann/status/9"},
      {"<article data-tweet-id=\"9x\"></article>", "ann", "https://x.com/page/status/3"},
  };
  auto base = boost::urls::parse_uri_reference("https://x.com/page/status/3");
  const boost::urls::url_view page_url = *base;
  for (const auto& c : cases) {
    auto page = platform::html::Document::Parse(c.html);
    ASSERT_TRUE(page);
    const auto tweets = findTweetSelections(*page);
    ASSERT_EQ(tweets.size(), 1u) << c.html;
    const auto got = tweetStatusURL(*tweets[0], &page_url, c.author);
    ASSERT_TRUE(got) << c.html;
    EXPECT_EQ(got->url, c.want) << c.html;
  }
}

// The first meta tag is blank and is passed over. The second becomes "Line one and {url}" once its
// line feed is collapsed and its link replaced. "Unrelated caption" does not fit that, but the
// second div does. The result keeps the short link, because expanding it is a separate step in
// tweetDocument.
TEST(TwitterTest, StructuredText) {
  auto page = platform::html::Document::Parse(
      "<article itemtype=\"https://schema.org/SocialMediaPosting\"><meta itemprop=\"articleBody\" content=\" \">"
      "<meta itemprop=\"articleBody\" content=\"Line one&#10;and https://example.com/x\">"
      "<div dir=\"auto\">Unrelated caption</div><div dir=\"auto\">Line one and https://t.co/q</div></article>");
  ASSERT_TRUE(page);
  const auto tweets = findTweetSelections(*page);
  ASSERT_EQ(tweets.size(), 1u);
  const auto [text, element] = tweetText(*tweets[0]);
  EXPECT_EQ(text, "Line one and https://t.co/q");
  ASSERT_NE(element, nullptr);

  auto bare = platform::html::Document::Parse(
      "<article role=\"article\"><meta itemprop=\"text\" content=\"a\r\nb &lt;c&gt;\"></article>");
  ASSERT_TRUE(bare);
  const auto [bare_text, bare_element] = tweetText(*findTweetSelections(*bare)[0]);
  EXPECT_EQ(bare_text, "a\nb <c>");  // the parser turns CR LF into LF
  EXPECT_EQ(bare_element, nullptr);
  // With no element the body is built from the plain text, so "<c>" has to be escaped again.
  EXPECT_EQ(tweetContentHTML(*findTweetSelections(*bare)[0], nullptr, bare_text), "<p>a<br>b &lt;c&gt;</p>");
  // CR LF is checked directly here, since text that went through the parser no longer contains it.
  EXPECT_EQ(paragraphHTML("x\ny\r\nz'\""), "<p>x<br>y<br>z&#39;&#34;</p>");
}

// The empty body leaves no tweet elements, so the tweet comes from the address and the meta tags.
// The id 300 is taken from the address, and "ann_1" from the title replaces "someone".
TEST(TwitterTest, TweetPageFromMetaTags) {
  TwitterExtractor e;
  document::Document doc = TwitterDoc(
      "https://twitter.com/someone/status/300?s=20",
      "<html><head><meta property=\"og:description\" content=\" Hello world \">"
      "<meta property=\"og:title\" content=\"Ann (@ann_1) on X: &quot;Hello world&quot;\">"
      "<meta property=\"og:image\" content=\"/img.png\">"
      "<meta property=\"article:published_time\" content=\"2024-01-02\"></head><body></body></html>");
  const sdk::ExtractResult r = e.Extract(doc);
  EXPECT_EQ(r.Decision(), sdk::DecisionDone);
  EXPECT_TRUE(doc.SkipIndexing);
  ASSERT_EQ(doc.ExtraDocuments.size(), 1u);
  const document::Document& t = doc.ExtraDocuments[0];
  EXPECT_EQ(t.URL, "https://x.com/ann_1/status/300");
  EXPECT_EQ(t.Text, "Hello world");
  EXPECT_EQ(t.Title, "Twitter tweet: Ann (@ann_1)");
  EXPECT_EQ(TwitterMeta(t, "author"), "Ann (@ann_1)");
  EXPECT_EQ(TwitterMeta(t, "image"), "/img.png");
  EXPECT_EQ(TwitterMeta(t, "published"), "2024-01-02");
  // The image resolves against the page's original twitter.com address, not the canonical x.com
  // one. The metadata above keeps the relative form.
  EXPECT_EQ(t.HTML, "<p>Hello world</p><figure><img src=\"https://twitter.com/img.png\" alt=\"\"></figure>");
  EXPECT_EQ(t.UserID, 42u);

  // The author's profile link names the handle when the title does not.
  document::Document by_author = TwitterDoc(
      "https://x.com/i/status/301",
      "<meta name=\"description\" content=\"Hi\"><meta property=\"article:author\" content=\"https://x.com/bob/\">"
      "<meta name=\"twitter:image\" content=\"javascript:alert(1)\">");
  EXPECT_EQ(e.Extract(by_author).Decision(), sdk::DecisionDone);
  ASSERT_EQ(by_author.ExtraDocuments.size(), 1u);
  EXPECT_EQ(by_author.ExtraDocuments[0].URL, "https://x.com/bob/status/301");
  EXPECT_EQ(by_author.ExtraDocuments[0].Title, "Twitter tweet: @bob");
  // The image address has a scheme but no host, so no figure is added.
  EXPECT_EQ(by_author.ExtraDocuments[0].HTML, "<p>Hi</p>");
}

// Each case lacks one requirement. The first has a description but no status address, the second a
// status address but no description. The third has tweet markup, but neither the tweet nor the
// page address supplies an id. Passing on is not an error, so Err stays unset.
TEST(TwitterTest, PagesWithoutTweetsPassOnUnflagged) {
  TwitterExtractor e;
  const struct {
    const char* url;
    const char* html;
  } cases[] = {
      {"https://x.com/home", "<html><head><meta property=\"og:description\" content=\"Home\"></head></html>"},
      {"https://x.com/ann/status/5", "<html><body><p>No meta</p></body></html>"},
      {"https://x.com/ann", "<article data-testid=\"tweet\"><p>no status link</p></article>"},
  };
  for (const auto& c : cases) {
    document::Document doc = TwitterDoc(c.url, c.html);
    const document::Document before = doc;
    const sdk::ExtractResult r = e.Extract(doc);
    EXPECT_EQ(r.Decision(), sdk::DecisionContinue) << c.url;
    EXPECT_FALSE(r.Err()) << c.url;
    EXPECT_FALSE(doc.SkipIndexing) << c.url;
    EXPECT_TRUE(doc.ExtraDocuments.empty()) << c.url;
    EXPECT_EQ(doc.HTML, before.HTML);
    EXPECT_FALSE(doc.Metadata) << c.url;
  }
}

TEST(TwitterTest, Preview) {
  TwitterExtractor e;
  document::Document doc = TwitterDoc("https://x.com/a/status/1", "<p onclick=\"x()\">Body</p><script>x()</script>");
  doc.Title = " A <b> ";
  const sdk::PreviewResult p = e.Preview(doc);
  EXPECT_EQ(p.Decision(), sdk::DecisionDone);
  EXPECT_EQ(p.Response().Template, "");
  // The expected value goes through the sanitizer as well, so the test does not depend on how it
  // formats its output. The title is trimmed and escaped, and the script and the onclick handler
  // leave no trace.
  EXPECT_EQ(p.Response().Content, platform::sanitizer::SanitizeHTML("<h2>A &lt;b&gt;</h2><p>Body</p>"));

  // HTML of nothing but spaces counts as blank, so the text is shown instead, with CR LF as a
  // single break.
  document::Document text_only = TwitterDoc("https://x.com/a/status/1", "  ");
  text_only.Text = "one\r\ntwo";
  EXPECT_EQ(e.Preview(text_only).Response().Content, platform::sanitizer::SanitizeHTML("<p>one<br>two</p>"));
  EXPECT_EQ(e.Preview(TwitterDoc("https://x.com/", "")).Response().Content, "");
}

}  // namespace
}  // namespace vesko::server::extractor::twitter
