/*
 * Measures, cuts and pads UTF-8 text by the terminal cells it fills. The scanning loops go through
 * the string with two step functions: EscapeLength at an ESC, and NextCluster for visible text
 * where widths matter. StringWidth adds up the cells, and BlockWidth, Truncate and the padding
 * functions build on it. Nothing is kept between calls.
 */
#include "platform/terminal/width.h"

#include <utf8proc.h>

#include "base/utf8.h"

namespace vesko::platform::terminal {

// The result is at least 1 for any i inside `s`, so loops that advance by it always move on. The
// caller makes sure that s[i] is an ESC; it is not checked here.
std::size_t EscapeLength(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  if (i + 1 >= n) return n - i;
  const char kind = s[i + 1];
  if (kind == '[') {
    std::size_t j = i + 2;
    while (j < n) {
      const auto c = static_cast<unsigned char>(s[j]);
      ++j;
      // Parameter bytes lie below 0x40, so the first byte in this range ends the sequence: in
      // "\x1b[7m" the "7" is passed over and the "m" gives a length of 4.
      if (c >= 0x40 && c <= 0x7E) return j - i;
    }
    return n - i;
  }
  if (kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X') {
    for (std::size_t j = i + 2; j < n; ++j) {
      if (s[j] == '\a') return j + 1 - i;
      if (s[j] == '\x1b' && j + 1 < n && s[j + 1] == '\\') return j + 2 - i;
    }
    return n - i;
  }
  return 2;
}

int RuneWidth(char32_t cp) {
  // Controls, DEL and the C1 range are settled here, before the library is asked.
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return 0;
  if (cp < 0x7F) return 1;
  const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  return w < 0 ? 0 : w > 2 ? 2 : w;
}

std::size_t NextCluster(std::string_view s, std::size_t i, int* width) {
  const auto b = static_cast<unsigned char>(s[i]);
  // ASCII followed by ASCII (or the end) is a cluster of its own.
  if (b < 0x80 && (i + 1 >= s.size() || static_cast<unsigned char>(s[i + 1]) < 0x80)) {
    *width = (b >= 0x20 && b < 0x7F) ? 1 : 0;
    return 1;
  }
  // An ASCII byte gets here when a non-ASCII byte follows, since that may be a combining mark: "e"
  // and U+0301 form one cluster of one cell.
  char32_t first;
  std::size_t j = i + DecodeUTF8Lossy(s, i, &first);
  // The first code point sets the width and joined ones add nothing, so several emoji linked by
  // zero-width joiners take 2 cells, not 2 each.
  int w = RuneWidth(first);
  utf8proc_int32_t state = 0;
  char32_t prev = first;
  while (j < s.size() && s[j] != '\x1b') {
    char32_t cp;
    const std::size_t len = DecodeUTF8Lossy(s, j, &cp);
    // A replacement character never joins a neighbour, which keeps each undecodable piece a
    // cluster of its own.
    if (cp == kReplacementChar || prev == kReplacementChar) break;
    if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev), static_cast<utf8proc_int32_t>(cp),
                                         &state)) {
      break;
    }
    // An emoji presentation selector makes a narrow symbol wide.
    if (cp == 0xFE0F && w == 1) w = 2;
    prev = cp;
    j += len;
  }
  *width = w;
  return j - i;
}

int StringWidth(std::string_view s) {
  int total = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == 0x1b) {
      i += EscapeLength(s, i);
      continue;
    }
    if (b >= 0x20 && b < 0x7F && (i + 1 >= s.size() || static_cast<unsigned char>(s[i + 1]) < 0x80)) {
      ++total;
      ++i;
      continue;
    }
    int w;
    i += NextCluster(s, i, &w);
    total += w;
  }
  return total;
}

int BlockWidth(std::string_view s) {
  int widest = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = s.find('\n', start);
    const int w = StringWidth(s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (w > widest) widest = w;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return widest;
}

std::string Truncate(std::string_view s, int width, std::string_view tail) {
  if (width < 0) width = 0;
  if (StringWidth(s) <= width) return std::string(s);
  const int tail_w = StringWidth(tail);
  // With width 4 and the tail "…" the limit is 3, so "abcdef" becomes "abc…". A tail wider than
  // `width` makes the limit negative: then no text fits, the tail is left out too, and only escape
  // sequences remain.
  const int limit = width - tail_w;
  std::string out;
  out.reserve(s.size());
  int used = 0;
  bool cut = false;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\x1b') {
      const std::size_t n = EscapeLength(s, i);
      // The tail goes before the escape sequences that follow the cut, so
      // that it carries the style of the text it replaces.
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    int w;
    const std::size_t n = NextCluster(s, i, &w);
    // After the cut no later cluster is taken, even one that would fit; otherwise a narrow letter
    // could slip in behind a dropped wide one.
    if (!cut && used + w <= limit) {
      out.append(s.substr(i, n));
      used += w;
    } else if (!cut) {
      cut = true;
      if (tail_w <= width) out.append(tail);
    }
    i += n;
  }
  return out;
}

// The blanks are counted in cells, not bytes: "ä" padded to 3 gets two blanks although it is two
// bytes long.
std::string PadRight(std::string_view s, int width) {
  std::string out(s);
  const int w = StringWidth(s);
  if (w < width) out.append(static_cast<std::size_t>(width - w), ' ');
  return out;
}

std::string PadLeft(std::string_view s, int width) {
  const int w = StringWidth(s);
  std::string out;
  if (w < width) out.append(static_cast<std::size_t>(width - w), ' ');
  out.append(s);
  return out;
}

std::string StripEscapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\x1b') {
      i += EscapeLength(s, i);
      continue;
    }
    out += s[i++];
  }
  return out;
}

}  // namespace vesko::platform::terminal
