// The generic analyzers: "keyword" (the whole input as one token), "custom"
// (assembled from a configuration map) and "standard" (unicode tokenizer,
// lowercasing, English stop words).
#ifndef KORVI_ANALYSIS_ANALYZER_ANALYZERS_H_
#define KORVI_ANALYSIS_ANALYZER_ANALYZERS_H_

#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "korvi/analysis/analysis.h"
#include "korvi/registry/cache.h"

namespace korvi::analysis {

// A DefaultAnalyzer whose components are all looked up by name through the
// cache (so it shares the cache's single instance of each); the first
// failing lookup's error is returned unchanged.
vesko::Result<std::shared_ptr<const Analyzer>> NamedChainAnalyzer(registry::Cache& cache,
                                                                 const std::vector<std::string_view>& char_filters,
                                                                 std::string_view tokenizer,
                                                                 const std::vector<std::string_view>& token_filters);

// The "custom" analyzer's constructor: reads "char_filters", "tokenizer" and
// "token_filters" from the configuration.
vesko::Result<std::shared_ptr<const Analyzer>> CustomAnalyzerConstructor(const registry::Config& config,
                                                                        registry::Cache& cache);

// Registers "keyword", "custom" and "standard". Their components are found
// by name when an analyzer is built, so the tokenizers, filters and the
// "stop_en" list must be registered too. Safe to call more than once.
vesko::Status RegisterAnalyzers();

}  // namespace korvi::analysis

#endif  // KORVI_ANALYSIS_ANALYZER_ANALYZERS_H_
