/*
 * Checks stream decoding end to end: each case writes a small PDF in memory, opens it, resolves
 * object 1 and reads that stream to its end. Decode turns the outcome into one string, either the
 * decoded bytes or a message. The prefix of a message matters: "raise:" marks a thrown Failure, as
 * for an unknown filter or a bad parameter, and "read error:" an error returned while the data is
 * being read.
 */
#include "pdf/filter.h"

#include <gtest/gtest.h>

#include "pdf/test_builder.h"

namespace pdf {
namespace {

using testing::Deflate;
using testing::OpenBytes;
using testing::PdfBuilder;
using testing::Raised;

// Opens a file whose object 1 is a stream with `entries` and `data`, and
// gives the decoded data or "read error: ..." / "raise: ...".
std::string Decode(std::string_view entries, std::string_view data, std::string_view extraObj = "") {
  PdfBuilder b;
  b.Obj(1, fmt::format("<<{}>>\nstream\n{}\nendstream", entries, data));
  if (!extraObj.empty()) b.Obj(2, extraObj);
  std::int64_t x = b.Table(0, 3, "<</Size 3>>");
  auto r = OpenBytes(b.Finish(x));
  if (!r) return "open error: " + r.error().text();
  try {
    Value v = (*r)->resolve({}, objptr{1, 0});
    auto src = v.Reader();
    auto all = ReadAll(*src, 1 << 20);
    if (!all) return "read error: " + all.error().text();
    return *all;
  } catch (const Failure& f) {
    return std::string("raise: ") + f.what();
  }
}

std::string Len(std::string_view data) { return fmt::format("/Length {}", data.size()); }

TEST(FilterTest, Unfiltered) {
  EXPECT_EQ(Decode("/Length 5", "hello"), "hello");
  EXPECT_EQ(Decode("/Length 3", "hello"), "hel");
  // Without a Length, or with a negative one, the stream reads as empty.
  EXPECT_EQ(Decode("", "hello"), "");
  EXPECT_EQ(Decode("/Length 2 0 R", "hello", "4"), "hell");
  EXPECT_EQ(Decode("/Length -4", "hello"), "");
  // A Length past the end of the file still gives what is there. Only three bytes are compared,
  // because the newline Decode adds and the text behind it are read as well.
  EXPECT_EQ(Decode("/Length 9223372036854775807", "hi").substr(0, 3), "hi\n");
}

TEST(FilterTest, FlateWithPngUp) {
  // Two rows, each a tag byte (2, Up) and four differences. The first is added to a row of zeros
  // and gives 0 0 0 1, the second is added to that result and gives 0 0 0 2. The tags are dropped,
  // so 10 bytes become 8.
  const std::string rows("\x02\x00\x00\x00\x01\x02\x00\x00\x00\x01", 10);
  const std::string z = Deflate(rows);
  const std::string want("\x00\x00\x00\x01\x00\x00\x00\x02", 8);
  EXPECT_EQ(Decode(Len(z) + " /Filter /FlateDecode /DecodeParms <</Predictor 12 /Columns 4>>", z), want);
  EXPECT_EQ(Decode(Len(z) + " /Filter [/FlateDecode] /DecodeParms [<</Predictor 12 /Columns 4>>]", z), want);
  // A single dictionary for an array of filters is not used.
  EXPECT_EQ(Decode(Len(z) + " /Filter [/FlateDecode] /DecodeParms <</Predictor 12 /Columns 4>>", z), rows);
  // An explicit "no prediction".
  EXPECT_EQ(Decode(Len(z) + " /Filter /FlateDecode /DecodeParms <</Predictor 1>>", z), rows);
  EXPECT_EQ(Decode(Len(z) + " /Filter /FlateDecode /DecodeParms <</Predictor 15 /Columns 4>>", z), "raise: pred");
  EXPECT_EQ(Decode(Len(z) + " /Filter /FlateDecode /DecodeParms <</Predictor 2>>", z), "raise: pred");
  EXPECT_EQ(Decode(Len(z) + " /Filter /FlateDecode /DecodeParms <</Predictor 12 /Columns -1>>", z),
            "raise: malformed PDF: PNG-Up Columns -1 out of range");
  EXPECT_EQ(Decode(Len(z) + " /Filter /FlateDecode /DecodeParms <</Predictor 12 /Columns 99999999999>>", z),
            "raise: malformed PDF: PNG-Up Columns 99999999999 out of range");

  // The row tag is 1 where Up rows are expected. That shows only once the data is read, hence a
  // read error and not a raise.
  const std::string sub = Deflate(std::string("\x01\x00\x00\x00\x01", 5));
  EXPECT_EQ(Decode(Len(sub) + " /Filter /FlateDecode /DecodeParms <</Predictor 12 /Columns 4>>", sub),
            "read error: malformed PNG-Up encoding");
  // The second row stops after its tag and one of its four bytes; a partial row is an error, not a
  // short result.
  const std::string cut = Deflate(std::string("\x02\x00\x00\x00\x01\x02\x00", 7));
  EXPECT_EQ(Decode(Len(cut) + " /Filter /FlateDecode /DecodeParms <</Predictor 12 /Columns 4>>", cut),
            "read error: unexpected EOF");
}

TEST(FilterTest, FlateErrors) {
  const std::string z = Deflate("some text that compresses");
  EXPECT_EQ(Decode(Len(z) + " /Filter /FlateDecode", z), "some text that compresses");
  EXPECT_EQ(Decode("/Length 4 /Filter /FlateDecode", "abcd"), "raise: flate: invalid zlib header");
  EXPECT_EQ(Decode("/Length 0 /Filter /FlateDecode", ""), "raise: flate: missing zlib header");
  // A zlib stream ends with a four-byte checksum, so cutting eight bytes also takes the last four
  // bytes of compressed data.
  std::string truncated = z.substr(0, z.size() - 8);
  EXPECT_EQ(Decode(Len(truncated) + " /Filter /FlateDecode", truncated), "read error: unexpected EOF");
  std::string badSum = z;
  badSum.back() ^= 1;
  EXPECT_EQ(Decode(Len(badSum) + " /Filter /FlateDecode", badSum), "read error: flate: incorrect data check");
}

TEST(FilterTest, Ascii85) {
  // The text has 16 characters; Length 17 takes in the newline Decode adds. Two groups of five
  // give four bytes each and the last four characters give three: 4 + 4 + 3 = 11.
  EXPECT_EQ(Decode("/Length 17 /Filter /ASCII85Decode", "87cURD]j7BEbo7~>"), "Hello world");
  EXPECT_EQ(Decode("/Length 24 /Filter /ASCII85Decode", "87cU RD]j\n7BE\r\nbo7~>"), "Hello world");
  EXPECT_EQ(Decode("/Length 22 /Filter /ASCII85Decode", "87cURD]j7BEbo7~>!!!!!"), "Hello world");
  EXPECT_EQ(Decode("/Length 6 /Filter /ASCII85Decode", "z5sdq,"), std::string("\0\0\0\0ABCD", 8));
  EXPECT_EQ(Decode("/Length 17 /Filter /ASCII85Decode /DecodeParms <<>>", "87cURD]j7BEbo7~>"),
            "raise: not expected DecodeParms for ascii85");
  // A z is accepted only between groups; here one digit is already pending, so byte 1 is refused.
  EXPECT_EQ(Decode("/Length 3 /Filter /ASCII85Decode", "!z!"), "read error: illegal ascii85 data at input byte 1");
  // Filters chain: base-85 text of deflated data.
  EXPECT_EQ(Decode("/Length 17 /Filter [/ASCII85Decode /FlateDecode]", "87cURD]j7BEbo7~>"),
            "raise: flate: invalid zlib header");
}

TEST(FilterTest, UnknownAndUnsupported) {
  EXPECT_EQ(Decode("/Length 1 /Filter /LZWDecode", "x"), "raise: unknown filter LZWDecode");
  EXPECT_EQ(Decode("/Length 1 /Filter /Fl", "x"), "raise: unknown filter Fl");
  EXPECT_EQ(Decode("/Length 1 /Filter [7]", "x"), "raise: unknown filter ");
  EXPECT_EQ(Decode("/Length 1 /Filter 5", "x"), "raise: unsupported filter 5");
  std::string many = "/Length 1 /Filter [";
  // 100 is above kMaxFilters (16), and the expected message shows that the count is refused before
  // the data x can fail as zlib.
  for (int i = 0; i < 100; ++i) many += "/FlateDecode ";
  EXPECT_EQ(Decode(many + "]", "x"), "raise: malformed PDF: 100 filters on one stream");
}

}  // namespace
}  // namespace pdf
