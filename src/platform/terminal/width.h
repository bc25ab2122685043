// Text measured in terminal cells: wide characters (CJK, most emoji) take
// two cells, combining marks and escape sequences none. Cutting and padding
// keep escape sequences whole.
#ifndef VESKO_PLATFORM_TERMINAL_WIDTH_H_
#define VESKO_PLATFORM_TERMINAL_WIDTH_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace vesko::platform::terminal {

// The length in bytes of the escape sequence that begins at s[i] (an ESC):
// CSI (ESC "[" ... final byte), OSC, DCS, APC, PM and SOS strings (ended by
// BEL or ESC "\"), or ESC and one more byte. An unfinished sequence runs to
// the end of `s`.
std::size_t EscapeLength(std::string_view s, std::size_t i);

// The grapheme cluster that begins at s[i] (no ESC there): its length in
// bytes, and its width in cells through `width`. Control characters are
// zero cells wide; invalid bytes one cell each.
std::size_t NextCluster(std::string_view s, std::size_t i, int* width);

// Cells of one code point: 0, 1 or 2.
int RuneWidth(char32_t cp);

// Cells of `s`, escape sequences counting zero. Line breaks count zero too:
// for the width of the widest line see BlockWidth.
int StringWidth(std::string_view s);

// Widest line of `s` (lines split at "\n").
int BlockWidth(std::string_view s);

// `s` cut to at most `width` cells, with `tail` (e.g. "…") in place of what
// was cut when anything was. Escape sequences, also those after the cut, are
// kept whole so that styles still end where they ended. A wide character
// that would straddle the limit is dropped.
std::string Truncate(std::string_view s, int width, std::string_view tail = {});

// `s` followed by blanks up to `width` cells (unchanged when already wider).
std::string PadRight(std::string_view s, int width);
// Blanks up to `width` cells, then `s`.
std::string PadLeft(std::string_view s, int width);

// `s` without its escape sequences.
std::string StripEscapes(std::string_view s);

}  // namespace vesko::platform::terminal

#endif  // VESKO_PLATFORM_TERMINAL_WIDTH_H_
