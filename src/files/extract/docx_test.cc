/*
 * Checks the DOCX handler's text, HTML, titles, errors, size limits and preview against archives
 * built in memory and against stored fixture files. The builders nest: paragraphs go into a
 * document body, and the body goes into an archive with a style sheet and, on request, core
 * properties. Some tests go through an Extractor, which picks the handler from the path, while
 * others call the content function directly with the archive bytes. The limit tests need archives
 * whose headers misstate sizes or that hold thousands of entries, so they patch or write the ZIP
 * records by hand.
 */
#include <zip.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "files/extract/extract.h"
#include "files/extract/handlers.h"

namespace vesko::files::extract {
namespace {

// A ZIP archive of the given entries, built in memory.
std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* buf = zip_source_buffer_create(nullptr, 0, 0, &err);
  // Opening the archive hands over one reference to the source, and zip_close releases it. The
  // extra reference keeps the buffer alive so that the finished bytes can be read back below.
  zip_source_keep(buf);
  zip_t* z = zip_open_from_source(buf, ZIP_TRUNCATE, &err);
  for (const auto& [name, data] : entries) {
    // The last argument is 0, so libzip neither copies nor frees the data. The strings in
    // `entries` must therefore stay alive until zip_close has read them.
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8);
  }
  // The entries are compressed and written into `buf` here, so reading it any earlier would miss
  // them.
  zip_close(z);
  zip_source_open(buf);
  // Seeking to the end gives the archive's length for sizing the string. The second seek rewinds
  // so that the read starts at the first byte.
  zip_source_seek(buf, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(buf);
  zip_source_seek(buf, 0, SEEK_SET);
  std::string out(static_cast<std::size_t>(size), '\0');
  zip_source_read(buf, out.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(buf);
  zip_source_free(buf);
  return out;
}

constexpr const char* kNS =
    R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";

// The paragraphs are pasted in as they are, so they must already be XML. The namespace declaration
// binds the `w` prefix that they use.
std::string Body(const std::string& paragraphs) {
  return std::string(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document )") + kNS +
         "><w:body>" + paragraphs + "</w:body></w:document>";
}

// `text` and `rpr` are inserted without escaping, so a caller writes `&lt;` to get a literal `<`.
// An empty `style` or `rpr` leaves out its whole element. `xml:space="preserve"` makes blanks
// significant, so Para("   ") really is a run of three spaces.
std::string Para(const std::string& text, const std::string& style = "", const std::string& rpr = "") {
  std::string p = "<w:p>";
  if (!style.empty()) p += R"(<w:pPr><w:pStyle w:val=")" + style + R"("/></w:pPr>)";
  p += "<w:r>";
  if (!rpr.empty()) p += "<w:rPr>" + rpr + "</w:rPr>";
  return p + R"(<w:t xml:space="preserve">)" + text + "</w:t></w:r></w:p>";
}

// "Titre1" can be recognized as a heading only through its name, "heading 1", since its id says
// nothing of the level. "Heading1" and "Title" are left undeclared, so cases using them depend on
// the id alone.
std::string Styles() {
  return std::string(R"(<?xml version="1.0"?><w:styles )") + kNS +
         R"(><w:style w:type="paragraph" w:styleId="Titre1"><w:name w:val="heading 1"/></w:style>)"
         R"(<w:style w:type="paragraph" w:styleId="Heading2"><w:name w:val="heading 2"/></w:style></w:styles>)";
}

std::string Core(const std::string& title) {
  return R"(<?xml version="1.0"?><cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>)" +
         title + "</dc:title></cp:coreProperties>";
}

// A null `core` leaves out docProps/core.xml entirely, which is a different case from a core title
// that is blank.
std::string Docx(const std::string& paragraphs, const std::string* core = nullptr) {
  std::vector<std::pair<std::string, std::string>> e = {
      {"[Content_Types].xml", "<Types/>"}, {"word/document.xml", Body(paragraphs)}, {"word/styles.xml", Styles()}};
  if (core != nullptr) e.emplace_back("docProps/core.xml", *core);
  return MakeZip(e);
}

std::string DocxWriterFixture(const std::string& name) {
  auto s = ReadFile(std::string(VESKO_SOURCE_DIR) + "/src/files/extract/testdata/" + name);
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. A missing fixture is recorded as a failure and the caller goes on with an empty
  // string.
  EXPECT_TRUE(s) << name;
  return s ? *s : "";
}

// Files written by real word processors and libraries (see
// testdata/make-fixtures.sh): each names its title its own way.
TEST(DocxTest, WritersFixtures) {
  const Extractor ex = New({});
  struct Case {
    const char* file;
    const char* title;
    std::vector<std::string> html;
    std::vector<std::string> text;
  };
  // Titles are compared whole, while the HTML and text entries are fragments looked up by
  // substring, so the rest of a fixture's output is not pinned down.
  const std::vector<Case> cases = {
      {"pandoc.docx", "Pandoc Garden Notes",
       {"<h1>Sowing</h1>", "<h2>Thinning</h2>", "<strong><em>bold seeds</em></strong>"},
       {"Plant the bold seeds in spring", "Keep the strongest seedling"}},
      {"libreoffice.docx", "Orchard Plan",
       {"<h1>Orchard Plan</h1>", "<strong><em><u>x</u></em></strong>"},
       {"An opening line before any heading.", "Pears along the south wall & plums by the gate."}},
      {"python-docx.docx", "Seed Swap Checklist",
       {"<p>Seed Swap Checklist</p>", "<p><strong><em><u>x</u></em></strong></p>"},
       {"Label every packet with the year."}},
  };
  for (const Case& c : cases) {
    auto r = ex.Extract({}, c.file, DocxWriterFixture(c.file));
    ASSERT_TRUE(r) << c.file << ": " << r.error().text();
    EXPECT_EQ(r->Title, c.title) << c.file;
    for (const std::string& want : c.html) EXPECT_NE(r->HTML.find(want), std::string::npos) << c.file << ": " << want << "\n" << r->HTML;
    for (const std::string& want : c.text) EXPECT_NE(r->Text.find(want), std::string::npos) << c.file << ": " << want << "\n" << r->Text;
    // Empty paragraphs leave no trace.
    EXPECT_EQ(r->HTML.find("<p></p>"), std::string::npos) << c.file;
    // Paragraphs are joined by two newlines, so three in a row would betray an empty paragraph or
    // a stray line break.
    EXPECT_EQ(r->Text.find("\n\n\n"), std::string::npos) << c.file;
  }
}

// The cases fix the order of title sources: a core title that is not blank, trimmed; then the
// first top-level heading or title paragraph; then the first paragraph with text. In "first
// heading wins", A is second level and is passed over, and B comes before C, so the title is B.
TEST(DocxTest, Titles) {
  const Extractor ex = New({});
  struct Case {
    std::string name;
    std::string paragraphs;
    std::string core;  // "-" for none
    std::string title;
  };
  const std::vector<Case> cases = {
      {"core title", Para("Intro") + Para("Head", "Heading1"), Core("  The Core  "), "The Core"},
      {"empty core title", Para("Intro") + Para("Head", "Heading1"), Core(" "), "Head"},
      {"style id", Para("Intro") + Para("Head", "heading1"), "-", "Head"},
      {"style name with space", Para("Intro") + Para("Named", "Titre1"), "-", "Named"},
      {"title style", Para("Intro") + Para("Big", "Title"), "-", "Big"},
      {"second level only", Para("First") + Para("Sub", "Heading2"), "-", "First"},
      {"first heading wins", Para("A", "Heading2") + Para("B", "Heading 1") + Para("C", "Heading1"), "-", "B"},
      {"empty heading skipped", Para("  ", "Heading1") + Para("Plain"), "-", "Plain"},
  };
  for (const Case& c : cases) {
    // "-" must be turned into a null pointer here, or it would be written out as the content of
    // core.xml.
    const std::string bytes = c.core == "-" ? Docx(c.paragraphs) : Docx(c.paragraphs, &c.core);
    auto r = ex.Extract({}, "file.docx", bytes);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->Title, c.title) << c.name;
    EXPECT_EQ(r->Format, "docx");
  }
}

TEST(DocxTest, TextAndHTML) {
  // Five paragraphs go in and three come out, as the empty one and the one of three spaces are
  // dropped. The values "0", "false" and "none" switch formatting off, so the last paragraph has
  // no tags. Its entities are decoded in the text but escaped again in the HTML.
  auto r = extractDocxContent(Docx(
      Para("Heading", "Heading2") + "<w:p/>" + Para("   ") +
      Para("x", "", R"(<w:b/><w:i/><w:u w:val="single"/>)") +
      Para("plain &lt;&amp;&gt;", "", R"(<w:b w:val="0"/><w:i w:val="false"/><w:u w:val="none"/>)")));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Text, "Heading\n\nx\n\nplain <&>");
  EXPECT_EQ(r->HTML, "<h2>Heading</h2><p><strong><em><u>x</u></em></strong></p><p>plain &lt;&amp;&gt;</p>");
}

