// The field names a query refers to.
#ifndef KORVI_SEARCH_QUERY_EXTRACT_FIELDS_H_
#define KORVI_SEARCH_QUERY_EXTRACT_FIELDS_H_

#include "base/error.h"
#include "korvi/search/query/query.h"
#include "korvi/search/search.h"

namespace korvi::search::query {

// Adds the fields `q` refers to into `fields`: conjunctions, disjunctions
// and the clauses of a boolean query are walked; doc-id and match-all
// queries add "_id";
// a query with a field adds it, or the mapping's default search field when
// its field is empty (nothing when both are empty); other queries add
// nothing. Without a mapping nothing is added. The first error of a child
// is returned. Query-string queries add nothing here: the walk that expands
// them lives with the query-string parser.
vesko::Status ExtractFields(const Query& q, const IndexMapping* mapping, FieldSet& fields);

}  // namespace korvi::search::query

#endif  // KORVI_SEARCH_QUERY_EXTRACT_FIELDS_H_
