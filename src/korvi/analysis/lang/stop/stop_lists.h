// The built-in stop-word lists, one per supported language, each registered
// as a token map and as a stop filter under "stop_" + language code.
#ifndef KORVI_ANALYSIS_LANG_STOP_STOP_LISTS_H_
#define KORVI_ANALYSIS_LANG_STOP_STOP_LISTS_H_

#include <string_view>
#include <vector>

#include "base/error.h"
#include "korvi/registry/cache.h"

namespace korvi::analysis {

// A list's language code and its text in the token-map line format.
struct StopWordList {
  std::string_view language;
  std::string_view text;
};

// Every embedded list, ordered by language code.
const std::vector<StopWordList>& StopWordLists();

// The text of one language's list; empty when there is none.
std::string_view StopWordListText(std::string_view language);

// The token-map constructor of one language's list: loads the embedded text
// into a new map; the configuration and cache are not read.
registry::TokenMapConstructor StopWordsTokenMapConstructor(std::string_view language);

// Registers, for every list, the token map and the stop filter "stop_<code>".
// Safe to call more than once.
vesko::Status RegisterStopWordLists();

}  // namespace korvi::analysis

#endif  // KORVI_ANALYSIS_LANG_STOP_STOP_LISTS_H_
