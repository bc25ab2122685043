/*
 * Registers "ru" as a callback; registration itself looks up no component, so a name in kChain
 * that is not registered shows only when the analyzer is built.
 */
#include "korvi/analysis/lang/ru/russian.h"

#include <string_view>
#include <vector>

#include "korvi/analysis/analyzer/analyzers.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis::ru {

vesko::Status RegisterRussian() {
  return registry::RegisterOnce([] { return registry::RegisterAnalyzer("ru", [](const registry::Config&, registry::Cache& cache) {
      return NamedChainAnalyzer(cache, {}, "unicode", std::vector<std::string_view>(std::begin(kChain), std::end(kChain)));
    }); });
}

}  // namespace korvi::analysis::ru
