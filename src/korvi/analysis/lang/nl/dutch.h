// The Dutch analyzer "nl".
#ifndef KORVI_ANALYSIS_LANG_NL_DUTCH_H_
#define KORVI_ANALYSIS_LANG_NL_DUTCH_H_

#include "base/error.h"

namespace korvi::analysis::nl {

// The token filters of "nl", in order; its tokenizer is "unicode" and it
// has no character filter.
inline constexpr const char* kChain[] = {"to_lower", "stop_nl", "stemmer_nl_snowball"};

// Registers the analyzer "nl"; its components are found by name when it
// is built. Safe to call more than once.
vesko::Status RegisterDutch();

}  // namespace korvi::analysis::nl

#endif  // KORVI_ANALYSIS_LANG_NL_DUTCH_H_
