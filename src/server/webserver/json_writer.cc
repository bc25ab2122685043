#include "server/webserver/json_writer.h"

#include <cstring>

#include <nlohmann/json.hpp>

namespace vesko::server::webserver {

namespace {

// The three characters only ever occur inside strings of the encoded text,
// so escaping them afterwards over the whole text is exact.
std::string escapeHTMLSignificant(std::string text) {
  // The encoder writes control characters as escapes, so the text holds no
  // NUL and the C library's scan (vectorised) can find the next one.
  const char* const begin = text.c_str();
  const char* hit = std::strpbrk(begin, "<>&");
  if (hit == nullptr) {
    text.push_back('\n');
    return text;
  }
  // The text between the characters to escape goes over in whole runs.
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 8);
  const char* from = begin;
  for (; hit != nullptr; hit = std::strpbrk(from, "<>&")) {
    out.append(from, hit);
    out += *hit == '<' ? "\\u003c" : *hit == '>' ? "\\u003e" : "\\u0026";
    from = hit + 1;
  }
  out.append(from, begin + text.size());
  out.push_back('\n');
  return out;
}

template <class J>
Result<std::string> encodeAny(const J& value) {
  try {
    return escapeHTMLSignificant(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (const std::exception& e) {
    return Fail(std::string("encode JSON: ") + e.what());
  }
}

}  // namespace

Result<std::string> EncodeJSON(const nlohmann::ordered_json& value) { return encodeAny(value); }
Result<std::string> EncodeJSON(const nlohmann::json& value) { return encodeAny(value); }

}  // namespace vesko::server::webserver
