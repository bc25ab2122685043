/*
 * Checks the extractor from single helpers up to whole documents, using small HTML snippets parsed
 * by the real parser. GptTurns and GptText reduce a page to one string, so the table tests can
 * compare turns and plain text by equality. The later tests call Extract and Preview on complete
 * documents and look at the decision, the error and the fields that were changed. The last one
 * feeds in extreme nesting and checks no output.
 */
#include "server/extractor/extractors/chatgpt/chatgpt.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "platform/html/dom.h"

namespace vesko::server::extractor::chatgpt {
namespace {

// An accepted address, so tests that use it get past the URL check and reach the HTML.
constexpr std::string_view kGptURL = "https://chatgpt.com/c/abc-123";

document::Document GptDoc(std::string_view url, std::string html, std::string title = "") {
  document::Document doc;
  doc.URL = std::string(url);
  doc.HTML = std::move(html);
  doc.Title = std::move(title);
  return doc;
}

platform::html::Document GptPage(std::string_view html) {
  auto page = platform::html::Document::Parse(html);
  EXPECT_TRUE(page) << page.error().text();
  // Moves the parsed document out of the result instead of copying it.
  return *std::move(page);
}

// "role:text" per turn, joined by "|".
std::string GptTurns(std::string_view html) {
  const platform::html::Document page = GptPage(html);
  std::string out;
  // Runs the full search with cleaning, so the string shows which turns were found, their order
  // and what text was left in them.
  for (const conversationTurn& t : findConversationTurns(page)) {
    if (!out.empty()) out += "|";
    out += t.role + ":" + conversationSelectionText(t.content);
  }
  return out;
}

// Reads the fragment without findConversationTurns, so neither role nor cleaning plays a part:
// just the text writer and the normalizer are under test. The added div gives a fragment of
// several siblings one root.
std::string GptText(std::string_view fragment) {
  const platform::html::Document page = GptPage(std::string("<div id=\"t\">") + std::string(fragment) + "</div>");
  return conversationSelectionText(page.Body()->first_element_child());
}

TEST(ChatGPTTest, Describes) {
  ChatGPTExtractor e;
  EXPECT_EQ(e.Name(), "ChatGPT");
  // The expected strings are spelled out in full, so a change to the shared back-end wording has
  // to be made here as well.
  EXPECT_EQ(e.Description(),
            "Extracts the visible user and assistant turns from rendered ChatGPT conversations as one searchable "
            "document. Requires HTML captured by the browser extension or a browser crawler (chromedp or bidi).");
  EXPECT_EQ(e.Capabilities(), (sdk::Capabilities{.Enrich = false, .Extract = true, .Preview = true}));
  EXPECT_TRUE(e.GetConfig()->enable);
  EXPECT_EQ(noTurnsMessage(),
            "no visible user or assistant turns found; capture the loaded conversation with the browser extension or "
            "a browser crawler (chromedp or bidi); private conversations require a signed in browser");
}

// The accepted cases cover letter case, a trailing dot, a port, a query with a fragment, and one
// trailing slash. The refused ones cover the scheme, user info, other hosts, escapes that decode
// to a space, slash or newline, dot segments, and wrong segment counts. "/C/abc" fails because
// path words, unlike the host, are compared with case.
TEST(ChatGPTTest, ConversationURLs) {
  const struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://chatgpt.com/c/abc-123", true},
      {"https://chatgpt.com/c/abc-123/", true},
      {"https://chatgpt.com/share/abc?x=1#f", true},
      {"https://CHATGPT.com./share/abc/", true},
      {"HTTPS://www.ChatGPT.com:443/c/abc", true},
      {"https://chatgpt.com/g/g-xyz/c/abc", true},
      {"https://chatgpt.com/g/g-xyz/c/abc/", true},
      {"http://chatgpt.com/c/abc", false},
      {"https://user@chatgpt.com/c/abc", false},
      {"https://user:pw@chatgpt.com/c/abc", false},
      {"https://example.com/c/abc", false},
      {"https://chat.chatgpt.com/c/abc", false},
      {"https://chatgpt.com/c/a%20b", false},
      {"https://chatgpt.com/c/a%2Fb", false},
      {"https://chatgpt.com/c/a%0Ab", false},
      {"https://chatgpt.com/c/.", false},
      {"https://chatgpt.com/c/..", false},
      {"https://chatgpt.com/c/%zz", false},
      {"https://chatgpt.com/c/abc/more", false},
      {"https://chatgpt.com/C/abc", false},
      {"https://chatgpt.com/c/", false},
      {"https://chatgpt.com/c//", false},
      {"https://chatgpt.com/g/g%20x/c/abc", false},
      {"https://chatgpt.com/g/g-x/c/abc/d", false},
      {"https://chatgpt.com/", false},
      {"not a url", false},
  };
  ChatGPTExtractor e;
  // The HTML is left empty because Match looks at the address alone.
  for (const auto& c : cases) EXPECT_EQ(e.Match(GptDoc(c.url, "")), c.ok) << c.url;
}

// Each case pins one rule for choosing or cleaning turns. Watch the pairs that differ in a detail:
// a wrapper with messages yields the messages, while one without is a turn itself; a nested turn
// of the same role stays in the text, while one of another role is cut out. An empty expected
// string means that no turn was found.
TEST(ChatGPTTest, Turns) {
  const struct {
    const char* name;
    const char* html;
    const char* want;
  } cases[] = {
      {"wrapper yields inner messages",
       R"(<article data-testid="conversation-turn-1" data-turn="user"><h5 class="sr-only">You said:</h5>
          <div data-message-author-role="user">Hi</div></article>
          <article data-testid="conversation-turn-2" data-turn="assistant">
          <div data-message-author-role="assistant">Hello</div><div data-message-author-role="assistant">More</div></article>)",
       "user:Hi|assistant:Hello|assistant:More"},
      {"wrapper without messages is a turn, sr-only label dropped",
       R"(<article data-testid="conversation-turn-1" data-turn="user"><h5 class="sr-only">You said:</h5><p>Q</p></article>)",
       "user:Q"},
      {"message inside a role-less turn ancestor",
       R"(<div data-testid="conversation-turn-3" data-turn="system"><div data-message-author-role="user">x</div></div>
          <div data-message-author-role="user">kept</div>)",
       "user:kept"},
      {"message inside a message", R"(<div data-message-author-role="user">a<div data-message-author-role="user">b</div></div>)",
       "user:a\nb"},
      {"hidden and aria-hidden",
       R"(<div hidden><div data-message-author-role="user">h</div></div>
          <div aria-hidden=" TRUE "><div data-message-author-role="user">h2</div></div>
          <div aria-hidden="false"><div data-message-author-role="assistant">shown</div></div>)",
       "assistant:shown"},
      {"roles trimmed and case-folded",
       R"(<div data-message-author-role=" USER ">u</div><div data-message-author-role="Assistant">a</div>
          <div data-message-author-role="system">s</div><div data-message-author-role="">e</div>)",
       "user:u|assistant:a"},
      {"search-unit keys",
       R"(<div data-chatgpt-search-unit-key="x:y:assistant">a</div><div data-content-search-unit-key="turn:user">u</div>
          <div data-chatgpt-search-unit-key="assistant" data-content-search-unit-key="k:user">none</div>
          <div data-chatgpt-search-unit-key=":user">none2</div>)",
       "assistant:a|user:u"},
      {"chrome adds no text",
       R"(<div data-message-author-role="assistant"><button>Copy</button><img alt="pic"><svg><text>icon</text></svg>
          <span data-markdown-copy="exclude">skip</span><div class="turn-action-controls">ctl</div>
          <script>x()</script>text<span hidden>gone</span></div>)",
       "assistant:text"},
      {"blank turn skipped", R"(<div data-message-author-role="user"><button>b</button> </div>)", ""},
      {"nested turn of another role removed",
       R"(<div data-message-author-role="user">mine<span data-chatgpt-search-unit-key="k:assistant">theirs</span></div>)",
       "user:mine"},
  };
  for (const auto& c : cases) EXPECT_EQ(GptTurns(c.html), c.want) << c.name;
}

