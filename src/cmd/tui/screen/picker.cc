// The theme picker's content and keys.
#include "cmd/tui/screen/picker.h"

#include <algorithm>

#include <fmt/format.h>

#include "cmd/tui/screen/details.h"
#include "cmd/tui/screen/handle.h"
#include "cmd/tui/screen/render.h"
#include "cmd/tui/screen/settings.h"
#include "cmd/tui/screen/text.h"
#include "logging/log.h"
#include "platform/terminal/width.h"

namespace vesko::cmd::tui::screen {

namespace {

// The terminal's default colours for the palette in force: the theme's
// background and text, or the terminal's own in "terminal" mode and
// without colours.
Cmd PickerTerminalColors(const Model& m) {
  const std::string& scheme = m.Cfg.tui.color_scheme;
  // An empty scheme counts as "terminal". The hex test needs both values empty: if one is set,
  // both are passed on, the empty one as "".
  if (scheme.empty() || scheme == "terminal" || m.ThemeName == "no-color" ||
      (m.ForegroundHex.empty() && m.BackgroundHex.empty())) {
    return Cmd::SetDefaultColors("", "");
  }
  return Cmd::SetDefaultColors(m.ForegroundHex, m.BackgroundHex);
}

// The entry at `idx`, or null when the list has none there.
const std::string* PickerEntry(const std::vector<std::string>& list, int idx) {
  // The result points into `list`, so the list must outlive it; callers keep their ThemeClasses in
  // a local for that reason.
  if (idx < 0 || static_cast<std::size_t>(idx) >= list.size()) return nullptr;
  return &list[static_cast<std::size_t>(idx)];
}

// One theme row: cursor mark (active list only), configured mark, the name
// filled to `name_width`, then the swatch.
std::string PickerRow(const Model& m, const std::string& name, bool active, bool cursor, bool configured,
                      int name_width) {
  // Each mark is two cells wide and is replaced by two spaces, so names line up whether or not a
  // row carries marks.
  std::string text = active && cursor ? "▸ " : "  ";
  text += configured ? "● " : "  ";
  text += rightPad(sanitizeTerminalLine(name), name_width);
  text += "  ";
  // The selected style follows the cursor in both lists; only the "▸" depends on which list is
  // active.
  const term::Style& style = cursor ? m.Styles.theme_picker_selected : m.Styles.theme_picker_item;
  std::string out = style.Render(text);
  // The lookup takes the raw name, not the sanitized one shown. A name without a palette gets a
  // row without a swatch.
  if (const auto palette = GetPalette(name)) out += renderSwatch(*palette);
  return out;
}

// The header and the visible rows of one list.
void PickerList(const Model& m, std::vector<std::string>& lines, std::string_view title,
                const std::vector<std::string>& names, ListWindow w, bool active, int cursor,
                const std::string& configured, int name_width) {
  const std::string header = rangeHeader(title, w.start, w.end, static_cast<int>(names.size()));
  lines.push_back(active ? m.Styles.sel_title.Render(header) : m.Styles.gray.Render(header));
  // `i` and `cursor` both count from the start of the whole list, not of the window.
  for (int i = w.start; i < w.end; ++i) {
    const std::string& name = names[static_cast<std::size_t>(i)];
    lines.push_back(PickerRow(m, name, active, i == cursor, name == configured, name_width));
  }
}

}  // namespace

ListWindow windowedList(int n, int room, int cursor) {
  if (n < 1 || room < 1) return ListWindow{};
  const int k = std::min(room, n);
  // The upper bound n - k keeps the window full at the end of the list, and 0 then wins for a
  // cursor near the top. With n = 11 and room = 6, cursor 5 gives [2, 8), cursor 10 gives [5, 11)
  // and cursor 0 gives [0, 6).
  const int start = std::max(std::min(cursor - k / 2, n - k), 0);
  return ListWindow{start, start + k};
}

std::string rangeHeader(std::string_view title, int start, int end, int total) {
  if (start == 0 && end == total) return std::string(title);
  // `start` counts from 0 and `end` is exclusive, so [5, 11) of 11 reads "(6–11/11)".
  return fmt::format("{} ({}–{}/{})", title, start + 1, end, total);
}

std::string renderSwatch(const Palette& palette) {
  std::string out;
  for (const std::string* slot : {&palette.base01, &palette.base08, &palette.base09, &palette.base0a, &palette.base0b,
                                  &palette.base0c, &palette.base0d, &palette.base0e}) {
    const term::Color c = term::ParseColor(*slot);
    // A colour that does not parse still takes two cells, which keeps the swatch 16 cells wide.
    if (c.kind == term::Color::Kind::kNone) {
      out += "  ";
      continue;
    }
    term::Style cell;
    cell.Background(c);
    out += cell.Render("  ");
  }
  return out;
}

std::string ThemePicker(Model& m) {
  const ThemeClasses lists = ClassifyThemes();
  // Measured over all names, hidden ones included, so the swatches form one column across both
  // lists and do not shift while scrolling.
  int name_width = 0;
  for (const auto* list : {&lists.dark, &lists.light}) {
    for (const std::string& name : *list) {
      name_width = std::max(name_width, term::StringWidth(sanitizeTerminalLine(name)));
    }
  }
  // Twelve rows go to everything but theme rows: the eight other lines built below and four rows
  // of frame. The minimum of 2 leaves each list one row on a very low terminal.
  const int avail = std::max(m.Height - 12, 2);
  // An odd row goes to the dark list: 13 rows split into 7 and 6. Rows a short list leaves unused
  // are not lent to the other.
  const int dark_rows = (avail + 1) / 2;
  const ListWindow dw = windowedList(static_cast<int>(lists.dark.size()), dark_rows, m.DarkThemeIdx);
  const ListWindow lw = windowedList(static_cast<int>(lists.light.size()), avail - dark_rows, m.LightThemeIdx);
  m.ThemeDarkStart = dw.start;
  m.ThemeDarkCount = dw.end - dw.start;
  m.ThemeLightStart = lw.start;
  m.ThemeLightCount = lw.end - lw.start;

  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(avail) + 10);
  std::string modes = "Mode: ";
  bool first = true;
  for (std::string_view mode : kColorSchemeModes) {
    if (!first) modes += ' ';
    first = false;
    if (mode == m.ThemePickerMode) {
      // Brackets and spaces take the same width, so the labels stay in place as the mode changes.
      modes += m.Styles.theme_picker_selected.Render("[" + std::string(mode) + "]");
    } else {
      modes += m.Styles.gray.Render(" " + std::string(mode) + " ");
    }
  }
  lines.push_back(std::move(modes));
  lines.push_back(m.Styles.gray.Render("Terminal mode keeps your terminal colors (pass-through)."));
  lines.emplace_back();
  PickerList(m, lines, "Dark Themes", lists.dark, dw, m.ThemePickerSection == 0, m.DarkThemeIdx,
             m.Cfg.tui.dark_theme, name_width);
  lines.emplace_back();
  PickerList(m, lines, "Light Themes", lists.light, lw, m.ThemePickerSection == 1, m.LightThemeIdx,
             m.Cfg.tui.light_theme, name_width);
  lines.emplace_back();
  lines.push_back(m.Styles.hint.Render(m.Keys.BestKey("scroll_down") + " navigate  ⇥ section  " +
                                       m.Keys.BestKey("toggle_theme") + " mode  " + m.Keys.BestKey("open_result") +
                                       " confirm  ⎋ cancel"));
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return m.Styles.theme_picker.Render(text);
}

