/*
 * Registers a builder for "no" that calls NamedChainAnalyzer with the "unicode" tokenizer and
 * views of the names in kChain, which are string literals and outlive them.
 */
#include "korvi/analysis/lang/no/norwegian.h"

#include <string_view>
#include <vector>

#include "korvi/analysis/analyzer/analyzers.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis::no {

vesko::Status RegisterNorwegian() {
  return registry::RegisterOnce([] { return registry::RegisterAnalyzer("no", [](const registry::Config&, registry::Cache& cache) {
      return NamedChainAnalyzer(cache, {}, "unicode", std::vector<std::string_view>(std::begin(kChain), std::end(kChain)));
    }); });
}

}  // namespace korvi::analysis::no
