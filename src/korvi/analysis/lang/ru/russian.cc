#include "korvi/analysis/lang/ru/russian.h"

#include <mutex>
#include <string_view>
#include <vector>

#include "korvi/analysis/analyzer/analyzers.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis::ru {

vesko::Status RegisterRussian() {
  static std::once_flag once;
  static vesko::Status status;
  std::call_once(once, [] {
    status = registry::RegisterAnalyzer("ru", [](const registry::Config&, registry::Cache& cache) {
      return NamedChainAnalyzer(cache, {}, "unicode", std::vector<std::string_view>(std::begin(kChain), std::end(kChain)));
    });
  });
  return status;
}

}  // namespace korvi::analysis::ru
