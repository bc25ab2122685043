#include "pdf/page.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "pdf/pdf_test_util.h"
#include "pdf/reader.h"
#include "pdf/test_builder.h"

namespace pdf {
namespace {

using testing::BuildDoc;
using testing::O;
using testing::OpenBytes;

std::unique_ptr<Reader> Open(const std::vector<O>& objs) {
  auto r = OpenBytes(BuildDoc(objs));
  EXPECT_TRUE(r) << r.error().text();
  return r ? std::move(*r) : nullptr;
}

// The /Contents entry of each leaf, as its text form, for pages 1..n.
std::vector<std::string> Leaves(const Reader& r, int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) {
    Page p = r.Page(i);
    out.push_back(p.V.IsNull() ? "null" : p.V.Key("Contents").String());
  }
  return out;
}

TEST(PageTest, PageTreeWalk) {
  auto r = Open({{1, "<</Pages 2 0 R>>"},
                 {2, "<</Type /Pages /Count 9 /Kids [3 0 R 4 0 R 5 0 R 6 0 R 7 0 R]>>"},
                 {3, "<</Type /Page /Contents (a)>>"},
                 {4, "<</Type /Other /Contents (skipped)>>"},
                 {5, "<</Type /Pages /Count 2 /Kids [8 0 R 9 0 R]>>"},
                 {6, "<</Type /Pages /Kids [10 0 R]>>"},  // no Count: holds no pages
                 {7, "<</Type /Page /Contents (d)>>"},
                 {8, "<</Type /Page /Contents (b)>>"},
                 {9, "<</Type /Page /Contents (c)>>"},
                 {10, "<</Type /Page /Contents (unreachable)>>"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->NumPage(), 9);
  EXPECT_EQ(Leaves(*r, 5), (std::vector<std::string>{"\"a\"", "\"b\"", "\"c\"", "\"d\"", "null"}));
  EXPECT_TRUE(r->Page(0).V.IsNull());
  EXPECT_TRUE(r->Page(-3).V.IsNull());
}

TEST(PageTest, CountsBoundTheSearch) {
  auto r = Open({{1, "<</Pages 2 0 R>>"},
                 {2, "<</Type /Pages /Count 1 /Kids [3 0 R 4 0 R 5 0 R]>>"},
                 {3, "<</Type /Page>>"},
                 {4, "<</Type /Page>>"},
                 {5, "<</Type /Page>>"}});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Page(2).V.IsNull());  // k = 1 is not above Count
  EXPECT_TRUE(r->Page(3).V.IsNull());   // k = 2 is
  auto noType = Open({{1, "<</Pages 2 0 R>>"}, {2, "<</Count 3 /Kids [3 0 R]>>"}, {3, "<</Type /Page>>"}});
  ASSERT_TRUE(noType);
  EXPECT_EQ(noType->NumPage(), 3);
  EXPECT_TRUE(noType->Page(1).V.IsNull());
}

TEST(PageTest, CyclesEnd) {
  auto r = Open({{1, "<</Pages 2 0 R>>"},
                 {2, "<</Type /Pages /Count 5 /Kids [2 0 R] /Parent 3 0 R>>"},
                 {3, "<</Parent 2 0 R>>"}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Page(1).V.IsNull());
  Page p{r->resolve({}, objptr{2, 0})};
  EXPECT_TRUE(p.Resources().IsNull());
}

TEST(PageTest, InheritedResourcesAndFonts) {
  auto r = Open({{1, "<</Pages 2 0 R>>"},
                 {2, "<</Type /Pages /Count 2 /Kids [3 0 R 4 0 R] /Resources <</Font <</F2 6 0 R /F1 5 0 R>>>>>>"},
                 {3, "<</Type /Page /Parent 2 0 R>>"},
                 {4, "<</Type /Page /Parent 2 0 R /Resources <</ProcSet []>>>>"},
                 {5, "<</BaseFont /Helvetica /FirstChar 32 /LastChar 34 /Widths [278 355.5 /x]>>"},
                 {6, "<</BaseFont (notaname) /Widths [600 700]>>"}});
  ASSERT_TRUE(r);
  Page p1 = r->Page(1);
  EXPECT_EQ(p1.Fonts(), (std::vector<std::string>{"F1", "F2"}));
  Font f1 = p1.Font("F1");
  EXPECT_EQ(f1.BaseFont(), "Helvetica");
  EXPECT_EQ(f1.FirstChar(), 32);
  EXPECT_EQ(f1.LastChar(), 34);
  EXPECT_EQ(f1.Widths(), (std::vector<double>{278, 355.5, 0}));
  EXPECT_EQ(f1.Width(31), 0);
  EXPECT_EQ(f1.Width(32), 278);
  EXPECT_EQ(f1.Width(33), 355.5);
  EXPECT_EQ(f1.Width(34), 0);
  EXPECT_EQ(f1.Width(35), 0);
  Font f2 = p1.Font("F2");
  EXPECT_EQ(f2.BaseFont(), "");
  EXPECT_EQ(f2.Width(0), 600);
  EXPECT_EQ(f2.Width(1), 0);
  Font far{Value(nullptr, objptr{}, Object(dict{{"FirstChar", Object(std::int64_t{INT64_MIN})},
                                                  {"LastChar", Object(std::int64_t{255})},
                                                  {"Widths", Object(array{Object(std::int64_t{1})})}})),
           nullptr};
  EXPECT_EQ(far.Width(32), 0);
  Font missing = p1.Font("F9");
  EXPECT_TRUE(missing.V.IsNull());
  EXPECT_EQ(missing.Width(0), 0);
  EXPECT_TRUE(r->Page(2).Fonts().empty());  // its own resources, not merged
}

// The plain text of page 1 of a document with one page whose content is
// `content` and whose fonts are F1 (WinAnsi, space width 500), F2 (code 32
// decodes to "A") and F3 (WinAnsi, every glyph 500 wide); `extra` objects
// (from 8 on) may be form XObjects, which the page names X1 to X4 (objects
// 8 to 11).
std::string PageText(const std::string& content, const std::vector<O>& extra = {}) {
  std::string widths;
  for (int i = 32; i <= 126; ++i) widths += "500 ";
  std::vector<O> objs = {
      {1, "<</Pages 2 0 R>>"},
      {2, "<</Type /Pages /Count 1 /Kids [3 0 R]>>"},
      {3, "<</Type /Page /Contents 4 0 R /Resources <</Font <</F1 5 0 R /F2 6 0 R /F3 7 0 R>> "
          "/XObject <</X1 8 0 R /X2 9 0 R /X3 10 0 R /X4 11 0 R>>>>>>"},
      {4, "", content},
      {5, "<</Encoding /WinAnsiEncoding /FirstChar 32 /LastChar 32 /Widths [500]>>"},
      {6, "<</Encoding <</Differences [32 /A]>> /FirstChar 32 /LastChar 32 /Widths [500]>>"},
      {7, "<</Encoding /WinAnsiEncoding /FirstChar 32 /LastChar 126 /Widths [" + widths + "]>>"}};
  for (const O& o : extra) objs.push_back(o);
  auto r = Open(objs);
  if (!r) return "open failed";
  auto text = r->Page(1).GetPlainText(nullptr);
  return text ? *text : "error: " + text.error().text();
}

TEST(PlainTextTest, SpacingAndLines) {
  struct Case {
    std::string content;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"BT (Hello) Tj ET", "\nHello"},
      {"BT (A) Tj ET BT (B) Tj ET", "\nA\nB"},
      {"BT (A) Tj (B) Tj ET", "\nAB"},
      {"BT [(A) -300 (B)] TJ ET", "\nA B"},
      {"BT [(A) -125 (B)] TJ ET", "\nA B"},
      {"BT [(A) -100 (B)] TJ ET", "\nAB"},
      {"BT [(A) -100 -100 (B)] TJ ET", "\nA B"},  // adjustments add up
      {"BT [(A) -300 300 (B)] TJ ET", "\nAB"},
      {"BT /F1 12 Tf [(A) -250 (B)] TJ ET", "\nA B"},
      {"BT /F1 12 Tf [(A) -200 (B)] TJ ET", "\nAB"},
      {"BT /F2 12 Tf [(x) -200 (y)] TJ ET", "\nx y"},
      {"BT [(A) -300] TJ (B) Tj ET", "\nA B"},
      {"BT [(A ) -300 (B)] TJ ET", "\nA B"},
      {"BT [(A) -300 ( B)] TJ ET", "\nA B"},
      {"[-300] TJ (A) Tj", "A"},
      {"BT (A) Tj 0 0 Td (B) Tj ET", "\nAB"},
      {"BT (A) Tj 0 -12 Td 0 -12 Td (B) Tj ET", "\nA\nB"},
      {"BT (A) Tj 0 -12 TD (B) Tj ET", "\nA\nB"},
      {"BT T* T* (A) ' 1 2 (B) \" ET", "\n\n\n\nA\nB"},
      {"BT /F9 1 Tf (caf\xC3\xA9 \xFF) Tj ET", "\ncaf\xC3\xA9 \xEF\xBF\xBD"},
      {"BT /F1 1 Tf (caf\xE9 \x92) Tj ET", "\ncaf\xC3\xA9 \xE2\x80\x99"},
      {"BT /F1 Tf ET", "error: bad Tf operator"},
      {"BT [(A) /N] TJ ET", "error: bad TJ array element"},
      {"BT (A) TJ ET", "error: bad TJ operator"},
      {"BT 1 Td ET", "error: bad Td operator"},
      {"BT 1 TD ET", "error: bad TD operator"},
      {"BT Tj ET", "error: bad Tj operator"},
      {"BT ' ET", "error: bad ' operator"},
      {"BT 1 (x) \" ET", "error: bad \" operator"},
      {"BT (A) Tj /Fm1 Do 3 Tr (B) Tj ET", "\nAB"},
  };
  for (const Case& c : cases) EXPECT_EQ(PageText(c.content), c.want) << c.content;
}

// Words that the page separates only by where it draws them.
TEST(PlainTextTest, PositionsKeepWordsApart) {
  struct Case {
    std::string content;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Lines placed with Tm.
      {"BT /F3 10 Tf 1 0 0 1 72 700 Tm (first) Tj 1 0 0 1 72 686 Tm (second) Tj 1 0 0 1 72 672 Tm (third) Tj ET",
       "\nfirst\nsecond\nthird"},
      // Table columns placed by Td and Tm moves.
      {"BT /F3 10 Tf 72 700 Td (alpha) Tj 100 0 Td (beta) Tj 100 0 Td (gamma) Tj ET", "\nalpha beta gamma"},
      {"BT /F3 10 Tf 1 0 0 1 72 700 Tm (alpha) Tj 1 0 0 1 200 700 Tm (beta) Tj ET", "\nalpha beta"},
      // A font change after a gap, and one inside a word.
      {"BT /F3 10 Tf 72 700 Td (alpha) Tj /F1 10 Tf 30 0 Td (beta) Tj ET", "\nalpha beta"},
      {"BT /F3 10 Tf 72 700 Td (bo) Tj /F1 10 Tf (ld) Tj ET", "\nbold"},
      // A gap under half a space width is kerning.
      {"BT /F3 10 Tf 72 700 Td (alp) Tj 16 0 Td (ha) Tj ET", "\nalpha"},
      {"BT /F3 10 Tf 72 700 Td (alp) Tj 17.5 0 Td (ha) Tj ET", "\nalp ha"},
      // Word spacing and character spacing move the pen too.
      {"BT /F3 10 Tf 1 Tc (ab) Tj 12 0 Td (c) Tj ET", "\nabc"},
      {"BT /F3 10 Tf 72 700 Td 6 Tc (ab) Tj ET", "\na b"},
      // A raised or lowered piece stays on its line.
      {"BT /F3 10 Tf 1 0 0 1 72 700 Tm (H) Tj 1 0 0 1 77 697 Tm (2) Tj 1 0 0 1 82 700 Tm (O) Tj ET", "\nH2O"},
      // Back to the left on the same line.
      {"BT /F3 10 Tf 1 0 0 1 300 700 Tm (right) Tj 1 0 0 1 72 700 Tm (left) Tj ET", "\nright left"},
      // The matrix scales the distances, and the space width with them.
      {"2 0 0 2 0 0 cm BT /F3 10 Tf 1 0 0 1 10 10 Tm (a) Tj 1 0 0 1 16 10 Tm (b) Tj ET", "\nab"},
      {"2 0 0 2 0 0 cm BT /F3 10 Tf 1 0 0 1 10 10 Tm (a) Tj 1 0 0 1 20 10 Tm (b) Tj ET", "\na b"},
      // One move gives one line end or one space, never more.
      {"BT /F3 10 Tf 72 700 Td (a) Tj 0 -14 Td (b) Tj ET", "\na\nb"},
      {"BT /F3 10 Tf 72 700 Td (a ) Tj 100 0 Td (b) Tj ET", "\na b"},
      {"BT /F3 10 Tf [(a) -1000] TJ 100 0 Td (b) Tj ET", "\na b"},
      // Text objects keep their own line feed.
      {"BT /F3 10 Tf 72 700 Td (a) Tj ET BT /F3 10 Tf 100 700 Td (b) Tj ET", "\na\nb"},
      // Character spacing between the glyphs of one string parts them once
      // it passes half a space as drawn (the space widened by Tc too).
      {"BT /F3 10 Tf 72 700 Td (an) Tj 3 Tc (y) Tj 0 Tc (other) Tj ET", "\nany other"},
      {"BT /F3 10 Tf 72 700 Td 4 Tc (spaced) Tj ET", "\nspaced"},
      // A space glyph narrowed by Tw to nothing joins; a narrow one parts.
      {"BT /F3 10 Tf 72 700 Td -4.8 Tw (PA TTERN) Tj ET", "\nPATTERN"},
      {"BT /F3 10 Tf 72 700 Td -4 Tw (PA TTERN) Tj ET", "\nPA TTERN"},
      // Tw widens code 32 only.
      {"BT /F3 10 Tf 72 700 Td 50 Tw (ab) Tj ET", "\nab"},
      // The same letter drawn again where it was just drawn is one letter;
      // a letter repeated a glyph further on is two.
      {"BT /F3 10 Tf 1 0 0 1 72 700 Tm (MOM) Tj 1 0 0 1 72.5 700.5 Tm (MOM) Tj ET", "\nMOM"},
      {"BT /F3 10 Tf 72 700 Td [(l) 450 (l) 50 (ama)] TJ ET", "\nlama"},
      {"BT /F3 10 Tf 72 700 Td (all) Tj ET", "\nall"},
      // Control characters from unmapped codes are left out.
      {"BT /F3 10 Tf 72 700 Td (de\014ne) Tj ET", "\ndene"},
      // A word broken by a hyphen at a line end goes on on the next line.
      {"BT /F3 10 Tf 72 700 Td (descrip-) Tj 0 -12 Td (tion and) Tj ET", "\ndescription and"},
      {"BT /F3 10 Tf 72 700 Td (Vesko-) Tj 0 -12 Td (Search) Tj ET", "\nVesko-\nSearch"},
      {"BT /F3 10 Tf 72 700 Td (1-) Tj 0 -12 Td (2) Tj ET", "\n1-\n2"},
      // Q restores the font that q saved.
      {"BT /F1 1 Tf q /F9 1 Tf Q (\x92) Tj ET", "\n\xE2\x80\x99"},
  };
  for (const Case& c : cases) EXPECT_EQ(PageText(c.content), c.want) << c.content;
}

// The plain text of a one-page document whose font F1 is `font`.
std::string TextInFont(const std::string& font, const std::string& content) {
  auto r = Open({{1, "<</Pages 2 0 R>>"},
                 {2, "<</Type /Pages /Count 1 /Kids [3 0 R]>>"},
                 {3, "<</Type /Page /Contents 4 0 R /Resources <</Font <</F1 5 0 R>>>>>>"},
                 {4, "", content},
                 {5, font},
                 {6, "", "0 0 d0"}});
  if (!r) return "open failed";
  auto text = r->Page(1).GetPlainText(nullptr);
  return text ? *text : "error: " + text.error().text();
}

// Gaps in Type 3 fonts are measured in the size their glyphs are drawn at,
// also where the glyph space carries most of the scale and the font size is
// a fraction of a point (bitmap fonts set at 0.12 in a space of pixels); a
// glyph space of thousandths keeps the font size as the em.
TEST(PlainTextTest, Type3GapsInTheGlyphsOwnSize) {
  struct Case {
    std::string matrix;
    int width;  // of every glyph, in glyph space
    std::string content;
    std::string want;
  };
  const std::string pixels = "1 0 0 -1 0 0";
  const std::vector<Case> cases = {
      // A backward kern of 8% of a glyph, and the same forward, is kerning.
      {pixels, 50, "BT /F1 0.12 Tf 1 0 0 -1 72 700 Tm [(man)3999(ual)] TJ ET", "\nmanual"},
      {pixels, 50, "BT /F1 0.12 Tf 1 0 0 -1 72 700 Tm [(man)-3999(ual)] TJ ET", "\nmanual"},
      // Over half a space (half the mean glyph, 3 units here) is a word gap.
      {pixels, 50, "BT /F1 0.12 Tf 1 0 0 -1 72 700 Tm [(man)-30000(ual)] TJ ET", "\nman ual"},
      // Lines and moves back to the left still part the text.
      {pixels, 50, "BT /F1 0.12 Tf 1 0 0 -1 72 700 Tm (man) Tj 1 0 0 -1 72 712 Tm (ual) Tj ET", "\nman\nual"},
      {pixels, 50, "BT /F1 0.12 Tf 1 0 0 -1 300 700 Tm (man) Tj 1 0 0 -1 72 700 Tm (ual) Tj ET", "\nman ual"},
      // A letter repeated a glyph further on is two letters.
      {pixels, 50, "BT /F1 0.12 Tf 1 0 0 -1 72 700 Tm (all) Tj ET", "\nall"},
      // The same glyphs with the scale in the font size instead.
      {"0.012 0 0 0.012 0 0", 50, "BT /F1 10 Tf 72 700 Td [(man)48(ual)] TJ ET", "\nmanual"},
      // Thousandths: a move back under the font size is kerning, one beyond
      // it a new piece of text, whatever the glyph widths.
      {"0.001 0 0 0.001 0 0", 250, "BT /F1 10 Tf 72 700 Td [(mun)700(al)] TJ ET", "\nmunal"},
      {"0.001 0 0 0.001 0 0", 250, "BT /F1 10 Tf 72 700 Td [(mun)1200(al)] TJ ET", "\nmun al"},
  };
  for (const Case& c : cases) {
    std::string widths;
    for (int i = 97; i <= 117; ++i) widths += std::to_string(c.width) + " ";
    const std::string font = "<</Type /Font /Subtype /Type3 /FontBBox [0 0 0 0] /FontMatrix [" + c.matrix +
                             "] /CharProcs <</a 6 0 R /l 6 0 R /m 6 0 R /n 6 0 R /u 6 0 R>> "
                             "/Encoding <</Type /Encoding /Differences [97 /a 108 /l 109 /m 110 /n 117 /u]>> "
                             "/FirstChar 97 /LastChar 117 /Widths [" +
                             widths + "] /Resources <<>>>>";
    EXPECT_EQ(TextInFont(font, c.content), c.want) << c.matrix << ": " << c.content;
  }
}

// A gap of a whole space of the font or more parts words, whether Tc or a
// Td move made it, even where Tc and Tw widen the spaces as drawn (pages
// that leave the space glyphs out and set the word spaces with Tc); letter
// spacing narrower than a space keeps the word whole.
TEST(PlainTextTest, CharacterSpacingOfASpaceIsAWordBreak) {
  // Space 2.5 at 10 points; "a" 4.44 wide.
  const std::string times = "<</Type /Font /Subtype /Type1 /BaseFont /Times-Roman /Encoding /WinAnsiEncoding>>";
  struct Case {
    std::string content;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"BT /F1 10 Tf 72 700 Td (.I)Tj 3.226 Tc 11.5559 0 Td (ft)Tj ET", "\n.I f t"},
      // As a justified manual page sets "command_string. If there are".
      {"BT /F1 10 Tf 72 700 Td 0.867 Tw 5.726 Tc (.I)Tj 3.226 Tc 11.5559 0 Td (ft)Tj 0 Tc 9.33594 0 Td "
       "0.726 Tw (here are)Tj ET",
       "\n. If there are"},
      {"BT /F1 10 Tf 72 700 Td 2 Tw 2.5 Tc (ab)Tj ET", "\na b"},
      {"BT /F1 10 Tf 72 700 Td 3 Tc (a) Tj 7.04 0 Td (b) Tj ET", "\na b"},
      {"BT /F1 10 Tf 72 700 Td 3 Tc (a) Tj 6.84 0 Td (b) Tj ET", "\nab"},
      {"BT /F1 10 Tf 72 700 Td 1 Tw 2.4 Tc (spaced)Tj ET", "\nspaced"},
      {"BT /F1 10 Tf 72 700 Td 2 Tc (spaced)Tj ET", "\nspaced"},
  };
  for (const Case& c : cases) EXPECT_EQ(TextInFont(times, c.content), c.want) << c.content;
}

// A spacing accent drawn over a letter, before it as TeX sets it (the
// accent, a kern back, the letter) or after it, is one composed letter with
// it; an accent beside a letter, over a digit or on another line stays.
TEST(PlainTextTest, SpacingAccentsOverALetterCompose) {
  // Glyphs half an em wide, the dotless i narrower, as in Computer Modern.
  std::string widths;
  for (int c = 16; c <= 127; ++c) widths += c == 16 ? "278 " : "500 ";
  const std::string font =
      "<</Type /Font /Subtype /Type1 /BaseFont /CMR10 /FirstChar 16 /LastChar 127 /Widths [" + widths +
      "] /Encoding <</Type /Encoding /Differences [16 /dotlessi 19 /acute 24 /cedilla 94 /circumflex 96 /grave "
      "126 /tilde 127 /dieresis]>>>>";
  struct Case {
    std::string content;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"BT /F1 10 Tf 72 700 Td [(Y)83(ucat\023)500(an)]TJ ET", "\nYucat\u00E1n"},
      {"BT /F1 10 Tf 72 700 Td [(M\023)500(etro)]TJ ET", "\nM\u00E9tro"},
      {"BT /F1 10 Tf 72 700 Td [(M\177)500(oller)]TJ ET", "\nM\u00F6ller"},
      {"BT /F1 10 Tf 72 700 Td [(\140)500(a)(\176)500(n)]TJ ET", "\n\u00E0\u00F1"},
      // The accent after its letter, drawn back over it.
      {"BT /F1 10 Tf 72 700 Td [(gar\143)500(\030)(on)]TJ ET", "\ngar\u00E7on"},
      // Wider than a dotless i, it reaches into the letter before by less
      // than half.
      {"BT /F1 10 Tf 72 700 Td [(t)111(\023)389(\020n)]TJ ET", "\nt\u00EDn"},
      // No composed letter: the letter and the combining mark.
      {"BT /F1 10 Tf 72 700 Td [(\136)500(q)]TJ ET", "\nq\u0302"},
      // Accents that stand alone, beside a letter, over a digit, or on
      // another line.
      {"BT /F1 10 Tf 72 700 Td (a \023 b)Tj ET", "\na \u00B4 b"},
      {"BT /F1 10 Tf 72 700 Td (x\023y)Tj ET", "\nx\u00B4y"},
      {"BT /F1 10 Tf 72 700 Td [(\023)500(1)]TJ ET", "\n\u00B41"},
      {"BT /F1 10 Tf 72 700 Td (a)Tj 0 -12 Td (\023)Tj ET", "\na\n\u00B4"},
  };
  for (const Case& c : cases) EXPECT_EQ(TextInFont(font, c.content), c.want) << c.content;
}

