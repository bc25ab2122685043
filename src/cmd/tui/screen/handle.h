// The update loop of the search screen: every message (window size, keys,
// pastes, the terminal's background colour, spinner ticks, the search
// channel's events and the server commands' answers) passes through Update,
// which changes the model and returns the command to run next. Also the
// actions that keys and hints share.
#ifndef VESKO_CMD_TUI_SCREEN_HANDLE_H_
#define VESKO_CMD_TUI_SCREEN_HANDLE_H_

#include <string_view>
#include <utility>
#include <vector>

#include "cmd/tui/screen/model.h"

namespace vesko::cmd::tui::screen {

// The start-up commands: cursor blink, server capabilities, background
// colour query, the first dial and the one listener of the event channel.
Cmd Init(Model& m);
Cmd Update(Model& m, const Msg& msg);

Cmd WindowSize(Model& m, int width, int height);
Cmd HandleResults(Model& m, const ResultsMsg& msg);

// The common actions; `handled` false for any other action.
std::pair<Cmd, bool> DispatchCommonAction(Model& m, std::string_view action);
Cmd ExecuteAction(Model& m, std::string_view action);
Cmd startSearch(Model& m, std::vector<Cmd> more = {});
Cmd doSearch(Model& m);
Cmd loadDetails(Model& m, bool focus, bool open);
Cmd ReloadDetails(Model& m);
Cmd CloseDetails(Model& m);
Cmd CloseOverlay(Model& m);
Cmd copySelectedURL(Model& m);

Cmd InputKeys(Model& m, const term::KeyEvent& key);
Cmd ResultsKeys(Model& m, const term::KeyEvent& key);
Cmd DetailsKeys(Model& m, const term::KeyEvent& key);
Cmd Paste(Model& m, const std::string& text);
Cmd updateSearchInput(Model& m, const Msg& msg);

}  // namespace vesko::cmd::tui::screen

#endif  // VESKO_CMD_TUI_SCREEN_HANDLE_H_
