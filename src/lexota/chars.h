// Character classes the detector works with: the script of a code point
// among the detector's 18 alphabets, the general categories letter, number
// and punctuation, white space and simple lower-casing. Text is decoded with
// vesko::NextUTF8Lossy, so that every byte belongs to exactly one character.
//
// Letters are the Unicode general categories L*, scripts are the Unicode
// Script property; both come from ICU. Code points of the Basic Multilingual
// Plane are answered from a table built once.
#ifndef VESKO_LEXOTA_CHARS_H_
#define VESKO_LEXOTA_CHARS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/utf8.h"

namespace lexota::chars {

// No alphabet of the detector.
inline constexpr int kNoScript = -1;

// The alphabet number of Latin (Alphabet::Latin in language.h).
inline constexpr int kLatinScript = 14;

// The answers for code points outside ASCII, from the tables.
namespace table {
int ScriptOf(char32_t c);
bool IsLetter(char32_t c);
bool IsSyllabicOrIdeographic(char32_t c);
char32_t ToLower(char32_t c);
}  // namespace table

// A to Z and a to z.
inline bool IsAsciiLetter(char32_t c) { return c < 0x80 && static_cast<char32_t>((c | 0x20) - 'a') < 26; }

// Eight bytes at a time, for runs of ASCII (read into a 64-bit word in the
// machine's order): the high bit of each byte.
inline constexpr std::uint64_t kEachByte = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
// Of eight ASCII bytes (high bits clear), the high bit of each that is at
// least `low` (at most 0x80): adding 0x80 - low carries into no other byte.
constexpr std::uint64_t BytesAtLeast(std::uint64_t bytes, unsigned low) {
  return (bytes + kEachByte * (0x80 - low)) & kHighBits;
}
// Of eight ASCII bytes, the high bit of each that is an ASCII letter: or-ing
// 0x20 folds A to Z onto a to z and no other byte into that range.
constexpr std::uint64_t AsciiLetterBits(std::uint64_t bytes) {
  const std::uint64_t folded = bytes | (kEachByte * 0x20);
  return BytesAtLeast(folded, 'a') & ~BytesAtLeast(folded, 'z' + 1);
}

// The detector alphabet (0 to 17) of the code point's script, or kNoScript.
// ASCII, most of most texts, is answered here without a call: its letters
// are Latin and no other ASCII character has a script of the detector.
inline int ScriptOf(char32_t c) {
  if (c < 0x80) return IsAsciiLetter(c) ? kLatinScript : kNoScript;
  return table::ScriptOf(c);
}
inline bool IsLetter(char32_t c) {  // \p{L}
  if (c < 0x80) return IsAsciiLetter(c);
  return table::IsLetter(c);
}
bool IsNumber(char32_t c);       // \p{N}
bool IsPunctuation(char32_t c);  // \p{P}
// Tab, line feed, form feed, carriage return and space.
inline bool IsSpace(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
// Han, Hangul, Hiragana or Katakana: such a character is a word of its own.
inline bool IsSyllabicOrIdeographic(char32_t c) { return c >= 0x80 && table::IsSyllabicOrIdeographic(c); }
// Simple (one code point to one code point) lower-case mapping.
inline char32_t ToLower(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  return table::ToLower(c);
}

}  // namespace lexota::chars

#endif  // VESKO_LEXOTA_CHARS_H_
