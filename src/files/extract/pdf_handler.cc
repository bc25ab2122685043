// PDF files: page text from the built-in reader or an outside command, and
// a paged preview of stored PDF text.
#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "files/extract/handlers.h"
#include "logging/log.h"
#include "pdf/failure.h"
#include "pdf/page.h"
#include "pdf/reader.h"
#include "pdf/source.h"
#include "base/ascii.h"

namespace vesko::files::extract {

namespace {

// Ends every page in text from the built-in reader, including the last, and splits stored text
// into pages again for the preview.
constexpr char kFormFeed = '\f';

// Reads page by page and lets the parser's exceptions escape, so callers go through
// extractPDFText, which turns them into errors. One unreadable page fails the whole document; no
// partial text is returned.
vesko::Result<std::string> extractPDFTextUnguarded(std::string_view bytes) {
  auto source = std::make_shared<pdf::MemoryReaderAt>(std::string(bytes));
  const std::int64_t size = source->size();
  auto reader = pdf::Reader::NewReaderEncrypted(std::move(source), size, nullptr);
  if (!reader) return FailWrap("open pdf", std::move(reader).error());
  std::string text;
  const std::int64_t pages = (*reader)->NumPage();
  // Pages are numbered from 1, both for the reader and in the error message.
  for (std::int64_t i = 1; i <= pages; ++i) {
    auto page = (*reader)->Page(i).GetPlainText(nullptr);
    if (!page) return FailWrap(fmt::format("read pdf page {}", i), std::move(page).error());
    // Checked before appending, with one byte added for the page break, so the text never grows
    // past the limit.
    if (text.size() + page->size() + 1 > kContentLimit) return Fail(ErrContentTooLarge);
    text += *page;
    text += kFormFeed;
  }
  return text;
}

class pdfFileType final : public fileTypeHandler, public Renderer {
 public:
  explicit pdfFileType(const config::PDFParser& settings) : settings_(settings) {}

  bool Match(std::string_view path) const override { return hasExtension(path, {".pdf"}); }
  bool LimitsInput() const override { return false; }

  // An empty command setting selects the built-in reader; otherwise the outside command gets the
  // bytes. Both paths share the error prefix and the blank check, and the result is filled in
  // after those have passed.
  Status Prepare(const CancelToken& cancel, Result& result, std::string_view bytes) const override {
    if (cancel.Done()) return Fail(*cancel.Err());
    vesko::Result<std::string> text =
        settings_.command.empty()
            ? extractPDFText(bytes)
            : extractExternalPDFText(cancel, bytes, settings_.command, settings_.args, settings_.timeout);
    if (!text) return FailWrap("pdf text extraction", std::move(text).error());
    // Page breaks count as space here: two empty pages give "\f\f", which is an error and not a
    // two-page result.
    if (TrimASCIISpace(*text).empty()) return Fail("pdf contains no extractable text");
    result.Text = std::move(*text);
    result.Format = "pdf";
    return Ok();
  }

  // Builds the preview from the stored text alone, so the PDF itself is not needed. Form feeds
  // separate pages, blank lines separate paragraphs, and single line ends become breaks.
  vesko::Result<RenderResult> Render(const CancelToken& cancel, std::string_view,
                                     const Result& result) const override {
    std::string text;
    text.reserve(result.Text.size());
    for (std::size_t i = 0; i < result.Text.size(); ++i) {
      const char c = result.Text[i];
      // A carriage return becomes a newline and swallows a newline right after it, so "a\r\nb" is
      // two lines, not two paragraphs.
      if (c == '\r') {
        text += '\n';
        if (i + 1 < result.Text.size() && result.Text[i + 1] == '\n') ++i;
      } else {
        text += c;
      }
    }
    // Decided before the trailing page break is dropped. For "only\f" no form feed is left
    // afterwards, yet the page must still be headed "Page 1".
    const bool marks = text.find(kFormFeed) != std::string::npos;
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) text.pop_back();
    // A final form feed ends the last page and does not start another. Just one is removed, so
    // "a\f\f" still shows a second, empty page.
    if (!text.empty() && text.back() == kFormFeed) text.pop_back();

