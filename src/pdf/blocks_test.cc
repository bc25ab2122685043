/*
 * Builds small PDFs in memory and checks how page text is grouped into columns and rows and how
 * the outline tree is read. OnePage assembles and opens the document, and the string helpers
 * flatten a result so that one comparison covers positions, grouping and order. A failed read
 * becomes an "error: " string, which lets good and bad content share one table.
 */
#include "pdf/blocks.h"

#include <gtest/gtest.h>

#include "pdf/page.h"
#include "pdf/reader.h"
#include "pdf/test_builder.h"

namespace pdf {
namespace {

using testing::BuildDoc;
using testing::O;
using testing::OpenBytes;

// Objects 1 to 5 are taken here, so extra objects start at 6, and catalogExtra is how a test links
// them from the catalog.
std::unique_ptr<Reader> OnePage(const std::string& content, const std::vector<O>& extra = {},
                                 const std::string& catalogExtra = "") {
  std::vector<O> objs = {{1, "<</Pages 2 0 R " + catalogExtra + ">>"},
                         {2, "<</Type /Pages /Count 1 /Kids [3 0 R]>>"},
                         {3, "<</Type /Page /Contents 4 0 R /Resources <</Font <</F1 5 0 R>>>>>>"},
                         {4, "", content},
                         {5, "<</Encoding /WinAnsiEncoding>>"}};
  objs.insert(objs.end(), extra.begin(), extra.end());
  auto r = OpenBytes(BuildDoc(objs));
  EXPECT_TRUE(r) << r.error().text();
  return r ? std::move(*r) : nullptr;
}

std::string Columns(const std::string& content) {
  auto r = OnePage(content);
  auto cols = r->Page(1).GetTextByColumn();
  if (!cols) return "error: " + cols.error().text();
  std::string out;
  for (const Column& c : *cols) {
    out += std::to_string(c.Position) + ":";
    for (const Text& t : c.Content) out += "[" + t.S + "]";
    out += " ";
  }
  return out;
}

std::string Rows(const std::string& content) {
  auto r = OnePage(content);
  auto rows = r->Page(1).GetTextByRow();
  if (!rows) return "error: " + rows.error().text();
  std::string out;
  for (const Row& row : *rows) {
    out += std::to_string(row.Position) + ":";
    for (const Text& t : row.Content) out += "[" + t.S + "]";
    out += " ";
  }
  return out;
}

TEST(BlocksTest, Columns) {
  struct Case {
    std::string content;
    std::string want;
  };
  // Positions lose their fraction toward zero: 72.9 and 72.1 share column 72, and -0.5 and 0.5
  // share column 0, where y 2 comes before y 1. Td adds an empty record but keeps the position Tm
  // last set, so b stays in column 0.
  const std::vector<Case> cases = {
      {"BT (a) Tj 10 10 Td (b) Tj ET", "0:[a][][b] "},
      {"BT 1 0 0 1 72.9 700 Tm (a) Tj 1 0 0 1 72.1 680 Tm (b) Tj 1 0 0 1 5 700 Tm (c) Tj ET", "5:[c] 72:[a][b] "},
      {"BT 1 0 0 1 -0.5 1 Tm (a) Tj 1 0 0 1 0.5 2 Tm (b) Tj ET", "0:[b][a] "},
      {"BT 1 0 0 1 9 Tm (a) Tj ET", "error: bad Tm operator"},
      {"BT [1 2 3] TJ ET", ""},
      {"BT [(a) 5 (b)] TJ 1 2 (c) \" (d) ' ET", "0:[a][b][c][d] "},
      {"BT /F1 1 Tf (\x92) Tj /F9 1 Tf (\x92) Tj ET", "0:[\xE2\x80\x99][\xEF\xBF\xBD] "},
      {"BT TJ ET", "error: bad TJ operator"},
      {"BT /F1 Tf ET", "error: bad Tf operator"},
  };
  for (const Case& c : cases) EXPECT_EQ(Columns(c.content), c.want) << c.content;
}

TEST(BlocksTest, RowsTopFirst) {
  // The strings are shown in the reverse of the expected order, so the result depends on sorting
  // both the rows and the text inside them.
  EXPECT_EQ(Rows("BT 1 0 0 1 300 680 Tm (c) Tj 1 0 0 1 200 700 Tm (b) Tj 1 0 0 1 100 700 Tm (a) Tj ET"),
            "700:[a][b] 680:[c] ");
}

TEST(BlocksTest, NullPage) {
  auto r = OnePage("BT (a) Tj ET");
  // A page number past the end gives an empty result, not an error.
  auto cols = r->Page(9).GetTextByColumn();
  ASSERT_TRUE(cols);
  EXPECT_TRUE(cols->empty());
}

std::string Show(const Outline& o) {
  std::string s = "(" + o.Title;
  for (const Outline& c : o.Child) s += " " + Show(c);
  return s + ")";
}

TEST(BlocksTest, Outline) {
  // Item 8 ends the sibling chain, since its /Next is a plain number, and its hex title is UTF-16
  // behind a byte order mark.
  auto r = OnePage("", {{6, "<</First 7 0 R>>"},
                        {7, "<</Title (One) /Next 8 0 R /First 9 0 R>>"},
                        {8, "<</Title <FEFF00540077006F> /Next 5>>"},
                        {9, "<</Title (One.a) /Next 7 0 R>>"}},
                   "/Outlines 6 0 R");
  ASSERT_TRUE(r);
  // Item 9 links back to item 7: the walk still ends.
  std::string s = Show(r->Outline());
  // The root has no title, hence the "( " at the start.
  EXPECT_TRUE(s.starts_with("( (One (One.a) (One (One.a) (One")) << s.substr(0, 100);
  EXPECT_TRUE(s.ends_with(" (Two))")) << s.substr(s.size() - 100);

  auto plain = OnePage("", {{6, "<</Title (Root)>>"}}, "/Outlines 6 0 R");
  EXPECT_EQ(Show(plain->Outline()), "(Root)");
  auto none = OnePage("");
  EXPECT_EQ(Show(none->Outline()), "()");
}

}  // namespace
}  // namespace pdf
