/*
 * Converts queries between JSON text and the query classes. On the way in, the nesting depth is
 * checked before parsing, then Decode picks a query type from the members present and hands the
 * object to that type's reader, which may call Decode again for child queries. On the way out,
 * Encode finds the concrete class by dynamic_cast and builds an ordered JSON object, recursing
 * through children in the same way. The only state kept between calls is the custom-score hook,
 * guarded by a mutex; it must be registered before a custom_score query is decoded.
 */
#include "korvi/search/query/json/query_json.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/quote.h"
#include "korvi/search/json.h"
#include "korvi/search/query/compound_query.h"
#include "korvi/search/query/date_range_query.h"
#include "korvi/search/query/field_queries.h"
#include "korvi/search/query/fuzzy_query.h"
#include "korvi/search/query/geo_query.h"
#include "korvi/geo/extract.h"
#include "korvi/geo/shape.h"
#include "korvi/search/query/ip_range_query.h"
#include "korvi/search/query/match_all_query.h"
#include "korvi/search/query/match_none_query.h"
#include "korvi/search/query/match_phrase_query.h"
#include "korvi/search/query/match_query.h"
#include "korvi/search/query/numeric_range_query.h"
#include "korvi/search/query/phrase_query.h"
#include "korvi/search/query/prefix_query.h"
#include "korvi/search/query/regexp_query.h"
#include "korvi/search/query/string/query_string_query.h"
#include "korvi/search/query/term_query.h"
#include "korvi/search/query/term_range_query.h"
#include "korvi/search/query/wildcard_query.h"

