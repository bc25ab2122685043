/*
 * Adds up facet results from several indexes, orders their buckets, cuts them to a size and
 * converts them to and from JSON. Term buckets live in two lists, in view and aside, and a term is
 * in at most one of them; a hash index per list must follow each move. Merge first sums the totals
 * and then takes out of Other what came into view, so the counts in view plus Other still make up
 * Total. Ranges have a single list and a cut drops them, so merges belong before Fixup. JSON
 * carries only the buckets in view.
 */
#include "korvi/search/facet/facet_result.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/size.h"

namespace korvi::search {

namespace {

using nlohmann::json;

// Bucket order: higher count first, then name ascending (byte order).
template <class Bucket, class NameOf>
bool BucketLess(const Bucket& a, const Bucket& b, NameOf name) {
  // With x at 2, b at 5 and a at 5 the order is a, b, x. Buckets equal in both count and name are
  // not less either way, as the sorts require.
  if (a.Count != b.Count) return a.Count > b.Count;
  return name(a) < name(b);
}

// The lambda spells out its return type so that the term comes back by reference; otherwise a tie
// on the count would copy both strings.
bool TermLess(const TermFacet& a, const TermFacet& b) {
  return BucketLess(a, b, [](const TermFacet& t) -> const std::string& { return t.Term; });
}
template <class Range>
bool RangeLess(const Range& a, const Range& b) {
  return BucketLess(a, b, [](const Range& r) -> const std::string& { return r.Name; });
}

// An absent bound equals only another absent one, so an open side is not the same as a bound of 0
// or infinity.
bool SameBound(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a.has_value() || *a == *b;  // NaN != NaN
}

// Sorts the ranges and moves the counts beyond `size` into `other`.
template <class Ranges>
void FixupRanges(Ranges& ranges, std::size_t size, std::int64_t& other) {
  auto& list = ranges.ranges;
  using Bucket = typename std::decay_t<decltype(list)>::value_type;
  // Two ranges can share count and name while their bounds differ; a stable sort keeps those in
  // list order, so the outcome is repeatable.
  std::stable_sort(list.begin(), list.end(), RangeLess<Bucket>);
  if (list.size() > size) {
    // The counts must be read before resize destroys the buckets. With counts 6, 3, 1 and size 1,
    // `other` grows by 4. Nothing is kept aside here: if a later merge brings a dropped range, it
    // starts again from the incoming count.
    for (std::size_t i = size; i < list.size(); ++i) other += list[i].Count;
    list.resize(size);
  }
}

vesko::Error DecodeError(std::string_view what, std::string_view detail) {
  return vesko::Error(fmt::format("decode {}: {}", what, detail));
}

// An absent or null key reads as 0. A number with a fraction part, even 3.0, is an error and is
// not rounded.
vesko::Result<std::int64_t> ReadInt(const json& object, const char* key, std::string_view what) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) {
    return vesko::Fail(DecodeError(what, fmt::format("\"{}\" must be an integer", key)));
  }
  return it->get<std::int64_t>();
}

// An absent or null key gives an empty string, in line with ReadInt.
vesko::Result<std::string> ReadString(const json& object, const char* key, std::string_view what) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return vesko::Fail(DecodeError(what, fmt::format("\"{}\" must be a string", key)));
  return it->get<std::string>();
}

}  // namespace

// ---- TermFacets ----

void TermFacets::Reindex() {
  // Clearing first removes terms that changed lists; a leftover entry would send Add to the wrong
  // bucket.
  lookup_.clear();
  for (std::size_t i = 0; i < terms_.size(); ++i) lookup_[terms_[i].Term] = i;
  cut_lookup_.clear();
  for (std::size_t i = 0; i < cut_.size(); ++i) cut_lookup_[cut_[i].Term] = i;
}

