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

// The detector alphabet (0 to 17) of the code point's script, or kNoScript.
int ScriptOf(char32_t c);
bool IsLetter(char32_t c);       // \p{L}
bool IsNumber(char32_t c);       // \p{N}
bool IsPunctuation(char32_t c);  // \p{P}
// Tab, line feed, form feed, carriage return and space.
inline bool IsSpace(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
// Han, Hangul, Hiragana or Katakana: such a character is a word of its own.
bool IsSyllabicOrIdeographic(char32_t c);
// Simple (one code point to one code point) lower-case mapping.
char32_t ToLower(char32_t c);

}  // namespace lexota::chars

#endif  // VESKO_LEXOTA_CHARS_H_
