/*
 * Runs Markdown samples through an extractor and checks the title, HTML and plain text that come
 * back, then tries it on whatever Markdown files the machine has installed. The file name picks
 * the handler, so each call passes a name with a Markdown suffix along with bytes that need not
 * come from that path. The fixture test covers rendering, the table of small sources covers how a
 * title is found, and the installed files show that extraction accepts text not written for these
 * tests.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "files/extract/extract.h"

namespace vesko::files::extract {
namespace {

// A missing fixture records a failure without ending the test and yields an empty string, so the
// extraction that follows fails as well.
std::string Fixture(const std::string& name) {
  auto s = ReadFile(std::string(VESKO_SOURCE_DIR) + "/src/files/extract/testdata/" + name);
  EXPECT_TRUE(s);
  return s ? *s : "";
}

TEST(MarkdownTest, Dialect) {
  const Extractor ex = New({});
  auto r = ex.Extract({}, "notes.MD", Fixture("dialect.md"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Format, "markdown");
  // The title keeps the heading's attribute text as written, while the same heading in the HTML
  // has it turned into the id.
  EXPECT_EQ(r->Title, "Field Notes {#notes}");
  const std::string& h = r->HTML;
  for (const char* want : {
           "<table>", "<th>Tool</th>", "<td style=\"text-align: right\">text</td>",
           "<del>gone</del>",
           "<a href=\"https://example.org/page\" target=\"_blank\">https://example.org/page</a>",
           "<pre><code class=\"language-python\">print(&quot;hi&quot;)\n</code></pre>",
           "<h1 id=\"notes\">Field Notes</h1>",
           "<h3 id=\"second-heading\">Second Heading</h3>",
           "<h2 id=\"not-the-title\">",
           "<dl>\n<dt>Term</dt>\n<dd>The definition of the term.</dd>\n</dl>",
           "<span class=\"math inline\">\\(e^{i\\pi} + 1 = 0\\)</span>",
           "\u201CQuoted\u201D", "\u2018single\u2019", "\u2013 en", "\u2014 em", "\u00BD cup",
           "<a href=\"https://example.com/x\" title=\"Example\" target=\"_blank\">link</a>",
       }) {
    EXPECT_NE(h.find(want), std::string::npos) << want << "\n" << h;
  }
  EXPECT_NE(h.find("snake*case*word and <em>real</em>"), std::string::npos) << h;
  EXPECT_EQ(r->Text.find("<"), std::string::npos);
  EXPECT_NE(r->Text.find("The definition of the term."), std::string::npos);
}

TEST(MarkdownTest, Titles) {
  const Extractor ex = New({});
  struct Case {
    std::string src;
    std::string title;
  };
  // A title needs a level-one heading at the start of a line with a space after the mark: "## Sub"
  // is passed over for "# Main", whose trailing spaces and carriage return are dropped, while
  // "#NoSpace" and the indented heading give none.
  const std::vector<Case> cases = {
      {"## Sub\ntext\n# Main  \r\nmore", "Main"},
      {"#NoSpace\nbody", ""},
      {"  \n\n# First line after blanks\n", "First line after blanks"},
      {"text\n  # indented\n", ""},
      {"plain", ""},
  };
  for (const Case& c : cases) {
    auto r = ex.Extract({}, "a.markdown", c.src);
    ASSERT_TRUE(r) << c.src;
    EXPECT_EQ(r->Title, c.title) << c.src;
  }
  auto empty = ex.Extract({}, "a.md", " \n\t\n");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "markdown file is empty");
  EXPECT_FALSE(ex.Render({}, "a.md", *ex.Extract({}, "a.md", "x")));
}

TEST(MarkdownTest, DebianDocumentation) {
  const Extractor ex = New({});
  int seen = 0;
  std::error_code ec;
  // With an error code instead of exceptions, a directory that cannot be opened gives the end
  // iterator at once, and the count below then fails the test.
  for (auto it = std::filesystem::recursive_directory_iterator("/usr/share/doc", ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string path = it->path().string();
    if (!it->is_regular_file(ec) || it->path().extension() != ".md") continue;
    auto bytes = ReadFile(path);
    // Blank files are left out because extraction reports them as an error.
    if (!bytes || bytes->find_first_not_of(" \t\r\n\v\f") == std::string::npos) continue;
    auto r = ex.Extract({}, path, *bytes);
    EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().text());
    ++seen;
  }
  EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace vesko::files::extract