// Searches the view, then the buckets aside, and appends only when both miss, so a term never gets
// a second bucket. With c aside at 3 and an incoming c of 10, c enters the view at 13 and 3 is
// returned: only that part was in this result's Other.
std::int64_t TermFacets::Add(const TermFacet& bucket) {
  if (auto it = lookup_.find(bucket.Term); it != lookup_.end()) {
    terms_[it->second].Count += bucket.Count;
    return 0;
  }
  if (auto it = cut_lookup_.find(bucket.Term); it != cut_lookup_.end()) {
    // The term was cut here and is in view elsewhere: it comes back into
    // view with both counts.
    const std::size_t idx = it->second;
    // Count and term are taken out before the erase, which moves the next bucket into this place.
    const std::int64_t moved = cut_[idx].Count;
    TermFacet merged{std::move(cut_[idx].Term), moved + bucket.Count};
    cut_.erase(cut_.begin() + static_cast<std::ptrdiff_t>(idx));
    cut_lookup_.erase(it);
    // The erase shifted the buckets behind idx down by one, and their indexes must follow: with
    // idx 1, positions 2 and 3 become 1 and 2.
    for (auto& [term, i] : cut_lookup_) {
      if (i > idx) --i;
    }
    // The size is read before push_back, while it is still the new bucket's position, and the key
    // is copied before merged is moved from.
    lookup_[merged.Term] = terms_.size();
    terms_.push_back(std::move(merged));
    return moved;
  }
  lookup_[bucket.Term] = terms_.size();
  terms_.push_back(bucket);
  return 0;
}

// Counterpart of Add for a count that sits in the other result's Other. Merge has already added
// that Other, so 0 is right when the count stays aside, and the count itself when it joins a
// bucket in view.
std::int64_t TermFacets::AddCut(const TermFacet& bucket) {
  if (auto it = lookup_.find(bucket.Term); it != lookup_.end()) {
    terms_[it->second].Count += bucket.Count;
    return bucket.Count;
  }
  if (auto it = cut_lookup_.find(bucket.Term); it != cut_lookup_.end()) {
    cut_[it->second].Count += bucket.Count;
    return 0;
  }
  cut_lookup_[bucket.Term] = cut_.size();
  cut_.push_back(bucket);
  return 0;
}

// Cuts by position, not by count, so the buckets must be sorted beforehand if the top ones are to
// stay.
void TermFacets::TrimToTopN(std::size_t n) {
  // Without this, a larger n would make the resize below add empty buckets.
  if (n >= terms_.size()) return;
  for (std::size_t i = n; i < terms_.size(); ++i) {
    // Both index updates read the term and so come before the bucket is moved from; cut_.size() is
    // its new position until push_back runs.
    lookup_.erase(terms_[i].Term);
    cut_lookup_[terms_[i].Term] = cut_.size();
    cut_.push_back(std::move(terms_[i]));
  }
  terms_.resize(n);
}

void TermFacets::Sort() {
  std::sort(terms_.begin(), terms_.end(), TermLess);
  // Each term is already a key, so overwriting the positions is enough.
  for (std::size_t i = 0; i < terms_.size(); ++i) lookup_[terms_[i].Term] = i;
}

// Negative when counts leave the view, positive when they return. With a at 5 in view, b at 4 and
// c at 3 aside and size 2, the sum goes from 5 to 9 and 4 is returned.
std::int64_t TermFacets::Reselect(std::size_t size) {
  std::int64_t before = 0;
  for (const auto& t : terms_) before += t.Count;
  if (!cut_.empty()) {
    terms_.reserve(terms_.size() + cut_.size());
    for (auto& t : cut_) terms_.push_back(std::move(t));
    cut_.clear();
  }
  // No term occurs twice over the two lists, so no two buckets tie and an unstable sort still has
  // one outcome.
  std::sort(terms_.begin(), terms_.end(), TermLess);
  if (terms_.size() > size) {
    cut_.assign(std::make_move_iterator(terms_.begin() + static_cast<std::ptrdiff_t>(size)),
                std::make_move_iterator(terms_.end()));
    terms_.resize(size);
  }
  // Sorting and moving between the lists made both indexes stale.
  Reindex();
  std::int64_t after = 0;
  for (const auto& t : terms_) after += t.Count;
  return after - before;
}