// When this returns false, neither output has been written.
bool PickerOverlay(Model& m, std::string* content, term::Color* border) {
  if (m.State == ViewState::THEME_PICKER) {
    *content = ThemePicker(m);
    *border = m.Styles.theme_border;
    return true;
  }
  if (m.State == ViewState::SETTINGS) {
    *content = Settings(m);
    *border = m.Styles.help_border;
    return true;
  }
  return false;
}

Cmd applyPalette(Model& m, const ResolvedPalette& palette) {
  // This has to come first: the colours returned at the end are read from the model, and earlier
  // they would still be the previous theme's.
  m.ApplyTheme(palette);
  RefreshViewport(m);
  if (!m.DetailsURL.empty()) m.Details.SetContent(ResultDetailsContent(m));
  return PickerTerminalColors(m);
}

// Reads the configuration, so callers store their changes there before calling.
Cmd applyResolvedPalette(Model& m) { return applyPalette(m, ResolvePalette(m.Cfg.tui, m.IsDarkBg)); }

void leaveTerminalModeForThemeList(Model& m) {
  if (m.ThemePickerMode != "terminal") return;
  m.ThemePickerMode = m.ThemePickerSection == 1 ? "light" : "dark";
  // The configuration must change too, or PickerTerminalColors would still see "terminal" and give
  // the terminal its own colours under a previewed theme.
  m.Cfg.tui.color_scheme = m.ThemePickerMode;
}

