/*
 * Checks the records that Page::Content derives from small content streams, the errors it raises,
 * and the runs GetStyledTexts merges. Doc builds the document with two fonts of constant width, so
 * that expected positions can be worked out by hand. Records is the shortcut for tests that need
 * only the text of a single page.
 */
#include "pdf/content.h"

#include <gtest/gtest.h>

#include "pdf/page.h"
#include "pdf/reader.h"
#include "pdf/test_builder.h"

namespace pdf {
namespace {

using testing::BuildDoc;
using testing::O;
using testing::OpenBytes;
using testing::Raised;

// A one-page document whose fonts are F1 (subset-tagged Helvetica, widths
// 500 for every byte from 0 to 255, WinAnsi) and F2 (Courier, width 600,
// a character map of two-byte codes).
std::unique_ptr<Reader> Doc(const std::vector<std::string>& contents) {
  std::string widths;
  for (int i = 0; i < 256; ++i) widths += "500 ";
  std::string contentRefs;
  std::vector<O> objs = {
      {1, "<</Pages 2 0 R>>"},
      {2, "<</Type /Pages /Count " + std::to_string(contents.size()) + " /Kids [" + [&] {
             std::string k;
             for (std::size_t i = 0; i < contents.size(); ++i) k += std::to_string(10 + i) + " 0 R ";
             return k;
           }() + "]>>"},
      {3, "<</BaseFont /ABCDEF+Helvetica /Encoding /WinAnsiEncoding /FirstChar 0 /LastChar 255 /Widths [" + widths +
              "]>>"},
      {4, "<</BaseFont /Courier /FirstChar 0 /LastChar 255 /Widths [" + std::string(1, ' ') + [&] {
             std::string w;
             for (int i = 0; i < 256; ++i) w += "600 ";
             return w;
           }() + "] /ToUnicode 5 0 R>>"},
      {5, "", "1 begincodespacerange <0000> <FFFF> endcodespacerange 1 beginbfrange <0041> <005A> <0061> endbfrange"},
  };
  // Pages are numbered from 10 and their streams from 20, so at most ten pages fit before the
  // numbers collide.
  for (std::size_t i = 0; i < contents.size(); ++i) {
    objs.emplace_back(static_cast<std::uint32_t>(10 + i),
                      "<</Type /Page /Contents " + std::to_string(20 + i) +
                          " 0 R /Resources <</Font <</F1 3 0 R /F2 4 0 R>>>>>>");
    objs.emplace_back(static_cast<std::uint32_t>(20 + i), "", contents[i]);
  }
  auto r = OpenBytes(BuildDoc(objs));
  EXPECT_TRUE(r) << r.error().text();
  return r ? std::move(*r) : nullptr;
}

// A document that fails to open gives an empty list, so the size checks fail before a record is
// touched.
std::vector<Text> Records(const std::string& content) {
  auto r = Doc({content});
  return r ? r->Page(1).Content().Text : std::vector<Text>{};
}

TEST(ContentTest, PositionsAndWidths) {
  // Each letter is 500 / 1000 * 12 = 6 wide, and Tc adds 2, so B starts at 72 + 8 = 80.
  auto t = Records("BT /F1 12 Tf 1 0 0 1 72 700 Tm 2 Tc (AB) Tj ET");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0], (Text{"Helvetica", 12, 72, 700, 6, "A"}));
  EXPECT_EQ(t[1], (Text{"Helvetica", 12, 72 + 6 + 2, 700, 6, "B"}));

  // The doubled page matrix scales size, position and width alike: 12 becomes 24, 10 20 becomes 20
  // 40, and 6 becomes 12.
  t = Records("2 0 0 2 0 0 cm BT /F1 12 Tf 1 0 0 1 10 20 Tm (A) Tj ET");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0], (Text{"Helvetica", 24, 20, 40, 12, "A"}));

  // Half horizontal scale shows up in the reported size, 10 * 0.5 = 5, and in the advance, 5 * 0.5
  // = 2.5.
  t = Records("BT /F1 10 Tf 50 Tz (AB) Tj ET");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].FontSize, 5);
  EXPECT_EQ(t[1].X, 2.5);

  // A advances by 5 and the -500 adds another 5, so B starts at 10; the line feed that TJ appends
  // follows at 15 as a record of its own.
  t = Records("BT /F1 10 Tf [(A) -500 (B)] TJ ET");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[1].X, 5 + 5);
  EXPECT_EQ(t[2].S, "\n");
  EXPECT_EQ(t[2].X, 15);

  // Td sets the line at y 5, then T* and the quote operator each go down by the leading of 14,
  // which gives -23.
  t = Records("BT /F1 10 Tf 0 5 Td 14 TL T* (A) ' ET");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].Y, 5 - 28);
}