    std::string out = R"(<div class="pdf-preview" role="region" aria-label="PDF preview">)";
    std::string_view rest = text;
    int number = 0;
    // Runs at least once, so empty text still gives one section with the notice that it has no
    // text.
    for (bool more = true; more;) {
      const std::size_t ff = rest.find(kFormFeed);
      std::string_view page = rest.substr(0, ff);
      if (ff == std::string_view::npos) {
        more = false;
      } else {
        rest.remove_prefix(ff + 1);
      }
      ++number;
      if (cancel.Done()) return Fail(*cancel.Err());
      out += R"(<section class="pdf-page">)";
      if (marks) out += fmt::format(R"(<h2 class="pdf-page-number">Page {}</h2>)", number);
      bool open = false;
      std::string_view lines = page;
      for (bool moreLines = true; moreLines;) {
        const std::size_t nl = lines.find('\n');
        std::string_view line = lines.substr(0, nl);
        if (nl == std::string_view::npos) {
          moreLines = false;
        } else {
          lines.remove_prefix(nl + 1);
        }
        // Closes an open paragraph; further blank lines do nothing. For "a\nb\n\nc" the result is
        // one paragraph with a and b joined by a break, and a second with c.
        if (IsBlankASCII(line)) {
          if (open) out += "</p>";
          open = false;
          continue;
        }
        out += open ? "<br>" : "<p>";
        open = true;
        appendEscaped(out, line);
      }
      if (open) out += "</p>";
      if (IsBlankASCII(page)) out += "<p>No extractable text on this page.</p>";
      out += "</section>";
      // The limit applies to the markup as well as the text, since escaping and tags can make the
      // preview much larger than its source.
      if (out.size() > kContentLimit) return Fail(ErrContentTooLarge);
    }
    out += "</div>";
    return RenderResult{std::move(out), "pdf"};
  }

 private:
  config::PDFParser settings_;
};

}  // namespace

// Logs the message with a stack trace at debug level and returns an error with the message alone,
// so the frames stay out of what callers see.
Error parserPanic(std::string_view what, std::string_view message) {
  void* frames[64];
  const int n = backtrace(frames, 64);
  std::string stack;
  if (char** symbols = backtrace_symbols(frames, n); symbols != nullptr) {
    for (int i = 0; i < n; ++i) {
      stack += symbols[i];
      stack += '\n';
    }
    // The symbol array and its strings are a single allocation, so one free releases them all.
    std::free(symbols);
  }
  logging::Debug().Msg(fmt::format("{} parser panic: {}\n{}", what, message, stack));
  return Error(fmt::format("{} parser panic: {}", what, message));
}

// Works byte by byte and replaces just five ASCII characters. Bytes of multi-byte UTF-8 characters
// never equal any of these, so they pass through unchanged. Both quote marks are covered, which
// lets the output stand inside an attribute too.
void appendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
}

// Keeps a parser exception on one document from leaving this function: the caller gets an ordinary
// error instead. Running out of memory on a huge or damaged file is handled the same way.
vesko::Result<std::string> extractPDFText(std::string_view bytes) {
  try {
    return extractPDFTextUnguarded(bytes);
  } catch (const pdf::Failure& f) {
    return Fail(parserPanic("pdf", f.what()));
  } catch (const std::bad_alloc& e) {
    return Fail(parserPanic("pdf", e.what()));
  } catch (const std::exception& e) {
    return Fail(parserPanic("pdf", e.what()));
  }
}

std::unique_ptr<fileTypeHandler> newPDFFileType(const config::PDFParser& pdf) {
  return std::make_unique<pdfFileType>(pdf);
}

}  // namespace vesko::files::extract
