// DOCX documents: a small reader over the ZIP archive (libzip) and its XML
// parts (pugixml), and the handler that turns paragraphs into text, HTML and
// a title.
//
// A DOCX file is outside input. The archive is measured by its declared
// sizes before anything is unpacked, and the bytes actually inflated are
// counted as well, so an archive whose headers lie is cut off too. XML is
// parsed without DTD processing; pugixml expands no entities beyond the
// predefined ones and character references.
#include <zip.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "files/extract/handlers.h"
#include "platform/sanitizer/sanitizer.h"
#include "base/ascii.h"

namespace vesko::files::extract {

namespace {

// Applied twice, separately: to the sum of the sizes the archive declares and to the sum of the
// bytes Read inflates.
constexpr std::uint64_t kUnpackedLimit = std::uint64_t{64} << 20;
// Checked before the entries are walked, so it also bounds the loop in DeclaredSize.
constexpr std::uint64_t kMaxEntries = 10000;

Error UnpackedTooLarge() { return Error("docx uncompressed content exceeds 64 MiB"); }

// The local part of an XML name ("w:p" -> "p").
std::string_view LocalName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The value of the attribute whose local name is `local`.
std::optional<std::string_view> Attr(const pugi::xml_node& n, std::string_view local) {
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    std::string_view name = a.name();
    const std::size_t colon = name.find(':');
    if (colon != std::string_view::npos) name = name.substr(colon + 1);
    if (name == local) return std::string_view(a.value());
  }
  return std::nullopt;
}

// Looks at direct children only and ignores the prefix. Without a match it returns a null node,
// whose own children and attributes are empty too, so callers can nest Child calls and test just
// the final result.
pugi::xml_node Child(const pugi::xml_node& n, std::string_view local) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalName(c) == local) return c;
  }
  return {};
}

// A toggle property such as <w:b/>, <w:b w:val="0"/>: present and not off.
bool Toggle(const pugi::xml_node& props, std::string_view local) {
  const pugi::xml_node n = Child(props, local);
  if (!n) return false;
  const auto val = Attr(n, "val");
  if (!val) return true;
  // The comparison is exact. An underline whose val is "none" is off; one with "single" is on, as
  // is any value not listed here.
  return *val != "0" && *val != "false" && *val != "off" && *val != "none";
}