Cmd previewTheme(Model& m) {
  const ThemeClasses lists = ClassifyThemes();
  const std::string* name = nullptr;
  if (m.ThemePickerSection == 0) {
    name = PickerEntry(lists.dark, m.DarkThemeIdx);
  } else if (m.ThemePickerSection == 1) {
    name = PickerEntry(lists.light, m.LightThemeIdx);
  }
  if (name == nullptr) return Cmd();
  const auto palette = GetPalette(*name);
  if (!palette) return Cmd();
  // The highlighted theme is applied whatever the mode, so a light theme can show while the mode
  // is "dark".
  return applyPalette(m, ResolvedPalette{*name, *palette});
}

Cmd CloseThemePickerWithRevert(Model& m) {
  m.Cfg.tui.dark_theme = m.OrigDarkTheme;
  m.Cfg.tui.light_theme = m.OrigLightTheme;
  m.Cfg.tui.color_scheme = m.OrigColorScheme;
  // May be empty, when the configuration had no scheme; the next opening of the picker shows that
  // as "terminal".
  m.ThemePickerMode = m.OrigColorScheme;
  Cmd colors = applyResolvedPalette(m);
  return BatchOf({std::move(colors), CloseOverlay(m)});
}

Cmd ThemePickerKeys(Model& m, const term::KeyEvent& key) {
  const std::string a = m.Keys.Action(key);
  if (a == "scroll_up" || a == "scroll_down") {
    // Runs even when the index cannot move, so a key press on an empty list still leaves
    // "terminal" mode.
    leaveTerminalModeForThemeList(m);
    const ThemeClasses lists = ClassifyThemes();
    const bool dark = m.ThemePickerSection == 0;
    const int n = static_cast<int>(dark ? lists.dark.size() : lists.light.size());
    int& idx = dark ? m.DarkThemeIdx : m.LightThemeIdx;
    if (a == "scroll_up") {
      if (idx > 0) --idx;
    } else if (idx < n - 1) {
      ++idx;
    }
    return previewTheme(m);
  }
  if (a == "toggle_focus") {
    // Esc and Tab share this action, so the key's name decides; any other key bound to it does
    // nothing here.
    if (key.name == "esc") return CloseThemePickerWithRevert(m);
    if (key.name != "tab") return Cmd();
    m.ThemePickerSection = m.ThemePickerSection == 0 ? 1 : 0;
    // Switching lists alone keeps the terminal's colours; only moving within a list leaves this
    // mode.
    if (m.ThemePickerMode == "terminal") return Cmd();
    return previewTheme(m);
  }
  if (a == "toggle_theme") {
    m.ThemePickerMode = NextColorSchemeMode(m.ThemePickerMode);
    m.Cfg.tui.color_scheme = m.ThemePickerMode;
    // Shows the configured theme for the new mode, not the highlighted one, since highlights reach
    // the configuration only on confirming.
    return applyResolvedPalette(m);
  }
  if (a == "open_result") {
    const ThemeClasses lists = ClassifyThemes();
    m.Cfg.tui.color_scheme = m.ThemePickerMode;
    // Both highlights are stored, whichever list is active. An empty list yields null and the
    // configured theme stays.
    if (const std::string* dark = PickerEntry(lists.dark, m.DarkThemeIdx)) m.Cfg.tui.dark_theme = *dark;
    if (const std::string* light = PickerEntry(lists.light, m.LightThemeIdx)) m.Cfg.tui.light_theme = *light;
    // Resolved anew because the last preview may differ from the choice: confirming in "dark" mode
    // from the light list brings the dark theme back.
    Cmd colors = applyResolvedPalette(m);
    // A failed write is only logged; the choice stays in force in memory and the picker still
    // closes.
    if (auto st = m.Cfg.SaveTUIConfig(); !st) logging::Warn().Err(st.error()).Msg("failed to save TUI theme");
    m.IsDragging = false;
    m.DismissOverlay();
    // Tested after DismissOverlay, because until then the state is still the picker's and the text
    // input would not get its focus back.
    Cmd focus = m.State == ViewState::INPUT ? m.TextInput.Focus() : Cmd();
    return BatchOf({std::move(colors), std::move(focus)});
  }
  return Cmd();
}

}  // namespace vesko::cmd::tui::screen