bool TermFacets::Less(std::size_t i, std::size_t j) const { return TermLess(terms_[i], terms_[j]); }

// The index entries move along with the buckets, or a later Add would raise the wrong count.
void TermFacets::Swap(std::size_t i, std::size_t j) {
  if (i == j) return;
  std::swap(terms_[i], terms_[j]);
  lookup_[terms_[i].Term] = i;
  lookup_[terms_[j].Term] = j;
}

json TermFacets::ToJSON() const {
  json out = json::array();
  // A braced list of pairs that each start with a string becomes a JSON object, not an array.
  for (const auto& t : terms_) out.push_back(json{{"term", t.Term}, {"count", t.Count}});
  return out;
}

vesko::Result<TermFacets> TermFacets::FromJSON(const json& in) {
  TermFacets facets;
  if (in.is_null()) return facets;
  if (!in.is_array()) return vesko::Fail(DecodeError("term facets", "must be an array"));
  for (const auto& item : in) {
    if (!item.is_object()) return vesko::Fail(DecodeError("term facets", "each bucket must be an object"));
    TermFacet bucket;
    VESKO_ASSIGN_OR_RETURN(bucket.Term, ReadString(item, "term", "term facets"));
    VESKO_ASSIGN_OR_RETURN(bucket.Count, ReadInt(item, "count", "term facets"));
    // The returned count can be ignored: nothing is aside in a list that is just being read.
    facets.Add(bucket);
  }
  return facets;
}

// ---- ranges ----

bool NumericRangeFacet::Same(const NumericRangeFacet& other) const {
  return SameBound(Min, other.Min) && SameBound(Max, other.Max);
}

// Matches by bounds alone, so the name already in the list stays when the names differ. A bucket
// with a NaN bound matches nothing and is appended on each call.
NumericRangeFacets& NumericRangeFacets::Add(const NumericRangeFacet& bucket) {
  for (auto& r : ranges) {
    if (r.Same(bucket)) {
      r.Count += bucket.Count;
      return *this;
    }
  }
  ranges.push_back(bucket);
  return *this;
}
bool NumericRangeFacets::Less(std::size_t i, std::size_t j) const { return RangeLess(ranges[i], ranges[j]); }
void NumericRangeFacets::Swap(std::size_t i, std::size_t j) { std::swap(ranges[i], ranges[j]); }

// Compares the texts, not the instants: 2020-01-01T00:00:00Z and 2020-01-01T01:00:00+01:00 count
// as different bounds.
bool DateRangeFacet::Same(const DateRangeFacet& other) const { return Start == other.Start && End == other.End; }

DateRangeFacets& DateRangeFacets::Add(const DateRangeFacet& bucket) {
  for (auto& r : ranges) {
    if (r.Same(bucket)) {
      r.Count += bucket.Count;
      return *this;
    }
  }
  ranges.push_back(bucket);
  return *this;
}
bool DateRangeFacets::Less(std::size_t i, std::size_t j) const { return RangeLess(ranges[i], ranges[j]); }
void DateRangeFacets::Swap(std::size_t i, std::size_t j) { std::swap(ranges[i], ranges[j]); }

// ---- FacetResult ----

void FacetResult::Merge(const FacetResult& other) {
  Total += other.Total;
  Missing += other.Missing;
  Other += other.Other;

  if (other.Terms) {
    if (!Terms) {
      // The copy includes the buckets aside, whose counts came in with other.Other, so Other needs
      // no correction.
      Terms = other.Terms;
      return;
    }
    // With a at 5, b at 4 and Other 3 for c aside, an incoming c of 10 makes Add return 3 and
    // Other falls to 0. Merged the other way round, AddCut returns the same 3.
    for (const auto& t : other.Terms->Terms()) Other -= Terms->Add(t);
    for (const auto& t : other.Terms->Cut()) Other -= Terms->AddCut(t);
  }
  if (other.NumericRanges) {
    if (!NumericRanges) {
      NumericRanges = other.NumericRanges;
      return;
    }
    for (const auto& r : other.NumericRanges->ranges) NumericRanges->Add(r);
  }
  if (other.DateRanges) {
    if (!DateRanges) {
      DateRanges = other.DateRanges;
      return;
    }
    for (const auto& r : other.DateRanges->ranges) DateRanges->Add(r);
  }
}

