// French analysis: the article map "articles_fr", the elision filter
// "elision_fr", the light and minimal stemmers "stemmer_fr_light" and
// "stemmer_fr_min", and the analyzer "fr". The stemmers expect lower case.
#ifndef KORVI_ANALYSIS_LANG_FR_FRENCH_H_
#define KORVI_ANALYSIS_LANG_FR_FRENCH_H_

#include "base/error.h"
#include "korvi/analysis/analysis.h"
#include "korvi/analysis/token_map.h"
#include "korvi/registry/cache.h"

namespace korvi::analysis::fr {

// Removes frequent endings, rewrites a few derivational suffixes, then folds
// accents and repeated letters.
class FrenchLightStemmerFilter final : public TokenFilter {
 public:
  TokenStream Filter(TokenStream input) const override;
  bool ActsOnTermsAlone() const override { return true; }
};

// Turns a final -aux into -al, drops a final x, or removes a final s, r, e
// and é and a doubled last character.
class FrenchMinimalStemmerFilter final : public TokenFilter {
 public:
  TokenStream Filter(TokenStream input) const override;
  bool ActsOnTermsAlone() const override { return true; }
};

// The token filters of "fr", in order; tokenizer "unicode", no character filter.
inline constexpr const char* kChain[] = {"to_lower", "elision_fr", "stop_fr", "stemmer_fr_light"};

vesko::Result<std::shared_ptr<const TokenMap>> ArticlesTokenMapConstructor(const registry::Config& config,
                                                                          registry::Cache& cache);
// Fails with "error building elision filter: <lookup error>" when the
// article map cannot be had from the cache.
vesko::Result<std::shared_ptr<const TokenFilter>> ElisionFilterConstructor(const registry::Config& config,
                                                                          registry::Cache& cache);
// Ignore the configuration and cache; never fail.
registry::TokenFilterConstructor FrenchLightStemmerFilterConstructor();
registry::TokenFilterConstructor FrenchMinimalStemmerFilterConstructor();

// Registers the map, the three filters and the analyzer "fr". Safe to call
// more than once.
vesko::Status RegisterFrench();

}  // namespace korvi::analysis::fr

#endif  // KORVI_ANALYSIS_LANG_FR_FRENCH_H_
