/*
 * Turns YAML theme text into palettes, keeps them in one process-wide registry and picks the
 * palette to draw with. The first call of Registry() fills it from the built-in files;
 * LoadUserThemes later adds to it through the same ParseThemeFile and ThemeRegister. Lookups, the
 * light/dark split and ResolvePalette then only read it. Nothing here takes a lock, so registering
 * must be over before another thread reads.
 */
#include "cmd/tui/theme.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>

#include <yaml-cpp/yaml.h>

#include "base/ascii.h"
#include "base/file.h"
#include "cmd/tui/builtin_themes.h"
#include "config/config.h"

namespace vesko::cmd::tui {
namespace {

// The colour fields in slot order.
constexpr std::string Palette::*kThemeSlots[16] = {
    &Palette::base00, &Palette::base01, &Palette::base02, &Palette::base03, &Palette::base04, &Palette::base05,
    &Palette::base06, &Palette::base07, &Palette::base08, &Palette::base09, &Palette::base0a, &Palette::base0b,
    &Palette::base0c, &Palette::base0d, &Palette::base0e, &Palette::base0f,
};
// Parallel to kThemeSlots: ParseThemeFile walks both with one index, so entry i must name the same
// slot in each.
constexpr const char* kThemeSlotKeys[16] = {"base00", "base01", "base02", "base03", "base04", "base05",
                                            "base06", "base07", "base08", "base09", "base0a", "base0b",
                                            "base0c", "base0d", "base0e", "base0f"};

constexpr char kThemeDefaultName[] = "catppuccin-mocha";

// The registry: written at start-up (built-in themes, then the user's),
// read afterwards from the screen's own thread.
struct ThemeRegistry {
  // std::less<> lets find() take a std::string_view without building a string.
  std::map<std::string, Palette, std::less<>> themes;
  // Holds the same names as the map's keys, once each; ClassifyThemes and ResolvePalette call at()
  // on the strength of that.
  std::vector<std::string> names;
};

// The name goes into the list only when the map lacks it, so this test must come before the map is
// written.
void ThemeRegister(ThemeRegistry& r, Palette p) {
  if (p.name.empty()) return;
  if (!r.themes.contains(p.name)) r.names.push_back(p.name);
  r.themes[p.name] = std::move(p);
}

void ThemeLoadBuiltins(ThemeRegistry& r) {
  std::vector<const BuiltinThemeFile*> files;
  // The table ends at the entry whose name is null.
  for (const BuiltinThemeFile* f = kBuiltinThemeFiles; f->name; ++f) {
    if (std::string_view(f->name).ends_with(".yaml")) files.push_back(f);
  }
  // File names are compared with their suffix, and '-' sorts before '.': "a-light.yaml" comes
  // before "a.yaml". The first theme registered here is the one ResolvePalette falls back on.
  std::sort(files.begin(), files.end(),
            [](const auto* a, const auto* b) { return std::string_view(a->name) < std::string_view(b->name); });
  for (const BuiltinThemeFile* f : files) {
    if (auto p = ParseThemeFile(f->text)) ThemeRegister(r, std::move(*p));
  }
}

ThemeRegistry& Registry() {
  // Allocated once and not freed, so references to it stay valid until the process ends.
  static ThemeRegistry* r = [] {
    auto* reg = new ThemeRegistry;
    ThemeLoadBuiltins(*reg);
    return reg;
  }();
  return *r;
}

std::string ThemeNormalizeHex(std::string_view v) {
  v = TrimASCIISpace(v);
  if (v.size() == 6 && v[0] != '#') return "#" + std::string(v);
  return std::string(v);
}

// Gives -1 at the first character that is no hex digit; "1e" is 1 * 16 + 14 = 30.
int ThemeHexByte(std::string_view two) {
  int v = 0;
  for (char c : two) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return -1;
    v = v * 16 + d;
  }
  return v;
}

// Returns the scalar's text as written, so an unquoted 123456 keeps its digits. A missing key, a
// list or a map reads as empty.
std::string ThemeScalar(const YAML::Node& map, const char* key) {
  const YAML::Node n = map[key];
  if (!n || !n.IsScalar()) return {};
  return n.Scalar();
}

}  // namespace

// Slots not named here stay empty. base00 is one of them, so IsLightPalette counts this palette as
// dark.
Palette TerminalPalette() {
  Palette p;
  p.name = "terminal";
  p.base03 = "8";
  p.base04 = "8";
  p.base08 = "1";
  p.base09 = "3";
  p.base0a = "3";
  p.base0b = "2";
  p.base0c = "6";
  p.base0d = "4";
  p.base0e = "5";
  p.base0f = "5";
  return p;
}

