#include "lexota/chars.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <array>
#include <memory>
#include <string>

#include "lexota/language.h"

namespace lexota::chars {
namespace {

int ScriptFromIcu(UChar32 c) {
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode code = uscript_getScript(c, &status);
  if (U_FAILURE(status)) return kNoScript;
  switch (code) {
    case USCRIPT_ARABIC: return static_cast<int>(Alphabet::Arabic);
    case USCRIPT_ARMENIAN: return static_cast<int>(Alphabet::Armenian);
    case USCRIPT_BENGALI: return static_cast<int>(Alphabet::Bengali);
    case USCRIPT_CYRILLIC: return static_cast<int>(Alphabet::Cyrillic);
    case USCRIPT_DEVANAGARI: return static_cast<int>(Alphabet::Devanagari);
    case USCRIPT_GEORGIAN: return static_cast<int>(Alphabet::Georgian);
    case USCRIPT_GREEK: return static_cast<int>(Alphabet::Greek);
    case USCRIPT_GUJARATI: return static_cast<int>(Alphabet::Gujarati);
    case USCRIPT_GURMUKHI: return static_cast<int>(Alphabet::Gurmukhi);
    case USCRIPT_HAN: return static_cast<int>(Alphabet::Han);
    case USCRIPT_HANGUL: return static_cast<int>(Alphabet::Hangul);
    case USCRIPT_HEBREW: return static_cast<int>(Alphabet::Hebrew);
    case USCRIPT_HIRAGANA: return static_cast<int>(Alphabet::Hiragana);
    case USCRIPT_KATAKANA: return static_cast<int>(Alphabet::Katakana);
    case USCRIPT_LATIN: return static_cast<int>(Alphabet::Latin);
    case USCRIPT_TAMIL: return static_cast<int>(Alphabet::Tamil);
    case USCRIPT_TELUGU: return static_cast<int>(Alphabet::Telugu);
    case USCRIPT_THAI: return static_cast<int>(Alphabet::Thai);
    default: return kNoScript;
  }
}

constexpr std::uint8_t kLetterBit = 0x20;
constexpr std::uint8_t kNumberBit = 0x40;
constexpr std::uint8_t kPunctBit = 0x80;
constexpr std::uint8_t kScriptMask = 0x1f;  // script + 1, 0 for none

std::uint8_t ClassifyIcu(UChar32 c) {
  const std::uint32_t mask = U_GET_GC_MASK(c);
  std::uint8_t v = static_cast<std::uint8_t>(ScriptFromIcu(c) + 1);
  if (mask & U_GC_L_MASK) v |= kLetterBit;
  if (mask & U_GC_N_MASK) v |= kNumberBit;
  if (mask & U_GC_P_MASK) v |= kPunctBit;
  return v;
}

struct BmpTables {
  std::array<std::uint8_t, 0x10000> cls;
  std::array<char16_t, 0x10000> lower;
};

const BmpTables& Tables() {
  static const std::unique_ptr<BmpTables> tables = [] {
    auto t = std::make_unique<BmpTables>();
    for (UChar32 c = 0; c < 0x10000; ++c) {
      t->cls[c] = ClassifyIcu(c);
      const UChar32 l = u_tolower(c);
      // The simple lower-case mapping of a BMP character stays in the BMP.
      t->lower[c] = static_cast<char16_t>(l < 0x10000 ? l : c);
    }
    return t;
  }();
  return *tables;
}

inline std::uint8_t Classify(char32_t c) {
  if (c < 0x10000) return Tables().cls[c];
  if (c > 0x10FFFF) return 0;
  return ClassifyIcu(static_cast<UChar32>(c));
}

}  // namespace

char32_t DecodeAt(std::string_view text, std::size_t* pos) {
  const std::size_t i = *pos;
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    *pos = i + 1;
    return b0;
  }
  const std::size_t n = text.size();
  auto cont = [&](std::size_t k) {
    return k < n && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80;
  };
  auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[k]) & 0x3F); };
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(i + 1)) {
    *pos = i + 2;
    return (static_cast<char32_t>(b0 & 0x1F) << 6) | byte(i + 1);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(i + 1) && cont(i + 2)) {
    const char32_t c = (static_cast<char32_t>(b0 & 0x0F) << 12) | (byte(i + 1) << 6) | byte(i + 2);
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
      *pos = i + 3;
      return c;
    }
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    const char32_t c = (static_cast<char32_t>(b0 & 0x07) << 18) | (byte(i + 1) << 12) | (byte(i + 2) << 6) |
                       byte(i + 3);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      *pos = i + 4;
      return c;
    }
  }
  *pos = i + 1;
  return 0xFFFD;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

int ScriptOf(char32_t c) { return static_cast<int>(Classify(c) & kScriptMask) - 1; }
bool IsLetter(char32_t c) { return (Classify(c) & kLetterBit) != 0; }
bool IsNumber(char32_t c) { return (Classify(c) & kNumberBit) != 0; }
bool IsPunctuation(char32_t c) { return (Classify(c) & kPunctBit) != 0; }

bool IsSyllabicOrIdeographic(char32_t c) {
  const int s = ScriptOf(c);
  return s == static_cast<int>(Alphabet::Han) || s == static_cast<int>(Alphabet::Hangul) ||
         s == static_cast<int>(Alphabet::Hiragana) || s == static_cast<int>(Alphabet::Katakana);
}

char32_t ToLower(char32_t c) {
  if (c < 0x10000) return Tables().lower[c];
  if (c > 0x10FFFF) return c;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

}  // namespace lexota::chars
