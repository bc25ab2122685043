#include "platform/sanitizer/sanitizer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace vesko::platform::sanitizer {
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
  // Past 512 open elements each new one opens beside the deepest.
  const auto flat = [](std::string_view open, std::string_view close) {
    std::string s;
    for (int i = 0; i < 512; ++i) s += open;
    for (int i = 512; i < kDepth; ++i) s += std::string(close) + std::string(open);
    return s;
  };
  struct Case {
    std::string in, html, text;
  } cases[] = {
      // Unclosed elements nest as deep as the parser allows.
      {Nested(kDepth, "<div>", "x", ""), flat("<div>", "</div>") + "x" + Nested(512, "", "", "</div>"), "x"},
      // Dropped elements keep their content, at every depth.
      {Nested(kDepth, "<section>", "a<b>b</b>", "</section>"), "a<b>b</b>", "ab"},
      // A dropped subtree deep down goes as a whole.
      {Nested(kDepth, "<span>", "<script>x</script>y", "</span>"),
       flat("<span>", "</span>") + "</span>y" + Nested(511, "", "", "</span>"), "y"},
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

TEST(SanitizeHTMLTest, URLsWithoutAHostAreDropped) {
  // Each form in every URL attribute: kept only when the attribute is
  // allowed there and the URL is absolute with a host.
  struct Form {
    const char* url;
    bool kept;
  } forms[] = {
      {"http:/x", false},      {"http:x", false},      {"https:/x", false},
      {"HTTP:x", false},       {R"(http:\\x)", false}, {"http:%2F%2Fx", false},
      {"https:alert(1)", false}, {"http:///x", false},
      {"http://x/", true},     {"https://x/y", true},  {"//x/y", false},
  };
  struct Attr {
    std::string before, after;  // markup around the URL
    bool allowed;               // the policy allows the attribute there
    std::string without;        // the output when the attribute goes
  } attrs[] = {
      {R"(<a href=")", R"(">t</a>)", true, "<a>t</a>"},
      {R"(<img src=")", R"(">)", true, "<img>"},
      {R"(<img srcset=")", R"( 2x">)", true, "<img>"},
      {R"(<video><source src=")", R"("></video>)", true, "<video><source></video>"},
      {R"(<video poster=")", R"("></video>)", false, "<video></video>"},
      {R"(<svg><a xlink:href=")", R"("><text>t</text></a></svg>)", false, "<svg><a><text>t</text></a></svg>"},
  };
  for (const Attr& a : attrs) {
    for (const Form& f : forms) {
      const std::string in = a.before + f.url + a.after;
      const std::string want = f.kept && a.allowed ? in : a.without;
      EXPECT_EQ(SanitizeHTML(in), want) << in;
      EXPECT_EQ(SanitizeTrustedHTML(in), want) << in;
    }
  }
  // A srcset goes when any of its candidates has no host.
  EXPECT_EQ(SanitizeHTML(R"(<img srcset="https://x/a.png 1x, https://x/b.png 2x">)"),
            R"(<img srcset="https://x/a.png 1x, https://x/b.png 2x">)");
  EXPECT_EQ(SanitizeHTML(R"(<img srcset="https://x/a.png 1x, http:/api/v1/purge?all=1 2x">)"), "<img>");
  EXPECT_EQ(SanitizeHTML(R"(<img srcset="http:track.png 1x, https://x/b.png 2x">)"), "<img>");
}

// Counts `what` in `s`.
std::size_t Count(std::string_view s, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t i = s.find(what); i != std::string_view::npos; i = s.find(what, i + what.size())) ++n;
  return n;
}

// The most elements open at once in sanitised output (which closes every
// element it opens, except the void ones).
std::size_t OutputDepth(std::string_view s) {
  static const char* const kVoidTags[] = {"<br", "<hr", "<img", "<source", "<col"};
  std::size_t depth = 0, max = 0;
  for (std::size_t i = s.find('<'); i != std::string_view::npos; i = s.find('<', i + 1)) {
    if (s.substr(i, 2) == "</") {
      --depth;
      continue;
    }
    bool is_void = false;
    for (const char* v : kVoidTags) {
      const std::string_view tag(v);
      const std::string_view next = s.substr(i + std::min(tag.size(), s.size() - i), 1);
      if (s.substr(i, tag.size()) == tag && (next == ">" || next == " ")) is_void = true;
    }
    if (!is_void) max = std::max(max, ++depth);
  }
  return max;
}

TEST(SanitizeHTMLTest, HostileMarkupGivesBoundedOutput) {
  std::string attrs = "<p title=t";
  for (int i = 0; i < 50000; ++i) attrs += " a" + std::to_string(i) + "=x";
  attrs += " title=late alt=late>x</p>";

  const char* kinds[] = {"<b>", "<i>", "<u>", "<em>", "<strong>", "<s>", "<tt>", "<code>"};
  std::string formatting;
  for (int i = 0; i < 20000; ++i) formatting += kinds[i % 8];
  formatting += "x";

  std::string reopened;
  for (int i = 0; i < 20000; ++i) reopened += "<p><b id=" + std::to_string(i) + "></p>x";

  std::string divs;
  for (int i = 0; i < 50000; ++i) divs += "<div>";
  divs += "x";

  std::string links;
  for (int i = 0; i < 20000; ++i) links += R"(<a href="https://e.example/)" + std::to_string(i) + R"(">l</a> )";

  struct Case {
    std::string name, in;
    std::size_t max_depth;
    std::string text;
  } cases[] = {
      {"attributes", attrs, 1, "x"},
      {"nested formatting", formatting, 512 + 128, "x"},
      {"reopened formatting", reopened, 512 + 128, std::string(20000, 'x')},
      {"nested divs", divs, 512, "x"},
      {"links", links, 1, ""},
  };
  for (const Case& c : cases) {
    const std::string out = SanitizeHTML(c.in);
    EXPECT_LE(OutputDepth(out), c.max_depth) << c.name;
    EXPECT_LE(out.size(), 3 * c.in.size()) << c.name;  // end tags added
    EXPECT_EQ(SanitizeHTML(out), out) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(SanitizeText(c.in), c.text) << c.name;
    }
  }
  // What the limits keep.
  EXPECT_EQ(SanitizeHTML(attrs), R"(<p title="t">x</p>)");
  EXPECT_EQ(Count(SanitizeHTML(divs), "<div>"), 50000u);
  EXPECT_EQ(SanitizeHTML(links), links);
}

}  // namespace
}  // namespace vesko::platform::sanitizer