namespace korvi::search::query {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Rejects input nested deeper than kMaxQueryJSONDepth before the JSON reader
// and the recursive decoders see it.
vesko::Status CheckDepth(std::string_view text) {
  // Nesting equal to the limit still passes. Decode goes down at least one JSON level for each
  // call to itself, so a bound on the text also bounds the call stack.
  if (search::JSONNestingDepth(text) > kMaxQueryJSONDepth) {
    return vesko::Fail(fmt::format("query nested deeper than {} levels", kMaxQueryJSONDepth));
  }
  return vesko::Ok();
}

// ParseQuery and UnmarshalCustomScoreQuery both read their input through here, so neither parses
// text that skipped the depth check.
vesko::Result<json> ReadJSON(std::string_view text) {
  VESKO_RETURN_IF_ERROR(CheckDepth(text));
  return vesko::ParseJson(text);
}

// Member readers. An absent member or null leaves the target unchanged; a
// value of the wrong JSON type fails naming the member.
const json* Member(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  // The pointer refers into j, so it is valid only while j lives unchanged.
  return &*it;
}

// Returns the bare unexpected value so that callers can return it both as a Status and as a Result
// of their own type.
std::unexpected<vesko::Error> WrongType(std::string_view what, std::string_view key, std::string_view want) {
  return vesko::Fail(fmt::format("{}: {} must be {}", what, key, want));
}

vesko::Status ReadString(const json& j, std::string_view what, const char* key, std::string& out) {
  const json* v = Member(j, key);
  if (v == nullptr) return vesko::Ok();
  if (!v->is_string()) return WrongType(what, key, "a string");
  out = v->get<std::string>();
  return vesko::Ok();
}

vesko::Result<double> FiniteNumber(const json& v, std::string_view what, std::string_view key) {
  if (!v.is_number()) return vesko::Fail(fmt::format("{}: {} must be a number", what, key));
  // Integers are converted too, so those beyond 2^53 can be rounded: 9007199254740993 reads as
  // 9007199254740992.
  const double d = v.get<double>();
  // The JSON writer prints non-finite numbers as null, so a value let in here would be lost when
  // the query is written back.
  if (!std::isfinite(d)) return vesko::Fail(fmt::format("{}: {} must be finite", what, key));
  return d;
}

vesko::Status ReadOptNumber(const json& j, std::string_view what, const char* key, std::optional<double>& out) {
  const json* v = Member(j, key);
  if (v == nullptr) return vesko::Ok();
  VESKO_ASSIGN_OR_RETURN(out, FiniteNumber(*v, what, key));
  return vesko::Ok();
}

vesko::Status ReadNumber(const json& j, std::string_view what, const char* key, double& out) {
  // Reading through an optional tells an absent or null member from a given 0, so the caller's
  // default survives in the first case.
  std::optional<double> v;
  VESKO_RETURN_IF_ERROR(ReadOptNumber(j, what, key, v));
  if (v) out = *v;
  return vesko::Ok();
}

// A whole number within int range.
vesko::Status ReadInt(const json& j, std::string_view what, const char* key, int& out) {
  const json* v = Member(j, key);
  if (v == nullptr) return vesko::Ok();
  VESKO_ASSIGN_OR_RETURN(double d, FiniteNumber(*v, what, key));
  // 3 and 3.0 pass, 3.5 does not. The range test has to come before the cast, because converting a
  // double that does not fit in an int is undefined behaviour.
  if (d != std::trunc(d) || d > std::numeric_limits<int>::max() || d < std::numeric_limits<int>::min()) {
    return vesko::Fail(fmt::format("{}: {} must be an integer", what, key));
  }
  out = static_cast<int>(d);
  return vesko::Ok();
}

// An unstated flag stays an empty optional, distinct from an explicit false, and Encode then
// writes no member for it.
vesko::Status ReadOptBool(const json& j, std::string_view what, const char* key, std::optional<bool>& out) {
  const json* v = Member(j, key);
  if (v == nullptr) return vesko::Ok();
  if (!v->is_boolean()) return WrongType(what, key, "a boolean");
  out = v->get<bool>();
  return vesko::Ok();
}

vesko::Status ReadStrings(const json& j, std::string_view what, const char* key, std::vector<std::string>& out) {
  const json* v = Member(j, key);
  if (v == nullptr) return vesko::Ok();
  if (!v->is_array()) return WrongType(what, key, "a list of strings");
  // The list is built aside, so a bad entry halfway through leaves out as it was. A null entry is
  // refused, although null for the whole member is accepted.
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const json& e : *v) {
    if (!e.is_string()) return WrongType(what, key, "a list of strings");
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return vesko::Ok();
}

vesko::Status ReadBoost(const json& j, std::string_view what, query::Boost& out) {
  std::optional<double> b;
  VESKO_RETURN_IF_ERROR(ReadOptNumber(j, what, "boost", b));
  // Assigned only when a number was given, so an absent or null boost keeps the Boost the query
  // already has instead of becoming 0.
  if (b) out = query::Boost(*b);
  return vesko::Ok();
}

// "fuzziness": a number sets the distance (truncated toward zero), exactly
// "auto" sets the automatic distance, anything else changes nothing.
// Numbers outside the int range are refused rather than converted.
template <typename Q>
vesko::Status ReadFuzziness(const json& j, std::string_view what, Q& q) {
  // Member is not needed here: a null value matches neither branch below and so changes nothing.
  auto it = j.find("fuzziness");
  if (it == j.end()) return vesko::Ok();
  if (it->is_number()) {
    VESKO_ASSIGN_OR_RETURN(double d, FiniteNumber(*it, what, "fuzziness"));
    // 2.9 becomes 2 and -0.5 becomes 0. Truncating before the range test also lets a value in
    // whose whole part just fits, where ReadInt would refuse the fraction.
    d = std::trunc(d);
    if (d > std::numeric_limits<int>::max() || d < std::numeric_limits<int>::min()) {
      return vesko::Fail(fmt::format("{}: fuzziness out of range", what));
    }
    q.SetFuzziness(static_cast<int>(d));
  } else if (it->is_string() && it->get_ref<const std::string&>() == "auto") {
    q.SetAutoFuzziness(true);
  }
  return vesko::Ok();
}

// Q needs public FieldVal and BoostVal members. The field is read first, so when both are wrong
// the error names the field.
template <typename Q>
vesko::Status ReadFieldAndBoost(const json& j, std::string_view what, Q& q) {
  VESKO_RETURN_IF_ERROR(ReadString(j, what, "field", q.FieldVal));
  return ReadBoost(j, what, q.BoostVal);
}

// Declared ahead because DecodeList, DecodeBoolean and DecodeCustomScore call it for child
// queries.
vesko::Result<QueryPtr> Decode(const json& j);

vesko::Result<QueryPtr> DecodeMatch(const json& j) {
  constexpr std::string_view what = "match query";
  auto q = std::make_shared<MatchQuery>();
  VESKO_RETURN_IF_ERROR(ReadString(j, what, "match", q->Match));
  VESKO_RETURN_IF_ERROR(ReadFieldAndBoost(j, what, *q));
  VESKO_RETURN_IF_ERROR(ReadString(j, what, "analyzer", q->Analyzer));
  VESKO_RETURN_IF_ERROR(ReadInt(j, what, "prefix_length", q->Prefix));
  VESKO_RETURN_IF_ERROR(ReadFuzziness(j, what, *q));
  // An absent or null operator keeps the one a new MatchQuery starts with. The names are
  // case-sensitive, so "AND" is an error and not a fallback to the default.
  if (const json* op = Member(j, "operator")) {
    if (!op->is_string()) return WrongType(what, "operator", "a string");
    const std::string& s = op->get_ref<const std::string&>();
    if (s == "or") {
      q->Operator = MatchQueryOperator::kOr;
    } else if (s == "and") {
      q->Operator = MatchQueryOperator::kAnd;
    } else {
      return vesko::Fail(fmt::format("cannot unmarshal match operator '{}' from JSON", s));
    }
  }
  return q;
}

vesko::Result<QueryPtr> DecodeMatchPhrase(const json& j) {
  constexpr std::string_view what = "match phrase query";
  auto q = std::make_shared<MatchPhraseQuery>();
  VESKO_RETURN_IF_ERROR(ReadString(j, what, "match_phrase", q->MatchPhrase));
  VESKO_RETURN_IF_ERROR(ReadFieldAndBoost(j, what, *q));
  VESKO_RETURN_IF_ERROR(ReadString(j, what, "analyzer", q->Analyzer));
  VESKO_RETURN_IF_ERROR(ReadFuzziness(j, what, *q));
  return q;
}

// A phrase when "terms" is a list of strings, else a multi-phrase (whose
// error is the one reported).
vesko::Result<QueryPtr> DecodeTerms(const json& j) {
  // The phrase attempt runs in a lambda called on the spot, so the early returns inside the macros
  // end only the attempt and not DecodeTerms.
  auto phrase = [&]() -> vesko::Result<QueryPtr> {
    constexpr std::string_view what = "phrase query";
    auto q = std::make_shared<PhraseQuery>();
    VESKO_RETURN_IF_ERROR(ReadStrings(j, what, "terms", q->Terms));
    VESKO_RETURN_IF_ERROR(ReadFieldAndBoost(j, what, *q));
    VESKO_RETURN_IF_ERROR(ReadFuzziness(j, what, *q));
    return q;
  }();
  // ["a", "b"] is finished here, as is an empty or absent list. [["a", "b"], ["c"]] fails at its
  // first entry and is read again below. A wrong field or boost fails the attempt too and leads to
  // the second reading.
  if (phrase) return phrase;
  constexpr std::string_view what = "multi-phrase query";
  auto q = std::make_shared<MultiPhraseQuery>();
  if (const json* v = Member(j, "terms")) {
    if (!v->is_array()) return WrongType(what, "terms", "a list of lists of strings");
    for (const json& pos : *v) {
      std::vector<std::string> terms;
      // A null position becomes an empty term list instead of being dropped, so later positions
      // keep their index: [["a"], null, ["b"]] gives three entries.
      if (!pos.is_null()) {
        if (!pos.is_array()) return WrongType(what, "terms", "a list of lists of strings");
        for (const json& t : pos) {
          if (!t.is_string()) return WrongType(what, "terms", "a list of lists of strings");
          terms.push_back(t.get<std::string>());
        }
      }
      q->Terms.push_back(std::move(terms));
    }
  }
  VESKO_RETURN_IF_ERROR(ReadFieldAndBoost(j, what, *q));
  VESKO_RETURN_IF_ERROR(ReadFuzziness(j, what, *q));
  return q;
}

// Reads the query types whose JSON is one text plus field and boost. The pointer to member says
// which string of Q receives the text under key, so a further type of this shape needs only
// another call from Decode.
template <typename Q>
vesko::Result<QueryPtr> DecodeSimple(const json& j, std::string_view what, const char* key, std::string Q::*member) {
  auto q = std::make_shared<Q>();
  VESKO_RETURN_IF_ERROR(ReadString(j, what, key, (*q).*member));
  VESKO_RETURN_IF_ERROR(ReadFieldAndBoost(j, what, *q));
  return q;
}

// An absent or null member gives an empty list. The first child that fails ends the whole decode,
// while a null child is no error: Decode turns it into a MatchNoneQuery.
vesko::Result<std::vector<QueryPtr>> DecodeList(const json& j, std::string_view what, const char* key) {
  std::vector<QueryPtr> out;
  const json* v = Member(j, key);
  if (v == nullptr) return out;
  if (!v->is_array()) return WrongType(what, key, "a list of queries");
  out.reserve(v->size());
  for (const json& child : *v) {
    VESKO_ASSIGN_OR_RETURN(QueryPtr q, Decode(child));
    out.push_back(std::move(q));
  }
  return out;
}

vesko::Result<QueryPtr> DecodeBoolean(const json& j) {
  auto q = std::make_shared<BooleanQuery>();
  // The clauses are looked up with find and not Member, so a null clause reaches Decode, comes
  // back as a MatchNoneQuery and fails the cast. A lone {"term": "a"} under must fails as well; it
  // has to be wrapped in conjuncts.
  if (auto it = j.find("must"); it != j.end()) {
    VESKO_ASSIGN_OR_RETURN(QueryPtr c, Decode(*it));
    q->Must = std::dynamic_pointer_cast<ConjunctionQuery>(c);
    if (q->Must == nullptr) return vesko::Fail("must clause must be conjunction");
  }
  // Both should and must_not need a disjunction, so their objects must be ones that Decode reads
  // through the disjuncts member.
  if (auto it = j.find("should"); it != j.end()) {
    VESKO_ASSIGN_OR_RETURN(QueryPtr c, Decode(*it));
    q->Should = std::dynamic_pointer_cast<DisjunctionQuery>(c);
    if (q->Should == nullptr) return vesko::Fail("should clause must be disjunction");
  }
  if (auto it = j.find("must_not"); it != j.end()) {
    VESKO_ASSIGN_OR_RETURN(QueryPtr c, Decode(*it));
    q->MustNot = std::dynamic_pointer_cast<DisjunctionQuery>(c);
    if (q->MustNot == nullptr) return vesko::Fail("must not clause must be disjunction");
  }
  if (auto it = j.find("filter"); it != j.end()) {
    // Any query type is allowed as a filter. A null or {} becomes a MatchNoneQuery, which is not
    // the same as leaving the member out, where Filter stays unset.
    VESKO_ASSIGN_OR_RETURN(q->Filter, Decode(*it));
  }
  VESKO_RETURN_IF_ERROR(ReadBoost(j, "boolean query", q->BoostVal));
  return q;
}

vesko::Result<QueryPtr> DecodeConjunction(const json& j) {
  auto q = std::make_shared<ConjunctionQuery>();
  VESKO_ASSIGN_OR_RETURN(q->Conjuncts, DecodeList(j, "conjunction query", "conjuncts"));
  VESKO_RETURN_IF_ERROR(ReadBoost(j, "conjunction query", q->BoostVal));
  return q;
}

vesko::Result<QueryPtr> DecodeDisjunction(const json& j) {
  constexpr std::string_view what = "disjunction query";
  auto q = std::make_shared<DisjunctionQuery>();
  VESKO_ASSIGN_OR_RETURN(q->Disjuncts, DecodeList(j, what, "disjuncts"));
  VESKO_RETURN_IF_ERROR(ReadBoost(j, what, q->BoostVal));
  // Without a min in the JSON, q->Min keeps the value a new DisjunctionQuery starts with.
  VESKO_RETURN_IF_ERROR(ReadNumber(j, what, "min", q->Min));
  return q;
}

vesko::Result<QueryPtr> DecodeQueryString(const json& j) {
  auto q = std::make_shared<QueryStringQuery>();
  // The query text is only stored; its syntax is not looked at while decoding.
  VESKO_RETURN_IF_ERROR(ReadString(j, "query string query", "query", q->Query));
  VESKO_RETURN_IF_ERROR(ReadBoost(j, "query string query", q->BoostVal));
  return q;
}

vesko::Result<QueryPtr> DecodeNumericRange(const json& j) {
  constexpr std::string_view what = "numeric range query";
  auto q = std::make_shared<NumericRangeQuery>();
  VESKO_RETURN_IF_ERROR(ReadOptNumber(j, what, "min", q->Min));
  // Decode comes here when either bound is a number, so the other may still have another type:
  // {"min": 1, "max": "b"} fails on this line.
  VESKO_RETURN_IF_ERROR(ReadOptNumber(j, what, "max", q->Max));
  VESKO_RETURN_IF_ERROR(ReadOptBool(j, what, "inclusive_min", q->InclusiveMin));
  VESKO_RETURN_IF_ERROR(ReadOptBool(j, what, "inclusive_max", q->InclusiveMax));
  VESKO_RETURN_IF_ERROR(ReadFieldAndBoost(j, what, *q));
  return q;
}

vesko::Result<QueryPtr> DecodeTermRange(const json& j) {
  constexpr std::string_view what = "term range query";
  auto q = std::make_shared<TermRangeQuery>();
  // A missing bound leaves the string as it was, there being no optional here. Encode in turn
  // leaves out an empty bound.
  VESKO_RETURN_IF_ERROR(ReadString(j, what, "min", q->Min));
  VESKO_RETURN_IF_ERROR(ReadString(j, what, "max", q->Max));
  VESKO_RETURN_IF_ERROR(ReadOptBool(j, what, "inclusive_min", q->InclusiveMin));
  VESKO_RETURN_IF_ERROR(ReadOptBool(j, what, "inclusive_max", q->InclusiveMax));
  VESKO_RETURN_IF_ERROR(ReadFieldAndBoost(j, what, *q));
  return q;
}

// Serves types that read their own JSON. The object is written out as text again for the type's
// UnmarshalJSON, so that method decides how wrong or missing members are treated. Taking q by
// value lets the pointer be moved into the base-class result.
vesko::Result<QueryPtr> DecodeWithOwnReader(auto q, const json& j) {
  VESKO_RETURN_IF_ERROR(q->UnmarshalJSON(j.dump()));
  return QueryPtr(std::move(q));
}

vesko::Result<QueryPtr> DecodeBoolField(const json& j) {
  constexpr std::string_view what = "bool field query";
  auto q = std::make_shared<BoolFieldQuery>();
  // Only a JSON boolean is taken; the string "true" is an error, and an absent or null member
  // keeps the default.
  if (const json* v = Member(j, "bool")) {
    if (!v->is_boolean()) return WrongType(what, "bool", "a boolean");
    q->Bool = v->get<bool>();
  }
  VESKO_RETURN_IF_ERROR(ReadFieldAndBoost(j, what, *q));
  return q;
}

// A member whose value is null counts as present, unlike with Member. {"match": null} therefore
// still selects the match reader, which then leaves the text unset.
bool Has(const json& j, const char* key) { return j.contains(key); }

// A geo point member read by the point reader, stored as [lon, lat]. An
// absent or null member leaves the list empty.
vesko::Status ReadGeoPoint(const json& j, const char* key, std::string_view message, std::vector<double>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return vesko::Ok();
  auto p = geo::ExtractGeoPoint(*it);
  // The caller's wording replaces the extractor's result, so the message can name the corner or
  // location concerned.
  if (!p) return vesko::Fail(std::string(message));
  out = {p->Lon, p->Lat};
  return vesko::Ok();
}

vesko::Result<QueryPtr> DecodeGeoDistance(const json& j) {
  auto q = std::make_shared<GeoDistanceQuery>();
  VESKO_RETURN_IF_ERROR(ReadGeoPoint(j, "location", "geo location not in a valid format", q->Location));
  // The distance stays text, and its number and unit are not examined at this stage.
  VESKO_RETURN_IF_ERROR(ReadString(j, "geo distance query", "distance", q->Distance));
  VESKO_RETURN_IF_ERROR(ReadFieldAndBoost(j, "geo distance query", *q));
  return q;
}

vesko::Result<QueryPtr> DecodeGeoPolygon(const json& j) {
  constexpr std::string_view what = "geo bounding polygon query";
  auto q = std::make_shared<GeoBoundingPolygonQuery>();
  if (const json* list = Member(j, "polygon_points")) {
    if (!list->is_array()) return WrongType(what, "polygon_points", "a list");
    q->Points.reserve(list->size());
    for (const json& v : *list) {
      // Entries go straight to the point reader, null included, since a polygon has no use for the
      // skipping of null that ReadGeoPoint does. Points keep the order of the list.
      auto p = geo::ExtractGeoPoint(v);
      if (!p) {
        // Texts print bare, other values in their JSON form.
        return vesko::Fail(fmt::format("geo polygon point: {} is not in a valid format",
                                       v.is_string() ? v.get<std::string>() : v.dump()));
      }
      q->Points.push_back(*p);
    }
  }
  VESKO_RETURN_IF_ERROR(ReadFieldAndBoost(j, what, *q));
  return q;
}

// "shape" is handed to the shape reader as JSON text; "relation" is kept
// as written.
vesko::Status ReadGeometry(const json& j, std::string_view what, const char* key, Geometry& out) {
  const json* g = Member(j, key);
  if (g == nullptr) return vesko::Ok();
  if (!g->is_object()) return WrongType(what, key, "an object");
  // A null or absent shape leaves out.Shape untouched, and the relation is still read.
  if (const json* shape = Member(*g, "shape")) {
    VESKO_ASSIGN_OR_RETURN(out.Shape, geo::ParseShape(shape->dump()));
  }
  VESKO_RETURN_IF_ERROR(ReadString(*g, what, "relation", out.Relation));
  return vesko::Ok();
}

vesko::Result<QueryPtr> DecodeGeoShape(const json& j) {
  constexpr std::string_view what = "geo shape query";
  auto q = std::make_shared<GeoShapeQuery>();
  VESKO_RETURN_IF_ERROR(ReadGeometry(j, what, "geometry", q->Geometry));
  VESKO_RETURN_IF_ERROR(ReadFieldAndBoost(j, what, *q));
  return q;
}

vesko::Result<QueryPtr> DecodeGeoShapeV2(const json& j) {
  constexpr std::string_view what = "geo shape v2 query";
  auto q = std::make_shared<GeoShapeV2Query>();
  VESKO_RETURN_IF_ERROR(ReadGeometry(j, what, "geometry_v2", q->GeometryV2));
  VESKO_RETURN_IF_ERROR(ReadFieldAndBoost(j, what, *q));
  return q;
}

vesko::Result<QueryPtr> DecodeGeoBoundingBox(const json& j) {
  auto q = std::make_shared<GeoBoundingBoxQuery>();
  // Decode requires both corner members to be present, but either may be null, which leaves that
  // corner's list empty.
  VESKO_RETURN_IF_ERROR(ReadGeoPoint(j, "top_left", "geo location top_left not in a valid format", q->TopLeft));
  VESKO_RETURN_IF_ERROR(
      ReadGeoPoint(j, "bottom_right", "geo location bottom_right not in a valid format", q->BottomRight));
  VESKO_RETURN_IF_ERROR(ReadFieldAndBoost(j, "geo bounding box query", *q));
  return q;
}

// The custom-score decoding hook, read only when a query holds the member.
std::mutex custom_score_parser_mu;
// A function-local static is built on first use, so a parser can be registered even while other
// static objects are being initialised. The reference is to the shared object itself, so callers
// must hold custom_score_parser_mu for as long as they use it.
CustomQueryParser& CustomScoreParser() {
  static CustomQueryParser parser;
  return parser;
}

vesko::Result<QueryPtr> DecodeCustomScoreHook(const json& j) {
  CustomQueryParser parser;
  {
    // The hook is copied under the lock and called after its release. A hook that decodes a nested
    // custom-score query comes back to this function, and would block on the non-recursive mutex
    // if it were still held. The copy also stays usable if another thread registers a new parser
    // meanwhile.
    std::lock_guard lock(custom_score_parser_mu);
    parser = CustomScoreParser();
  }
  // This is the state until SetCustomScoreQueryParser has stored a parser.
  if (!parser) return vesko::Fail("custom score query parser is not registered");
  // The hook gets the whole query object, with custom_score still as a member, which is the form
  // UnmarshalCustomScoreQuery expects.
  return parser(j.dump());
}

// The custom-score query's own decoder over the query object `j`.
vesko::Result<std::shared_ptr<CustomScoreQuery>> DecodeCustomScore(const json& j) {
  constexpr std::string_view what = "custom_score";
  if (!j.is_object()) return vesko::Fail(fmt::format("query must be a JSON object, not {}", j.type_name()));
  auto q = std::make_shared<CustomScoreQuery>();
  auto payload = j.find(what);
  // An object without the member gives a query with nothing set, while a member that is null fails
  // the next test.
  if (payload == j.end()) return q;
  if (!payload->is_object()) return vesko::Fail(fmt::format("{} query must be a JSON object", what));
  // Puts the cause under a message that names the payload member. Errors from the nested query do
  // not pass through it and go up unchanged.
  const auto invalid = [&](const std::string& name, std::string cause) {
    return vesko::Fail(vesko::Error::Wrap(fmt::format("{} query has invalid {}", what, vesko::Quote(name)),
                                          vesko::Error(std::move(cause))));
  };
  for (const auto& [name, value] : payload->items()) {
    if (name == "query") {
      // A null value decodes to a MatchNoneQuery, whereas a payload without this member leaves
      // Query null.
      VESKO_ASSIGN_OR_RETURN(q->Query, Decode(value));
    } else if (name == "fields") {
      if (value.is_null()) continue;
      if (!value.is_array()) return invalid(name, fmt::format("{} is not a list of strings", value.type_name()));
      std::vector<std::string> fields;
      fields.reserve(value.size());
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (!value[i].is_string()) {
          // Entries are counted from zero: ["a", 3] reports that entry 1 is number, not a string.
          return invalid(name, fmt::format("entry {} is {}, not a string", i, value[i].type_name()));
        }
        fields.push_back(value[i].get<std::string>());
      }
      q->Fields = std::move(fields);
    } else {
      // Every value the reader gave is a complete JSON value, so a payload
      // member has nothing left that could fail.
      q->Payload[name] = value.dump();
    }
  }
  return q;
}

