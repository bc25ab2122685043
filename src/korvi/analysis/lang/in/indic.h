// Indic normalisation "normalize_in": in nine Indic scripts, rewrites a
// sequence that displays as one precomposed character into that character.
#ifndef KORVI_ANALYSIS_LANG_IN_INDIC_H_
#define KORVI_ANALYSIS_LANG_IN_INDIC_H_

#include "base/error.h"
#include "korvi/analysis/analysis.h"
#include "korvi/analysis/runes.h"
#include "korvi/registry/cache.h"

namespace korvi::analysis::in {

class IndicNormalizeFilter final : public TokenFilter {
 public:
  TokenStream Filter(TokenStream input) const override;
  bool ActsOnTermsAlone() const override { return true; }
};

// The rule on a decoded term.
void NormalizeIndic(Runes& s);

// Ignores the configuration and cache; never fails.
registry::TokenFilterConstructor NormalizerFilterConstructor();

// Registers "normalize_in". Safe to call more than once.
vesko::Status RegisterIndic();

}  // namespace korvi::analysis::in

#endif  // KORVI_ANALYSIS_LANG_IN_INDIC_H_
