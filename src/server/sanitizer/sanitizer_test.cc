#include "server/sanitizer/sanitizer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vesko::server::sanitizer {
namespace {

TEST(SanitizeTextTest, PlainText) {
  EXPECT_EQ(SanitizeText(""), "");
  EXPECT_EQ(SanitizeText("  \n "), "");
  EXPECT_EQ(SanitizeText("  <b>Tom &amp; Jerry</b>  "), "Tom & Jerry");
  EXPECT_EQ(SanitizeText("a<script>alert(1)</script><style>p{}</style>b"), "ab");
}

TEST(SanitizeHTMLTest, Policies) {
  struct Case {
    std::string in, standard, trusted;
  } cases[] = {
      {R"-(<p style="color: red; display: none">x</p>)-", R"-(<p style="color: red">x</p>)-",
       R"-(<p style="color: red; display: none">x</p>)-"},
      {R"-(<a href="/rel">x</a>)-", "<a>x</a>", "<a>x</a>"},
      {R"-(<a href="javascript:alert(1)">x</a>)-", "<a>x</a>", "<a>x</a>"},
      {R"-(<a href="mailto:a@b.c">x</a>)-", R"-(<a href="mailto:a@b.c">x</a>)-", R"-(<a href="mailto:a@b.c">x</a>)-"},
      {R"-(<img src="data:image/png;base64,iVBORw0KGgo=">)-", R"-(<img src="data:image/png;base64,iVBORw0KGgo=">)-",
       R"-(<img src="data:image/png;base64,iVBORw0KGgo=">)-"},
      {R"-(<img src="data:text/html;base64,PHA+">)-", "<img>", "<img>"},
      {R"-(<svg><path d="M0 0L10 10Z" fill="#ff0000"></path></svg>)-",
       R"-(<svg><path d="M0 0L10 10Z" fill="#ff0000"></path></svg>)-",
       R"-(<svg><path d="M0 0L10 10Z" fill="#ff0000"></path></svg>)-"},
      {R"-(<svg><path fill="url(javascript:x)"></path></svg>)-", "<svg><path></path></svg>",
       "<svg><path></path></svg>"},
      {R"-(<svg><circle clip-path="url(#c1)"></circle></svg>)-", R"-(<svg><circle clip-path="url(#c1)"></circle></svg>)-",
       R"-(<svg><circle clip-path="url(#c1)"></circle></svg>)-"},
      {R"-(<svg version="1.1" viewBox="0 0 24 24"></svg>)-", R"-(<svg viewbox="0 0 24 24"></svg>)-",
       R"-(<svg viewbox="0 0 24 24"></svg>)-"},
      {R"-(<svg><g id="a1-b_2"></g></svg><div id="a1-b_2">x</div>)-", R"-(<svg><g id="a1-b_2"></g></svg><div>x</div>)-",
       R"-(<svg><g id="a1-b_2"></g></svg><div>x</div>)-"},
      {"<p>a<script>alert(1)</script>b</p>", "<p>ab</p>", "<p>ab</p>"},
      {R"-(<p onclick="x()">t</p>)-", "<p>t</p>", "<p>t</p>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SanitizeHTML(c.in), c.standard) << c.in;
    EXPECT_EQ(SanitizeTrustedHTML(c.in), c.trusted) << c.in;
  }
}

TEST(SanitizeHTMLTest, MutationPayloadsComeOutInert) {
  const char* payloads[] = {
      R"-(<noscript><p title="</noscript><img src=x onerror=alert(1)>"></noscript>)-",
      R"-(<title><img src=x onerror=alert(1)></title>)-",
      R"-(<svg></p><style><a id="</style><img src=1 onerror=alert(1)>">)-",
      R"-(<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>)-",
      R"-(<svg><foreignObject><iframe src="javascript:alert(1)"></iframe></foreignObject></svg>)-",
  };
  for (const char* p : payloads) {
    const std::string out = SanitizeHTML(p);
    // Markup inside text and attribute values stays escaped, so no raw-text
    // element (noscript, title, style) can be closed early on a re-parse.
    const std::size_t close = out.find("</noscript>");
    EXPECT_TRUE(close == std::string::npos || close + 11 == out.size()) << out;
    EXPECT_EQ(out.find("<img"), std::string::npos) << p << " -> " << out;
    EXPECT_EQ(out.find("<iframe"), std::string::npos) << p << " -> " << out;
    EXPECT_EQ(out.find("<style"), std::string::npos) << p << " -> " << out;
    // Sanitising is stable: the output is its own sanitised form.
    EXPECT_EQ(SanitizeHTML(out), out) << p;
  }
}


// Inputs on which the system's HTML parser gives up (it would abort the
// process if the failure were not caught).
const char* const kParserFailures[] = {
    "<table><svg><select><foreignObject><select><tbody>",
    "<html><head><template><svg><html><title><template></template></body>",
};

TEST(SanitizeHTMLTest, ParserFailureGivesEmptyOutput) {
  // Nothing the policies did not look at is passed on: no raw markup and no
  // escaped copy of it either.
  for (const char* in : kParserFailures) {
    EXPECT_EQ(SanitizeHTML(in), "") << in;
    EXPECT_EQ(SanitizeTrustedHTML(in), "") << in;
    EXPECT_EQ(SanitizeText(in), "") << in;
  }
}

std::string Nested(int depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(SanitizeHTMLTest, DeeplyNestedMarkup) {
  constexpr int kDepth = 20000;
  struct Case {
    std::string in, html, text;
  } cases[] = {
      // Unclosed elements nest as deep as the page goes.
      {Nested(kDepth, "<div>", "x", ""), Nested(kDepth, "<div>", "x", "</div>"), "x"},
      // Dropped elements keep their content, at every depth.
      {Nested(kDepth, "<section>", "a<b>b</b>", "</section>"), "a<b>b</b>", "ab"},
      // A dropped subtree deep down goes as a whole.
      {Nested(kDepth, "<span>", "<script>x</script>y", "</span>"), Nested(kDepth, "<span>", "y", "</span>"), "y"},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SanitizeHTML(c.in), c.html);
    EXPECT_EQ(SanitizeText(c.in), c.text);
    // A loose bound only: the old recursive walk took many seconds and
    // gigabytes here before it crashed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.in.substr(0, 20);
  }
}

TEST(SanitizeHTMLTest, ElementsWithoutChildrenAndSiblingsAfterDeepSubtrees) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<p></p><br><hr>", "<p></p><br><hr>"},
      {"<div><p><b>x</b></p></div><p>y</p>", "<div><p><b>x</b></p></div><p>y</p>"},
      {"<ul><li>a<li>b</ul>c", "<ul><li>a</li><li>b</li></ul>c"},
      {"<div><!-- c --><script>s</script></div>t", "<div></div>t"},
      {"<font color=red><i>x</i></font>z", "<i>x</i>z"},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeHTML(c.in), c.out) << c.in;
}


TEST(SanitizeHTMLTest, PrefixedSVGAttributes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"-(<svg xmlns:xlink="http://www.w3.org/1999/xlink"></svg>)-",
       R"-(<svg xmlns:xlink="http://www.w3.org/1999/xlink"></svg>)-"},
      {R"-(<svg xmlns:xlink="javascript:x"></svg>)-", "<svg></svg>"},
      // Only a plain href is a link target; the prefixed form is not allowed.
      {R"-(<svg><a xlink:href="https://e.example/"><text>t</text></a></svg>)-", "<svg><a><text>t</text></a></svg>"},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeHTML(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vesko::server::sanitizer