// Takes a type test such as is_number, so one scan serves both numeric and text ranges. One bound
// of that type is enough, and a null bound counts for neither.
bool HoldsKind(const json& j, bool (json::*kind)() const) {
  for (const char* key : {"min", "max"}) {
    auto it = j.find(key);
    if (it != j.end() && ((*it).*kind)()) return true;
  }
  return false;
}

// Chooses the type by testing for members in a fixed order, where the first hit wins: {"term":
// "a", "prefix": "b"} is a term query. Moving a test changes the meaning of objects that hold
// members of several types, so a new type must be placed with regard to the member names it shares
// with others.
vesko::Result<QueryPtr> Decode(const json& j) {
  // Null and {} mean a query that matches nothing, which is also why null children in a list are
  // accepted.
  if (j.is_null() || (j.is_object() && j.empty())) return QueryPtr(std::make_shared<MatchNoneQuery>());
  if (!j.is_object()) return vesko::Fail(fmt::format("query must be a JSON object, not {}", j.type_name()));

  // Match and phrase queries carry fuzziness as well, so they are ruled out first. This has to
  // stand before the term test: {"term": "a", "fuzziness": 1} is a fuzzy query, and {"term": "a"}
  // a plain one.
  if (Has(j, "fuzziness") && !Has(j, "match") && !Has(j, "match_phrase") && !Has(j, "terms")) {
    return DecodeWithOwnReader(std::make_shared<FuzzyQuery>(), j);
  }
  if (Has(j, "match")) return DecodeMatch(j);
  if (Has(j, "match_phrase")) return DecodeMatchPhrase(j);
  if (Has(j, "terms")) return DecodeTerms(j);
  if (Has(j, "term")) return DecodeSimple<TermQuery>(j, "term query", "term", &TermQuery::Term);
  // Any one of the four clauses is enough, so a boolean query may consist of a filter alone.
  if (Has(j, "must") || Has(j, "should") || Has(j, "must_not") || Has(j, "filter")) return DecodeBoolean(j);
  if (Has(j, "conjuncts")) return DecodeConjunction(j);
  // Must stay ahead of the range tests, since a disjunction may carry a numeric min and would
  // otherwise be read as a numeric range.
  if (Has(j, "disjuncts")) return DecodeDisjunction(j);
  if (Has(j, "query")) return DecodeQueryString(j);
  // Numbers are tried before strings, so a mix of both is treated as numeric. With both bounds
  // null, neither range test matches and the search goes on below.
  if (HoldsKind(j, &json::is_number)) return DecodeNumericRange(j);
  if (HoldsKind(j, &json::is_string)) return DecodeTermRange(j);
  if (Has(j, "start") || Has(j, "end")) return DecodeWithOwnReader(std::make_shared<DateRangeStringQuery>(), j);
  if (Has(j, "prefix")) return DecodeSimple<PrefixQuery>(j, "prefix query", "prefix", &PrefixQuery::Prefix);
  if (Has(j, "regexp")) return DecodeSimple<RegexpQuery>(j, "regexp query", "regexp", &RegexpQuery::Regexp);
  if (Has(j, "wildcard")) {
    return DecodeSimple<WildcardQuery>(j, "wildcard query", "wildcard", &WildcardQuery::Wildcard);
  }
  // The value of match_all is not examined, only its presence; the same holds for match_none.
  if (Has(j, "match_all")) {
    auto q = std::make_shared<MatchAllQuery>();
    VESKO_RETURN_IF_ERROR(ReadBoost(j, "match all query", q->BoostVal));
    return q;
  }
  if (Has(j, "match_none")) {
    auto q = std::make_shared<MatchNoneQuery>();
    VESKO_RETURN_IF_ERROR(ReadBoost(j, "match none query", q->BoostVal));
    return q;
  }
  // No decoding hook is registered for the application-defined queries.
  if (Has(j, "custom_filter")) return vesko::Fail("custom filter query parser is not registered");
  if (Has(j, "custom_score")) return DecodeCustomScoreHook(j);
  if (Has(j, "ids")) {
    auto q = std::make_shared<DocIDQuery>();
    VESKO_RETURN_IF_ERROR(ReadStrings(j, "doc id query", "ids", q->IDs));
    VESKO_RETURN_IF_ERROR(ReadBoost(j, "doc id query", q->BoostVal));
    return q;
  }
  if (Has(j, "bool")) return DecodeBoolField(j);
  // One corner alone does not select the box query and falls through to the tests below.
  if (Has(j, "top_left") && Has(j, "bottom_right")) return DecodeGeoBoundingBox(j);
  // The distance member marks this type; an object with only a location is not recognised.
  if (Has(j, "distance")) return DecodeGeoDistance(j);
  if (Has(j, "polygon_points")) return DecodeGeoPolygon(j);
  if (Has(j, "geometry")) return DecodeGeoShape(j);
  if (Has(j, "geometry_v2")) return DecodeGeoShapeV2(j);
  if (Has(j, "cidr")) return DecodeSimple<IPRangeQuery>(j, "ip range query", "cidr", &IPRangeQuery::CIDR);
  // Members such as field, boost or inclusive_min do not identify a type, so {"field": "a",
  // "boost": 2} ends here.
  return vesko::Fail("unknown query type");
}

