/*
 * Counts the terms of one field over the matched documents and sums them up as buckets, by term,
 * numeric range or date range. For each document StartDoc clears saw_value_, UpdateVisitor runs
 * once per term and may set it, and EndDoc counts the document as missing if it stayed unset.
 * Total counts terms or range matches, while Missing counts documents. Result sorts by falling
 * count, keeps the requested number of buckets and puts the rest of the total into Other; it only
 * reads the counters, so calling it does not disturb the counting.
 */
#include "korvi/search/facet/builders/builders.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <utility>

#include "korvi/numeric/prefix_coded.h"

namespace korvi::search::facet {
namespace {

// A flat figure for a string's pointer and length; the Size methods give estimates, not exact
// memory use.
constexpr std::size_t kStringHeader = 2 * sizeof(void*);

std::size_t ClampSize(int size) { return size < 0 ? 0 : static_cast<std::size_t>(size); }

// The integer of a full-precision numeric term; none for terms of other
// shifts (kept for range search) and for bytes that do not decode.
std::optional<std::int64_t> FullPrecisionValue(std::string_view term) {
  // The shift is checked first, so a value indexed at several precisions is taken once, from its
  // term of shift 0.
  auto shift = numeric::PrefixCodedShift(term);
  if (!shift || *shift != 0) return std::nullopt;
  auto v = numeric::PrefixCodedInt64(term);
  if (!v) return std::nullopt;
  return *v;
}

// Sorts by bucket order, keeps the first `size` and returns their count sum.
template <typename Facets>
std::int64_t SortAndTrim(Facets& facets, std::size_t size) {
  auto& r = facets.ranges;
  std::sort(r.begin(), r.end(), [](const auto& a, const auto& b) {
    // Equal counts fall back to the name, which keeps the order, and so the choice of buckets that
    // survive the trim, the same on every run.
    if (a.Count != b.Count) return a.Count > b.Count;
    return a.Name < b.Name;
  });
  // With counts 5, 3 and 2 and a size of 2, the last bucket goes and 8 is returned.
  if (r.size() > size) r.resize(size);
  std::int64_t kept = 0;
  for (const auto& f : r) kept += f.Count;
  return kept;
}

std::string FormatBound(const DateTimeBound& b) { return vesko::FormatRFC3339Nano(b.time, b.offset_seconds); }

}  // namespace

// ---- terms

TermsFacetBuilder::TermsFacetBuilder(std::string field, int size) : size_(ClampSize(size)), field_(std::move(field)) {}

void TermsFacetBuilder::UpdateVisitor(std::string_view term) {
  // Counted before the filters, so terms they turn away still reach Total and, having no bucket,
  // end up in Other.
  ++total_;
  if (!prefix_bytes_.empty() && !term.starts_with(prefix_bytes_)) return;
  if (regex_ != nullptr && !re2::RE2::PartialMatch(term, *regex_)) return;
  // Set only after both filters, so a document whose terms are all filtered out counts as missing.
  saw_value_ = true;
  // The map's transparent hash looks up the view directly; a string is built only for a term not
  // seen before.
  if (auto it = terms_count_.find(term); it != terms_count_.end()) {
    ++it->second;
  } else {
    terms_count_.emplace(std::string(term), 1);
  }
}

void TermsFacetBuilder::EndDoc() {
  if (!saw_value_) ++missing_;
}

FacetResult TermsFacetBuilder::Result() {
  FacetResult rv;
  rv.Field = field_;
  rv.Total = total_;
  rv.Missing = missing_;
  // Sorted here once rather than through the facet list's lookups, which
  // would only add hashing: the map already holds each term once.
  std::vector<TermFacet> buckets;
  buckets.reserve(terms_count_.size());
  for (const auto& [term, count] : terms_count_) buckets.push_back(TermFacet{term, count});
  std::sort(buckets.begin(), buckets.end(), [](const TermFacet& a, const TermFacet& b) {
    if (a.Count != b.Count) return a.Count > b.Count;
    return a.Term < b.Term;
  });
  TermFacets terms;
  for (const auto& b : buckets) terms.Add(b);
  terms.TrimToTopN(std::min(size_, terms.Len()));
  std::int64_t kept = 0;
  for (const auto& t : terms.Terms()) kept += t.Count;
  // With 10 terms visited and 7 of them in the kept buckets, Other is 3.
  rv.Other = total_ - kept;
  rv.Terms = std::move(terms);
  return rv;
}

std::size_t TermsFacetBuilder::Size() const {
  std::size_t n = sizeof(*this) + sizeof(void*) + field_.size() + prefix_bytes_.size() + sizeof(void*);
  for (const auto& [term, count] : terms_count_) n += kStringHeader + term.size() + sizeof(count);
  if (regex_ != nullptr) n += sizeof(re2::RE2);
  return n;
}

// ---- numeric ranges

NumericFacetBuilder::NumericFacetBuilder(std::string field, int size)
    : size_(ClampSize(size)), field_(std::move(field)) {}

void NumericFacetBuilder::AddRange(std::string name, std::optional<double> min, std::optional<double> max) {
  // Names are unique within ranges_. Replacing a range changes its bounds but keeps its place and
  // its count so far.
  for (auto& r : ranges_) {
    if (r.name == name) {
      r.min = min;
      r.max = max;
      return;
    }
  }
  ranges_.push_back(NumericRange{std::move(name), min, max, 0});
}

void NumericFacetBuilder::UpdateVisitor(std::string_view term) {
  // Any term of the field means the document has a value, even one that is
  // not counted below.
  saw_value_ = true;
  const auto i = FullPrecisionValue(term);
  if (!i) return;
  const double v = numeric::Int64ToFloat64(*i);
  // Ranges may overlap: with [0, 10) and [5, 20) a value of 7 raises both counts and adds 2 to the
  // total. A value outside all ranges adds nothing, so it does not show up in Other either.
  for (auto& r : ranges_) {
    if ((!r.min || v >= *r.min) && (!r.max || v < *r.max)) {
      ++r.count;
      ++total_;
    }
  }
}

void NumericFacetBuilder::EndDoc() {
  if (!saw_value_) ++missing_;
}

FacetResult NumericFacetBuilder::Result() {
  FacetResult rv;
  rv.Field = field_;
  rv.Total = total_;
  rv.Missing = missing_;
  NumericRangeFacets facets;
  facets.ranges.reserve(ranges_.size());
  for (const auto& r : ranges_) {
    if (r.count > 0) facets.ranges.push_back(NumericRangeFacet{r.name, r.min, r.max, r.count});
  }
  // SortAndTrim reorders and shortens facets in place, so it has to run before they are moved into
  // the result.
  rv.Other = total_ - SortAndTrim(facets, size_);
  rv.NumericRanges = std::move(facets);
  return rv;
}

std::size_t NumericFacetBuilder::Size() const {
  std::size_t n = sizeof(*this) + sizeof(void*) + field_.size();
  for (const auto& r : ranges_) {
    n += kStringHeader + r.name.size() + sizeof(void*) + sizeof(NumericRange);
    // A range that has matched is charged a second time, for its bucket in the result.
    if (r.count > 0) n += kStringHeader + r.name.size() + sizeof(std::int64_t);
  }
  return n;
}

// ---- date ranges

DateTimeFacetBuilder::DateTimeFacetBuilder(std::string field, int size)
    : size_(ClampSize(size)), field_(std::move(field)) {}

void DateTimeFacetBuilder::AddRange(std::string name, DateTimeBound start, DateTimeBound end) {
  for (auto& r : ranges_) {
    if (r.name == name) {
      r.start = start;
      r.end = end;
      return;
    }
  }
  ranges_.push_back(DateTimeRange{std::move(name), start, end, 0});
}

void DateTimeFacetBuilder::UpdateVisitor(std::string_view term) {
  saw_value_ = true;
  const auto i = FullPrecisionValue(term);
  if (!i) return;
  // The term's integer is taken as nanoseconds since the epoch, so instants are compared whatever
  // zone offset a bound is written in.
  const vesko::TimePoint t{std::chrono::nanoseconds(*i)};
  for (auto& r : ranges_) {
    if ((r.start.IsZero() || t >= r.start.time) && (r.end.IsZero() || t < r.end.time)) {
      ++r.count;
      ++total_;
    }
  }
}

void DateTimeFacetBuilder::EndDoc() {
  if (!saw_value_) ++missing_;
}

FacetResult DateTimeFacetBuilder::Result() {
  FacetResult rv;
  rv.Field = field_;
  rv.Total = total_;
  rv.Missing = missing_;
  DateRangeFacets facets;
  facets.ranges.reserve(ranges_.size());
  for (const auto& r : ranges_) {
    // Ranges without a match give no bucket; as they add 0, Total and Other are unaffected.
    if (r.count == 0) continue;
    DateRangeFacet f;
    f.Name = r.name;
    // An open side stays unset in the bucket instead of being printed as the zero time.
    if (!r.start.IsZero()) f.Start = FormatBound(r.start);
    if (!r.end.IsZero()) f.End = FormatBound(r.end);
    f.Count = r.count;
    facets.ranges.push_back(std::move(f));
  }
  rv.Other = total_ - SortAndTrim(facets, size_);
  rv.DateRanges = std::move(facets);
  return rv;
}

std::size_t DateTimeFacetBuilder::Size() const {
  std::size_t n = sizeof(*this) + sizeof(void*) + field_.size();
  for (const auto& r : ranges_) {
    n += kStringHeader + r.name.size() + sizeof(void*) + sizeof(DateTimeRange);
    if (r.count > 0) n += kStringHeader + r.name.size() + sizeof(std::int64_t);
  }
  return n;
}

std::shared_ptr<TermsFacetBuilder> NewTermsFacetBuilder(std::string field, int size) {
  return std::make_shared<TermsFacetBuilder>(std::move(field), size);
}
std::shared_ptr<NumericFacetBuilder> NewNumericFacetBuilder(std::string field, int size) {
  return std::make_shared<NumericFacetBuilder>(std::move(field), size);
}
std::shared_ptr<DateTimeFacetBuilder> NewDateTimeFacetBuilder(std::string field, int size) {
  return std::make_shared<DateTimeFacetBuilder>(std::move(field), size);
}

}  // namespace korvi::search::facet
