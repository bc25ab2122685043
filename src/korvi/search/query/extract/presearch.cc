/*
 * Converts pre-search data between JSON and its C++ values. Text input first passes a nesting
 * check, is then decoded, and goes to ParsePreSearchDataJSON, which picks a reader by key. The
 * readers stop at the first value of the wrong kind and return an error that names it, so no
 * partly filled result gets out. The writers produce the layout the readers accept, and null
 * values keep their key in both directions.
 */
#include "korvi/search/query/extract/presearch.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "korvi/search/json.h"

namespace korvi::search::query {

using nlohmann::json;

namespace {

// Deepest bracket nesting accepted; deeper input is refused before it is
// decoded, since hits carry recursive values (explanations, stored values).
constexpr int kMaxPreSearchJSONDepth = 512;

// The limit itself is allowed: a depth of 512 passes and 513 is refused.
vesko::Status CheckDepth(std::string_view input) {
  if (search::JSONNestingDepth(input) > kMaxPreSearchJSONDepth) {
    return vesko::Fail(fmt::format("JSON nested deeper than {} levels", kMaxPreSearchJSONDepth));
  }
  return vesko::Ok();
}

// Builds the common message for a value of the wrong type. A text doc_count gives "cannot read
// BM25 doc_count of kind string as number".
vesko::Error KindError(std::string_view what, std::string_view want, const json& got) {
  return vesko::Error(fmt::format("cannot read {} of kind {} as {}", what, got.type_name(), want));
}

}  // namespace

json BM25StatsToJSON(const korvi::BM25Stats& stats) {
  json j = json::object();
  j["doc_count"] = stats.DocCount;
  json card = json::object();
  for (const auto& [field, n] : stats.FieldCardinality) card[field] = n;
  j["field_cardinality"] = std::move(card);
  return j;
}

// Null, and members that are missing or null, leave the defaults in place. Other members are
// ignored.
vesko::Result<korvi::BM25Stats> BM25StatsFromJSON(const json& j) {
  korvi::BM25Stats stats;
  if (j.is_null()) return stats;
  if (!j.is_object()) return vesko::Fail(KindError("BM25 statistics", "object", j));
  if (auto it = j.find("doc_count"); it != j.end() && !it->is_null()) {
    if (!it->is_number()) return vesko::Fail(KindError("BM25 doc_count", "number", *it));
    stats.DocCount = it->get<double>();
  }
  if (auto it = j.find("field_cardinality"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return vesko::Fail(KindError("BM25 field_cardinality", "object", *it));
    for (const auto& [field, n] : it->items()) {
      // The JSON library judges by how the number was written, so 1.5 is refused and so is 40.0.
      if (!n.is_number_integer()) return vesko::Fail(KindError("BM25 field cardinality", "integer", n));
      // Non-negative integers are parsed as unsigned, so a value such as 9223372036854775808 gets
      // this far. Without the check the conversion to a signed integer below would turn it
      // negative.
      if (n.is_number_unsigned() && n.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return vesko::Fail(fmt::format("BM25 field cardinality {} is out of range", n.dump()));
      }
      stats.FieldCardinality[field] = n.get<std::int64_t>();
    }
  }
  return stats;
}

json FieldTermSynonymMapToJSON(const korvi::FieldTermSynonymMap& map) {
  json j = json::object();
  for (const auto& [field, terms] : map) {
    json t = json::object();
    for (const auto& [term, syns] : terms) t[term] = syns;
    j[field] = std::move(t);
  }
  return j;
}

vesko::Result<korvi::FieldTermSynonymMap> FieldTermSynonymMapFromJSON(const json& j) {
  korvi::FieldTermSynonymMap map;
  if (j.is_null()) return map;
  if (!j.is_object()) return vesko::Fail(KindError("synonym map", "object", j));
  for (const auto& [field, terms] : j.items()) {
    // Creates the entry before looking at the value, so a field whose terms are null is kept with
    // no terms.
    auto& inner = map[field];
    if (terms.is_null()) continue;
    if (!terms.is_object()) return vesko::Fail(KindError("synonyms of a field", "object", terms));
    for (const auto& [term, syns] : terms.items()) {
      // In the same way, a term with null synonyms is kept with an empty list.
      auto& list = inner[term];
      if (syns.is_null()) continue;
      if (!syns.is_array()) return vesko::Fail(KindError("synonyms of a term", "list of text", syns));
      list.reserve(syns.size());
      for (const auto& s : syns) {
        if (!s.is_string()) return vesko::Fail(KindError("synonym", "text", s));
        list.push_back(s.get<std::string>());
      }
    }
  }
  return map;
}

vesko::Result<std::optional<PreSearchDataMap>> ParsePreSearchDataJSON(const json& j) {
  std::optional<PreSearchDataMap> out;
  if (j.is_null()) return out;
  if (!j.is_object()) return vesko::Fail(KindError("pre-search data", "object", j));
  for (const auto& [key, value] : j.items()) {
    PreSearchValue v;
    if (key == kKnnPreSearchDataKey) {
      // Null is not handled here as it is for the other two keys; it goes to the list reader, and
      // the result is a pointer to a list, not a null pointer.
      VESKO_ASSIGN_OR_RETURN(auto hits, DocumentMatchListFromJSON(value));
      v = std::make_shared<DocumentMatchList>(std::move(hits));
    } else if (key == kBM25PreSearchDataKey) {
      std::shared_ptr<const korvi::BM25Stats> stats;
      // A null value keeps the pointer null but still stores the key, so present but null stays
      // distinct from absent.
      if (!value.is_null()) {
        VESKO_ASSIGN_OR_RETURN(auto s, BM25StatsFromJSON(value));
        stats = std::make_shared<const korvi::BM25Stats>(std::move(s));
      }
      v = std::move(stats);
    } else if (key == kSynonymPreSearchDataKey) {
      std::shared_ptr<const korvi::FieldTermSynonymMap> syns;
      if (!value.is_null()) {
        VESKO_ASSIGN_OR_RETURN(auto m, FieldTermSynonymMapFromJSON(value));
        syns = std::make_shared<const korvi::FieldTermSynonymMap>(std::move(m));
      }
      v = std::move(syns);
    } else {
      // Skips the creation of the map below, so an object with only unknown keys returns nothing.
      continue;
    }
    if (!out) out.emplace();
    (*out)[key] = std::move(v);
  }
  return out;
}

vesko::Result<std::optional<PreSearchDataMap>> ParsePreSearchData(std::string_view input) {
  // Works on the raw text and must precede decoding, so it sits here and not in
  // ParsePreSearchDataJSON, whose input is already decoded.
  VESKO_RETURN_IF_ERROR(CheckDepth(input));
  VESKO_ASSIGN_OR_RETURN(json j, vesko::ParseJson(input));
  return ParsePreSearchDataJSON(j);
}

json PreSearchDataToJSON(const PreSearchDataMap& data) {
  json j = json::object();
  for (const auto& [key, value] : data) {
    json& out = j[key];
    if (const auto* hits = std::get_if<std::shared_ptr<DocumentMatchList>>(&value)) {
      // A null pointer is written as JSON null under its key, so the entry is not lost. The other
      // two payload types follow the same rule.
      out = *hits ? DocumentMatchListToJSON(**hits) : json(nullptr);
    } else if (const auto* stats = std::get_if<std::shared_ptr<const korvi::BM25Stats>>(&value)) {
      out = *stats ? BM25StatsToJSON(**stats) : json(nullptr);
    } else if (const auto* syns = std::get_if<std::shared_ptr<const korvi::FieldTermSynonymMap>>(&value)) {
      out = *syns ? FieldTermSynonymMapToJSON(**syns) : json(nullptr);
    } else {
      out = nullptr;
    }
  }
  return j;
}

}  // namespace korvi::search::query