// ---- writing ----

vesko::Result<ojson> Encode(const Query& q);

// ordered_json writes members in the order they were added, so the place of this call decides
// where field and boost appear in the output.
void PutFieldBoost(ojson& j, const std::string& field, const query::Boost& boost) {
  if (!field.empty()) j["field"] = field;
  if (boost.IsSet()) j["boost"] = boost.Value();
}

// The automatic setting wins over a number. One of the two is always written, so a distance of 0
// appears as 0.
template <typename Q>
void PutFuzziness(ojson& j, const Q& q) {
  if (q.AutoFuzziness()) {
    j["fuzziness"] = "auto";
  } else {
    j["fuzziness"] = q.Fuzziness;
  }
}

// {"shape": its GeoJSON (null when none), "relation": ...}.
vesko::Result<ojson> EncodeGeometry(const Geometry& geometry) {
  ojson g = ojson::object();
  if (geometry.Shape != nullptr) {
    VESKO_ASSIGN_OR_RETURN(std::string shape, geometry.Shape->Value());
    // Parsing the text nests the shape as JSON instead of a quoted string. The last argument turns
    // exceptions off, so malformed text gives a discarded value for the next line to check.
    ojson parsed = ojson::parse(shape, nullptr, false);
    if (parsed.is_discarded()) return vesko::Fail("geo shape query: shape has no JSON form");
    g["shape"] = std::move(parsed);
  } else {
    // ReadGeometry treats null as absent, so a geometry without a shape reads back without one.
    g["shape"] = nullptr;
  }
  g["relation"] = geometry.Relation;
  return g;
}

