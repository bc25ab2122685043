// The settings overlay: the appearance mode and every configured key
// binding. The mode cycles in place; a binding takes the next key pressed,
// or gets its default key back, and the key map follows at once. Changes
// are written to tui.yaml.
#ifndef VESKO_CMD_TUI_SCREEN_SETTINGS_H_
#define VESKO_CMD_TUI_SCREEN_SETTINGS_H_

#include <string>
#include <string_view>

#include "cmd/tui/screen/model.h"

namespace vesko::cmd::tui::screen {

// How the appearance row names a colour scheme.
std::string appearanceLabel(std::string_view scheme);

// The overlay's content (before its frame). Records the visible window of
// the key rows in SettingsStart and SettingsCount.
std::string Settings(Model& m);

// Keys while the settings are open.
Cmd SettingsKeys(Model& m, const term::KeyEvent& key);
// The next appearance mode, applied and written to tui.yaml; a failed write
// shows "Could not save appearance" in the overlay.
Cmd cycleAppearanceMode(Model& m);
// A key pressed while a binding waits for its new key.
Cmd settingsEditKey(Model& m, const term::KeyEvent& key);

}  // namespace vesko::cmd::tui::screen

#endif  // VESKO_CMD_TUI_SCREEN_SETTINGS_H_
