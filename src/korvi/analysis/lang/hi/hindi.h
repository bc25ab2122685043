// Hindi analysis: the normaliser "normalize_hi", the stemmer "stemmer_hi"
// and the analyzer "hi".
#ifndef KORVI_ANALYSIS_LANG_HI_HINDI_H_
#define KORVI_ANALYSIS_LANG_HI_HINDI_H_

#include "base/error.h"
#include "korvi/analysis/analysis.h"
#include "korvi/registry/cache.h"

namespace korvi::analysis::hi {

// Folds variant Devanagari forms (nukta forms, candrabindu, chandra and
// short vowels, long vowels) and drops virama and the zero-width joiners.
class HindiNormalizeFilter final : public TokenFilter {
 public:
  TokenStream Filter(TokenStream input) const override;
  bool ActsOnTermsAlone() const override { return true; }
};

// Strips one inflectional suffix; keyword-flagged tokens are left alone.
class HindiStemmerFilter final : public TokenFilter {
 public:
  TokenStream Filter(TokenStream input) const override;
  bool ActsOnTermsAlone() const override { return true; }
};

// The token filters of "hi", in order; tokenizer "unicode", no character filter.
inline constexpr const char* kChain[] = {"to_lower", "normalize_in", "normalize_hi", "stop_hi", "stemmer_hi"};

// Ignore the configuration and cache; never fail.
registry::TokenFilterConstructor NormalizerFilterConstructor();
registry::TokenFilterConstructor StemmerFilterConstructor();

// Registers both filters and the analyzer "hi" (whose "normalize_in" is
// registered with the Indic normaliser). Safe to call more than once.
vesko::Status RegisterHindi();

}  // namespace korvi::analysis::hi

#endif  // KORVI_ANALYSIS_LANG_HI_HINDI_H_
