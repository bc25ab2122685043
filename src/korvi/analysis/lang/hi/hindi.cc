/*
 * Decodes Hindi terms to runes, edits them in place and encodes them back, once to fold spelling
 * variants and once to cut a suffix. Working on runes matters because the suffix table counts
 * characters, not UTF-8 bytes. The two filters hold no state, so each constructor hands out one
 * shared instance. RegisterHindi publishes the filters first and then an analyzer that resolves
 * its chain by name when it is built.
 */
#include "korvi/analysis/lang/hi/hindi.h"

#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "korvi/analysis/analyzer/analyzers.h"
#include "korvi/analysis/runes.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis::hi {

namespace {

// Compacts the runes in place: out never runs ahead of i, so a write can't destroy a rune that is
// still to be read. For 0928 094D 0924 it writes 0902, skips the virama, writes 0924 at index 1
// and cuts the length to 2.
void Normalize(Runes& s) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // Has to come before the switch, which would drop the virama on its own and leave 0928 instead
    // of 0902. A second virama after the pair is deleted by the switch.
    if (c == 0x0928 && i + 1 < s.size() && s[i + 1] == 0x094D) {
      s[out++] = 0x0902;
      ++i;  // the virama goes with it
      continue;
    }
    // One pass is enough because no target of a case is itself a rune that another case changes.
    switch (c) {
      case 0x0901: c = 0x0902; break;
      // This continue belongs to the for loop, so the rune is never written and out stays where it
      // is.
      case 0x093C: case 0x200D: case 0x200C: case 0x094D: continue;  // deleted
      case 0x0929: c = 0x0928; break;
      case 0x0931: c = 0x0930; break;
      case 0x0934: c = 0x0933; break;
      case 0x0958: c = 0x0915; break;
      case 0x0959: c = 0x0916; break;
      case 0x095A: c = 0x0917; break;
      case 0x095B: c = 0x091C; break;
      case 0x095C: c = 0x0921; break;
      case 0x095D: c = 0x0922; break;
      case 0x095E: c = 0x092B; break;
      case 0x095F: c = 0x092F; break;
      case 0x0945: case 0x0946: c = 0x0947; break;
      case 0x0949: case 0x094A: c = 0x094B; break;
      case 0x090D: case 0x090E: c = 0x090F; break;
      case 0x0911: case 0x0912: c = 0x0913; break;
      case 0x0972: c = 0x0905; break;
      case 0x0906: c = 0x0905; break;
      case 0x0908: c = 0x0907; break;
      case 0x090A: c = 0x0909; break;
      case 0x0960: c = 0x090B; break;
      case 0x0961: c = 0x090C; break;
      case 0x0910: c = 0x090F; break;
      case 0x0914: c = 0x0913; break;
      case 0x0940: c = 0x093F; break;
      case 0x0942: c = 0x0941; break;
      case 0x0944: c = 0x0943; break;
      case 0x0963: c = 0x0962; break;
      case 0x0948: c = 0x0947; break;
      case 0x094C: c = 0x094B; break;
      default: break;
    }
    s[out++] = c;
  }
  s.resize(out);
}

// Every suffix in a group is exactly `remove` runes long, and more_than is one higher than remove.
// A cut therefore leaves at least two runes; a new group or suffix has to keep both relations.
struct Group {
  std::size_t more_than;
  std::size_t remove;
  std::vector<std::u32string_view> suffixes;
};

