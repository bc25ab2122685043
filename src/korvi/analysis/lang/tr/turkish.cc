/*
 * Registers "tr" as a callback that passes the names of kChain on in array order, so reordering
 * that array changes how Turkish text is analysed.
 */
#include "korvi/analysis/lang/tr/turkish.h"

#include <string_view>
#include <vector>

#include "korvi/analysis/analyzer/analyzers.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis::tr {

vesko::Status RegisterTurkish() {
  return registry::RegisterOnce([] { return registry::RegisterAnalyzer("tr", [](const registry::Config&, registry::Cache& cache) {
      return NamedChainAnalyzer(cache, {}, "unicode", std::vector<std::string_view>(std::begin(kChain), std::end(kChain)));
    }); });
}

}  // namespace korvi::analysis::tr
