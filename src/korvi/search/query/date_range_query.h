// Date-range queries: documents whose date field lies between two instants.
// DateRangeQuery takes the bounds as time values; DateRangeStringQuery takes
// them as text read by a named date-time parser (the form the query decoder
// produces for "start"/"end"). Both search the numeric range of the
// instants' nanosecond counts.
#ifndef KORVI_SEARCH_QUERY_DATE_RANGE_QUERY_H_
#define KORVI_SEARCH_QUERY_DATE_RANGE_QUERY_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/rfc3339.h"
#include "korvi/search/query/query.h"

namespace korvi::search::query {

// The parser used for query times given as text and for date-range string
// queries that name none.
inline std::string DefaultDateParserName = "dateTimeOptional";

// The instants a date-range query accepts: the span of nanosecond counts
// with a margin, bounds included.
vesko::TimePoint MinQueryTime();  // 1677-12-01T00:00:00Z
vesko::TimePoint MaxQueryTime();  // 2262-04-11T11:59:59Z

// A time value of a query; the zero time (vesko::kZeroTime) means "no
// bound". Written in JSON as an RFC 3339 string; read with the default
// date-time parser.
struct KorviQueryTime {
  vesko::TimePoint time = vesko::kZeroTime;
  int offset_seconds = 0;  // the zone the time was given in

  bool IsZero() const { return vesko::IsZeroTime(time); }
  // "2024-01-02 03:04:05.5 +0100 +0100": date, time with a fraction when
  // not zero, the zone offset and its name ("UTC" for offset 0).
  std::string String() const;
};

// Parses `text` with the default date-time parser from the package's own
// registry cache; its errors are returned as they came.
vesko::Result<vesko::TimePoint> QueryTimeFromString(std::string_view text);

class DateRangeQuery final : public Query, public BoostableQuery, public FieldableQuery, public ValidatableQuery {
 public:
  KorviQueryTime Start;
  KorviQueryTime End;
  std::optional<bool> InclusiveStart;
  std::optional<bool> InclusiveEnd;
  std::string FieldVal;
  query::Boost BoostVal;

  double Boost() const override { return BoostVal.Value(); }
  void SetBoost(double boost) override { BoostVal = query::Boost(boost); }
  std::string Field() const override { return FieldVal; }
  void SetField(std::string field) override { FieldVal = std::move(field); }
  vesko::Status Validate() const override;
  vesko::Result<std::unique_ptr<search::Searcher>> Searcher(const korvi::SearchContext* ctx,
                                                            korvi::IndexReader& reader, const IndexMapping* mapping,
                                                            const SearcherOptions& options) const override;

  // {"start":..,"end":..,"inclusive_start":..,"inclusive_end":..,"field":..,"boost":..}.
  std::string MarshalJSON() const;
  vesko::Status UnmarshalJSON(std::string_view json);
};

std::shared_ptr<DateRangeQuery> NewDateRangeInclusiveQuery(vesko::TimePoint start, vesko::TimePoint end,
                                                           std::optional<bool> inclusive_start,
                                                           std::optional<bool> inclusive_end);

class DateRangeStringQuery final : public Query,
                                   public BoostableQuery,
                                   public FieldableQuery,
                                   public ValidatableQuery {
 public:
  std::string Start;  // empty: no bound
  std::string End;
  std::optional<bool> InclusiveStart;
  std::optional<bool> InclusiveEnd;
  std::string FieldVal;
  query::Boost BoostVal;
  std::string DateTimeParser;  // empty: DefaultDateParserName

  double Boost() const override { return BoostVal.Value(); }
  void SetBoost(double boost) override { BoostVal = query::Boost(boost); }
  std::string Field() const override { return FieldVal; }
  void SetField(std::string field) override { FieldVal = std::move(field); }
  void SetDateTimeParser(std::string name) { DateTimeParser = std::move(name); }
  const std::string& DateTimeParserName() const { return DateTimeParser; }
  // Only that a bound is given; the texts are parsed by Searcher.
  vesko::Status Validate() const override;
  vesko::Result<std::unique_ptr<search::Searcher>> Searcher(const korvi::SearchContext* ctx,
                                                            korvi::IndexReader& reader, const IndexMapping* mapping,
                                                            const SearcherOptions& options) const override;

  std::string MarshalJSON() const;
  vesko::Status UnmarshalJSON(std::string_view json);
};

}  // namespace korvi::search::query

#endif  // KORVI_SEARCH_QUERY_DATE_RANGE_QUERY_H_
