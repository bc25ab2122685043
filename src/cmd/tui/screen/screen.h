// The interactive search screen that `vesko search` opens when it is given
// no search terms. A small header on purpose: the screen's own headers bring
// the API client and the JSON library.
#ifndef VESKO_CMD_TUI_SCREEN_SCREEN_H_
#define VESKO_CMD_TUI_SCREEN_SCREEN_H_

#include "base/error.h"

namespace vesko::config {
struct Config;
}

namespace vesko::cmd::tui::screen {

// Runs the screen on the terminal until the user quits; the terminal is
// restored on every way out. Fails when no terminal can be opened.
Status SearchTUI(const config::Config& cfg);

}  // namespace vesko::cmd::tui::screen

#endif  // VESKO_CMD_TUI_SCREEN_SCREEN_H_
