// ASCII character classes: case folding of letters, for names that match
// regardless of case (option members, keywords), and the six ASCII white-space
// characters. Bytes outside ASCII are never folded or trimmed, so UTF-8 text
// is never mangled.
#ifndef VESKO_BASE_ASCII_H_
#define VESKO_BASE_ASCII_H_

#include <cstddef>
#include <string_view>

namespace vesko {

inline constexpr char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `a` and `b` are equal once ASCII letters are lower-cased.
inline constexpr bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

// Space, tab, line feed, carriage return, vertical tab and form feed.
inline constexpr bool IsASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// `s` without ASCII white space at either end.
inline constexpr std::string_view TrimASCIISpace(std::string_view s) {
  while (!s.empty() && IsASCIISpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsASCIISpace(s.back())) s.remove_suffix(1);
  return s;
}

// Whether `s` is empty or only ASCII white space.
inline constexpr bool IsBlankASCII(std::string_view s) { return TrimASCIISpace(s).empty(); }

}  // namespace vesko

#endif  // VESKO_BASE_ASCII_H_
