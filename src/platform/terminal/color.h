// Terminal colours: a colour as a theme writes it, the colour depth of the
// terminal, and the SGR parameters that show a colour at that depth.
#ifndef VESKO_PLATFORM_TERMINAL_COLOR_H_
#define VESKO_PLATFORM_TERMINAL_COLOR_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace vesko::platform::terminal {

// How many colours the terminal shows. Richer colours are downgraded to the
// nearest one the terminal has.
enum class ColorProfile : std::uint8_t { kNoColor, kAnsi16, kAnsi256, kTrueColor };

// A colour: none (the terminal's default), one of the 16 basic colours, one
// of the 256-colour palette, or 24-bit RGB.
struct Color {
  enum class Kind : std::uint8_t { kNone, kAnsi16, kAnsi256, kRGB };
  Kind kind = Kind::kNone;
  std::uint32_t value = 0;  // colour number, or 0xRRGGBB

  static constexpr Color None() { return {}; }
  static constexpr Color Ansi(int n) { return {Kind::kAnsi16, static_cast<std::uint32_t>(n)}; }
  static constexpr Color Ansi256(int n) { return {Kind::kAnsi256, static_cast<std::uint32_t>(n)}; }
  static constexpr Color RGB(std::uint32_t rgb) { return {Kind::kRGB, rgb & 0xFFFFFF}; }

  bool IsNone() const { return kind == Kind::kNone; }
  friend bool operator==(const Color&, const Color&) = default;
};

// A colour from its text: "#" and three or six hexadecimal digits; or a
// decimal number, 0-15 the basic colours, 16-255 the 256-colour palette and
// larger numbers 0xRRGGBB (a negative number counting as its absolute value).
// Anything else, the empty text included, is no colour.
Color ParseColor(std::string_view text);

// The colour depth from the environment: COLORTERM "truecolor" or "24bit"
// gives 24-bit; a TERM naming "256color" 256 colours; TERM "dumb" none;
// any other terminal the 16 basic colours.
ColorProfile DetectColorProfile(std::string_view term, std::string_view colorterm);
// DetectColorProfile from this process's TERM and COLORTERM.
ColorProfile DetectColorProfileFromEnv();

// `c` as the profile can show it: 24-bit colours become the nearest palette
// entry (the 6x6x6 cube or the grey ramp) or the nearest basic colour;
// 256-colour entries become basic colours for a 16-colour terminal; every
// colour is none without colour.
Color Downgrade(Color c, ColorProfile profile);

// The RGB value of a palette entry (0-255), basic colours as xterm shows them.
std::uint32_t PaletteRGB(int index);

// Appends the SGR parameters (without "ESC[" and "m") that set `c` as the
// foreground (or background) to `out`, after a ";" when `out` is not empty.
// Nothing for no colour.
void AppendColorParams(std::string& out, Color c, bool background);

// Whether an RGB colour is dark: its luminance below one half.
bool IsDarkRGB(std::uint32_t rgb);

}  // namespace vesko::platform::terminal

#endif  // VESKO_PLATFORM_TERMINAL_COLOR_H_
