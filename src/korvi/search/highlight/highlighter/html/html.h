// The "html" highlighter: the simple highlighter over the cache's "simple"
// fragmenter and "html" formatter, with the separator "…".
#ifndef KORVI_SEARCH_HIGHLIGHT_HIGHLIGHTER_HTML_HTML_H_
#define KORVI_SEARCH_HIGHLIGHT_HIGHLIGHTER_HTML_HTML_H_

#include <memory>
#include <string_view>

#include "base/error.h"
#include "korvi/registry/cache.h"
#include "korvi/search/highlight/highlight.h"

namespace korvi::search::highlight::highlighter::html {

inline constexpr std::string_view kName = "html";

// Builds the highlighter from the cache's components.
vesko::Result<std::shared_ptr<const highlight::Highlighter>> Constructor(const registry::Config& config,
                                                                          registry::Cache& cache);

// Registers the highlighter "html". Safe to call more than once.
vesko::Status RegisterHTMLHighlighter();

// Registers all four highlighting components: the fragmenter "simple", the
// formatter "html" and the highlighters "simple" and "html".
vesko::Status RegisterHighlightComponents();

}  // namespace korvi::search::highlight::highlighter::html

#endif  // KORVI_SEARCH_HIGHLIGHT_HIGHLIGHTER_HTML_HTML_H_
