// The Snowball stemmer filters of the supported languages,
// "stemmer_<code>_snowball".
#ifndef KORVI_ANALYSIS_LANG_SNOWBALL_SNOWBALL_FILTERS_H_
#define KORVI_ANALYSIS_LANG_SNOWBALL_SNOWBALL_FILTERS_H_

#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvi::analysis {

struct SnowballLanguage {
  std::string_view code;       // e.g. "en"
  std::string_view algorithm;  // the libstemmer algorithm, e.g. "english"
};

// The fourteen languages with a Snowball stemmer filter.
const std::vector<SnowballLanguage>& SnowballLanguages();

// Registers "stemmer_<code>_snowball" for each of them. Safe to call more
// than once.
vesko::Status RegisterSnowballStemmers();

}  // namespace korvi::analysis

#endif  // KORVI_ANALYSIS_LANG_SNOWBALL_SNOWBALL_FILTERS_H_
