// Text, HTML and a title from the bytes of a local or uploaded file, chosen
// by the file's extension, and previews of stored files.
//
// An Extractor holds an ordered list of file-type handlers; the first one
// whose Match accepts the path prepares the result. The plain-text handler
// matches every path, so every file has a handler. Only the path's
// extension is used; the path need not exist.
#ifndef VESKO_FILES_EXTRACT_EXTRACT_H_
#define VESKO_FILES_EXTRACT_EXTRACT_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "config/config.h"

namespace vesko::files::extract {

// The extracted format: "pdf", "docx", "markdown", "org", "html" or "text".
using Format = std::string;

// Every input of the text formats and every title, text, HTML and preview
// produced is at most 32 MiB.
inline constexpr std::size_t kContentLimit = std::size_t{32} << 20;

// "binary file"
extern const Error ErrBinaryFile;
// "extracted content exceeds 32 MiB"
extern const Error ErrContentTooLarge;
// "file type has no preview renderer"
extern const Error ErrNoRenderer;
// "file extraction cannot read referenced files"
extern const Error ErrReferencedFiles;
// "external PDF parser output exceeds 32 MiB"
extern const Error ErrExternalOutputTooLarge;

struct Result {
  extract::Format Format;
  std::string Title;
  std::string Text;
  std::string HTML;

  // ErrContentTooLarge when the title, text or HTML is longer than 32 MiB.
  Status CheckSize() const;
};

struct RenderResult {
  std::string Content;
  // "code", "pdf" or "docx".
  std::string Template;
};

// One file type.
class fileTypeHandler {
 public:
  virtual ~fileTypeHandler() = default;
  virtual bool Match(std::string_view path) const = 0;
  virtual Status Prepare(const CancelToken& cancel, Result& result, std::string_view bytes) const = 0;
  // Whether the handler's input is held to the 32 MiB limit before Prepare
  // (formats with limits of their own say no).
  virtual bool LimitsInput() const { return true; }
};

// The optional preview of a handler.
class Renderer {
 public:
  virtual ~Renderer() = default;
  virtual vesko::Result<RenderResult> Render(const CancelToken& cancel, std::string_view path, const Result& result) const = 0;
};

class Extractor {
 public:
  // The handlers in order: PDF, DOCX, Markdown, Org, HTML, then plain text
  // (which takes every other path). `pdf` configures the external PDF text command of the PDF
  // handler.
  explicit Extractor(const config::PDFParser& pdf = {});
  Extractor(Extractor&&) noexcept;
  Extractor& operator=(Extractor&&) noexcept;
  ~Extractor();

  // The file's content by the handler its path chooses.
  vesko::Result<Result> Extract(const CancelToken& cancel, std::string_view path, std::string_view bytes) const;
  // A preview of a stored file; ErrNoRenderer when its handler has none.
  vesko::Result<RenderResult> Render(const CancelToken& cancel, std::string_view path, const Result& result) const;

  // The first handler whose Match accepts `path`.
  const fileTypeHandler& forPath(std::string_view path) const;

 private:
  std::vector<std::unique_ptr<fileTypeHandler>> handlers_;
};

// An extractor with the handlers in their order.
Extractor New(const config::PDFParser& pdf);

// The extension of the path's final element from its last "." on, lower
// case; empty when that element has none.
std::string extensionOf(std::string_view path);
// The syntax name of the "code" preview for `path`; empty when unknown.
std::string syntaxFor(std::string_view path);

}  // namespace vesko::files::extract

#endif  // VESKO_FILES_EXTRACT_EXTRACT_H_
