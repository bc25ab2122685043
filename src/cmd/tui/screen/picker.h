// The theme picker: the appearance mode and one dark and one light theme,
// each theme previewed live while it is highlighted. Confirming keeps the
// choice and writes tui.yaml; cancelling puts back the settings and the
// palette the picker opened with. Also what the settings overlay
// shares with it: the windowed lists, their range headers and applying a
// palette to the whole screen.
#ifndef VESKO_CMD_TUI_SCREEN_PICKER_H_
#define VESKO_CMD_TUI_SCREEN_PICKER_H_

#include <string>
#include <string_view>

#include "cmd/tui/screen/model.h"

namespace vesko::cmd::tui::screen {

// The part of a list of `n` entries that `room` rows show with the cursor
// at `cursor`: the cursor sits mid-window where the list allows. Entries
// [start, end); empty when there are no entries or no room.
struct ListWindow {
  int start = 0;
  int end = 0;
  friend bool operator==(const ListWindow&, const ListWindow&) = default;
};
ListWindow windowedList(int n, int room, int cursor);

// `title` alone when the window shows the whole list, else
// "title (first–last/total)".
std::string rangeHeader(std::string_view title, int start, int end, int total);

// Eight two-cell blocks of the palette's colours (base01, base08 ... base0e).
std::string renderSwatch(const Palette& palette);

// The picker's content (before its frame). Records the two visible windows
// in ThemeDarkStart/Count and ThemeLightStart/Count.
std::string ThemePicker(Model& m);

// The content and border colour of the theme picker or the settings
// overlay when one of them is the visible state; false otherwise.
bool PickerOverlay(Model& m, std::string* content, term::Color* border);

// Applies `palette` to every style of the screen and redraws the list; the
// result sets the terminal's default colours to match (or gives the
// terminal its own back).
Cmd applyPalette(Model& m, const ResolvedPalette& palette);
// The palette the configured appearance resolves to, applied.
Cmd applyResolvedPalette(Model& m);

// Keys while the picker is open.
Cmd ThemePickerKeys(Model& m, const term::KeyEvent& key);
// Shows the highlighted theme of the active list, without changing the
// configuration; nothing when the list is empty.
Cmd previewTheme(Model& m);
// Before moving in a list in "terminal" mode: the mode becomes the active
// list's ("dark" or "light"), in the picker and in the configuration.
void leaveTerminalModeForThemeList(Model& m);
// Cancels the picker: the theme settings it opened with come back, the
// palette is resolved again and the picker closes. Writes nothing.
Cmd CloseThemePickerWithRevert(Model& m);

}  // namespace vesko::cmd::tui::screen

#endif  // VESKO_CMD_TUI_SCREEN_PICKER_H_
