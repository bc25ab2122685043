// Whether a query surely finds no document of one index, told from the
// index's term dictionaries before any searcher is built.
//
// A search over many indexes (one per language) sends the whole query to
// each of them, and most of them lack some word of a phrase. Building the
// searchers there still opens every term of every field in every segment,
// and that fixed cost is most of a quick search's time. When the answer
// here is yes, the index can skip building them and answer with no hits,
// as the full searchers would have.
#ifndef KORVI_SEARCH_QUERY_MATCHES_NOTHING_H_
#define KORVI_SEARCH_QUERY_MATCHES_NOTHING_H_

#include "korvi/search/query/query.h"
#include "korvi_index_api/context.h"
#include "korvi_index_api/index.h"

namespace korvi::search::query {

// True only when `query` cannot match any document of `reader`: a required
// phrase (plain terms, neither fuzzy nor with synonyms in `ctx`) has a
// position none of whose terms the field's dictionary holds, combined
// through conjunctions, disjunctions and boolean must clauses. False when
// unsure, including any query kind not looked into and readers that cannot
// answer term membership.
bool SurelyMatchesNothing(const Query& query, const korvi::SearchContext* ctx, korvi::IndexReader& reader,
                          const IndexMapping* mapping);

}  // namespace korvi::search::query

#endif  // KORVI_SEARCH_QUERY_MATCHES_NOTHING_H_
