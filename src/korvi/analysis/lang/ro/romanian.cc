/*
 * Registers "ro" as a callback that assembles the chain from the cache it is handed, so the named
 * components must be registered before the first build.
 */
#include "korvi/analysis/lang/ro/romanian.h"

#include <string_view>
#include <vector>

#include "korvi/analysis/analyzer/analyzers.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis::ro {

vesko::Status RegisterRomanian() {
  return registry::RegisterOnce([] { return registry::RegisterAnalyzer("ro", [](const registry::Config&, registry::Cache& cache) {
      return NamedChainAnalyzer(cache, {}, "unicode", std::vector<std::string_view>(std::begin(kChain), std::end(kChain)));
    }); });
}

}  // namespace korvi::analysis::ro
