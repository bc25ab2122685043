/*
 * Validates and searches a text query by parsing it and handing the work to the resulting tree.
 * Both paths begin with the same parse, so a malformed text gives the same error from either.
 */
#include "korvi/search/query/string/query_string_query.h"

#include "korvi/search/query/string/parser.h"

namespace korvi::search::query {

vesko::Result<QueryPtr> QueryStringQuery::Parse() const { return querystring::ParseQuerySyntax(Query); }

vesko::Status QueryStringQuery::Validate() const {
  VESKO_ASSIGN_OR_RETURN(QueryPtr q, Parse());
  // Syntax errors have already returned above; this applies the parsed tree's own rules.
  return ValidateIfValidatable(*q);
}

vesko::Result<std::unique_ptr<search::Searcher>> QueryStringQuery::Searcher(const korvi::SearchContext* ctx,
                                                                            korvi::IndexReader& reader,
                                                                            const IndexMapping* mapping,
                                                                            const SearcherOptions& options) const {
  VESKO_ASSIGN_OR_RETURN(QueryPtr q, Parse());
  // BoostVal is not passed on here.
  return q->Searcher(ctx, reader, mapping, options);
}

std::shared_ptr<QueryStringQuery> NewQueryStringQuery(std::string query) {
  return std::make_shared<QueryStringQuery>(std::move(query));
}

}  // namespace korvi::search::query
