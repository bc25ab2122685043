// Parsing JSON text without exceptions.
//
// The JSON library reports a bad text by throwing or by a "discarded" value;
// every reader of outside JSON wants neither, so they all parse through here
// and get an Error instead. Only the forward declarations are included: the
// callers that parse include the full library themselves.
#ifndef VESKO_BASE_JSON_H_
#define VESKO_BASE_JSON_H_

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace vesko {

// The deepest nesting of arrays and objects accepted in JSON that comes from
// outside. The parser itself keeps its own stack, but copying, printing and
// walking a parsed value recurse once per level, so a few kilobytes of
// brackets would otherwise exhaust the thread's stack.
inline constexpr int kMaxJsonDepth = 512;

// The message of a text nested deeper than kMaxJsonDepth.
inline constexpr std::string_view kJsonTooDeep = "nesting depth exceeds the limit of 512";

// Whether the arrays and objects of `text` nest at most `limit` deep. A cheap
// scan of the bytes (brackets inside strings do not count) that runs before
// a parse; it does not check that the text is JSON.
bool JsonDepthWithin(std::string_view text, int limit = kMaxJsonDepth);

// The character that a backslash and `e` stand for in a JSON string, for
// every escape but the one of a code point in hexadecimal; 0 when `e` starts
// no such escape.
inline constexpr char JsonEscapedChar(char e) {
  switch (e) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

// The value of the four hexadecimal digits that follow "\u" in a JSON
// string, read at s[pos]; false when fewer than four follow or one is not a
// hexadecimal digit.
inline constexpr bool JsonHex4(std::string_view s, std::size_t pos, std::uint32_t& v) {
  if (pos > s.size() || s.size() - pos < 4) return false;
  v = 0;
  for (std::size_t k = pos; k < pos + 4; ++k) {
    const char c = s[k];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
  }
  return true;
}

// Parses one complete JSON text (surrounding white space allowed). A text
// that is not JSON, or has anything after its value, fails with the JSON
// library's description of the fault and its place ("[json.exception.
// parse_error.101] parse error at line 1, column 2: ..."); callers that
// promise a text of their own replace it. A text nested deeper than
// kMaxJsonDepth fails with kJsonTooDeep.
Result<nlohmann::json> ParseJson(std::string_view text);

// Parses like ParseJson, to the same value for every text ParseJson accepts
// and failing for every text it refuses, in one pass over the bytes: runs of
// plain string bytes are appended whole and every string is moved into its
// value, never copied again. For large bodies whose callers answer any fault
// alike (a batch of documents): the failure says only "invalid JSON at byte
// N", not the JSON library's description.
Result<nlohmann::json> ParseJsonQuickly(std::string_view text);

// Writers of JSON text that give the bytes the JSON library's compact dump
// (invalid UTF-8 replaced) gives for the same value, for answers written
// straight into their text instead of built as a value first.

// `s` as a JSON string: quotes, escapes, invalid UTF-8 replaced by U+FFFD.
void AppendJsonString(std::string& out, std::string_view s);
// `raw` as it is (a member's `,"key":`), then `s` as a JSON string.
void AppendJsonMember(std::string& out, std::string_view raw, std::string_view s);

// A floating-point number in the shortest form that reads back the same
// ("1.0" for a whole one); "null" for NaN and the infinities.
void AppendJsonNumber(std::string& out, double v);

// An integer in decimal.
template <class Int>
  requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool>)
void AppendJsonNumber(std::string& out, Int v) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof(buf), v).ptr;
  out.append(buf, static_cast<std::size_t>(end - buf));
}

inline void AppendJsonBool(std::string& out, bool v) { out += v ? std::string_view("true") : std::string_view("false"); }

}  // namespace vesko

#endif  // VESKO_BASE_JSON_H_
