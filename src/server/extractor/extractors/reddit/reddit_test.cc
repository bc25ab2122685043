/*
 * Pins down the behaviour declared in reddit.h, from single helpers up to whole Extract and
 * Preview runs, using inline HTML and JSON-LD strings plus fixture files. The small builders at
 * the top turn a URL and markup into a document::Document, or markup into a parsed page, which the
 * tests hand to the extractor or directly to one parsing step. Extraction tests compare the
 * finished title, text and metadata, while helper tests use tables of inputs and wanted results.
 * Tests share constants but no mutable state, so their order does not matter.
 */
#include "server/extractor/extractors/reddit/reddit.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/html/dom.h"
#include "platform/html/selector.h"
#include "platform/sanitizer/sanitizer.h"

namespace vesko::server::extractor::reddit {
namespace {

using nlohmann::json;

// The path supplies the post ID "abc123", and its capital "Go" is kept, which is why the wanted
// text and metadata say "r/Go" and not "r/go".
constexpr std::string_view kRedditPostPage = "https://www.reddit.com/r/Go/comments/abc123/title/";
// One expected text serves all the layout fixtures. It shows the format: title, one line per known
// field, body, then the comments. The reply by bob sits one level below alice, so both of its
// lines start with two spaces, and having no score it gets no bracketed points.
constexpr std::string_view kRedditWantText =
    "Title\nsubmitted by u\nsubreddit: r/Go\nscore: 12\n\nbody\n\nComments\n\nalice [3 points]\nhi\n\n  bob\n  reply";

// Reads a testdata file relative to VESKO_SOURCE_DIR, which must be defined as a string at build
// time. A file that cannot be opened yields an empty string, so the emptiness check reports it by
// name and does not leave a puzzling extraction failure as the first sign.
std::string RedditFixture(const std::string& name) {
  std::ifstream in(std::string(VESKO_SOURCE_DIR) + "/src/server/extractor/extractors/reddit/testdata/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << name;
  return ss.str();
}

// Sets just the URL and HTML. Title, Text and Metadata keep their defaults, so whatever a test
// finds there afterwards was put there by the extractor or by the test itself.
document::Document RedditDoc(std::string_view url, std::string html) {
  document::Document doc;
  doc.URL = std::string(url);
  doc.HTML = std::move(html);
  return doc;
}
// Parses markup for tests that call a parsing step directly, without an extractor. The streamed
// error text is evaluated only when the expectation fails, so a successful parse never asks for an
// error.
platform::html::Document RedditPage(std::string_view html) {
  auto page = platform::html::Document::Parse(html);
  EXPECT_TRUE(page) << page.error().text();
  return *std::move(page);
}

// Unwraps the parse result at once, so it is meant for selector literals known to be valid.
platform::html::Selector RedditSel(std::string_view text) { return platform::html::Selector::Parse(text).value(); }

TEST(RedditTest, Describes) {
  RedditExtractor e;
  EXPECT_EQ(e.Name(), "Reddit");
  EXPECT_EQ(e.Description(), "Extracts a Reddit post and every comment already present on its post page.");
  EXPECT_EQ(e.Capabilities(), (sdk::Capabilities{.Enrich = false, .Extract = true, .Preview = true}));
  // A newly built extractor, with no configuration applied, already reports itself as enabled.
  EXPECT_TRUE(e.GetConfig()->enable);
}

// Covers host, path and ID rules together. The host must be reddit.com, a subdomain of it or
// redd.it: "notreddit.com" fails for lack of a dot before the name, "reddit.com.example" for what
// follows it. Letter case, a port and a trailing dot on the host do not matter. Feed and data
// endings such as ".RSS" or ".json" are refused in any case, as they do not lead to a post page.
// An empty subreddit segment still gives a post, with an empty subreddit.
TEST(RedditTest, PostURL) {
  const struct {
    const char* url;
    bool ok;
    const char* id;
    const char* sub;
  } cases[] = {
      {"https://old.reddit.com/r/GoLang/comments/AbC123/some_title_slug/", true, "abc123", "GoLang"},
      {"https://www.reddit.com/R/go/COMMENTS/x1/", true, "x1", "go"},
      {"http://reddit.com/r/go/comments/x1/slug/c9/", true, "x1", "go"},
      {"https://www.reddit.com/r/go/comments/a_b/", false, "", ""},
      {"https://www.reddit.com/r/go/comments/a-b/", false, "", ""},
      {"https://www.reddit.com/r/go/comments/x1/slug/.RSS", false, "", ""},
      {"https://www.reddit.com/r/go/comments/x1/slug.json", false, "", ""},
      {"https://www.reddit.com/r/go/comments/x1/slug.Xml/", false, "", ""},
      {"https://www.reddit.com/comments/Q9", true, "q9", ""},
      {"https://www.reddit.com/comments/", false, "", ""},
      {"https://www.reddit.com/r/go/", false, "", ""},
      {"https://www.reddit.com/r//comments/x1", true, "x1", ""},
      {"https://redd.it/XyZ9", true, "xyz9", ""},
      {"https://redd.it/xyz9/", true, "xyz9", ""},
      {"https://redd.it/xyz9/extra", false, "", ""},
      {"https://redd.it/", false, "", ""},
      {"https://www.reddit.com.:8443/r/go/comments/x1", true, "x1", "go"},
      {"HTTPS://WWW.REDDIT.COM/r/go/comments/x1", true, "x1", "go"},
      {"ftp://www.reddit.com/r/go/comments/x1", false, "", ""},
      {"https://notreddit.com/r/go/comments/x1", false, "", ""},
      {"https://reddit.com.example/r/go/comments/x1", false, "", ""},
      {"not a url", false, "", ""},
  };
  for (const auto& c : cases) {
    // The ID comes back lower-cased so that it can be compared with IDs found in the markup, while
    // the subreddit keeps the case of the path: "AbC123" becomes "abc123" but "GoLang" stays.
    const auto got = redditPostURL(c.url);
    ASSERT_EQ(got.has_value(), c.ok) << c.url;
    // For a refused URL the check above has already said everything, and reading the empty
    // optional would be undefined behaviour.
    if (!got) continue;
    EXPECT_EQ(got->postID, c.id) << c.url;
    EXPECT_EQ(got->subreddit, c.sub) << c.url;
  }
  RedditExtractor e;
  EXPECT_TRUE(e.Match(RedditDoc(kRedditPostPage, "")));
  EXPECT_FALSE(e.Match(RedditDoc("https://www.reddit.com/r/go/", "")));
}

// The prefix is optional but must be the right one when present: "abc" passes as it is, "
// T3_AbC12 " is trimmed, lower-cased and stripped to "abc12", and "t2_abc" is empty when "t1_" is
// asked for. A bare "t1_" is empty too, as no ID is left after the prefix.
TEST(RedditTest, NormalizeThingID) {
  const struct {
    const char* value;
    const char* prefix;
    const char* want;
  } cases[] = {
      {"  T3_AbC12 ", "t3_", "abc12"}, {"t1_abc", "t3_", ""},    {"t3_a_b", "t3_", ""},
      {"abc", "t3_", "abc"},           {"t2_abc", "t1_", ""},    {"t1_", "t1_", ""},
      {"t1_x9", "t1_", "x9"},          {"", "t3_", ""},          {"t3_ab cd", "t3_", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeThingID(c.value, c.prefix), c.want) << c.value;
}

TEST(RedditTest, FindPost) {
  {
    // Both candidates have titles, so only the post-id can decide: "t3_abc" without its prefix
    // equals the wanted "abc", and the second element wins although it comes later.
    auto page = RedditPage(
        "<shreddit-post id=\"first\"><h1 slot=\"title\">A</h1></shreddit-post>"
        "<shreddit-post id=\"second\" post-id=\"t3_abc\"><h1 slot=\"title\">B</h1></shreddit-post>");
    const platform::html::Node* p = findPost(page, "abc");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->AttrOr("id"), "second");
  }
  {
    // No candidate carries an ID here, so the titled one is preferred to the one that comes first.
    auto page = RedditPage(
        "<shreddit-post id=\"first\"><p>x</p></shreddit-post>"
        "<shreddit-post id=\"second\"><h1 slot=\"title\">B</h1></shreddit-post>");
    const platform::html::Node* p = findPost(page, "abc");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->AttrOr("id"), "second");
  }
  {
    // A lone candidate is accepted with neither an ID nor a title, unlike the ambiguous pair
    // further down.
    auto page = RedditPage("<div data-testid=\"post-container\" id=\"only\"><p>x</p></div>");
    const platform::html::Node* p = findPost(page, "abc");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->AttrOr("id"), "only");
  }
  {
    // Marked as the comments page beats the titled one.
    auto page = RedditPage(
        "<shreddit-post id=\"a\"><h1 slot=\"title\">A</h1></shreddit-post>"
        "<shreddit-post id=\"b\" view-context=\"commentspage\"></shreddit-post>");
    EXPECT_EQ(findPost(page, "")->AttrOr("id"), "b");
  }
  {
    // Two untitled matches of the first selector: the next selector decides.
    auto page = RedditPage("<shreddit-post></shreddit-post><shreddit-post></shreddit-post>"
                           "<main><article id=\"art\"><p>x</p></article></main>");
    EXPECT_EQ(findPost(page, "zz")->AttrOr("id"), "art");
  }
  auto none = RedditPage("<p>nothing</p>");
  EXPECT_EQ(findPost(none, "abc"), nullptr);
  // A permalink names the post as well.
  auto linked = RedditPage("<div data-testid=\"post-container\" id=\"x\" data-permalink=\"/r/go/comments/Abc/t/\"></div>");
  // The attribute holds a relative path, which can be read as a post URL only once it is resolved
  // against a Reddit host. The ID is then lower-cased like any other, "Abc" to "abc".
  EXPECT_EQ(selectionPostID(linked.Find(RedditSel("div"))), "abc");
}

// Runs the same post through each supported layout and demands identical text and metadata. A
// change to one layout's selectors that alters the result therefore shows up against the shared
// expected text.
TEST(RedditTest, ExtractLayouts) {
  const struct {
    const char* fixture;
    const char* published;
  } cases[] = {
      {"slots.html", "2024-01-02T03:04:05.000000+0000"},
      {"testid.html", ""},
      {"fullname.html", ""},
      {"jsonld.html", "2024-01-02T03:04:05Z"},
  };
  RedditExtractor e;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    document::Document doc = RedditDoc(kRedditPostPage, RedditFixture(c.fixture));
    ASSERT_TRUE(e.Match(doc));
    const auto r = e.Extract(doc);
    ASSERT_EQ(r.Decision(), sdk::DecisionDone) << (r.Err() ? r.Err()->text() : "");
    EXPECT_EQ(doc.Title, "Title");
    // Exact comparison, so blank lines, comment order and indentation are all part of the
    // contract.
    EXPECT_EQ(doc.Text, kRedditWantText);
    ASSERT_TRUE(doc.Metadata);
    const auto& m = *doc.Metadata;
    EXPECT_EQ(m.at("type"), "reddit");
    EXPECT_EQ(m.at("comments"), 2);
    EXPECT_EQ(m.at("post_id"), "abc123");
    EXPECT_EQ(m.at("subreddit"), "r/Go");
    EXPECT_EQ(m.at("author"), "u");
    EXPECT_EQ(m.at("score"), "12");
    // Fields without a value are left out of the metadata and not stored as empty strings, so
    // readers have to test for the key before using it.
    EXPECT_FALSE(m.contains("link"));
    EXPECT_FALSE(m.contains("flair"));
    // An empty string in the table means the layout gives no date, and then the key itself must be
    // missing. Dates are passed through as the page writes them, which is why the two dated
    // fixtures expect different formats for the same second.
    if (*c.published) {
      EXPECT_EQ(m.at("published"), c.published);
    } else {
      EXPECT_FALSE(m.contains("published"));
    }
  }
}