TEST(ContentTest, TwoByteCodesTakeTheWidthOfTheNthByte) {
  // F2 is a simple font: its codes are single bytes, looked up in its map
  // with a zero high byte; the line feed byte of TJ decodes to nothing.
  auto t = Records("BT /F2 10 Tf <00410042> Tj [<0043>] TJ ET");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].S, "a");
  EXPECT_EQ(t[1].S, "b");
  EXPECT_EQ(t[1].X, 6);
  EXPECT_EQ(t[2].S, "c");
  EXPECT_EQ(t[0].Font, "Courier");
}

TEST(ContentTest, SaveAndRestore) {
  // Q returns to F1 at size 10, and the two surplus Q at the end must pass without effect.
  auto t = Records("BT /F1 10 Tf q /F2 20 Tf Q <0041> Tj ET Q Q");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].Font, "Helvetica");
  EXPECT_EQ(t[0].FontSize, 10);
  EXPECT_EQ(t[0].S, "a");  // the inner font's encoder stays
}

TEST(ContentTest, Rectangles) {
  // The negative width is kept as written: Max.X is 10 - 5 = 5, left of Min.X, since the corners
  // are not put in order.
  auto r = Doc({"10 20 -5 7 re f"});
  ASSERT_TRUE(r);
  auto c = r->Page(1).Content();
  ASSERT_EQ(c.Rect.size(), 1u);
  EXPECT_EQ(c.Rect[0].Min.X, 10);
  EXPECT_EQ(c.Rect[0].Max.X, 5);
  EXPECT_EQ(c.Rect[0].Max.Y, 27);
}

TEST(ContentTest, OperandErrors) {
  struct Case {
    std::string content;
    std::string want;
  };
  // Every stream gives its operator too few operands, and the raised text must name the matching
  // message; cm and Tm share one, as do TD and Td.
  for (const Case& c : std::vector<Case>{{"1 2 cm", "bad g.Tm"},
                                         {"1 re", "bad re"},
                                         {"Tc", "bad g.Tc"},
                                         {"1 TD", "bad Td"},
                                         {"1 Td", "bad Td"},
                                         {"/F1 Tf", "bad Tf operator"},
                                         {"Tj", "bad Tj operator"},
                                         {"'", "bad ' operator"},
                                         {"1 \"", "bad \" operator"},
                                         {"TJ", "bad TJ operator"},
                                         {"TL", "bad TL"},
                                         {"1 Tm", "bad g.Tm"},
                                         {"Tr", "bad Tr"},
                                         {"Ts", "bad Ts"},
                                         {"Tw", "bad g.Tw"},
                                         {"Tz", "bad Tz"}}) {
    auto r = Doc({c.content});
    ASSERT_TRUE(r);
    EXPECT_EQ(Raised([&] { (void)r->Page(1).Content(); }), c.want) << c.content;
  }
}

TEST(ContentTest, StyledRuns) {
  // World shares the line and the exclamation mark sits 4 lower, inside the limit of 5, so all
  // three join. Next is 20 further down and starts a run, Big starts one by its size of 11, and
  // the second page always begins afresh.
  auto r = Doc({"BT /F1 10 Tf 1 0 0 1 0 100 Tm (Hello) Tj 500 0 Td (World) Tj 0 -4 Td (!) Tj "
                "0 -20 Td (Next) Tj /F1 11 Tf (Big) Tj ET",
                "BT /F2 10 Tf <0041> Tj ET"});
  ASSERT_TRUE(r);
  auto runs = r->GetStyledTexts();
  ASSERT_TRUE(runs);
  std::vector<std::string> s;
  for (const Text& t : *runs) s.push_back(t.S);
  EXPECT_EQ(s, (std::vector<std::string>{"HelloWorld!", "Next", "Big", "a"}));
  // A run keeps the position of its first record.
  EXPECT_EQ((*runs)[0].X, 0);
  EXPECT_EQ((*runs)[0].Y, 100);
}

}  // namespace
}  // namespace pdf
