/*
 * Replaces sequences of two or three Indic characters with one composed character, driven by a
 * single table shared by nine scripts. The table holds offsets from the start of a script's block,
 * so one row can serve several scripts. GetTables() derives from it, for each script, the set of
 * offsets that can begin a sequence, and NormalizeIndic() uses that set to pass over other
 * characters before it searches the rows. The filter decodes each term, normalises it and encodes
 * it again. Registration builds the tables and shares one filter object.
 */
#include "korvi/analysis/lang/in/indic.h"

#include <unicode/uscript.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>

#include "korvi/registry/registry.h"

namespace korvi::analysis::in {

namespace {

struct ScriptData {
  std::uint32_t flag;
  std::uint32_t base;
  // Bit n is set when some row for this script starts with offset n. Every `first` in the table
  // must be below 125, or set() throws while the tables are built.
  std::bitset<125> decomp_mask;
};

enum : std::uint32_t {
  kDeva = 0x001, kBeng = 0x002, kGuru = 0x004, kGujr = 0x008, kOrya = 0x010,
  kTaml = 0x020, kTelu = 0x040, kKnda = 0x080, kMlym = 0x100,
};

constexpr int kNone = -1;
// Stands for U+200D in the third column. It lies beyond the 128 positions of a block, so it cannot
// be mistaken for the offset of a letter there.
constexpr int kZwj = 0xFF;

// One row: the characters at `base` plus `first`, `second` and, unless it is kNone, `third` become
// `base` plus `result` in the scripts whose bits are set. A row of three must stand before the row
// of two it begins with: if 05 3E came before 05 3E 45, the longer one would never match.
struct Composition {
  int first, second, third, result;
  std::uint32_t scripts;
};

// In order: the first matching row wins.
constexpr std::array<Composition, 72> kCompositions = {{
    {0x05, 0x3E, 0x45, 0x11, kDeva | kGujr},
    {0x05, 0x3E, 0x46, 0x12, kDeva},
    {0x05, 0x3E, 0x47, 0x13, kDeva | kGujr},
    {0x05, 0x3E, 0x48, 0x14, kDeva | kGujr},
    {0x05, 0x3E, kNone, 0x06, kDeva | kBeng | kGuru | kGujr | kOrya},
    {0x05, 0x45, kNone, 0x72, kDeva},
    {0x05, 0x45, kNone, 0x0D, kGujr},
    {0x05, 0x46, kNone, 0x04, kDeva},
    {0x05, 0x47, kNone, 0x0F, kGujr},
    {0x05, 0x48, kNone, 0x10, kGuru | kGujr},
    {0x05, 0x49, kNone, 0x11, kDeva | kGujr},
    {0x05, 0x4A, kNone, 0x12, kDeva},
    {0x05, 0x4B, kNone, 0x13, kDeva | kGujr},
    {0x05, 0x4C, kNone, 0x14, kDeva | kGuru | kGujr},
    {0x06, 0x45, kNone, 0x11, kDeva | kGujr},
    {0x06, 0x46, kNone, 0x12, kDeva},
    {0x06, 0x47, kNone, 0x13, kDeva | kGujr},
    {0x06, 0x48, kNone, 0x14, kDeva | kGujr},
    {0x07, 0x57, kNone, 0x08, kMlym},
    {0x09, 0x41, kNone, 0x0A, kDeva},
    {0x09, 0x57, kNone, 0x0A, kTaml | kMlym},
    {0x0E, 0x46, kNone, 0x10, kMlym},
    {0x0F, 0x45, kNone, 0x0D, kDeva},
    {0x0F, 0x46, kNone, 0x0E, kDeva},
    {0x0F, 0x47, kNone, 0x10, kDeva},
    {0x0F, 0x57, kNone, 0x10, kOrya},
    {0x12, 0x3E, kNone, 0x13, kMlym},
    {0x12, 0x4C, kNone, 0x14, kTelu | kKnda},
    {0x12, 0x55, kNone, 0x13, kTelu},
    {0x12, 0x57, kNone, 0x14, kTaml | kMlym},
    {0x13, 0x57, kNone, 0x14, kOrya},
    {0x15, 0x3C, kNone, 0x58, kDeva},
    {0x16, 0x3C, kNone, 0x59, kDeva | kGuru},
    {0x17, 0x3C, kNone, 0x5A, kDeva | kGuru},
    {0x1C, 0x3C, kNone, 0x5B, kDeva | kGuru},
    {0x21, 0x3C, kNone, 0x5C, kDeva | kBeng | kOrya},
    {0x22, 0x3C, kNone, 0x5D, kDeva | kBeng | kOrya},
    {0x23, 0x4D, kZwj, 0x7A, kMlym},
    {0x24, 0x4D, kZwj, 0x4E, kBeng},
    {0x28, 0x3C, kNone, 0x29, kDeva},
    {0x28, 0x4D, kZwj, 0x7B, kMlym},
    {0x2B, 0x3C, kNone, 0x5E, kDeva | kGuru},
    {0x2F, 0x3C, kNone, 0x5F, kDeva | kBeng},
    {0x2C, 0x41, 0x41, 0x0B, kTelu},
    {0x30, 0x3C, kNone, 0x31, kDeva},
    {0x30, 0x4D, kZwj, 0x7C, kMlym},
    {0x32, 0x4D, kZwj, 0x7D, kMlym},
    {0x33, 0x3C, kNone, 0x34, kDeva},
    {0x33, 0x4D, kZwj, 0x7E, kMlym},
    {0x35, 0x41, kNone, 0x2E, kTelu},
    {0x3E, 0x45, kNone, 0x49, kDeva | kGujr},
    {0x3E, 0x46, kNone, 0x4A, kDeva},
    {0x3E, 0x47, kNone, 0x4B, kDeva | kGujr},
    {0x3E, 0x48, kNone, 0x4C, kDeva | kGujr},
    {0x3F, 0x55, kNone, 0x40, kKnda},
    {0x41, 0x41, kNone, 0x42, kGuru},
    {0x46, 0x3E, kNone, 0x4A, kTaml | kMlym},
    {0x46, 0x42, 0x55, 0x4B, kKnda},
    {0x46, 0x42, kNone, 0x4A, kKnda},
    {0x46, 0x46, kNone, 0x48, kMlym},
    {0x46, 0x55, kNone, 0x47, kTelu | kKnda},
    {0x46, 0x56, kNone, 0x48, kTelu | kKnda},
    {0x46, 0x57, kNone, 0x4C, kTaml | kMlym},
    {0x47, 0x3E, kNone, 0x4B, kBeng | kOrya | kTaml | kMlym},
    {0x47, 0x57, kNone, 0x4C, kBeng | kOrya},
    {0x4A, 0x55, kNone, 0x4B, kKnda},
    {0x72, 0x3F, kNone, 0x07, kGuru},
    {0x72, 0x40, kNone, 0x08, kGuru},
    {0x72, 0x47, kNone, 0x0F, kGuru},
    {0x73, 0x41, kNone, 0x09, kGuru},
    {0x73, 0x42, kNone, 0x0A, kGuru},
    {0x73, 0x4B, kNone, 0x13, kGuru},
}};

// Stands in the order of the numbers ScriptOf() returns, which serve as the index.
struct Tables {
  std::array<ScriptData, 9> scripts;
};

// Built once, read-only afterwards.
const Tables& GetTables() {
  static const Tables tables = [] {
    Tables t{{{{kDeva, 0x0900, {}}, {kBeng, 0x0980, {}}, {kGuru, 0x0A00, {}}, {kGujr, 0x0A80, {}},
               {kOrya, 0x0B00, {}}, {kTaml, 0x0B80, {}}, {kTelu, 0x0C00, {}}, {kKnda, 0x0C80, {}},
               {kMlym, 0x0D00, {}}}}};
    for (ScriptData& s : t.scripts) {
      for (const Composition& c : kCompositions) {
        if (c.scripts & s.flag) s.decomp_mask.set(static_cast<std::size_t>(c.first));
      }
    }
    return t;
  }();
  return tables;
}

// The index of the character's script among the nine, or -1.
int ScriptOf(char32_t c) {
  if (c < 0x0900) return -1;  // a quick exit for the common Latin text
  UErrorCode status = U_ZERO_ERROR;
  // Goes by the character's script property and not by its block, so signs shared between scripts,
  // such as the danda U+0964, give -1.
  switch (uscript_getScript(static_cast<UChar32>(c), &status)) {
    case USCRIPT_DEVANAGARI: return 0;
    case USCRIPT_BENGALI: return 1;
    case USCRIPT_GURMUKHI: return 2;
    case USCRIPT_GUJARATI: return 3;
    case USCRIPT_ORIYA: return 4;
    case USCRIPT_TAMIL: return 5;
    case USCRIPT_TELUGU: return 6;
    case USCRIPT_KANNADA: return 7;
    case USCRIPT_MALAYALAM: return 8;
    default: return -1;
  }
}

}  // namespace

// Works in place in one pass from left to right. A composed character is not tried again as the
// start of another sequence, so longer sequences need rows of their own: without the row 46 42 55,
// Kannada U+0CC6 U+0CC2 U+0CD5 would stop at U+0CCA U+0CD5 and not reach U+0CCB.
void NormalizeIndic(Runes& s) {
  const Tables& tables = GetTables();
  for (std::size_t i = 0; i < s.size(); ++i) {
    const int script = ScriptOf(s[i]);
    if (script < 0) continue;
    const ScriptData& sd = tables.scripts[static_cast<std::size_t>(script)];
    // Characters of the script outside its block give offsets that are
    // negative (wrapped) or too large, and are never marked.
    const std::uint32_t off = static_cast<std::uint32_t>(s[i]) - sd.base;
    if (off >= sd.decomp_mask.size() || !sd.decomp_mask.test(off)) continue;
    if (i + 1 >= s.size() || ScriptOf(s[i + 1]) != script) continue;
    const int off1 = static_cast<int>(s[i + 1]) - static_cast<int>(sd.base);
    int off2 = kNone;
    if (i + 2 < s.size()) {
      // Tested before the script, since U+200D belongs to none of the nine. When nothing usable
      // follows, `off2` stays kNone and only rows of two can match.
      if (s[i + 2] == 0x200D) {
        off2 = kZwj;
      } else if (ScriptOf(s[i + 2]) == script) {
        off2 = static_cast<int>(s[i + 2]) - static_cast<int>(sd.base);
      }
    }
    for (const Composition& c : kCompositions) {
      if (c.first != static_cast<int>(off) || !(c.scripts & sd.flag) || c.second != off1) continue;
      // A row of two ignores what follows it. A row of three needs its third character: U+0D23
      // U+0D4D without U+200D stays as it is.
      if (c.third != kNone && c.third != off2) continue;
      s[i] = sd.base + static_cast<char32_t>(c.result);
      // The joiner goes too when it was part of the match. The next character to look at now
      // stands at i + 1, where the loop goes on.
      s.erase(i + 1, c.third != kNone ? 2 : 1);
      // `off` still describes the replaced character, so no further row may be tried.
      break;
    }
  }
}

TokenStream IndicNormalizeFilter::Filter(TokenStream input) const {
  Runes w;
  for (Token& t : input) {
    // The term is rebuilt even when nothing was composed, so a byte that is not valid UTF-8, such
    // as 0xFF, comes out as U+FFFD.
    w = DecodeRunes(t.Term);
    NormalizeIndic(w);
    t.Term = BuildTermFromRunes(w);
  }
  return input;
}

registry::TokenFilterConstructor NormalizerFilterConstructor() {
  // The filter has no state, so one object serves all calls of the returned constructor.
  auto filter = std::make_shared<const IndicNormalizeFilter>();
  return [filter](const registry::Config&, registry::Cache&) -> vesko::Result<std::shared_ptr<const TokenFilter>> {
    return filter;
  };
}

vesko::Status RegisterIndic() {
  return registry::RegisterOnce([] {
    GetTables();  // built before any filter runs
    return registry::RegisterTokenFilter("normalize_in", NormalizerFilterConstructor());
  });
}

}  // namespace korvi::analysis::in
