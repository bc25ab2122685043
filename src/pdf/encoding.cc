/*
 * Turns the raw bytes of PDF strings into UTF-8 text. Simple fonts go through tables of 256 code
 * points in which 0 stands for no character; these come from fixed encodings, from a Differences
 * array laid over a base table, or from the encoding written in a Type 1 font program. ToUnicode
 * maps are read by readCmap, which runs the map's operators on a stack, collects code-space ranges
 * and mappings, and calls finish to build the lookup index before any decoding. unicodeMapEncoder
 * then combines such a map with an optional base encoder for codes the map lacks.
 */
#include "pdf/encoding.h"

#include <algorithm>
#include <limits>

#include "base/utf8.h"
#include "pdf/failure.h"
#include "pdf/interpret.h"
#include "pdf/lex.h"
#include "pdf/text.h"

namespace pdf {

// Windows code page 1252; the five codes it leaves undefined hold U+FFFD.
const std::array<char32_t, 256> kWinAnsiEncoding = {
    0x0000, 0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007,
    0x0008, 0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x000E, 0x000F,
    0x0010, 0x0011, 0x0012, 0x0013, 0x0014, 0x0015, 0x0016, 0x0017,
    0x0018, 0x0019, 0x001A, 0x001B, 0x001C, 0x001D, 0x001E, 0x001F,
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x007F,
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
    0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178,
    0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7,
    0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,
    0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF,
    0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7,
    0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF,
    0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,
    0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7,
    0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,
};

// Mac OS Roman as Apple publishes it (euro sign at 0xDB, Apple logo at 0xF0).
const std::array<char32_t, 256> kMacRomanEncoding = {
    0x0000, 0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007,
    0x0008, 0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x000E, 0x000F,
    0x0010, 0x0011, 0x0012, 0x0013, 0x0014, 0x0015, 0x0016, 0x0017,
    0x0018, 0x0019, 0x001A, 0x001B, 0x001C, 0x001D, 0x001E, 0x001F,
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x007F,
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1,
    0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,
    0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,
    0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF,
    0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211,
    0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8,
    0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,
    0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA,
    0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,
    0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
};

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Map destinations are UTF-16 and may hold several characters, so one code can add more than one
// letter to out.
void appendDecoded(std::string& out, std::string_view utf16) { out += utf16Decode(utf16); }

}  // namespace