// Depth comes from an explicit attribute if a usable one exists, otherwise from the number of
// enclosing comments.
TEST(RedditTest, CommentDepths) {
  const platform::html::Selector shreddit = RedditSel("shreddit-comment");
  auto nested = RedditPage(
      "<shreddit-comment id=\"a\"><shreddit-comment id=\"b\"><shreddit-comment id=\"c\">"
      "</shreddit-comment></shreddit-comment></shreddit-comment>");
  const auto all = nested.FindAll(shreddit);
  ASSERT_EQ(all.size(), 3u);
  // No depth attributes are present, so the count of comment ancestors decides: a has 0, b has 1
  // and c has 2.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(commentDepth(all[i], shreddit), i);

  // Negative or non-numeric values are passed over: "-1" gives way to data-depth 5, and "x" with
  // data-depth "-3" ends at the nesting count, 2. Values above the limit are clamped, so 300
  // becomes kMaxDepth. Numbers too large for an integer follow their sign: the positive one clamps
  // to the limit, the negative one falls back to nesting. An explicit 0 is valid and overrides the
  // nesting.
  const struct {
    const char* attrs;
    int want;
  } cases[] = {
      {"depth=\"4\"", 4},
      {"depth=\" +7 \"", 7},
      {"depth=\"-1\" data-depth=\"5\"", 5},
      {"depth=\"x\" data-depth=\"-3\"", 2},
      {"depth=\"2.5\"", 2},
      {"depth=\"300\"", kMaxDepth},
      {"depth=\"99999999999999999999999\"", kMaxDepth},
      {"depth=\"-99999999999999999999999\"", 2},
      {"depth=\"0\"", 0},
  };
  for (const auto& c : cases) {
    // The element under test sits inside two others, so a result of 2 is what falling back to the
    // nesting count gives.
    auto page = RedditPage(std::string("<shreddit-comment><shreddit-comment><shreddit-comment ") + c.attrs +
                           "></shreddit-comment></shreddit-comment></shreddit-comment>");
    EXPECT_EQ(commentDepth(page.FindAll(shreddit)[2], shreddit), c.want) << c.attrs;
  }
}

