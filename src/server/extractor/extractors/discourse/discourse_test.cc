/*
 * Checks the Discourse extractor on two levels: its free functions with tables of small inputs,
 * and whole pages through parseDiscourseTopic, Match, Extract and Preview. A page can carry the
 * same post as structured data (SourceRank 1), preloaded JSON (2) or rendered markup (3), and the
 * merge tests fix which copy wins and what the others may still add. Extract writes its result
 * into the document passed to it, so the tests inspect that document afterwards, while Preview
 * hands back HTML in its response. Two tests read a fixture page from the source tree; the others
 * build their input in memory.
 */
#include "server/extractor/extractors/discourse/discourse.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace vesko::server::extractor::discourse {
namespace {

using nlohmann::json;

// The trailing 123 returns as the expected topic_id of the fixture and in the "topic_123" key of
// the preloaded JSON, so keep them in step. The headings with data-topic-id=1 are accepted under
// this URL all the same.
constexpr std::string_view kTopicURL = "https://forum.example.org/t/reset-password/123";
constexpr std::string_view kMarker = "<meta name=\"generator\" content=\"Discourse 3.2\">";

std::string ReadTopicFixture() {
  // The path starts at VESKO_SOURCE_DIR, which the build has to define as a string.
  std::ifstream in(std::string(VESKO_SOURCE_DIR) +
                   "/src/server/extractor/extractors/discourse/testdata/topic.html");
  std::stringstream ss;
  ss << in.rdbuf();
  // ASSERT_FALSE can't be used here, because it returns void from the enclosing function. A
  // missing file leaves the stream empty and is reported at this point, after which the caller
  // carries on with an empty page.
  EXPECT_FALSE(ss.str().empty());
  return ss.str();
}

// Adds no generator marker, so a test that needs a page without one calls this directly instead of
// TopicPage.
document::Document TopicDoc(std::string_view url, std::string html) {
  document::Document doc;
  doc.URL = std::string(url);
  doc.HTML = std::move(html);
  return doc;
}

// A page with the generator marker and `body`.
document::Document TopicPage(std::string_view body, std::string_view url = kTopicURL) {
  // The views are turned into std::string first because C++20 has no operator+ for a string and a
  // string_view. The body goes in unescaped, so callers pass real markup.
  return TopicDoc(url, "<html><head>" + std::string(kMarker) + "</head><body>" + std::string(body) +
                           "</body></html>");
}

TEST(DiscourseTest, Describes) {
  DiscourseExtractor e;
  EXPECT_EQ(e.Name(), "Discourse");
  EXPECT_EQ(e.Description(), "Extracts a Discourse topic and every post already present in the page.");
  // The extra parentheses keep the commas of the braced initializer from splitting the macro's
  // arguments.
  EXPECT_EQ(e.Capabilities(), (sdk::Capabilities{.Enrich = false, .Extract = true, .Preview = true}));
  // Read before SetConfig is called, so this pins the default: a new extractor is enabled.
  EXPECT_TRUE(e.GetConfig()->enable);
  auto cfg = std::make_shared<config::Extractor>();
  cfg->options["depth"] = config::Value(1);
  // An option the extractor doesn't know is refused with its name quoted in the message, rather
  // than ignored.
  EXPECT_EQ(e.SetConfig(cfg).error().text(), "unknown option \"depth\"");
}

TEST(DiscourseTest, TopicURLs) {
  // The accepted shape is http or https, any leading path, a lowercase "t", an optional slug, a
  // positive topic id and an optional post number. So /t/0/123 has the slug "0" and id 123, and
  // /t/some-title/123/4 yields 123, not 4. An id of twenty nines doesn't fit 64 bits and is
  // refused, whereas parseInt64 clamps the same digits.
  const struct {
    const char* url;
    std::int64_t want;  // 0: refused
  } cases[] = {
      {"https://f.example/t/some-title/123", 123},
      {"https://f.example/t/123", 123},
      {"https://f.example/t/some-title/123/4", 123},
      {"https://f.example/forum/t/some-title/123", 123},
      {"https://f.example/t/0/123", 123},
      {"http://f.example:8080/t/some-title/123/?page=2#post_4", 123},
      {"HTTPS://f.example/t/123/", 123},
      {"https://f.example/t/some-title", 0},
      {"https://f.example/t/some-title/123/4/5", 0},
      {"https://f.example/t/some-title/123/x", 0},
      {"https://f.example/t/0", 0},
      {"https://f.example/t/123/some-title", 0},
      {"https://f.example/T/123", 0},
      {"https://f.example/t", 0},
      {"https://f.example/t/some-title/99999999999999999999", 0},
      {"ftp://f.example/t/123", 0},
      {"file:///t/123", 0},
      {"/t/123", 0},
      {"not a url", 0},
  };
  for (const auto& c : cases) {
    const auto got = discourseTopicURL(c.url);
    // Folding a refusal into 0 loses nothing, since /t/0 is itself refused and 0 is never a valid
    // id.
    EXPECT_EQ(got.value_or(0), c.want) << c.url;
  }
}

TEST(DiscourseTest, PageMarkers) {
  // The generator value is compared without regard to case or outer spaces, and the name must end
  // there or at a space: "Discourse 3.2" passes, "Discourses 3.2" and "DiscourseHub" don't. The
  // setup id counts on a meta element but not on a div, and a marker quoted inside a script is
  // text, so a plain substring search would give wrong answers.
  const struct {
    const char* html;
    bool want;
  } cases[] = {
      {"<meta name=\"generator\" content=\"Discourse 3.2\">", true},
      {"<META NAME=\"Generator\" CONTENT=\"  discourse  \">", true},
      {"<meta name=\"generator\" content=\"Discourses 3.2\">", false},
      {"<meta name=\"generator\" content=\"DiscourseHub\">", false},
      {"<meta name=\"generator\" content=\"WordPress 6\">", false},
      {"<meta id=\"Data-Discourse-Setup\" data-x=1>", true},
      {"<meta name=\"discourse/config/environment\" content=\"x\">", true},
      {"<meta name=\"generator\" content=\"Discourse\"/>", true},
      {"<div id=\"data-discourse-setup\"></div>", false},
      {"<script>'<meta name=\"generator\" content=\"Discourse 3\">'</script>", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDiscourseHTML(c.html), c.want) << c.html;

  DiscourseExtractor e;
  // Match needs both a topic URL and a marker, and the two refusals below each take one away. An
  // empty body still matches, so a match doesn't promise that Extract will find posts.
  EXPECT_TRUE(e.Match(TopicPage("")));
  EXPECT_FALSE(e.Match(TopicPage("", "https://forum.example.org/latest")));
  EXPECT_FALSE(e.Match(TopicDoc(kTopicURL, "<p>plain</p>")));
}

TEST(DiscourseTest, Numbers) {
  // Text that isn't a whole integer gives 0, which callers can't tell from a real 0. Values beyond
  // 64 bits clamp to the nearest limit instead of failing.
  const struct {
    const char* text;
    std::int64_t want;
  } cases[] = {
      {"42", 42},   {" 7 ", 7},   {"-3", -3}, {"+5", 5}, {"", 0}, {"4.5", 0}, {"x1", 0},
      {"99999999999999999999", std::numeric_limits<std::int64_t>::max()},
      {"-99999999999999999999", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(parseInt64(c.text), c.want) << c.text;
}

TEST(DiscourseTest, DataTimes) {
  // Seconds and milliseconds are told apart by size alone: 1714558830 and 1714558830000 name the
  // same instant.
  EXPECT_EQ(formatDataTime(1714558830).value_or(""), "2024-05-01T10:20:30Z");
  EXPECT_EQ(formatDataTime(1714558830000).value_or(""), "2024-05-01T10:20:30Z");
  // The fraction loses its trailing zeros, so 500 ms prints as .5 and 120 ms as .12; a whole
  // second has no fraction.
  EXPECT_EQ(formatDataTime(1714558830500).value_or(""), "2024-05-01T10:20:30.5Z");
  EXPECT_EQ(formatDataTime(1714558830120).value_or(""), "2024-05-01T10:20:30.12Z");
  EXPECT_EQ(formatDataTime(0).value_or(""), "1970-01-01T00:00:00Z");
  EXPECT_EQ(formatDataTime(-1).value_or(""), "1969-12-31T23:59:59Z");
  // The lowest and highest accepted seconds span the years 0000 to 9999, which keeps the year at
  // four digits.
  EXPECT_EQ(formatDataTime(-62167219200).value_or(""), "0000-01-01T00:00:00Z");
  EXPECT_EQ(formatDataTime(253402300799).value_or(""), "9999-12-31T23:59:59Z");
  // One second past the year 9999 is refused, not reread as milliseconds.
  EXPECT_FALSE(formatDataTime(253402300800));
  // Still taken as seconds, hence out of range; as milliseconds it would be a valid date in 2001.
  // The switch to milliseconds therefore lies above this value.
  EXPECT_FALSE(formatDataTime(999999999999));
  EXPECT_FALSE(formatDataTime(std::numeric_limits<std::int64_t>::max()));
  EXPECT_FALSE(formatDataTime(std::numeric_limits<std::int64_t>::min()));
}

TEST(DiscourseTest, Authors) {
  // The display name beats the full name, and a blank one counts as missing. The user name is
  // added in brackets unless it equals the chosen name ignoring case, which must also work beyond
  // ASCII (ÉLAN and élan). Tags are stripped and entities decoded first: " <b>Bob</b> " with
  // "b&amp;b" becomes "Bob (@b&b)".
  const struct {
    const char* full;
    const char* display;
    const char* user;
    const char* want;
  } cases[] = {
      {"Alice Smith", "", "alice", "Alice Smith (@alice)"},
      {"Alice Smith", "Ally", "alice", "Ally (@alice)"},
      {"", "", "alice", "alice"},
      {"Alice", "", "", "Alice"},
      {"ALICE", "", "alice", "ALICE"},
      {"ÉLAN", "", "élan", "ÉLAN"},
      {" <b>Bob</b> ", "  ", "b&amp;b", "Bob (@b&b)"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(formatAuthor(c.full, c.display, c.user), c.want) << c.full;
}

TEST(DiscourseTest, Merging) {
  // Fields not set here keep their defaults, which mergePosts treats as gaps to fill.
  const auto post = [](std::int64_t id, std::int64_t number, std::string text, int rank) {
    discoursePost p;
    p.ID = id;
    p.Number = number;
    p.Text = std::move(text);
    p.SourceRank = rank;
    return p;
  };
  discoursePost pre = post(1, 1, "pre text", 2);
  pre.Author = "pre";
  pre.Published = "t1";
  pre.HTML = "<p>pre</p>";
  pre.Likes = 3;
  std::vector<discoursePost> posts = {pre, post(2, 2, "second", 2)};
  // Rendered copy of post 1 by id: its content wins, gaps are filled.
  discoursePost rendered = post(1, 0, "rendered", 3);
  rendered.HTML = "<p>r</p>";
  // Structured copy of post 2 by number: it only fills gaps.
  discoursePost schema = post(0, 2, "schema text", 1);
  schema.Author = "schema";
  schema.Likes = 9;
  schema.Accepted = true;
  // Without text: ignored. Unknown: appended.
  mergePosts(posts, {rendered, schema, post(0, 7, "", 3), post(0, 3, "third", 1)});
  // Two posts plus the appended number 3. The empty post 7 is dropped although its rank 3 is the
  // highest.
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].Text, "rendered");
  EXPECT_EQ(posts[0].HTML, "<p>r</p>");
  EXPECT_EQ(posts[0].Author, "pre");
  EXPECT_EQ(posts[0].Published, "t1");
  EXPECT_EQ(posts[0].Number, 1);
  // The rendered copy has 0 likes, and 0 doesn't overwrite a known count even when it comes from
  // the higher rank.
  EXPECT_EQ(posts[0].Likes, 3);
  // The rank follows the copy whose content won: 3 for this post, while post 2 stays at 2 after
  // its gaps are filled.
  EXPECT_EQ(posts[0].SourceRank, 3);
  EXPECT_EQ(posts[1].Text, "second");
  EXPECT_EQ(posts[1].Author, "schema");
  EXPECT_EQ(posts[1].Likes, 9);
  EXPECT_TRUE(posts[1].Accepted);
  EXPECT_EQ(posts[1].SourceRank, 2);
  EXPECT_EQ(posts[2].Text, "third");
}

TEST(DiscourseTest, ExtractsTheFixture) {
  DiscourseExtractor e;
  document::Document doc = TopicDoc(kTopicURL, ReadTopicFixture());
  ASSERT_TRUE(e.Match(doc));
  const auto r = e.Extract(doc);
  ASSERT_EQ(r.Decision(), sdk::DecisionDone) << (r.Err() ? r.Err()->text() : "");
  EXPECT_EQ(doc.Title, "How do I reset my password?");
  // After the title, category and tags comes one block per post, in order of number with the
  // unnumbered post last. That post has an empty header line, which is why two blank lines stand
  // before its text instead of one.
  EXPECT_EQ(doc.Text,
            "How do I reset my password?\n"
            "category: Support\n"
            "tags: Account, Login\n"
            "\n"
            "#1 Alice Smith (@alice)\n"
            "I forgot my password. See and this.\n"
            "\n"
            "#2 Bobby (@bob) [Accepted Solution] [reply to #1] [4 likes] [2 reactions]\n"
            "Use the reset page.\n"
            "\n"
            "#5 carol [6 reactions]\n"
            "Thanks, that worked\n"
            "\n"
            "\n"
            "Rendered post without a number");
  // Must stop the test on failure, because the metadata is dereferenced below.
  ASSERT_TRUE(doc.Metadata);
  // The whole object is compared, so an extra key fails too. Replies are the 4 posts less the
  // opening one, accepted_answer holds a post number and not an index, and topic_id is a string.
  const json want = {
      {"type", "discourse"},
      {"topic_id", "123"},
      {"posts", 4},
      {"replies", 3},
      {"author", "Alice Smith (@alice)"},
      {"published", "2024-05-01T10:20:30Z"},
      {"category", "Support"},
      {"tags", "Account, Login"},
      {"accepted_answer", 2},
  };
  EXPECT_EQ(json(*doc.Metadata), want);

  // Parsed separately because doc.Text is flattened; the HTML and ID of a post can be seen only on
  // the topic.
  auto topic = parseDiscourseTopic(TopicDoc(kTopicURL, ReadTopicFixture()));
  ASSERT_TRUE(topic);
  ASSERT_EQ(topic->Posts.size(), 4u);
  // Links and image sources in post HTML are expected as absolute URLs.
  EXPECT_EQ(topic->Posts[0].HTML,
            "<p>I forgot my password. See <img src=\"https://forum.example.org/uploads/shot.png\"> and "
            "<a href=\"https://cdn.example.net/x\">this</a>.</p>");
  EXPECT_EQ(topic->Posts[1].HTML,
            "<p>Use the <a href=\"https://forum.example.org/password-reset\">reset page</a>.</p>");
  // This post has an ID but no number, which is what puts it last.
  EXPECT_EQ(topic->Posts[3].ID, 906);
  EXPECT_EQ(topic->Posts[3].Number, 0);
}

TEST(DiscourseTest, PreviewsTheFixture) {
  DiscourseExtractor e;
  const auto r = e.Preview(TopicDoc(kTopicURL, ReadTopicFixture()));
  ASSERT_EQ(r.Decision(), sdk::DecisionDone);
  EXPECT_EQ(r.Response().Template, "");
  const std::string& html = r.Response().Content;
  // Preview's content holds the middle dot as a character, while topicPreviewHTML, checked further
  // down, writes &middot;. The content is thus not the raw string, and each check needs its own
  // form.
  EXPECT_NE(html.find("How do I reset my password?</a></h2><p>category: Support \u00B7 tags: Account, Login</p>"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("<h3>Original post</h3><p>Alice Smith (@alice) \u00B7 2024-05-01T10:20:30Z</p><p>I forgot"),
            std::string::npos)
      << html;
  // The time keeps its ".000", which formatDataTime would have dropped, so a published value may
  // be text passed through unchanged.
  EXPECT_NE(html.find("<hr><h3>Reply #2 (accepted solution)</h3><p>Bobby (@bob) \u00B7 2024-05-01T11:00:00.000Z "
                      "\u00B7 reply to #1 \u00B7 4 likes \u00B7 2 reactions</p>"),
            std::string::npos)
      << html;
  // Without a number the heading is a bare "Post", and with no author or date the details
  // paragraph is left out.
  EXPECT_NE(html.find("<h3>Post</h3><p>Rendered post without a number</p>"), std::string::npos) << html;
  EXPECT_EQ(html.find("<script"), std::string::npos) << html;

  auto topic = parseDiscourseTopic(TopicDoc(kTopicURL, ReadTopicFixture()));
  ASSERT_TRUE(topic);
  // The address goes into an href, so & becomes &amp; and a quote becomes &#34;; an unescaped
  // quote would end the attribute early.
  const std::string raw = topicPreviewHTML(*topic, "https://forum.example.org/t/a?x=1&y=\"2\"");
  EXPECT_TRUE(raw.starts_with("<h2><a href=\"https://forum.example.org/t/a?x=1&amp;y=&#34;2&#34;\">How do I reset "
                              "my password?</a></h2><p>category: Support &middot; tags: Account, Login</p>"))
      << raw;
}

TEST(DiscourseTest, RenderedPosts) {
  struct Case {
    std::string name;
    std::string body;
    std::int64_t number;
    std::string author;
    std::string published;
    std::int64_t likes;
    bool accepted;
  };
  // A post's own data-post-number decides even when unreadable: "abc" gives 0, not the ancestor's
  // 4. For the date, a time element beats data-time, and the title attribute serves when data-time
  // isn't a number. The like count is picked out of surrounding text, so "(12) likes" gives 12.
  const Case cases[] = {
      {"id post_7", "<article data-post-id=1 id=post_7><div class=cooked>x</div></article>", 7, "", "", 0, false},
      {"ancestor number",
       "<div data-post-number=4><article data-post-id=1><div class=cooked>x</div></article></div>", 4, "", "", 0,
       false},
      {"own number not positive",
       "<div data-post-number=4><article data-post-id=1 data-post-number=abc><div class=cooked>x</div></article></div>",
       0, "", "", 0, false},
      {"milliseconds", "<article data-post-id=1><span class=relative-date data-time=1714558830500></span>"
                       "<div class=cooked>x</div></article>",
       0, "", "2024-05-01T10:20:30.5Z", 0, false},
      {"datetime first", "<article data-post-id=1><time datetime=\" 2024-01-02 \"></time>"
                         "<span class=relative-date data-time=1></span><div class=cooked>x</div></article>",
       0, "", "2024-01-02", 0, false},
      {"title when data-time unreadable",
       "<article data-post-id=1><span class=relative-date data-time=soon title=\" May 1 \"></span>"
       "<div class=cooked>x</div></article>",
       0, "", "May 1", 0, false},
      {"names", "<article data-post-id=1><div class=names><span class=full-name><a>Carol C</a></span>"
                "<span class=username><a>carol</a></span></div><div class=cooked>x</div></article>",
       0, "Carol C (@carol)", "", 0, false},
      {"user card", "<article data-post-id=1><div class=names><a data-user-card=\" dave \"></a></div>"
                    "<div class=cooked>x</div></article>",
       0, "dave", "", 0, false},
      {"likes word", "<article data-post-id=1><div class=cooked>x</div>"
                     "<button data-action-id=2>likes</button><span class=like-count>(12) likes</span></article>",
       0, "", "", 12, false},
      {"accepted", "<article data-post-id=1 class=accepted-answer><div class=cooked>x</div></article>", 0, "", "", 0,
       true},
      {"crawler post",
       "<div class=crawler-post itemprop=acceptedAnswer><span class=creator><span itemprop=name>Erin</span></span>"
       "<span itemprop=datePublished datetime=2024-02-02></span><div class=post itemprop=text>x</div></div>",
       0, "Erin", "2024-02-02", 0, true},
  };
  for (const Case& c : cases) {
    // The heading is needed: a page with a post but no title fails to parse, as the Failures test
    // shows.
    auto topic = parseDiscourseTopic(TopicPage("<h1 data-topic-id=1>T</h1>" + c.body));
    ASSERT_TRUE(topic) << c.name << ": " << topic.error().text();
    ASSERT_EQ(topic->Posts.size(), 1u) << c.name;
    const discoursePost& p = topic->Posts[0];
    EXPECT_EQ(p.Number, c.number) << c.name;
    EXPECT_EQ(p.Author, c.author) << c.name;
    EXPECT_EQ(p.Published, c.published) << c.name;
    EXPECT_EQ(p.Likes, c.likes) << c.name;
    EXPECT_EQ(p.Accepted, c.accepted) << c.name;
    EXPECT_EQ(p.Text, "x") << c.name;
    EXPECT_EQ(p.SourceRank, 3) << c.name;
  }
  // Hidden and deleted posts, posts without a body or text are skipped.
  auto skipped = parseDiscourseTopic(TopicPage(
      "<h1 data-topic-id=1>T</h1>"
      "<div class=topic-post hidden><article data-post-id=1><div class=cooked>a</div></article></div>"
      "<article data-post-id=2 class=deleted><div class=cooked>b</div></article>"
      "<article data-post-id=3><p>no body</p></article>"
      "<article data-post-id=4><div class=cooked><button>only a button</button></div></article>"));
  // With all four posts dropped the parse fails as a whole, despite the title. In the last one a
  // button's label doesn't count as post text, so the body is empty.
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().text(), "discourse topic has no posts");
}

TEST(DiscourseTest, OrderTagsAndPages) {
  // Numbers 3, 0, 1 come out as 1, 3, 0; a page without post 1 counts every
  // post as a reply.
  DiscourseExtractor e;
  document::Document doc = TopicPage(
      "<div id=topic-title><h1><a>Title</a></h1><span class=category-name>Cat</span>"
      "<a class=discourse-tag>Go</a><a class=discourse-tag>go</a><a class=discourse-tag> </a>"
      "<a class=discourse-tag><b>Web</b></a></div>"
      "<article data-post-id=13 data-post-number=3><div class=cooked>three</div></article>"
      "<article data-post-id=10><div class=cooked>zero</div></article>"
      "<article data-post-id=11 data-post-number=1><div class=cooked>one</div></article>");
  ASSERT_EQ(e.Extract(doc).Decision(), sdk::DecisionDone);
  // Tags are compared without case and the first spelling stays, so Go, go, a blank and Web give
  // "Go, Web". With no author the header is "#1 " with its trailing space, and the unnumbered post
  // again has an empty header line.
  EXPECT_EQ(doc.Text, "Title\ncategory: Cat\ntags: Go, Web\n\n#1 \none\n\n#3 \nthree\n\n\nzero");
  EXPECT_EQ(doc.Metadata->at("replies"), 2);

  document::Document page2 = TopicPage(
      "<h1 data-topic-id=1>Title</h1>"
      "<article data-post-id=21 data-post-number=21><div class=cooked>a</div></article>"
      "<article data-post-id=22 data-post-number=22><div class=cooked>b</div></article>",
      "https://forum.example.org/t/title/123?page=2");
  ASSERT_EQ(e.Extract(page2).Decision(), sdk::DecisionDone);
  EXPECT_EQ(page2.Metadata->at("posts"), 2);
  // Post 1 isn't on this page, so nothing is subtracted and replies equals posts.
  EXPECT_EQ(page2.Metadata->at("replies"), 2);
  // Values the page doesn't supply leave their key out; they aren't stored as empty strings.
  EXPECT_FALSE(page2.Metadata->contains("author"));
  EXPECT_FALSE(page2.Metadata->contains("published"));
  EXPECT_FALSE(page2.Metadata->contains("accepted_answer"));
  EXPECT_FALSE(page2.Metadata->contains("category"));
}

TEST(DiscourseTest, PreloadedReactions) {
  const auto preloaded = [](std::string_view actions) {
    json post = {{"id", 5},
                 {"username", "u"},
                 {"cooked", "<p>body</p>"},
                 {"post_number", 1},
                 {"post_type", 1},
                 {"reactions", json::array({{{"id", "heart"}, {"count", 4}}, {{"id", "tada"}, {"count", 2}}})}};
    if (!actions.empty()) post["actions_summary"] = json::parse(actions);
    // The explicit json::array keeps a single post wrapped in a list, since nlohmann braces around
    // one value can be ambiguous.
    const json topic = {{"title", "T"}, {"post_stream", {{"posts", json::array({post})}}}};
    const json all = {{"topic_123", topic}};
    std::string text = all.dump();
    std::string escaped;
    // The JSON sits as text inside a div. An unescaped < in the cooked HTML would start a real
    // element and break the JSON, and a bare & could be read as an entity.
    for (char c : text) {
      if (c == '<') {
        escaped += "&lt;";
      } else if (c == '&') {
        escaped += "&amp;";
      } else {
        escaped += c;
      }
    }
    return "<div id=data-preloaded>" + escaped + "</div>";
  };
  struct Case {
    std::string actions;
    std::int64_t likes, reactions;
  };
  // The reactions are 4 hearts and 2 tadas. When the summary has an entry with id 2, its count
  // becomes the likes and the hearts are left out, giving 4 and 2; with no summary, likes stay 0
  // and reactions total 4 + 2 = 6. A repeated id 2 gives 5, neither the first value 1 nor the sum
  // 6, and id 3 is ignored.
  const Case cases[] = {
      {R"([{"id":2,"count":4}])", 4, 2},
      {"", 0, 6},
      {R"([{"id":2,"count":1},{"id":3,"count":9},{"id":2,"count":5}])", 5, 2},
  };
  for (const Case& c : cases) {
    auto topic = parseDiscourseTopic(TopicPage(preloaded(c.actions)));
    ASSERT_TRUE(topic) << topic.error().text();
    ASSERT_EQ(topic->Posts.size(), 1u);
    EXPECT_EQ(topic->Title, "T");
    EXPECT_EQ(topic->Posts[0].Likes, c.likes) << c.actions;
    EXPECT_EQ(topic->Posts[0].Reactions, c.reactions) << c.actions;
    EXPECT_EQ(topic->Posts[0].SourceRank, 2);
  }
  // A member of the wrong type spoils the preloaded topic.
  auto bad = parseDiscourseTopic(
      TopicPage(R"(<div id=data-preloaded>{"topic_123":{"title":5,"post_stream":{"posts":[]}}}</div>)"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "discourse topic has no posts");
  // Tags as objects; fancy title when the title is empty.
  auto objects = parseDiscourseTopic(TopicPage(
      R"(<div id=data-preloaded>{"topic_123":{"title":" ","fancy_title":"A &amp; B","tags":[{"name":"x"},{"id":"y"},{"name":""}],)"
      R"("post_stream":{"posts":[{"cooked":"&lt;p&gt;hi&lt;/p&gt;","post_number":1}]}}}</div>)"));
  ASSERT_TRUE(objects) << objects.error().text();
  // The title " " counts as empty. The HTML parser turns &amp; into & before the JSON is read,
  // just as the escaped cooked text becomes a real paragraph.
  EXPECT_EQ(objects->Title, "A & B");
  // A tag object gives its name, or its id when it has no name; the one with an empty name is
  // dropped.
  EXPECT_EQ(objects->Tags, (std::vector<std::string>{"x", "y"}));
}

TEST(DiscourseTest, StructuredData) {
  // Covers the looser forms of JSON-LD: a page nested in @graph after an unrelated entry, a type
  // given as a URL with a trailing slash or as a list, an author given as a list, an object or a
  // plain string, and counts given as text or fractions.
  const std::string ld = R"(<script type="application/ld+json">{"@context":"https://schema.org",
    "@graph":[{"@type":"WebSite"},{"@type":"https://schema.org/QAPage/","name":"Question title",
    "mainEntity":{"@type":["Thing","Question"],"text":"<p>How?</p>","url":"https://f.example/t/q/123/1",
    "author":[{"name":""},{"alternateName":"<b>qa</b>"}],"dateCreated":"2024-01-01",
    "acceptedAnswer":{"text":"Like this","url":"https://f.example/t/q/123/3","author":"ann","upvoteCount":"7"},
    "suggestedAnswer":[{"text":"Maybe","upvoteCount":2.9},"skip",{"articleBody":"Or so","@id":"/t/q/123/2"}]}}]}
  </script>)";
  auto topic = parseDiscourseTopic(TopicPage(ld));
  ASSERT_TRUE(topic) << topic.error().text();
  EXPECT_EQ(topic->Title, "Question title");
  // The question, the accepted answer and two suggested answers make four; the bare string "skip"
  // is passed over.
  ASSERT_EQ(topic->Posts.size(), 4u);
  EXPECT_EQ(topic->Posts[0].Number, 1);
  EXPECT_EQ(topic->Posts[0].Author, "qa");
  EXPECT_EQ(topic->Posts[0].Published, "2024-01-01");
  EXPECT_EQ(topic->Posts[0].HTML, "<p>How?</p>");
  // The number is the last part of the post's address, and a relative @id is enough. This answer
  // comes last in the JSON but sorts to second place.
  EXPECT_EQ(topic->Posts[1].Number, 2);
  EXPECT_EQ(topic->Posts[1].Text, "Or so");
  EXPECT_EQ(topic->Posts[2].Number, 3);
  EXPECT_TRUE(topic->Posts[2].Accepted);
  EXPECT_EQ(topic->Posts[2].Likes, 7);
  EXPECT_EQ(topic->Posts[2].Author, "ann");
  // "Maybe" has no address, so its number stays 0 and it goes last. Its 2.9 votes are cut to 2,
  // not rounded.
  EXPECT_EQ(topic->Posts[3].Number, 0);
  EXPECT_EQ(topic->Posts[3].Likes, 2);
  EXPECT_EQ(topic->Posts[3].SourceRank, 1);

  // The rendered post wins over the structured copy and the accepted answer
  // is numbered in the metadata.
  DiscourseExtractor e;
  // The article and the structured answer share number 3 and so become one post: the text is the
  // rendered one, while author, likes and the accepted flag come from the JSON.
  document::Document doc = TopicPage(
      "<h1 data-topic-id=123>Rendered</h1>"
      "<article data-post-id=9 data-post-number=3><div class=cooked>rendered answer</div></article>" + ld);
  ASSERT_EQ(e.Extract(doc).Decision(), sdk::DecisionDone);
  EXPECT_EQ(doc.Title, "Rendered");
  EXPECT_NE(doc.Text.find("#3 ann [Accepted Solution] [7 likes]\nrendered answer"), std::string::npos) << doc.Text;
  EXPECT_EQ(doc.Metadata->at("accepted_answer"), 3);
}

TEST(DiscourseTest, Failures) {
  DiscourseExtractor e;
  struct Case {
    document::Document doc;
    std::string error;
  };
  // The last case has a post but no title and still reports missing posts, so that message doesn't
  // prove the page had none.
  const Case cases[] = {
      {TopicPage("<h1 data-topic-id=1>T</h1>", "https://forum.example.org/latest"), "not a Discourse topic page"},
      {TopicDoc(kTopicURL, "<h1>T</h1><article data-post-id=1><div class=cooked>x</div></article>"),
       "page is not generated by Discourse"},
      {TopicPage("<h1 data-topic-id=1>Only a title</h1>"), "discourse topic has no posts"},
      {TopicPage("<article data-post-id=1><div class=cooked>no title</div></article>"),
       "discourse topic has no posts"},
  };
  for (const Case& c : cases) {
    // Extract needs a document it can modify, and the cases are const. The copy also leaves c.doc
    // untouched for Preview below.
    document::Document doc = c.doc;
    const auto r = e.Extract(doc);
    EXPECT_EQ(r.Decision(), sdk::DecisionContinue) << c.error;
    ASSERT_TRUE(r.Err()) << c.error;
    EXPECT_EQ(r.Err()->text(), c.error);
    // A failed extraction must not leave metadata behind on the document.
    EXPECT_FALSE(doc.Metadata) << c.error;
    const auto p = e.Preview(c.doc);
    EXPECT_EQ(p.Decision(), sdk::DecisionContinue);
    ASSERT_TRUE(p.Err());
    EXPECT_EQ(p.Err()->text(), c.error);
  }
}

TEST(DiscourseTest, OnePostPreviewHasNoRule) {
  DiscourseExtractor e;
  const auto r = e.Preview(
      TopicPage("<h1 data-topic-id=1>T</h1><article data-post-id=1 data-post-number=1><div class=cooked><p>only</p>"
                "</div></article>"));
  ASSERT_EQ(r.Decision(), sdk::DecisionDone);
  // The rule separates posts, so a single post must not produce one.
  EXPECT_EQ(r.Response().Content.find("<hr"), std::string::npos) << r.Response().Content;
  EXPECT_NE(r.Response().Content.find("<h3>Original post</h3><p>only</p>"), std::string::npos)
      << r.Response().Content;
}

// Nests three inputs 100000 levels deep on one page: JSON-LD, preloaded JSON and HTML. Code that
// recurses once per level could exhaust the stack on any of them, so changes to parsing or tree
// walking have to keep the depth bounded or use a loop.
TEST(DiscourseTest, DeepNesting) {
  std::string deepJSON;
  for (int i = 0; i < 100000; ++i) deepJSON += R"({"@graph":[)";
  deepJSON += R"({"@type":"QAPage","name":"deep"})";
  for (int i = 0; i < 100000; ++i) deepJSON += "]}";
  // The article is closed before the deep part begins, so the post itself is shallow and has to
  // survive what follows. The div and blockquote elements are never closed.
  std::string deepHTML = "<article data-post-id=1><div class=cooked>x</div></article>";
  for (int i = 0; i < 100000; ++i) deepHTML += "<div><blockquote>";
  std::string deepPreloaded = "<div id=data-preloaded>{\"topic_123\":";
  for (int i = 0; i < 100000; ++i) deepPreloaded += "[";
  for (int i = 0; i < 100000; ++i) deepPreloaded += "]";
  deepPreloaded += "}</div>";
  auto topic = parseDiscourseTopic(TopicPage("<h1 data-topic-id=1>T</h1>" + deepPreloaded +
                                             "<script type=application/ld+json>" + deepJSON + "</script>" +
                                             deepHTML));
  ASSERT_TRUE(topic) << topic.error().text();
  // The deep blocks must neither add posts nor make the parse fail; the rendered post is all that
  // comes out.
  ASSERT_EQ(topic->Posts.size(), 1u);
  EXPECT_EQ(topic->Posts[0].Text, "x");
}

}  // namespace
}  // namespace vesko::server::extractor::discourse
