/*
 * Converts search hits, explanations and stored values to nlohmann::json trees and writes such
 * trees as text. Assigning a record to a json value calls its to_json here, so converting a hit
 * reaches its explanation, locations and field values, and nested values recurse. A hit's id and
 * score are always written, while its other parts are left out when empty. A separate scan
 * measures nesting in raw text without building a tree.
 */
#include "korvi/search/json.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace korvi::search {

void to_json(nlohmann::json& j, const Explanation& e) {
  j = nlohmann::json::object();
  j["value"] = e.Value;
  j["message"] = e.Message;
  if (e.PartialMatch) j["partial_match"] = true;
  if (!e.Children.empty()) {
    nlohmann::json children = nlohmann::json::array();
    for (const auto& c : e.Children) {
      // A null child becomes JSON null instead of being skipped, so the array keeps the length and
      // positions of Children.
      if (c) {
        children.push_back(*c);
      } else {
        children.push_back(nullptr);
      }
    }
    j["children"] = std::move(children);
  }
}

void to_json(nlohmann::json& j, const FieldValue& v) {
  if (v.IsNull()) {
    j = nullptr;
  } else if (v.IsBool()) {
    j = v.AsBool();
  } else if (v.IsInt()) {
    // Integers and doubles stay apart so that the text shows the difference: 3 against 3.0.
    j = v.AsInt();
  } else if (v.IsDouble()) {
    j = v.AsDouble();
  } else if (v.IsString()) {
    j = v.AsString();
  } else if (v.IsList()) {
    // Set to an array first so that an empty list comes out as [] and not null; the object branch
    // does the same for {}.
    j = nlohmann::json::array();
    for (const auto& e : v.AsList()) j.push_back(e);
  } else {
    j = nlohmann::json::object();
    for (const auto& [k, e] : v.AsObject()) j[k] = e;
  }
}

void to_json(nlohmann::json& j, const Location& l) {
  j = nlohmann::json::object();
  j["pos"] = l.Pos;
  j["start"] = l.Start;
  j["end"] = l.End;
  if (l.ArrayPositions.empty()) {
    j["array_positions"] = nullptr;
  } else {
    j["array_positions"] = l.ArrayPositions;
  }
}

namespace {

void FragmentsToJSON(nlohmann::json& j, const FieldFragmentMap& fragments) {
  j = nlohmann::json::object();
  for (const auto& [field, list] : fragments) j[field] = list;
}

void FieldsToJSON(nlohmann::json& j, const FieldValueMap& fields) {
  j = nlohmann::json::object();
  for (const auto& [name, value] : fields) j[name] = value;
}

}  // namespace

void to_json(nlohmann::json& j, const DocumentMatch& m) {
  j = nlohmann::json::object();
  if (!m.Index.empty()) j["index"] = m.Index;
  j["id"] = m.ID;
  j["score"] = m.Score;
  if (m.Expl) j["explanation"] = *m.Expl;
  if (!m.Locations.empty()) {
    nlohmann::json locs = nlohmann::json::object();
    for (const auto& [field, terms] : m.Locations) {
      nlohmann::json& f = locs[field];
      f = nlohmann::json::object();
      for (const auto& [term, list] : terms) {
        nlohmann::json arr = nlohmann::json::array();
        for (const Location* l : list) {
          if (l) {
            arr.push_back(*l);
          } else {
            arr.push_back(nullptr);
          }
        }
        f[term] = std::move(arr);
      }
    }
    j["locations"] = std::move(locs);
  }
  // Indexing inserts the key before the call fills it, so the emptiness test must come first.
  if (!m.Fragments.empty()) FragmentsToJSON(j["fragments"], m.Fragments);
  if (!m.Sort.empty()) j["sort"] = m.Sort;
  if (!m.DecodedSort.empty()) j["decoded_sort"] = m.DecodedSort;
  if (!m.Fields.empty()) FieldsToJSON(j["fields"], m.Fields);
  if (!m.ScoreBreakdown.empty()) {
    nlohmann::json b = nlohmann::json::object();
    for (const auto& [k, v] : m.ScoreBreakdown) b[std::to_string(k)] = v;
    j["score_breakdown"] = std::move(b);
  }
  if (!m.IndexNames.empty()) j["index_names"] = m.IndexNames;
}

void to_json(nlohmann::json& j, const NestedDocumentMatch& m) {
  j = nlohmann::json::object();
  if (!m.Fields.empty()) FieldsToJSON(j["fields"], m.Fields);
  if (!m.Fragments.empty()) FragmentsToJSON(j["fragments"], m.Fragments);
}

std::string DumpJSON(const nlohmann::json& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

int JSONNestingDepth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character: in "a\"[b" the inner quote does not end the string, so
        // the bracket is not counted.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // For {"a":[1,{"b":2}]} depth goes 1, 2, 3 and the result is 3; text without brackets gives
      // 0.
      deepest = std::max(deepest, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace korvi::search
