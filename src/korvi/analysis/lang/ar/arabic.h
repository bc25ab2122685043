// Arabic analysis: the normaliser "normalize_ar", the stemmer "stemmer_ar"
// and the analyzer "ar".
#ifndef KORVI_ANALYSIS_LANG_AR_ARABIC_H_
#define KORVI_ANALYSIS_LANG_AR_ARABIC_H_

#include "base/error.h"
#include "korvi/analysis/analysis.h"
#include "korvi/analysis/runes.h"
#include "korvi/registry/cache.h"

namespace korvi::analysis::ar {

// Folds the alef variants, teh marbuta and alef maksura, and deletes the
// vowel marks and the elongation character.
class ArabicNormalizeFilter final : public TokenFilter {
 public:
  TokenStream Filter(TokenStream input) const override;
  bool ActsOnTermsAlone() const override { return true; }
};

// Strips one frequent prefix and a sequence of frequent suffixes.
class ArabicStemmerFilter final : public TokenFilter {
 public:
  TokenStream Filter(TokenStream input) const override;
  bool ActsOnTermsAlone() const override { return true; }
};

// The rules on a decoded term, for the filters that build on them.
void NormalizeArabic(Runes& s);
void StemArabic(Runes& s);

// Ignore the configuration and cache; never fail.
registry::TokenFilterConstructor NormalizerFilterConstructor();
registry::TokenFilterConstructor StemmerFilterConstructor();

// Registers both filters and the analyzer "ar" (unicode tokenizer; to_lower,
// NFKC, stop_ar, normalize_ar, stemmer_ar). Safe to call more than once.
vesko::Status RegisterArabic();

}  // namespace korvi::analysis::ar

#endif  // KORVI_ANALYSIS_LANG_AR_ARABIC_H_
