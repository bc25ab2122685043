// Small text helpers of the screen's renderers: cutting and padding styled
// text to a width in cells, relative ages, the compact URL form, and the
// sanitisers that keep text from the server from driving the terminal.
#ifndef VESKO_CMD_TUI_SCREEN_TEXT_H_
#define VESKO_CMD_TUI_SCREEN_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/tui/styles.h"

namespace vesko::cmd::tui::screen {

// `text` and blanks up to `width` cells.
std::string rightPad(std::string_view text, int width);
// `text` cut to `width` cells (escape sequences kept whole, no ellipsis) and
// padded to exactly `width`; empty for a width of 0 or less.
std::string truncateAnsi(std::string_view text, int width);
// `text` cut to `width` cells with "…" when it is wider; empty for a width
// of 0 or less.
std::string truncateEllipsis(std::string_view text, int width);

// The age of `unix_seconds` relative to `now_seconds`: "now", "5m", "3h",
// "2d", "1w", "4mo", "2y"; empty for 0.
std::string relativeTime(std::int64_t unix_seconds, std::int64_t now_seconds);
std::string relativeTime(std::int64_t unix_seconds);

// Host (or `domain`) and path of a URL, "www." left out, cut to `width`.
std::string renderURL(std::string_view url, std::string_view domain, int width, const tui::Styles& styles);
// Whether `host` (with or without a port or brackets) is the local host.
bool isLocalHost(std::string_view host);
// The divider between history items and documents.
std::string sectionDivider(int width, const tui::Styles& styles);

// `text` without escape sequences and control characters (a tab becomes
// four spaces; line feeds stay).
std::string sanitizeTerminalText(std::string_view text);
// sanitizeTerminalText on one line: white space runs become one space,
// the ends trimmed.
std::string sanitizeTerminalLine(std::string_view text);
// sanitizeTerminalText with each line break as one space, spacing kept (for
// pasted or stored values that must stay on one row, such as a label).
std::string sanitizeOneRow(std::string_view text);
// White-space runs as one space, the ends trimmed.
std::string collapseSpace(std::string_view text);

// A title from the server, cut to `width` cells and drawn in `style`. The
// only escape sequences it keeps are SGR sequences, which the search uses to
// mark the matched words; the title style applies again after each of them.
std::string renderTitle(std::string_view title, int width, const platform::terminal::Style& style);

// "www." removed from the front of a name longer than 3 characters.
std::string_view stripWWW(std::string_view host);

}  // namespace vesko::cmd::tui::screen

#endif  // VESKO_CMD_TUI_SCREEN_TEXT_H_
