/*
 * Looks up embedded stop-word texts by language code and registers each as a token map, parsed
 * when the map is built, plus a stop filter that refers to that map by name.
 */
#include "korvi/analysis/lang/stop/stop_lists.h"

#include <memory>
#include <string>

#include "korvi/analysis/token/filters.h"
#include "korvi/analysis/token_map.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis {

std::string_view StopWordListText(std::string_view language) {
  for (const auto& list : StopWordLists()) {
    if (list.language == language) return list.text;
  }
  return {};
}

registry::TokenMapConstructor StopWordsTokenMapConstructor(std::string_view language) {
  // The text is looked up once, here, and the callback keeps only a view, so the text must outlive
  // it. An unknown language gives an empty view, not an error.
  const std::string_view text = StopWordListText(language);
  return [text](const registry::Config&, registry::Cache&) -> vesko::Result<std::shared_ptr<const TokenMap>> {
    auto map = std::make_shared<TokenMap>();
    VESKO_RETURN_IF_ERROR(map->LoadBytes(text));
    return map;
  };
}

vesko::Status RegisterStopWordLists() {
  return registry::RegisterOnce([]() -> vesko::Status {
    for (const auto& list : StopWordLists()) {
      const std::string name = "stop_" + std::string(list.language);
      // Map and filter can share one name, since they are registered as different kinds; the
      // filter's constructor receives the name to find its map.
      VESKO_RETURN_IF_ERROR(registry::RegisterTokenMap(name, StopWordsTokenMapConstructor(list.language)));
      VESKO_RETURN_IF_ERROR(registry::RegisterTokenFilter(name, StopTokenFilterConstructor(name)));
    }
    return vesko::Ok();
  });
}

}  // namespace korvi::analysis
