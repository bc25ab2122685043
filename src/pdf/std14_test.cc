/*
 * Checks font lookup by name and the widths behind it. The first test runs spellings through
 * FindStd14 and compares the name of the entry found, which also pins the order of kStd14; the
 * second samples widths from several fonts.
 */
#include "pdf/std14.h"

#include <gtest/gtest.h>

namespace pdf {
namespace {

TEST(Std14Test, NamesOfTheStandardFaces) {
  struct Case {
    std::string_view baseFont;
    std::string_view want;  // empty: not a standard font
  };
  for (const Case& c : std::vector<Case>{
           {"Helvetica", "Helvetica"},
           {"ABCDEF+Helvetica-Bold", "Helvetica-Bold"},
           {"Arial", "Helvetica"},
           {"Arial,BoldItalic", "Helvetica-BoldOblique"},
           {"Arial-ItalicMT", "Helvetica-Oblique"},
           {"Times-Roman", "Times-Roman"},
           {"TimesNewRoman", "Times-Roman"},
           {"TimesNewRomanPS-BoldMT", "Times-Bold"},
           {"TimesNewRoman,Italic", "Times-Italic"},
           {"CourierNew", "Courier"},
           {"Courier-BoldOblique", "Courier-BoldOblique"},
           {"Symbol", "Symbol"},
           {"ZapfDingbats", "ZapfDingbats"},
           {"DejaVuSans", ""},
           {"", ""},
       }) {
    const Std14Metrics* m = FindStd14(c.baseFont);
    // A null result becomes an empty view, so unknown names compare equal to an empty want without
    // a dereference.
    EXPECT_EQ(m != nullptr ? m->name : std::string_view(), c.want) << c.baseFont;
  }
}

TEST(Std14Test, Widths) {
  const Std14Metrics* helvetica = FindStd14("Helvetica");
  // ASSERT ends the test here on null, before the pointer is used below.
  ASSERT_NE(helvetica, nullptr);
  EXPECT_EQ(helvetica->Width('T'), 611);
  EXPECT_EQ(helvetica->Width('A'), 667);
  EXPECT_EQ(helvetica->Width(' '), 278);
  EXPECT_EQ(helvetica->Width(0x4E00), 0);  // no glyph
  EXPECT_EQ(helvetica->byCode['A'], 667);
  EXPECT_EQ(FindStd14("Courier")->Width('i'), 600);
  EXPECT_EQ(FindStd14("Times-Roman")->Width(' '), 250);
  // Looked up by Unicode code point, not by the code in the font's own encoding.
  EXPECT_EQ(FindStd14("Symbol")->Width(0x03B1), 631);  // alpha
}

}  // namespace
}  // namespace pdf
