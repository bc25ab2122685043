// Text strings of PDF files: PDFDocEncoding and big-endian UTF-16.
#ifndef VESKO_PDF_TEXT_H_
#define VESKO_PDF_TEXT_H_

#include <array>
#include <string>
#include <string_view>

namespace pdf {

// The PDFDocEncoding byte table; undefined codes hold U+FFFD.
extern const std::array<char32_t, 256> kPDFDocEncoding;

// True when s is at least 2 bytes, of even length, and starts with FE FF.
bool isUTF16(std::string_view s);
// True when every byte of s is defined in PDFDocEncoding.
bool isPDFDocEncoded(std::string_view s);
// s mapped byte by byte through PDFDocEncoding, as UTF-8 (s itself when it
// is plain ASCII).
std::string pdfDocDecode(std::string_view s);
// Big-endian UTF-16 units (no byte-order mark) as UTF-8; unpaired surrogates
// become U+FFFD. An odd number of bytes raises a failure.
std::string utf16Decode(std::string_view s);

}  // namespace pdf

#endif  // VESKO_PDF_TEXT_H_
