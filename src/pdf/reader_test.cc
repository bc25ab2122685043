/*
 * Builds small PDF files in memory, valid ones and ones broken in a chosen place, and checks what
 * a Reader makes of them. A test adds objects to a PdfBuilder, writes a cross-reference table or
 * stream from the offsets it noted, and passes that section's offset to Finish, which yields the
 * bytes to open. Errors returned by opening are compared through OpenError, while failures raised
 * as pdf::Failure, by opening or by resolve, are compared through Raised. Expected texts are
 * exact, so rewording a message in the reader means changing it here too.
 */
#include "pdf/reader.h"

#include <gtest/gtest.h>

#include "pdf/test_builder.h"

namespace pdf {
namespace {

using testing::OpenBytes;
using testing::PdfBuilder;
using testing::Raised;

// A minimal valid file around the objects the callback adds.
std::string Simple(const std::string& header = "%PDF-1.7\n", const std::string& tail = "") {
  PdfBuilder b(header);
  b.Obj(1, "<</Type /Catalog>>");
  std::int64_t x = b.Table(0, 2, "<</Size 2 /Root 1 0 R>>");
  // The tail lands after the end-of-file marker, so it shifts no offset and tests only the search
  // for the marker.
  return b.Finish(x) + tail;
}

// Gives "opened" on success, so one string comparison covers both outcomes. A raised pdf::Failure
// is not caught here; cases that raise need Raised instead.
std::string OpenError(const std::string& bytes) {
  auto r = OpenBytes(bytes);
  if (r) return "opened";
  return r.error().text();
}

// The accepted versions are 1.0 to 1.7 and 2.0. White space may follow the version but not precede
// the header, and a version without its minor digit is refused.
TEST(ReaderTest, Header) {
  struct Case {
    std::string header;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"%PDF-1.0\r\n", true},
                                         {"%PDF-1.7\r\n", true},
                                         {"%PDF-1.4\n", true},
                                         {"%PDF-2.0\n", true},
                                         {"%PDF-1.4 \n", true},  // trailing white space
                                         {"%PDF-1.7 \t \r\n", true},
                                         {"%PDF-1.8\n", false},
                                         {"%PDF-2.1\n", false},
                                         {"%PDF-1.7x\n", false},
                                         {"%PDF-1.\n", false},
                                         {" %PDF-1.7\n", false}}) {
    EXPECT_EQ(OpenError(Simple(c.header)), c.ok ? "opened" : "not a PDF file: invalid header") << c.header;
  }
}

TEST(ReaderTest, EndOfFileMarker) {
  EXPECT_EQ(OpenError(Simple("%PDF-1.7\n", " \r\n\t  \n")), "opened");
  // Padding after the marker, within the last 1024 bytes, is ignored.
  EXPECT_EQ(OpenError(Simple("%PDF-1.7\n", std::string(1, '\0'))), "opened");
  EXPECT_EQ(OpenError(Simple("%PDF-1.7\n", std::string(1000, '\0'))), "opened");
  // White space after the marker is harmless in itself, as the first case shows; 1100 bytes of it
  // push the marker out of the last 1024 bytes, where it is looked for.
  EXPECT_EQ(OpenError(Simple("%PDF-1.7\n", std::string(1100, ' '))), "not a PDF file: missing %%EOF");
  // Dropping three bytes cuts into the marker itself.
  EXPECT_EQ(OpenError(Simple("%PDF-1.7\n").substr(0, Simple("%PDF-1.7\n").size() - 3)),
            "not a PDF file: missing %%EOF");
  // A short file is read whole.
  EXPECT_EQ(OpenError("%PDF-1.7\nstartxref\n0\n%%EOF\n"), "malformed PDF: cross-reference table not found: startxref");
}