std::optional<Palette> ParseThemeFile(std::string_view yaml) {
  try {
    const YAML::Node root = YAML::Load(std::string(yaml));
    if (!root.IsMap()) return std::nullopt;
    Palette p;
    p.name = ThemeScalar(root, "name");
    if (p.name.empty()) p.name = ThemeScalar(root, "scheme");
    // A slot absent from the file becomes empty; it is not filled from another theme.
    for (int i = 0; i < 16; ++i) p.*kThemeSlots[i] = ThemeNormalizeHex(ThemeScalar(root, kThemeSlotKeys[i]));
    return p;
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

void LoadUserThemes(std::string_view dir) {
  if (dir.empty()) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(fs::path(dir), ec);
  if (ec) return;
  std::vector<std::string> names;
  for (const fs::directory_entry& e : it) {
    // If the type can't be determined, the entry is kept and ReadFile decides.
    std::error_code dec;
    if (e.is_directory(dec)) continue;
    std::string name = e.path().filename().string();
    if (name.ends_with(".yaml")) names.push_back(std::move(name));
  }
  // Directory iteration has no promised order; sorting makes it repeatable which of two files with
  // one theme name wins.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    auto text = ReadFile(fs::path(dir) / name);
    if (!text) continue;
    auto p = ParseThemeFile(*text);
    if (p) ThemeRegister(Registry(), std::move(*p));
  }
}

std::optional<Palette> GetPalette(std::string_view name) {
  const ThemeRegistry& r = Registry();
  const auto it = r.themes.find(name);
  if (it == r.themes.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> ThemeNames() { return Registry().names; }

ThemeClasses ClassifyThemes() {
  ThemeClasses out;
  const ThemeRegistry& r = Registry();
  for (const std::string& name : r.names) {
    (IsLightPalette(r.themes.at(name)) ? out.light : out.dark).push_back(name);
  }
  return out;
}

bool IsLightPalette(const Palette& palette) {
  std::string_view hex = palette.base00;
  if (hex.starts_with('#')) hex.remove_prefix(1);
  if (hex.size() != 6) return false;
  const int r = ThemeHexByte(hex.substr(0, 2)), g = ThemeHexByte(hex.substr(2, 2)), b = ThemeHexByte(hex.substr(4, 2));
  if (r < 0 || g < 0 || b < 0) return false;
  // Green weighs most: "#00ff00" gives 0.587 and is light, "#ff0000" gives 0.299 and is dark.
  const double lum = 0.299 * r / 255.0 + 0.587 * g / 255.0 + 0.114 * b / 255.0;
  return lum > 0.5;
}

std::string NextColorSchemeMode(std::string_view mode) {
  for (std::size_t i = 0; i < kColorSchemeModes.size(); ++i) {
    if (kColorSchemeModes[i] == mode) return std::string(kColorSchemeModes[(i + 1) % kColorSchemeModes.size()]);
  }
  return std::string(kColorSchemeModes[0]);
}

ResolvedPalette ResolvePalette(const config::TUI& tui, bool dark_background) {
  // Tested before the scheme, so it overrides even "terminal".
  if (const char* no_color = std::getenv("NO_COLOR"); no_color && *no_color) {
    Palette p;
    p.name = "no-color";
    return {"no-color", std::move(p)};
  }
  if (tui.color_scheme == "terminal") return {"terminal", TerminalPalette()};
  std::string name;
  if (tui.color_scheme == "dark") {
    name = tui.dark_theme;
  } else if (tui.color_scheme == "light") {
    name = tui.light_theme;
  } else {
    name = dark_background ? tui.dark_theme : tui.light_theme;
  }
  if (name.empty()) name = kThemeDefaultName;
  const ThemeRegistry& r = Registry();
  if (const auto it = r.themes.find(name); it != r.themes.end()) return {name, it->second};
  // The returned name is that of the substitute theme, not the one asked for.
  if (!r.names.empty()) return {r.names.front(), r.themes.at(r.names.front())};
  Palette p;
  p.name = kThemeDefaultName;
  return {kThemeDefaultName, std::move(p)};
}

void ResetThemesForTesting() {
  ThemeRegistry& r = Registry();
  // Both containers must be emptied: with old names left in the list, each built-in would be
  // listed twice.
  r.themes.clear();
  r.names.clear();
  ThemeLoadBuiltins(r);
}

}  // namespace vesko::cmd::tui
