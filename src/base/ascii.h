// Case folding of ASCII letters, for names that match regardless of case
// (option members, keywords). Bytes outside A-Z compare as they are, so
// UTF-8 text is never mangled.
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

}  // namespace vesko

#endif  // VESKO_BASE_ASCII_H_