// Form XObjects run in place, once per use, with their own resources and
// matrix; a form that draws itself is cut off.
TEST(PlainTextTest, FormXObjects) {
  const std::string font = "<</Font <</G1 7 0 R>>>>";
  const std::vector<O> forms = {
      {8, "/Type /XObject /Subtype /Form /Resources " + font, "BT /G1 10 Tf 0 0 Td (inside) Tj ET"},
      {9, "/Subtype /Form /Resources <</XObject <</Me 9 0 R>>>>", "BT (loop) Tj ET /Me Do"},
      {10, "/Subtype /Form /Matrix [1 0 0 1 0 -50] /Resources <</XObject <</Inner 8 0 R>>>>",
       "/Inner Do BT /F3 10 Tf (no font here) Tj ET"},
      {11, "/Subtype /Image /Width 1 /Height 1", "x"},
  };
  EXPECT_EQ(PageText("BT /F3 10 Tf 72 700 Td (before) Tj ET /X1 Do 1 0 0 1 0 -100 cm /X1 Do", forms),
            "\nbefore\ninside\ninside");
  EXPECT_EQ(PageText("/X2 Do", forms), "\nloop");
  EXPECT_EQ(PageText("/X3 Do /X4 Do /X9 Do", forms), "\ninside\nno font here");
  // Without resources of its own, a form uses those of the page.
  EXPECT_EQ(PageText("/X1 Do", {{8, "/Subtype /Form", "BT /F3 10 Tf (page font \x92) Tj ET"}}),
            "\npage font \xE2\x80\x99");
  // Forms drawing forms, each drawing two more: the depth is bounded.
  std::vector<O> deep;
  for (std::uint32_t i = 0; i < 4; ++i) {
    deep.emplace_back(8 + i, "/Subtype /Form /Resources <</XObject <</N " + std::to_string(8 + (i + 1) % 4) +
                                 " 0 R>>>>",
                      "BT (x) Tj ET /N Do");
  }
  EXPECT_EQ(PageText("/X1 Do", deep), "\nx\nx\nx\nx");
  // Five levels of forms that each draw the next ten times would run 11,111
  // forms; a page runs 10,000 at most.
  std::vector<O> wide;
  for (std::uint32_t i = 0; i < 5; ++i) {
    std::string draw = "BT (x) Tj ET";
    if (i < 4) {
      for (int k = 0; k < 10; ++k) draw += " /N Do";
    }
    wide.emplace_back(8 + i, "/Subtype /Form /Resources <</XObject <</N " + std::to_string(9 + i) + " 0 R>>>>",
                      draw);
  }
  const std::string text = PageText("/X1 Do", wide);
  EXPECT_EQ(std::count(text.begin(), text.end(), 'x'), 10000);
}

