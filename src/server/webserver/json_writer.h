// The server's one JSON writer: compact, "<", ">" and "&" written as
// \u003c, \u003e and \u0026 so a reply can never close an HTML context, object
// keys of maps in sorted order (records keep their declared order), invalid
// UTF-8 replaced, and a line feed after the value.
#ifndef VESKO_SERVER_WEBSERVER_JSON_WRITER_H_
#define VESKO_SERVER_WEBSERVER_JSON_WRITER_H_

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace vesko::server::webserver {

Result<std::string> EncodeJSON(const nlohmann::ordered_json& value);
Result<std::string> EncodeJSON(const nlohmann::json& value);

}  // namespace vesko::server::webserver

#endif  // VESKO_SERVER_WEBSERVER_JSON_WRITER_H_
