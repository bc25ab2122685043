/*
 * Checks the decoders by their visible result. Each encoding case builds a small PDF in memory,
 * resolves its font dictionary and compares the UTF-8 text that comes back, or the message of the
 * failure raised on the way. One table covers which encoding a font ends up using, another covers
 * ToUnicode maps on their own. Both go through DecodeWith, which turns failures into strings so
 * that good and malformed input can share a table. Glyph names are checked by direct calls,
 * without a document.
 */
#include "pdf/encoding.h"

#include <gtest/gtest.h>

#include "pdf/page.h"
#include "pdf/test_builder.h"

namespace pdf {
namespace {

using testing::BuildDoc;
using testing::O;
using testing::OpenBytes;
using testing::Raised;

// U+FFFD in UTF-8, the replacement character expected wherever a code has no usable text.
const std::string kBad = "\xEF\xBF\xBD";

// Decodes `raw` with the encoder of a font whose dictionary is object 2;
// object 3 is available for a ToUnicode stream.
std::string DecodeWith(const std::string& fontDict, const std::string& raw, const std::string& cmapText = "",
                       bool charmapOnly = false) {
  // The font must be object 2 and the stream object 3, because the lookup below and the "3 0 R"
  // references in the cases name those numbers.
  std::vector<O> objs = {{1, "<<>>"}, {2, fontDict}};
  // Empty text leaves object 3 out altogether. The text need not be a character map: one case
  // stores a Type 1 program here and reaches it through FontFile.
  if (!cmapText.empty()) objs.emplace_back(3, "", cmapText);
  auto r = OpenBytes(BuildDoc(objs));
  // The prefix differs from "raise: ", so a document that fails to open cannot pass for an
  // expected decoding failure.
  if (!r) return "open error: " + r.error().text();
  try {
    Font f{(*r)->resolve({}, objptr{2, 0}), nullptr};
    // The flag picks the character map alone, so codes it lacks are not hidden by the font's own
    // encoding. Font setup, choice of encoder and decoding all sit inside the try, so a failure
    // from any of them is reported alike.
    return (charmapOnly ? f.charmapEncoding() : f.Encoder())->Decode(raw);
  } catch (const Failure& e) {
    return std::string("raise: ") + e.what();
  }
}

// Wraps complete mapping blocks in the usual CMap prologue and epilogue. The result is never
// empty, so even CMap("") makes DecodeWith add a stream.
std::string CMap(const std::string& body) {
  return "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n" + body +
         "\nendcmap CMapName currentdict /CMap defineresource pop end end";
}

// Declares every two-byte code valid. The trailing newline keeps the last operator apart from
// whatever a case appends.
const std::string kTwoByteSpace = "1 begincodespacerange <0000> <FFFF> endcodespacerange\n";

TEST(EncodingTest, Selection) {
  struct Case {
    std::string font;
    std::string raw;
    std::string want;
    std::string cmap;
  };
  // Code 12 is named fi and code 65 alpha, while 66 stays .notdef. The case using it therefore
  // expects the bytes 0C 41 42 to give the ligature, the Greek letter and nothing.
  const std::string program =
      "%!PS-AdobeFont-1.0: CMR10\n/Encoding 256 array\n0 1 255 {1 index exch /.notdef put} for\n"
      "dup 12 /fi put\ndup 65 /alpha put\nreadonly def\ncurrentfile eexec\n\x81\x82";
  // Strings holding zero bytes are built with an explicit length, as a plain literal would stop at
  // the first one. Literals such as "\x80" "fD" are split because f would otherwise be read as
  // part of the hex escape.
  const std::vector<Case> cases = {
      // The ToUnicode map goes first; the font's own encoding covers what
      // it leaves out.
      {"<</Encoding /WinAnsiEncoding /ToUnicode 3 0 R>>", "\x92\x93\x81", "\xD0\x96\xE2\x80\x9C" + kBad,
       CMap("1 begincodespacerange <00> <FF> endcodespacerange 1 beginbfchar <92> <0416> endbfchar")},
      // A simple font's codes are single bytes, also when its map is
      // written for two-byte codes.
      {"<</Encoding /WinAnsiEncoding /ToUnicode 3 0 R>>", "\x92\x93", "A\xE2\x80\x9C",
       CMap(kTwoByteSpace + "1 beginbfchar <0092> <0041> endbfchar")},
      // A broken map of a simple font leaves its own encoding.
      {"<</Encoding /WinAnsiEncoding /ToUnicode 3 0 R>>", "\x92", "\xE2\x80\x99", CMap("endbfchar")},
      {"<</Encoding /MacRomanEncoding>>", "\xDB\xF0", "\xE2\x82\xAC\xEF\xA3\xBF", ""},
      // A named base encoding under the differences.
      {"<</Encoding <</BaseEncoding /MacRomanEncoding /Differences [39 /quoteright]>>>>", "'\xE9",
       "\xE2\x80\x99\xC3\x88", ""},
      {"<</Encoding <</Differences [65 /nosuchglyph /B 65 /C]>>>>", "AB", "CB", ""},
      {"<</Encoding <</Differences [65 /uni0416 /u1F600 /f.sc /g123]>>>>", "ABCD", "\xD0\x96\xF0\x9F\x98\x80" "fD", ""},
      {"<</Encoding /Identity-H>>", std::string("\x80\x00", 2), "\xE2\x80\xA2" + kBad, ""},
      // Without an encoding: the standard's built-in ones, with ligatures
      // and Greek letters through their glyph names.
      {"<<>>", std::string("\xAE\x27\x80\x00x", 5), "\xEF\xAC\x81\xE2\x80\x99x", ""},
      {"<</Encoding /StandardEncoding>>", "\x80\xAFz", "\xEF\xAC\x82z", ""},
      {"<</BaseFont /Symbol>>", "abgW", "\xCE\xB1\xCE\xB2\xCE\xB3\xE2\x84\xA6", ""},
      {"<</BaseFont /ABCDEF+Symbol /Encoding <</Differences [1 /fi]>>>>", "\x01" "a", "\xEF\xAC\x81\xCE\xB1", ""},
      {"<</Subtype /TrueType>>", "\x92\x81" "a", "\xE2\x80\x99" "a", ""},
      // An embedded Type 1 program's own encoding.
      {"<</Subtype /Type1 /FontDescriptor <</FontFile 3 0 R>>>>", "\x0c" "AB", "\xEF\xAC\x81\xCE\xB1",
       program},
      {"<</Encoding 5>>", "\x80z", "\x80z", ""},
      // Composite fonts: the predefined Unicode maps, and a ToUnicode map
      // whose unmapped codes give nothing.
      {"<</Subtype /Type0 /Encoding /UniGB-UCS2-H>>", std::string("\x04\x16\x00" "A", 4), "\xD0\x96" "A", ""},
      {"<</Subtype /Type0 /Encoding /Identity-H /ToUnicode 3 0 R>>", std::string("\x00\x01\x00\x02", 4), "A",
       CMap(kTwoByteSpace + "1 beginbfchar <0001> <0041> endbfchar")},
      {"<</Subtype /Type0 /Encoding /Identity-H /ToUnicode 3 0 R>>", "ab", "raise: missing beginbfchar",
       CMap(kTwoByteSpace + "endbfchar")},
  };
  // Several rows share a font dictionary, so the message alone may not single out the failing row.
  for (const Case& c : cases) EXPECT_EQ(DecodeWith(c.font, c.raw, c.cmap), c.want) << c.font;
}

TEST(EncodingTest, CharacterMaps) {
  struct Case {
    std::string cmap;
    std::string raw;
    std::string want;
  };
  // A range adds the code's offset to the last byte of its destination without a carry: 0012 in a
  // range from 0010 to 00FF gives FF + 2, which wraps to 01, hence U+0001. Unmapped input gives
  // one replacement character per matched code, or per byte where no code-space range fits.
  const std::vector<Case> cases = {
      {kTwoByteSpace + "1 beginbfrange <0003> <0005> <0061> endbfrange", std::string("\x00\x04", 2), "b"},
      {kTwoByteSpace + "1 beginbfrange <0010> <0020> <00FF> endbfrange", std::string("\x00\x12", 2),
       std::string("\x01", 1)},
      {kTwoByteSpace + "1 beginbfrange <0010> <0012> [<0041> /x <0043>] endbfrange",
       std::string("\x00\x10\x00\x11\x00\x12", 6), "A" + kBad + "C"},
      {kTwoByteSpace + "1 beginbfchar <0001> <00660069> endbfchar", std::string("\x00\x01", 2), "fi"},
      {kTwoByteSpace + "1 beginbfchar <0001> <D83DDE00> endbfchar", std::string("\x00\x01", 2), "\xF0\x9F\x98\x80"},
      {kTwoByteSpace + "1 beginbfchar <0001> <D83D> endbfchar", std::string("\x00\x01", 2), kBad},
      // Entries of one block are stored last first: the later mapping wins.
      {kTwoByteSpace + "2 beginbfchar <0001> <0041> <0001> <0042> endbfchar", std::string("\x00\x01", 2), "B"},
      {kTwoByteSpace + "1 beginbfchar <0001> <0041> endbfchar 1 beginbfchar <0001> <0042> endbfchar",
       std::string("\x00\x01", 2), "A"},
      {kTwoByteSpace, std::string("\x00\x01", 2), kBad},
      {"1 begincodespacerange <20> <7E> endcodespacerange", "a\x01z", kBad + kBad + kBad},
      {"", "ab", kBad + kBad},
      {"1 begincodespacerange <00> <FFFF> endcodespacerange", "ab", "ab"},
      {kTwoByteSpace + "endbfchar", "ab", "raise: missing beginbfchar"},
      {"endbfrange", "ab", "raise: missing beginbfrange"},
      {kTwoByteSpace + "1 beginbfrange <0001> <0005> <> endbfrange", std::string("\x00\x02", 2),
       "raise: malformed PDF: empty bfrange destination"},
      {kTwoByteSpace + "1 beginbfchar <0001> <004100> endbfchar", std::string("\x00\x01", 2),
       "raise: malformed PDF: odd-length UTF-16 text"},
      {"1 begincodespacerange <0000000000> <FFFFFFFFFF> endcodespacerange", "a",
       "raise: malformed PDF: code-space bound longer than four bytes"},
      {kTwoByteSpace + "99999999999 beginbfchar <0001> <0041> endbfchar", std::string("\x00\x01", 2), "A"},
  };
  // The flag is true here, so the map is tested without the fallback to a base encoding.
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeWith("<</ToUnicode 3 0 R>>", c.raw, CMap(c.cmap), true), c.want) << c.cmap;
  }
}

