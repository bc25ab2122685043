/*
 * Feeds Org notes through the extractor and checks the title, HTML and plain text, first for a
 * hand-made journal, then for a file from another writer. Besides looking for expected markup, the
 * tests check that certain strings from the notes do not reach the output. The last test covers
 * notes without a title and the errors for blank input and for notes that pull in other files.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "files/extract/extract.h"

namespace vesko::files::extract {
namespace {

// Reads a file from the source tree's test data. On failure the test is marked failed but goes on
// with an empty string, which the Org handler rejects as blank.
std::string OrgFixture(const std::string& name) {
  auto s = ReadFile(std::string(VESKO_SOURCE_DIR) + "/src/files/extract/testdata/" + name);
  EXPECT_TRUE(s);
  return s ? *s : "";
}

TEST(OrgTest, Notes) {
  const Extractor ex = New({});
  auto r = ex.Extract({}, "journal.org", OrgFixture("notes.org"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Format, "org");
  EXPECT_EQ(r->Title, "Garden Journal");
  const std::string& h = r->HTML;
  // Fragments are searched for one by one instead of comparing the whole page, so a failure names
  // the missing piece and prints the HTML around it.
  for (const char* want : {
           "<span class=\"todo\">TODO</span>", "<span class=\"done\">DONE</span>",
           "<span class=\"priority\">[A]</span>", "<span class=\"tag\">garden</span>",
           "<span class=\"tag\">spring</span>", "<nav>", "Table of Contents",
           "<span class=\"timestamp\">&lt;2026-04-12 Sun&gt;</span>", "<i>every</i>", "<b>never</b>",
           "<a href=\"https://example.org/tomatoes\">the tomato guide</a>",
           "<a href=\"https://example.org/basil\">https://example.org/basil</a>", "<li>the corner</li>",
           "<th>Seed</th>", "<td>12</td>", "<code class=\"language-python\">print(&quot;x &lt; y&quot;)",
           "&deg;", "footnote-1", "Measured by the shed.",
       }) {
    EXPECT_NE(h.find(want), std::string::npos) << want << "\n" << h;
  }
  // These strings must stay out of the HTML, and the text check below does the same for the
  // extracted plain text. A renderer change that let them through would also put them in what is
  // stored for the note.
  EXPECT_EQ(h.find("Private"), std::string::npos);
  EXPECT_EQ(h.find("hidden"), std::string::npos);
  EXPECT_EQ(h.find("CUSTOM_ID"), std::string::npos);
  EXPECT_NE(r->Text.find("Water them every morning"), std::string::npos);
  EXPECT_EQ(r->Text.find("Secret"), std::string::npos);
}

// Written by pandoc's Org writer (testdata/make-fixtures.sh): a lower-case
// title keyword, property drawers and headlines with keywords and priorities.
TEST(OrgTest, PandocWriterFixture) {
  const Extractor ex = New({});
  auto r = ex.Extract({}, "tasks.org", OrgFixture("pandoc-tasks.org"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Title, "Allotment Tasks");
  const std::string& h = r->HTML;
  for (const char* want : {"<span class=\"todo\">TODO</span>", "<span class=\"done\">DONE</span>",
                           "<span class=\"priority\">[A]</span>", "Mend the fence",
                           "<span class=\"timestamp\">&lt;2026-03-02 Mon&gt;</span>", "<li>courgettes</li>"}) {
    EXPECT_NE(h.find(want), std::string::npos) << want << "\n" << h;
  }
  // Drawer lines are metadata, so neither the property name nor the closing marker may show up as
  // body text.
  EXPECT_EQ(h.find("CUSTOM_ID"), std::string::npos) << h;
  EXPECT_EQ(h.find(":END:"), std::string::npos) << h;
  EXPECT_NE(r->Text.find("The north side leans after the storm."), std::string::npos) << r->Text;
}

TEST(OrgTest, UntitledAndErrors) {
  const Extractor ex = New({});
  // The upper-case suffix must still select the Org handler, and a note without a title keyword
  // succeeds with an empty title instead of failing.
  auto plain = ex.Extract({}, "a.ORG", OrgFixture("untitled.org"));
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->Title, "");
  EXPECT_NE(plain->HTML.find("<code>verbatim</code>"), std::string::npos);

  auto empty = ex.Extract({}, "a.org", "  \n\n");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "org file empty");

  // Both directives name another file, which the handler refuses to read. The whole extraction
  // must fail, even though ordinary text follows the directive.
  for (const char* src : {"#+INCLUDE: \"other.org\"\ntext", "#+SETUPFILE: setup.org\ntext"}) {
    auto inc = ex.Extract({}, "a.org", src);
    ASSERT_FALSE(inc) << src;
    EXPECT_EQ(inc.error().text(), "rendering org: file extraction cannot read referenced files");
    // The cause must survive the "rendering org" prefix, so callers can test for it without
    // comparing the message.
    EXPECT_TRUE(inc.error().Is(ErrReferencedFiles));
  }
  // Rendering on request is refused for Org even with a valid result, since its HTML is already
  // produced by extraction.
  EXPECT_FALSE(ex.Render({}, "a.org", *plain));
}

}  // namespace
}  // namespace vesko::files::extract
