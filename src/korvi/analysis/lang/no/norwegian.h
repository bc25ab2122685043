// The Norwegian analyzer "no".
#ifndef KORVI_ANALYSIS_LANG_NO_NORWEGIAN_H_
#define KORVI_ANALYSIS_LANG_NO_NORWEGIAN_H_

#include "base/error.h"

namespace korvi::analysis::no {

// The token filters of "no", in order; its tokenizer is "unicode" and it
// has no character filter.
inline constexpr const char* kChain[] = {"to_lower", "stop_no", "stemmer_no_snowball"};

// Registers the analyzer "no"; its components are found by name when it
// is built. Safe to call more than once.
vesko::Status RegisterNorwegian();

}  // namespace korvi::analysis::no

#endif  // KORVI_ANALYSIS_LANG_NO_NORWEGIAN_H_
