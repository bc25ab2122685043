/*
 * Registers a builder for the analyzer "da"; the chain is assembled only when the builder runs, so
 * registration itself looks up no tokenizer or filter.
 */
#include "korvi/analysis/lang/da/danish.h"

#include <string_view>
#include <vector>

#include "korvi/analysis/analyzer/analyzers.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis::da {

vesko::Status RegisterDanish() {
  return registry::RegisterOnce([] { return registry::RegisterAnalyzer("da", [](const registry::Config&, registry::Cache& cache) {
      return NamedChainAnalyzer(cache, {}, "unicode", std::vector<std::string_view>(std::begin(kChain), std::end(kChain)));
    }); });
}

}  // namespace korvi::analysis::da
