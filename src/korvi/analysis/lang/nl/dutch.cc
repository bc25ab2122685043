/*
 * Registers a builder for "nl" that hands kChain to NamedChainAnalyzer when the analyzer is built,
 * so the components named there need not exist at registration.
 */
#include "korvi/analysis/lang/nl/dutch.h"

#include <string_view>
#include <vector>

#include "korvi/analysis/analyzer/analyzers.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis::nl {

vesko::Status RegisterDutch() {
  return registry::RegisterOnce([] { return registry::RegisterAnalyzer("nl", [](const registry::Config&, registry::Cache& cache) {
      return NamedChainAnalyzer(cache, {}, "unicode", std::vector<std::string_view>(std::begin(kChain), std::end(kChain)));
    }); });
}

}  // namespace korvi::analysis::nl
