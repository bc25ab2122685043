// The Romanian analyzer "ro".
#ifndef KORVI_ANALYSIS_LANG_RO_ROMANIAN_H_
#define KORVI_ANALYSIS_LANG_RO_ROMANIAN_H_

#include "base/error.h"

namespace korvi::analysis::ro {

// The token filters of "ro", in order; its tokenizer is "unicode" and it
// has no character filter.
inline constexpr const char* kChain[] = {"to_lower", "stop_ro", "stemmer_ro_snowball"};

// Registers the analyzer "ro"; its components are found by name when it
// is built. Safe to call more than once.
vesko::Status RegisterRomanian();

}  // namespace korvi::analysis::ro

#endif  // KORVI_ANALYSIS_LANG_RO_ROMANIAN_H_
