// Italian analysis: the article map "articles_it", the elision filter
// "elision_it", the light stemmer "stemmer_it_light" and the analyzer "it".
#ifndef KORVI_ANALYSIS_LANG_IT_ITALIAN_H_
#define KORVI_ANALYSIS_LANG_IT_ITALIAN_H_

#include "base/error.h"
#include "korvi/analysis/analysis.h"
#include "korvi/analysis/token_map.h"
#include "korvi/registry/cache.h"

namespace korvi::analysis::it {

// Folds accents and removes the final vowel (two letters after an "i" or
// "h") of words of six or more letters. Expects lower case.
class ItalianLightStemmerFilter final : public TokenFilter {
 public:
  TokenStream Filter(TokenStream input) const override;
  bool ActsOnTermsAlone() const override { return true; }
};

// The token filters of "it", in order; tokenizer "unicode", no character filter.
inline constexpr const char* kChain[] = {"to_lower", "elision_it", "stop_it", "stemmer_it_light"};

vesko::Result<std::shared_ptr<const TokenMap>> ArticlesTokenMapConstructor(const registry::Config& config,
                                                                          registry::Cache& cache);
// Fails with "error building elision filter: <lookup error>" when the
// article map cannot be had from the cache.
vesko::Result<std::shared_ptr<const TokenFilter>> ElisionFilterConstructor(const registry::Config& config,
                                                                          registry::Cache& cache);
// Ignores the configuration and cache; never fails.
registry::TokenFilterConstructor ItalianLightStemmerFilterConstructor();

// Registers the map, both filters and the analyzer "it". Safe to call more
// than once.
vesko::Status RegisterItalian();

}  // namespace korvi::analysis::it

#endif  // KORVI_ANALYSIS_LANG_IT_ITALIAN_H_
