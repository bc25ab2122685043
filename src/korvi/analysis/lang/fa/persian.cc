/*
 * Folds Persian letter forms to their Arabic counterparts and registers the analyzer "fa" around
 * that filter. The chain is given by name, with this filter after "normalize_ar" and before
 * "stop_fa", so stop words are compared with folded terms.
 */
#include "korvi/analysis/lang/fa/persian.h"

#include <memory>
#include <string_view>
#include <vector>

#include "korvi/analysis/analyzer/analyzers.h"
#include "korvi/analysis/runes.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis::fa {

// Compacts each term in place: a character read is written back at most once, so the write index
// never passes the read position. A term made only of U+0654 becomes empty, but its token stays.
TokenStream PersianNormalizeFilter::Filter(TokenStream input) const {
  Runes s;
  for (Token& t : input) {
    s = DecodeRunes(t.Term);
    std::size_t out = 0;
    for (char32_t c : s) {
      switch (c) {
        case 0x06A9: c = 0x0643; break;
        case 0x06C0: case 0x06C1: c = 0x0647; break;
        case 0x06CC: case 0x06D2: c = 0x064A; break;
        // The continue belongs to the for loop and skips the write below.
        case 0x0654: continue;  // deleted
        default: break;
      }
      s[out++] = c;
    }
    // Cuts the tail left over after deletions: three characters with one deleted leave two.
    s.resize(out);
    t.Term = BuildTermFromRunes(s);
  }
  return input;
}

registry::TokenFilterConstructor NormalizerFilterConstructor() {
  auto filter = std::make_shared<const PersianNormalizeFilter>();
  return [filter](const registry::Config&, registry::Cache&) -> vesko::Result<std::shared_ptr<const TokenFilter>> {
    return filter;
  };
}

vesko::Status RegisterPersian() {
  return registry::RegisterOnce([]() -> vesko::Status {
    VESKO_RETURN_IF_ERROR(registry::RegisterTokenFilter("normalize_fa", NormalizerFilterConstructor()));
    return registry::RegisterAnalyzer("fa", [](const registry::Config&, registry::Cache& cache) {
      return NamedChainAnalyzer(cache, std::vector<std::string_view>(std::begin(kCharFilters), std::end(kCharFilters)),
                                "unicode", std::vector<std::string_view>(std::begin(kChain), std::end(kChain)));
    });
  });
}

}  // namespace korvi::analysis::fa
