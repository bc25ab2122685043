// A small renderer of Org-mode text to HTML.
//
// It renders what notes usually hold: the TITLE setting, headlines with task
// keywords (TODO, DONE), priorities and tags, a table of contents, lists,
// links (bracketed and bare), emphasis, blocks, tables, footnotes, entities
// and timestamps. Headlines tagged "noexport" are left out with their
// subtrees. Directives that name other files (INCLUDE, SETUPFILE) ask the
// caller's ReadFile hook for them.
#ifndef VESKO_PLATFORM_ORG_ORG_H_
#define VESKO_PLATFORM_ORG_ORG_H_

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vesko::platform::org {

// Reads a file that a directive names; its error ends the rendering.
using ReadFileFunc = std::function<Result<std::string>(std::string_view path)>;

struct Document {
  // The TITLE setting; empty without one.
  std::string title;
  std::string html;
};

// Renders `src`. Without a hook, directives naming other files fail.
Result<Document> Render(std::string_view src, const ReadFileFunc& read_file);

}  // namespace vesko::platform::org

#endif  // VESKO_PLATFORM_ORG_ORG_H_