// The comments are never closed, so each one opens inside the one before. Walking ancestors,
// collecting text and building the preview must all cope with that nesting.
TEST(RedditTest, DeeplyNestedComments) {
  std::string page = "<shreddit-post><h1 slot=\"title\">T</h1></shreddit-post>";
  for (int i = 0; i < 700; ++i) page += "<shreddit-comment author=\"a\"><p>t</p>";
  document::Document doc = RedditDoc("https://www.reddit.com/comments/abc/", page);
  RedditExtractor e;
  ASSERT_EQ(e.Extract(doc).Decision(), sdk::DecisionDone);
  const int count = doc.Metadata->at("comments").get<int>();
  // A range and not an exact count: the test asks that a large part of the nested comments
  // survives, without fixing how many levels the page tree keeps.
  EXPECT_GT(count, 100);
  EXPECT_LE(count, 700);
  EXPECT_EQ(e.Preview(doc).Decision(), sdk::DecisionDone);
}

TEST(RedditTest, CommentBodiesAndIDs) {
  // The direct "comment" slot wins over a reply's body that comes first.
  auto page = RedditPage(
      "<shreddit-comment-tree><shreddit-comment comment-id=\"t1_Top\" author=\"a\">"
      "<shreddit-comment id=\"t3_bad\" author=\"b\"><div slot=\"comment\"><p>inner</p></div></shreddit-comment>"
      "<div slot=\"comment\"><p>outer <a href=\"/x\">link</a></p></div></shreddit-comment>"
      "<shreddit-comment thingid=\"t1_only\"></shreddit-comment>"
      "<shreddit-comment></shreddit-comment></shreddit-comment-tree>");
  auto base = RedditPage("<p></p>");
  (void)base;
  const auto comments = parseComments(page, nullptr);
  ASSERT_EQ(comments.size(), 3u);
  EXPECT_EQ(comments[0].ID, "top");
  // The reply's slot comes earlier in the markup, so taking the first matching descendant would
  // give "inner" here and attribute the reply's words to its parent.
  EXPECT_EQ(comments[0].Text, "outer link");
  EXPECT_EQ(comments[0].Depth, 0);
  EXPECT_EQ(comments[1].ID, "");
  EXPECT_EQ(comments[1].Text, "inner");
  EXPECT_EQ(comments[1].Depth, 1);
  EXPECT_EQ(comments[2].ID, "only");
  EXPECT_EQ(comments[2].Text, "");

  // Every element of the first selector dropped: the others are not tried.
  auto dropped = RedditPage("<shreddit-comment></shreddit-comment><div data-testid=\"comment\">x</div>");
  EXPECT_TRUE(parseComments(dropped, nullptr).empty());
  // Without a comment tree element, comments anywhere count.
  auto loose = RedditPage("<div data-fullname=\"t1_q\" data-author=\"z\"></div>");
  ASSERT_EQ(parseComments(loose, nullptr).size(), 1u);
}