TEST(EncodingTest, GlyphNames) {
  EXPECT_EQ(glyphCodePoint("space"), U' ');
  EXPECT_EQ(glyphCodePoint("A"), U'A');
  EXPECT_EQ(glyphCodePoint("quoteright"), 0x2019u);
  EXPECT_EQ(glyphCodePoint("fi"), 0xFB01u);
  EXPECT_EQ(glyphCodePoint("afii10017"), 0x0410u);
  EXPECT_EQ(glyphCodePoint("controlSTX"), 0x0001u);
  EXPECT_EQ(glyphCodePoint("Euro"), 0x20ACu);
  // Lookup is case-sensitive: "Euro" is known, "euro" is not.
  EXPECT_EQ(glyphCodePoint("euro"), 0u);
  EXPECT_EQ(glyphCodePoint("dalethatafpatah"), 0x05D3u);
  EXPECT_EQ(glyphCodePoint("nosuchglyph"), 0u);
  EXPECT_EQ(glyphNameCodePoint("fi"), 0xFB01u);
  EXPECT_EQ(glyphNameCodePoint("uni0416"), 0x0416u);
  // D800 is a surrogate, not a character, so the well-formed spelling still gives 0.
  EXPECT_EQ(glyphNameCodePoint("uniD800"), 0u);
  EXPECT_EQ(glyphNameCodePoint("u1D400"), 0x1D400u);
  EXPECT_EQ(glyphNameCodePoint("a.sc"), U'a');
  // The leading dot must not be taken for a suffix that leaves a usable name.
  EXPECT_EQ(glyphNameCodePoint(".notdef"), 0u);
  EXPECT_EQ(glyphNameCodePoint("g123"), 0u);
}

}  // namespace
}  // namespace pdf
