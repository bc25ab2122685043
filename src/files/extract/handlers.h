// The file-type handlers of the extractor and the operations their tests
// reach directly. Internal to this package.
#ifndef VESKO_FILES_EXTRACT_HANDLERS_H_
#define VESKO_FILES_EXTRACT_HANDLERS_H_

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "config/config.h"
#include "files/extract/extract.h"

namespace vesko::files::extract {

bool hasExtension(std::string_view path, std::initializer_list<std::string_view> list);

std::unique_ptr<fileTypeHandler> newPDFFileType(const config::PDFParser& pdf);
std::unique_ptr<fileTypeHandler> newDocxFileType();
std::unique_ptr<fileTypeHandler> newMarkdownFileType();
std::unique_ptr<fileTypeHandler> newOrgFileType();

// The page texts of a PDF through the built-in reader, each followed by a
// form feed.
vesko::Result<std::string> extractPDFText(std::string_view bytes);
// The text an outside command writes for the PDF on its standard input.
vesko::Result<std::string> extractExternalPDFText(const CancelToken& cancel, std::string_view bytes,
                                                  const std::string& command,
                                                  const std::vector<std::string>& args, std::int64_t timeout);

struct DocxContent {
  std::string Text;
  std::string Title;
  std::string HTML;
};
vesko::Result<DocxContent> extractDocxContent(std::string_view bytes);

// The character set an HTML file declares (byte-order mark, or a <meta>
// charset near its top), as a lower-case label; the labels the web reads
// as windows-1252 are given as that. Empty when it declares none.
std::string declaredHTMLCharset(std::string_view bytes);
// `bytes` in `charset` converted to UTF-8; ErrBinaryFile for a set ICU
// does not know.
vesko::Result<std::string> convertToUTF8(std::string_view bytes, const std::string& charset);

// The text of a file that is not UTF-8, converted to UTF-8 from the legacy
// set that ICU's detector finds likeliest among those that read every byte
// as a character (with `markup`, the detector passes over HTML tags).
// ErrBinaryFile for NUL and other control bytes than tab, line feed, form
// feed and carriage return, and when no set reads the bytes cleanly.
vesko::Result<std::string> decodeLegacyText(std::string_view bytes, bool markup);

// How few stray bytes UTF-8 text may hold and still be read as UTF-8: at
// most one in this many bytes of the file (or fewer than its well-formed
// multi-byte characters).
inline constexpr std::size_t kStrayBytesPer = 1000;

// The text of a file that begins with a byte-order mark, without the mark:
// UTF-8 (stray bytes read as U+FFFD), UTF-16 little- or big-endian;
// ErrBinaryFile for one that holds NUL or other control characters besides
// tab, line feed, form feed and carriage return. Nullopt without a mark.
std::optional<vesko::Result<std::string>> decodeByteOrderMark(std::string_view bytes);
// True for bytes that are UTF-8 but for a few stray bytes: no control bytes,
// at least one well-formed multi-byte character, and fewer stray bytes than
// such characters or at most one in kStrayBytesPer bytes. (Text of a legacy
// set holds no well-formed multi-byte UTF-8 but by chance.)
bool almostUTF8(std::string_view bytes);
// NUL and the control bytes that text does not hold: all of C0 but tab,
// line feed, form feed and carriage return, and DEL.
bool hasControlBytes(std::string_view bytes);
// `bytes` with every stray byte replaced by U+FFFD.
std::string utf8WithReplacement(std::string_view bytes);

// The error for an unexpected failure escaping a reader ("<what> parser
// panic: <message>"), logged at debug level with the current stack.
Error parserPanic(std::string_view what, std::string_view message);

// The HTML escape of the previews: & ' < > " as &amp; &#39; &lt; &gt; &#34;.
void appendEscaped(std::string& out, std::string_view s);

}  // namespace vesko::files::extract

#endif  // VESKO_FILES_EXTRACT_HANDLERS_H_
