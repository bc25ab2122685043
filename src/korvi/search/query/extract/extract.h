// What the search path learns about a query tree before searching it: the
// fields it touches and the thesaurus synonyms of its terms. Query-string
// queries inside the tree are replaced by their parsed form on the way.
#ifndef KORVI_SEARCH_QUERY_EXTRACT_EXTRACT_H_
#define KORVI_SEARCH_QUERY_EXTRACT_EXTRACT_H_

#include <optional>
#include <string_view>

#include "base/error.h"
#include "korvi/search/query/query.h"
#include "korvi/search/search.h"
#include "korvi_index_api/context.h"
#include "korvi_index_api/index.h"

namespace korvi::search::query {

// How a term is matched against thesaurus keys.
enum class SynonymMatchType : int { kFuzzy = 0, kRegexp = 1, kPrefix = 2 };

// Returns `q` with every query-string query replaced by its parsed (and in
// turn expanded) form. Compound queries are rewritten in place; a root that
// is itself a query string is returned as a new tree. A parse failure gives
// "could not parse '<text>': <parser error>". A tree without query strings
// is only read, so an expanded tree can be shared by searches on several
// threads; a tree that still holds query strings below a compound query
// must not be.
vesko::Result<QueryPtr> ExpandQuery(const IndexMapping* mapping, const QueryPtr& q);

// Expands the query strings below compound queries of `q` in place, for a
// tree about to be shared by several threads; a root query string is left
// as it is (each search parses its own copy of it).
vesko::Status ExpandInPlace(const IndexMapping* mapping, const QueryPtr& q);

// Adds the fields the tree refers to, expanding query strings first. The
// set is created on first need; a tree that names no field leaves it absent.
vesko::Status ExtractFields(const QueryPtr& q, const IndexMapping* mapping, std::optional<FieldSet>& fields);

// Collects field -> term -> synonyms for the tree's terms from the field's
// synonym source. On error the map is dropped and only the error returned.
vesko::Result<std::optional<korvi::FieldTermSynonymMap>> ExtractSynonyms(
    const korvi::SearchContext* ctx, const IndexMapping* mapping, korvi::ThesaurusReader* reader,
    const QueryPtr& q, std::optional<korvi::FieldTermSynonymMap> map);

// Records the synonyms of every thesaurus key of `source` that matches
// `term` (fuzzily, as a regular expression or as a prefix), under that key.
vesko::Status AddSynonymsForTermWithMatchType(const korvi::SearchContext* ctx, SynonymMatchType match_type,
                                              std::string_view source, std::string_view field,
                                              std::string_view term, int fuzziness, int prefix,
                                              korvi::ThesaurusReader& reader,
                                              std::optional<korvi::FieldTermSynonymMap>& map);

// Records the synonyms of `term` in `source` under field and term; a term
// without synonyms adds no entry. A later call replaces an earlier list.
vesko::Status AddSynonymsForTerm(const korvi::SearchContext* ctx, std::string_view source, std::string_view field,
                                 std::string_view term, korvi::ThesaurusReader& reader,
                                 std::optional<korvi::FieldTermSynonymMap>& map);

}  // namespace korvi::search::query

#endif  // KORVI_SEARCH_QUERY_EXTRACT_EXTRACT_H_