namespace {

using EncodingTable = std::array<char32_t, 256>;

// A table from glyph names by code; codes without a name hold 0.
EncodingTable tableFromNames(const std::initializer_list<std::pair<int, const char*>>& names) {
  EncodingTable t{};
  // A name that glyphCodePoint does not know gives 0, the same value as a code without an entry.
  for (const auto& [code, glyph] : names) t[static_cast<std::size_t>(code)] = glyphCodePoint(glyph);
  return t;
}

// Adobe's StandardEncoding. Printable ASCII stands for itself apart from the two quote codes; 0x7F
// to 0xA0 and the gaps in the upper half stay 0, so they decode to nothing.
EncodingTable makeStandard() {
  EncodingTable t{};
  for (int c = 0x20; c <= 0x7E; ++c) t[c] = static_cast<char32_t>(c);
  // These two must follow the loop, which has just filled both places with their ASCII characters.
  t[0x27] = 0x2019;  // quoteright
  t[0x60] = 0x2018;  // quoteleft
  EncodingTable hi = tableFromNames({
      {0xA1, "exclamdown"}, {0xA2, "cent"}, {0xA3, "sterling"}, {0xA4, "fraction"}, {0xA5, "yen"},
      {0xA6, "florin"}, {0xA7, "section"}, {0xA8, "currency"}, {0xA9, "quotesingle"}, {0xAA, "quotedblleft"},
      {0xAB, "guillemotleft"}, {0xAC, "guilsinglleft"}, {0xAD, "guilsinglright"}, {0xAE, "fi"}, {0xAF, "fl"},
      {0xB1, "endash"}, {0xB2, "dagger"}, {0xB3, "daggerdbl"}, {0xB4, "periodcentered"}, {0xB6, "paragraph"},
      {0xB7, "bullet"}, {0xB8, "quotesinglbase"}, {0xB9, "quotedblbase"}, {0xBA, "quotedblright"},
      {0xBB, "guillemotright"}, {0xBC, "ellipsis"}, {0xBD, "perthousand"}, {0xBF, "questiondown"},
      {0xC1, "grave"}, {0xC2, "acute"}, {0xC3, "circumflex"}, {0xC4, "tilde"}, {0xC5, "macron"},
      {0xC6, "breve"}, {0xC7, "dotaccent"}, {0xC8, "dieresis"}, {0xCA, "ring"}, {0xCB, "cedilla"},
      {0xCD, "hungarumlaut"}, {0xCE, "ogonek"}, {0xCF, "caron"}, {0xD0, "emdash"}, {0xE1, "AE"},
      {0xE3, "ordfeminine"}, {0xE8, "Lslash"}, {0xE9, "Oslash"}, {0xEA, "OE"}, {0xEB, "ordmasculine"},
      {0xF1, "ae"}, {0xF5, "dotlessi"}, {0xF8, "lslash"}, {0xF9, "oslash"}, {0xFA, "oe"}, {0xFB, "germandbls"},
  });
  // The upper half is copied whole, zeros included, as nothing was put there before.
  for (int c = 0xA0; c < 256; ++c) t[c] = hi[c];
  return t;
}

// Builds the table in layers, later ones replacing earlier ones: ASCII for digits and common
// punctuation, then the Greek letters, then the named symbols.
EncodingTable makeSymbol() {
  EncodingTable t{};
  for (int c = 0x20; c <= 0x7E; ++c) t[c] = static_cast<char32_t>(c);
  // Greek capitals and small letters in the order of the Latin keyboard.
  const char* upper[26] = {"Alpha", "Beta",    "Chi",    "Delta", "Epsilon", "Phi",    "Gamma",
                           "Eta",   "Iota",    "theta1", "Kappa", "Lambda",  "Mu",     "Nu",
                           "Omicron", "Pi",    "Theta",  "Rho",   "Sigma",   "Tau",    "Upsilon",
                           "sigma1", "Omega",  "Xi",     "Psi",   "Zeta"};
  const char* lower[26] = {"alpha", "beta", "chi",   "delta",   "epsilon", "phi",   "gamma", "eta",    "iota",
                           "phi1",  "kappa", "lambda", "mu",    "nu",      "omicron", "pi",  "theta",  "rho",
                           "sigma", "tau",  "upsilon", "omega1", "omega", "xi",      "psi",   "zeta"};
  // Index i counts from A and a, so i = 2 sets 0x43 to Chi and 0x63 to chi. A few slots hold
  // variant forms: J is theta1, V is sigma1, j is phi1 and v is omega1.
  for (int i = 0; i < 26; ++i) {
    t[0x41 + i] = glyphCodePoint(upper[i]);
    t[0x61 + i] = glyphCodePoint(lower[i]);
  }
  EncodingTable rest = tableFromNames({
      {0x22, "universal"}, {0x24, "existential"}, {0x27, "suchthat"}, {0x2A, "asteriskmath"}, {0x2D, "minus"},
      {0x40, "congruent"}, {0x5C, "therefore"}, {0x5E, "perpendicular"}, {0x7E, "similar"},
      {0xA1, "Upsilon1"}, {0xA2, "minute"}, {0xA3, "lessequal"}, {0xA4, "fraction"}, {0xA5, "infinity"},
      {0xA6, "florin"}, {0xA7, "club"}, {0xA8, "diamond"}, {0xA9, "heart"}, {0xAA, "spade"},
      {0xAB, "arrowboth"}, {0xAC, "arrowleft"}, {0xAD, "arrowup"}, {0xAE, "arrowright"}, {0xAF, "arrowdown"},
      {0xB0, "degree"}, {0xB1, "plusminus"}, {0xB2, "second"}, {0xB3, "greaterequal"}, {0xB4, "multiply"},
      {0xB5, "proportional"}, {0xB6, "partialdiff"}, {0xB7, "bullet"}, {0xB8, "divide"}, {0xB9, "notequal"},
      {0xBA, "equivalence"}, {0xBB, "approxequal"}, {0xBC, "ellipsis"}, {0xC0, "aleph"}, {0xC1, "Ifraktur"},
      {0xC2, "Rfraktur"}, {0xC3, "weierstrass"}, {0xC4, "circlemultiply"}, {0xC5, "circleplus"},
      {0xC6, "emptyset"}, {0xC7, "intersection"}, {0xC8, "union"}, {0xC9, "propersuperset"},
      {0xCA, "reflexsuperset"}, {0xCB, "notsubset"}, {0xCC, "propersubset"}, {0xCD, "reflexsubset"},
      {0xCE, "element"}, {0xCF, "notelement"}, {0xD0, "angle"}, {0xD1, "gradient"}, {0xD5, "product"},
      {0xD6, "radical"}, {0xD7, "dotmath"}, {0xD8, "logicalnot"}, {0xD9, "logicaland"}, {0xDA, "logicalor"},
      {0xDB, "arrowdblboth"}, {0xDC, "arrowdblleft"}, {0xDD, "arrowdblup"}, {0xDE, "arrowdblright"},
      {0xDF, "arrowdbldown"}, {0xE0, "lozenge"}, {0xE1, "angleleft"}, {0xE5, "summation"},
      {0xF1, "angleright"}, {0xF2, "integral"},
  });
  for (int c = 0; c < 256; ++c) {
    // Zeros are skipped here, since copying them would wipe the digits and Greek letters set
    // above. Code 0x22 has a name and changes from the ASCII quote to the universal quantifier;
    // 0x31 has none and remains the digit 1.
    if (rest[c] != 0) t[c] = rest[c];
  }
  return t;
}

// A variant of the Windows table for text output: undefined codes and control characters below
// 0x20, tab and line breaks among them, become 0 and so disappear instead of showing as U+FFFD.
EncodingTable makeWinAnsiText() {
  EncodingTable t = kWinAnsiEncoding;
  for (char32_t& c : t) {
    if (c == 0xFFFD || c < 0x20) c = 0;
  }
  return t;
}

}  // namespace

