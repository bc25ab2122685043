// The whole catalogue of language analyzers, registered with one call.
#ifndef KORVI_ANALYSIS_LANG_ALL_CATALOGUE_H_
#define KORVI_ANALYSIS_LANG_ALL_CATALOGUE_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "korvi/analysis/analysis.h"

namespace korvi::analysis::lang {

// The names of the language analyzers, one per supported language.
inline constexpr std::string_view kCatalogue[] = {
    "ar", "cjk", "ckb", "da", "de", "en", "es", "fa", "fi", "fr", "hi",
    "hr", "hu", "it", "nl", "no", "pl", "pt", "ro", "ru", "sv", "tr",
};

// Registers every analyzer of the catalogue with all the components their
// chains name: the generic tokenizers, character and token filters, the
// "keyword", "custom" and "standard" analyzers, the stop lists, the Snowball
// stemmers and each language's own filters, in an order in which every
// registration finds what it builds on. Safe to call more than once and from
// several threads; the first failure is returned on every call.
vesko::Status RegisterLanguageAnalyzers();

// The name of the variant of `analyzer` that keeps stop words.
std::string KeepStopWordsName(std::string_view analyzer);

// The same chain as `analyzer` with every stop filter removed; fails for an
// analyzer that is not a chain of character filters, tokenizer and token
// filters.
vesko::Result<std::shared_ptr<const Analyzer>> WithoutStopFilters(const std::shared_ptr<const Analyzer>& analyzer);

}  // namespace korvi::analysis::lang

#endif  // KORVI_ANALYSIS_LANG_ALL_CATALOGUE_H_