// Ordered from the longest suffixes to the shortest, since StemLength stops at the first hit.
const std::array<Group, 5>& Groups() {
  static const std::array<Group, 5> groups = {{
      {6, 5, {U"\u093E\u090F\u0902\u0917\u0940", U"\u093E\u090F\u0902\u0917\u0947", U"\u093E\u090A\u0902\u0917\u0940",
              U"\u093E\u090A\u0902\u0917\u093E", U"\u093E\u0907\u092F\u093E\u0901", U"\u093E\u0907\u092F\u094B\u0902",
              U"\u093E\u0907\u092F\u093E\u0902"}},
      {5, 4, {U"\u093E\u090F\u0917\u0940", U"\u093E\u090F\u0917\u093E", U"\u093E\u0913\u0917\u0940",
              U"\u093E\u0913\u0917\u0947", U"\u090F\u0902\u0917\u0940", U"\u0947\u0902\u0917\u0940",
              U"\u090F\u0902\u0917\u0947", U"\u0947\u0902\u0917\u0947", U"\u0942\u0902\u0917\u0940",
              U"\u0942\u0902\u0917\u093E", U"\u093E\u0924\u0940\u0902", U"\u0928\u093E\u0913\u0902",
              U"\u0928\u093E\u090F\u0902", U"\u0924\u093E\u0913\u0902", U"\u0924\u093E\u090F\u0902",
              U"\u093F\u092F\u093E\u0901", U"\u093F\u092F\u094B\u0902", U"\u093F\u092F\u093E\u0902"}},
      {4, 3, {U"\u093E\u0915\u0930", U"\u093E\u0907\u090F", U"\u093E\u0908\u0902", U"\u093E\u092F\u093E",
              U"\u0947\u0917\u0940", U"\u0947\u0917\u093E", U"\u094B\u0917\u0940", U"\u094B\u0917\u0947",
              U"\u093E\u0928\u0947", U"\u093E\u0928\u093E", U"\u093E\u0924\u0947", U"\u093E\u0924\u0940",
              U"\u093E\u0924\u093E", U"\u0924\u0940\u0902", U"\u093E\u0913\u0902", U"\u093E\u090F\u0902",
              U"\u0941\u0913\u0902", U"\u0941\u090F\u0902", U"\u0941\u0906\u0902"}},
      {3, 2, {U"\u0915\u0930", U"\u093E\u0913", U"\u093F\u090F", U"\u093E\u0908", U"\u093E\u090F", U"\u0928\u0947",
              U"\u0928\u0940", U"\u0928\u093E", U"\u0924\u0947", U"\u0940\u0902", U"\u0924\u0940", U"\u0924\u093E",
              U"\u093E\u0901", U"\u093E\u0902", U"\u094B\u0902", U"\u0947\u0902"}},
      {2, 1, {U"\u094B", U"\u0947", U"\u0942", U"\u0941", U"\u0940", U"\u093F", U"\u093E"}},
  }};
  return groups;
}

// The number of characters to remove from the end.
std::size_t StemLength(std::u32string_view s) {
  const std::size_t c = s.size();
  // For the seven runes of "लडकियाँ" no five-rune suffix fits, then 093F 092F 093E 0901 matches in
  // the second group and 4 is returned, leaving "लडक". With the short groups first, only 093E 0901
  // would go.
  for (const Group& g : Groups()) {
    // Skips just this group, as the later ones accept shorter terms.
    if (c <= g.more_than) continue;
    for (auto suffix : g.suffixes) {
      if (s.ends_with(suffix)) return g.remove;
    }
  }
  return 0;
}

}  // namespace

// Folds every term, whether or not its KeyWord flag is set. A term made only of deleted runes,
// such as a lone virama, becomes empty but its token stays in the stream.
TokenStream HindiNormalizeFilter::Filter(TokenStream input) const {
  Runes w;
  for (Token& t : input) {
    w = DecodeRunes(t.Term);
    Normalize(w);
    t.Term = BuildTermFromRunes(w);
  }
  return input;
}

TokenStream HindiStemmerFilter::Filter(TokenStream input) const {
  Runes w;
  for (Token& t : input) {
    if (t.KeyWord) continue;
    w = DecodeRunes(t.Term);
    // The subtraction can't wrap: StemLength gives 0 for terms of up to two runes and otherwise at
    // most the size less two.
    w.resize(w.size() - StemLength(w));
    t.Term = BuildTermFromRunes(w);
  }
  return input;
}

// The filter is created here once and captured, so every call of the returned constructor yields
// the same object.
registry::TokenFilterConstructor NormalizerFilterConstructor() {
  auto filter = std::make_shared<const HindiNormalizeFilter>();
  return [filter](const registry::Config&, registry::Cache&) -> vesko::Result<std::shared_ptr<const TokenFilter>> {
    return filter;
  };
}

registry::TokenFilterConstructor StemmerFilterConstructor() {
  auto filter = std::make_shared<const HindiStemmerFilter>();
  return [filter](const registry::Config&, registry::Cache&) -> vesko::Result<std::shared_ptr<const TokenFilter>> {
    return filter;
  };
}

vesko::Status RegisterHindi() {
  return registry::RegisterOnce([]() -> vesko::Status {
    VESKO_RETURN_IF_ERROR(registry::RegisterTokenFilter("normalize_hi", NormalizerFilterConstructor()));
    VESKO_RETURN_IF_ERROR(registry::RegisterTokenFilter("stemmer_hi", StemmerFilterConstructor()));
    // The chain names are looked up only when this lambda runs, so the filters from other modules
    // must be registered by then, not before RegisterHindi.
    return registry::RegisterAnalyzer("hi", [](const registry::Config&, registry::Cache& cache) {
      return NamedChainAnalyzer(cache, {}, "unicode", std::vector<std::string_view>(std::begin(kChain), std::end(kChain)));
    });
  });
}

}  // namespace korvi::analysis::hi