TEST(PlainTextTest, NullPageAndMissingContents) {
  auto r = Open({{1, "<</Pages 2 0 R>>"}, {2, "<</Type /Pages /Count 1 /Kids [3 0 R]>>"}, {3, "<</Type /Page>>"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Page(5).GetPlainText(nullptr).value(), "");
  EXPECT_EQ(r->Page(1).GetPlainText(nullptr).value(), "");
}

TEST(PlainTextTest, CallerFontTableWithEncoder) {
  auto r = Open({{1, "<</Pages 2 0 R>>"},
                 {2, "<</Type /Pages /Count 1 /Kids [3 0 R]>>"},
                 {3, "<</Type /Page /Contents 4 0 R>>"},
                 {4, "", "BT /X 1 Tf (\x80) Tj ET"}});
  ASSERT_TRUE(r);
  FontTable fonts;
  fonts["X"] = Font{Value(), std::make_shared<byteEncoder>(kWinAnsiEncoding)};
  EXPECT_EQ(r->Page(1).GetPlainText(&fonts).value(), "\n\xE2\x82\xAC");
}

TEST(PlainTextTest, DocumentText) {
  std::vector<O> objs = {{1, "<</Pages 2 0 R>>"},
                         {2, "<</Type /Pages /Count 3 /Kids [3 0 R 4 0 R 5 0 R]>>"},
                         {3, "<</Type /Page /Contents 6 0 R>>"},
                         {4, "<</Type /Page /Contents 7 0 R>>"},
                         {5, "<</Type /Page /Contents 6 0 R>>"},
                         {6, "", "BT (one) Tj ET"},
                         {7, "", "BT (two) Tj ET"}};
  auto r = Open(objs);
  ASSERT_TRUE(r);
  auto all = r->GetPlainText();
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(ReadAll(**all, 1 << 20).value(), "\none\ntwo\none");

  objs[6] = O(7, "", "BT Tj ET");
  r = Open(objs);
  ASSERT_TRUE(r);
  all = r->GetPlainText();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().text(), "bad Tj operator");
}

TEST(PlainTextTest, SampleDocuments) {
  for (const std::string name : {"sample.pdf", "sample-objstm.pdf", "sample-rc4-40.pdf", "sample-aes-128.pdf"}) {
    auto r = testing::OpenFile(testing::TestdataPath(name));
    ASSERT_TRUE(r) << r.error().text();
    auto all = (*r)->GetPlainText();
    ASSERT_TRUE(all) << all.error().text();
    EXPECT_EQ(ReadAll(**all, 1 << 20).value(), "\nHello from page one\nSecond page (with parens)") << name;
  }
}

}  // namespace
}  // namespace pdf
