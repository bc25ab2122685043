// Strict UTF-8 decoding and encoding for the places that walk text by code
// point (quoting, JSON text, log output, analysis).
#ifndef VESKO_BASE_UTF8_H_
#define VESKO_BASE_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace vesko {

// Decodes the sequence at s[i] (i < s.size()). Returns its length (1 to 4)
// and stores the code point, or returns 0 when the bytes there are not a
// valid shortest-form encoding of a scalar value (overlong forms, surrogates,
// values above U+10FFFF, truncated or stray continuation bytes).
inline std::size_t DecodeUTF8(std::string_view s, std::size_t i, char32_t* cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  std::size_t n;
  char32_t v;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, v = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, v = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, v = b0 & 0x07;
  } else {
    return 0;
  }
  if (n > s.size() - i) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b & 0x3F);
  }
  if ((n == 3 && (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF))) || (n == 4 && (v < 0x10000 || v > 0x10FFFF))) {
    return 0;
  }
  *cp = v;
  return n;
}

// Appends the encoding of `cp`; values that are no scalar value (surrogates,
// above U+10FFFF) are written as U+FFFD.
inline void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    AppendUTF8(out, 0xFFFD);
  }
}

// True when the whole text is valid UTF-8.
inline bool ValidUTF8(std::string_view s) {
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = DecodeUTF8(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// ---- Lenient reading, for text that is checked or matched rather than
// rejected as a whole ----

// Decodes the sequence at s[i] (i < s.size()) as DecodeUTF8 does, but never
// fails: a byte that starts no valid sequence reads as U+FFFD and is one
// byte long, so a loop over any bytes always moves on.
inline std::size_t DecodeUTF8OrReplacement(std::string_view s, std::size_t i, char32_t* cp) {
  const std::size_t n = DecodeUTF8(s, i, cp);
  if (n != 0) return n;
  *cp = 0xFFFD;
  return 1;
}

}  // namespace vesko

#endif  // VESKO_BASE_UTF8_H_
