/*
 * Builds small PDFs in memory and checks the built-in reader's text and the paged preview made
 * from it. One test goes from extraction to preview with the same result, while the markup test
 * skips extraction and hands the renderer text directly, so the two halves can fail separately.
 * Installed PDF manuals, many of them compressed, add real documents whose page counts are known.
 * Page breaks are the common thread: extraction writes one per page and the preview splits on
 * them.
 */
#include <zlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/extract/extract.h"
#include "files/extract/handlers.h"

namespace vesko::files::extract {
namespace {

// A PDF with one page per entry of `pages`, each showing its lines of text
// (an empty entry is a page without content).
std::string MakePDF(const std::vector<std::vector<std::string>>& pages) {
  std::string out = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
  std::vector<std::size_t> offsets;
  auto obj = [&](const std::string& body) {
    // The offset is noted before the object is written and the list's new length becomes its
    // number, so the calls below must stay in the numbering order the references assume.
    offsets.push_back(out.size());
    out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  const std::size_t n = pages.size();
  // 1: catalog, 2: pages, 3: font, then page and content pairs.
  obj("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  // Page i is object 4 + 2i and its content is the one after it. Three pages are therefore objects
  // 4, 6 and 8, with content in 5, 7 and 9. The references are written before those objects exist,
  // so both formulas must match the loop below.
  for (std::size_t i = 0; i < n; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  obj("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
  obj("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (std::size_t i = 0; i < n; ++i) {
    obj("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents " +
        std::to_string(5 + 2 * i) + " 0 R >>");
    std::string content;
    int y = 700;
    for (const std::string& line : pages[i]) {
      // The line goes into a PDF string as it is, so test text must not hold backslashes or
      // unbalanced parentheses. Each line sits 20 units below the one before, starting at 700.
      content += "BT /F1 12 Tf 72 " + std::to_string(y) + " Td (" + line + ") Tj ET\n";
      y -= 20;
    }
    obj("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
  }
  const std::size_t xref = out.size();
  // One more than the number of objects, because the table starts with the free entry for object
  // 0. The trailer's size uses the same count.
  out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t off : offsets) {
    char buf[32];
    // Entries must be exactly 20 bytes, hence the zero-padded offset and the space before the
    // newline.
    std::snprintf(buf, sizeof buf, "%010zu 00000 n \n", off);
    out += buf;
  }
  out += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// Reads a file whether or not it is compressed, because zlib passes data without a gzip header
// through unchanged. A file that is absent or cannot be opened gives no value, so the caller can
// move on to the next one.
std::optional<std::string> Load(const std::string& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  return out;
}

TEST(PdfHandlerTest, ThreePagesEachEndWithFormFeed) {
  const Extractor ex = New({});
  // The upper-case suffix must select the PDF handler as well.
  auto r = ex.Extract({}, "report.PDF", MakePDF({{"One"}, {"Two"}, {"Three"}}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Format, "pdf");
  EXPECT_EQ(std::count(r->Text.begin(), r->Text.end(), '\f'), 3);
  EXPECT_NE(r->Text.find("One"), std::string::npos);
  EXPECT_NE(r->Text.find("Three"), std::string::npos);
  EXPECT_EQ(r->Text.back(), '\f');
  // Extraction leaves the title and HTML empty for PDFs; markup comes later, from the call to
  // Render below.
  EXPECT_TRUE(r->Title.empty());
  EXPECT_TRUE(r->HTML.empty());

  auto page = ex.Render({}, "report.pdf", *r);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->Template, "pdf");
  for (const char* h : {"Page 1", "Page 2", "Page 3"}) EXPECT_NE(page->Content.find(h), std::string::npos) << h;
  // The break after the third page must not open a fourth.
  EXPECT_EQ(page->Content.find("Page 4"), std::string::npos);
}

TEST(PdfHandlerTest, Errors) {
  const Extractor ex = New({});
  auto notPDF = ex.Extract({}, "x.pdf", "hello, this is not a PDF file at all");
  ASSERT_FALSE(notPDF);
  // Only the prefix is compared, since the rest of the message comes from the PDF reader.
  EXPECT_TRUE(notPDF.error().text().starts_with("pdf text extraction: open pdf: ")) << notPDF.error().text();

  // Two valid pages without text yield nothing but page breaks, which counts as having no text.
  auto empty = ex.Extract({}, "x.pdf", MakePDF({{}, {}}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "pdf contains no extractable text");
}

TEST(PdfHandlerTest, DebianDocumentation) {
  struct Doc {
    std::string path;
    std::int64_t pages;
  };
  // The numbers are page counts, compared with the form feeds in the text. Documents that are not
  // installed are passed over, but at least one must be found, so the test cannot pass without
  // reading anything.
  const std::vector<Doc> docs = {
      {"/usr/share/doc/zlib1g-dev/crc-doc.1.0.pdf.gz", 29},  {"/usr/share/doc/fontconfig/fontconfig-user.pdf.gz", 15},
      {"/usr/share/doc/gnucobol3/gnucobol.pdf.gz", 93},     {"/usr/share/doc/libtasn1-doc/libtasn1.pdf", 36},
      {"/usr/share/doc/bzip2/manual.pdf.gz", 38},           {"/usr/share/doc/nettle-dev/nettle.pdf.gz", 111},
      {"/usr/share/doc/valgrind/valgrind_manual.pdf.gz", 397},
  };
  const Extractor ex = New({});
  int seen = 0;
  for (const Doc& d : docs) {
    auto bytes = Load(d.path);
    if (!bytes) continue;
    ++seen;
    auto r = ex.Extract({}, "doc.pdf", *bytes);
    ASSERT_TRUE(r) << d.path << ": " << r.error().text();
    EXPECT_EQ(std::count(r->Text.begin(), r->Text.end(), '\f'), d.pages) << d.path;
  }
  EXPECT_GT(seen, 0);
}

TEST(PdfHandlerTest, PreviewMarkup) {
  const Extractor ex = New({});
  struct Case {
    std::string text;
    std::string want;
  };
  const std::string open = R"(<div class="pdf-preview" role="region" aria-label="PDF preview">)";
  // In order: text without a form feed gets no page heading; a single closing form feed brings the
  // heading back; a page of mere white space keeps its number and shows the notice; empty text
  // still makes one section. The third case also covers escaping and a Windows line end.
  const std::vector<Case> cases = {
      {"a\nb\n\nc", open + R"(<section class="pdf-page"><p>a<br>b</p><p>c</p></section></div>)"},
      {"only\f", open + R"(<section class="pdf-page"><h2 class="pdf-page-number">Page 1</h2><p>only</p></section></div>)"},
      {"one\f \n\t\ftwo <&'\">\r\nx\f",
       open + R"(<section class="pdf-page"><h2 class="pdf-page-number">Page 1</h2><p>one</p></section>)" +
           R"(<section class="pdf-page"><h2 class="pdf-page-number">Page 2</h2><p>No extractable text on this page.</p></section>)" +
           R"(<section class="pdf-page"><h2 class="pdf-page-number">Page 3</h2><p>two &lt;&amp;&#39;&#34;&gt;<br>x</p></section></div>)"},
      {"", open + R"(<section class="pdf-page"><p>No extractable text on this page.</p></section></div>)"},
  };
  for (const Case& c : cases) {
    // A bare result with just its text set is enough, because the preview reads no other field.
    Result r;
    r.Text = c.text;
    auto page = ex.Render({}, "a.pdf", r);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->Content, c.want) << c.text;
  }
}

}  // namespace
}  // namespace vesko::files::extract