const std::array<char32_t, 256>& standardEncoding() {
  // The table is built on the first call and kept for the rest of the program, so the returned
  // reference stays valid. C++ guarantees that this happens once even if several threads arrive
  // together. The other table functions work the same way.
  static const EncodingTable t = makeStandard();
  return t;
}

const std::array<char32_t, 256>& symbolEncoding() {
  static const EncodingTable t = makeSymbol();
  return t;
}

const std::array<char32_t, 256>& winAnsiText() {
  static const EncodingTable t = makeWinAnsiText();
  return t;
}

std::string byteEncoder::Decode(std::string_view raw) const {
  std::string out;
  out.reserve(raw.size() * 2);
  for (char ch : raw) {
    // The cast matters where char is signed: byte 0xE9 would otherwise become a negative index.
    char32_t c = table_[static_cast<unsigned char>(ch)];
    if (c != 0) vesko::AppendUTF8(out, c);
  }
  return out;
}

namespace {

// Maps each byte to the code point of the same number, as Latin-1 does. It is the base for a
// Differences array that comes without another encoding.
const EncodingTable& identityTable() {
  static const EncodingTable t = [] {
    EncodingTable r{};
    for (int c = 0; c < 256; ++c) r[c] = static_cast<char32_t>(c);
    return r;
  }();
  return t;
}

}  // namespace

dictEncoder::dictEncoder(const Value& differences) : dictEncoder(differences, identityTable()) {}

