#include "korvi/analysis/tokenizer/word_break.h"

#include <array>
#include <cstdint>
#include <memory>

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include "base/utf8.h"

namespace korvi::analysis {

namespace {

// Word_Break values, packed into the low five bits of a property byte.
enum WB : std::uint8_t {
  kOther,
  kCR,
  kLF,
  kNewline,
  kExtend,
  kZWJ,
  kRegionalIndicator,
  kFormat,
  kKatakana,
  kHebrewLetter,
  kALetter,
  kSingleQuote,
  kDoubleQuote,
  kMidNumLet,
  kMidLetter,
  kMidNum,
  kNumeric,
  kExtendNumLet,
  kWSegSpace,
  kNone = 31,  // no character (end of text)
};

constexpr std::uint8_t kWBMask = 0x1F;
constexpr std::uint8_t kExtPict = 0x20;  // Extended_Pictographic
constexpr std::uint8_t kIdeo = 0x40;     // a Han ideograph or hiragana of class Other

std::uint8_t ComputeProps(UChar32 c) {
  std::uint8_t wb = kOther;
  switch (u_getIntPropertyValue(c, UCHAR_WORD_BREAK)) {
    case U_WB_CR: wb = kCR; break;
    case U_WB_LF: wb = kLF; break;
    case U_WB_NEWLINE: wb = kNewline; break;
    case U_WB_EXTEND: wb = kExtend; break;
    case U_WB_ZWJ: wb = kZWJ; break;
    case U_WB_REGIONAL_INDICATOR: wb = kRegionalIndicator; break;
    case U_WB_FORMAT: wb = kFormat; break;
    case U_WB_KATAKANA: wb = kKatakana; break;
    case U_WB_HEBREW_LETTER: wb = kHebrewLetter; break;
    case U_WB_ALETTER: wb = kALetter; break;
    case U_WB_SINGLE_QUOTE: wb = kSingleQuote; break;
    case U_WB_DOUBLE_QUOTE: wb = kDoubleQuote; break;
    case U_WB_MIDNUMLET: wb = kMidNumLet; break;
    case U_WB_MIDLETTER: wb = kMidLetter; break;
    case U_WB_MIDNUM: wb = kMidNum; break;
    case U_WB_NUMERIC: wb = kNumeric; break;
    case U_WB_EXTENDNUMLET: wb = kExtendNumLet; break;
    case U_WB_WSEGSPACE: wb = kWSegSpace; break;
    default: wb = kOther; break;
  }
  std::uint8_t props = wb;
  if (u_hasBinaryProperty(c, UCHAR_EXTENDED_PICTOGRAPHIC)) props |= kExtPict;
  if (wb == kOther) {
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(c, &status);
    if (u_hasBinaryProperty(c, UCHAR_IDEOGRAPHIC) || script == USCRIPT_HAN || script == USCRIPT_HIRAGANA) {
      props |= kIdeo;
    }
  }
  return props;
}

// The properties of the Basic Multilingual Plane, built once; characters
// beyond it are looked up as they come (they are rare in most text).
const std::array<std::uint8_t, 0x10000>& BmpTable() {
  static const auto* table = [] {
    auto* t = new std::array<std::uint8_t, 0x10000>();
    for (UChar32 c = 0; c < 0x10000; ++c) (*t)[static_cast<std::size_t>(c)] = ComputeProps(c);
    return t;
  }();
  return *table;
}

struct Tables {
  const std::array<std::uint8_t, 0x10000>* bmp;
  std::array<std::uint8_t, 256> ascii;
};

constexpr std::uint8_t kAsciiLetter = WordSegmenter::kAsciiLetter;
constexpr std::uint8_t kAsciiDigit = WordSegmenter::kAsciiDigit;
constexpr std::uint8_t kAsciiEndsWord = WordSegmenter::kAsciiEndsWord;
constexpr std::uint8_t kAsciiStandsAlone = WordSegmenter::kAsciiStandsAlone;
constexpr std::uint8_t kAsciiMidWord = WordSegmenter::kAsciiMidWord;
constexpr std::uint8_t kAsciiConnector = WordSegmenter::kAsciiConnector;

Tables MakeTables() {
  Tables t{&BmpTable(), {}};
  for (std::size_t b = 0; b < 0x80; ++b) {
    const std::uint8_t props = (*t.bmp)[b];
    const std::uint8_t wb = props & 0x1F;
    if (wb == kALetter) {
      t.ascii[b] = kAsciiLetter;
    } else if (wb == kNumeric) {
      t.ascii[b] = kAsciiDigit;
    } else if ((wb == kOther || wb == kWSegSpace || wb == kCR || wb == kLF || wb == kNewline) &&
               (props & kExtPict) == 0) {
      t.ascii[b] = kAsciiEndsWord;
      if (wb == kOther) t.ascii[b] |= kAsciiStandsAlone;
    } else if (wb == kExtendNumLet) {
      t.ascii[b] = kAsciiConnector;
    } else if (wb == kDoubleQuote && (props & kExtPict) == 0) {
      // Joins only Hebrew letters, none of which is ASCII.
      t.ascii[b] = kAsciiEndsWord | kAsciiStandsAlone;
    } else if ((wb == kMidLetter || wb == kMidNumLet || wb == kMidNum || wb == kSingleQuote) &&
               (props & kExtPict) == 0) {
      t.ascii[b] = kAsciiMidWord | kAsciiStandsAlone;
    }
  }
  return t;
}

const Tables& GetTables() {
  static const Tables tables = MakeTables();
  return tables;
}

struct Char {
  std::uint8_t props;
  std::uint8_t len;
};

// Decodes the character at `i` (i < text.size()) and returns its properties
// and byte length; an invalid byte is a one-byte character of class Other.
inline Char CharAt(const std::array<std::uint8_t, 0x10000>& bmp, std::string_view text, std::size_t i) {
  const auto b0 = static_cast<std::uint8_t>(text[i]);
  if (b0 < 0x80) return {bmp[b0], 1};
  char32_t c;
  const std::size_t len = vesko::DecodeUTF8(text, i, &c);
  if (len == 0) return {kOther, 1};
  if (c < 0x10000) return {bmp[c], static_cast<std::uint8_t>(len)};
  return {ComputeProps(static_cast<UChar32>(c)), 4};
}

inline bool IsAH(std::uint8_t wb) { return wb == kALetter || wb == kHebrewLetter; }
inline bool IsMidLetterQ(std::uint8_t wb) { return wb == kMidLetter || wb == kMidNumLet || wb == kSingleQuote; }
inline bool IsMidNumQ(std::uint8_t wb) { return wb == kMidNum || wb == kMidNumLet || wb == kSingleQuote; }
inline bool IsIgnorable(std::uint8_t wb) { return wb == kExtend || wb == kFormat || wb == kZWJ; }
inline bool IsNewline(std::uint8_t wb) { return wb == kCR || wb == kLF || wb == kNewline; }

// The Word_Break value of the first character at or after `i` that is not
// Extend, Format or ZWJ; kNone at the end.
inline std::uint8_t PeekSkipping(const std::array<std::uint8_t, 0x10000>& bmp, std::string_view text,
                                 std::size_t i) {
  while (i < text.size()) {
    const Char c = CharAt(bmp, text, i);
    const std::uint8_t wb = c.props & kWBMask;
    if (!IsIgnorable(wb)) return wb;
    i += c.len;
  }
  return kNone;
}

}  // namespace

const std::uint8_t* WordSegmenter::AsciiClasses() { return GetTables().ascii.data(); }

bool WordSegmenter::NextByRules() {
  const std::size_t n = text_.size();
  if (end_ >= n) return false;
  const auto& bmp = *GetTables().bmp;
  start_ = end_;
  std::size_t i = start_;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text_.data());
  const std::uint8_t* const ascii = ascii_;

