// JSON pieces shared by the request and result readers and writers of this
// package. Not part of the package's interface.
#ifndef KORVI_REQUEST_JSON_INTERNAL_H_
#define KORVI_REQUEST_JSON_INTERNAL_H_

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "korvi/request/search_request.h"

namespace korvi::request_json {

// Deepest bracket nesting accepted in a request or result document; deeper
// input is refused before it is decoded.
inline constexpr int kMaxRequestJSONDepth = 512;

// "cannot read "<key>" of kind <kind> as <want>".
std::string KindError(std::string_view key, std::string_view want, const nlohmann::json& got);

vesko::Status CheckDepth(std::string_view input, int max_depth);
// Depth check, then decode; the decoder's message on failure.
vesko::Result<nlohmann::json> Parse(std::string_view input);
// The same value with its members in order of appearance.
vesko::Result<nlohmann::ordered_json> ToOrdered(const nlohmann::json& j);
// Compact; invalid UTF-8 replaced.
std::string Dump(const nlohmann::ordered_json& j);

nlohmann::ordered_json DateTimeRangeToJSON(const DateTimeRange& r);
vesko::Result<nlohmann::ordered_json> RequestToJSON(const SearchRequest& r);
vesko::Result<SearchRequest> RequestFromJSON(const nlohmann::json& j);

}  // namespace korvi::request_json

#endif  // KORVI_REQUEST_JSON_INTERNAL_H_
