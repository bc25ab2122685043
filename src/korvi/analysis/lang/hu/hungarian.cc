/*
 * Registers the analyzer "hu" as a function that, when the analyzer is built, puts the filters
 * named in kChain behind the "unicode" tokenizer.
 */
#include "korvi/analysis/lang/hu/hungarian.h"

#include <string_view>
#include <vector>

#include "korvi/analysis/analyzer/analyzers.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis::hu {

vesko::Status RegisterHungarian() {
  return registry::RegisterOnce([] { return registry::RegisterAnalyzer("hu", [](const registry::Config&, registry::Cache& cache) {
      return NamedChainAnalyzer(cache, {}, "unicode", std::vector<std::string_view>(std::begin(kChain), std::end(kChain)));
    }); });
}

}  // namespace korvi::analysis::hu
