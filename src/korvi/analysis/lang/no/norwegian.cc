#include "korvi/analysis/lang/no/norwegian.h"

#include <mutex>
#include <string_view>
#include <vector>

#include "korvi/analysis/analyzer/analyzers.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis::no {

vesko::Status RegisterNorwegian() {
  static std::once_flag once;
  static vesko::Status status;
  std::call_once(once, [] {
    status = registry::RegisterAnalyzer("no", [](const registry::Config&, registry::Cache& cache) {
      return NamedChainAnalyzer(cache, {}, "unicode", std::vector<std::string_view>(std::begin(kChain), std::end(kChain)));
    });
  });
  return status;
}

}  // namespace korvi::analysis::no
