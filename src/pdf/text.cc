/*
 * Converts PDF text strings to UTF-8 from either of two encodings. One table, built by MakePDFDoc,
 * serves both the check for undefined bytes and the byte-by-byte decoding; UTF-16 is decoded by
 * pairing surrogates. Nothing here picks the encoding, so the caller tests the string first and
 * then calls the matching decoder.
 */
#include "pdf/text.h"

#include "base/utf8.h"
#include "pdf/failure.h"

namespace pdf {
namespace {

constexpr char32_t kBad = 0xFFFD;

constexpr std::array<char32_t, 256> MakePDFDoc() {
  std::array<char32_t, 256> t{};
  // Starts as the identity map; the lines below overwrite only the codes that differ, so tab, line
  // feed, carriage return and printable ASCII stay as they are.
  for (int i = 0; i < 256; ++i) t[i] = static_cast<char32_t>(i);
  for (int i = 0x00; i <= 0x08; ++i) t[i] = kBad;
  t[0x0B] = kBad;
  t[0x0C] = kBad;
  for (int i = 0x0E; i <= 0x17; ++i) t[i] = kBad;
  const char32_t low[8] = {0x02D8, 0x02C7, 0x02C6, 0x02D9, 0x02DD, 0x02DB, 0x02DA, 0x02DC};
  for (int i = 0; i < 8; ++i) t[0x18 + i] = low[i];
  t[0x7F] = kBad;
  const char32_t high[32] = {
      0x2022, 0x2020, 0x2021, 0x2026, 0x2014, 0x2013, 0x0192, 0x2044,  // 80-87
      0x2039, 0x203A, 0x2212, 0x2030, 0x201E, 0x201C, 0x201D, 0x2018,  // 88-8F
      0x2019, 0x201A, 0x2122, 0xFB01, 0xFB02, 0x0141, 0x0152, 0x0160,  // 90-97
      0x0178, 0x017D, 0x0131, 0x0142, 0x0153, 0x0161, 0x017E, kBad,    // 98-9F
  };
  for (int i = 0; i < 32; ++i) t[0x80 + i] = high[i];
  t[0xA0] = 0x20AC;
  t[0xAD] = kBad;
  return t;
}

}  // namespace

const std::array<char32_t, 256> kPDFDocEncoding = MakePDFDoc();

bool isUTF16(std::string_view s) {
  // The mark is only detected here. utf16Decode does not skip it, so callers must remove these two
  // bytes first.
  return s.size() >= 2 && s.size() % 2 == 0 && static_cast<unsigned char>(s[0]) == 0xFE &&
         static_cast<unsigned char>(s[1]) == 0xFF;
}

bool isPDFDocEncoded(std::string_view s) {
  for (char ch : s) {
    if (kPDFDocEncoding[static_cast<unsigned char>(ch)] == kBad) return false;
  }
  return true;
}

std::string pdfDocDecode(std::string_view s) {
  bool ascii = true;
  for (char ch : s) {
    auto b = static_cast<unsigned char>(ch);
    // The table test catches low bytes that are not themselves in this encoding, such as 0x18,
    // which maps to U+02D8.
    if (b >= 0x80 || kPDFDocEncoding[b] != b) {
      ascii = false;
      break;
    }
  }
  if (ascii) return std::string(s);
  std::string out;
  out.reserve(s.size() * 2);
  for (char ch : s) vesko::AppendUTF8(out, kPDFDocEncoding[static_cast<unsigned char>(ch)]);
  return out;
}

std::string utf16Decode(std::string_view s) {
  // An even length also keeps the s[i + 1] access in unit within bounds.
  if (s.size() % 2 != 0) Raise("malformed PDF: odd-length UTF-16 text");
  std::string out;
  out.reserve(s.size());
  auto unit = [&](std::size_t i) -> char32_t {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i]) << 8 |
                                 static_cast<unsigned char>(s[i + 1]));
  };
  for (std::size_t i = 0; i < s.size(); i += 2) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u < 0xDC00) {
      if (i + 2 < s.size()) {
        char32_t lo = unit(i + 2);
        if (lo >= 0xDC00 && lo < 0xE000) {
          // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
          // U+1F600.
          vesko::AppendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
          // Skips the low half; the loop's own step passes the high one.
          i += 2;
          continue;
        }
      }
      // Only the high unit is replaced. The next one is decoded on its own, so D800 0041 gives
      // U+FFFD and "A".
      vesko::AppendUTF8(out, kBad);
    } else if (u >= 0xDC00 && u < 0xE000) {
      vesko::AppendUTF8(out, kBad);
    } else {
      vesko::AppendUTF8(out, u);
    }
  }
  return out;
}

}  // namespace pdf