// With no "comment" slot the text has to be gathered from the whole element. Meta slot, icon,
// button, script, action row and nested comment are all left out, yet "after" stays, because it
// belongs to the parent although it shares a wrapper with the reply.
TEST(RedditTest, FallbackCommentTextLeavesPageAlone) {
  auto page = RedditPage(
      "<shreddit-comment author=\"a\"><div slot=\"commentMeta\">meta</div><p>own text</p>"
      "<svg><text>icon</text></svg><button>Reply</button><script>x()</script>"
      "<shreddit-comment-action-row>share</shreddit-comment-action-row>"
      "<div><shreddit-comment author=\"b\"><p>reply text</p></shreddit-comment><p>after</p></div>"
      "<p>tail</p></shreddit-comment>");
  // Serialised before the call so that any removal or edit in the tree would show. Parsing still
  // needs the nested reply afterwards, as a comment of its own.
  const std::string before = page.HTML();
  const platform::html::Selector shreddit = RedditSel("shreddit-comment");
  const auto all = page.FindAll(shreddit);
  EXPECT_EQ(fallbackCommentText(all[0], shreddit), "own text\nafter\ntail");
  EXPECT_EQ(page.HTML(), before);
  const auto comments = parseComments(page, nullptr);
  ASSERT_EQ(comments.size(), 2u);
  EXPECT_EQ(comments[0].Text, "own text\nafter\ntail");
  // The fallback has no markup of its own to show, so the HTML is built from the plain text: one
  // paragraph with a break for each newline.
  EXPECT_EQ(comments[0].HTML, "<p>own text<br>after<br>tail</p>");
  EXPECT_EQ(comments[1].Text, "reply text");
  EXPECT_EQ(comments[1].Depth, 1);
}

