// YAML documents as configuration values (the YAML library stays in the .cc).
#ifndef VESKO_CONFIG_YAML_H_
#define VESKO_CONFIG_YAML_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/value.h"

namespace vesko::config {

// Parses one YAML document. Plain scalars get their YAML type (null, bool,
// integer, float, else text); quoted and block scalars are text. Empty input
// gives null. Errors read "line L, column C: " and the parser's reason.
Result<Value> ParseYAML(std::string_view text);

// The value a plain (unquoted, untagged) scalar resolves to under the YAML
// core schema: null, boolean, integer, floating-point number or text.
Value ResolvePlainScalar(const std::string& text);

}  // namespace vesko::config

#endif  // VESKO_CONFIG_YAML_H_