vesko::Result<ojson> EncodeList(const std::vector<QueryPtr>& list) {
  ojson out = ojson::array();
  for (const QueryPtr& child : list) {
    // A null child keeps its place in the list as null, and Decode reads it back as a
    // MatchNoneQuery.
    if (child == nullptr) {
      out.push_back(nullptr);
      continue;
    }
    VESKO_ASSIGN_OR_RETURN(ojson c, Encode(*child));
    out.push_back(std::move(c));
  }
  return out;
}

// Each dynamic_cast also matches subclasses, so a class derived from another one listed here must
// be tested before its base. MarshalableQuery comes last, which gives the forms written here
// precedence over a type's own MarshalJSON.
vesko::Result<ojson> Encode(const Query& q) {
  ojson j = ojson::object();
  if (auto* m = dynamic_cast<const MatchQuery*>(&q)) {
    j["match"] = m->Match;
    // Written out instead of calling PutFieldBoost because analyzer goes between field and boost.
    if (!m->FieldVal.empty()) j["field"] = m->FieldVal;
    if (!m->Analyzer.empty()) j["analyzer"] = m->Analyzer;
    if (m->BoostVal.IsSet()) j["boost"] = m->BoostVal.Value();
    j["prefix_length"] = m->Prefix;
    PutFuzziness(j, *m);
    switch (m->Operator) {
      // The or operator is not written; the reader then keeps the operator a new MatchQuery starts
      // with.
      case MatchQueryOperator::kOr:
        break;
      case MatchQueryOperator::kAnd:
        j["operator"] = "and";
        break;
      // Reached only by an enum value without a JSON name, which DecodeMatch could not read back.
      default:
        return vesko::Fail(
            fmt::format("cannot marshal match operator {} to JSON", static_cast<int>(m->Operator)));
    }
  } else if (auto* mp = dynamic_cast<const MatchPhraseQuery*>(&q)) {
    j["match_phrase"] = mp->MatchPhrase;
    if (!mp->FieldVal.empty()) j["field"] = mp->FieldVal;
    if (!mp->Analyzer.empty()) j["analyzer"] = mp->Analyzer;
    if (mp->BoostVal.IsSet()) j["boost"] = mp->BoostVal.Value();
    PutFuzziness(j, *mp);
  } else if (auto* p = dynamic_cast<const PhraseQuery*>(&q)) {
    j["terms"] = p->Terms;
    PutFieldBoost(j, p->FieldVal, p->BoostVal);
    PutFuzziness(j, *p);
  } else if (auto* mpq = dynamic_cast<const MultiPhraseQuery*>(&q)) {
    // Here terms is a list of lists, and that shape is what DecodeTerms goes by. An empty list
    // does not show its type, so [] reads back as a PhraseQuery.
    j["terms"] = mpq->Terms;
    PutFieldBoost(j, mpq->FieldVal, mpq->BoostVal);
    PutFuzziness(j, *mpq);
  } else if (auto* f = dynamic_cast<const FuzzyQuery*>(&q)) {
    // The type's own text replaces j as a whole. This form of parse throws on malformed text, so
    // MarshalJSON has to return valid JSON.
    j = ojson::parse(f->MarshalJSON());
  } else if (auto* t = dynamic_cast<const TermQuery*>(&q)) {
    j["term"] = t->Term;
    PutFieldBoost(j, t->FieldVal, t->BoostVal);
  } else if (auto* b = dynamic_cast<const BooleanQuery*>(&q)) {
    // Unset clauses are left out and not written as null, because DecodeBoolean refuses a null
    // must, should or must_not.
    if (b->Must) {
      VESKO_ASSIGN_OR_RETURN(j["must"], Encode(*b->Must));
    }
    if (b->Should) {
      VESKO_ASSIGN_OR_RETURN(j["should"], Encode(*b->Should));
    }
    if (b->MustNot) {
      VESKO_ASSIGN_OR_RETURN(j["must_not"], Encode(*b->MustNot));
    }
    if (b->Filter) {
      VESKO_ASSIGN_OR_RETURN(j["filter"], Encode(*b->Filter));
    }
    if (b->BoostVal.IsSet()) j["boost"] = b->BoostVal.Value();
  } else if (auto* c = dynamic_cast<const ConjunctionQuery*>(&q)) {
    VESKO_ASSIGN_OR_RETURN(j["conjuncts"], EncodeList(c->Conjuncts));
    if (c->BoostVal.IsSet()) j["boost"] = c->BoostVal.Value();
  } else if (auto* d = dynamic_cast<const DisjunctionQuery*>(&q)) {
    VESKO_ASSIGN_OR_RETURN(j["disjuncts"], EncodeList(d->Disjuncts));
    if (d->BoostVal.IsSet()) j["boost"] = d->BoostVal.Value();
    j["min"] = d->Min;
  } else if (auto* qs = dynamic_cast<const QueryStringQuery*>(&q)) {
    j["query"] = qs->Query;
    if (qs->BoostVal.IsSet()) j["boost"] = qs->BoostVal.Value();
  } else if (auto* bb = dynamic_cast<const GeoBoundingBoxQuery*>(&q)) {
    // The corners go out as the stored lists, in [lon, lat] order when they came from
    // ReadGeoPoint.
    if (!bb->TopLeft.empty()) j["top_left"] = bb->TopLeft;
    if (!bb->BottomRight.empty()) j["bottom_right"] = bb->BottomRight;
    PutFieldBoost(j, bb->FieldVal, bb->BoostVal);
  } else if (auto* gd = dynamic_cast<const GeoDistanceQuery*>(&q)) {
    if (!gd->Location.empty()) j["location"] = gd->Location;
    if (!gd->Distance.empty()) j["distance"] = gd->Distance;
    PutFieldBoost(j, gd->FieldVal, gd->BoostVal);
  } else if (auto* gp = dynamic_cast<const GeoBoundingPolygonQuery*>(&q)) {
    ojson points = ojson::array();
    // Each inner pair starts with a string, so the braces build an object such as {"lon": 1.5,
    // "lat": 2.5} and not an array.
    for (const geo::Point& p : gp->Points) points.push_back(ojson{{"lon", p.Lon}, {"lat", p.Lat}});
    j["polygon_points"] = std::move(points);
    PutFieldBoost(j, gp->FieldVal, gp->BoostVal);
  } else if (auto* gs = dynamic_cast<const GeoShapeQuery*>(&q)) {
    VESKO_ASSIGN_OR_RETURN(j["geometry"], EncodeGeometry(gs->Geometry));
    PutFieldBoost(j, gs->FieldVal, gs->BoostVal);
  } else if (auto* g2 = dynamic_cast<const GeoShapeV2Query*>(&q)) {
    // The member is dropped when neither shape nor relation is set, whereas GeoShapeQuery above
    // always writes its geometry.
    if (g2->GeometryV2.Shape != nullptr || !g2->GeometryV2.Relation.empty()) {
      VESKO_ASSIGN_OR_RETURN(j["geometry_v2"], EncodeGeometry(g2->GeometryV2));
    }
    PutFieldBoost(j, g2->FieldVal, g2->BoostVal);
  } else if (auto* nr = dynamic_cast<const NumericRangeQuery*>(&q)) {
    // The test asks whether a bound was given, not what it is, so a bound of 0 and an inclusive
    // flag of false are both written.
    if (nr->Min) j["min"] = *nr->Min;
    if (nr->Max) j["max"] = *nr->Max;
    if (nr->InclusiveMin) j["inclusive_min"] = *nr->InclusiveMin;
    if (nr->InclusiveMax) j["inclusive_max"] = *nr->InclusiveMax;
    PutFieldBoost(j, nr->FieldVal, nr->BoostVal);
  } else if (auto* tr = dynamic_cast<const TermRangeQuery*>(&q)) {
    if (!tr->Min.empty()) j["min"] = tr->Min;
    if (!tr->Max.empty()) j["max"] = tr->Max;
    if (tr->InclusiveMin) j["inclusive_min"] = *tr->InclusiveMin;
    if (tr->InclusiveMax) j["inclusive_max"] = *tr->InclusiveMax;
    PutFieldBoost(j, tr->FieldVal, tr->BoostVal);
  } else if (auto* dr = dynamic_cast<const DateRangeQuery*>(&q)) {
    j = ojson::parse(dr->MarshalJSON());
  } else if (auto* ds = dynamic_cast<const DateRangeStringQuery*>(&q)) {
    j = ojson::parse(ds->MarshalJSON());
  } else if (auto* px = dynamic_cast<const PrefixQuery*>(&q)) {
    j["prefix"] = px->Prefix;
    PutFieldBoost(j, px->FieldVal, px->BoostVal);
  } else if (auto* re = dynamic_cast<const RegexpQuery*>(&q)) {
    j["regexp"] = re->Regexp;
    PutFieldBoost(j, re->FieldVal, re->BoostVal);
  } else if (auto* w = dynamic_cast<const WildcardQuery*>(&q)) {
    j["wildcard"] = w->Wildcard;
    PutFieldBoost(j, w->FieldVal, w->BoostVal);
  } else if (auto* ma = dynamic_cast<const MatchAllQuery*>(&q)) {
    // Boost is always written here, as null when unset, which ReadBoost takes as absent. Both
    // branches are wrapped in ojson because a double and nullptr have no common type for the
    // conditional operator.
    j["boost"] = ma->BoostVal.IsSet() ? ojson(ma->BoostVal.Value()) : ojson(nullptr);
    j["match_all"] = ojson::object();
  } else if (auto* mn = dynamic_cast<const MatchNoneQuery*>(&q)) {
    j["boost"] = mn->BoostVal.IsSet() ? ojson(mn->BoostVal.Value()) : ojson(nullptr);
    j["match_none"] = ojson::object();
  } else if (auto* ids = dynamic_cast<const DocIDQuery*>(&q)) {
    j["ids"] = ids->IDs;
    if (ids->BoostVal.IsSet()) j["boost"] = ids->BoostVal.Value();
  } else if (auto* bf = dynamic_cast<const BoolFieldQuery*>(&q)) {
    j["bool"] = bf->Bool;
    PutFieldBoost(j, bf->FieldVal, bf->BoostVal);
  } else if (auto* ip = dynamic_cast<const IPRangeQuery*>(&q)) {
    if (!ip->CIDR.empty()) j["cidr"] = ip->CIDR;
    PutFieldBoost(j, ip->FieldVal, ip->BoostVal);
  } else if (auto* cs = dynamic_cast<const CustomScoreQuery*>(&q)) {
    // Members in ascending order of their names.
    std::map<std::string, ojson> members;
    for (const auto& [name, text] : cs->Payload) {
      // Payload holds JSON text by member name. Parsing without exceptions lets a malformed entry
      // be reported by name instead of being thrown out of Encode.
      auto value = ojson::parse(text, nullptr, false);
      if (value.is_discarded()) return vesko::Fail(fmt::format("custom_score payload {} is no JSON", vesko::Quote(name)));
      members[name] = std::move(value);
    }
    // Set after the payload loop, so the query's own fields and child replace payload entries of
    // the same names.
    if (!cs->Fields.empty()) members["fields"] = cs->Fields;
    if (cs->Query) {
      VESKO_ASSIGN_OR_RETURN(members["query"], Encode(*cs->Query));
    } else {
      // Read back through DecodeCustomScore, this null becomes a MatchNoneQuery child.
      members["query"] = nullptr;
    }
    ojson payload = ojson::object();
    // The map supplies the sorted order, and ordered_json then keeps it as inserted.
    for (auto& [name, value] : members) payload[name] = std::move(value);
    j["custom_score"] = std::move(payload);
  } else if (auto* own = dynamic_cast<const MarshalableQuery*>(&q)) {
    VESKO_ASSIGN_OR_RETURN(std::string text, own->MarshalJSON());
    j = ojson::parse(text, nullptr, false);
    // Decode takes nothing but an object or null as a query, so any other JSON value is refused
    // here.
    if (j.is_discarded() || !j.is_object()) return vesko::Fail("query type wrote no JSON object");
  } else {
    return vesko::Fail("query type has no JSON form");
  }
  return j;
}

}  // namespace