// The open archive.
class Archive {
 public:
  // Opens the archive over the caller's bytes without copying them, so `bytes` must stay valid for
  // as long as the Archive is used.
  static vesko::Result<Archive> Open(std::string_view bytes) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    if (src == nullptr) {
      // The message has to be read before zip_error_fini, which releases what the error holds.
      Error e(zip_error_strerror(&err));
      zip_error_fini(&err);
      return Fail(std::move(e));
    }
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
    if (z == nullptr) {
      // A failed open leaves the source with the caller, so it is freed here. After a successful
      // open it belongs to the archive.
      zip_source_free(src);
      Error e(zip_error_strerror(&err));
      zip_error_fini(&err);
      return Fail(std::move(e));
    }
    zip_error_fini(&err);
    return Archive(z);
  }

  // The declared uncompressed sizes of all entries, added up.
  vesko::Result<std::uint64_t> DeclaredSize() const {
    const zip_int64_t n = zip_get_num_entries(z_.get(), 0);
    if (n < 0) return Fail("cannot list archive entries");
    if (static_cast<std::uint64_t>(n) > kMaxEntries) {
      return Fail(fmt::format("docx archive has more than {} entries", kMaxEntries));
    }
    std::uint64_t total = 0;
    for (zip_int64_t i = 0; i < n; ++i) {
      zip_stat_t st;
      zip_stat_init(&st);
      if (zip_stat_index(z_.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0) {
        return Fail(zip_strerror(z_.get()));
      }
      // An entry without a known size adds nothing here; its bytes are still counted if Read
      // inflates it.
      if ((st.valid & ZIP_STAT_SIZE) == 0) continue;
      // Comparing with what is left cannot wrap, because total never exceeds the limit, whereas
      // total + st.size could for a huge declared size. With 60 MiB added up, an entry of 5 MiB
      // exceeds the 4 MiB left and is refused.
      if (st.size > kUnpackedLimit - total) return Fail(UnpackedTooLarge());
      total += st.size;
    }
    return total;
  }

  // The inflated bytes of `name`; nullopt when there is no such entry. Every
  // byte inflated counts towards the archive's budget.
  vesko::Result<std::optional<std::string>> Read(const char* name) {
    const zip_int64_t idx = zip_name_locate(z_.get(), name, 0);
    if (idx < 0) return std::optional<std::string>();
    zip_file_t* f = zip_fopen_index(z_.get(), static_cast<zip_uint64_t>(idx), 0);
    if (f == nullptr) return Fail(fmt::format("{}: {}", name, zip_strerror(z_.get())));
    // Closes the entry on each way out of the loop below, errors included.
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> guard(f, zip_fclose);
    std::string out;
    char buf[65536];
    for (;;) {
      const zip_int64_t got = zip_fread(f, buf, sizeof buf);
      if (got < 0) return Fail(fmt::format("{}: {}", name, zip_file_strerror(f)));
      if (got == 0) break;
      // The counter belongs to the archive, not to this call: after a part of 40 MiB, a second one
      // fails once it passes 24 MiB. The check comes before the append, so `out` never grows
      // beyond the limit.
      inflated_ += static_cast<std::uint64_t>(got);
      if (inflated_ > kUnpackedLimit) return Fail(UnpackedTooLarge());
      out.append(buf, static_cast<std::size_t>(got));
    }
    return std::optional<std::string>(std::move(out));
  }

 private:
  explicit Archive(zip_t* z) : z_(z, zip_discard) {}
  // The member hides the library function of the same name, so the `::` is what keeps it from
  // calling itself. Discarding closes the archive without writing anything back.
  static void zip_discard(zip_t* z) { ::zip_discard(z); }

  std::unique_ptr<zip_t, void (*)(zip_t*)> z_;
  std::uint64_t inflated_ = 0;
};

struct Run {
  std::string text;
  bool bold = false;
  bool italic = false;
  bool underline = false;
};

// `name` stays empty when the styles part is absent or does not list the id.
struct Style {
  std::string id;
  std::string name;
};

struct Paragraph {
  std::vector<Run> runs;
  std::optional<Style> style;

  std::string Text() const {
    std::string s;
    for (const Run& r : runs) s += r.text;
    return s;
  }
};

struct Document {
  std::optional<std::string> coreTitle;  // none without core properties
  std::vector<Paragraph> paragraphs;
};

vesko::Result<pugi::xml_document> ParseXML(const std::string& text, const char* name) {
  pugi::xml_document doc;
  // No DOCTYPE handling, no PIs or comments kept; only the predefined
  // entities and character references are decoded.
  const unsigned options = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_wconv_attribute | pugi::parse_eol |
                           pugi::parse_ws_pcdata_single;
  // load_buffer parses its own copy, so the document does not depend on `text` afterwards. With
  // parse_ws_pcdata_single, text made only of whitespace is kept when it is the sole child of its
  // element: a run holding a single space survives, while indentation between elements yields no
  // nodes.
  const pugi::xml_parse_result r = doc.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
  if (!r) return Fail(fmt::format("{}: {}", name, r.description()));
  return doc;
}

// Reads the direct children of one run in order. Elements not named here add nothing, so text
// stored under another name, such as delText for deleted text, stays out.
void CollectRunText(const pugi::xml_node& n, std::string& out) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const std::string_view local = LocalName(c);
    if (local == "t") {
      out += c.text().get();
    } else if (local == "tab") {
      out += '\t';
    } else if (local == "br" || local == "cr") {
      out += '\n';
    }
  }
}

