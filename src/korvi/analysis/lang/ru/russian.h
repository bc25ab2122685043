// The Russian analyzer "ru".
#ifndef KORVI_ANALYSIS_LANG_RU_RUSSIAN_H_
#define KORVI_ANALYSIS_LANG_RU_RUSSIAN_H_

#include "base/error.h"

namespace korvi::analysis::ru {

// The token filters of "ru", in order; its tokenizer is "unicode" and it
// has no character filter.
inline constexpr const char* kChain[] = {"to_lower", "stop_ru", "stemmer_ru_snowball"};

// Registers the analyzer "ru"; its components are found by name when it
// is built. Safe to call more than once.
vesko::Status RegisterRussian();

}  // namespace korvi::analysis::ru

#endif  // KORVI_ANALYSIS_LANG_RU_RUSSIAN_H_
