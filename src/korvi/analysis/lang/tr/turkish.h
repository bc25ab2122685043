// The Turkish analyzer "tr". The apostrophe filter runs first, so a suffix
// joined by an apostrophe is gone before lowercasing.
#ifndef KORVI_ANALYSIS_LANG_TR_TURKISH_H_
#define KORVI_ANALYSIS_LANG_TR_TURKISH_H_

#include "base/error.h"

namespace korvi::analysis::tr {

// The token filters of "tr", in order; its tokenizer is "unicode" and it
// has no character filter.
inline constexpr const char* kChain[] = {"apostrophe", "to_lower", "stop_tr", "stemmer_tr_snowball"};

// Registers the analyzer "tr"; its components are found by name when it
// is built. Safe to call more than once.
vesko::Status RegisterTurkish();

}  // namespace korvi::analysis::tr

#endif  // KORVI_ANALYSIS_LANG_TR_TURKISH_H_
