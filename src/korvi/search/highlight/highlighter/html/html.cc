/*
 * Builds a highlighter from the cache's named fragmenter and formatter and registers its
 * constructor. It reuses the simple highlighter's class and adds only the fixed choice of parts.
 * Both parts are looked up when the constructor runs, so they have to be available by then.
 */
#include "korvi/search/highlight/highlighter/html/html.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "korvi/registry/registry.h"
#include "korvi/search/highlight/format/html/html.h"
#include "korvi/search/highlight/fragmenter/simple/simple.h"
#include "korvi/search/highlight/highlighter/simple/simple.h"

namespace korvi::search::highlight::highlighter::html {

vesko::Result<std::shared_ptr<const highlight::Highlighter>> Constructor(const registry::Config&,
                                                                          registry::Cache& cache) {
  auto fragmenter = cache.FragmenterNamed(fragmenter::simple::kName);
  if (!fragmenter) {
    // The cause is kept in the new error, and the formatter is not looked up after this failure.
    return vesko::Fail(vesko::Error::WithCause(
        fmt::format("error building fragmenter: {}", fragmenter.error().text()), fragmenter.error()));
  }
  auto formatter = cache.FragmentFormatterNamed(format::html::kName);
  if (!formatter) {
    return vesko::Fail(vesko::Error::WithCause(
        fmt::format("error building fragment formatter: {}", formatter.error().text()), formatter.error()));
  }
  // The config is not read, and the result points to const, so its holder cannot call the setters.
  return std::shared_ptr<const highlight::Highlighter>(simple::NewHighlighter(
      std::move(*fragmenter), std::move(*formatter), std::string(simple::kDefaultSeparator)));
}

vesko::Status RegisterHTMLHighlighter() {
  return registry::RegisterOnce([] { return registry::RegisterHighlighter(kName, Constructor); });
}

vesko::Status RegisterHighlightComponents() {
  VESKO_RETURN_IF_ERROR(fragmenter::simple::RegisterSimpleFragmenter());
  VESKO_RETURN_IF_ERROR(format::html::RegisterHTMLFragmentFormatter());
  VESKO_RETURN_IF_ERROR(simple::RegisterSimpleHighlighter());
  return RegisterHTMLHighlighter();
}

}  // namespace korvi::search::highlight::highlighter::html
