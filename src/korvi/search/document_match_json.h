// Reading hits back from their JSON form (the form written by to_json of
// DocumentMatch in json.h): used for hit lists carried between the phases of
// a search and for search results held as JSON.
#ifndef KORVI_SEARCH_DOCUMENT_MATCH_JSON_H_
#define KORVI_SEARCH_DOCUMENT_MATCH_JSON_H_

#include <memory>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "korvi/search/document_match.h"
#include "korvi/search/explanation.h"
#include "korvi/search/field_value.h"

namespace korvi::search {

// A list of hits that owns them (outside any pool).
using DocumentMatchList = std::vector<std::unique_ptr<DocumentMatch>>;

// Reads one hit object: "index", "id", "score", "explanation", "locations",
// "fragments", "sort", "decoded_sort", "fields", "score_breakdown",
// "index_names"; every member optional, unknown members ignored. A member of
// the wrong kind fails naming the member.
vesko::Result<std::unique_ptr<DocumentMatch>> DocumentMatchFromJSON(const nlohmann::json& j);
// Reads an array of hit objects; null gives an empty list. A null element
// fails.
vesko::Result<DocumentMatchList> DocumentMatchListFromJSON(const nlohmann::json& j);
// Writes the hits as an array (null elements written as null).
nlohmann::json DocumentMatchListToJSON(const DocumentMatchList& hits);

vesko::Result<ExplanationPtr> ExplanationFromJSON(const nlohmann::json& j);
// Any JSON value: integers that fit int64 stay integers, other numbers
// become floats; object members keep their order of appearance.
FieldValue FieldValueFromJSON(const nlohmann::json& j);

}  // namespace korvi::search

#endif  // KORVI_SEARCH_DOCUMENT_MATCH_JSON_H_
