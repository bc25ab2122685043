// Persian analysis: the normaliser "normalize_fa" and the analyzer "fa".
#ifndef KORVI_ANALYSIS_LANG_FA_PERSIAN_H_
#define KORVI_ANALYSIS_LANG_FA_PERSIAN_H_

#include "base/error.h"
#include "korvi/analysis/analysis.h"
#include "korvi/registry/cache.h"

namespace korvi::analysis::fa {

// Folds keheh, the heh and yeh variants to their Arabic letters and deletes
// the combining hamza above.
class PersianNormalizeFilter final : public TokenFilter {
 public:
  TokenStream Filter(TokenStream input) const override;
  bool ActsOnTermsAlone() const override { return true; }
};

// The chain of "fa": character filters, then token filters, in order; the
// tokenizer is "unicode".
inline constexpr const char* kCharFilters[] = {"zero_width_spaces"};
inline constexpr const char* kChain[] = {"to_lower", "normalize_ar", "normalize_fa", "stop_fa"};

// Ignores the configuration and cache; never fails.
registry::TokenFilterConstructor NormalizerFilterConstructor();

// Registers "normalize_fa" and the analyzer "fa" (whose "normalize_ar" is
// registered with the Arabic analysis). Safe to call more than once.
vesko::Status RegisterPersian();

}  // namespace korvi::analysis::fa

#endif  // KORVI_ANALYSIS_LANG_FA_PERSIAN_H_
