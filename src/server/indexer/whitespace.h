// White space as users type it into search boxes: the Unicode White_Space
// characters, trimmed off both ends of a query or filter text.
#ifndef VESKO_SERVER_INDEXER_WHITESPACE_H_
#define VESKO_SERVER_INDEXER_WHITESPACE_H_

#include <string_view>

#include "base/utf8.h"

namespace vesko::server::indexer {

inline constexpr bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `text` without leading and trailing white space.
inline std::string_view trimWhiteSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c = 0;
    const std::size_t n = DecodeUTF8Lossy(text, begin, &c);
    if (n == 0 || !isWhiteSpace(c)) break;
    begin += n;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    char32_t c = 0;
    std::size_t n = DecodeUTF8Lossy(text, i, &c);
    if (n == 0) n = 1;
    i += n;
    if (!isWhiteSpace(c)) end = i;
  }
  return text.substr(begin, end - begin);
}

}  // namespace vesko::server::indexer

#endif  // VESKO_SERVER_INDEXER_WHITESPACE_H_
