/*
 * Parses colours, picks the terminal's colour depth and reduces richer colours to what that depth
 * can show. Downgrade sends RGB values through Nearest256 or NearestBasic, and looks palette
 * entries up with PaletteRGB first when only basic colours are left; nearness is squared distance
 * in RGB. AppendColorParams writes a colour as it is given, so a caller with a limited terminal
 * has to downgrade beforehand.
 */
#include "platform/terminal/color.h"

#include <charconv>
#include <cstdlib>
#include <limits>

namespace vesko::platform::terminal {
namespace {

// The basic colours as xterm draws them by default.
constexpr std::uint32_t kColorBasicRGB[16] = {
    0x000000, 0xcd0000, 0x00cd00, 0xcdcd00, 0x0000ee, 0xcd00cd, 0x00cdcd, 0xe5e5e5,
    0x7f7f7f, 0xff0000, 0x00ff00, 0xffff00, 0x5c5cff, 0xff00ff, 0x00ffff, 0xffffff,
};
constexpr int kColorCubeLevels[6] = {0, 95, 135, 175, 215, 255};

int ColorHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The square is enough for comparing; its maximum, 3 * 255 * 255 = 195075, fits a long.
long ColorDistance(std::uint32_t a, std::uint32_t b) {
  const long dr = static_cast<long>((a >> 16) & 0xFF) - static_cast<long>((b >> 16) & 0xFF);
  const long dg = static_cast<long>((a >> 8) & 0xFF) - static_cast<long>((b >> 8) & 0xFF);
  const long db = static_cast<long>(a & 0xFF) - static_cast<long>(b & 0xFF);
  return dr * dr + dg * dg + db * db;
}

// Index of the nearest cube level. The first limits lie midway between 0, 95 and 135; from there
// levels are 40 apart, so 154 gives 119 / 40 = 2 (level 135) and 155 gives 120 / 40 = 3 (level
// 175).
int ColorCubeIndex(int v) {
  if (v < 48) return 0;
  if (v < 115) return 1;
  return (v - 35) / 40;
}

int NearestBasic(std::uint32_t rgb) {
  int best = 0;
  long best_d = std::numeric_limits<long>::max();
  for (int i = 0; i < 16; ++i) {
    const long d = ColorDistance(rgb, kColorBasicRGB[i]);
    // Strictly less, so the lowest number wins a tie.
    if (d < best_d) best = i, best_d = d;
  }
  return best;
}

// Compares the best cube entry with a grey and keeps the cube on a tie. For 0x808080 the cube
// offers level 135, distance 3 * 49 = 147, while ramp step 12 is exactly 128, so the result is 232
// + 12 = 244.
int Nearest256(std::uint32_t rgb) {
  const int r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  const int ri = ColorCubeIndex(r), gi = ColorCubeIndex(g), bi = ColorCubeIndex(b);
  const std::uint32_t cube = (static_cast<std::uint32_t>(kColorCubeLevels[ri]) << 16) |
                             (static_cast<std::uint32_t>(kColorCubeLevels[gi]) << 8) |
                             static_cast<std::uint32_t>(kColorCubeLevels[bi]);
  const int cube_index = 16 + 36 * ri + 6 * gi + bi;
  const int avg = (r + g + b) / 3;
  // The cap at 23 matters: an average of 255 would give step 24, past the end of the palette.
  int gi_ramp = avg > 238 ? 23 : avg < 8 ? 0 : (avg - 8) / 10;
  const std::uint32_t gv = static_cast<std::uint32_t>(8 + 10 * gi_ramp);
  const std::uint32_t grey = (gv << 16) | (gv << 8) | gv;
  return ColorDistance(rgb, grey) < ColorDistance(rgb, cube) ? 232 + gi_ramp : cube_index;
}

}  // namespace

Color ParseColor(std::string_view text) {
  if (text.empty()) return Color::None();
  if (text[0] == '#') {
    const std::string_view hex = text.substr(1);
    if (hex.size() != 3 && hex.size() != 6) return Color::None();
    std::uint32_t v = 0;
    for (char c : hex) {
      const int d = ColorHexDigit(c);
      if (d < 0) return Color::None();
      v = (v << 4) | static_cast<std::uint32_t>(d);
      // The short form doubles each digit: "#f80" becomes 0xff8800.
      if (hex.size() == 3) v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    return Color::RGB(v);
  }
  long long n = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(first, last, n);
  // Trailing characters make the text no colour, so "12px" is not read as 12.
  if (ec != std::errc() || ptr != last) return Color::None();
  if (n < 0) n = -n;
  if (n < 16) return Color::Ansi(static_cast<int>(n));
  if (n < 256) return Color::Ansi256(static_cast<int>(n));
  if (n > 0xFFFFFF) return Color::None();
  return Color::RGB(static_cast<std::uint32_t>(n));
}

// The order of the tests decides: "dumb" beats COLORTERM, and COLORTERM beats the rest of TERM. An
// empty TERM therefore still gets 24-bit colour when COLORTERM asks for it, and no colour
// otherwise.
ColorProfile DetectColorProfile(std::string_view term, std::string_view colorterm) {
  if (term == "dumb") return ColorProfile::kNoColor;
  if (colorterm == "truecolor" || colorterm == "24bit") return ColorProfile::kTrueColor;
  if (term.find("256color") != std::string_view::npos) return ColorProfile::kAnsi256;
  if (term.empty()) return ColorProfile::kNoColor;
  return ColorProfile::kAnsi16;
}

ColorProfile DetectColorProfileFromEnv() {
  const char* term = std::getenv("TERM");
  const char* colorterm = std::getenv("COLORTERM");
  // getenv returns null for an unset variable, and a string_view must not be built from null.
  return DetectColorProfile(term ? term : "", colorterm ? colorterm : "");
}

std::uint32_t PaletteRGB(int index) {
  if (index < 16) return kColorBasicRGB[index < 0 ? 0 : index];
  if (index < 232) {
    // The cube index is a three-digit base-6 number: 208 gives 192, digits 5, 2 and 0, thus
    // 0xff8700.
    const int i = index - 16;
    return (static_cast<std::uint32_t>(kColorCubeLevels[i / 36]) << 16) |
           (static_cast<std::uint32_t>(kColorCubeLevels[(i / 6) % 6]) << 8) |
           static_cast<std::uint32_t>(kColorCubeLevels[i % 6]);
  }
  const std::uint32_t v = static_cast<std::uint32_t>(8 + 10 * (index > 255 ? 23 : index - 232));
  return (v << 16) | (v << 8) | v;
}

Color Downgrade(Color c, ColorProfile profile) {
  switch (profile) {
    case ColorProfile::kNoColor:
      return Color::None();
    case ColorProfile::kTrueColor:
      return c;
    case ColorProfile::kAnsi256:
      if (c.kind == Color::Kind::kRGB) return Color::Ansi256(Nearest256(c.value));
      return c;
    case ColorProfile::kAnsi16:
      if (c.kind == Color::Kind::kRGB) return Color::Ansi(NearestBasic(c.value));
      if (c.kind == Color::Kind::kAnsi256) {
        return Color::Ansi(NearestBasic(PaletteRGB(static_cast<int>(c.value))));
      }
      return c;
  }
  return c;
}

void AppendColorParams(std::string& out, Color c, bool background) {
  if (c.IsNone()) return;
  if (!out.empty()) out += ';';
  char buf[32];
  char* end = buf;
  auto put = [&](unsigned v) { end = std::to_chars(end, buf + sizeof(buf), v).ptr; };
  switch (c.kind) {
    case Color::Kind::kAnsi16:
      // Bright colours start at 90, hence 82 + 8; colour 9 as background is 82 + 9 + 10 = 101.
      put((c.value < 8 ? 30 : 82) + c.value + (background ? 10 : 0));
      break;
    case Color::Kind::kAnsi256:
      put(background ? 48 : 38);
      *end++ = ';';
      *end++ = '5';
      *end++ = ';';
      put(c.value);
      break;
    case Color::Kind::kRGB:
      put(background ? 48 : 38);
      *end++ = ';';
      *end++ = '2';
      *end++ = ';';
      put((c.value >> 16) & 0xFF);
      *end++ = ';';
      put((c.value >> 8) & 0xFF);
      *end++ = ';';
      put(c.value & 0xFF);
      break;
    case Color::Kind::kNone:
      break;
  }
  out.append(buf, end);
}

bool IsDarkRGB(std::uint32_t rgb) {
  const double r = ((rgb >> 16) & 0xFF) / 255.0, g = ((rgb >> 8) & 0xFF) / 255.0, b = (rgb & 0xFF) / 255.0;
  // The weights add up to 1, so 0x7f7f7f (0.498) is dark and 0x808080 (0.502) is not.
  return 0.299 * r + 0.587 * g + 0.114 * b < 0.5;
}

}  // namespace vesko::platform::terminal
