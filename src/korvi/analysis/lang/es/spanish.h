// Spanish analysis: the normaliser "normalize_es", the light stemmer
// "stemmer_es_light" and the analyzer "es". Both filters expect lower-case
// terms; upper-case letters match no rule.
#ifndef KORVI_ANALYSIS_LANG_ES_SPANISH_H_
#define KORVI_ANALYSIS_LANG_ES_SPANISH_H_

#include "base/error.h"
#include "korvi/analysis/analysis.h"
#include "korvi/registry/cache.h"

namespace korvi::analysis::es {

// Removes the accents of the five vowels ("ñ", "ã", "õ", "ç" stay).
class SpanishNormalizeFilter final : public TokenFilter {
 public:
  TokenStream Filter(TokenStream input) const override;
  bool ActsOnTermsAlone() const override { return true; }
};

// Removes a final vowel or a plural ending from words of five or more letters.
class SpanishLightStemmerFilter final : public TokenFilter {
 public:
  TokenStream Filter(TokenStream input) const override;
  bool ActsOnTermsAlone() const override { return true; }
};

// The token filters of "es", in order; tokenizer "unicode", no character filter.
inline constexpr const char* kChain[] = {"to_lower", "stop_es", "normalize_es", "stemmer_es_light"};

// Ignore the configuration and cache; never fail.
registry::TokenFilterConstructor NormalizerFilterConstructor();
registry::TokenFilterConstructor SpanishLightStemmerFilterConstructor();

// Registers both filters and the analyzer "es". Safe to call more than once.
vesko::Status RegisterSpanish();

}  // namespace korvi::analysis::es

#endif  // KORVI_ANALYSIS_LANG_ES_SPANISH_H_
