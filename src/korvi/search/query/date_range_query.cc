/*
 * Turns date ranges into numeric range searches over nanosecond counts. DateRangeQuery holds times
 * that are already parsed, while DateRangeStringQuery keeps the text and parses it only when a
 * searcher is built, with a parser looked up by name in the mapping. In both, the zero time means
 * that the side is open, and a bound outside MinQueryTime to MaxQueryTime is refused before the
 * range searcher is made. JSON is read into a fresh query that replaces the current one only after
 * all of it was accepted, so a failed read leaves the object unchanged.
 */
#include "korvi/search/query/date_range_query.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "korvi/analysis/analysis.h"
#include "korvi/mapping/mapping.h"
#include "korvi/numeric/prefix_coded.h"
#include "korvi/registry/cache.h"
#include "korvi/search/searcher/numeric_range_searcher.h"

namespace korvi::search::query {
namespace {

// Meant for literals in this code: text that does not parse gives the zero time and no error, so a
// mistyped constant would go unreported.
vesko::TimePoint MustParse(std::string_view text) {
  auto t = vesko::ParseRFC3339(text);
  return t ? t->time : vesko::kZeroTime;
}

bool WithinQueryRange(vesko::TimePoint t) { return t >= MinQueryTime() && t <= MaxQueryTime(); }

// The range searcher's bound for an instant: the nanosecond count carried
// as the float whose sortable integer it is, so that the count comes back
// exactly.
double Endpoint(vesko::TimePoint t) {
  return numeric::Int64ToFloat64(static_cast<std::int64_t>(t.time_since_epoch().count()));
}

// Created at the first call and never destroyed, so it remains usable while other static objects
// are torn down at exit.
registry::Cache& PackageCache() {
  static registry::Cache* cache = new registry::Cache();
  return *cache;
}

std::optional<double> Bound(vesko::TimePoint t, double absent) {
  // The zero time has to be caught before Endpoint: year 1 lies far outside what a 64-bit
  // nanosecond count can hold. An absent start becomes minus infinity and an absent end plus
  // infinity.
  if (vesko::IsZeroTime(t)) return absent;
  return Endpoint(t);
}

vesko::Result<std::unique_ptr<search::Searcher>> RangeSearcher(const korvi::SearchContext* ctx,
                                                               korvi::IndexReader& reader, vesko::TimePoint start,
                                                               vesko::TimePoint end, std::optional<bool> inc_start,
                                                               std::optional<bool> inc_end, std::string_view field,
                                                               double boost, const SearcherOptions& options) {
  return searcher::NewNumericRangeSearcher(ctx, reader, Bound(start, -std::numeric_limits<double>::infinity()),
                                           Bound(end, std::numeric_limits<double>::infinity()), inc_start, inc_end,
                                           field, boost, options);
}

// Shared JSON reading of the optional flags, field and boost.
vesko::Status ReadCommon(const nlohmann::json& j, std::string_view what, std::optional<bool>& inc_start,
                         std::optional<bool>& inc_end, std::string& field, query::Boost& boost) {
  // A missing or null key leaves the optional unset, which is different from false: the range
  // searcher receives it as "not given".
  auto flag = [&](const char* key, std::optional<bool>& out) -> vesko::Status {
    if (!j.contains(key) || j[key].is_null()) return vesko::Ok();
    if (!j[key].is_boolean()) return vesko::Fail(fmt::format("{}: {} must be a boolean", what, key));
    out = j[key].get<bool>();
    return vesko::Ok();
  };
  // Values are stored as soon as they are read, so an error further down leaves the earlier ones
  // changed. Callers therefore pass the members of a temporary query.
  VESKO_RETURN_IF_ERROR(flag("inclusive_start", inc_start));
  VESKO_RETURN_IF_ERROR(flag("inclusive_end", inc_end));
  if (j.contains("field") && !j["field"].is_null()) {
    if (!j["field"].is_string()) return vesko::Fail(fmt::format("{}: field must be a string", what));
    field = j["field"].get<std::string>();
  }
  if (j.contains("boost") && !j["boost"].is_null()) {
    if (!j["boost"].is_number()) return vesko::Fail(fmt::format("{}: boost must be a number", what));
    boost = query::Boost(j["boost"].get<double>());
  }
  return vesko::Ok();
}

void WriteCommon(nlohmann::ordered_json& j, const std::optional<bool>& inc_start, const std::optional<bool>& inc_end,
                 const std::string& field, const query::Boost& boost) {
  // Tests whether the flag is set, not its value, so an explicit false is written and an unset
  // flag is left out.
  if (inc_start) j["inclusive_start"] = *inc_start;
  if (inc_end) j["inclusive_end"] = *inc_end;
  if (!field.empty()) j["field"] = field;
  if (boost.IsSet()) j["boost"] = boost.Value();
}

// How the zero time (no bound) is written, and recognised when read back.
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

std::string TimeText(const KorviQueryTime& t) {
  if (t.IsZero()) return std::string(kZeroTimeText);
  return vesko::FormatRFC3339(t.time, t.offset_seconds);
}

std::string Dump(const nlohmann::ordered_json& j) {
  // Writes compact JSON and keeps non-ASCII text as it is. Invalid UTF-8, which a field name or
  // date text may contain, is replaced; the library's default would be to throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

vesko::Result<nlohmann::json> ParseObject(std::string_view text, std::string_view what) {
  auto parsed = vesko::ParseJson(text);
  if (!parsed) return vesko::Fail(fmt::format("{}: invalid JSON", what));
  nlohmann::json j = *std::move(parsed);
  // Without this check an array or a number would seem to have no keys at all and would be read as
  // an empty query.
  if (!j.is_object()) return vesko::Fail(fmt::format("{}: must be a JSON object", what));
  return j;
}

}  // namespace

// A signed 64-bit count of nanoseconds from 1970 reaches from September 1677 to late on 11 April
// 2262. Both limits lie inside that span, so a time that passes the range check fits the
// conversion in Endpoint.
vesko::TimePoint MinQueryTime() {
  static const vesko::TimePoint t = MustParse("1677-12-01T00:00:00Z");
  return t;
}

vesko::TimePoint MaxQueryTime() {
  static const vesko::TimePoint t = MustParse("2262-04-11T11:59:59Z");
  return t;
}

std::string KorviQueryTime::String() const {
  // RFC 3339 "YYYY-MM-DDTHH:MM:SS[.frac](Z|±hh:mm)" rearranged.
  std::string s = vesko::FormatRFC3339Nano(time, offset_seconds);
  std::string zone;
  if (!s.empty() && s.back() == 'Z') {
    s.pop_back();
    zone = "+0000 UTC";
  } else if (s.size() >= 6) {
    // An offset "+02:00" loses its colon and is written twice, so "2020-01-02T03:04:05+02:00"
    // becomes "2020-01-02 03:04:05 +0200 +0200". The same time ending in Z ends in "+0000 UTC".
    std::string off = s.substr(s.size() - 6);  // ±hh:mm
    s.resize(s.size() - 6);
    off.erase(3, 1);
    zone = off + " " + off;
  }
  if (auto t = s.find('T'); t != std::string::npos) s[t] = ' ';
  return s + " " + zone;
}

vesko::Result<vesko::TimePoint> QueryTimeFromString(std::string_view text) {
  // Uses the default parser from the package's own cache, since no mapping is at hand while JSON
  // is being read.
  VESKO_ASSIGN_OR_RETURN(auto parser, PackageCache().DateTimeParserNamed(DefaultDateParserName));
  VESKO_ASSIGN_OR_RETURN(analysis::ParsedDateTime parsed, parser->ParseDateTime(text));
  return parsed.time;
}

std::shared_ptr<DateRangeQuery> NewDateRangeInclusiveQuery(vesko::TimePoint start, vesko::TimePoint end,
                                                           std::optional<bool> inclusive_start,
                                                           std::optional<bool> inclusive_end) {
  // Nothing is checked here; unusable times are reported by Validate or Searcher. A zero time
  // leaves that side open.
  auto q = std::make_shared<DateRangeQuery>();
  q->Start.time = start;
  q->End.time = end;
  q->InclusiveStart = inclusive_start;
  q->InclusiveEnd = inclusive_end;
  return q;
}

namespace {

// An open side passes. The start is examined first, so it is the one named when both are out of
// range. The two times are not compared with each other.
vesko::Status CheckEndpoints(const KorviQueryTime& start, const KorviQueryTime& end) {
  if (!start.IsZero() && !WithinQueryRange(start.time)) {
    return vesko::Fail(fmt::format("invalid/unsupported date range, start: {}", start.String()));
  }
  if (!end.IsZero() && !WithinQueryRange(end.time)) {
    return vesko::Fail(fmt::format("invalid/unsupported date range, end: {}", end.String()));
  }
  return vesko::Ok();
}

}  // namespace

vesko::Status DateRangeQuery::Validate() const {
  if (Start.IsZero() && End.IsZero()) return vesko::Fail("must specify start or end");
  return CheckEndpoints(Start, End);
}

vesko::Result<std::unique_ptr<search::Searcher>> DateRangeQuery::Searcher(const korvi::SearchContext* ctx,
                                                                          korvi::IndexReader& reader,
                                                                          const IndexMapping* mapping,
                                                                          const SearcherOptions& options) const {
  // Repeated here because a search may be started without Validate. Two open sides are not refused
  // at this point; they give a range from minus to plus infinity.
  VESKO_RETURN_IF_ERROR(CheckEndpoints(Start, End));
  return RangeSearcher(ctx, reader, Start.time, End.time, InclusiveStart, InclusiveEnd,
                       FieldOrDefault(FieldVal, mapping), BoostVal.Value(), options);
}

std::string DateRangeQuery::MarshalJSON() const {
  nlohmann::ordered_json j;
  // Both keys are always written, an open side as kZeroTimeText, which UnmarshalJSON recognises
  // and skips.
  j["start"] = TimeText(Start);
  j["end"] = TimeText(End);
  WriteCommon(j, InclusiveStart, InclusiveEnd, FieldVal, BoostVal);
  return Dump(j);
}

vesko::Status DateRangeQuery::UnmarshalJSON(std::string_view text) {
  VESKO_ASSIGN_OR_RETURN(nlohmann::json j, ParseObject(text, "date range query"));
  DateRangeQuery q;
  for (auto [key, out] : {std::pair{"start", &q.Start}, std::pair{"end", &q.End}}) {
    if (!j.contains(key) || j[key].is_null()) continue;
    if (!j[key].is_string()) return vesko::Fail(fmt::format("date range query: {} must be a string", key));
    const std::string text = j[key].get<std::string>();
    if (text == kZeroTimeText) continue;
    // Only the instant is taken over. The offset of the text is not stored, so offset_seconds
    // keeps its default after a read.
    VESKO_ASSIGN_OR_RETURN(out->time, QueryTimeFromString(text));
  }
  VESKO_RETURN_IF_ERROR(ReadCommon(j, "date range query", q.InclusiveStart, q.InclusiveEnd, q.FieldVal, q.BoostVal));
  *this = std::move(q);
  return vesko::Ok();
}

vesko::Status DateRangeStringQuery::Validate() const {
  // Looks only at whether text is present. Whether it parses depends on the mapping's parsers,
  // which are known only in Searcher.
  if (Start.empty() && End.empty()) return vesko::Fail("date range query must specify at least one of start/end");
  return vesko::Ok();
}

vesko::Result<std::unique_ptr<search::Searcher>> DateRangeStringQuery::Searcher(
    const korvi::SearchContext* ctx, korvi::IndexReader& reader, const IndexMapping* mapping,
    const SearcherOptions& options) const {
  const std::string field = FieldOrDefault(FieldVal, mapping);
  const std::string name = DateTimeParser.empty() ? DefaultDateParserName : DateTimeParser;
  std::shared_ptr<const analysis::DateTimeParser> parser;
  // Without a mapping the parser stays null, so that case ends in the same error as an unknown
  // name, even for the default parser.
  if (mapping != nullptr) parser = mapping->DateTimeParserNamed(name);
  if (parser == nullptr) return vesko::Fail(fmt::format("no dateTimeParser named '{}' registered", name));
  vesko::TimePoint start = vesko::kZeroTime;
  vesko::TimePoint end = vesko::kZeroTime;
  for (auto [text, out] : {std::pair{&Start, &start}, std::pair{&End, &end}}) {
    if (text->empty()) continue;
    auto parsed = parser->ParseDateTime(*text);
    if (!parsed) return vesko::Fail(fmt::format("{}, date time parser name: {}", parsed.error().text(), name));
    *out = parsed->time;
  }
  // Tests the parsed times, not the text, because a non-empty text may itself denote the zero
  // time. It also covers two empty texts when Validate was not called.
  if (vesko::IsZeroTime(start) && vesko::IsZeroTime(end)) {
    return vesko::Fail("date range query must specify at least one of start/end");
  }
  if (!vesko::IsZeroTime(start) && !WithinQueryRange(start)) {
    // Quotes the text as the user gave it, where DateRangeQuery has only the parsed time to show.
    return vesko::Fail(fmt::format("invalid/unsupported date range, start: {}", Start));
  }
  if (!vesko::IsZeroTime(end) && !WithinQueryRange(end)) {
    return vesko::Fail(fmt::format("invalid/unsupported date range, end: {}", End));
  }
  return RangeSearcher(ctx, reader, start, end, InclusiveStart, InclusiveEnd, field, BoostVal.Value(), options);
}

std::string DateRangeStringQuery::MarshalJSON() const {
  // Starts as an object because a default JSON value is null: a query with nothing set is written
  // as {} and can be read back by ParseObject.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!Start.empty()) j["start"] = Start;
  if (!End.empty()) j["end"] = End;
  WriteCommon(j, InclusiveStart, InclusiveEnd, FieldVal, BoostVal);
  if (!DateTimeParser.empty()) j["datetime_parser"] = DateTimeParser;
  return Dump(j);
}

vesko::Status DateRangeStringQuery::UnmarshalJSON(std::string_view text) {
  VESKO_ASSIGN_OR_RETURN(nlohmann::json j, ParseObject(text, "date range query"));
  DateRangeStringQuery q;
  // The texts are stored unparsed, so a malformed date or an unknown parser name is accepted here
  // and reported when a searcher is built.
  for (auto [key, out] : {std::pair{"start", &q.Start}, std::pair{"end", &q.End},
                          std::pair{"datetime_parser", &q.DateTimeParser}}) {
    if (!j.contains(key) || j[key].is_null()) continue;
    if (!j[key].is_string()) return vesko::Fail(fmt::format("date range query: {} must be a string", key));
    *out = j[key].get<std::string>();
  }
  VESKO_RETURN_IF_ERROR(ReadCommon(j, "date range query", q.InclusiveStart, q.InclusiveEnd, q.FieldVal, q.BoostVal));
  *this = std::move(q);
  return vesko::Ok();
}

}  // namespace korvi::search::query