TEST(ReaderTest, StartxrefLine) {
  PdfBuilder b;
  b.Obj(1, "<</Type /Catalog>>");
  std::int64_t x = b.Table(0, 2, "<</Size 2 /Root 1 0 R>>");
  const std::string good = b.Finish(x);
  // "startxref" and its newline take 10 bytes, so at + 10 is the first digit of the offset. The
  // edits below all fall after the table, or keep the length, so x still points at the table.
  const std::size_t at = good.rfind("startxref");
  const std::string num = std::to_string(x);

  // Two startxref lines: the later one counts.
  std::string two = good;
  two.insert(at, "startxref\n1\n");
  EXPECT_EQ(OpenError(two), "opened");
  std::string twoLaterBad = good;
  // Skips the number and its newline, so the added pair follows the good one and wins. Offset 1
  // lies inside the header line, where no cross-reference data can start; only the refusal matters
  // here, not its wording.
  twoLaterBad.insert(at + 10 + num.size() + 1, "startxref\n1\n");
  EXPECT_NE(OpenError(twoLaterBad), "opened");

  std::string sameLine = good;
  // Overwrites the byte before the keyword, so startxref no longer begins a line and does not
  // count.
  sameLine[at - 1] = ' ';
  EXPECT_EQ(OpenError(sameLine), "malformed PDF file: missing final startxref");
  std::string noInt = good;
  noInt.replace(at + 10, num.size(), "xx");
  EXPECT_EQ(OpenError(noInt), "malformed PDF file: startxref not followed by integer");
  std::string neg = good;
  neg.replace(at + 10, num.size(), "-5");
  EXPECT_EQ(OpenError(neg), "malformed PDF file: negative startxref -5");
  // An offset past the end passes the checks on the number and fails only on reading there, so
  // this failure is raised rather than returned.
  std::string far = good;
  far.replace(at + 10, num.size(), "99999");
  EXPECT_EQ(Raised([&] { (void)OpenBytes(far); }), "malformed PDF: reading at offset 99999: EOF");
}

TEST(ReaderTest, CrossReferenceNotFound) {
  PdfBuilder b;
  b.Obj(1, "<</Type /Catalog>>");
  b.Table(0, 2, "<</Size 2>>");
  std::string bytes = b.Finish(b.Offset(1) + 2);  // "0 obj": an integer, but no definition
  EXPECT_EQ(OpenError(bytes), "malformed PDF: cross-reference table not found: 0");
  // "1 0 obj" and the newline after it take 8 bytes, which puts the offset on the dictionary. The
  // message names the first token found at the offset.
  bytes = b.Finish(b.Offset(1) + 8);  // points at "<<"
  EXPECT_EQ(OpenError(bytes), "malformed PDF: cross-reference table not found: <<");
}

TEST(ReaderTest, TableErrors) {
  struct Case {
    std::string table;
    std::string want;
  };
  // The sections are wrong in turn in the subsection header, the entry type, the start number, the
  // trailer, Size and Prev. In the last case a single entry numbered 5000000000 would need a table
  // of over five billion slots, far above kMaxEntries (8388608), so it must be refused before the
  // table grows.
  const std::vector<Case> cases = {
      {"xref\n0 x\ntrailer <</Size 1>>\n", "malformed PDF: malformed xref table"},
      {"xref\n0 1\n0000000000 65535 q\ntrailer <</Size 1>>\n", "malformed PDF: malformed xref table"},
      {"xref\n-1 1\n0000000000 65535 f\ntrailer <</Size 1>>\n", "malformed PDF: malformed xref table"},
      {"xref\n0 1\n0000000000 65535 f\ntrailer 5\n", "malformed PDF: xref table not followed by trailer dictionary"},
      {"xref\n0 1\n0000000000 65535 f\ntrailer <<>>\n", "malformed PDF: trailer missing /Size entry"},
      {"xref\n0 1\n0000000000 65535 f\ntrailer <</Size 1 /Prev /X>>\n", "malformed PDF: xref Prev is not integer: /X"},
      {"xref\n0 1\n0000000000 65535 f\ntrailer <</Size 1 /Prev 10>>\n", "malformed PDF: xref Prev does not point to xref"},
      {"xref\n5000000000 1\n0000000000 65535 f\ntrailer <</Size 1>>\n",
       "malformed PDF: xref table too large for the file"},
  };
  for (const Case& c : cases) {
    PdfBuilder b;
    // Taken before the raw text is added, so startxref points at the xref keyword.
    std::int64_t x = b.Here();
    b.Raw(c.table);
    EXPECT_EQ(OpenError(b.Finish(x)), c.want) << c.table;
  }
}

