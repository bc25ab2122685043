// Real documents from Debian packages, read where they are installed.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>

#include "pdf/failure.h"
#include "pdf/page.h"
#include "pdf/pdf_test_util.h"
#include "pdf/test_builder.h"

namespace pdf {
namespace {

// The file's bytes, gunzipped when the name ends in ".gz".
std::optional<std::string> LoadDocument(const std::string& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  // gzopen reads a file without a gzip header as it stands, so the one plain .pdf in the list goes
  // through the same loop as the .gz files.
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  return out;
}

struct DebianPdf {
  std::string path;
  std::int64_t pages;  // as counted by an independent PDF tool
  std::string word;    // a word of its text
};

TEST(PdfFilesTest, DebianDocumentation) {
  const std::vector<DebianPdf> docs = {
      {"/usr/share/doc/zlib1g-dev/crc-doc.1.0.pdf.gz", 29, "polynomial"},
      {"/usr/share/doc/fontconfig/fontconfig-user.pdf.gz", 15, "fontconfig"},
      {"/usr/share/doc/gnucobol3/gnucobol.pdf.gz", 93, "COBOL"},
      {"/usr/share/doc/libtasn1-doc/libtasn1.pdf", 36, "ASN.1"},
      {"/usr/share/doc/bzip2/manual.pdf.gz", 38, "bzip2"},
      {"/usr/share/doc/nettle-dev/nettle.pdf.gz", 111, "Nettle"},
      {"/usr/share/doc/valgrind/valgrind_manual.pdf.gz", 397, "Valgrind"},
  };
  int found = 0;
  for (const DebianPdf& d : docs) {
    auto bytes = LoadDocument(d.path);
    // A document that is not installed is passed over; only when none of them is found does the
    // test report itself skipped.
    if (!bytes) continue;
    ++found;
    SCOPED_TRACE(d.path);
    auto r = testing::OpenBytes(std::move(*bytes));
    // A failed ASSERT leaves the whole test, so the documents after this one are not tried.
    ASSERT_TRUE(r) << r.error().text();
    const Reader& rd = **r;
    try {
      Value pages = rd.Trailer().Key("Root").Key("Pages");
      // The root's declared Count and the leaves found by walking Kids are checked apart, so a
      // tree that disagrees with its own Count fails one of the two.
      EXPECT_EQ(pages.Key("Count").Int64(), d.pages);
      EXPECT_EQ(testing::CountPages(pages), d.pages);
      // Every object listed resolves, those inside object streams included.
      int inStream = 0;
      for (const xref& e : rd.xrefTable()) {
        // Blank entries and object 0 with generation 65535, the head of the free list, name no
        // object to resolve.
        if (e.ptr == objptr{} || e.ptr == objptr{0, 65535}) continue;
        Value v = rd.resolve({}, e.ptr);
        if (e.inStream) {
          ++inStream;
          EXPECT_FALSE(v.IsNull()) << e.ptr.id;
        }
      }
      // A trailer of Type XRef is the dictionary of a cross-reference stream, the form that can
      // list objects kept in object streams.
      bool hasObjStm = rd.Trailer().Key("Type").Name() == "XRef";
      if (hasObjStm) {
        EXPECT_GT(inStream, 0);
      }
      // Every page's content streams decode.
      std::vector<Value> stack = {pages};
      // The explicit stack visits the last kid first; page order does not matter here, since each
      // stream is decoded on its own.
      while (!stack.empty()) {
        Value node = stack.back();
        stack.pop_back();
        Value kids = node.Key("Kids");
        for (std::int64_t i = 0; i < kids.Len(); ++i) stack.push_back(kids.Index(i));
        Value contents = node.Key("Contents");
        std::vector<Value> streams;
        // Contents may be one stream or an array of them; a node with neither adds nothing to
        // decode.
        if (contents.Kind() == KindArray) {
          for (std::int64_t i = 0; i < contents.Len(); ++i) streams.push_back(contents.Index(i));
        } else if (contents.Kind() == KindStream) {
          streams.push_back(contents);
        }
        for (const Value& s : streams) {
          auto src = s.Reader();
          auto data = ReadAll(*src, 1 << 26);
          EXPECT_TRUE(data) << data.error().text();
        }
      }
      // The first pages' text extracts (all of them would take long under
      // the sanitizers).
      std::string all;
      // Pages count from 1: a document of 111 pages is read from 1 to 12.
      for (std::int64_t i = 1; i <= std::min<std::int64_t>(d.pages, 12); ++i) {
        auto text = rd.Page(i).GetPlainText(nullptr);
        ASSERT_TRUE(text) << "page " << i << ": " << text.error().text();
        all += *text;
      }
      EXPECT_NE(all.find(d.word), std::string::npos) << all.substr(0, 2000);
    } catch (const Failure& f) {
      ADD_FAILURE() << "raised: " << f.what();
    }
  }
  if (found == 0) GTEST_SKIP() << "no Debian documentation PDFs installed";
}

}  // namespace
}  // namespace pdf
