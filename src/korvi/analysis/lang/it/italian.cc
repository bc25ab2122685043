/*
 * Builds the parts of the analyzer "it" and registers them by name. The article map is loaded from
 * a built-in list, and the elision filter fetches it from the cache when it is constructed. The
 * stemmer decodes each term, folds accents and cuts the ending in LightStem(), then encodes the
 * term again. It knows only lower-case letters, which is why "to_lower" comes first in the chain.
 */
#include "korvi/analysis/lang/it/italian.h"

#include <memory>
#include <string_view>
#include <vector>

#include "korvi/analysis/analyzer/analyzers.h"
#include "korvi/analysis/runes.h"
#include "korvi/analysis/token/filters.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis::it {

namespace {

// One article per line, written without its apostrophe.
constexpr std::string_view kArticles =
    "\nc\nl\nall\ndall\ndell\nnell\nsull\ncoll\npell\ngl\nagl\ndagl\ndegl\nnegl\nsugl\nun\nm\nt\ns\nv\nd\n";

void LightStem(Runes& s) {
  const std::size_t n = s.size();
  // Counts letters, not bytes, and returns before any folding, so "città" with its five letters
  // keeps its accent.
  if (n < 6) return;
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
  // Read after folding, so that accented endings are cut too: "perché" becomes "perche" and, with
  // "h" before the "e", "perc". An "h" matters only before "e" or "i"; before "a" or "o" only an
  // "i" goes as well, as in "camicia", which gives "camic".
  const char32_t before = s[n - 2];
  switch (s[n - 1]) {
    case U'e':
    case U'i':
      s.resize(before == U'i' || before == U'h' ? n - 2 : n - 1);
      break;
    case U'a':
    case U'o':
      s.resize(before == U'i' ? n - 2 : n - 1);
      break;
    default:
      break;
  }
}

}  // namespace

TokenStream ItalianLightStemmerFilter::Filter(TokenStream input) const {
  Runes w;
  for (Token& t : input) {
    w = DecodeRunes(t.Term);
    LightStem(w);
    t.Term = BuildTermFromRunes(w);
  }
  return input;
}

vesko::Result<std::shared_ptr<const TokenMap>> ArticlesTokenMapConstructor(const registry::Config&, registry::Cache&) {
  auto map = std::make_shared<TokenMap>();
  VESKO_RETURN_IF_ERROR(map->LoadBytes(kArticles));
  return map;
}

vesko::Result<std::shared_ptr<const TokenFilter>> ElisionFilterConstructor(const registry::Config&,
                                                                          registry::Cache& cache) {
  auto articles = cache.TokenMapNamed("articles_it");
  if (!articles) return vesko::FailWrap("error building elision filter", articles.error());
  return std::make_shared<const ElisionFilter>(*std::move(articles));
}

registry::TokenFilterConstructor ItalianLightStemmerFilterConstructor() {
  auto filter = std::make_shared<const ItalianLightStemmerFilter>();
  return [filter](const registry::Config&, registry::Cache&) -> vesko::Result<std::shared_ptr<const TokenFilter>> {
    return filter;
  };
}

vesko::Status RegisterItalian() {
  return registry::RegisterOnce([]() -> vesko::Status {
    // The first failure ends the registration and is returned, so the analyzer is registered only
    // after its own map and filters.
    VESKO_RETURN_IF_ERROR(registry::RegisterTokenMap("articles_it", ArticlesTokenMapConstructor));
    VESKO_RETURN_IF_ERROR(registry::RegisterTokenFilter("elision_it", ElisionFilterConstructor));
    VESKO_RETURN_IF_ERROR(registry::RegisterTokenFilter("stemmer_it_light", ItalianLightStemmerFilterConstructor()));
    return registry::RegisterAnalyzer("it", [](const registry::Config&, registry::Cache& cache) {
      return NamedChainAnalyzer(cache, {}, "unicode", std::vector<std::string_view>(std::begin(kChain), std::end(kChain)));
    });
  });
}

}  // namespace korvi::analysis::it
