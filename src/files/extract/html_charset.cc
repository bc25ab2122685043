// HTML files written in a legacy character set: the set the file declares
// (a byte-order mark, or a <meta> charset near the top) is found as a
// browser would look for it, and the bytes are converted to UTF-8 with ICU.
#include <unicode/ucnv.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "files/extract/handlers.h"

namespace vesko::files::extract {
namespace {

// How far into the file a declaration is looked for; browsers look at the
// first 1024 bytes, some generators put a long head before it.
constexpr std::size_t kCharsetScan = 4096;

char charsetLower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// The position of `needle` (lower case) in `hay` from `from`, ignoring case.
std::size_t charsetFind(std::string_view hay, std::string_view needle, std::size_t from) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    bool same = true;
    for (std::size_t j = 0; j < needle.size() && same; ++j) same = charsetLower(hay[i + j]) == needle[j];
    if (same) return i;
  }
  return std::string_view::npos;
}

// The label after "charset" in one tag's text, lower-cased; empty if none.
std::string charsetInTag(std::string_view tag) {
  for (std::size_t at = charsetFind(tag, "charset", 0); at != std::string_view::npos;
       at = charsetFind(tag, "charset", at + 7)) {
    std::size_t i = at + 7;
    while (i < tag.size() && std::isspace(static_cast<unsigned char>(tag[i]))) ++i;
    if (i >= tag.size() || tag[i] != '=') continue;
    ++i;
    while (i < tag.size() && (std::isspace(static_cast<unsigned char>(tag[i])) || tag[i] == '"' || tag[i] == '\'')) {
      ++i;
    }
    std::string label;
    while (i < tag.size() && label.size() < 64) {
      const char c = tag[i++];
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.' && c != ':') break;
      label += charsetLower(c);
    }
    if (!label.empty()) return label;
  }
  return {};
}

}  // namespace

std::string declaredHTMLCharset(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return "utf-8";
  if (bytes.starts_with("\xFF\xFE")) return "utf-16le";
  if (bytes.starts_with("\xFE\xFF")) return "utf-16be";
  const std::string_view head = bytes.substr(0, kCharsetScan);
  for (std::size_t at = charsetFind(head, "<meta", 0); at != std::string_view::npos;
       at = charsetFind(head, "<meta", at + 5)) {
    const std::size_t end = head.find('>', at);
    std::string label = charsetInTag(head.substr(at, end == std::string_view::npos ? head.npos : end - at));
    if (label.empty()) continue;
    // The labels the web treats as windows-1252, which is what such
    // pages are really written in.
    if (label == "iso-8859-1" || label == "latin1" || label == "us-ascii" || label == "ascii" ||
        label == "iso8859-1" || label == "l1") {
      return "windows-1252";
    }
    return label;
  }
  return {};
}

vesko::Result<std::string> convertToUTF8(std::string_view bytes, const std::string& charset) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* from = ucnv_open(charset.c_str(), &status);
  if (U_FAILURE(status) || from == nullptr) return Fail(ErrBinaryFile);
  status = U_ZERO_ERROR;
  UConverter* to = ucnv_open("UTF-8", &status);
  if (U_FAILURE(status) || to == nullptr) {
    ucnv_close(from);
    return Fail(ErrBinaryFile);
  }
  // Bytes with no meaning in the set become U+FFFD, as a browser shows them.
  std::string out;
  out.resize(bytes.size() * 2 + 16);
  char* target = out.data();
  const char* source = bytes.data();
  UChar pivot[1024];
  UChar* pivot_source = pivot;
  UChar* pivot_target = pivot;
  for (;;) {
    status = U_ZERO_ERROR;
    ucnv_convertEx(to, from, &target, out.data() + out.size(), &source, bytes.data() + bytes.size(), pivot,
                   &pivot_source, &pivot_target, pivot + std::size(pivot), false, true, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR) break;
    const std::size_t used = static_cast<std::size_t>(target - out.data());
    out.resize(out.size() * 2);
    target = out.data() + used;
  }
  ucnv_close(from);
  ucnv_close(to);
  if (U_FAILURE(status)) return Fail(ErrBinaryFile);
  out.resize(static_cast<std::size_t>(target - out.data()));
  // A mark the conversion kept is no text.
  if (out.starts_with("\xEF\xBB\xBF")) out.erase(0, 3);
  return out;
}

}  // namespace vesko::files::extract
