// Percent-encoding of bytes in URLs and their parts, with upper-case
// hexadecimal digits. Which bytes stay as they are differs by the part
// written (a query value, a path, a whole URL read from a document), so the
// caller says which.
#ifndef VESKO_BASE_PERCENT_H_
#define VESKO_BASE_PERCENT_H_

#include <string>
#include <string_view>

namespace vesko {

// ASCII letters and digits.
inline constexpr bool IsASCIIAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Appends `text` to `out`, every byte for which `keep(byte)` is false
// written as "%" and two upper-case hexadecimal digits.
template <typename Keep>
void AppendPercentEncoded(std::string& out, std::string_view text, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.reserve(out.size() + text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
}

// `text` percent-encoded: bytes of `kept`, ASCII letters and digits stay.
inline std::string PercentEncodeKeeping(std::string_view text, std::string_view kept) {
  std::string out;
  AppendPercentEncoded(out, text, [kept](unsigned char c) {
    return IsASCIIAlnum(c) || kept.find(static_cast<char>(c)) != std::string_view::npos;
  });
  return out;
}

}  // namespace vesko

#endif  // VESKO_BASE_PERCENT_H_