// These cases fix the layout rules. Two br elements give one line break, because a break is not
// added after a newline, whereas newlines in the page's text between two paragraphs survive as one
// blank line. Cells without a table lose their tags in the HTML parser, so "a" and "b" run
// together without a separator. Text in pre is collapsed like any other.
TEST(ChatGPTTest, PlainText) {
  const struct {
    const char* html;
    const char* want;
  } cases[] = {
      {"a<br><br>b", "a\nb"},
      {"<ul><li>one</li></ul><p>after</p>", "- one\nafter"},
      {"<ol><li>x <a href=\"/y\">link</a></li><li>z</li></ol>", "- x link\n- z"},
      {"<table><tr><td>a</td><td>b</td></tr><tr><th>c</th><td>d</td></tr></table>", "a | b\nc | d"},
      {"<td>a</td><td>b</td>", "ab"},
      {"<p>one</p>\n\n\n<p>two</p><pre>  code   here\n\n\n\nnext</pre>", "one\n\ntwo\ncode here\n\nnext"},
      {"x\u00a0\u00a0y\r\nz\rw", "x y\nz\nw"},
      {"<p>  </p><p>lead</p>", "lead"},
  };
  for (const auto& c : cases) EXPECT_EQ(GptText(c.html), c.want) << c.html;
}

