// Sorani Kurdish analysis: the normaliser "normalize_ckb", the stemmer
// "stemmer_ckb" and the analyzer "ckb".
#ifndef KORVI_ANALYSIS_LANG_CKB_SORANI_H_
#define KORVI_ANALYSIS_LANG_CKB_SORANI_H_

#include "base/error.h"
#include "korvi/analysis/analysis.h"
#include "korvi/registry/cache.h"

namespace korvi::analysis::ckb {

// Folds Arabic letter forms to their Sorani forms and deletes vowel marks,
// the elongation character and format characters.
class SoraniNormalizeFilter final : public TokenFilter {
 public:
  TokenStream Filter(TokenStream input) const override;
  bool ActsOnTermsAlone() const override { return true; }
};

// Strips a postposition, a possessive pronoun and one frequent suffix;
// keyword-flagged tokens are left alone.
class SoraniStemmerFilter final : public TokenFilter {
 public:
  TokenStream Filter(TokenStream input) const override;
  bool ActsOnTermsAlone() const override { return true; }
};

// The token filters of "ckb", in order; tokenizer "unicode", no character filter.
inline constexpr const char* kChain[] = {"normalize_ckb", "to_lower", "stop_ckb", "stemmer_ckb"};

// Ignore the configuration and cache; never fail.
registry::TokenFilterConstructor NormalizerFilterConstructor();
registry::TokenFilterConstructor StemmerFilterConstructor();

// Registers both filters and the analyzer "ckb". Safe to call more than once.
vesko::Status RegisterSorani();

}  // namespace korvi::analysis::ckb

#endif  // KORVI_ANALYSIS_LANG_CKB_SORANI_H_
