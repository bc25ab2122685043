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

const std::string kBad = "\xEF\xBF\xBD";

// Decodes `raw` with the encoder of a font whose dictionary is object 2;
// object 3 is available for a ToUnicode stream.
std::string DecodeWith(const std::string& fontDict, const std::string& raw, const std::string& cmapText = "") {
  std::vector<O> objs = {{1, "<<>>"}, {2, fontDict}};
  if (!cmapText.empty()) objs.emplace_back(3, "", cmapText);
  auto r = OpenBytes(BuildDoc(objs));
  if (!r) return "open error: " + r.error().text();
  try {
    Font f{(*r)->resolve({}, objptr{2, 0}), nullptr};
    return f.Encoder()->Decode(raw);
  } catch (const Failure& e) {
    return std::string("raise: ") + e.what();
  }
}

std::string CMap(const std::string& body) {
  return "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n" + body +
         "\nendcmap CMapName currentdict /CMap defineresource pop end end";
}

const std::string kTwoByteSpace = "1 begincodespacerange <0000> <FFFF> endcodespacerange\n";

TEST(EncodingTest, Selection) {
  EXPECT_EQ(DecodeWith("<</Encoding /WinAnsiEncoding /ToUnicode 3 0 R>>", "\x92\x81",
                       CMap(kTwoByteSpace + "1 beginbfchar <0092> <0041> endbfchar")),
            "\xE2\x80\x99" + kBad);
  EXPECT_EQ(DecodeWith("<</Encoding /MacRomanEncoding>>", "\xDB\xF0"), "\xE2\x82\xAC\xEF\xA3\xBF");
  EXPECT_EQ(DecodeWith("<</Encoding <</BaseEncoding /MacRomanEncoding /Differences [39 /quoteright]>>>>", "'\xE9"),
            "\xE2\x80\x99\xC3\xA9");
  EXPECT_EQ(DecodeWith("<</Encoding <</Differences [65 /nosuchglyph /B 65 /C]>>>>", "AB"), "CB");
  EXPECT_EQ(DecodeWith("<</Encoding /Identity-H>>", std::string("\x80\x00", 2)), "\xE2\x80\xA2" + kBad);
  EXPECT_EQ(DecodeWith("<<>>", std::string("\x80\x00", 2)), "\xE2\x80\xA2" + kBad);
  EXPECT_EQ(DecodeWith("<</Encoding /StandardEncoding>>", "\x80z"), "\x80z");
  EXPECT_EQ(DecodeWith("<</Encoding 5>>", "\x80z"), "\x80z");
}

TEST(EncodingTest, CharacterMaps) {
  struct Case {
    std::string cmap;
    std::string raw;
    std::string want;
  };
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
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeWith("<</ToUnicode 3 0 R>>", c.raw, CMap(c.cmap)), c.want) << c.cmap;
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
  EXPECT_EQ(glyphCodePoint("euro"), 0u);
  EXPECT_EQ(glyphCodePoint("dalethatafpatah"), 0x05D3u);
  EXPECT_EQ(glyphCodePoint("nosuchglyph"), 0u);
}

}  // namespace
}  // namespace pdf
