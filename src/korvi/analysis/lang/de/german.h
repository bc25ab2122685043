// German analysis: the normaliser "normalize_de", the light stemmer
// "stemmer_de_light" and the analyzer "de". Both filters expect lower-case
// terms; upper-case letters match no rule.
#ifndef KORVI_ANALYSIS_LANG_DE_GERMAN_H_
#define KORVI_ANALYSIS_LANG_DE_GERMAN_H_

#include "base/error.h"
#include "korvi/analysis/analysis.h"
#include "korvi/registry/cache.h"

namespace korvi::analysis::de {

// Folds umlauts and their two-letter forms ("oe" after a vowel-free run)
// and expands "ß" to "ss".
class GermanNormalizeFilter final : public TokenFilter {
 public:
  TokenStream Filter(TokenStream input) const override;
  bool ActsOnTermsAlone() const override { return true; }
};

// Folds accented vowels, then removes up to two frequent endings.
class GermanLightStemmerFilter final : public TokenFilter {
 public:
  TokenStream Filter(TokenStream input) const override;
  bool ActsOnTermsAlone() const override { return true; }
};

// The token filters of "de", in order; tokenizer "unicode", no character filter.
inline constexpr const char* kChain[] = {"to_lower", "stop_de", "normalize_de", "stemmer_de_light"};

// Ignore the configuration and cache; never fail.
registry::TokenFilterConstructor NormalizerFilterConstructor();
registry::TokenFilterConstructor GermanLightStemmerFilterConstructor();

// Registers both filters and the analyzer "de". Safe to call more than once.
vesko::Status RegisterGerman();

}  // namespace korvi::analysis::de

#endif  // KORVI_ANALYSIS_LANG_DE_GERMAN_H_