// The section names itself as its predecessor, so following Prev without a bound would never end.
TEST(ReaderTest, PrevLoopIsRefused) {
  PdfBuilder b;
  std::int64_t x = b.Here();
  b.Raw(fmt::format("xref\n0 1\n0000000000 65535 f\ntrailer <</Size 1 /Prev {}>>\n", x));
  std::string bytes = b.Finish(x);
  EXPECT_EQ(OpenError(bytes), "malformed PDF: xref Prev chain loops or is too long");
}

TEST(ReaderTest, IncrementalUpdateTables) {
  PdfBuilder b;
  b.Obj(1, "(old one)");
  b.Obj(2, "(two)");
  std::int64_t x1 = b.Table(0, 3, "<</Size 3>>");
  std::int64_t off1 = b.Obj(1, "(new one)");
  // Newest section: object 1 rewritten, object 2 marked free, object 7
  // listed beyond Size.
  std::int64_t x2 = b.Here();
  // The first subsection covers objects 1 and 2, the second object 7. Entries are 20 bytes wide,
  // counting the space before the newline.
  b.Raw(fmt::format("xref\n1 2\n{:010} 00000 n \n0000000000 00001 f \n7 1\n{:010} 00000 n \n", off1,
                    off1));
  b.Raw(fmt::format("trailer\n<</Size 5 /Prev {}>>\n", x1));
  auto r = OpenBytes(b.Finish(x2));
  ASSERT_TRUE(r) << r.error().text();
  const Reader& rd = **r;
  EXPECT_EQ(rd.resolve({}, objptr{1, 0}).Text(), "new one");
  EXPECT_EQ(rd.resolve({}, objptr{2, 0}).Text(), "two");  // free in the newest table only
  EXPECT_TRUE(rd.resolve({}, objptr{7, 0}).IsNull());     // beyond Size
  EXPECT_TRUE(rd.resolve({}, objptr{1, 1}).IsNull());     // generation mismatch
  EXPECT_TRUE(rd.resolve({}, objptr{99, 0}).IsNull());
  // The newest trailer is the one kept: Size is 5, not the 3 of the older section.
  EXPECT_EQ(rd.Trailer().Key("Size").Int64(), 5);
}

// Rows are type, offset and generation for a plain object. Two results differ from those for
// tables above: a free entry in the newer stream hides the older one, and an object beyond Size is
// kept when Index lists it.
TEST(ReaderTest, XrefStreams) {
  PdfBuilder b;
  b.Obj(1, "(one)");
  b.Obj(2, "(two)");
  std::int64_t x1 = b.XrefStream(3,
                                 {{0, 0, 65535},
                                  {1, static_cast<std::uint64_t>(b.Offset(1)), 0},
                                  {1, static_cast<std::uint64_t>(b.Offset(2)), 0},
                                  {1, 0, 0}},
                                 "/Size 4");
  b.Obj(5, "(five)");
  // Newest stream: object 2 free (hides the older entry), object 5 listed
  // beyond Size through Index.
  std::int64_t x2 = b.XrefStream(4, {{0, 0, 0}, {1, static_cast<std::uint64_t>(b.Offset(5)), 0}},
                                 fmt::format("/Size 5 /Index [2 1 5 1] /Prev {} /Root 1 0 R", x1));
  b.Raw("");
  // Fix the xref stream's own entry: not needed for resolution here.
  auto r = OpenBytes(b.Finish(x2));
  ASSERT_TRUE(r) << r.error().text();
  const Reader& rd = **r;
  EXPECT_EQ(rd.resolve({}, objptr{1, 0}).Text(), "one");
  EXPECT_TRUE(rd.resolve({}, objptr{2, 0}).IsNull());
  EXPECT_EQ(rd.resolve({}, objptr{5, 0}).Text(), "five");
  // A cross-reference stream's own dictionary serves as the trailer, so the trailer carries the
  // number of the newest stream.
  EXPECT_EQ(rd.Trailer().ptr(), (objptr{4, 0}));
  EXPECT_EQ(rd.Trailer().Key("Type").Name(), "XRef");
  // Size says 5, but listing object 5 makes the table grow to slots 0 to 5.
  EXPECT_EQ(rd.xrefTable().size(), 6u);
}

