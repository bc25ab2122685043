// The JSON form of engine queries.
//
// A query travels as one JSON object without a type tag: the members present
// choose the query type. ParseQuery reads such an object (compound queries
// read their children the same way); MarshalQuery writes a query tree back
// in a form that ParseQuery reads as the same types.
#ifndef KORVI_SEARCH_QUERY_JSON_QUERY_JSON_H_
#define KORVI_SEARCH_QUERY_JSON_QUERY_JSON_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "korvi/search/query/query.h"

namespace korvi::search::query {

// Deepest bracket nesting ParseQuery accepts; deeper input is refused before
// it is decoded.
inline constexpr int kMaxQueryJSONDepth = 128;

// Decodes one query. Empty input, null and {} give a match-none query.
vesko::Result<QueryPtr> ParseQuery(std::string_view input);

// Writes `q` (and its children) as JSON.
vesko::Result<std::string> MarshalQuery(const Query& q);

}  // namespace korvi::search::query

#endif  // KORVI_SEARCH_QUERY_JSON_QUERY_JSON_H_
