#include "server/webserver/json_writer.h"

#include <nlohmann/json.hpp>

namespace vesko::server::webserver {

namespace {

// The three characters only ever occur inside strings of the encoded text,
// so escaping them afterwards over the whole text is exact.
std::string escapeHTMLSignificant(std::string text) {
  std::size_t extra = 0;
  for (char c : text) {
    if (c == '<' || c == '>' || c == '&') extra += 5;
  }
  std::string out;
  out.reserve(text.size() + extra + 1);
  if (extra == 0) {
    out = std::move(text);
  } else {
    for (char c : text) {
      switch (c) {
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default: out.push_back(c);
      }
    }
  }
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
