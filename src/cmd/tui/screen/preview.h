// The readable preview of a result as plain text: the server sends a
// preview with a template name, and each kind it knows (code, issue, video,
// or plain or HTML text) becomes text for the details pane. None of these
// fail: a preview that does not decode gives a short notice or its raw
// content. The output is not yet sanitised for the terminal.
#ifndef VESKO_CMD_TUI_SCREEN_PREVIEW_H_
#define VESKO_CMD_TUI_SCREEN_PREVIEW_H_

#include <string>
#include <string_view>

namespace vesko::cmd::tui::screen {

// An RFC 3339 date-time as "5 Mar 2024" (the day in the text's own offset);
// any other text unchanged.
std::string formatPreviewDate(std::string_view text);

// The text of a preview's content by its template.
std::string previewPlainText(std::string_view tmpl, std::string_view content);
std::string issuePreviewText(std::string_view content);
std::string videoPreviewText(std::string_view content);
// The visible text of an HTML page or fragment, trimmed.
std::string htmlPreviewText(std::string_view content);

}  // namespace vesko::cmd::tui::screen

#endif  // VESKO_CMD_TUI_SCREEN_PREVIEW_H_
