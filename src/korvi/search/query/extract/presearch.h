// The data a first search phase hands to the real search: the hits of that
// phase, corpus statistics for BM25 and the synonyms of the query's terms,
// each under its own key; with their JSON forms.
#ifndef KORVI_SEARCH_QUERY_EXTRACT_PRESEARCH_H_
#define KORVI_SEARCH_QUERY_EXTRACT_PRESEARCH_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "korvi/search/document_match_json.h"
#include "korvi_index_api/context.h"

namespace korvi::search::query {

inline constexpr std::string_view kKnnPreSearchDataKey = "_knn_pre_search_data_key";
inline constexpr std::string_view kBM25PreSearchDataKey = "_bm25_pre_search_data_key";
inline constexpr std::string_view kSynonymPreSearchDataKey = "_synonym_pre_search_data_key";

// One value of the pre-search data. A null pointer (or the monostate) is a
// present but null value. Values are shared: one payload may be handed to
// several member searches, which only read it.
using PreSearchValue = std::variant<std::monostate, std::shared_ptr<DocumentMatchList>,
                                    std::shared_ptr<const korvi::BM25Stats>,
                                    std::shared_ptr<const korvi::FieldTermSynonymMap>>;
using PreSearchDataMap = std::map<std::string, PreSearchValue, std::less<>>;

// Decodes the "pre_search_data" object. Only the three keys above are kept;
// returns nothing when none of them is present (also for null and {}). A
// malformed document, or a known member that does not decode, fails with the
// JSON reader's error.
vesko::Result<std::optional<PreSearchDataMap>> ParsePreSearchData(std::string_view input);
// The same from an already decoded JSON value.
vesko::Result<std::optional<PreSearchDataMap>> ParsePreSearchDataJSON(const nlohmann::json& j);
// The object of the map's entries, each in its own JSON form.
nlohmann::json PreSearchDataToJSON(const PreSearchDataMap& data);

// {"doc_count": <float>, "field_cardinality": {<field>: <integer>, ...}}.
nlohmann::json BM25StatsToJSON(const korvi::BM25Stats& stats);
vesko::Result<korvi::BM25Stats> BM25StatsFromJSON(const nlohmann::json& j);
// {<field>: {<term>: [<synonym>, ...]}}; null reads as an empty map.
nlohmann::json FieldTermSynonymMapToJSON(const korvi::FieldTermSynonymMap& map);
vesko::Result<korvi::FieldTermSynonymMap> FieldTermSynonymMapFromJSON(const nlohmann::json& j);

}  // namespace korvi::search::query

#endif  // KORVI_SEARCH_QUERY_EXTRACT_PRESEARCH_H_
