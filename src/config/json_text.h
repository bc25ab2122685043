// JSON text as the configuration layer writes it: "<", ">" and "&" escaped
// as \u003c, \u003e and \u0026, so the text is safe inside HTML.
#ifndef VESKO_CONFIG_JSON_TEXT_H_
#define VESKO_CONFIG_JSON_TEXT_H_

#include <string>
#include <string_view>

namespace vesko::config {

// Appends `s` as a JSON string, quotes included. Invalid UTF-8 becomes
// U+FFFD; U+2028 and U+2029 are escaped.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace vesko::config

#endif  // VESKO_CONFIG_JSON_TEXT_H_