// The runs of a paragraph, also those inside hyperlinks, insertions and
// similar wrappers; nested paragraphs (text boxes) are not part of it.
void CollectRuns(const pugi::xml_node& n, std::vector<Run>& runs) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const std::string_view local = LocalName(c);
    if (local == "r") {
      Run run;
      // Only properties set on the run itself count; formatting that comes from a style is not
      // looked up. Without properties the three flags stay false.
      if (const pugi::xml_node props = Child(c, "rPr")) {
        run.bold = Toggle(props, "b");
        run.italic = Toggle(props, "i");
        run.underline = Toggle(props, "u");
      }
      CollectRunText(c, run.text);
      runs.push_back(std::move(run));
    } else if (local == "hyperlink" || local == "ins" || local == "smartTag" || local == "sdt" ||
               local == "sdtContent" || local == "fldSimple" || local == "customXml") {
      // Recursing in place keeps the runs in document order. A content control takes two steps,
      // sdt and then sdtContent. A wrapper that is not listed, such as del, is skipped with all
      // its runs.
      CollectRuns(c, runs);
    }
  }
}

void CollectParagraphs(const pugi::xml_node& n, const std::unordered_map<std::string, std::string>& styleNames,
                       std::vector<Paragraph>& out) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    // Any other element is searched further, so a paragraph in a table is found through tbl, tr
    // and tc, in document order. A paragraph is not searched for further paragraphs, so those
    // nested inside it are not collected.
    if (LocalName(c) != "p") {
      CollectParagraphs(c, styleNames, out);
      continue;
    }
    Paragraph p;
    if (const pugi::xml_node style = Child(Child(c, "pPr"), "pStyle")) {
      if (const auto id = Attr(style, "val")) {
        Style s;
        s.id = std::string(*id);
        // An id without an entry leaves the name empty, for which TagFor finds no tag, so the id
        // alone decides.
        if (auto it = styleNames.find(s.id); it != styleNames.end()) s.name = it->second;
        p.style = std::move(s);
      }
    }
    CollectRuns(c, p.runs);
    out.push_back(std::move(p));
  }
}

// Only word/document.xml is required. The styles and core properties may be absent, but if present
// they must parse, or the whole document fails. All three reads draw on the archive's one
// inflation budget.
vesko::Result<Document> OpenDocument(Archive& archive) {
  VESKO_ASSIGN_OR_RETURN(std::optional<std::string> body, archive.Read("word/document.xml"));
  if (!body) return Fail("word/document.xml is missing");
  std::unordered_map<std::string, std::string> styleNames;
  VESKO_ASSIGN_OR_RETURN(std::optional<std::string> styles, archive.Read("word/styles.xml"));
  if (styles) {
    VESKO_ASSIGN_OR_RETURN(pugi::xml_document sdoc, ParseXML(*styles, "word/styles.xml"));
    for (pugi::xml_node s = Child(sdoc, "styles").first_child(); s; s = s.next_sibling()) {
      // Text nodes have an empty name, so this test drops them as well.
      if (LocalName(s) != "style") continue;
      const auto id = Attr(s, "styleId");
      const auto name = Attr(Child(s, "name"), "val");
      // Both values are views into `sdoc`, which ends with this block, so the map takes copies.
      // emplace keeps the first name when an id occurs twice.
      if (id && name) styleNames.emplace(std::string(*id), std::string(*name));
    }
  }
  Document doc;
  VESKO_ASSIGN_OR_RETURN(std::optional<std::string> core, archive.Read("docProps/core.xml"));
  if (core) {
    VESKO_ASSIGN_OR_RETURN(pugi::xml_document cdoc, ParseXML(*core, "docProps/core.xml"));
    // A core part without a title gives an empty string here, which the caller treats like no
    // title and replaces from the paragraphs.
    doc.coreTitle = std::string(Child(Child(cdoc, "coreProperties"), "title").text().get());
  }
  VESKO_ASSIGN_OR_RETURN(pugi::xml_document xdoc, ParseXML(*body, "word/document.xml"));
  const pugi::xml_node bodyNode = Child(Child(xdoc, "document"), "body");
  if (!bodyNode) return Fail("word/document.xml has no document body");
  CollectParagraphs(bodyNode, styleNames, doc.paragraphs);
  return doc;
}