void FacetResult::Fixup(std::size_t size) {
  // Other changes by the opposite of what the view changes, and Total stays as it is. A second
  // call with a larger size can bring terms back, but not ranges.
  if (Terms) {
    Other -= Terms->Reselect(size);
  } else if (NumericRanges) {
    FixupRanges(*NumericRanges, size, Other);
  } else if (DateRanges) {
    FixupRanges(*DateRanges, size, Other);
  }
}

std::size_t FacetResult::Size() const {
  // An estimate from fixed sizes: of the texts only Field is added by length. Buckets aside are
  // counted too, as they still take memory.
  std::size_t n = sizeof(FacetResult) + vesko::size::SizeOfPtr + Field.size();
  if (Terms) n += (Terms->Len() + Terms->Cut().size()) * (vesko::size::SizeOfPtr + sizeof(TermFacet));
  if (NumericRanges) n += NumericRanges->Len() * (vesko::size::SizeOfPtr + sizeof(NumericRangeFacet));
  if (DateRanges) n += DateRanges->Len() * (vesko::size::SizeOfPtr + sizeof(DateRangeFacet));
  return n;
}

json FacetResult::ToJSON() const {
  json out = json::object();
  out["field"] = Field;
  out["total"] = Total;
  out["missing"] = Missing;
  out["other"] = Other;
  if (Terms) out["terms"] = Terms->ToJSON();
  // An empty range list is left out, while an empty term list is written as an empty array;
  // reading the JSON back therefore loses an empty range list.
  if (NumericRanges && NumericRanges->Len() > 0) {
    json list = json::array();
    for (const auto& r : NumericRanges->ranges) {
      json item = json::object();
      item["name"] = r.Name;
      if (r.Min) item["min"] = *r.Min;
      if (r.Max) item["max"] = *r.Max;
      item["count"] = r.Count;
      list.push_back(std::move(item));
    }
    out["numeric_ranges"] = std::move(list);
  }
  if (DateRanges && DateRanges->Len() > 0) {
    json list = json::array();
    for (const auto& r : DateRanges->ranges) {
      json item = json::object();
      item["name"] = r.Name;
      if (r.Start) item["start"] = *r.Start;
      if (r.End) item["end"] = *r.End;
      item["count"] = r.Count;
      list.push_back(std::move(item));
    }
    out["date_ranges"] = std::move(list);
  }
  return out;
}

