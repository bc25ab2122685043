/*
 * Reads, writes, validates and pages search requests. JSON text passes a depth check, is decoded
 * into a generic tree, and is then moved member by member into a SearchRequest by the Read
 * helpers. Writing builds an ordered tree instead, so members appear in the order the code assigns
 * them. Reading does not call SearchRequest::Validate; that is a separate step, and it also stores
 * compiled facet patterns in the request. CopySearchRequest widens a page so that it starts at
 * zero, HitsInCurrentPage cuts the wanted page back out, and SearchBeforeReversal turns a backward
 * page into a forward one until it is restored.
 */
#include "korvi/request/search_request.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/quote.h"
#include "korvi/analysis/analysis.h"
#include "korvi/registry/cache.h"
#include "korvi/request/json_internal.h"
#include "korvi/search/json.h"
#include "korvi/search/query/json/query_json.h"

namespace korvi {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The component cache the request records look their date parser up in.
registry::Cache& PackageCache() {
  // Built on first use and never deleted, so no destructor runs at exit while other static objects
  // might still need the cache.
  static registry::Cache* cache = new registry::Cache();
  return *cache;
}

search::SortOrder ScoreDescending() {
  search::SortOrder order;
  order.Append(std::make_unique<search::SortScore>(true));
  return order;
}

// A decimal number as the pagination values of numeric sort keys hold it.
vesko::Status ParseDecimal(std::string_view text) {
  // from_chars does not take a leading plus sign, so one is skipped first. The whole text has to
  // be consumed: "12x" stops at the x and is a syntax error, while "1e999" is consumed to the end
  // and is reported as out of range instead.
  double v = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (!text.empty() && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, v);
  if (text.empty() || ptr != end || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return vesko::Fail(fmt::format("parsing {}: invalid syntax", vesko::Quote(text)));
  }
  if (ec == std::errc::result_out_of_range) {
    return vesko::Fail(fmt::format("parsing {}: value out of range", vesko::Quote(text)));
  }
  return vesko::Ok();
}

// Supplies the name used in pagination error messages. Score and document id keys have no field,
// so they get the fixed names "_score" and "_id"; any other kind of key gives an empty name.
std::string SortKeyFieldName(const search::SearchSort& key) {
  if (const auto* f = dynamic_cast<const search::SortField*>(&key)) return f->Field;
  if (const auto* g = dynamic_cast<const search::SortGeoDistance*>(&key)) return g->Field;
  if (dynamic_cast<const search::SortScore*>(&key) != nullptr) return "_score";
  if (dynamic_cast<const search::SortDocID*>(&key) != nullptr) return "_id";
  return "";
}

// ---- JSON reading helpers ----

using request_json::KindError;

// A JSON null leaves out untouched, so the value the caller put there beforehand stands as the
// default. ReadBool and ReadText follow the same rule.
vesko::Status ReadInt(const json& j, std::string_view key, std::int64_t& out) {
  if (j.is_null()) return vesko::Ok();
  // is_number_integer also accepts unsigned values, so those above INT64_MAX need their own test:
  // 9223372036854775808 would otherwise turn negative in the conversion. A number written as 10.0
  // is held as floating point and is refused.
  if (!j.is_number_integer() ||
      (j.is_number_unsigned() && j.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
    return vesko::Fail(KindError(key, "a signed 64-bit integer", j));
  }
  out = j.get<std::int64_t>();
  return vesko::Ok();
}

vesko::Status ReadBool(const json& j, std::string_view key, bool& out) {
  if (j.is_null()) return vesko::Ok();
  if (!j.is_boolean()) return vesko::Fail(KindError(key, "a boolean", j));
  out = j.get<bool>();
  return vesko::Ok();
}

vesko::Status ReadText(const json& j, std::string_view key, std::string& out) {
  if (j.is_null()) return vesko::Ok();
  if (!j.is_string()) return vesko::Fail(KindError(key, "text", j));
  out = j.get<std::string>();
  return vesko::Ok();
}

// Unlike ReadText, a null here clears out, which keeps "not given" distinct from an empty string.
vesko::Status ReadOptionalText(const json& j, std::string_view key, std::optional<std::string>& out) {
  if (j.is_null()) {
    out.reset();
    return vesko::Ok();
  }
  if (!j.is_string()) return vesko::Fail(KindError(key, "text", j));
  out = j.get<std::string>();
  return vesko::Ok();
}

// Null clears out, while [] gives a present but empty list. The elements are gathered in a local
// list first, so a wrong element in the middle leaves out as it was.
vesko::Status ReadTextList(const json& j, std::string_view key, std::optional<std::vector<std::string>>& out) {
  if (j.is_null()) {
    out.reset();
    return vesko::Ok();
  }
  if (!j.is_array()) return vesko::Fail(KindError(key, "a list of text", j));
  std::vector<std::string> list;
  list.reserve(j.size());
  for (const auto& e : j) {
    if (!e.is_string()) return vesko::Fail(KindError(key, "a list of text", e));
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return vesko::Ok();
}

// Integers are accepted as well and converted, so 5 is read as 5.0.
vesko::Status ReadOptionalDouble(const json& j, std::string_view key, std::optional<double>& out) {
  if (j.is_null()) {
    out.reset();
    return vesko::Ok();
  }
  if (!j.is_number()) return vesko::Fail(KindError(key, "a number", j));
  out = j.get<double>();
  return vesko::Ok();
}

// Both members are optional and unknown ones are ignored, so {} gives a highlight with neither
// style nor fields set.
vesko::Result<HighlightRequest> ReadHighlight(const json& j) {
  if (!j.is_object()) return vesko::Fail(KindError("highlight", "an object", j));
  HighlightRequest h;
  if (auto it = j.find("style"); it != j.end()) VESKO_RETURN_IF_ERROR(ReadOptionalText(*it, "highlight style", h.Style));
  if (auto it = j.find("fields"); it != j.end()) VESKO_RETURN_IF_ERROR(ReadTextList(*it, "highlight fields", h.Fields));
  return h;
}

vesko::Result<NumericRange> ReadNumericRange(const json& j) {
  if (!j.is_object()) return vesko::Fail(KindError("numeric range", "an object", j));
  NumericRange r;
  if (auto it = j.find("name"); it != j.end()) VESKO_RETURN_IF_ERROR(ReadText(*it, "numeric range name", r.Name));
  if (auto it = j.find("min"); it != j.end()) VESKO_RETURN_IF_ERROR(ReadOptionalDouble(*it, "numeric range min", r.Min));
  if (auto it = j.find("max"); it != j.end()) VESKO_RETURN_IF_ERROR(ReadOptionalDouble(*it, "numeric range max", r.Max));
  return r;
}

// The dates are kept as text only; Start and End are not filled in here. DateTimeRange::ParseDates
// turns the text into times later, once a parser is at hand.
vesko::Result<DateTimeRange> ReadDateTimeRange(const json& j) {
  if (!j.is_object()) return vesko::Fail(KindError("date range", "an object", j));
  DateTimeRange r;
  if (auto it = j.find("name"); it != j.end()) VESKO_RETURN_IF_ERROR(ReadText(*it, "date range name", r.Name));
  if (auto it = j.find("start"); it != j.end()) {
    VESKO_RETURN_IF_ERROR(ReadOptionalText(*it, "date range start", r.StartString));
  }
  if (auto it = j.find("end"); it != j.end()) VESKO_RETURN_IF_ERROR(ReadOptionalText(*it, "date range end", r.EndString));
  if (auto it = j.find("datetime_parser"); it != j.end()) {
    std::string parser;
    VESKO_RETURN_IF_ERROR(ReadText(*it, "date range datetime_parser", parser));
    // An empty parser name counts as not given and leaves the value that DateTimeRange starts
    // with.
    if (!parser.empty()) r.DateTimeParser = std::move(parser);
  }
  return r;
}

vesko::Result<FacetRequest> ReadFacet(std::string_view name, const json& j) {
  // A facet without a body cannot be computed; refusing it here keeps a hole
  // out of the request that validation and the search would trip over.
  if (!j.is_object()) {
    return vesko::Fail(fmt::format("cannot read facet {} of kind {} as an object", vesko::Quote(name), j.type_name()));
  }
  FacetRequest f;
  if (auto it = j.find("size"); it != j.end()) VESKO_RETURN_IF_ERROR(ReadInt(*it, "facet size", f.Size));
  if (auto it = j.find("field"); it != j.end()) VESKO_RETURN_IF_ERROR(ReadText(*it, "facet field", f.Field));
  if (auto it = j.find("term_prefix"); it != j.end()) {
    VESKO_RETURN_IF_ERROR(ReadText(*it, "facet term_prefix", f.TermPrefix));
  }
  if (auto it = j.find("term_pattern"); it != j.end()) {
    VESKO_RETURN_IF_ERROR(ReadText(*it, "facet term_pattern", f.TermPattern));
  }
  // Null is treated like an absent member. An empty list creates an empty NumericRanges, which
  // FacetRequest::Validate and FacetToJSON both handle as no ranges at all.
  if (auto it = j.find("numeric_ranges"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return vesko::Fail(KindError("facet numeric_ranges", "a list", *it));
    f.NumericRanges.emplace();
    for (const auto& e : *it) {
      VESKO_ASSIGN_OR_RETURN(auto r, ReadNumericRange(e));
      f.NumericRanges->push_back(std::move(r));
    }
  }
  if (auto it = j.find("date_ranges"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return vesko::Fail(KindError("facet date_ranges", "a list", *it));
    f.DateTimeRanges.emplace();
    for (const auto& e : *it) {
      VESKO_ASSIGN_OR_RETURN(auto r, ReadDateTimeRange(e));
      f.DateTimeRanges->push_back(std::move(r));
    }
  }
  return f;
}

// Starts from the defaults and lets the given members override them one at a time, then validates
// the result. raw may be a null pointer or JSON null, both meaning defaults only. The defaults are
// validated too: with from 0 and size 0 the default window is 0, which is refused unless
// score_window_size is given.
vesko::Result<RequestParams> ParseParamsJSON(const SearchRequest& request, const json* raw) {
  RequestParams params = NewDefaultParams(request.From, request.Size);
  if (raw != nullptr && !raw->is_null()) {
    if (!raw->is_object()) return vesko::Fail(KindError("params", "an object", *raw));
    if (auto it = raw->find("score_rank_constant"); it != raw->end() && !it->is_null()) {
      VESKO_RETURN_IF_ERROR(ReadInt(*it, "score_rank_constant", params.ScoreRankConstant));
    }
    if (auto it = raw->find("score_window_size"); it != raw->end() && !it->is_null()) {
      VESKO_RETURN_IF_ERROR(ReadInt(*it, "score_window_size", params.ScoreWindowSize));
    }
  }
  VESKO_RETURN_IF_ERROR(params.Validate(request.Size));
  return params;
}

// ---- JSON writing helpers ----

ordered_json FacetToJSON(const FacetRequest& f) {
  ordered_json j = ordered_json::object();
  j["size"] = f.Size;
  j["field"] = f.Field;
  if (!f.TermPrefix.empty()) j["term_prefix"] = f.TermPrefix;
  if (!f.TermPattern.empty()) j["term_pattern"] = f.TermPattern;
  // Absent and empty range lists are both left out, so the two cases look the same in the written
  // document.
  if (f.NumericRanges && !f.NumericRanges->empty()) {
    ordered_json arr = ordered_json::array();
    for (const auto& r : *f.NumericRanges) {
      ordered_json e = ordered_json::object();
      if (!r.Name.empty()) e["name"] = r.Name;
      if (r.Min) e["min"] = *r.Min;
      if (r.Max) e["max"] = *r.Max;
      arr.push_back(std::move(e));
    }
    j["numeric_ranges"] = std::move(arr);
  }
  if (f.DateTimeRanges && !f.DateTimeRanges->empty()) {
    ordered_json arr = ordered_json::array();
    for (const auto& r : *f.DateTimeRanges) arr.push_back(request_json::DateTimeRangeToJSON(r));
    j["date_ranges"] = std::move(arr);
  }
  return j;
}

}  // namespace

namespace request_json {

std::string KindError(std::string_view key, std::string_view want, const nlohmann::json& got) {
  return fmt::format("cannot read {} of kind {} as {}", vesko::Quote(key), got.type_name(), want);
}

ordered_json DateTimeRangeToJSON(const DateTimeRange& r) {
  // Members in ascending name order.
  ordered_json e = ordered_json::object();
  if (!r.DateTimeParser.empty()) e["datetime_parser"] = r.DateTimeParser;
  // A time that is set wins over the text form, and the text is written only when the time is
  // zero. A bound with neither is omitted, which means the range is open on that side.
  if (!vesko::IsZeroTime(r.End)) {
    e["end"] = vesko::FormatRFC3339Nano(r.End);
  } else if (r.EndString) {
    e["end"] = *r.EndString;
  }
  e["name"] = r.Name;
  if (!vesko::IsZeroTime(r.Start)) {
    e["start"] = vesko::FormatRFC3339Nano(r.Start);
  } else if (r.StartString) {
    e["start"] = *r.StartString;
  }
  return e;
}

vesko::Status CheckDepth(std::string_view input, int max_depth) {
  // The depth is measured on the raw text, before any tree exists. The limit itself is allowed:
  // with a maximum of 512, depth 512 passes and 513 fails.
  if (search::JSONNestingDepth(input) > max_depth) {
    return vesko::Fail(fmt::format("JSON nested deeper than {} levels", max_depth));
  }
  return vesko::Ok();
}

vesko::Result<json> Parse(std::string_view input) {
  VESKO_RETURN_IF_ERROR(CheckDepth(input, kMaxRequestJSONDepth));
  return vesko::ParseJson(input);
}

vesko::Result<ordered_json> ToOrdered(const json& j) {
  // Re-read through text so that members written by other writers keep
  // their order of appearance.
  try {
    // json holds object members sorted by key, so that is the order dump emits and the ordered
    // copy keeps. The replace handler substitutes invalid UTF-8 instead of throwing.
    return ordered_json::parse(j.dump(-1, ' ', false, json::error_handler_t::replace));
  } catch (const json::exception& e) {
    return vesko::Fail(e.what());
  }
}

std::string Dump(const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

// Size, from, explain, sort, includeLocations and query are written for every request; the other
// members appear only when they hold something. Moving an assignment changes the member order of
// the output.
vesko::Result<ordered_json> RequestToJSON(const SearchRequest& r) {
  ordered_json j = ordered_json::object();
  if (!r.ClientContextID.empty()) j["client_context_id"] = r.ClientContextID;
  if (r.Query) {
    VESKO_ASSIGN_OR_RETURN(std::string q, search::query::MarshalQuery(*r.Query));
    try {
      // The marshalled text is parsed straight into an ordered value, so the members keep the
      // order MarshalQuery gave them; going through json would sort them. Parse exceptions are
      // turned into a failed result here, so they do not leave the function.
      j["query"] = ordered_json::parse(q);
    } catch (const json::exception& e) {
      return vesko::Fail(e.what());
    }
  } else {
    j["query"] = nullptr;
  }
  j["size"] = r.Size;
  j["from"] = r.From;
  if (r.Highlight) {
    ordered_json h = ordered_json::object();
    h["style"] = r.Highlight->Style ? ordered_json(*r.Highlight->Style) : ordered_json(nullptr);
    h["fields"] = r.Highlight->Fields ? ordered_json(*r.Highlight->Fields) : ordered_json(nullptr);
    j["highlight"] = std::move(h);
  }
  if (!r.Fields.empty()) j["fields"] = r.Fields;
  if (r.Facets && !r.Facets->empty()) {
    ordered_json f = ordered_json::object();
    for (const auto& [name, facet] : *r.Facets) f[name] = FacetToJSON(facet);
    j["facets"] = std::move(f);
  }
  j["explain"] = r.Explain;
  VESKO_ASSIGN_OR_RETURN(j["sort"], ToOrdered(r.Sort.ToJSON()));
  j["includeLocations"] = r.IncludeLocations;
  if (!r.Score.empty()) j["score"] = r.Score;
  // A list that is present but empty is left out, just like an absent one.
  if (r.SearchAfter && !r.SearchAfter->empty()) j["search_after"] = *r.SearchAfter;
  if (r.SearchBefore && !r.SearchBefore->empty()) j["search_before"] = *r.SearchBefore;
  if (!r.PreSearchData.empty()) {
    VESKO_ASSIGN_OR_RETURN(j["pre_search_data"], ToOrdered(search::query::PreSearchDataToJSON(r.PreSearchData)));
  }
  if (r.Params) {
    ordered_json p = ordered_json::object();
    // A zero is left out, and ParseParamsJSON puts the default in its place when a fusion request
    // is read back.
    if (r.Params->ScoreRankConstant != 0) p["score_rank_constant"] = r.Params->ScoreRankConstant;
    if (r.Params->ScoreWindowSize != 0) p["score_window_size"] = r.Params->ScoreWindowSize;
    j["params"] = std::move(p);
  }
  return j;
}

vesko::Result<SearchRequest> RequestFromJSON(const json& j) {
  if (!j.is_object()) return vesko::Fail(KindError("search request", "an object", j));
  SearchRequest r;
  // Returns a pointer into j, or nullptr when the member is absent, so it is valid only while j
  // lives. A member holding null still gives a pointer; the null is handled by the helpers or by
  // the caller's own test.
  const auto member = [&j](std::string_view key) -> const json* {
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
  };

  // Size: 10 unless given.
  if (const json* v = member("size")) VESKO_RETURN_IF_ERROR(ReadInt(*v, "size", r.Size));

  // Sort: present (also empty) replaces the default score-descending order.
  const json* sort = member("sort");
  if (sort != nullptr && !sort->is_null()) {
    if (!sort->is_array()) return vesko::Fail(KindError("sort", "a list", *sort));
    VESKO_ASSIGN_OR_RETURN(r.Sort, search::ParseSortOrderJSONArray(*sort));
  }

  if (const json* v = member("from")) VESKO_RETURN_IF_ERROR(ReadInt(*v, "from", r.From));
  if (const json* v = member("explain")) VESKO_RETURN_IF_ERROR(ReadBool(*v, "explain", r.Explain));
  if (const json* v = member("highlight"); v != nullptr && !v->is_null()) {
    VESKO_ASSIGN_OR_RETURN(auto h, ReadHighlight(*v));
    r.Highlight = std::move(h);
  }
  if (const json* v = member("fields")) {
    // Read into a local optional because r.Fields is a plain list: a null leaves the request's
    // initial list in place.
    std::optional<std::vector<std::string>> fields;
    VESKO_RETURN_IF_ERROR(ReadTextList(*v, "fields", fields));
    if (fields) r.Fields = std::move(*fields);
  }
  if (const json* v = member("facets"); v != nullptr && !v->is_null()) {
    if (!v->is_object()) return vesko::Fail(KindError("facets", "an object", *v));
    r.Facets.emplace();
    for (const auto& [name, body] : v->items()) {
      VESKO_ASSIGN_OR_RETURN(auto f, ReadFacet(name, body));
      r.Facets->insert_or_assign(name, std::move(f));
    }
  }
  if (const json* v = member("includeLocations")) {
    VESKO_RETURN_IF_ERROR(ReadBool(*v, "includeLocations", r.IncludeLocations));
  }
  if (const json* v = member("score")) VESKO_RETURN_IF_ERROR(ReadText(*v, "score", r.Score));
  if (const json* v = member("search_after")) VESKO_RETURN_IF_ERROR(ReadTextList(*v, "search_after", r.SearchAfter));
  if (const json* v = member("search_before")) {
    VESKO_RETURN_IF_ERROR(ReadTextList(*v, "search_before", r.SearchBefore));
  }

  // Query: absent, null or {} give the match-none query.
  if (const json* v = member("query")) {
    // ParseQuery takes text, so the subtree is written out again before it is handed over.
    VESKO_ASSIGN_OR_RETURN(r.Query, search::query::ParseQuery(v->dump(-1, ' ', false, json::error_handler_t::replace)));
  } else {
    VESKO_ASSIGN_OR_RETURN(r.Query, search::query::ParseQuery(""));
  }

  // Negative values fall back to the defaults, and this has to happen before the fusion parameters
  // are built, because their default window is from plus size. With size -1 and from -5 the values
  // become 10 and 0, giving a window of 10.
  if (r.Size < 0) r.Size = 10;
  if (r.From < 0) r.From = 0;

  // Params is filled only when the score mode asks for fusion. For any other mode a "params"
  // member is ignored, even if it is malformed, so score has to be read before this point.
  if (r.IsScoreFusionRequested()) {
    VESKO_ASSIGN_OR_RETURN(auto params, ParseParamsJSON(r, member("params")));
    r.Params = params;
  }

  if (const json* v = member("pre_search_data"); v != nullptr && !v->is_null()) {
    VESKO_ASSIGN_OR_RETURN(auto data, search::query::ParsePreSearchDataJSON(*v));
    if (data) r.PreSearchData = std::move(*data);
  }
  return r;
}

}  // namespace request_json

// ---- HighlightRequest ----

void HighlightRequest::AddField(std::string field) {
  if (!Fields) Fields.emplace();
  Fields->push_back(std::move(field));
}

HighlightRequest NewHighlight() { return HighlightRequest{}; }

HighlightRequest NewHighlightWithStyle(std::string style) {
  HighlightRequest h;
  h.Style = std::move(style);
  return h;
}

// ---- DateTimeRange ----

vesko::Result<std::pair<vesko::TimePoint, vesko::TimePoint>> DateTimeRange::ParseDates(
    const analysis::DateTimeParser& parser) const {
  // A time already set takes precedence and its text is then not parsed. A bound with neither time
  // nor text is returned as the zero time, which Validate reads as open. Nothing is stored in the
  // range, so each call parses the text again.
  vesko::TimePoint start = Start;
  if (vesko::IsZeroTime(start) && StartString) {
    auto parsed = parser.ParseDateTime(*StartString);
    if (!parsed) {
      return vesko::Fail(fmt::format("error parsing start date '{}' for date range name '{}': {}", *StartString,
                                     Name, parsed.error().text()));
    }
    start = parsed->time;
  }
  vesko::TimePoint end = End;
  if (vesko::IsZeroTime(end) && EndString) {
    auto parsed = parser.ParseDateTime(*EndString);
    if (!parsed) {
      return vesko::Fail(fmt::format("error parsing end date '{}' for date range name '{}': {}", *EndString, Name,
                                     parsed.error().text()));
    }
    end = parsed->time;
  }
  return std::pair{start, end};
}

// ---- FacetRequest ----

FacetRequest NewFacetRequest(std::string field, std::int64_t size) {
  FacetRequest f;
  f.Field = std::move(field);
  f.Size = size;
  return f;
}

void FacetRequest::AddNumericRange(std::string name, std::optional<double> min, std::optional<double> max) {
  if (!NumericRanges) NumericRanges.emplace();
  // Neither the name nor the bounds are checked when a range is added; duplicate names and ranges
  // without bounds are found by Validate.
  NumericRanges->push_back(NumericRange{std::move(name), min, max});
}

void FacetRequest::AddDateTimeRange(std::string name, vesko::TimePoint start, vesko::TimePoint end) {
  if (!DateTimeRanges) DateTimeRanges.emplace();
  DateTimeRange r;
  r.Name = std::move(name);
  r.Start = start;
  r.End = end;
  DateTimeRanges->push_back(std::move(r));
}

void FacetRequest::AddDateTimeRangeString(std::string name, std::optional<std::string> start,
                                          std::optional<std::string> end) {
  AddDateTimeRangeStringWithParser(std::move(name), std::move(start), std::move(end), "");
}

void FacetRequest::AddDateTimeRangeStringWithParser(std::string name, std::optional<std::string> start,
                                                    std::optional<std::string> end, std::string parser) {
  if (!DateTimeRanges) DateTimeRanges.emplace();
  DateTimeRange r;
  r.Name = std::move(name);
  r.StartString = std::move(start);
  r.EndString = std::move(end);
  r.DateTimeParser = std::move(parser);
  DateTimeRanges->push_back(std::move(r));
}

// Not const, because a valid term pattern is compiled and kept in the facet. Term pattern, mixed
// range kinds and then the ranges themselves are checked in that order, and the first problem is
// returned.
vesko::Status FacetRequest::Validate() {
  if (!TermPattern.empty()) {
    RE2::Options options;
    // Keeps RE2 from logging a bad pattern; the error text goes into the returned status instead.
    options.set_log_errors(false);
    auto re = std::make_shared<const RE2>(TermPattern, options);
    if (!re->ok()) return vesko::Fail(fmt::format("invalid term pattern: {}", re->error()));
    // Stored only after ok() has passed, so a bad pattern does not replace an earlier compiled
    // one.
    compiledPattern = std::move(re);
  }

  const bool has_numeric = NumericRanges && !NumericRanges->empty();
  const bool has_dates = DateTimeRanges && !DateTimeRanges->empty();
  if (has_numeric && has_dates) {
    return vesko::Fail("facet can only contain numeric ranges or date ranges, not both");
  }

  if (has_numeric) {
    // The set holds views into the range names, so the list must not change during the loop. Empty
    // names count too: two unnamed ranges are refused as duplicates of ''.
    std::set<std::string_view> seen;
    for (const auto& r : *NumericRanges) {
      if (!seen.insert(r.Name).second) {
        return vesko::Fail(fmt::format("numeric ranges contains duplicate name '{}'", r.Name));
      }
      if (!r.Min && !r.Max) {
        return vesko::Fail(
            fmt::format("numeric range query must specify either min, max or both for range name '{}'", r.Name));
      }
    }
    return vesko::Ok();
  }

  // The lookup comes before the test for date ranges, so it also runs for a plain term facet, and
  // a failed lookup fails that facet as well.
  VESKO_ASSIGN_OR_RETURN(auto parser, PackageCache().DateTimeParserNamed(kDefaultFacetDateTimeParser));
  if (!has_dates) return vesko::Ok();
  std::set<std::string_view> seen;
  for (const auto& r : *DateTimeRanges) {
    if (!seen.insert(r.Name).second) {
      return vesko::Fail(fmt::format("date ranges contains duplicate name '{}'", r.Name));
    }
    // A range with its own parser is parsed when the search runs.
    if (!r.DateTimeParser.empty()) continue;
    auto dates = r.ParseDates(*parser);
    if (!dates) {
      return vesko::Fail(fmt::format("ParseDates err: {}, using date time parser named {}", dates.error().text(),
                                     kDefaultFacetDateTimeParser));
    }
    // One open side is fine; only a range open on both sides is refused. Ranges with their own
    // parser have already been skipped, so this test does not cover them.
    if (vesko::IsZeroTime(dates->first) && vesko::IsZeroTime(dates->second)) {
      return vesko::Fail(
          fmt::format("date range query must specify either start, end or both for range name '{}'", r.Name));
    }
  }
  return vesko::Ok();
}

// Takes the map by reference so that the patterns compiled by each facet stay in the request. It
// stops at the first facet that fails.
vesko::Status ValidateFacets(FacetsRequest& facets) {
  for (auto& [name, facet] : facets) VESKO_RETURN_IF_ERROR(facet.Validate());
  return vesko::Ok();
}

// ---- RequestParams ----

RequestParams NewDefaultParams(std::int64_t from, std::int64_t size) {
  // The window reaches down to the last hit of the page: from 20 with size 10 gives 30.
  return RequestParams{kDefaultScoreRankConstant, from + size};
}

vesko::Status RequestParams::Validate(std::int64_t size) const {
  if (ScoreWindowSize <= 0) return vesko::Fail("score window size must be greater than 0");
  // Only size is compared, not from. With size 10 a window of 5 is refused and a window of 10
  // passes, even when from is 20.
  if (ScoreWindowSize < size) {
    return vesko::Fail(fmt::format("score window size must be greater than or equal to Size ({})", size));
  }
  return vesko::Ok();
}

vesko::Result<RequestParams> ParseParams(const SearchRequest& request, std::string_view raw) {
  // Empty text means no parameters were given and yields the defaults; it is not passed to the
  // JSON decoder, which would reject it.
  if (raw.empty()) return ParseParamsJSON(request, nullptr);
  VESKO_ASSIGN_OR_RETURN(json j, request_json::Parse(raw));
  return ParseParamsJSON(request, &j);
}

// ---- SearchHitSorter ----

SearchHitSorter::SearchHitSorter(const search::SortOrder& order,
                                 std::span<std::unique_ptr<search::DocumentMatch>> list)
    : hits(list), sort(&order), cachedScoring(order.CacheIsScore()), cachedDesc(order.CacheDescending()) {}

// The score and direction flags are taken from the order once, in the constructor, and passed to
// every comparison. A sorter built before its order is changed therefore compares with old flags,
// and the order has to outlive the sorter. Equal hits give false both ways, as std::sort requires.
bool SearchHitSorter::LessHits(const search::DocumentMatch& a, const search::DocumentMatch& b) const {
  return sort->Compare(cachedScoring, cachedDesc, a, b) < 0;
}

void StandardHitSort(SearchHitSorter& sorter) {
  // Sorts through the span, so the caller's own list is rearranged. std::sort is not stable: hits
  // that compare as equal may change places.
  std::sort(sorter.hits.begin(), sorter.hits.end(),
            [&sorter](const std::unique_ptr<search::DocumentMatch>& a,
                      const std::unique_ptr<search::DocumentMatch>& b) { return sorter.LessHits(*a, *b); });
}

// ---- SearchRequest ----

SearchRequest::SearchRequest() : Sort(ScoreDescending()) {}

void SearchRequest::AddFacet(std::string name, FacetRequest facet) {
  if (!Facets) Facets.emplace();
  // A second facet with the same name replaces the first.
  Facets->insert_or_assign(std::move(name), std::move(facet));
}

void SearchRequest::SortBy(std::span<const std::string> sort) { Sort = search::ParseSortOrderStrings(sort); }

HitSortFunc SearchRequest::SortFunc() const {
  if (sortFunc_) return sortFunc_;
  return StandardHitSort;
}

bool SearchRequest::IsScoreFusionRequested() const { return Score == kScoreModeRRF || Score == kScoreModeRSF; }

// The lengths of the pagination lists are checked before their contents, and facets come last. It
// is not const because validating the facets stores their compiled patterns.
vesko::Status SearchRequest::Validate() {
  if (Query) VESKO_RETURN_IF_ERROR(search::query::ValidateIfValidatable(*Query));

  if (SearchAfter && SearchBefore) return vesko::Fail("cannot use search after and search before together");
  if (SearchAfter) {
    if (From != 0) return vesko::Fail("cannot use search after with from !=0");
    // One value is needed for each sort key, so sorting by two keys takes two values. A list that
    // is present but empty is refused under any non-empty sort order.
    if (SearchAfter->size() != Sort.size()) return vesko::Fail("search after must have same size as sort order");
  }
  if (SearchBefore) {
    if (From != 0) return vesko::Fail("cannot use search before with from !=0");
    if (SearchBefore->size() != Sort.size()) return vesko::Fail("search before must have same size as sort order");
  }
  VESKO_RETURN_IF_ERROR(ValidatePagination());

  if (IsScoreFusionRequested()) {
    if (SearchAfter || SearchBefore) return vesko::Fail("cannot use search after or search before with score fusion");
    // The sort order is always present here, so an empty one fails too.
    if (Sort.size() != 1 || !Sort[0].RequiresScoring() || !Sort[0].Descending()) {
      return vesko::Fail("sort must be empty or descending order of score for score fusion");
    }
  }

  if (Facets) VESKO_RETURN_IF_ERROR(ValidateFacets(*Facets));
  return vesko::Ok();
}

// Checks that each pagination value can be read as its sort key needs it: decimal for geo distance
// and number fields, RFC 3339 for date fields. Other keys take any text. For example, "abc" fails
// against a number field but passes against a score key.
vesko::Status SearchRequest::ValidatePagination() const {
  const std::vector<std::string>* values = nullptr;
  std::string_view label;
  if (SearchAfter) {
    values = &*SearchAfter;
    label = "search after";
  } else if (SearchBefore) {
    values = &*SearchBefore;
    label = "search before";
  } else {
    return vesko::Ok();
  }
  // Validate has checked the lengths; a direct caller may not have.
  const std::size_t n = std::min(values->size(), Sort.size());
  for (std::size_t i = 0; i < n; ++i) {
    const search::SearchSort& key = Sort[i];
    const std::string& value = (*values)[i];
    vesko::Status st = vesko::Ok();
    if (dynamic_cast<const search::SortGeoDistance*>(&key) != nullptr) {
      st = ParseDecimal(value);
    } else if (const auto* f = dynamic_cast<const search::SortField*>(&key)) {
      if (f->Type == search::SortFieldType::kNumber) {
        st = ParseDecimal(value);
      } else if (f->Type == search::SortFieldType::kDate) {
        auto t = vesko::ParseRFC3339(value);
        if (!t) st = vesko::Fail(t.error());
      }
    }
    if (!st) {
      return vesko::Fail(fmt::format("invalid {} value for sort field '{}': '{}'. {}", label, SortKeyFieldName(key),
                                     value, st.error().text()));
    }
  }
  return vesko::Ok();
}

// Succeeds for requests that are well formed but inconsistent, such as one with both search_after
// and search_before; Validate is what refuses those.
vesko::Result<SearchRequest> SearchRequest::FromJSON(std::string_view input) {
  VESKO_ASSIGN_OR_RETURN(json j, request_json::Parse(input));
  return request_json::RequestFromJSON(j);
}

vesko::Result<std::string> SearchRequest::ToJSON() const {
  VESKO_ASSIGN_OR_RETURN(ordered_json j, request_json::RequestToJSON(*this));
  return request_json::Dump(j);
}

SearchRequest NewSearchRequestOptions(search::query::QueryPtr query, std::int64_t size, std::int64_t from,
                                      bool explain) {
  SearchRequest r;
  r.Query = std::move(query);
  r.Size = size;
  r.From = from;
  r.Explain = explain;
  return r;
}

SearchRequest NewSearchRequest(search::query::QueryPtr query) {
  return NewSearchRequestOptions(std::move(query), 10, 0, false);
}

// Asks for everything from the first hit to the end of the page, because the hits to skip are
// known only after results have been merged and sorted. From 20 with size 10 becomes from 0 with
// size 30. PreSearchData comes from the argument, not from the original request.
SearchRequest CopySearchRequest(const SearchRequest& request, search::query::PreSearchDataMap pre_search_data) {
  SearchRequest r;
  r.Query = request.Query;
  r.Size = request.Size + request.From;
  r.From = 0;
  r.Highlight = request.Highlight;
  r.Fields = request.Fields;
  r.OmitFields = request.OmitFields;
  r.Facets = request.Facets;
  r.Explain = request.Explain;
  r.Sort = request.Sort.Copy();
  r.IncludeLocations = request.IncludeLocations;
  r.Score = request.Score;
  r.SearchAfter = request.SearchAfter;
  r.SearchBefore = request.SearchBefore;
  r.PreSearchData = std::move(pre_search_data);
  return r;
}

// Sorts the whole list before cutting, since the page is defined by the final order. With from 20,
// size 10 and 25 hits, the first 20 are dropped and the 5 left are returned. An empty sort order
// leaves the hits as they came.
search::DocumentMatchList HitsInCurrentPage(const SearchRequest& request, search::DocumentMatchList hits) {
  if (!request.Sort.empty()) {
    SearchHitSorter sorter(request.Sort, hits);
    request.SortFunc()(sorter);
  }
  if (request.From > 0) {
    // Compared first because erasing beyond the end would be undefined; a page that starts past
    // the last hit is empty.
    if (static_cast<std::uint64_t>(request.From) >= hits.size()) {
      hits.clear();
    } else {
      hits.erase(hits.begin(), hits.begin() + request.From);
    }
  }
  // The limit applies only when size is above zero, so size 0 returns all hits left after the
  // skip. The second test makes sure resize only shrinks the list and does not add null entries.
  if (request.Size > 0 && static_cast<std::uint64_t>(request.Size) < hits.size()) {
    hits.resize(static_cast<std::size_t>(request.Size));
  }
  return hits;
}

// The hits before a key are the hits after it in the reversed order, so the search only has to go
// forward. For 1 to 9 ascending, two hits before 5 are found as 4, 3 in descending order, and
// Restore sorts them back to 3, 4. The request is changed in place and must outlive this object.
SearchBeforeReversal::SearchBeforeReversal(SearchRequest& req) : req_(req) {
  if (!req_.SearchBefore) return;
  active_ = true;
  req_.Sort.Reverse();
  req_.SearchAfter = std::move(req_.SearchBefore);
  // A moved-from optional still counts as holding a value, so without the reset both lists would
  // appear to be set and Validate would refuse the request.
  req_.SearchBefore.reset();
}

// Undoes the constructor's changes once; later calls do nothing, nor does any call when the
// request had no SearchBefore. A null hits pointer restores the request without sorting anything.
void SearchBeforeReversal::Restore(search::DocumentMatchList* hits) {
  if (!active_) return;
  active_ = false;
  // Has to come before the sorter is built, because the sorter reads its direction flags from the
  // order at construction.
  req_.Sort.Reverse();
  if (hits != nullptr && !req_.Sort.empty()) {
    auto sorter = NewSearchHitSorter(req_.Sort, std::span(*hits));
    req_.SortFunc()(sorter);
  }
  req_.SearchBefore = std::move(req_.SearchAfter);
  req_.SearchAfter.reset();
}

}  // namespace korvi
