/*
 * Renders short Org texts and compares the HTML: whole output for inline markup, fragments for
 * document structure. The tests for referenced files pass their own hooks, so nothing is read from
 * disk.
 */
#include "platform/org/org.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesko::platform::org {
namespace {

// Renders without a hook, so the source must not name other files. A failure is recorded and gives
// an empty string, which lets the caller's comparison fail too instead of reading a missing
// document.
std::string HTML(std::string_view src) {
  auto doc = Render(src, nullptr);
  EXPECT_TRUE(doc) << src;
  return doc ? doc->html : "";
}

TEST(OrgTest, Inline) {
  struct Case {
    std::string src;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a *b* /i/ _u_ +s+ =v<= ~c~", "a <b>b</b> <i>i</i> <span style=\"text-decoration: underline;\">u</span> "
                                     "<del>s</del> <code>v&lt;</code> <code>c</code>"},
      {"not*bold*here and 2*3*4", "not*bold*here and 2*3*4"},
      {"[[https://x.org/][X *site*]]", "<a href=\"https://x.org/\">X <b>site</b></a>"},
      {"[[https://x.org/a]]", "<a href=\"https://x.org/a\">https://x.org/a</a>"},
      {"see https://x.org/b.", "see <a href=\"https://x.org/b\">https://x.org/b</a>."},
      {"[2026-01-02 Fri 10:00] done", "<span class=\"timestamp\">[2026-01-02 Fri 10:00]</span> done"},
      {"\\alpha and \\foo", "&alpha; and \\foo"},
      {"<script>", "&lt;script&gt;"},
  };
  for (const Case& c : cases) {
    // Each source is a single paragraph without title, headline or footnote, so the wrapper is the
    // only other output and the match can be exact.
    EXPECT_EQ(HTML(c.src), "<p>\n" + c.want + "\n</p>\n") << c.src;
  }
}

TEST(OrgTest, Structure) {
  const std::string h = HTML(
      "#+TITLE: T\n* DONE [#B] One :a:\n** Two\n- x\n  1. y\n- term :: desc\n#+BEGIN_QUOTE\nq\n#+END_QUOTE\n"
      "* Skip :noexport:\nhidden\n* Three\n|a|b|\n|1|2|\n");
  // Fragments cover the numbering of headlines, the shift of level 1 to h2, a numbered list nested
  // in a bullet, and the entry in the contents.
  for (const char* want : {"<h1 class=\"title\">T</h1>", "<h2 id=\"headline-1\"><span class=\"done\">DONE</span> "
                                                          "<span class=\"priority\">[B]</span> One",
                           "<h3 id=\"headline-2\">Two</h3>", "<li>x<ol>\n<li>y</li>\n</ol>\n</li>",
                           "<li><strong>term</strong>: desc</li>", "<blockquote>\n<p>\nq\n</p>\n</blockquote>",
                           "<td>1</td>", "<li><a href=\"#headline-2\">Two</a></li>"}) {
    EXPECT_NE(h.find(want), std::string::npos) << want << "\n" << h;
  }
  // The string holds contents and body, so this shows that the skipped subtree is absent from
  // both.
  EXPECT_EQ(h.find("hidden"), std::string::npos);
  EXPECT_EQ(h.find("Skip"), std::string::npos);
}

TEST(OrgTest, ReferencedFiles) {
  EXPECT_FALSE(Render("#+INCLUDE: x.org\n", nullptr));
  std::vector<std::string> asked;
  // The hook records each path, which shows that the quotes around "i.org" are removed and that
  // files are asked for in the order of the directives.
  auto doc = Render("#+SETUPFILE: s.org\n#+INCLUDE: \"i.org\"\nend\n", [&](std::string_view p) -> Result<std::string> {
    asked.emplace_back(p);
    return p == "s.org" ? std::string("#+TITLE: From setup\nignored text\n") : std::string("included text\n");
  });
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(asked, (std::vector<std::string>{"s.org", "i.org"}));
  // The title survives from the setup file although its plain text line is dropped.
  EXPECT_EQ(doc->title, "From setup");
  EXPECT_NE(doc->html.find("included text"), std::string::npos);
  EXPECT_EQ(doc->html.find("ignored text"), std::string::npos);
  // An include of itself stops.
  EXPECT_FALSE(Render("#+INCLUDE: me.org\n", [](std::string_view) -> Result<std::string> {
    return std::string("#+INCLUDE: me.org\n");
  }));
}

}  // namespace
}  // namespace vesko::platform::org