TEST(DocxTest, ExtractFileKeepsExistingTitle) {
  const Extractor ex = New({});
  // Prepare is called directly because Extract starts from a fresh Result and so could not carry a
  // title in.
  auto handler = newDocxFileType();
  Result res;
  res.Title = "Kept";
  ASSERT_TRUE(handler->Prepare({}, res, Docx(Para("Other", "Heading1"))));
  EXPECT_EQ(res.Title, "Kept");
}

TEST(DocxTest, Errors) {
  const Extractor ex = New({});
  // The prefixes tell two stages apart: bytes that are no ZIP fail with "open docx archive", while
  // a readable archive with no document part or with broken XML fails with "open docx". Only the
  // start is compared, since details follow it.
  auto notZip = ex.Extract({}, "a.docx", "plain words, not an archive");
  ASSERT_FALSE(notZip);
  EXPECT_TRUE(notZip.error().text().starts_with("docx text extraction: open docx archive: ")) << notZip.error().text();

  auto notDocx = ex.Extract({}, "a.docx", MakeZip({{"hello.txt", "hi"}}));
  ASSERT_FALSE(notDocx);
  EXPECT_TRUE(notDocx.error().text().starts_with("docx text extraction: open docx: ")) << notDocx.error().text();

  auto badXML = ex.Extract({}, "a.docx", MakeZip({{"word/document.xml", "<w:document><w:body>"}}));
  ASSERT_FALSE(badXML);
  EXPECT_TRUE(badXML.error().text().starts_with("docx text extraction: open docx: ")) << badXML.error().text();

  auto empty = ex.Extract({}, "a.docx", Docx("<w:p/>" + Para(" ")));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "docx contains no extractable text");

  // An entity declaration is not expanded.
  const std::string dtd = R"(<?xml version="1.0"?><!DOCTYPE d [<!ENTITY big "BOOM">]><w:document )" +
                          std::string(kNS) + "><w:body>" + Para("a&big;b") + "</w:body></w:document>";
  auto ent = extractDocxContent(MakeZip({{"word/document.xml", dtd}}));
  // Both refusing the document and reading it are accepted. If it is read, the entity's
  // replacement text must not appear.
  if (ent) {
    EXPECT_EQ(ent->Text.find("BOOM"), std::string::npos);
  }
}

