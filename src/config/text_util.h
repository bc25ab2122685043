// Small text checks shared by the settings checks.
#ifndef VESKO_CONFIG_TEXT_UTIL_H_
#define VESKO_CONFIG_TEXT_UTIL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesko::config {

// The number of code points of valid UTF-8 text, or none when it is not.
std::optional<std::int64_t> CountRunes(std::string_view s);

// Code point 127 or below 32 other than tab, in any byte.
bool HasASCIIControlExceptTab(std::string_view s);

// Unicode white space (as the system's text rules know it).
bool IsUnicodeSpace(std::uint32_t cp);
// U+0000..U+001F and U+007F..U+009F.
bool IsUnicodeControl(std::uint32_t cp);

std::string_view TrimSpace(std::string_view s);

// A URL split into its parts, as the settings checks need them.
struct URLParts {
  std::string scheme;  // lower case
  bool has_userinfo = false;
  std::string host;  // as written, without IPv6 brackets
  bool has_port = false;
  std::string port;
  std::string path;
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
};
// Parses an absolute URL or a reference; none when it is malformed.
std::optional<URLParts> ParseURLParts(std::string_view text);

}  // namespace vesko::config

#endif  // VESKO_CONFIG_TEXT_UTIL_H_