vesko::Result<FacetResult> FacetResult::FromJSON(const json& in) {
  constexpr std::string_view kWhat = "facet result";
  if (!in.is_object()) return vesko::Fail(DecodeError(kWhat, "must be an object"));
  FacetResult r;
  VESKO_ASSIGN_OR_RETURN(r.Field, ReadString(in, "field", kWhat));
  VESKO_ASSIGN_OR_RETURN(r.Total, ReadInt(in, "total", kWhat));
  VESKO_ASSIGN_OR_RETURN(r.Missing, ReadInt(in, "missing", kWhat));
  VESKO_ASSIGN_OR_RETURN(r.Other, ReadInt(in, "other", kWhat));
  if (auto it = in.find("terms"); it != in.end() && !it->is_null()) {
    VESKO_ASSIGN_OR_RETURN(r.Terms, TermFacets::FromJSON(*it));
  }
  // Keeps an absent bound apart from 0, since a missing "min" means an open side. Integers are
  // accepted too: 10 reads as 10.0.
  auto read_optional_number = [&](const json& item, const char* key) -> vesko::Result<std::optional<double>> {
    auto it = item.find(key);
    if (it == item.end() || it->is_null()) return std::optional<double>();
    if (!it->is_number()) return vesko::Fail(DecodeError(kWhat, fmt::format("\"{}\" must be a number", key)));
    return std::optional<double>(it->get<double>());
  };
  auto read_optional_string = [&](const json& item, const char* key) -> vesko::Result<std::optional<std::string>> {
    auto it = item.find(key);
    if (it == item.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return vesko::Fail(DecodeError(kWhat, fmt::format("\"{}\" must be a string", key)));
    return std::optional<std::string>(it->get<std::string>());
  };
  if (auto it = in.find("numeric_ranges"); it != in.end() && !it->is_null()) {
    if (!it->is_array()) return vesko::Fail(DecodeError(kWhat, "\"numeric_ranges\" must be an array"));
    NumericRangeFacets ranges;
    for (const auto& item : *it) {
      if (!item.is_object()) return vesko::Fail(DecodeError(kWhat, "each numeric range must be an object"));
      NumericRangeFacet f;
      VESKO_ASSIGN_OR_RETURN(f.Name, ReadString(item, "name", kWhat));
      VESKO_ASSIGN_OR_RETURN(f.Min, read_optional_number(item, "min"));
      VESKO_ASSIGN_OR_RETURN(f.Max, read_optional_number(item, "max"));
      VESKO_ASSIGN_OR_RETURN(f.Count, ReadInt(item, "count", kWhat));
      // Appended without Add, so ranges with equal bounds stay separate entries, whereas equal
      // terms are merged on reading.
      ranges.ranges.push_back(std::move(f));
    }
    r.NumericRanges = std::move(ranges);
  }
  if (auto it = in.find("date_ranges"); it != in.end() && !it->is_null()) {
    if (!it->is_array()) return vesko::Fail(DecodeError(kWhat, "\"date_ranges\" must be an array"));
    DateRangeFacets ranges;
    for (const auto& item : *it) {
      if (!item.is_object()) return vesko::Fail(DecodeError(kWhat, "each date range must be an object"));
      DateRangeFacet f;
      VESKO_ASSIGN_OR_RETURN(f.Name, ReadString(item, "name", kWhat));
      VESKO_ASSIGN_OR_RETURN(f.Start, read_optional_string(item, "start"));
      VESKO_ASSIGN_OR_RETURN(f.End, read_optional_string(item, "end"));
      VESKO_ASSIGN_OR_RETURN(f.Count, ReadInt(item, "count", kWhat));
      ranges.ranges.push_back(std::move(f));
    }
    r.DateRanges = std::move(ranges);
  }
  return r;
}

// ---- FacetResults ----

void FacetResults::Merge(const FacetResults& other) {
  for (const auto& [name, result] : other.results) {
    auto it = results.find(name);
    if (it != results.end()) {
      it->second.Merge(result);
    } else {
      results.emplace(name, result);
    }
  }
}

void FacetResults::Fixup(std::string_view name, std::size_t size) {
  // The map's std::less<> lets find take the string_view without building a std::string.
  auto it = results.find(name);
  if (it != results.end()) it->second.Fixup(size);
}

json FacetResults::ToJSON() const {
  json out = json::object();
  for (const auto& [name, result] : results) out[name] = result.ToJSON();
  return out;
}

vesko::Result<FacetResults> FacetResults::FromJSON(const json& in) {
  FacetResults out;
  // Null stands for no facets here, but a null under a facet name is an error, because
  // FacetResult::FromJSON requires an object.
  if (in.is_null()) return out;
  if (!in.is_object()) return vesko::Fail(DecodeError("facet results", "must be an object"));
  for (const auto& [name, item] : in.items()) {
    VESKO_ASSIGN_OR_RETURN(auto result, FacetResult::FromJSON(item));
    out.results.emplace(name, std::move(result));
  }
  return out;
}

}  // namespace korvi::search