// Sets the uncompressed size of every entry, in the local and the central
// headers, to `size`.
void PatchSizes(std::string& zip, std::uint32_t size) {
  // Looks for record signatures at every offset. The uncompressed size is 4 bytes at offset 22 of
  // a local header and 24 of a central one, hence the bounds of 26 and 28. memcpy writes the
  // host's byte order, which matches ZIP on a little-endian machine.
  for (std::size_t i = 0; i + 4 <= zip.size(); ++i) {
    if (zip.compare(i, 4, "PK\x03\x04") == 0 && i + 26 <= zip.size()) std::memcpy(&zip[i + 22], &size, 4);
    if (zip.compare(i, 4, "PK\x01\x02") == 0 && i + 28 <= zip.size()) std::memcpy(&zip[i + 24], &size, 4);
  }
}

TEST(DocxTest, UnpackedLimit) {
  // Each 33 MiB entry is under the 64 MiB limit by itself, so the refusal has to come from the sum
  // over the entries.
  const std::string big(std::size_t{33} << 20, ' ');
  // Two entries declaring 66 MiB: refused before anything is inflated.
  auto declared = extractDocxContent(MakeZip({{"word/document.xml", Body(Para("x"))}, {"a", big}, {"b", big}}));
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error().text(), "docx uncompressed content exceeds 64 MiB");

  // The document body holds 65 MiB but its headers claim 100 bytes.
  std::string liar = MakeZip({{"word/document.xml", Body(Para("x") + std::string(std::size_t{65} << 20, ' '))}});
  // With 100 bytes declared, a check of the headers passes, so the limit must also hold while the
  // data is being inflated.
  PatchSizes(liar, 100);
  auto lied = extractDocxContent(liar);
  ASSERT_FALSE(lied);
  EXPECT_TRUE(lied.error().text().ends_with("docx uncompressed content exceeds 64 MiB")) << lied.error().text();
}

