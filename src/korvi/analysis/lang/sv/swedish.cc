/*
 * Registers "sv" as a callback that builds the chain on request, taking the tokenizer and filters
 * from the cache passed to it.
 */
#include "korvi/analysis/lang/sv/swedish.h"

#include <string_view>
#include <vector>

#include "korvi/analysis/analyzer/analyzers.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis::sv {

vesko::Status RegisterSwedish() {
  return registry::RegisterOnce([] { return registry::RegisterAnalyzer("sv", [](const registry::Config&, registry::Cache& cache) {
      // The views point at string literals, so they stay valid however long they are kept.
      return NamedChainAnalyzer(cache, {}, "unicode", std::vector<std::string_view>(std::begin(kChain), std::end(kChain)));
    }); });
}

}  // namespace korvi::analysis::sv