// "title" -> "h1"; "heading1" .. "heading6" -> "h1" .. "h6"; else nothing.
std::string_view TagFor(std::string_view candidate) {
  std::string s;
  // Spaces are dropped and ASCII letters lowered, so a style id "Heading2" and a style name
  // "heading 2" compare alike.
  for (char c : candidate) {
    if (c == ' ') continue;
    s += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  static constexpr std::string_view kTags[] = {"h1", "h2", "h3", "h4", "h5", "h6"};
  if (s == "title") return kTags[0];
  // "heading2" has 8 characters and '2' - '1' is index 1, hence h2. "heading10" has 9 and gets no
  // tag, and the digit test keeps the index within the array.
  if (s.size() == 8 && s.starts_with("heading") && s[7] >= '1' && s[7] <= '6') return kTags[s[7] - '1'];
  return {};
}

// The HTML tag of a paragraph: "h1" to "h6" by its style, else "p".
std::string_view docxParagraphTag(const Paragraph& p) {
  // The id is tried first, then the name: a style with id "Custom7" named "heading 3" still gives
  // h3.
  if (p.style) {
    if (auto t = TagFor(p.style->id); !t.empty()) return t;
    if (auto t = TagFor(p.style->name); !t.empty()) return t;
  }
  return "p";
}

Status renderDocxParagraph(std::string& buf, const Paragraph& p);

// Builds title, text and HTML in one pass over the paragraphs. The title is the first that is not
// blank of the core title, the first h1 paragraph and the first kept paragraph. It can throw, so
// callers go through extractDocxContent.
vesko::Result<DocxContent> extractDocxContentUnguarded(std::string_view bytes) {
  auto archive = Archive::Open(bytes);
  if (!archive) return FailWrap("open docx archive", std::move(archive).error());
  {
    // Has to come before OpenDocument, which starts inflating.
    auto declared = archive->DeclaredSize();
    if (!declared) return Fail(std::move(declared).error());
  }
  auto doc = OpenDocument(*archive);
  if (!doc) return FailWrap("open docx", std::move(doc).error());

  DocxContent out;
  if (doc->coreTitle) {
    out.Title = std::string(TrimASCIISpace(*doc->coreTitle));
    // The title is not part of `counted`, so it needs its own check.
    if (out.Title.size() > kContentLimit) return Fail(ErrContentTooLarge);
  }
  std::vector<std::string> kept;
  std::size_t counted = 0;
  for (const Paragraph& p : doc->paragraphs) {
    // Trimming works on a temporary string, so the result is copied within the same statement. A
    // blank paragraph is left out of both the text and the HTML.
    std::string text(TrimASCIISpace(p.Text()));
    if (text.empty()) continue;
    if (out.Title.empty() && docxParagraphTag(p) == "h1") out.Title = text;
    // The 2 is for the blank-line separator. Paragraphs of 5 and 7 bytes count 5 + 9 = 14, just
    // what the joined text takes, so the later reserve is exact.
    const std::size_t add = text.size() + (kept.empty() ? 0 : 2);
    if (counted + add > kContentLimit) return Fail(ErrContentTooLarge);
    counted += add;
    VESKO_RETURN_IF_ERROR(renderDocxParagraph(out.HTML, p));
    kept.push_back(std::move(text));
  }
  if (out.Title.empty() && !kept.empty()) out.Title = kept.front();
  out.Text.reserve(counted);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.Text += "\n\n";
    out.Text += kept[i];
  }
  return out;
}

// Appends to the HTML shared by all paragraphs, so the limit applies to the whole document. After
// a failure `buf` may hold an unclosed paragraph and must be dropped, as the caller does by
// returning the error.
Status renderDocxParagraph(std::string& buf, const Paragraph& p) {
  const std::string_view tag = docxParagraphTag(p);
  buf += fmt::format("<{}>", tag);
  std::string piece;
  for (const Run& r : p.runs) {
    piece.clear();
    if (r.bold) piece += "<strong>";
    if (r.italic) piece += "<em>";
    if (r.underline) piece += "<u>";
    appendEscaped(piece, r.text);
    // Closing tags come in the reverse of the opening order, so that they nest properly.
    if (r.underline) piece += "</u>";
    if (r.italic) piece += "</em>";
    if (r.bold) piece += "</strong>";
    // Tested before the append, so a run cannot push the buffer over the limit. The test after the
    // closing tag covers the paragraph tags themselves.
    if (buf.size() + piece.size() > kContentLimit) return Fail(ErrContentTooLarge);
    buf += piece;
  }
  buf += fmt::format("</{}>", tag);
  if (buf.size() > kContentLimit) return Fail(ErrContentTooLarge);
  return Ok();
}

