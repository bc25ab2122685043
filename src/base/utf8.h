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

// The character that stands for bytes or values without a valid encoding.
inline constexpr char32_t kReplacementChar = 0xFFFD;

// True for a Unicode scalar value: at most U+10FFFF and no surrogate.
inline constexpr bool IsScalarValue(char32_t cp) { return cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF); }

// Decodes like DecodeUTF8 but never fails: a byte that does not start a
// valid sequence decodes as U+FFFD of length 1, so every byte of an invalid
// sequence becomes one U+FFFD and every byte belongs to exactly one
// character. For text that is read, never rejected.
inline std::size_t DecodeUTF8Lossy(std::string_view s, std::size_t i, char32_t* cp) {
  const std::size_t n = DecodeUTF8(s, i, cp);
  if (n != 0) return n;
  *cp = kReplacementChar;
  return 1;
}

// DecodeUTF8Lossy at `*pos`, advancing `*pos` past the character.
inline char32_t NextUTF8Lossy(std::string_view s, std::size_t* pos) {
  char32_t cp;
  *pos += DecodeUTF8Lossy(s, *pos, &cp);
  return cp;
}

// The length of EncodeUTF8's output for `cp` (3 for the U+FFFD that stands
// for a value that is no scalar value).
inline constexpr std::size_t UTF8Length(char32_t cp) {
  if (!IsScalarValue(cp)) return 3;
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

// Writes the encoding of `cp` to `out`, which has room for 4 bytes, and
// returns its length; values that are no scalar value (surrogates, above
// U+10FFFF) are written as U+FFFD.
inline std::size_t EncodeUTF8(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (!IsScalarValue(cp)) cp = kReplacementChar;
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Appends the encoding of `cp`; values that are no scalar value (surrogates,
// above U+10FFFF) are written as U+FFFD.
inline void AppendUTF8(std::string& out, char32_t cp) {
  char buf[4];
  out.append(buf, EncodeUTF8(cp, buf));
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

}  // namespace vesko

#endif  // VESKO_BASE_UTF8_H_
