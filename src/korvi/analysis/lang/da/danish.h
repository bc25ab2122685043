// The Danish analyzer "da".
#ifndef KORVI_ANALYSIS_LANG_DA_DANISH_H_
#define KORVI_ANALYSIS_LANG_DA_DANISH_H_

#include "base/error.h"

namespace korvi::analysis::da {

// The token filters of "da", in order; its tokenizer is "unicode" and it
// has no character filter.
inline constexpr const char* kChain[] = {"to_lower", "stop_da", "stemmer_da_snowball"};

// Registers the analyzer "da"; its components are found by name when it
// is built. Safe to call more than once.
vesko::Status RegisterDanish();

}  // namespace korvi::analysis::da

#endif  // KORVI_ANALYSIS_LANG_DA_DANISH_H_
