/*
 * Rebuilds search hits from parsed JSON and turns a list of hits back into JSON. Reading goes from
 * the list to the single hit, which picks a typed reader by key; the first value of an unsuitable
 * kind ends the whole read with an error naming the value and both kinds. Null mostly counts as an
 * absent value. Locations are first gathered as flat occurrences, and the hit's Complete then
 * builds the records it owns.
 */
#include "korvi/search/document_match_json.h"

#include <cstdlib>
#include <limits>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "korvi/search/json.h"

namespace korvi::search {

namespace {

using nlohmann::json;

vesko::Error KindError(std::string_view what, std::string_view want, const json& got) {
  return vesko::Error(fmt::format("cannot read {} of kind {} as {}", what, got.type_name(), want));
}

vesko::Status ReadString(const json& j, std::string_view what, std::string& out) {
  // Null overwrites `out` with an empty text, so an earlier value does not survive.
  if (j.is_null()) {
    out.clear();
    return vesko::Ok();
  }
  if (!j.is_string()) return vesko::Fail(KindError(what, "text", j));
  out = j.get_ref<const std::string&>();
  return vesko::Ok();
}

vesko::Status ReadStringList(const json& j, std::string_view what, std::vector<std::string>& out) {
  out.clear();
  if (j.is_null()) return vesko::Ok();
  if (!j.is_array()) return vesko::Fail(KindError(what, "list of text", j));
  out.reserve(j.size());
  for (const auto& e : j) {
    // Null in place of the list gives an empty list, but a null inside the list is an error.
    if (!e.is_string()) return vesko::Fail(KindError(what, "list of text", e));
    out.push_back(e.get_ref<const std::string&>());
  }
  return vesko::Ok();
}

vesko::Status ReadUint(const json& j, std::string_view what, std::uint64_t& out) {
  if (j.is_null()) {
    out = 0;
    return vesko::Ok();
  }
  // The test looks at the stored JSON kind and converts nothing: a parsed 7 passes, while -7 and
  // 7.0 are refused.
  if (!j.is_number_unsigned()) return vesko::Fail(KindError(what, "unsigned integer", j));
  out = j.get<std::uint64_t>();
  return vesko::Ok();
}

vesko::Status ReadDouble(const json& j, std::string_view what, double& out) {
  if (j.is_null()) {
    out = 0;
    return vesko::Ok();
  }
  // Integer kinds are accepted as well, so a score written as 2 reads as 2.0.
  if (!j.is_number()) return vesko::Fail(KindError(what, "number", j));
  out = j.get<double>();
  return vesko::Ok();
}

// Nulls are skipped at the field, term and location levels. Entries in Locations come only from
// gathered occurrences, so a term with an empty list leaves no trace in the hit.
vesko::Status ReadLocations(const json& j, DocumentMatch& hit) {
  if (j.is_null()) return vesko::Ok();
  if (!j.is_object()) return vesko::Fail(KindError("hit locations", "object", j));
  for (const auto& [field, terms] : j.items()) {
    if (terms.is_null()) continue;
    if (!terms.is_object()) return vesko::Fail(KindError("hit locations of a field", "object", terms));
    for (const auto& [term, list] : terms.items()) {
      if (list.is_null()) continue;
      if (!list.is_array()) return vesko::Fail(KindError("hit locations of a term", "list", list));
      for (const auto& l : list) {
        if (l.is_null()) continue;
        if (!l.is_object()) return vesko::Fail(KindError("hit location", "object", l));
        FieldTermLocation ftl;
        ftl.Field = field;
        ftl.Term = term;
        // A missing pos, start or end keeps the 0 of a new Location, the same value ReadUint gives
        // for null.
        if (auto it = l.find("pos"); it != l.end()) VESKO_RETURN_IF_ERROR(ReadUint(*it, "location pos", ftl.Location.Pos));
        if (auto it = l.find("start"); it != l.end()) {
          VESKO_RETURN_IF_ERROR(ReadUint(*it, "location start", ftl.Location.Start));
        }
        if (auto it = l.find("end"); it != l.end()) VESKO_RETURN_IF_ERROR(ReadUint(*it, "location end", ftl.Location.End));
        if (auto it = l.find("array_positions"); it != l.end() && !it->is_null()) {
          if (!it->is_array()) return vesko::Fail(KindError("location array_positions", "list", *it));
          for (const auto& p : *it) {
            // A null element reads as 0 and keeps its slot, because the slot tells the nesting
            // level: [1, null, 2] becomes [1, 0, 2].
            std::uint64_t v = 0;
            VESKO_RETURN_IF_ERROR(ReadUint(p, "location array position", v));
            ftl.Location.ArrayPositions.push_back(v);
          }
        }
        hit.FieldTermLocations.push_back(std::move(ftl));
      }
    }
  }
  // Turns the gathered occurrences into the hit's own location records.
  hit.Complete();
  return vesko::Ok();
}

}  // namespace

// Keeps the number kind the JSON parser chose: 5 becomes an unsigned value, -5 a signed one and
// 5.0 a double. Arrays and objects recurse, so the depth of the input sets the depth of the calls.
FieldValue FieldValueFromJSON(const json& j) {
  switch (j.type()) {
    case json::value_t::boolean:
      return FieldValue(j.get<bool>());
    case json::value_t::number_integer:
      return FieldValue(j.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return FieldValue(j.get<std::uint64_t>());
    case json::value_t::number_float:
      return FieldValue(j.get<double>());
    case json::value_t::string:
      return FieldValue(j.get_ref<const std::string&>());
    case json::value_t::array: {
      FieldValue::List list;
      list.reserve(j.size());
      for (const auto& e : j) list.push_back(FieldValueFromJSON(e));
      return FieldValue(std::move(list));
    }
    case json::value_t::object: {
      FieldValue::Object obj;
      obj.reserve(j.size());
      for (const auto& [k, v] : j.items()) obj.emplace_back(k, FieldValueFromJSON(v));
      return FieldValue(std::move(obj));
    }
    // Null ends up here and gives a default FieldValue, so a null inside an array still takes up
    // an element.
    default:
      return FieldValue();
  }
}

// Builds the tree from the top down by calling itself for each child. An error in a child returns
// through all levels, and the partly built tree is released with its shared pointer.
vesko::Result<ExplanationPtr> ExplanationFromJSON(const json& j) {
  if (j.is_null()) return ExplanationPtr();
  if (!j.is_object()) return vesko::Fail(KindError("explanation", "object", j));
  auto e = std::make_shared<Explanation>();
  if (auto it = j.find("value"); it != j.end()) VESKO_RETURN_IF_ERROR(ReadDouble(*it, "explanation value", e->Value));
  if (auto it = j.find("message"); it != j.end()) {
    VESKO_RETURN_IF_ERROR(ReadString(*it, "explanation message", e->Message));
  }
  // Absent and null both leave the default of a new Explanation in place.
  if (auto it = j.find("partial_match"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return vesko::Fail(KindError("explanation partial_match", "boolean", *it));
    e->PartialMatch = it->get<bool>();
  }
  if (auto it = j.find("children"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return vesko::Fail(KindError("explanation children", "list", *it));
    for (const auto& c : *it) {
      // A null child comes back as an empty pointer and is still appended, so the children keep
      // their positions.
      VESKO_ASSIGN_OR_RETURN(auto child, ExplanationFromJSON(c));
      e->Children.push_back(std::move(child));
    }
  }
  return e;
}

// Keys that match no branch are ignored. On an error the unique_ptr releases the partly filled
// hit, so the caller gets either a complete hit or the error.
vesko::Result<std::unique_ptr<DocumentMatch>> DocumentMatchFromJSON(const json& j) {
  if (!j.is_object()) return vesko::Fail(KindError("hit", "object", j));
  auto hit = std::make_unique<DocumentMatch>();
  for (const auto& [key, v] : j.items()) {
    if (key == "index") {
      VESKO_RETURN_IF_ERROR(ReadString(v, "hit index", hit->Index));
    } else if (key == "id") {
      VESKO_RETURN_IF_ERROR(ReadString(v, "hit id", hit->ID));
    } else if (key == "score") {
      VESKO_RETURN_IF_ERROR(ReadDouble(v, "hit score", hit->Score));
    } else if (key == "explanation") {
      VESKO_ASSIGN_OR_RETURN(hit->Expl, ExplanationFromJSON(v));
    } else if (key == "locations") {
      VESKO_RETURN_IF_ERROR(ReadLocations(v, *hit));
    } else if (key == "fragments") {
      if (v.is_null()) continue;
      if (!v.is_object()) return vesko::Fail(KindError("hit fragments", "object", v));
      for (const auto& [field, list] : v.items()) {
        std::vector<std::string> frags;
        // A null list is accepted and leaves the field present with no fragments.
        VESKO_RETURN_IF_ERROR(ReadStringList(list, "hit fragments", frags));
        hit->Fragments[field] = std::move(frags);
      }
    } else if (key == "sort") {
      VESKO_RETURN_IF_ERROR(ReadStringList(v, "hit sort", hit->Sort));
    } else if (key == "decoded_sort") {
      VESKO_RETURN_IF_ERROR(ReadStringList(v, "hit decoded_sort", hit->DecodedSort));
    } else if (key == "fields") {
      if (v.is_null()) continue;
      if (!v.is_object()) return vesko::Fail(KindError("hit fields", "object", v));
      // Assigned directly rather than through AddFieldValue, so a JSON array becomes the field's
      // list as it stands and nothing is joined to an earlier value.
      for (const auto& [name, value] : v.items()) hit->Fields[name] = FieldValueFromJSON(value);
    } else if (key == "score_breakdown") {
      if (v.is_null()) continue;
      if (!v.is_object()) return vesko::Fail(KindError("hit score_breakdown", "object", v));
      for (const auto& [k, s] : v.items()) {
        char* end = nullptr;
        const long n = std::strtol(k.c_str(), &end, 10);
        // The whole key has to be a number: "12" passes, "12x" stops at the x and is refused. An
        // empty key needs its own test because strtol would leave `end` on the terminator and
        // return 0. The range test ensures the cast to int below keeps the value.
        if (k.empty() || end == nullptr || *end != '\0' || n < std::numeric_limits<int>::min() ||
            n > std::numeric_limits<int>::max()) {
          return vesko::Fail(fmt::format("cannot read hit score_breakdown key {} as an integer", vesko::Quote(k)));
        }
        double d = 0;
        VESKO_RETURN_IF_ERROR(ReadDouble(s, "hit score_breakdown value", d));
        hit->ScoreBreakdown[static_cast<int>(n)] = d;
      }
    } else if (key == "index_names") {
      VESKO_RETURN_IF_ERROR(ReadStringList(v, "hit index_names", hit->IndexNames));
    }
  }
  return hit;
}

vesko::Result<DocumentMatchList> DocumentMatchListFromJSON(const json& j) {
  DocumentMatchList out;
  // Null reads as an empty list, not as an error.
  if (j.is_null()) return out;
  if (!j.is_array()) return vesko::Fail(KindError("hit list", "list", j));
  out.reserve(j.size());
  for (const auto& e : j) {
    // One unreadable hit fails the whole list; the hits read before it are released with `out`.
    VESKO_ASSIGN_OR_RETURN(auto hit, DocumentMatchFromJSON(e));
    out.push_back(std::move(hit));
  }
  return out;
}

json DocumentMatchListToJSON(const DocumentMatchList& hits) {
  json arr = json::array();
  for (const auto& h : hits) {
    if (h) {
      arr.push_back(*h);
    } else {
      // An empty pointer is written as null, so the hits after it keep their index in the array.
      arr.push_back(nullptr);
    }
  }
  return arr;
}

}  // namespace korvi::search
