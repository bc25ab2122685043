// Clicks on the rows and buttons inside the overlays, and the wheel over the
// theme picker and the settings.
//
// Positions inside a box are counted from its top-left corner as drawn
// (`box`, from the frame just drawn): row 0 is the top border, row 1 the
// blank line of the content's padding, so the first content line is row 2,
// and the content text begins three columns in. The picker's and the
// settings' list windows are those their renderers recorded in the model.
#include <functional>
#include <string>
#include <utility>

#include "base/ascii.h"
#include "cmd/tui/screen/dialogs.h"
#include "cmd/tui/screen/mouse.h"
#include "cmd/tui/screen/picker.h"
#include "cmd/tui/screen/settings.h"

namespace vesko::cmd::tui::screen::mouse {

namespace {

// Box rows of the content lines that take clicks.
constexpr int kOverlayMouseDialogButtons = 6;
constexpr int kOverlayMousePrioritizeButtons = 7;
constexpr int kOverlayMouseMenuFirst = 2;
constexpr int kOverlayMouseModeRow = 2;
constexpr int kOverlayMouseDarkFirst = 6;
constexpr int kOverlayMouseAppearanceRow = 3;
constexpr int kOverlayMouseKeysFirst = 6;
// Columns from the box's left edge to its content text.
constexpr int kOverlayMouseContentColumn = 3;
// Where the first mode label begins on the mode row: after "Mode: ".
constexpr int kOverlayMouseFirstMode = 6;

int OverlayMouseThemeCount(int section) {
  const ThemeClasses lists = ClassifyThemes();
  return static_cast<int>(section == 0 ? lists.dark.size() : lists.light.size());
}

// A click on the mode row: the mode whose label is under content column
// `cc`, or nothing between the labels. Each label is its name with one cell
// on either side ("[dark]" or " dark "), one blank apart from the next.
Cmd OverlayMouseModeRow(Model& m, int cc) {
  int start = kOverlayMouseFirstMode;
  for (std::string_view mode : kColorSchemeModes) {
    const int len = static_cast<int>(mode.size());
    if (cc >= start && cc <= start + len + 1) {
      m.ThemePickerMode = std::string(mode);
      m.Cfg.tui.color_scheme = m.ThemePickerMode;
      return applyResolvedPalette(m);
    }
    start += len + 3;
  }
  return Cmd();
}

// A click on the visible row `pos` of a theme list: that list and entry
// become the picker's cursor and the theme is shown.
Cmd OverlayMouseThemeRow(Model& m, int section, int pos) {
  m.ThemePickerSection = section;
  if (section == 0) {
    m.DarkThemeIdx = m.ThemeDarkStart + pos;
  } else {
    m.LightThemeIdx = m.ThemeLightStart + pos;
  }
  // Picking a theme of one list leaves the terminal's own colours for it.
  leaveTerminalModeForThemeList(m);
  return previewTheme(m);
}

}  // namespace

Cmd overlayDialog(Model& m, const Event& e, const Bounds& box) {
  if (e.y - box.y != kOverlayMouseDialogButtons) return Cmd();
  // The confirm function is taken out before the dialog closes, as the
  // keys do: closing may open the view its answer lands in.
  std::function<Cmd()> confirm = std::exchange(m.DialogConfirm, nullptr);
  Cmd cmd;
  if (e.x - box.x >= box.width / 2 && confirm) {
    m.DialogBtnIdx = 1;
    cmd = confirm();
  }
  m.DismissDialog();
  return cmd;
}

Cmd overlayPrioritize(Model& m, const Event& e, const Bounds& box) {
  if (e.y - box.y != kOverlayMousePrioritizeButtons) return Cmd();
  const bool confirm = e.x - box.x >= box.width / 2;
  m.PrioritizeInput.Blur();
  m.IsDragging = false;
  m.DismissOverlay();
  Cmd refocus = m.State == ViewState::INPUT ? m.TextInput.Focus() : Cmd();
  if (!confirm) return refocus;
  m.PrioritizeBtnIdx = 1;
  std::string pattern(TrimASCIISpace(m.PrioritizeInput.Value()));
  // A blank pattern has nothing to add: the input only closes.
  if (pattern.empty()) return refocus;
  return BatchOf({std::move(refocus), PrioritizeRuleCmd(m, std::move(pattern))});
}

Cmd overlayContextMenu(Model& m, const Event& e, const Bounds& box) {
  const int entry = e.y - box.y - kOverlayMouseMenuFirst;
  if (entry < 0 || entry >= kContextMenuItemCount) return Cmd();
  m.MenuSelIdx = entry;
  return executeContextMenuAction(m);
}

Cmd settingsInside(Model& m, const Event& e, const Bounds& box) {
  const int r = e.y - box.y;
  // A first click highlights a row, a second one on it acts.
  if (r == kOverlayMouseAppearanceRow) {
    if (m.SettingsIdx == 0) return cycleAppearanceMode(m);
    m.SettingsIdx = 0;
    return Cmd();
  }
  if (r >= kOverlayMouseKeysFirst && r < kOverlayMouseKeysFirst + m.SettingsCount) {
    const int row = m.SettingsStart + r - kOverlayMouseKeysFirst + 1;
    if (row == m.SettingsIdx) {
      m.SettingsEditMode = true;
      m.SettingsEditErr.clear();
    } else {
      m.SettingsIdx = row;
    }
  }
  return Cmd();
}

Cmd themePickerInside(Model& m, const Event& e, const Bounds& box) {
  const int r = e.y - box.y;
  if (r == kOverlayMouseModeRow) return OverlayMouseModeRow(m, e.x - box.x - kOverlayMouseContentColumn);
  if (r >= kOverlayMouseDarkFirst && r < kOverlayMouseDarkFirst + m.ThemeDarkCount) {
    return OverlayMouseThemeRow(m, 0, r - kOverlayMouseDarkFirst);
  }
  // The light list follows the dark one after a blank row and its header.
  const int light_first = kOverlayMouseDarkFirst + m.ThemeDarkCount + 2;
  if (r >= light_first && r < light_first + m.ThemeLightCount) return OverlayMouseThemeRow(m, 1, r - light_first);
  return Cmd();
}

Cmd themePickerScroll(Model& m, const Event& e) {
  if (wheelDelta(e) == 0) return Cmd();
  const bool was_terminal = m.ThemePickerMode == "terminal";
  leaveTerminalModeForThemeList(m);
  const bool dark = m.ThemePickerSection == 0;
  int& idx = dark ? m.DarkThemeIdx : m.LightThemeIdx;
  Cmd shown;
  bool moved = false;
  handleScroll(e, idx, 0, OverlayMouseThemeCount(dark ? 0 : 1) - 1, [&] {
    moved = true;
    shown = previewTheme(m);
  });
  // Leaving the terminal's colours at the end of a list still shows the
  // highlighted theme.
  if (was_terminal && !moved) shown = previewTheme(m);
  return shown;
}

Cmd settingsScroll(Model& m, const Event& e) {
  handleScroll(e, m.SettingsIdx, 0, static_cast<int>(m.Cfg.hotkeys.tui.size()));
  return Cmd();
}

}  // namespace vesko::cmd::tui::screen::mouse
