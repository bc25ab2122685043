#include "base/quote.h"

#include <unicode/uchar.h>

#include <cstdint>

namespace vesko {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence; returns its length, or 0 when the bytes at `p`
// are not a valid, shortest-form encoding of a scalar value.
int DecodeRune(std::string_view s, std::size_t p, char32_t* out) {
  const auto b0 = static_cast<std::uint8_t>(s[p]);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  int len;
  char32_t r;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (p + static_cast<std::size_t>(len) > s.size()) return 0;
  for (int i = 1; i < len; ++i) {
    const auto b = static_cast<std::uint8_t>(s[p + static_cast<std::size_t>(i)]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *out = r;
  return len;
}

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const std::uint32_t mask = U_GET_GC_MASK(static_cast<UChar32>(r));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

void AppendHex(std::string& out, std::uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

std::string QuoteImpl(std::string_view s, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t p = 0;
  while (p < s.size()) {
    char32_t r = 0;
    const int len = DecodeRune(s, p, &r);
    if (len == 0) {
      out += "\\x";
      AppendHex(out, static_cast<std::uint8_t>(s[p]), 2);
      ++p;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (ascii_only ? (r >= 0x20 && r < 0x7F) : IsPrint(r)) {
      out.append(s.substr(p, static_cast<std::size_t>(len)));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    p += static_cast<std::size_t>(len);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteImpl(s, false); }
std::string QuoteASCII(std::string_view s) { return QuoteImpl(s, true); }

}  // namespace vesko
