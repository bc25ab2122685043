/*
 * Packs what ICU knows about a code point into one byte, its script number and three category
 * flags, which the lookups then unpack by masking. Code points below 0x10000 read that byte, and
 * their lower-case form, from tables filled on first use. Higher ones ask ICU on each call, and
 * values beyond Unicode get neutral answers.
 */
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
// Five bits hold 0 to 31, enough for 18 alphabets stored as 1 to 18. A stored value above 31 would
// spill into kLetterBit.
constexpr std::uint8_t kScriptMask = 0x1f;  // script + 1, 0 for none

std::uint8_t ClassifyIcu(UChar32 c) {
  const std::uint32_t mask = U_GET_GC_MASK(c);
  // The shift by one turns kNoScript (-1) into 0, leaving the flag bits clear. Latin, 14, is
  // stored as 15, so the letter A becomes 0x2f.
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
  // Initialization of a function-local static runs once even when threads race to the first call;
  // afterwards the tables are only read. They take 192 KiB, hence the heap rather than the
  // lambda's stack frame.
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
  // Rejected before the cast to the signed UChar32; 0 reads back as no script and no category.
  if (c > 0x10FFFF) return 0;
  return ClassifyIcu(static_cast<UChar32>(c));
}

}  // namespace

// The header answers ASCII letters with its own literal for Latin, so reordering Alphabet must
// stop the build here.
static_assert(kLatinScript == static_cast<int>(Alphabet::Latin));

namespace table {

// Undoes the shift made in ClassifyIcu: 0x2f masked is 15, giving 14, and a stored 0 gives
// kNoScript.
int ScriptOf(char32_t c) { return static_cast<int>(Classify(c) & kScriptMask) - 1; }
bool IsLetter(char32_t c) { return (Classify(c) & kLetterBit) != 0; }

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

}  // namespace table

// Unlike IsLetter, this has no inline ASCII answer, so even digits go through the table.
bool IsNumber(char32_t c) { return (Classify(c) & kNumberBit) != 0; }
bool IsPunctuation(char32_t c) { return (Classify(c) & kPunctBit) != 0; }

}  // namespace lexota::chars
