/*
 * Chooses a handler by path and runs it to extract or preview a file, and implements the
 * plain-text and HTML handlers. Extraction checks for cancellation, picks the handler, limits the
 * input, lets the handler fill a fresh Result, then checks cancellation and output size. Rendering
 * picks its handler from the path in the same way, so a file and its preview agree. The two
 * handlers here share an approach to encodings: a byte-order mark first, then valid UTF-8, then
 * repair or conversion.
 */
#include "files/extract/extract.h"

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "files/extract/handlers.h"

namespace vesko::files::extract {

// Callers recognize these errors with Is, and tests also compare some of the texts, so changing
// the wording can break them.
const Error ErrBinaryFile = Error::Sentinel("binary file");
const Error ErrContentTooLarge = Error::Sentinel("extracted content exceeds 32 MiB");
const Error ErrNoRenderer = Error::Sentinel("file type has no preview renderer");
const Error ErrReferencedFiles = Error::Sentinel("file extraction cannot read referenced files");
const Error ErrExternalOutputTooLarge = Error::Sentinel("external PDF parser output exceeds 32 MiB");

namespace {

// Only A to Z change. Bytes of multi-byte UTF-8 characters pass through untouched, and the locale
// plays no part.
std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view BaseName(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Extensions are stored in lower case with their dot, the form extensionOf returns; any other form
// would not match.
struct SyntaxEntry {
  std::string_view extension;
  std::string_view syntax;
};

constexpr std::array<SyntaxEntry, 42> kSyntaxes = {{
    {".c", "c"},          {".h", "c"},          {".cc", "cpp"},         {".cpp", "cpp"},
    {".cxx", "cpp"},      {".hpp", "cpp"},      {".cs", "csharp"},      {".css", "css"},
    {".scss", "scss"},    {".go", "go"},        {".java", "java"},      {".js", "javascript"},
    {".mjs", "javascript"}, {".cjs", "javascript"}, {".jsx", "jsx"},    {".ts", "typescript"},
    {".mts", "typescript"}, {".cts", "typescript"}, {".tsx", "tsx"},    {".json", "json"},
    {".jsonc", "jsonc"},  {".yaml", "yaml"},    {".yml", "yaml"},       {".toml", "toml"},
    {".xml", "xml"},      {".svg", "xml"},      {".ini", "ini"},        {".sql", "sql"},
    {".py", "python"},    {".pyw", "python"},   {".rb", "ruby"},        {".rs", "rust"},
    {".php", "php"},      {".sh", "shellscript"}, {".bash", "shellscript"}, {".zsh", "shellscript"},
    {".lua", "lua"},      {".nix", "nix"},      {".mk", "makefile"},    {".dockerfile", "dockerfile"},
    {".diff", "diff"},    {".patch", "diff"},
}};

// Any valid UTF-8 text; every path that no other handler claims.
class plainTextFileType final : public fileTypeHandler, public Renderer {
 public:
  bool Match(std::string_view) const override { return true; }
  Status Prepare(const CancelToken&, Result& result, std::string_view bytes) const override {
    result.Format = "text";
    // An empty optional means there is no mark and the guessing below goes on. With a mark, the
    // outcome is final: a decoding error is returned and no other encoding is tried.
    if (auto marked = decodeByteOrderMark(bytes)) {
      VESKO_ASSIGN_OR_RETURN(result.Text, *std::move(marked));
      return Ok();
    }
    // The order matters: mostly valid UTF-8 must be caught before the legacy step, which would
    // otherwise reread its good multi-byte characters in another set.
    if (ValidUTF8(bytes)) {
      result.Text.assign(bytes);
    } else if (almostUTF8(bytes)) {
      result.Text = utf8WithReplacement(bytes);
    } else {
      // A text file in a legacy set is read in it; anything else is binary.
      VESKO_ASSIGN_OR_RETURN(result.Text, decodeLegacyText(bytes, false));
    }
    return Ok();
  }
  vesko::Result<RenderResult> Render(const CancelToken&, std::string_view path, const Result& result) const override {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["text"] = result.Text;
    const std::string syntax = syntaxFor(path);
    if (!syntax.empty()) j["syntax"] = syntax;
    RenderResult out;
    // The `replace` handler turns invalid UTF-8 in stored text into U+FFFD, where the default
    // would throw.
    out.Content = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out.Template = "code";
    // The limit applies to the JSON, not to the text. Escaping can double the size: 17 MiB of
    // newlines become 34 MiB and are refused.
    if (out.Content.size() > kContentLimit) return Fail(ErrContentTooLarge);
    return out;
  }
};

// HTML files: the file itself is the HTML; the extraction chain finds the
// title and text in it.
class htmlFileType final : public fileTypeHandler {
 public:
  bool Match(std::string_view path) const override { return hasExtension(path, {".html", ".htm"}); }
  Status Prepare(const CancelToken&, Result& result, std::string_view bytes) const override {
    result.Format = "html";
    if (auto marked = decodeByteOrderMark(bytes)) {
      VESKO_ASSIGN_OR_RETURN(result.HTML, *std::move(marked));
      return Ok();
    }
    // Valid UTF-8 is kept unchanged even when the page declares another character set.
    if (ValidUTF8(bytes)) {
      result.HTML.assign(bytes);
      return Ok();
    }
    // Not UTF-8: a page that declares UTF-8, or declares nothing and is
    // UTF-8 but for a few stray bytes, shows those as U+FFFD, as a browser
    // does; a page in another set it declares is converted; one that
    // declares none is read in the legacy set it is written in; a set we
    // do not know, or control bytes, are no text we can read.
    const std::string charset = declaredHTMLCharset(bytes);
    const bool utf8 = charset == "utf-8" || charset == "utf8";
    if (utf8 || (charset.empty() && almostUTF8(bytes))) {
      if (hasControlBytes(bytes)) return Fail(ErrBinaryFile);
      result.HTML = utf8WithReplacement(bytes);
      return Ok();
    }
    std::string converted;
    if (charset.empty()) {
      VESKO_ASSIGN_OR_RETURN(converted, decodeLegacyText(bytes, true));
    } else {
      VESKO_ASSIGN_OR_RETURN(converted, convertToUTF8(bytes, charset));
    }
    // Whatever the conversion returned, this path stores HTML only if it is valid UTF-8.
    if (!ValidUTF8(converted)) return Fail(ErrBinaryFile);
    result.HTML = std::move(converted);
    return Ok();
  }
};

std::optional<Error> ContextError(const CancelToken& cancel) {
  if (cancel.Done()) return cancel.Err();
  return std::nullopt;
}

}  // namespace

// The listed extensions must be lower case and include the dot, since the path's extension is
// lowered but the list is not.
bool hasExtension(std::string_view path, std::initializer_list<std::string_view> list) {
  const std::string ext = extensionOf(path);
  return std::find(list.begin(), list.end(), ext) != list.end();
}

std::string extensionOf(std::string_view path) {
  // The search is confined to the last path element, so "/d.html/README" has no extension. A
  // leading dot counts: ".bashrc" is its own extension.
  const std::string_view name = BaseName(path);
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return "";
  return LowerASCII(name.substr(dot));
}

std::string syntaxFor(std::string_view path) {
  const std::string name = LowerASCII(BaseName(path));
  // Whole names are tried first because a file such as "Makefile" has no extension to look up.
  if (name == "makefile" || name == "gnumakefile") return "makefile";
  if (name == "dockerfile" || name == "containerfile") return "dockerfile";
  const std::string ext = extensionOf(path);
  for (const auto& e : kSyntaxes) {
    if (e.extension == ext) return std::string(e.syntax);
  }
  return "";
}

Status Result::CheckSize() const {
  // Each field is measured separately, and exactly 32 MiB still passes.
  if (Text.size() > kContentLimit || HTML.size() > kContentLimit || Title.size() > kContentLimit) {
    return Fail(ErrContentTooLarge);
  }
  return Ok();
}

// The order is the priority, as forPath takes the first match. Plain text matches everything and
// must stay last; a handler added after it would not be reached.
Extractor::Extractor(const config::PDFParser& pdf) {
  handlers_.push_back(newPDFFileType(pdf));
  handlers_.push_back(newDocxFileType());
  handlers_.push_back(newMarkdownFileType());
  handlers_.push_back(newOrgFileType());
  handlers_.push_back(std::make_unique<htmlFileType>());
  handlers_.push_back(std::make_unique<plainTextFileType>());
}
Extractor::Extractor(Extractor&&) noexcept = default;
Extractor& Extractor::operator=(Extractor&&) noexcept = default;
Extractor::~Extractor() = default;

Extractor New(const config::PDFParser& pdf) { return Extractor(pdf); }

const fileTypeHandler& Extractor::forPath(std::string_view path) const {
  for (const auto& h : handlers_) {
    if (h->Match(path)) return *h;
  }
  // Needs a non-empty list, so an Extractor that has been moved from must not be used here.
  return *handlers_.back();
}

vesko::Result<Result> Extractor::Extract(const CancelToken& cancel, std::string_view path,
                                         std::string_view bytes) const {
  if (auto err = ContextError(cancel)) return Fail(*err);
  const fileTypeHandler& h = forPath(path);
  if (h.LimitsInput() && bytes.size() > kContentLimit) return Fail(ErrContentTooLarge);
  Result result;
  VESKO_RETURN_IF_ERROR(h.Prepare(cancel, result, bytes));
  // A handler may finish successfully although cancellation came while it ran; the result is then
  // dropped.
  if (auto err = ContextError(cancel)) return Fail(*err);
  VESKO_RETURN_IF_ERROR(result.CheckSize());
  return result;
}

vesko::Result<RenderResult> Extractor::Render(const CancelToken& cancel, std::string_view path,
                                              const Result& result) const {
  if (auto err = ContextError(cancel)) return Fail(*err);
  // A handler offers previews by also deriving from Renderer. The HTML handler does not, so its
  // paths end in ErrNoRenderer.
  const auto* renderer = dynamic_cast<const Renderer*>(&forPath(path));
  if (renderer == nullptr) return Fail(ErrNoRenderer);
  VESKO_ASSIGN_OR_RETURN(RenderResult out, renderer->Render(cancel, path, result));
  if (auto err = ContextError(cancel)) return Fail(*err);
  return out;
}

}  // namespace vesko::files::extract
