/*
 * Registers the Finnish analyzer "fi" as a chain of names and defines no filter itself, so the
 * stop filter and the stemmer must be registered before "fi" is first built.
 */
#include "korvi/analysis/lang/fi/finnish.h"

#include <string_view>
#include <vector>

#include "korvi/analysis/analyzer/analyzers.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis::fi {

vesko::Status RegisterFinnish() {
  return registry::RegisterOnce([] { return registry::RegisterAnalyzer("fi", [](const registry::Config&, registry::Cache& cache) {
      return NamedChainAnalyzer(cache, {}, "unicode", std::vector<std::string_view>(std::begin(kChain), std::end(kChain)));
    }); });
}

}  // namespace korvi::analysis::fi
