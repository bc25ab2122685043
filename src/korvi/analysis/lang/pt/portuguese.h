// Portuguese analysis: the light stemmer "stemmer_pt_light" and the
// analyzer "pt".
#ifndef KORVI_ANALYSIS_LANG_PT_PORTUGUESE_H_
#define KORVI_ANALYSIS_LANG_PT_PORTUGUESE_H_

#include "base/error.h"
#include "korvi/analysis/analysis.h"
#include "korvi/registry/cache.h"

namespace korvi::analysis::pt {

// Removes plural endings, folds feminine forms to the masculine, drops a
// final vowel and folds accents. Expects lower case.
class PortugueseLightStemmerFilter final : public TokenFilter {
 public:
  TokenStream Filter(TokenStream input) const override;
  bool ActsOnTermsAlone() const override { return true; }
};

// The token filters of "pt", in order; tokenizer "unicode", no character filter.
inline constexpr const char* kChain[] = {"to_lower", "stop_pt", "stemmer_pt_light"};

// Ignores the configuration and cache; never fails.
registry::TokenFilterConstructor PortugueseLightStemmerFilterConstructor();

// Registers the filter and the analyzer "pt". Safe to call more than once.
vesko::Status RegisterPortuguese();

}  // namespace korvi::analysis::pt

#endif  // KORVI_ANALYSIS_LANG_PT_PORTUGUESE_H_
