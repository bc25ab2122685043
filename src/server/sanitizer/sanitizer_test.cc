#include "server/sanitizer/sanitizer.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vesko::server::sanitizer
