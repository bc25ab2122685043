// The JSON form of engine queries.
//
// A query travels as one JSON object without a type tag: the members present
// choose the query type. ParseQuery reads such an object (compound queries
// read their children the same way); MarshalQuery writes a query tree back
// in a form that ParseQuery reads as the same types.
#ifndef KORVI_SEARCH_QUERY_JSON_QUERY_JSON_H_
#define KORVI_SEARCH_QUERY_JSON_QUERY_JSON_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "korvi/search/query/field_queries.h"
#include "korvi/search/query/query.h"

namespace korvi::search::query {

// Deepest bracket nesting ParseQuery accepts; deeper input is refused before
// it is decoded.
inline constexpr int kMaxQueryJSONDepth = 128;

// Decodes one query. Empty input, null and {} give a match-none query.
vesko::Result<QueryPtr> ParseQuery(std::string_view input);

// Writes `q` (and its children) as JSON.
vesko::Result<std::string> MarshalQuery(const Query& q);

// The decoding hook of "custom_score" queries: it is given the whole text of
// the query object and answers the query (or an error), which ParseQuery
// returns unchanged. Without one (the default) such a query fails with
// "custom score query parser is not registered". An application that scores
// sets it before it searches, typically to UnmarshalCustomScoreQuery plus its
// score callback; an empty function takes it away again.
using CustomQueryParser = std::function<vesko::Result<QueryPtr>(std::string_view input)>;
void SetCustomScoreQueryParser(CustomQueryParser parser);

// The custom-score query's own decoder. The member "custom_score" holds the
// payload object (absent: an empty query); in it "query" is decoded by
// ParseQuery, "fields" is a list of field names, and every other member is
// kept in Payload as JSON text. The query has no score callback yet.
vesko::Result<std::shared_ptr<CustomScoreQuery>> UnmarshalCustomScoreQuery(std::string_view input);

}  // namespace korvi::search::query

#endif  // KORVI_SEARCH_QUERY_JSON_QUERY_JSON_H_