// Takes one page through both outputs. In the text a link keeps its label and loses its address;
// in the preview the relative "/docs" is made absolute against the document's URL. The image is
// missing from both.
TEST(ChatGPTTest, ExtractAndPreview) {
  const std::string html =
      R"(<html><head><title>Page &amp; title</title></head><body>
      <div data-message-author-role="user"><p>What is <b>2+2</b>?</p></div>
      <div data-message-author-role="assistant"><p>It is 4. See <a href="/docs">docs</a>.</p><img src="x.png"></div>
      </body></html>)";
  ChatGPTExtractor e;
  document::Document d = GptDoc(kGptURL, html);
  EXPECT_EQ(e.Extract(d).Decision(), sdk::DecisionDone);
  // The document came without a title, so the page's title element is used, with its entity
  // decoded.
  EXPECT_EQ(d.Title, "Page & title");
  EXPECT_EQ(d.Text, "User:\nWhat is 2+2?\n\nAssistant:\nIt is 4. See docs.");
  // Stops the test here if there is no metadata, since the next line dereferences it.
  ASSERT_TRUE(d.Metadata);
  EXPECT_EQ(d.Metadata->at("type"), "chatgpt");
  // The source HTML must come through extraction unchanged, as cleaning works on clones.
  EXPECT_EQ(d.HTML, html);

  // A title already on the document takes precedence over the page's, and loses its markup and
  // outer spaces.
  document::Document titled = GptDoc(kGptURL, html, " Own <i>title</i> ");
  EXPECT_EQ(e.Extract(titled).Decision(), sdk::DecisionDone);
  EXPECT_EQ(titled.Title, "Own title");

  // The title is first reduced to the plain text "A & B" and then escaped again for the heading,
  // which is why the expected HTML has one "&amp;" and no bold.
  const sdk::PreviewResult p = e.Preview(GptDoc(kGptURL, html, "A &amp; <b>B</b>"));
  EXPECT_EQ(p.Decision(), sdk::DecisionDone);
  EXPECT_EQ(p.Response().Template, "");
  EXPECT_EQ(p.Response().Content,
            "<h1>A &amp; B</h1><div><h2>User</h2><p>What is <b>2+2</b>?</p></div><div><h2>Assistant</h2>"
            "<p>It is 4. See <a href=\"https://chatgpt.com/docs\">docs</a>.</p></div>");
}

// Two ways to have no turns: a page without any role mark, and a marked message that is empty once
// its button is removed. Both must end with the same message.
TEST(ChatGPTTest, NoTurns) {
  ChatGPTExtractor e;
  for (const char* html : {"<html><body><p>Loading…</p></body></html>",
                           "<div data-message-author-role=\"user\"><button>only chrome</button></div>"}) {
    document::Document d = GptDoc(kGptURL, html, "t");
    const sdk::ExtractResult r = e.Extract(d);
    // Extract ends the chain while Preview, below, lets it continue, although both carry the same
    // error.
    EXPECT_EQ(r.Decision(), sdk::DecisionAbort);
    ASSERT_TRUE(r.Err());
    EXPECT_EQ(r.Err()->text(), noTurnsMessage());
    EXPECT_EQ(d.Title, "t");
    // No metadata shows that Extract gave up before it began to fill in the document.
    EXPECT_FALSE(d.Metadata);
    const sdk::PreviewResult p = e.Preview(d);
    EXPECT_EQ(p.Decision(), sdk::DecisionContinue);
    ASSERT_TRUE(p.Err());
    EXPECT_EQ(p.Err()->text(), noTurnsMessage());
  }
  // The HTML holds a valid turn, so the address alone is the reason for the refusal. This is a
  // fallback and not an abort, which leaves the page to other extractors.
  document::Document other = GptDoc("https://chatgpt.com/", "<div data-message-author-role=\"user\">x</div>");
  const sdk::ExtractResult r = e.Extract(other);
  EXPECT_EQ(r.Decision(), sdk::DecisionContinue);
  ASSERT_TRUE(r.Err());
  EXPECT_EQ(r.Err()->text(), "not a ChatGPT conversation URL");
  EXPECT_EQ(e.Preview(other).Decision(), sdk::DecisionContinue);
}

// Passes if both calls return at all; a walk that recursed once per level without a limit could
// exhaust the stack here.
TEST(ChatGPTTest, DeepNestingDoesNotCrash) {
  std::string html = "<div data-message-author-role=\"user\">";
  // Adds two elements per round, 200000 in all, and leaves them open for the parser to close. Half
  // of them are turn candidates, so the ancestor lookups are put under load along with the
  // nesting.
  for (int i = 0; i < 100000; ++i) html += "<span><div data-turn=\"user\" data-testid=\"conversation-turn-1\">";
  html += "deep";
  ChatGPTExtractor e;
  document::Document d = GptDoc(kGptURL, html);
  e.Extract(d);
  e.Preview(GptDoc(kGptURL, html));
}

}  // namespace
}  // namespace vesko::server::extractor::chatgpt