TEST(RedditTest, StructuredData) {
  // The page is destroyed when the lambda returns. The result outlives it because redditPost owns
  // its strings.
  const auto post = [](std::string_view ld) {
    auto page = RedditPage("<script type=\"application/ld+json\">" + std::string(ld) + "</script>");
    return structuredRedditPost(page);
  };
  auto a = post(R"({"@type":"DiscussionForumPosting","headline":"H","upvoteCount":null,
    "interactionStatistic":[{"interactionType":"https://schema.org/LikeAction","userInteractionCount":7}]})");
  ASSERT_TRUE(a);
  // A upvoteCount key that is present but null still counts as the answer, so the 7 likes are not
  // used in its place.
  EXPECT_EQ(a->Score, "");
  auto b = post(R"({"@type":"SocialMediaPosting","headline":"H","interactionStatistic":[
    {"interactionType":{"@type":"CommentAction"},"userInteractionCount":5},
    {"interactionType":{"@type":"LikeAction"},"userInteractionCount":1234}]})");
  ASSERT_TRUE(b);
  // Without upvoteCount the statistics are searched by interaction type. The CommentAction entry
  // comes first but its 5 is not a score, so the LikeAction count is taken. The type may be a
  // schema URL string, as above, or an object with "@type", as here.
  EXPECT_EQ(b->Score, "1234");
  // The post is found below "mainEntity", with a type written as a URL with "#". Both "comment"
  // and "comments" are read, each as a single object or a list.
  auto c = post(R"({"mainEntity":{"@type":"http://schema.org#DiscussionForumPosting","name":"N",
    "comment":{"@type":"Comment","text":"one","comments":[{"@type":"Comment","text":"two b"}],
               "comment":[{"@type":"Comment","text":"two a","comment":{"@type":"Comment","text":"three"}}]},
    "comments":[{"@type":"Comment"},{"@type":"Thing","comment":{"@type":"Comment","text":"hidden"}}]}})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Title, "N");
  ASSERT_EQ(c->Comments.size(), 5u);
  // The walk is depth first, with "comment" ahead of "comments" even where the JSON writes them
  // the other way round: "one", its "comment" reply "two a", that one's reply "three", then "two
  // b" from "comments". A Comment without text keeps its place as an empty entry, while the Thing
  // is skipped along with the "hidden" comment inside it.
  const std::pair<const char*, int> want[] = {{"one", 0}, {"two a", 1}, {"three", 2}, {"two b", 1}, {"", 0}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(c->Comments[i].Text, want[i].first) << i;
    EXPECT_EQ(c->Comments[i].Depth, want[i].second) << i;
  }
  EXPECT_FALSE(post(R"({"@type":"WebPage"})"));
  EXPECT_FALSE(post("not json"));

  // Scores are written without exponent or needless fraction: 1234.0 gives "1234" and 1e21 is
  // spelled out in full. Strings pass through unchanged, and null or a boolean gives an empty
  // string.
  const struct {
    const char* value;
    const char* want;
  } numbers[] = {{"1234", "1234"}, {"1234.0", "1234"}, {"12.5", "12.5"}, {"1e21", "1000000000000000000000"},
                 {"-3", "-3"},     {"\"7 k\"", "7 k"},  {"null", ""},     {"true", ""}};
  for (const auto& n : numbers) EXPECT_EQ(formatStructuredNumber(json::parse(n.value)), n.want) << n.value;
  // A type may be a list, where one matching entry is enough, and names compare without regard to
  // case.
  EXPECT_TRUE(schemaTypeMatches(json::parse(R"(["Thing","discussionforumposting"])"), "DiscussionForumPosting"));
  EXPECT_TRUE(schemaTypeMatches(json::parse(R"({"@type":"https://schema.org/Comment/"})"), "Comment"));
  EXPECT_FALSE(schemaTypeMatches(json::parse("3"), "Comment"));
}

TEST(RedditTest, StructuredDataNestingIsBounded) {
  // Builds valid JSON with the given number of comments, each inside the one before and closed by
  // the same number of braces, so a refusal comes from the depth and not from bad syntax.
  auto nested = [](int levels) {
    std::string deep;
    for (int i = 0; i < levels; ++i) deep += R"({"@type":"Comment","text":"x","comment":)";
    deep += "null";
    for (int i = 0; i < levels; ++i) deep += "}";
    return RedditPage(R"(<script type="application/ld+json">{"@type":"DiscussionForumPosting","comment":)" + deep +
                      "}</script>");
  };
  // Deeper than the comment walk goes, within what the JSON reader takes.
  auto post = structuredRedditPost(nested(kMaxDepth + 100));
  ASSERT_TRUE(post);
  // Depths 0 to kMaxDepth are allowed, and this chain has one comment per depth, hence at most 256
  // + 1 = 257 of the 356 nested comments.
  EXPECT_LE(post->Comments.size(), static_cast<std::size_t>(kMaxDepth) + 1);
  // Deeper than the JSON reader takes: the block is refused, not walked.
  EXPECT_FALSE(structuredRedditPost(nested(5000)));
  // Balanced brackets, again valid JSON but with no object in it. What matters is that reading it
  // returns at all and does not exhaust the stack.
  std::string arrays(100000, '[');
  arrays += std::string(100000, ']');
  auto flat = RedditPage(R"(<script type="application/ld+json">)" + arrays + "</script>");
  EXPECT_FALSE(structuredRedditPost(flat));
}

// JSON-LD fills gaps and does not overwrite: the page title stays, while the missing author and
// the absent comments are taken over. The body is the exception, since markup without words does
// not count as a body.
TEST(RedditTest, MergeKeepsPageValues) {
  redditPost page;
  page.Title = "page";
  page.BodyHTML = "<img src=\"a.png\">";
  redditPost ld;
  ld.Title = "ld";
  ld.Author = "ann";
  ld.Comments.push_back(redditComment{.Text = "c"});
  mergeStructuredPost(page, ld);
  EXPECT_EQ(page.Title, "page");
  EXPECT_EQ(page.Author, "ann");
  EXPECT_EQ(page.BodyHTML, "");  // media-only markup gives way to the empty JSON-LD body
  EXPECT_EQ(page.Comments.size(), 1u);
}

TEST(RedditTest, SharedHelpers) {
  for (const char* v : {"Go", "r/Go", "R/Go", " /r/Go/ ", "//Go//"}) EXPECT_EQ(normalizeSubreddit(v), "r/Go") << v;
  EXPECT_EQ(normalizeSubreddit(" / "), "");
  const struct {
    const char* title;
    const char* sub;
    const char* want;
  } titles[] = {
      {"Hello : r/Go", "r/Go", "Hello"},
      {"Hello - Reddit", "r/Go", "Hello"},
      {"Hello | r/Go : Reddit", "r/Go", "Hello | r/Go"},
      {"Hello : r/go", "r/Go", "Hello : r/go"},
      {"Hello : r/Go", "", "Hello : r/Go"},
      {" A &amp; B ", "", "A & B"},
  };
  for (const auto& t : titles) EXPECT_EQ(cleanRedditTitle(t.title, t.sub), t.want) << t.title;
  EXPECT_EQ(paragraphHTML("a & b\r\nc<d>"), "<p>a &amp; b<br>c&lt;d&gt;</p>");
  // A link is worth showing only if it leads away from the post. The page's own URL and the short
  // link with the same ID give nothing, and so do relative or non-web links.
  const std::string page = "https://www.reddit.com/r/go/comments/abc/title/";
  EXPECT_EQ(meaningfulPostLink(page, page, "abc"), "");
  EXPECT_EQ(meaningfulPostLink("https://redd.it/abc", page, "abc"), "");
  EXPECT_EQ(meaningfulPostLink(" https://example.org/a?b=1 ", page, "abc"), "https://example.org/a?b=1");
  // The ID "x" matches neither URL, so it is the URL comparison that finds them equal, with the
  // host compared regardless of case.
  EXPECT_EQ(meaningfulPostLink("https://WWW.reddit.com/r/go/wiki", "https://www.reddit.com/r/go/wiki", "x"), "");
  EXPECT_EQ(meaningfulPostLink("ftp://example.org/a", page, "abc"), "");
  EXPECT_EQ(meaningfulPostLink("/relative", page, "abc"), "");
}

TEST(RedditTest, LinkAndMediaBody) {
  RedditExtractor e;
  // The link is relative in the markup but absolute in the result, so it must be resolved before
  // meaningfulPostLink sees it, as that refuses relative links. The image-only body adds nothing
  // to the text but still appears in the preview, with its source made absolute.
  document::Document doc = RedditDoc(
      "https://www.reddit.com/comments/abc/",
      "<shreddit-post content-href=\"/r/other/wiki/page\" post-flair-text=\"News\"><h1 slot=\"title\">T</h1>"
      "<div slot=\"text-body\"><img src=\"/i.png\"></div></shreddit-post>");
  ASSERT_EQ(e.Extract(doc).Decision(), sdk::DecisionDone);
  EXPECT_EQ(doc.Text, "T\nflair: News\n\nlink: https://www.reddit.com/r/other/wiki/page");
  EXPECT_EQ(doc.Metadata->at("link"), "https://www.reddit.com/r/other/wiki/page");
  EXPECT_EQ(doc.Metadata->at("flair"), "News");
  auto p = e.Preview(doc);
  ASSERT_EQ(p.Decision(), sdk::DecisionDone);
  EXPECT_NE(p.Response().Content.find("<img src=\"https://www.reddit.com/i.png\""), std::string::npos)
      << p.Response().Content;

  // A meta body inside the post element replaces media-only markup.
  document::Document meta = RedditDoc(
      "https://www.reddit.com/comments/abc/",
      "<shreddit-post><h1 slot=\"title\">T</h1><div slot=\"text-body\"><img src=\"/i.png\"></div>"
      "<meta itemprop=\"articleBody\" content=\"words\"></shreddit-post>");
  ASSERT_EQ(e.Extract(meta).Decision(), sdk::DecisionDone);
  EXPECT_EQ(meta.Text, "T\n\nwords");

  // Markup and references in values are read as plain text.
  document::Document marked = RedditDoc(
      "https://www.reddit.com/comments/abc/",
      "<shreddit-post author=\"x&amp;y\" score=\"&lt;b&gt;7\"><h1 slot=\"title\">A &amp; &lt; b</h1></shreddit-post>");
  ASSERT_EQ(e.Extract(marked).Decision(), sdk::DecisionDone);
  // The score is decoded twice over: the HTML parser turns the attribute into "<b>7", and reading
  // that as markup leaves "7". The heading's "<" is followed by a space, so it starts no tag and
  // survives as a character.
  EXPECT_EQ(marked.Text, "A & < b\nsubmitted by x&y\nscore: 7");
  const auto mp = e.Preview(marked);
  // The plain title is escaped again on its way into HTML.
  EXPECT_TRUE(mp.Response().Content.starts_with("<h2><a href=\"https://www.reddit.com/comments/abc/\">A &amp; &lt; b</a>"))
      << mp.Response().Content;

  // Title only, from a /comments/<id> URL.
  document::Document bare = RedditDoc("https://www.reddit.com/comments/abc/", "<shreddit-post><h1 slot=\"title\">"
                                                                            "Only</h1></shreddit-post>");
  ASSERT_EQ(e.Extract(bare).Decision(), sdk::DecisionDone);
  EXPECT_EQ(bare.Text, "Only");
  EXPECT_EQ(bare.Metadata->at("comments"), 0);
  EXPECT_EQ(bare.Metadata->at("post_id"), "abc");
}

// Each row fails at a later stage: the URL is refused, then no post element is found, then a post
// is found but is empty. Extract and Preview must give the same error for each.
TEST(RedditTest, RefusedPagesLeaveDocument) {
  RedditExtractor e;
  const struct {
    const char* url;
    const char* html;
    const char* err;
  } cases[] = {
      {"https://example.org/r/go/comments/abc/", "<shreddit-post><h1 slot=\"title\">T</h1></shreddit-post>",
       "not a Reddit post page"},
      {"https://www.reddit.com/r/go/comments/abc/", "<p>just text</p>", "no Reddit post found"},
      {"https://www.reddit.com/comments/abc/", "<shreddit-post></shreddit-post>", "reddit post has no content"},
  };
  for (const auto& c : cases) {
    document::Document doc = RedditDoc(c.url, c.html);
    doc.Title = "keep";
    doc.Text = "keep text";
    const document::Document before = doc;
    const auto r = e.Extract(doc);
    EXPECT_EQ(r.Decision(), sdk::DecisionContinue) << c.url;
    ASSERT_TRUE(r.Err());
    EXPECT_EQ(r.Err()->text(), c.err);
    EXPECT_EQ(doc.Title, before.Title);
    EXPECT_EQ(doc.Text, before.Text);
    EXPECT_EQ(doc.HTML, before.HTML);
    // Metadata must stay unset, not become an empty object, or a refused page would look like a
    // processed one.
    EXPECT_FALSE(doc.Metadata.has_value());
    const auto p = e.Preview(doc);
    EXPECT_EQ(p.Decision(), sdk::DecisionContinue);
    ASSERT_TRUE(p.Err());
    EXPECT_EQ(p.Err()->text(), c.err);
  }
}

TEST(RedditTest, Preview) {
  redditPost post;
  post.Title = "A & <b>";
  post.Author = "u";
  post.Score = "5";
  // Indentation is relative to depth 3, the lowest here. Depth 4 gives 2em, and depth 23 is 20
  // levels in, which at 2em each would be 40em but is held at 24em. The third comment has no
  // author or score, so its date alone forms the heading; the last has nothing and becomes an
  // empty block.
  post.Comments = {
      redditComment{.Author = "a", .Score = "1", .HTML = "<p>top</p>", .Depth = 3},
      redditComment{.Author = "b", .HTML = "<p>reply</p>", .Depth = 4},
      redditComment{.Published = "2024", .Text = "deep", .HTML = "<p>deep</p>", .Depth = 23},
      redditComment{.Depth = 3},
  };
  const std::string raw = redditPreviewHTML(post, "https://www.reddit.com/comments/x/?a=1&b=2");
  const std::string html = platform::sanitizer::SanitizeHTML(raw);
  EXPECT_NE(html.find("A &amp; &lt;b&gt;</a></h2>"), std::string::npos) << html;
  EXPECT_NE(html.find("<p>submitted by <strong>u</strong> · 5 points</p>"), std::string::npos) << html;
  EXPECT_NE(html.find("<div style=\"margin-left: 0em\"><p><strong>a</strong> · 1 points</p><p>top</p></div>"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("<div style=\"margin-left: 2em\"><p><strong>b</strong></p><p>reply</p></div>"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("<div style=\"margin-left: 24em\"><p>2024</p><p>deep</p></div>"), std::string::npos) << html;
  EXPECT_NE(html.find("<div style=\"margin-left: 0em\"></div>"), std::string::npos) << html;
  // Sanitising a second time must change nothing, which shows that the first pass already gave its
  // final form.
  EXPECT_EQ(platform::sanitizer::SanitizeHTML(html), html);
  // The text indents by the full depth difference.
  const std::string text = redditPostText(post);
  EXPECT_NE(text.find("\n\n" + std::string(40, ' ') + "\n" + std::string(40, ' ') + "deep"), std::string::npos)
      << text;

  // A comment line left empty is written as the indent alone.
  redditPost lines;
  // The lowest depth is 1, so x starts at the margin and its blank line stays empty, while y is
  // indented by two spaces.
  lines.Comments = {redditComment{.Author = "x", .Text = "one\n\ntwo", .Depth = 1},
                    redditComment{.Author = "y", .Text = "r", .Depth = 2}};
  EXPECT_EQ(redditPostText(lines), "Comments\n\nx\none\n\ntwo\n\n  y\n  r");

  RedditExtractor e;
  document::Document doc = RedditDoc(kRedditPostPage, RedditFixture("slots.html"));
  const auto p = e.Preview(doc);
  ASSERT_EQ(p.Decision(), sdk::DecisionDone);
  EXPECT_EQ(p.Response().Template, "");
  EXPECT_TRUE(p.Response().Content.starts_with("<h2><a href=\"https://www.reddit.com/r/Go/comments/abc123/title/\">"
                                               "Title</a></h2>"))
      << p.Response().Content;
  EXPECT_NE(p.Response().Content.find("<hr><h2>Comments</h2>"), std::string::npos) << p.Response().Content;
  // Preview must return markup that has already been through the sanitiser, unlike
  // redditPreviewHTML, whose result is raw.
  EXPECT_EQ(platform::sanitizer::SanitizeHTML(p.Response().Content), p.Response().Content);
}

}  // namespace
}  // namespace vesko::server::extractor::reddit
