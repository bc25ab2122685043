// The facet builders: counts of a field's terms (TermsFacetBuilder), of
// numeric values in named ranges (NumericFacetBuilder) and of dates in named
// ranges (DateTimeFacetBuilder). The search hands each builder the
// doc-value terms of every matched document; Result summarises them.
//
// A builder serves one search from one thread; its counts are never reset.
#ifndef KORVI_SEARCH_FACET_BUILDERS_BUILDERS_H_
#define KORVI_SEARCH_FACET_BUILDERS_BUILDERS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/rfc3339.h"
#include "korvi/search/facet/facet_result.h"
#include "korvi/search/facet/facets_builder.h"

namespace re2 {
class RE2;
}

namespace korvi::search::facet {

namespace internal {
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using CountMap = std::unordered_map<std::string, std::int64_t, StringHash, std::equal_to<>>;
}  // namespace internal

class TermsFacetBuilder final : public FacetBuilder {
 public:
  // A negative size keeps no bucket.
  TermsFacetBuilder(std::string field, int size);

  // Only terms that begin with `prefix` are counted; empty removes the filter.
  void SetPrefixFilter(std::string_view prefix) { prefix_bytes_.assign(prefix); }
  // Only terms in which the expression finds a match (anywhere) are counted;
  // null removes the filter.
  void SetRegexFilter(std::shared_ptr<const re2::RE2> regex) { regex_ = std::move(regex); }

  void EndDoc() override;
  std::string_view Field() const override { return field_; }
  FacetResult Result() override;
  std::size_t Size() const override;
  void StartDoc() override { saw_value_ = false; }
  void UpdateVisitor(std::string_view term) override;

 private:
  std::size_t size_;
  std::string field_;
  std::string prefix_bytes_;
  std::shared_ptr<const re2::RE2> regex_;
  internal::CountMap terms_count_;
  std::int64_t total_ = 0;
  std::int64_t missing_ = 0;
  bool saw_value_ = false;
};

// Values are read from the field's full-precision prefix-coded terms; a
// value v is in a range when min <= v < max (absent bounds are open).
class NumericFacetBuilder final : public FacetBuilder {
 public:
  NumericFacetBuilder(std::string field, int size);

  // A second range of the same name replaces the first.
  void AddRange(std::string name, std::optional<double> min, std::optional<double> max);

  void EndDoc() override;
  std::string_view Field() const override { return field_; }
  FacetResult Result() override;
  std::size_t Size() const override;
  void StartDoc() override { saw_value_ = false; }
  void UpdateVisitor(std::string_view term) override;

 private:
  struct NumericRange {
    std::string name;
    std::optional<double> min;
    std::optional<double> max;
    std::int64_t count = 0;
  };

  std::size_t size_;
  std::string field_;
  std::vector<NumericRange> ranges_;
  std::int64_t total_ = 0;
  std::int64_t missing_ = 0;
  bool saw_value_ = false;
};

// A bound of a date range: an instant and the zone offset it is written
// in. The zero time (vesko::kZeroTime) means no bound.
struct DateTimeBound {
  vesko::TimePoint time = vesko::kZeroTime;
  int offset_seconds = 0;

  bool IsZero() const { return vesko::IsZeroTime(time); }
};

// Values are the field's full-precision terms of nanoseconds since the Unix
// epoch; an instant t is in a range when start <= t < end.
class DateTimeFacetBuilder final : public FacetBuilder {
 public:
  DateTimeFacetBuilder(std::string field, int size);

  void AddRange(std::string name, DateTimeBound start, DateTimeBound end);

  void EndDoc() override;
  std::string_view Field() const override { return field_; }
  FacetResult Result() override;
  std::size_t Size() const override;
  void StartDoc() override { saw_value_ = false; }
  void UpdateVisitor(std::string_view term) override;

 private:
  struct DateTimeRange {
    std::string name;
    DateTimeBound start;
    DateTimeBound end;
    std::int64_t count = 0;
  };

  std::size_t size_;
  std::string field_;
  std::vector<DateTimeRange> ranges_;
  std::int64_t total_ = 0;
  std::int64_t missing_ = 0;
  bool saw_value_ = false;
};

std::shared_ptr<TermsFacetBuilder> NewTermsFacetBuilder(std::string field, int size);
std::shared_ptr<NumericFacetBuilder> NewNumericFacetBuilder(std::string field, int size);
std::shared_ptr<DateTimeFacetBuilder> NewDateTimeFacetBuilder(std::string field, int size);

}  // namespace korvi::search::facet

#endif  // KORVI_SEARCH_FACET_BUILDERS_BUILDERS_H_