TEST(ReaderTest, XrefStreamErrors) {
  struct Case {
    std::string entries;
    std::string want;
  };
  // The first case opens, so the others fail for their own change alone. The data is one row of 7
  // bytes, matching widths 1 + 4 + 2. With Size 2 the second row finds nothing left (EOF); with
  // widths 1 + 4 + 3 the first row wants 8 bytes and stops partway (unexpected EOF).
  const std::vector<Case> cases = {
      {"/Type /XRef /Size 1 /W [1 4 2]", "opened"},
      {"/Type /X /Size 1 /W [1 4 2]", "malformed PDF: xref stream does not have type XRef"},
      {"/Type /XRef /W [1 4 2]", "malformed PDF: xref stream missing Size"},
      {"/Type /XRef /Size 1", "malformed PDF: xref stream missing W array"},
      {"/Type /XRef /Size 1 /W [1 4]", "malformed PDF: invalid W array [1 4]"},
      {"/Type /XRef /Size 1 /W [1 -4 2]", "malformed PDF: invalid W array [1 -4 2]"},
      {"/Type /XRef /Size 1 /W [1 4 2] /Index [0]", "malformed PDF: invalid Index array [0]"},
      {"/Type /XRef /Size 1 /W [1 4 2] /Index [0 (a)]", "malformed PDF: malformed Index pair 0 \"a\" integer string"},
      {"/Type /XRef /Size 2 /W [1 4 2]", "malformed PDF: error reading xref stream: EOF"},
      {"/Type /XRef /Size 1 /W [1 4 3]", "malformed PDF: error reading xref stream: unexpected EOF"},
      {"/Type /XRef /Size 1 /W [1 4 2] /Prev /P", "malformed PDF: xref Prev is not integer: /P"},
      {"/Type /XRef /Size 99999999999 /W [1 4 2]", "malformed PDF: xref stream Size 99999999999 out of range"},
  };
  for (const Case& c : cases) {
    PdfBuilder b;
    // The explicit length is needed because the row starts with zero bytes, at which a plain C
    // string would end. It reads as type 0, offset 0, generation 65535: the free entry for object
    // 0.
    std::string row("\x00\x00\x00\x00\x00\xff\xff", 7);
    std::int64_t x = b.Stream(1, c.entries, row);
    EXPECT_EQ(OpenError(b.Finish(x)), c.want) << c.entries;
  }
}

TEST(ReaderTest, XrefPrevStreamChecks) {
  PdfBuilder b;
  std::int64_t old = b.XrefStream(1, {{0, 0, 65535}, {1, 0, 0}, {1, 0, 0}}, "/Size 3");
  std::int64_t notStream = b.Obj(2, "(x)");
  struct Case {
    std::string prev;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {fmt::format("/Size 3 /Prev {}", old), "opened"},
           {fmt::format("/Size 2 /Prev {}", old), "malformed PDF: xref prev stream larger than last stream"},
           {fmt::format("/Size 3 /Prev {}", notStream), "malformed PDF: xref prev stream not found: {2 0 obj}\"x\""},
       }) {
    // Working on a copy keeps the cases apart while the offsets taken from b stay valid in it.
    PdfBuilder nb = b;
    // Index limits the stream to object 0, so one row is enough even though Size promises three.
    std::int64_t x = nb.XrefStream(3, {{0, 0, 65535}}, c.prev + " /Index [0 1]");
    EXPECT_EQ(OpenError(nb.Finish(x)), c.want) << c.prev;
  }
}