// Replaces the parser stored before. A decode that has already copied the old one finishes with
// it.
void SetCustomScoreQueryParser(CustomQueryParser parser) {
  std::lock_guard lock(custom_score_parser_mu);
  CustomScoreParser() = std::move(parser);
}

// Reads the outer object without consulting the registered hook, so a hook can call this without
// being called again for the same object. Child queries still go through Decode and may reach the
// hook.
vesko::Result<std::shared_ptr<CustomScoreQuery>> UnmarshalCustomScoreQuery(std::string_view input) {
  VESKO_ASSIGN_OR_RETURN(json j, ReadJSON(input));
  return DecodeCustomScore(j);
}

vesko::Result<QueryPtr> ParseQuery(std::string_view input) {
  // Empty text is not valid JSON, so it has to be handled before the reader sees it.
  if (input.empty()) return QueryPtr(std::make_shared<MatchNoneQuery>());
  VESKO_ASSIGN_OR_RETURN(json j, ReadJSON(input));
  return Decode(j);
}

vesko::Result<std::string> MarshalQuery(const Query& q) {
  VESKO_ASSIGN_OR_RETURN(ojson j, Encode(q));
  // Writes compact JSON on one line and leaves non-ASCII characters as UTF-8. The replace handler
  // puts U+FFFD in place of invalid UTF-8 in a term or field, where the default handler would
  // throw.
  return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace korvi::search::query
