/*
 * Folds accented Spanish vowels and cuts common endings, then registers both steps and the
 * analyzer "es". Each filter runs its rule through one shared loop that decodes a term to code
 * points, edits it in place and encodes it again. Folding has to come before stemming, because the
 * stemmer knows only plain vowels: "cafés" passes it unchanged, while "cafes" becomes "caf".
 */
#include "korvi/analysis/lang/es/spanish.h"

#include <memory>
#include <string_view>
#include <vector>

#include "korvi/analysis/analyzer/analyzers.h"
#include "korvi/analysis/runes.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis::es {

namespace {

// Swaps one character for one, so the length of the term never changes.
void Normalize(Runes& s) {
  for (char32_t& c : s) {
    switch (c) {
      case U'à': case U'á': case U'â': case U'ä': c = U'a'; break;
      case U'è': case U'é': case U'ê': case U'ë': c = U'e'; break;
      case U'ì': case U'í': case U'î': case U'ï': c = U'i'; break;
      case U'ò': case U'ó': case U'ô': case U'ö': c = U'o'; break;
      case U'ù': case U'ú': case U'û': case U'ü': c = U'u'; break;
      default: break;
    }
  }
}

bool Oae(char32_t c) { return c == U'o' || c == U'a' || c == U'e'; }

// At most one ending is removed per word: "mesas" loses "as" and stops at "mes".
void LightStem(Runes& s) {
  const std::size_t n = s.size();
  // Five letters keep the index n - 4 in range and leave at least three letters after the longest
  // cut.
  if (n < 5) return;
  if (Oae(s[n - 1])) {
    s.resize(n - 1);
    return;
  }
  if (s[n - 1] != U's') return;
  if (s[n - 4] == U'e' && s[n - 3] == U's' && s[n - 2] == U'e') {
    s.resize(n - 2);
  } else if (s[n - 3] == U'c' && s[n - 2] == U'e') {
    // "luces" ends as "luz", like its singular. This branch has to precede the general one, which
    // would give "luc".
    s[n - 3] = U'z';
    s.resize(n - 2);
  } else if (Oae(s[n - 2])) {
    s.resize(n - 2);
  }
}

// The filter is made once, here, and each call of the returned constructor hands out that same
// object. This works because the filter is const and has no fields.
template <class F>
registry::TokenFilterConstructor Shared() {
  auto filter = std::make_shared<const F>();
  return [filter](const registry::Config&, registry::Cache&) -> vesko::Result<std::shared_ptr<const TokenFilter>> {
    return filter;
  };
}

template <void (*Rule)(Runes&)>
TokenStream Apply(TokenStream input) {
  Runes w;
  for (Token& t : input) {
    w = DecodeRunes(t.Term);
    Rule(w);
    t.Term = BuildTermFromRunes(w);
  }
  return input;
}

}  // namespace

TokenStream SpanishNormalizeFilter::Filter(TokenStream input) const { return Apply<Normalize>(std::move(input)); }
TokenStream SpanishLightStemmerFilter::Filter(TokenStream input) const { return Apply<LightStem>(std::move(input)); }

registry::TokenFilterConstructor NormalizerFilterConstructor() { return Shared<SpanishNormalizeFilter>(); }
registry::TokenFilterConstructor SpanishLightStemmerFilterConstructor() { return Shared<SpanishLightStemmerFilter>(); }

vesko::Status RegisterSpanish() {
  return registry::RegisterOnce([]() -> vesko::Status {
    VESKO_RETURN_IF_ERROR(registry::RegisterTokenFilter("normalize_es", NormalizerFilterConstructor()));
    VESKO_RETURN_IF_ERROR(registry::RegisterTokenFilter("stemmer_es_light", SpanishLightStemmerFilterConstructor()));
    return registry::RegisterAnalyzer("es", [](const registry::Config&, registry::Cache& cache) {
      return NamedChainAnalyzer(cache, {}, "unicode", std::vector<std::string_view>(std::begin(kChain), std::end(kChain)));
    });
  });
}

}  // namespace korvi::analysis::es
