#include "config/text_util.h"

#include "base/utf8.h"

namespace vesko::config {

std::optional<std::int64_t> CountRunes(std::string_view s) {
  std::int64_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t len = DecodeUTF8(s, i, &cp);
    if (len == 0) return std::nullopt;
    i += len;
    ++n;
  }
  return n;
}

bool HasASCIIControlExceptTab(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u == 127 || (u < 32 && u != '\t')) return true;
  }
  return false;
}

bool IsUnicodeSpace(std::uint32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool IsUnicodeControl(std::uint32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

std::string_view TrimSpace(std::string_view s) {
  // ASCII and the common Unicode spaces at both ends; a byte that is no
  // valid UTF-8 reads as U+FFFD, which is no space.
  char32_t cp;
  std::size_t b = 0;
  while (b < s.size()) {
    const std::size_t len = DecodeUTF8Lossy(s, b, &cp);
    if (!IsUnicodeSpace(cp)) break;
    b += len;
  }
  std::size_t e = b;  // the end of the last code point that is no space
  for (std::size_t i = b; i < s.size();) {
    i += DecodeUTF8Lossy(s, i, &cp);
    if (!IsUnicodeSpace(cp)) e = i;
  }
  return s.substr(b, e - b);
}

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool ValidEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

}  // namespace

// Splits the URL into scheme, authority, path, query and fragment (the
// generic syntax of RFC 3986, read leniently as browsers and most clients
// do), then checks the parts a URL cannot do without: a well-formed scheme,
// a numeric port, valid percent escapes and no control characters.
std::optional<URLParts> ParseURLParts(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
  }
  URLParts p;
  std::string_view rest = text;
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    p.has_fragment = true;
    if (!ValidEscapes(rest.substr(hash + 1))) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  // Scheme: letters first, then letters, digits, "+", "-", ".", up to ":".
  const std::size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    const std::string_view scheme = rest.substr(0, colon);
    bool is_scheme = true;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      const char c = scheme[i];
      const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      if (!(alpha || (i > 0 && other))) {
        if (c == '/' || c == '?') {
          is_scheme = false;
          break;
        }
        return std::nullopt;  // "first path segment in URL cannot contain colon"
      }
    }
    if (is_scheme) {
      p.scheme = std::string(scheme);
      for (char& c : p.scheme) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      rest = rest.substr(colon + 1);
    }
  } else if (colon == 0) {
    return std::nullopt;  // missing scheme
  }
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    p.has_query = true;
    p.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      p.has_userinfo = true;
      authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    if (authority.starts_with('[')) {
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = authority.substr(1, close - 1);
      const std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return std::nullopt;
        p.has_port = true;
        p.port = std::string(after.substr(1));
      }
    } else if (const std::size_t c = authority.rfind(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      p.has_port = true;
      p.port = std::string(authority.substr(c + 1));
    }
    for (char c : p.port) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    if (host.find_first_of(" <>\"`{}|\\^") != std::string_view::npos || !ValidEscapes(host)) return std::nullopt;
    p.host = std::string(host);
  }
  if (!ValidEscapes(rest)) return std::nullopt;
  p.path = std::string(rest);
  return p;
}

}  // namespace vesko::config
