// Colour themes of the interactive search screen: sixteen colour slots in
// the manner of base16 schemes, the built-in themes, the user's own theme
// files, their light/dark classes and the choice of the palette in force.
#ifndef VESKO_CMD_TUI_THEME_H_
#define VESKO_CMD_TUI_THEME_H_

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesko::config {
struct TUI;
}  // namespace vesko::config

namespace vesko::cmd::tui {

// A theme: its name and sixteen colour values (see platform/terminal
// ParseColor for the forms a value takes; empty means no colour).
struct Palette {
  std::string name;
  std::string base00, base01, base02, base03, base04, base05, base06, base07;
  std::string base08, base09, base0a, base0b, base0c, base0d, base0e, base0f;

  friend bool operator==(const Palette&, const Palette&) = default;
};

// The appearance modes, in the order NextColorSchemeMode cycles them.
inline constexpr std::array<std::string_view, 4> kColorSchemeModes = {"terminal", "auto", "dark", "light"};

// The palette of the terminal's own colours (not registered).
Palette TerminalPalette();

// A theme file's text as a palette: "name" (or "scheme" when "name" is
// empty) and the sixteen colours normalised (trimmed; six characters without
// "#" get one). Empty when the YAML does not decode.
std::optional<Palette> ParseThemeFile(std::string_view yaml);

// Registers every "*.yaml" file of `dir` (not "*.yml"), in file-name order;
// a later theme of a registered name replaces its colours and keeps its
// place. Unreadable directories and files, undecodable YAML and nameless
// themes are skipped without a message; an empty `dir` does nothing.
void LoadUserThemes(std::string_view dir);

// The registered palette of `name`.
std::optional<Palette> GetPalette(std::string_view name);
// The registered names in registration order.
std::vector<std::string> ThemeNames();

struct ThemeClasses {
  std::vector<std::string> dark;
  std::vector<std::string> light;
};
// The registered names split by IsLightPalette, in registration order.
ThemeClasses ClassifyThemes();

// Light when base00 (one leading "#" removed) is six hexadecimal digits
// whose luminance 0.299 R + 0.587 G + 0.114 B (of 255) is above one half.
bool IsLightPalette(const Palette& palette);

// The mode after `mode` in kColorSchemeModes, wrapping; "terminal" for a
// mode not in the list.
std::string NextColorSchemeMode(std::string_view mode);

struct ResolvedPalette {
  std::string name;
  Palette palette;
};
// The palette in force: "no-color" (no colours at all) when NO_COLOR holds
// a value; the terminal palette for the "terminal" scheme; else the dark or
// light theme by the scheme (or, for "auto" and anything else, by
// `dark_background`: true when the terminal's background is dark or not yet
// known), "catppuccin-mocha" when that name is empty, the first registered
// theme when it is not registered.
ResolvedPalette ResolvePalette(const config::TUI& tui, bool dark_background);

// Forgets the user's themes: the registry holds the built-in ones again.
void ResetThemesForTesting();

}  // namespace vesko::cmd::tui

#endif  // VESKO_CMD_TUI_THEME_H_
