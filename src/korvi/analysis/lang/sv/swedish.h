// The Swedish analyzer "sv".
#ifndef KORVI_ANALYSIS_LANG_SV_SWEDISH_H_
#define KORVI_ANALYSIS_LANG_SV_SWEDISH_H_

#include "base/error.h"

namespace korvi::analysis::sv {

// The token filters of "sv", in order; its tokenizer is "unicode" and it
// has no character filter.
inline constexpr const char* kChain[] = {"to_lower", "stop_sv", "stemmer_sv_snowball"};

// Registers the analyzer "sv"; its components are found by name when it
// is built. Safe to call more than once.
vesko::Status RegisterSwedish();

}  // namespace korvi::analysis::sv

#endif  // KORVI_ANALYSIS_LANG_SV_SWEDISH_H_
