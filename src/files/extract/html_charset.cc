// Text files that are not plain UTF-8: a byte-order mark says the encoding
// (UTF-8, UTF-16 in either byte order), text that is UTF-8 but for a few
// stray bytes is read as UTF-8, and HTML files written in a legacy
// character set are read in the set they declare (a <meta> charset near the
// top, found as a browser would look for it) or, declaring none, in the one
// ICU's detector finds; the bytes are converted to UTF-8 with ICU.
#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "files/extract/handlers.h"

namespace vesko::files::extract {
namespace {

// How much of a file ICU's detector reads to guess its set; the whole
// file is then converted and must read cleanly.
constexpr std::size_t kDetectScan = 1 << 20;
// The detector's confidence (0 to 100) from which its first guess is taken.
constexpr int32_t kSureConfidence = 40;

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

// The well-formed multi-byte characters and the stray bytes (those that
// start no valid sequence) of `bytes`.
struct utf8Census {
  std::size_t multibyte = 0;
  std::size_t stray = 0;
};

utf8Census countUTF8(std::string_view bytes) {
  utf8Census c;
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    const std::size_t n = DecodeUTF8(bytes, i, &cp);
    if (n == 0) {
      ++c.stray;
      ++i;
      continue;
    }
    if (n > 1) ++c.multibyte;
    i += n;
  }
  return c;
}

}  // namespace

bool hasControlBytes(std::string_view bytes) {
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r') || c == 0x7f) return true;
  }
  return false;
}

std::string utf8WithReplacement(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 16);
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    const std::size_t n = DecodeUTF8(bytes, i, &cp);
    if (n == 0) {
      AppendUTF8(out, kReplacementChar);
      ++i;
      continue;
    }
    out.append(bytes.substr(i, n));
    i += n;
  }
  return out;
}

bool almostUTF8(std::string_view bytes) {
  if (hasControlBytes(bytes)) return false;
  const utf8Census c = countUTF8(bytes);
  if (c.stray == 0 || c.multibyte == 0) return false;
  return c.stray < c.multibyte || c.stray * kStrayBytesPer <= bytes.size();
}

std::optional<vesko::Result<std::string>> decodeByteOrderMark(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    const std::string_view rest = bytes.substr(3);
    if (ValidUTF8(rest)) return vesko::Result<std::string>(std::string(rest));
    // The mark says UTF-8: bytes that are none become U+FFFD, as a browser
    // shows them, unless the file holds what no text does.
    if (hasControlBytes(rest)) return vesko::Result<std::string>(Fail(ErrBinaryFile));
    return vesko::Result<std::string>(utf8WithReplacement(rest));
  }
  const bool le = bytes.starts_with("\xFF\xFE");
  if (!le && !bytes.starts_with("\xFE\xFF")) return std::nullopt;
  auto text = convertToUTF8(bytes, le ? "UTF-16LE" : "UTF-16BE");
  // Random bytes behind a mark read as characters too, but rarely without
  // a NUL or another control character among them.
  if (!text || !ValidUTF8(*text) || hasControlBytes(*text)) return vesko::Result<std::string>(Fail(ErrBinaryFile));
  return text;
}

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

vesko::Result<std::string> decodeLegacyText(std::string_view bytes, bool markup) {
  if (hasControlBytes(bytes)) return Fail(ErrBinaryFile);
  UErrorCode status = U_ZERO_ERROR;
  UCharsetDetector* detector = ucsdet_open(&status);
  if (U_FAILURE(status) || detector == nullptr) return Fail(ErrBinaryFile);
  const std::string_view sample = bytes.substr(0, kDetectScan);
  ucsdet_setText(detector, sample.data(), static_cast<int32_t>(sample.size()), &status);
  // Tags are no text of any language: the detector skips them in HTML.
  ucsdet_enableInputFilter(detector, markup);
  int32_t found = 0;
  const UCharsetMatch** matches = U_SUCCESS(status) ? ucsdet_detectAll(detector, &found, &status) : nullptr;
  std::vector<std::string> sets;
  for (int32_t i = 0; U_SUCCESS(status) && matches != nullptr && i < found; ++i) {
    UErrorCode match_status = U_ZERO_ERROR;
    const char* name = ucsdet_getName(matches[i], &match_status);
    const int32_t confidence = ucsdet_getConfidence(matches[i], &match_status);
    if (U_FAILURE(match_status) || name == nullptr) continue;
    // Unsure on the first guess (a few letters outside ASCII say little):
    // the set most legacy text of Latin script was written in comes first.
    if (sets.empty() && confidence < kSureConfidence) sets.emplace_back("windows-1252");
    sets.emplace_back(name);
  }
  ucsdet_close(detector);
  std::optional<std::string> decoded;
  // The likeliest set that reads every byte as a character.
  for (const std::string& charset : sets) {
    if (decoded) break;
    // Not UTF-8 (checked by the caller); the wide forms hold NUL bytes.
    if (charset == "UTF-8" || charset.starts_with("UTF-16") || charset.starts_with("UTF-32")) continue;
    auto converted = convertToUTF8(bytes, charset);
    if (!converted || !ValidUTF8(*converted)) continue;
    if (converted->find("\xEF\xBF\xBD") != std::string::npos) continue;  // a byte with no meaning there
    decoded = *std::move(converted);
  }
  if (!decoded) return Fail(ErrBinaryFile);
  return *std::move(decoded);
}

}  // namespace vesko::files::extract
