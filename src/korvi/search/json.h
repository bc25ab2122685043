// JSON forms of hits, explanations and stored values. Kept apart from the
// record headers so that only the code that writes JSON pulls in the JSON
// library.
#ifndef KORVI_SEARCH_JSON_H_
#define KORVI_SEARCH_JSON_H_

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "korvi/search/document_match.h"
#include "korvi/search/explanation.h"
#include "korvi/search/field_value.h"

namespace korvi::search {

// Found by nlohmann::json through argument-dependent lookup.
void to_json(nlohmann::json& j, const Explanation& e);
void to_json(nlohmann::json& j, const FieldValue& v);
void to_json(nlohmann::json& j, const Location& l);
void to_json(nlohmann::json& j, const DocumentMatch& m);
void to_json(nlohmann::json& j, const NestedDocumentMatch& m);

// Serialises JSON that may carry index or user bytes: invalid UTF-8 is
// replaced (U+FFFD) rather than failing. `indent` < 0 gives compact output.
std::string DumpJSON(const nlohmann::json& j, int indent = -1);

// The deepest nesting of objects and arrays in JSON text, counted without
// decoding it, so that readers can refuse input that would recurse too deep.
int JSONNestingDepth(std::string_view text);

}  // namespace korvi::search

#endif  // KORVI_SEARCH_JSON_H_