TEST(ReaderTest, ObjectStreamsAndExtends) {
  PdfBuilder b;
  // Object stream 10 holds objects 20 and 21; stream 11 holds 22 and
  // extends 10.
  std::string s10 = "20 0 21 9 (twenty) [21]";
  b.Stream(10, "/Type /ObjStm /N 2 /First 10", s10);
  std::string s11 = "22 0 <</A 22>>";
  b.Stream(11, "/Type /ObjStm /N 1 /First 5 /Extends 10 0 R", s11);
  b.Obj(12, "<</Type /Catalog>>");
  // In type 2 rows the second field is the object stream and the third the index within it. The
  // Index pairs give 1 + 3 + 2 + 1 + 1 + 1 = 9 objects, one for each row, in the same order.
  std::int64_t x = b.XrefStream(
      13,
      {{0, 0, 65535},
       {1, static_cast<std::uint64_t>(b.Offset(10)), 0},
       {1, static_cast<std::uint64_t>(b.Offset(11)), 0},
       {1, static_cast<std::uint64_t>(b.Offset(12)), 0},
       {2, 10, 0},
       {2, 10, 1},
       {2, 11, 0},
       {2, 11, 7},
       {2, 12, 0}},
      "/Size 23 /Index [0 1 10 3 20 2 22 1 23 1 24 1]");
  auto r = OpenBytes(b.Finish(x));
  ASSERT_TRUE(r) << r.error().text();
  const Reader& rd = **r;
  EXPECT_EQ(rd.resolve({}, objptr{20, 0}).Text(), "twenty");
  Value arr = rd.resolve({}, objptr{21, 0});
  EXPECT_EQ(arr.String(), "[21]");
  // The value carries the object's own number, not that of the stream holding it.
  EXPECT_EQ(arr.ptr(), (objptr{21, 0}));
  EXPECT_EQ(rd.resolve({}, objptr{22, 0}).Key("A").Int64(), 22);
  // Objects in object streams have generation 0, so any other generation resolves to null.
  EXPECT_TRUE(rd.resolve({}, objptr{20, 1}).IsNull());
  // Object 23 is listed in stream 11 (index 7) but not in its header; stream
  // 10 does not hold it either.
  EXPECT_EQ(Raised([&] { (void)rd.resolve({}, objptr{23, 0}); }), "cannot find object in stream");
  // Object 24 claims stream 12, which is not a stream.
  EXPECT_EQ(Raised([&] { (void)rd.resolve({}, objptr{24, 0}); }), "not a stream");
}

