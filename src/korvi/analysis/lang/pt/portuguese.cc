/*
 * Stems Portuguese terms by suffix rules and registers both that stemmer and the analyzer that
 * uses it. Each term is decoded to runes, so that lengths and endings count characters rather than
 * bytes; the plural is removed first, then the feminine ending, then a final vowel, then accents.
 * Each step works on what the one before left, so their order decides the stem.
 */
#include "korvi/analysis/lang/pt/portuguese.h"

#include <memory>
#include <string_view>
#include <vector>

#include "korvi/analysis/analyzer/analyzers.h"
#include "korvi/analysis/runes.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis::pt {

namespace {

bool Ends(const Runes& s, std::u32string_view suffix) { return std::u32string_view(s).ends_with(suffix); }

// The count must not exceed the size, or the subtraction wraps; callers have just matched an
// ending at least that long.
void Replace(Runes& s, std::size_t count, std::u32string_view with) {
  s.resize(s.size() - count);
  s.append(with);
}

// At most one rule applies, so specific endings stand before the bare "s": "animais" becomes
// "animal" at "ais", where "is" would give "animail".
void RemoveSuffix(Runes& s) {
  const std::size_t n = s.size();
  if (n > 4 && Ends(s, U"es")) {
    const char32_t c = s[n - 3];
    if (c == U'l' || c == U'r' || c == U's' || c == U'z') {
      s.resize(n - 2);
      return;
    }
  }
  if (n > 3 && Ends(s, U"ns")) return Replace(s, 2, U"m");
  if (n > 4 && (Ends(s, U"eis") || Ends(s, U"éis"))) return Replace(s, 3, U"el");
  if (n > 4 && Ends(s, U"ais")) return Replace(s, 3, U"al");
  if (n > 4 && Ends(s, U"óis")) return Replace(s, 3, U"ol");
  if (n > 4 && Ends(s, U"is")) return Replace(s, 2, U"il");
  if (n > 3 && (Ends(s, U"ões") || Ends(s, U"ães"))) return Replace(s, 3, U"ão");
  if (n > 6 && Ends(s, U"mente")) return s.resize(n - 5);
  if (n > 3 && Ends(s, U"s")) s.resize(n - 1);
}

// Lengths are those of the word after plural removal. "ona" must be tried before "na": "campeona"
// becomes "campeão", not "campeono".
void Feminine(Runes& s) {
  const std::size_t n = s.size();
  if (n <= 3 || !Ends(s, U"a")) return;
  if (n > 7 && (Ends(s, U"inha") || Ends(s, U"iaca") || Ends(s, U"eira"))) {
    s[n - 1] = U'o';
    return;
  }
  if (n <= 6) return;
  for (std::u32string_view e : {U"osa", U"ica", U"ida", U"ada", U"iva", U"ama"}) {
    if (Ends(s, e)) {
      s[n - 1] = U'o';
      return;
    }
  }
  if (Ends(s, U"ona")) return Replace(s, 3, U"ão");
  if (Ends(s, U"ora")) return s.resize(n - 1);
  if (Ends(s, U"esa")) return Replace(s, 3, U"ês");
  if (Ends(s, U"na")) s[n - 1] = U'o';
}

// Words under four runes return at once and keep even their accents. "canções" becomes "canção",
// loses the "o" and ends as "canca"; "leões" becomes "leão", which at four runes keeps its vowel
// and ends as "leao".
void LightStem(Runes& s) {
  if (s.size() < 4) return;
  RemoveSuffix(s);
  Feminine(s);
  if (s.size() > 4 && (Ends(s, U"a") || Ends(s, U"e") || Ends(s, U"o"))) s.pop_back();
  for (char32_t& c : s) {
    switch (c) {
      case U'à': case U'á': case U'â': case U'ã': case U'ä': c = U'a'; break;
      case U'ç': c = U'c'; break;
      case U'è': case U'é': case U'ê': case U'ë': c = U'e'; break;
      case U'ì': case U'í': case U'î': case U'ï': c = U'i'; break;
      case U'ò': case U'ó': case U'ô': case U'õ': case U'ö': c = U'o'; break;
      case U'ù': case U'ú': case U'û': case U'ü': c = U'u'; break;
      default: break;
    }
  }
}

}  // namespace

TokenStream PortugueseLightStemmerFilter::Filter(TokenStream input) const {
  Runes w;
  for (Token& t : input) {
    w = DecodeRunes(t.Term);
    LightStem(w);
    t.Term = BuildTermFromRunes(w);
  }
  return input;
}

registry::TokenFilterConstructor PortugueseLightStemmerFilterConstructor() {
  auto filter = std::make_shared<const PortugueseLightStemmerFilter>();
  return [filter](const registry::Config&, registry::Cache&) -> vesko::Result<std::shared_ptr<const TokenFilter>> {
    return filter;
  };
}

vesko::Status RegisterPortuguese() {
  return registry::RegisterOnce([]() -> vesko::Status {
    // The filter goes first, and its failure keeps the analyzer from being registered.
    VESKO_RETURN_IF_ERROR(
        registry::RegisterTokenFilter("stemmer_pt_light", PortugueseLightStemmerFilterConstructor()));
    return registry::RegisterAnalyzer("pt", [](const registry::Config&, registry::Cache& cache) {
      return NamedChainAnalyzer(cache, {}, "unicode", std::vector<std::string_view>(std::begin(kChain), std::end(kChain)));
    });
  });
}

}  // namespace korvi::analysis::pt