  const Char first = CharAt(bmp, text_, i);
  i += first.len;
  std::uint8_t raw = first.props & kWBMask;  // the character just before i
  std::uint8_t left = raw;                    // the last one that is not Extend/Format/ZWJ
  std::uint8_t prev2 = kNone;                 // the one before `left` in this segment
  int ri = left == kRegionalIndicator ? 1 : 0;
  bool has_letter = IsAH(left), has_numeric = left == kNumeric, has_kana = left == kKatakana;
  bool has_enl = left == kExtendNumLet;

  // ASCII fast path: a run of ASCII letters and digits after a letter or
  // digit joins without further rules.
  while (i < n) {
    if (left == kALetter || left == kNumeric) {
      // WB5/WB8/WB9/WB10 join any letters and digits, so a whole ASCII run
      // is taken in one tight loop; only its last two characters matter to
      // the rules that follow.
      std::size_t j = i;
      std::uint8_t seen = 0;
      std::uint8_t k;
      while (j < n && ((k = ascii[s[j]]) & (kAsciiLetter | kAsciiDigit)) != 0) {
        seen |= k;
        ++j;
      }
      if (j > i) {
        has_letter |= (seen & kAsciiLetter) != 0;
        has_numeric |= (seen & kAsciiDigit) != 0;
        auto wb_of = [&](std::size_t at) -> std::uint8_t {
          return ascii[s[at]] == kAsciiLetter ? kALetter : kNumeric;
        };
        prev2 = j - i >= 2 ? wb_of(j - 2) : left;
        left = raw = wb_of(j - 1);
        i = j;
        if (i >= n) break;
      }
      // After a letter or digit (whatever Extend/Format/ZWJ trail it), no
      // rule joins such a character: WB3a/WB3b break at line ends, and the
      // others need a letter, digit, katakana, connector or mid-word
      // punctuation on the right.
      if (ascii[s[i]] & kAsciiEndsWord) break;
    }
    const Char c = CharAt(bmp, text_, i);
    const std::uint8_t wb = c.props & kWBMask;
    bool join = false;
    if (raw == kCR && wb == kLF) {
      join = true;  // WB3
    } else if (IsNewline(raw) || IsNewline(wb)) {
      join = false;  // WB3a, WB3b
    } else if (raw == kZWJ && (c.props & kExtPict)) {
      join = true;  // WB3c
    } else if (raw == kWSegSpace && wb == kWSegSpace) {
      join = true;  // WB3d
    } else if (IsIgnorable(wb)) {
      // WB4: attaches to what precedes it, which stays `left`.
      i += c.len;
      raw = wb;
      continue;
    } else if (IsAH(left) && IsAH(wb)) {
      join = true;  // WB5
    } else if (IsAH(left) && IsMidLetterQ(wb) && IsAH(PeekSkipping(bmp, text_, i + c.len))) {
      join = true;  // WB6
    } else if (IsAH(prev2) && IsMidLetterQ(left) && IsAH(wb)) {
      join = true;  // WB7
    } else if (left == kHebrewLetter && wb == kSingleQuote) {
      join = true;  // WB7a
    } else if (left == kHebrewLetter && wb == kDoubleQuote &&
               PeekSkipping(bmp, text_, i + c.len) == kHebrewLetter) {
      join = true;  // WB7b
    } else if (prev2 == kHebrewLetter && left == kDoubleQuote && wb == kHebrewLetter) {
      join = true;  // WB7c
    } else if ((left == kNumeric || IsAH(left)) && (wb == kNumeric || IsAH(wb))) {
      join = true;  // WB8, WB9, WB10
    } else if (prev2 == kNumeric && IsMidNumQ(left) && wb == kNumeric) {
      join = true;  // WB11
    } else if (left == kNumeric && IsMidNumQ(wb) && PeekSkipping(bmp, text_, i + c.len) == kNumeric) {
      join = true;  // WB12
    } else if (left == kKatakana && wb == kKatakana) {
      join = true;  // WB13
    } else if ((IsAH(left) || left == kNumeric || left == kKatakana || left == kExtendNumLet) &&
               wb == kExtendNumLet) {
      join = true;  // WB13a
    } else if (left == kExtendNumLet && (IsAH(wb) || wb == kNumeric || wb == kKatakana)) {
      join = true;  // WB13b
    } else if (left == kRegionalIndicator && wb == kRegionalIndicator && (ri & 1)) {
      join = true;  // WB15, WB16
    }
    if (!join) break;
    i += c.len;
    raw = wb;
    prev2 = left;
    left = wb;
    if (wb == kRegionalIndicator) ++ri;
    has_letter |= IsAH(wb);
    has_numeric |= wb == kNumeric;
    has_kana |= wb == kKatakana;
    has_enl |= wb == kExtendNumLet;
  }
  end_ = i;

  if (has_letter) {
    class_ = SegmentClass::Letter;
  } else if (has_kana) {
    class_ = SegmentClass::Kana;
  } else if (has_numeric) {
    class_ = SegmentClass::Number;
  } else if (has_enl) {
    class_ = SegmentClass::Letter;
  } else if (first.props & kIdeo) {
    class_ = SegmentClass::Ideographic;
  } else {
    class_ = SegmentClass::None;
  }
  return true;
}

}  // namespace korvi::analysis
