/*
 * Decodes query strings into key and value pairs and escapes text for use in a URL query. The
 * QueryValues constructor splits the raw text at "&" and passes both halves of a pair through
 * UnescapeQueryComponent, dropping the pair when either fails. AppendQueryEscaped goes the
 * opposite way, and the decoder restores what it writes.
 */
#include "server/webserver/query_values.h"

namespace vesko::server::webserver {

namespace {

int queryValuesHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> UnescapeQueryComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside s: "%41" has size 3 and passes, "%4" has size 2 and is
      // refused.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = queryValuesHexDigit(s[i + 1]);
      const int lo = queryValuesHexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

QueryValues::QueryValues(std::string_view raw) {
  while (!raw.empty()) {
    std::string_view pair = raw.substr(0, raw.find('&'));
    // Drops the pair and its "&": "a=1&b=2" loses 4 bytes and leaves "b=2"; the last pair has no
    // "&" and empties raw.
    raw.remove_prefix(pair.size() < raw.size() ? pair.size() + 1 : raw.size());
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    auto key = UnescapeQueryComponent(pair.substr(0, eq));
    if (!key) continue;
    auto value = UnescapeQueryComponent(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) continue;
    pairs_.emplace_back(std::move(*key), std::move(*value));
  }
}

// The view points into pairs_, so it must not outlive this object.
std::string_view QueryValues::First(std::string_view name) const {
  for (const auto& [k, v] : pairs_) {
    if (k == name) return v;
  }
  return {};
}

void AppendQueryEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : s) {
    // Bytes from 0x80 up can be negative as char, which would break the table index below; 0xC3
    // gives "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

}  // namespace vesko::server::webserver
