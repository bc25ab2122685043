// The Hungarian analyzer "hu".
#ifndef KORVI_ANALYSIS_LANG_HU_HUNGARIAN_H_
#define KORVI_ANALYSIS_LANG_HU_HUNGARIAN_H_

#include "base/error.h"

namespace korvi::analysis::hu {

// The token filters of "hu", in order; its tokenizer is "unicode" and it
// has no character filter.
inline constexpr const char* kChain[] = {"to_lower", "stop_hu", "stemmer_hu_snowball"};

// Registers the analyzer "hu"; its components are found by name when it
// is built. Safe to call more than once.
vesko::Status RegisterHungarian();

}  // namespace korvi::analysis::hu

#endif  // KORVI_ANALYSIS_LANG_HU_HUNGARIAN_H_
