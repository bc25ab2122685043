// The content of the details pane: the result's title and URL, a line of
// facts (author, date, type and site from the preview's metadata, or the
// document's domain, language and type; its age and earlier versions), its
// label and description, and the readable preview as plain text, wrapped to
// the pane. Every text from the server is sanitised before it is drawn.
#ifndef VESKO_CMD_TUI_SCREEN_DETAILS_H_
#define VESKO_CMD_TUI_SCREEN_DETAILS_H_

#include <string>
#include <string_view>
#include <vector>

#include "cmd/tui/screen/model.h"

namespace vesko::cmd::tui::screen {

// The whole, wrapped content of the details viewport.
std::string ResultDetailsContent(const Model& m);

// `text` wrapped to `width` cells (at least 1): lines break at white space
// and after "/" and "-", words still too long are cut; wrapped lines do not
// begin with white space. Escape sequences stay whole and take no width.
std::string wrapDetailsText(std::string_view text, int width);

// The facts line's entries for `doc` (null when no listed document matches)
// and the preview's metadata.
std::vector<std::string> previewFacts(const Model& m, const client::Document* doc, const client::JSONMap& meta);

}  // namespace vesko::cmd::tui::screen

#endif  // VESKO_CMD_TUI_SCREEN_DETAILS_H_