// Lays a Differences array over a copy of base, leaving the shared table untouched. An integer
// sets the current code and each name after it takes the next one: [65 /B /C] makes byte 65 decode
// as B and byte 66 as C.
dictEncoder::dictEncoder(const Value& differences, const std::array<char32_t, 256>& base) : table_(base) {
  std::array<bool, 256> named{};
  std::int64_t c = -1;
  for (std::int64_t i = 0; i < differences.Len(); ++i) {
    Value e = differences.Index(i);
    if (e.Kind() == KindInteger) {
      c = e.Int64();
    } else if (e.Kind() == KindName) {
      // Codes outside 0 to 255 are passed over, which also guards the array index. The first name
      // that resolves for a code wins, and later ones for it are ignored.
      if (c >= 0 && c <= 255 && !named[static_cast<std::size_t>(c)]) {
        char32_t cp = glyphNameCodePoint(e.Name());
        // An unknown glyph name leaves the base entry in place, and named stays false so that a
        // later name can still claim the code.
        if (cp != 0) {
          named[static_cast<std::size_t>(c)] = true;
          table_[static_cast<std::size_t>(c)] = cp;
        }
      }
      // The code advances even when the name was unknown or out of range, or the names after it
      // would shift. The limit check prevents signed overflow when the array holds the largest
      // 64-bit integer.
      if (c < std::numeric_limits<std::int64_t>::max()) ++c;
    }
  }
  // Records which bytes produce no output, so Decode does not write U+0000 for them. With the
  // identity base this applies to byte 0 unless the array names it.
  for (std::size_t k = 0; k < 256; ++k) none_[k] = table_[k] == 0 && !named[k];
}

std::string dictEncoder::Decode(std::string_view raw) const {
  std::string out;
  out.reserve(raw.size() * 2);
  for (char ch : raw) {
    auto b = static_cast<unsigned char>(ch);
    if (!none_[b]) vesko::AppendUTF8(out, table_[b]);
  }
  return out;
}

// Tries the glyph list first, then ligature names, then the hexadecimal forms, and last the part
// before a dot. Returns 0 when nothing fits, which callers treat as "no character".
char32_t glyphNameCodePoint(std::string_view name) {
  if (char32_t c = glyphCodePoint(name); c != 0) return c;
  // Ligatures named by their parts ("f_f_i"), as font tools name them: the
  // presentation form of the letters they join.
  static constexpr std::pair<std::string_view, char32_t> kLigatures[] = {
      {"f_f", 0xFB00}, {"f_f_i", 0xFB03}, {"f_f_l", 0xFB04}, {"f_i", 0xFB01},
      {"f_l", 0xFB02}, {"longs_t", 0xFB05}, {"s_t", 0xFB06},
  };
  for (const auto& [lig, c] : kLigatures) {
    if (name == lig) return c;
  }
  // Returns 0 on any character that is not a hex digit; valid then rejects 0, so a malformed name
  // falls through to the next rule. At most six digits are passed in, so the value cannot overflow
  // 32 bits.
  auto hex = [](std::string_view h) -> char32_t {
    char32_t v = 0;
    for (char ch : h) {
      int d = unhex(static_cast<unsigned char>(ch));
      if (d < 0) return 0;
      v = v * 16 + static_cast<char32_t>(d);
    }
    return v;
  };
  // Surrogates and values above 0x10FFFF are refused because they are not characters that UTF-8
  // can encode.
  auto valid = [](char32_t c) { return c > 0 && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); };
  // This form takes exactly four digits: "uni0041" gives 0x41.
  if (name.size() == 7 && name.starts_with("uni")) {
    if (char32_t c = hex(name.substr(3)); valid(c)) return c;
  }
  // Four to six digits follow the "u": "u1F600" gives 0x1F600. A seven-character "uni" name that
  // failed above fails here too, because "n" is not a hex digit.
  if (name.size() >= 5 && name.size() <= 7 && name.starts_with("u")) {
    if (char32_t c = hex(name.substr(1)); valid(c)) return c;
  }
  // A variant such as "a.sc" or "one.oldstyle" stands for its base glyph.
  std::size_t dot = name.find('.');
  // Requiring dot > 0 keeps ".notdef" from being looked up as an empty name. The part before the
  // first dot has no dot itself, so the recursion goes one level deep: "f_f_i.alt" becomes "f_f_i"
  // and then 0xFB03.
  if (dot != std::string_view::npos && dot > 0) return glyphNameCodePoint(name.substr(0, dot));
  return 0;
}

