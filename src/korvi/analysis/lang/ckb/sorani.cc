/*
 * Rewrites Sorani terms in two stages, both on decoded code points: Normalize() folds letter
 * variants and drops marks, and StemLength() counts how many characters to cut from the end. The
 * suffixes are spelled with the folded letters U+06CC, U+06A9 and U+06D5, so terms need
 * normalising before stemming, an order the analyzer's chain keeps. The filters hold no state,
 * which lets each constructor hand out one shared instance.
 */
#include "korvi/analysis/lang/ckb/sorani.h"

#include <unicode/uchar.h>

#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "korvi/analysis/analyzer/analyzers.h"
#include "korvi/analysis/runes.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis::ckb {

namespace {

// Compacts in place: out never passes i, so no unread character is overwritten. A continue inside
// the switch skips the write at the bottom of the loop, which is how a character is deleted.
void Normalize(Runes& s) {
  std::size_t out = 0;  // s[0..out) is the result so far
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    switch (c) {
      case 0x064A: case 0x0649: c = 0x06CC; break;
      case 0x0643: c = 0x06A9; break;
      case 0x200C:
        // Looks at the output, so a heh that came from U+06BE is changed too.
        if (out > 0 && s[out - 1] == 0x0647) s[out - 1] = 0x06D5;
        continue;
      case 0x0647:
        // Last of the list as it stands: nothing follows in the input.
        if (i + 1 == s.size()) c = 0x06D5;
        break;
      case 0x0629: c = 0x06D5; break;
      case 0x06BE: c = 0x0647; break;
      case 0x0631:
        // Nothing has been kept yet when out is 0, so a reh after a deleted leading mark still
        // counts as initial.
        if (out == 0) c = 0x0695;
        break;
      case 0x0692: c = 0x0695; break;
      case 0x0640: case 0x064B: case 0x064C: case 0x064D: case 0x064E:
      case 0x064F: case 0x0650: case 0x0651: case 0x0652:
        continue;
      default:
        if (u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR) continue;
        break;
    }
    s[out++] = c;
  }
  s.resize(out);
}

// Applies to a term longer than more_than that ends with suffix. Two rules remove 2 of the 3
// letters they match and so keep the first. In the table more_than is remove plus 3, which leaves
// at least four characters.
struct Rule {
  std::size_t more_than;
  std::u32string_view suffix;
  std::size_t remove;
};

// The first match wins, so a longer ending must stand before its own tail. The tail can still act
// on shorter words: seven characters ending in U+06D5 U+06A9 U+0627 U+0646 are too few for the
// four-letter rule, so the next one cuts 3 and leaves 4.
constexpr std::array<Rule, 18> kRules = {{
    {6, U"\u06CE\u06A9\u06CC", 3},
    {7, U"\u06CC\u06D5\u06A9\u06CC", 4},
    {5, U"\u06CE\u06A9", 2},
    {6, U"\u06CC\u06D5\u06A9", 3},
    {6, U"\u06D5\u06A9\u06D5", 3},
    {5, U"\u06A9\u06D5", 2},
    {7, U"\u06D5\u06A9\u0627\u0646", 4},
    {6, U"\u06A9\u0627\u0646", 3},
    {7, U"\u06CC\u0627\u0646\u06CC", 4},
    {6, U"\u0627\u0646\u06CC", 3},
    {6, U"\u06CC\u0627\u0646", 3},
    {5, U"\u0627\u0646", 2},
    {7, U"\u06CC\u0627\u0646\u06D5", 4},
    {6, U"\u0627\u0646\u06D5", 3},
    {5, U"\u0627\u06CC\u06D5", 2},
    {5, U"\u06D5\u06CC\u06D5", 2},
    {4, U"\u06D5", 1},
    {4, U"\u06CC", 1},
}};

// The number of characters to drop from the end of `s`.
std::size_t StemLength(std::u32string_view s) {
  std::size_t c = s.size();
  // Holds c by reference, so each test sees the term as already cut by the steps before it.
  auto ends = [&](std::u32string_view suffix) { return s.substr(0, c).ends_with(suffix); };
  // At most one of these three branches applies; the second matches two letters but cuts only the
  // last.
  if (c > 5 && ends(U"\u062F\u0627")) {
    c -= 2;
  } else if (c > 4 && ends(U"\u0646\u0627")) {
    c -= 1;
  } else if (c > 6 && ends(U"\u06D5\u0648\u06D5")) {
    c -= 3;
  }
  if (c > 6 && (ends(U"\u0645\u0627\u0646") || ends(U"\u06CC\u0627\u0646") || ends(U"\u062A\u0627\u0646"))) c -= 3;
  for (const Rule& r : kRules) {
    if (c > r.more_than && ends(r.suffix)) {
      c -= r.remove;
      break;
    }
  }
  return s.size() - c;
}

template <class F>
registry::TokenFilterConstructor Shared() {
  // Built once per Shared() call; the returned constructor keeps the pointer and gives out the
  // same object each time.
  auto filter = std::make_shared<const F>();
  return [filter](const registry::Config&, registry::Cache&) -> vesko::Result<std::shared_ptr<const TokenFilter>> {
    return filter;
  };
}

}  // namespace

TokenStream SoraniNormalizeFilter::Filter(TokenStream input) const {
  Runes w;
  for (Token& t : input) {
    w = DecodeRunes(t.Term);
    Normalize(w);
    t.Term = BuildTermFromRunes(w);
  }
  return input;
}

TokenStream SoraniStemmerFilter::Filter(TokenStream input) const {
  Runes w;
  for (Token& t : input) {
    if (t.KeyWord) continue;
    w = DecodeRunes(t.Term);
    const std::size_t drop = StemLength(w);
    if (drop == 0) continue;  // the term keeps its bytes
    w.resize(w.size() - drop);
    t.Term = BuildTermFromRunes(w);
  }
  return input;
}

registry::TokenFilterConstructor NormalizerFilterConstructor() { return Shared<SoraniNormalizeFilter>(); }
registry::TokenFilterConstructor StemmerFilterConstructor() { return Shared<SoraniStemmerFilter>(); }

vesko::Status RegisterSorani() {
  return registry::RegisterOnce([]() -> vesko::Status {
    VESKO_RETURN_IF_ERROR(registry::RegisterTokenFilter("normalize_ckb", NormalizerFilterConstructor()));
    VESKO_RETURN_IF_ERROR(registry::RegisterTokenFilter("stemmer_ckb", StemmerFilterConstructor()));
    return registry::RegisterAnalyzer("ckb", [](const registry::Config&, registry::Cache& cache) {
      return NamedChainAnalyzer(cache, {}, "unicode", std::vector<std::string_view>(std::begin(kChain), std::end(kChain)));
    });
  });
}

}  // namespace korvi::analysis::ckb
