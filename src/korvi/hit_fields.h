// Completing the hits of a search page: the stored values a request asks
// for are loaded from each hit's stored document, highlight fragments are
// made, and the same is done for the nested documents folded into a hit
// (attached under "_$nested"). Both routines count the bytes of stored
// values they read, which the search adds to its cost.
#ifndef KORVI_HIT_FIELDS_H_
#define KORVI_HIT_FIELDS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "korvi/request/search_request.h"
#include "korvi/search/document_match.h"
#include "korvi/search/field_value.h"
#include "korvi/search/highlight/highlight.h"
#include "korvi_index_api/index.h"

namespace korvi {

// The entry of a hit's fields that holds its nested documents.
inline constexpr std::string_view kNestedHitsField = "_$nested";

// Loads the requested fields of `hit` (when it has none yet) and highlights
// it when `highlighter` is given. Returns the stored-field bytes read.
// A hit whose document cannot be found fails with ErrIndexReadInconsistency.
vesko::Result<std::uint64_t> LoadAndHighlightFields(search::DocumentMatch& hit, const SearchRequest& request,
                                                    std::string_view index_name, IndexReader& reader,
                                                    const search::highlight::Highlighter* highlighter);

// The same for the hit and each of its nested descendants.
vesko::Result<std::uint64_t> LoadAndHighlightAllFields(search::DocumentMatch& hit, const SearchRequest& request,
                                                       std::string_view index_name, IndexReader& reader,
                                                       const search::highlight::Highlighter* highlighter);

// The names in first-seen order, each once.
std::vector<std::string> DeDuplicate(std::span<const std::string> names);

// The value a stored field puts into a hit, by its kind; none for kinds that
// have no value form or a value that cannot be read.
std::optional<search::FieldValue> StoredFieldValue(korvi::Field& field);

}  // namespace korvi

#endif  // KORVI_HIT_FIELDS_H_
