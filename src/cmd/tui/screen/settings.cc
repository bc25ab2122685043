// The settings overlay's content and keys.
#include "cmd/tui/screen/settings.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "cmd/tui/screen/handle.h"
#include "cmd/tui/screen/picker.h"
#include "cmd/tui/screen/text.h"
#include "config/config.h"
#include "logging/log.h"
#include "platform/terminal/width.h"

namespace vesko::cmd::tui::screen {

namespace {

// An error line stays this long unless something clears it earlier.
constexpr std::chrono::seconds kSettingsErrTime{2};

// The clear comes back as a message from a one-shot tick, so the error is removed on the update
// loop. The duration is cast because the constant is in seconds.
Cmd SettingsErrTimer() {
  return Cmd::Tick(std::chrono::duration_cast<std::chrono::milliseconds>(kSettingsErrTime),
                   [] { return Msg(SettingsErrClearMsg{}); });
}

// The default key to give `action` back: `current` when it already is one
// of its defaults; else the first default key that no other action holds,
// so that restoring does not clash where it need not; else the first
// default key. None when the action has no default key.
std::optional<std::string> SettingsDefaultKey(const config::StringMap& configured, const std::string& action,
                                              const std::string& current) {
  // `first` is the first default key seen and `free` the first that is unbound or already held by
  // this action. With defaults a and b, where another action holds a and nobody holds b, the
  // result is b. If others hold both, the result is a, and settingsEditKey then reports the
  // conflict.
  std::optional<std::string> first;
  std::optional<std::string> free;
  for (const auto& [key, bound] : config::DefaultTUIHotkeys()) {
    if (bound != action) continue;
    if (key == current) return key;
    if (!first) first = key;
    if (!free) {
      const auto it = configured.find(key);
      if (it == configured.end() || it->second == action) free = key;
    }
  }
  return free ? free : first;
}

void SettingsRebind(Model& m, const std::string& old_key, const std::string& new_key, const std::string& action) {
  auto& hotkeys = m.Cfg.hotkeys.tui;
  // Erase before insert: when the old and new key are the same, the reverse order would delete the
  // binding just written. The caller must have ruled out a new key held by another action, because
  // the assignment overwrites it.
  hotkeys.erase(old_key);
  hotkeys[new_key] = action;
  // Key lookup goes through m.Keys, so it has to be rebuilt after each change of the map. Saving
  // to disk is left to the caller.
  m.Keys.Rebuild(hotkeys);
  // Binding a key the action already had leaves one row fewer.
  m.SettingsIdx = std::min(m.SettingsIdx, static_cast<int>(hotkeys.size()));
}

}  // namespace

std::string appearanceLabel(std::string_view scheme) {
  if (scheme == "auto") return "Auto (dark/light)";
  if (scheme == "dark") return "Dark theme";
  if (scheme == "light") return "Light theme";
  // An empty setting counts as the terminal mode, as it does in cycleAppearanceMode.
  if (scheme == "terminal" || scheme.empty()) return "Terminal (pass-through)";
  return sanitizeTerminalLine(scheme);
}

std::string Settings(Model& m) {
  const std::vector<SettingsItem> items = m.SortedSettingsItems();
  const int n = static_cast<int>(items.size());
  // The error takes two more lines, a blank one and its text. At height 24 the list gets 14 rows,
  // or 12 with an error; very low terminals still get one.
  const int room = std::max(m.Height - (m.SettingsEditErr.empty() ? 10 : 12), 1);
  // Row 0 is the appearance line and binding i sits on row i + 1, so the list's focus is
  // SettingsIdx - 1, held at 0 while the appearance row is selected.
  const ListWindow w = windowedList(n, room, std::max(m.SettingsIdx - 1, 0));
  m.SettingsStart = w.start;
  m.SettingsCount = w.end - w.start;

  std::vector<std::string> keys;
  keys.reserve(items.size());
  int key_width = 0;
  // The width is taken over all keys, not just the visible ones, so the arrow column stays put
  // while the list scrolls. `keys` shares its indexes with `items`.
  for (const SettingsItem& item : items) {
    keys.push_back(sanitizeTerminalLine(FormatKey(item.Key)));
    key_width = std::max(key_width, term::StringWidth(keys.back()));
  }

  std::string text = m.Styles.title.Render("Settings");
  text += '\n';
  const std::string label = appearanceLabel(m.Cfg.tui.color_scheme);
  text += m.SettingsIdx == 0 ? m.Styles.theme_picker_selected.Render("▸ Appearance  " + label)
                             : m.Styles.theme_picker_item.Render("  Appearance  " + label);
  text += "\n\n";
  text += m.Styles.help_header.Render(rangeHeader("Keybindings", w.start, w.end, n));
  for (int i = w.start; i < w.end; ++i) {
    const std::size_t at = static_cast<std::size_t>(i);
    const std::string action = sanitizeTerminalLine(items[at].Action);
    text += '\n';
    if (m.SettingsIdx == i + 1 && m.SettingsEditMode) {
      text += m.Styles.theme_picker_selected.Render("▸ Press a key...  →  " + action);
    } else if (m.SettingsIdx == i + 1) {
      text += m.Styles.theme_picker_selected.Render("▸ " + rightPad(keys[at], key_width) + "  →  " + action);
    } else {
      text += m.Styles.theme_picker_item.Render("  " + rightPad(keys[at], key_width) + "  →  " + action);
    }
  }
  if (!m.SettingsEditErr.empty()) {
    term::Style err;
    err.Foreground(m.Styles.dialog_border);
    text += "\n\n";
    text += err.Render("  " + sanitizeTerminalLine(m.SettingsEditErr));
  }
  text += "\n\n";
  if (m.SettingsEditMode) {
    text += m.Styles.hint.Render("press any key to bind  esc restore default");
  } else {
    // The key names are looked up at each draw, so the hint follows a rebinding.
    text += m.Styles.hint.Render(m.Keys.BestKey("scroll_down") + " navigate  " + m.Keys.BestKey("open_result") + " " +
                                 (m.SettingsIdx != 0 ? "rebind" : "change mode") + "  " +
                                 m.Keys.BestKey("toggle_theme") + " themes  ⎋ close");
  }
  return m.Styles.help.Render(text);
}

Cmd cycleAppearanceMode(Model& m) {
  const std::string& current = m.Cfg.tui.color_scheme;
  // The next mode is computed into its own string first, since `current` refers to the field
  // overwritten below.
  const std::string next = NextColorSchemeMode(current.empty() ? std::string_view("terminal") : current);
  m.Cfg.tui.color_scheme = next;
  m.ThemePickerMode = next;
  // The palette is applied before the write, so a failed save still leaves the new mode in effect
  // for this session, and the colour command is returned either way.
  Cmd colors = applyResolvedPalette(m);
  if (auto st = m.Cfg.SaveTUIConfig(); !st) {
    logging::Warn().Err(st.error()).Msg("failed to save TUI appearance");
    m.SettingsEditErr = "Could not save appearance";
  }
  return colors;
}

Cmd settingsEditKey(Model& m, const term::KeyEvent& key) {
  const std::string& k = key.name;
  const std::vector<SettingsItem> items = m.SortedSettingsItems();
  // `row` points into the local `items`, not into the live map, so its key and action stay valid
  // while SettingsRebind erases and inserts. It is null on the appearance row or when the index is
  // past the list.
  const SettingsItem* row = m.SettingsIdx >= 1 && m.SettingsIdx <= static_cast<int>(items.size())
                                ? &items[static_cast<std::size_t>(m.SettingsIdx - 1)]
                                : nullptr;
  const config::StringMap& hotkeys = m.Cfg.hotkeys.tui;
  // Esc is tested before the binding code, so pressing it here restores a default and never binds
  // Esc itself.
  if (k == "esc") {
    // Waiting ends before the outcome is known: a conflicting default also leaves edit mode,
    // unlike a conflicting key press further down.
    m.SettingsEditMode = false;
    if (row == nullptr) return Cmd();
    const std::optional<std::string> d = SettingsDefaultKey(hotkeys, row->Action, row->Key);
    if (!d || *d == row->Key) return Cmd();
    if (const auto it = hotkeys.find(*d); it != hotkeys.end() && it->second != row->Action) {
      m.SettingsEditErr = fmt::format("default {} conflicts with {}", FormatKey(*d), it->second);
      return SettingsErrTimer();
    }
    // Written to tui.yaml with the next save of the settings.
    SettingsRebind(m, row->Key, *d, row->Action);
    return Cmd();
  }
  // Enter is refused with edit mode still on, so the next key press is taken as another try.
  if (k == "enter") {
    m.SettingsEditErr = "Cannot bind Enter";
    return SettingsErrTimer();
  }
  if (row == nullptr) {
    m.SettingsEditMode = false;
    return Cmd();
  }
  // Only a key held by a different action is a conflict. A key this action already has passes, and
  // the two rows become one.
  if (const auto it = hotkeys.find(k); it != hotkeys.end() && it->second != row->Action) {
    m.SettingsEditErr = fmt::format("{} already bound to {}", FormatKey(k), it->second);
    return SettingsErrTimer();
  }
  SettingsRebind(m, row->Key, k, row->Action);
  m.SettingsEditMode = false;
  // A failed write is only logged; the new binding keeps working in this session.
  if (auto st = m.Cfg.SaveTUIConfig(); !st) logging::Warn().Err(st.error()).Msg("failed to save TUI config");
  return Cmd();
}

Cmd SettingsKeys(Model& m, const term::KeyEvent& key) {
  // This must come before the action lookup: while a binding waits, a key that already has an
  // action is input for the binding, not a command.
  if (m.SettingsEditMode) return settingsEditKey(m, key);
  const std::string a = m.Keys.Action(key);
  // The upper limit is the count itself, not count - 1, because of the appearance row: 12 bindings
  // give rows 0 to 12.
  const int rows = static_cast<int>(m.Cfg.hotkeys.tui.size());
  if (a == "scroll_up" || a == "scroll_down") {
    const int step = a == "scroll_up" ? -1 : 1;
    m.SettingsIdx = std::clamp(m.SettingsIdx + step, 0, rows);
    return Cmd();
  }
  if (a == "toggle_focus") {
    // Other keys bound to toggle_focus do nothing here; closing needs both that action and the Esc
    // key.
    if (key.name != "esc") return Cmd();
    return CloseOverlay(m);
  }
  if (a == "toggle_theme") {
    // Without colours there is nothing to pick.
    if (m.ThemeName != "no-color") m.OpenThemePicker();
    return Cmd();
  }
  if (a == "open_result") {
    if (m.SettingsIdx == 0) return cycleAppearanceMode(m);
    m.SettingsEditMode = true;
    // Drops an error left from an earlier attempt, which also gives its two lines back to the
    // list.
    m.SettingsEditErr.clear();
    return Cmd();
  }
  return Cmd();
}

}  // namespace vesko::cmd::tui::screen
