// The Finnish analyzer "fi".
#ifndef KORVI_ANALYSIS_LANG_FI_FINNISH_H_
#define KORVI_ANALYSIS_LANG_FI_FINNISH_H_

#include "base/error.h"

namespace korvi::analysis::fi {

// The token filters of "fi", in order; its tokenizer is "unicode" and it
// has no character filter.
inline constexpr const char* kChain[] = {"to_lower", "stop_fi", "stemmer_fi_snowball"};

// Registers the analyzer "fi"; its components are found by name when it
// is built. Safe to call more than once.
vesko::Status RegisterFinnish();

}  // namespace korvi::analysis::fi

#endif  // KORVI_ANALYSIS_LANG_FI_FINNISH_H_