// Scans the font program as text instead of running it. An empty result means that there is no
// usable table here: no /Encoding, a reference to StandardEncoding, or no entry whose glyph name
// resolves.
std::optional<std::array<char32_t, 256>> type1ProgramEncoding(std::string_view program) {
  std::size_t eexec = program.find("eexec");
  // What follows eexec is the encrypted part of a Type 1 font, where a chance match would be
  // meaningless.
  if (eexec != std::string_view::npos) program = program.substr(0, eexec);
  std::size_t at = program.find("/Encoding");
  if (at == std::string_view::npos) return std::nullopt;
  // The 9 is the length of "/Encoding".
  std::string_view rest = program.substr(at + 9);
  std::size_t k = rest.find_first_not_of(" \t\r\n");
  if (k == std::string_view::npos || rest.substr(k).starts_with("StandardEncoding")) return std::nullopt;
  // "dup <code> /<glyph> put" entries, up to the end of the definition.
  EncodingTable t{};
  bool any = false;
  // If no " def" is found, end stays npos and the substr below takes everything that is left.
  std::size_t end = rest.find(" def");
  if (end != std::string_view::npos) {
    std::size_t readonly = rest.find("readonly def");
    end = readonly != std::string_view::npos ? readonly : end;
  }
  std::string_view body = rest.substr(0, end);
  for (std::size_t pos = body.find("dup "); pos != std::string_view::npos; pos = body.find("dup ", pos + 4)) {
    std::size_t p = pos + 4;
    int code = 0, digits = 0;
    // Reading at most four digits keeps code at 9999 or less, so it cannot overflow. If a fifth
    // digit follows, the check for "/" drops the entry.
    while (p < body.size() && body[p] >= '0' && body[p] <= '9' && digits < 4) {
      code = code * 10 + (body[p] - '0');
      ++p;
      ++digits;
    }
    // The upper bound protects the table index below; a "dup " without a number after it is some
    // other use of the operator.
    if (digits == 0 || code > 255) continue;
    while (p < body.size() && (body[p] == ' ' || body[p] == '\t')) ++p;
    if (p >= body.size() || body[p] != '/') continue;
    // Steps over the slash, so that p to q is the bare glyph name, ending at white space or a
    // delimiter.
    std::size_t q = ++p;
    while (q < body.size() && !isSpace(static_cast<unsigned char>(body[q])) && !isDelim(static_cast<unsigned char>(body[q]))) ++q;
    char32_t cp = glyphNameCodePoint(body.substr(p, q - p));
    if (cp != 0) {
      // A code that occurs twice takes its last resolvable name, unlike in dictEncoder, where the
      // first one wins.
      t[static_cast<std::size_t>(code)] = cp;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return t;
}

// Finds how many bytes the next code takes by trying lengths 1 to 4, shortest first, where
// space[len - 1] holds the ranges for that length. With ranges 00 to 80 and 8140 to 9FFC, the
// bytes 81 40 fail at length 1 and match at length 2. Returns 0 when no range matches, also for
// empty input.
std::size_t cmap::codeLength(std::string_view raw) const {
  for (std::size_t len = 1; len <= 4 && len <= raw.size(); ++len) {
    std::string_view code = raw.substr(0, len);
    for (const byteRange& r : space[len - 1]) {
      if (!(code < std::string_view(r.low)) && !(std::string_view(r.high) < code)) return len;
    }
  }
  return 0;
}

// Appends the text for one code and returns true, or returns false without touching out when the
// map has no entry. Single mappings take precedence over ranges. The code must not be empty,
// because its last byte is read.
bool cmap::decodeCode(std::string_view code, std::string& out) const {
  if (auto it = charIndex_.find(std::string(code)); it != charIndex_.end()) {
    appendDecoded(out, bfchars[it->second].repl);
    return true;
  }
  for (const bfrange& br : bfranges) {
    // Comparing the sizes first keeps a one-byte code out of a two-byte range, and means that lo
    // is not empty when its last byte is read below.
    if (br.lo.size() != code.size() || code < std::string_view(br.lo) || std::string_view(br.hi) < code) continue;
    // The offset into the range, taken from the last byte. For lo 0010 and code 0013 it is 3, so a
    // destination of 0041 becomes 0044, the letter D.
    auto delta = static_cast<unsigned char>(code.back() - br.lo.back());
    if (br.dst.Kind() == KindString) {
      std::string dst = br.dst.RawString();
      // At the start of the range the destination is used unchanged, so an empty one is accepted
      // there and adds nothing; further on there is no last byte to raise.
      if (code != br.lo) {
        if (dst.empty()) Raise("malformed PDF: empty bfrange destination");
        dst.back() = static_cast<char>(static_cast<unsigned char>(dst.back()) + delta);
      }
      appendDecoded(out, dst);
    } else if (br.dst.Kind() == KindArray) {
      // An array destination lists one string per code, indexed by the offset. An element that is
      // not a string gives U+FFFD, and the code still counts as mapped, so callers do not fall
      // back.
      Value e = br.dst.Index(delta);
      if (e.Kind() == KindString) {
        appendDecoded(out, e.RawString());
      } else {
        vesko::AppendUTF8(out, kReplacement);
      }
    } else {
      vesko::AppendUTF8(out, kReplacement);
    }
    return true;
  }
  return false;
}

std::string cmap::Decode(std::string_view raw) const {
  std::string out;
  out.reserve(raw.size() * 2);
  std::size_t pos = 0;
  while (pos < raw.size()) {
    std::size_t len = codeLength(raw.substr(pos));
    // A byte that starts no known code costs one replacement character, and decoding resumes at
    // the next byte. This step also keeps the loop moving, as a length of 0 would not.
    if (len == 0) {
      vesko::AppendUTF8(out, kReplacement);
      ++pos;
      continue;
    }
    // A code inside the code space but without a mapping gives a single U+FFFD for its full
    // length.
    if (!decodeCode(raw.substr(pos, len), out)) vesko::AppendUTF8(out, kReplacement);
    pos += len;
  }
  return out;
}

std::string unicodeMapEncoder::Decode(std::string_view raw) const {
  std::string out;
  out.reserve(raw.size() * 2);
  if (base_) {
    // A simple font's codes are single bytes, whatever code space its map
    // declares; a map written for two-byte codes is read with a zero high
    // byte.
    for (std::size_t pos = 0; pos < raw.size(); ++pos) {
      // The order sets the priority: the one-byte mapping, then the same byte with a zero in
      // front, then the base encoder. For byte 0x41 the map is asked for 41 and then for 0041.
      std::string_view code = raw.substr(pos, 1);
      if (m_.decodeCode(code, out)) continue;
      const char wide[2] = {'\0', raw[pos]};
      // The length is given explicitly because the first byte is zero and would otherwise end the
      // string.
      if (m_.decodeCode(std::string_view(wide, 2), out)) continue;
      out += base_->Decode(code);
    }
    return out;
  }
  std::size_t pos = 0;
  while (pos < raw.size()) {
    std::size_t len = m_.codeLength(raw.substr(pos));
    // Where no range matches, two bytes are taken as one code, or one if only one is left, so that
    // the loop advances and stays within raw. Unlike cmap::Decode, codes without a mapping add
    // nothing to the output here.
    if (len == 0) len = std::min<std::size_t>(2, raw.size() - pos);
    (void)m_.decodeCode(raw.substr(pos, len), out);
    pos += len;
  }
  return out;
}

std::string utf16Encoder::Decode(std::string_view raw) const {
  // A lone last byte cannot form a UTF-16 unit and is dropped.
  if (raw.size() % 2 != 0) raw.remove_suffix(1);
  return utf16Decode(raw);
}

// Builds the index that decodeCode searches; entries added to bfchars afterwards are not found
// until this runs again. It stores positions, not pointers, so it stays correct when the cmap is
// moved. For a repeated code emplace keeps the earliest element of bfchars.
void cmap::finish() {
  charIndex_.clear();
  for (std::size_t i = 0; i < bfchars.size(); ++i) charIndex_.emplace(bfchars[i].orig, i);
}

// Runs the map as a small stack program and collects its ranges. There are two ways to fail: a bad
// code-space section clears ok and yields no map, while Raise leaves the function for other
// malformed input. Operands are popped in reverse of the order written, so hi comes before lo and
// the destination before its code.
std::optional<cmap> readCmap(const Value& toUnicode) {
  cmap m;
  // The entry count taken by the latest begin operator; -1 means that none is waiting.
  std::int64_t n = -1;
  bool ok = true;
  Interpret(toUnicode, [&](Stack& stk, std::string_view op) {
    // Returning from the callback ends just one operator, so after a failure the remaining ones
    // are skipped here.
    if (!ok) return;
    if (op == "findresource") {
      // Resources are not looked up. An empty dictionary takes the place of the result, so that
      // the operators that follow find the number of operands they expect.
      stk.Pop();
      stk.Pop();
      stk.Push(Value(nullptr, objptr{}, Object(dict{})));
    } else if (op == "begincmap") {
      stk.Push(Value(nullptr, objptr{}, Object(dict{})));
    } else if (op == "endcmap") {
      stk.Pop();
    } else if (op == "begincodespacerange" || op == "beginbfchar" || op == "beginbfrange") {
      n = stk.Pop().Int64();
    } else if (op == "endcodespacerange") {
      if (n < 0) {
        ok = false;
        return;
      }
      for (std::int64_t i = 0; i < n; ++i) {
        std::string hi = stk.Pop().RawString();
        std::string lo = stk.Pop().RawString();
        // Both bounds need the same non-zero length. This also ends the loop early when the count
        // is larger than the number of strings on the stack.
        if (lo.empty() || lo.size() != hi.size()) {
          ok = false;
          return;
        }
        // Must come before the next line, since space has slots for lengths 1 to 4. There the
        // subscript is evaluated before lo is moved from, an order C++17 guarantees.
        if (lo.size() > 4) Raise("malformed PDF: code-space bound longer than four bytes");
        m.space[lo.size() - 1].push_back(byteRange{std::move(lo), std::move(hi)});
      }
      n = -1;
    } else if (op == "endbfchar") {
      if (n < 0) Raise("missing beginbfchar");
      // Entries popped from an empty stack would have empty codes, which
      // never match; stopping there keeps a huge count from running on.
      for (std::int64_t i = 0; i < n && stk.Len() > 0; ++i) {
        std::string repl = stk.Pop().RawString();
        std::string orig = stk.Pop().RawString();
        // Popping stores a block's entries last to first, so if a block maps the same code twice,
        // the entry written last is the one finish keeps.
        m.bfchars.push_back(cmap::bfchar{std::move(orig), std::move(repl)});
      }
    } else if (op == "endbfrange") {
      if (n < 0) Raise("missing beginbfrange");
      for (std::int64_t i = 0; i < n && stk.Len() > 0; ++i) {
        // The destination is kept as a Value, because it may be a string or an array; decodeCode
        // tells them apart when the range is used.
        Value dst = stk.Pop();
        std::string hi = stk.Pop().RawString();
        std::string lo = stk.Pop().RawString();
        m.bfranges.push_back(cmap::bfrange{std::move(lo), std::move(hi), std::move(dst)});
      }
    } else if (op == "defineresource") {
      // Takes the category, the instance and the key off the stack and puts the instance back,
      // which is what the operator leaves in PostScript.
      stk.Pop();
      Value v = stk.Pop();
      stk.Pop();
      stk.Push(std::move(v));
    }
  });
  if (!ok) return std::nullopt;
  m.finish();
  return m;
}

}  // namespace pdf
