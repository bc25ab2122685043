// Parsing JSON text without exceptions.
//
// The JSON library reports a bad text by throwing or by a "discarded" value;
// every reader of outside JSON wants neither, so they all parse through here
// and get an Error instead. Only the forward declarations are included: the
// callers that parse include the full library themselves.
#ifndef VESKO_BASE_JSON_H_
#define VESKO_BASE_JSON_H_

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace vesko {

// Parses one complete JSON text (surrounding white space allowed). A text
// that is not JSON, or has anything after its value, fails with the JSON
// library's description of the fault and its place ("[json.exception.
// parse_error.101] parse error at line 1, column 2: ..."); callers that
// promise a text of their own replace it.
Result<nlohmann::json> ParseJson(std::string_view text);

}  // namespace vesko

#endif  // VESKO_BASE_JSON_H_