TEST(ReaderTest, ObjectStreamErrors) {
  struct Case {
    std::string entries;
    std::string data;
    std::string want;
  };
  // The result wanted is a failure text or the object's value. An N of a billion must end in a
  // failed lookup once the data runs out. An offset of -9 from First 4 gives -5, before the data.
  // In the last case object 5 has offset 0, so reading starts at byte 4, skips the spaces and
  // meets the 5 of its own header pair, which becomes the value.
  const std::vector<Case> cases = {
      {"/Type /X /N 1 /First 4", "5 0 1", "not an object stream"},
      {"/Type /ObjStm /N 1", "5 0 1", "missing First"},
      {"/Type /ObjStm /N 1 /First 4", "5 0 1", "1"},
      {"/Type /ObjStm /N 1000000000 /First 4", "6 0 1", "cannot find object in stream"},
      {"/Type /ObjStm /N 1 /First 4", "5 -9 1", "malformed PDF: invalid object stream offset 4 -9"},
      // Decoded once and kept, a stream may be read at any offset, also one
      // before the end of its header.
      {"/Type /ObjStm /N 2 /First 4", "6 0 " + std::string(5000, ' ') + "5 0 1", "5"},
  };
  for (const Case& c : cases) {
    PdfBuilder b;
    b.Stream(1, c.entries, c.data);
    std::int64_t x = b.XrefStream(2, {{0, 0, 65535}, {1, static_cast<std::uint64_t>(b.Offset(1)), 0}, {2, 1, 0}},
                                  "/Size 6 /Index [0 2 5 1]");
    auto r = OpenBytes(b.Finish(x));
    // Opening succeeds even for the bad streams, since an object stream is read only when an
    // object in it is asked for.
    ASSERT_TRUE(r) << r.error().text();
    std::string got = Raised([&] { (void)(*r)->resolve({}, objptr{5, 0}); });
    // Raised yields only the failure text, so the object is resolved again to get its value.
    if (got == "no failure") got = (*r)->resolve({}, objptr{5, 0}).String();
    EXPECT_EQ(got, c.want) << c.entries;
  }
}

TEST(ReaderTest, ResolveFailures) {
  PdfBuilder b;
  // The body is a bare reference. resolve follows one reference, not a chain of them, so this is a
  // failure rather than "(six)".
  b.Obj(5, "6 0 R");
  b.Obj(6, "(six)");
  std::int64_t seven = b.Here();
  b.Raw("8 0 obj (eight) endobj\n");
  std::int64_t x = b.Here();
  b.Raw(fmt::format("xref\n0 9\n0000000000 65535 f \n"));
  for (int i = 1; i < 9; ++i) {
    // Object 7 gets the offset of a definition numbered 8. Object 8 points 8 bytes into object 6,
    // past "6 0 obj" and its newline, at the string. The rest get offset 0 and are written as
    // free.
    std::int64_t off = i == 5 ? b.Offset(5) : i == 6 ? b.Offset(6) : i == 7 ? seven : i == 8 ? b.Offset(6) + 8 : 0;
    b.Raw(fmt::format("{:010} 00000 {} \n", off, off ? 'n' : 'f'));
  }
  b.Raw("trailer <</Size 9>>\n");
  auto r = OpenBytes(b.Finish(x));
  ASSERT_TRUE(r) << r.error().text();
  const Reader& rd = **r;
  EXPECT_EQ(Raised([&] { (void)rd.resolve({}, objptr{5, 0}); }), "unexpected value type objptr in resolve");
  EXPECT_EQ(Raised([&] { (void)rd.resolve({}, objptr{7, 0}); }), "loading {7 0}: found {8 0}");
  EXPECT_EQ(Raised([&] { (void)rd.resolve({}, objptr{8, 0}); }), "loading {8 0}: found string instead of objdef");
}

// Reading object 3 needs stream 1, whose Length needs object 3 again. Only the bound on nested
// resolving (kMaxResolveDepth) ends this; without it the recursion would exhaust the stack.
TEST(ReaderTest, SelfReferentialObjectStreamIsRefused) {
  PdfBuilder b;
  // The object stream's Length is object 3, which lives in the stream
  // itself.
  std::int64_t s = b.Here();
  b.Raw("1 0 obj\n<</Type /ObjStm /N 1 /First 4 /Length 3 0 R>>\nstream\n3 0 9\nendstream\nendobj\n");
  std::int64_t x = b.XrefStream(2, {{0, 0, 65535}, {1, static_cast<std::uint64_t>(s), 0}, {1, 0, 0}, {2, 1, 0}},
                                "/Size 4");
  auto r = OpenBytes(b.Finish(x));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(Raised([&] { (void)(*r)->resolve({}, objptr{3, 0}); }),
            "malformed PDF: object references nested too deeply");
}

}  // namespace
}  // namespace pdf