// A ZIP archive of stored (uncompressed) entries, written directly; quick
// for archives with very many entries.
std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  std::string central;
  // Both helpers append the integer's bytes in host order, so they produce valid ZIP fields on a
  // little-endian machine.
  auto put16 = [](std::string& s, std::uint16_t v) { s.append(reinterpret_cast<const char*>(&v), 2); };
  auto put32 = [](std::string& s, std::uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); };
  for (const auto& [name, data] : entries) {
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    // Taken before the local header is appended, since the central record must point at that
    // header's first byte.
    const auto offset = static_cast<std::uint32_t>(out.size());
    out += "PK\x03\x04";
    put16(out, 20), put16(out, 0), put16(out, 0), put16(out, 0), put16(out, 0);
    // Stored data is not compressed, so the compressed and uncompressed sizes are the same number.
    put32(out, crc), put32(out, static_cast<std::uint32_t>(data.size())), put32(out, static_cast<std::uint32_t>(data.size()));
    put16(out, static_cast<std::uint16_t>(name.size())), put16(out, 0);
    out += name;
    out += data;
    central += "PK\x01\x02";
    put16(central, 20), put16(central, 20), put16(central, 0), put16(central, 0), put16(central, 0), put16(central, 0);
    put32(central, crc), put32(central, static_cast<std::uint32_t>(data.size())),
        put32(central, static_cast<std::uint32_t>(data.size()));
    put16(central, static_cast<std::uint16_t>(name.size())), put16(central, 0), put16(central, 0), put16(central, 0),
        put16(central, 0);
    put32(central, 0), put32(central, offset);
    central += name;
  }
  const auto cdOffset = static_cast<std::uint32_t>(out.size());
  out += central;
  out += "PK\x05\x06";
  // The entry counts are 16-bit fields, so this writer can describe at most 65,535 entries.
  put16(out, 0), put16(out, 0), put16(out, static_cast<std::uint16_t>(entries.size())),
      put16(out, static_cast<std::uint16_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size())), put32(out, cdOffset), put16(out, 0);
  return out;
}

TEST(DocxTest, EntryCount) {
  // The document comes first so that pop_back later removes a filler entry. One document and
  // 10,000 fillers make 10,001 entries, which is refused; removing one leaves exactly 10,000,
  // which is accepted.
  std::vector<std::pair<std::string, std::string>> entries = {{"word/document.xml", Body(Para("x"))}};
  for (int i = 0; i < 10000; ++i) entries.emplace_back("e/" + std::to_string(i), "");
  auto many = extractDocxContent(StoredZip(entries));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().text(), "docx archive has more than 10000 entries");
  entries.pop_back();
  auto fine = extractDocxContent(StoredZip(entries));
  EXPECT_TRUE(fine) << fine.error().text();
}

TEST(DocxTest, Preview) {
  const Extractor ex = New({});
  const std::string open = R"(<div class="docx-preview" role="region" aria-label="DOCX preview">)";
  Result r;
  r.Format = "docx";
  // The Result is filled by hand, as a preview is made from stored content and not from the file's
  // bytes. The script element must be gone while the harmless markup around it stays.
  r.HTML = "<h1>T</h1><p><strong>b</strong><script>x()</script></p>";
  r.Text = "T\n\nb";
  auto html = ex.Render({}, "a.docx", r);
  ASSERT_TRUE(html) << html.error().text();
  EXPECT_EQ(html->Template, "docx");
  EXPECT_TRUE(html->Content.starts_with(open));
  EXPECT_NE(html->Content.find("<strong>b</strong>"), std::string::npos);
  EXPECT_EQ(html->Content.find("script"), std::string::npos);

  // Nothing is left of this HTML once the script is removed, so the preview falls back to the
  // text. "\r\n" counts as one line break and becomes `<br>`, while "\r\r" is two and starts a new
  // paragraph.
  r.HTML = "<script>only()</script>";
  r.Text = "one\r\ntwo\r\rthree <x>";
  auto text = ex.Render({}, "a.docx", r);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->Content, open + "<p>one<br>two</p><p>three &lt;x&gt;</p></div>");
}

}  // namespace
}  // namespace vesko::files::extract
