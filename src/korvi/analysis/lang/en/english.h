// English analysis: the possessive filter "possessive_en", the plural
// stemmer "stemmer_en_plural" and the analyzer "en".
#ifndef KORVI_ANALYSIS_LANG_EN_ENGLISH_H_
#define KORVI_ANALYSIS_LANG_EN_ENGLISH_H_

#include "base/error.h"
#include "korvi/analysis/analysis.h"

namespace korvi::analysis::en {

// Strips a trailing "'s" (apostrophe U+0027, U+2019 or U+FF07, then s or S).
class PossessiveFilter final : public TokenFilter {
 public:
  TokenStream Filter(TokenStream input) const override;
  bool ActsOnTermsAlone() const override { return true; }
};

// Lowercases every term and reduces regular English plurals to the singular.
class EnglishPluralStemmerFilter final : public TokenFilter {
 public:
  TokenStream Filter(TokenStream input) const override;
  bool ActsOnTermsAlone() const override { return true; }
};

// Registers the two filters and the analyzer "en" (unicode tokenizer,
// possessive_en, to_lower, stop_en, stemmer_porter; those components are
// found by name when the analyzer is built). Safe to call more than once.
vesko::Status RegisterEnglish();

}  // namespace korvi::analysis::en

#endif  // KORVI_ANALYSIS_LANG_EN_ENGLISH_H_