class docxFileType final : public fileTypeHandler, public Renderer {
 public:
  bool Match(std::string_view path) const override { return hasExtension(path, {".docx"}); }
  bool LimitsInput() const override { return false; }

  Status Prepare(const CancelToken&, Result& result, std::string_view bytes) const override {
    auto content = extractDocxContent(bytes);
    if (!content) return FailWrap("docx text extraction", std::move(content).error());
    // A document without any text, for example one with only pictures, is an error. `result` is
    // not touched before this test has passed.
    if (TrimASCIISpace(content->Text).empty()) return Fail("docx contains no extractable text");
    result.Text = std::move(content->Text);
    result.HTML = std::move(content->HTML);
    // A title already set in the result wins over the one found in the document.
    if (result.Title.empty()) result.Title = std::move(content->Title);
    result.Format = "docx";
    return Ok();
  }

  // Works from the stored result alone and ignores the bytes. The sanitized HTML is preferred; if
  // nothing is left of it, the preview is rebuilt from the plain text, one paragraph per block of
  // lines.
  vesko::Result<RenderResult> Render(const CancelToken& cancel, std::string_view,
                                     const Result& result) const override {
    VESKO_RETURN_IF_ERROR(result.CheckSize());
    std::string body = platform::sanitizer::SanitizeHTML(result.HTML);
    if (body.empty()) {
      std::string text;
      text.reserve(result.Text.size());
      for (std::size_t i = 0; i < result.Text.size(); ++i) {
        // Carriage returns become line feeds, and a pair of both counts as one break: "a\r\nb\rc"
        // gives three lines without a blank one between them.
        const char c = result.Text[i];
        if (c == '\r') {
          text += '\n';
          if (i + 1 < result.Text.size() && result.Text[i + 1] == '\n') ++i;
        } else {
          text += c;
        }
      }
      bool open = false;
      std::string_view rest = text;
      // The last line has no line feed after it. The search then returns npos, substr takes the
      // whole rest, and the loop ends after that line.
      for (bool more = true; more;) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        if (nl == std::string_view::npos) {
          more = false;
        } else {
          rest.remove_prefix(nl + 1);
        }
        if (cancel.Done()) return Fail(*cancel.Err());
        // A blank line closes the open paragraph, and further blank lines do nothing. "a\nb\n\nc"
        // gives one paragraph with a and b joined by a break, then one with c.
        if (TrimASCIISpace(line).empty()) {
          if (open) body += "</p>";
          open = false;
        } else {
          body += open ? "<br>" : "<p>";
          open = true;
          appendEscaped(body, line);
        }
        if (body.size() > kContentLimit) return Fail(ErrContentTooLarge);
      }
      // Text that does not end in a blank line leaves its last paragraph open.
      if (open) body += "</p>";
    }
    std::string content = R"(<div class="docx-preview" role="region" aria-label="DOCX preview">)";
    content += body;
    content += "</div>";
    // Checked again because the wrapper can take a body that just fits over the limit.
    if (content.size() > kContentLimit) return Fail(ErrContentTooLarge);
    return RenderResult{std::move(content), "docx"};
  }
};

}  // namespace

// Turns exceptions, such as running out of memory while strings grow, into an error result. The
// archive and open entry are released by their destructors as the stack unwinds. bad_alloc derives
// from std::exception, so its handler has to come first.
vesko::Result<DocxContent> extractDocxContent(std::string_view bytes) {
  try {
    return extractDocxContentUnguarded(bytes);
  } catch (const std::bad_alloc& e) {
    return Fail(parserPanic("docx", e.what()));
  } catch (const std::exception& e) {
    return Fail(parserPanic("docx", e.what()));
  }
}

std::unique_ptr<fileTypeHandler> newDocxFileType() { return std::make_unique<docxFileType>(); }

}  // namespace vesko::files::extract
