/*
 * Builds sort keys from text or JSON, lets each key turn a hit's terms into a byte string, and
 * orders hits by those strings. UpdateVisitor passes a hit's terms to the keys, which gather them
 * as state of their own; Value or EncodedValue then appends one string per key to the hit and
 * makes the field and distance keys forget what they gathered. So all terms of a hit must arrive
 * before its value is taken, and the value must be taken before the next hit's terms. Compare
 * relies on slot k of a hit's Sort belonging to key k.
 */
#include "korvi/search/sort/sort.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/rfc3339.h"
#include "korvi/geo/extract.h"
#include "korvi/geo/geo.h"
#include "korvi/numeric/prefix_coded.h"

namespace korvi::search {

namespace {

using nlohmann::json;

// Fills the Sort slot of a score key, so that the slots after it stay in line with their keys.
// Compare reads Score itself for keys flagged as scoring.
constexpr std::string_view kScoreValue = "_score";

// The prefix-coded form of the largest signed 64-bit integer at shift 0.
const numeric::PrefixCoded& GreatestDistance() {
  // Built on the first call and shared from then on. It is the value of a hit without a usable
  // point, at shift 0 like the real distances it is compared with.
  static const numeric::PrefixCoded kGreatest =
      numeric::MustNewPrefixCodedInt64(std::numeric_limits<std::int64_t>::max(), 0);
  return kGreatest;
}

// Whether `term` is a well-formed prefix-coded number (its first byte names
// a shift and its length fits that shift), and its shift; done here rather
// than by a call, as it runs for every doc-value term of every hit sorted.
inline bool SortTermShift(std::string_view term, unsigned& shift) {
  if (term.empty()) return false;
  const unsigned first = static_cast<unsigned char>(term[0]);
  // Tested before the subtraction below, which would wrap around for a smaller first byte.
  if (first < numeric::kShiftStartInt64 || first > numeric::kShiftStartInt64 + 63) return false;
  shift = first - numeric::kShiftStartInt64;
  return term.size() == numeric::PrefixCodedLength(shift);
}

bool IsShiftZeroTerm(std::string_view term) {
  unsigned shift = 0;
  // At shift 0 no low bits have been dropped, so the term holds the whole number. The result of
  // SortTermShift must be tested too, because `shift` stays 0 for a malformed term.
  return SortTermShift(term, shift) && shift == 0;
}

}  // namespace

void FormatSortNumber(double value, std::string& out) {
  // NaN and the infinities get their spellings here, as to_chars would write them differently.
  // Other values take fixed notation, so 1.5e3 becomes "1500".
  if (std::isnan(value)) {
    out.assign("NaN");
    return;
  }
  if (std::isinf(value)) {
    out.assign(value > 0 ? "+Inf" : "-Inf");
    return;
  }
  // Fixed notation with the shortest digits that read back as the same
  // float: at most 309 integer digits plus sign, or 17 significant digits
  // after up to 323 zeros.
  char buf[400];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) {
    out.assign(fmt::format("{}", value));
    return;
  }
  out.assign(buf, ptr);
}

// ---- SortScore / SortDocID ----

void SortScore::Value(const DocumentMatch&, std::string& out) { out.assign(kScoreValue); }

// ParseSearchSortString reads this text back as the same key: it strips the minus sign first and
// then recognises the special name.
json SortScore::ToJSON() const { return Desc ? "-_score" : "_score"; }

json SortDocID::ToJSON() const { return Desc ? "-_id" : "_id"; }

// ---- SortField ----

std::unique_ptr<SearchSort> SortField::Copy() const {
  // Passes on the settings but not the terms gathered so far, so a copy made in the middle of a
  // hit does not carry that hit's terms.
  return std::make_unique<SortField>(Field, Desc, Type, Mode, Missing);
}

void SortField::Reverse() {
  // Both settings must flip for the hits without a value to change ends too. Ascending with
  // missing last uses the high term; after the flip, descending with missing first still uses the
  // high term, and the descending order puts it in front.
  Desc = !Desc;
  Missing = Missing == SortFieldMissing::kLast ? SortFieldMissing::kFirst : SortFieldMissing::kLast;
}

void SortField::Choose(std::string& chosen, bool& has, std::string_view term) const {
  // Keeps one term per hit. For the terms "b", "a", "c" the default mode keeps "b", min keeps "a"
  // and max keeps "c", compared byte by byte.
  if (!has) {
    chosen.assign(term);
    has = true;
    return;
  }
  // Strict comparisons: of equal terms the first one stays (the default
  // mode keeps the first term).
  if (Mode == SortFieldMode::kDefault) return;
  if (Mode == SortFieldMode::kMin ? term < std::string_view(chosen) : term > std::string_view(chosen)) {
    chosen.assign(term);
  }
}

void SortField::ForgetVisited() {
  // The flags alone tell whether zero_ and any_ hold something. The strings keep their old text,
  // which Choose overwrites while its flag is false.
  has_any_ = false;
  has_zero_ = false;
  all_numeric_ = true;
}

// Hands over the gathered term and resets the state, even when there was none to hand over, so
// that nothing leaks into the next hit. A second call for the same hit finds nothing. `out` is
// left alone when the result is false.
bool SortField::TakeChosen(std::string& out) {
  const std::string* chosen = nullptr;
  switch (Type) {
    case SortFieldType::kAuto:
      // A field counts as numeric only if no term spoke against it and a full-precision one was
      // seen. Otherwise the choice among all terms is used, so mixed content sorts as text.
      if (all_numeric_ && has_zero_) {
        chosen = &zero_;
      } else if (has_any_) {
        chosen = &any_;
      }
      break;
    case SortFieldType::kNumber:
    case SortFieldType::kDate:
      // No fallback to any_ here: a hit whose terms are not numbers counts as missing under a
      // number or date key.
      if (has_zero_) chosen = &zero_;
      break;
    case SortFieldType::kString:
      if (has_any_) chosen = &any_;
      break;
  }
  if (chosen != nullptr) out.assign(*chosen);
  ForgetVisited();
  return chosen != nullptr;
}

void SortField::MissingValue(std::string& out) const {
  const bool low = (Missing == SortFieldMissing::kLast) == Desc;
  out.assign(low ? kLowTerm : kHighTerm);
}

std::string SortField::ChooserKey() const {
  // Type and Mode are the settings that Choose and TakeChosen read. Desc and Missing have no part
  // in which term is chosen, so they are left out.
  return fmt::format("field:{}:{}", static_cast<int>(Type), static_cast<int>(Mode));
}

void SortField::Value(const DocumentMatch&, std::string& out) {
  // Uses up the gathered term, so a repeated call for the same hit would give the missing value.
  if (!TakeChosen(out)) MissingValue(out);
}

void SortField::DecodeValue(std::string_view value, std::string& out) const {
  if (Type == SortFieldType::kNumber || Type == SortFieldType::kDate) {
    // A value that does not decode is passed on as it stands, as are the values of string and auto
    // keys. A date is a count of nanoseconds, while a number is a float mapped to an integer.
    auto i = numeric::PrefixCodedInt64(value);
    if (i) {
      if (Type == SortFieldType::kNumber) {
        FormatSortNumber(numeric::Int64ToFloat64(*i), out);
      } else {
        out = vesko::FormatRFC3339Nano(vesko::TimePoint(std::chrono::nanoseconds(*i)));
      }
      return;
    }
  }
  out.assign(value);
}

json SortField::ToJSON() const {
  // The short form when it reads back as this key: default settings and a
  // name that is not one of the special ones nor starts with a sign.
  const bool plain_name = !Field.empty() && Field != "_id" && Field != "_score" && Field.front() != '-' &&
                          Field.front() != '+';
  // A field really named "_id" needs the object form, since the text "_id" would read back as the
  // document id key. Likewise an ascending field "-price" would read back as descending "price".
  if (Missing == SortFieldMissing::kLast && Mode == SortFieldMode::kDefault && Type == SortFieldType::kAuto &&
      plain_name) {
    return Desc ? "-" + Field : Field;
  }
  json out = json::object();
  out["by"] = "field";
  out["field"] = Field;
  // From here on only settings that differ from the defaults are written.
  if (Desc) out["desc"] = true;
  if (Missing == SortFieldMissing::kFirst) out["missing"] = "first";
  if (Mode == SortFieldMode::kMin) out["mode"] = "min";
  if (Mode == SortFieldMode::kMax) out["mode"] = "max";
  switch (Type) {
    case SortFieldType::kString:
      out["type"] = "string";
      break;
    case SortFieldType::kNumber:
      out["type"] = "number";
      break;
    case SortFieldType::kDate:
      out["type"] = "date";
      break;
    case SortFieldType::kAuto:
      break;
  }
  return out;
}

// ---- SortGeoDistance ----

std::unique_ptr<SearchSort> SortGeoDistance::Copy() const {
  // The multiplier goes along with the unit's name, so the name need not be parsed again.
  return std::make_unique<SortGeoDistance>(Field, Desc, Lon, Lat, Unit, multiplier_);
}

void SortGeoDistance::UpdateOwnTerm(std::string_view term) {
  // The first full-precision term wins, so a hit with several points is measured from the first
  // one visited. found_ stays set until Value takes the point.
  if (found_ || !IsShiftZeroTerm(term)) return;
  point_.assign(term);
  found_ = true;
}

void SortGeoDistance::Value(const DocumentMatch&, std::string& out) {
  if (found_) {
    // Cleared before decoding, so that a point which fails to decode is forgotten as well and the
    // hit gets the greatest distance.
    found_ = false;
    if (auto hash = numeric::PrefixCodedInt64(point_); hash) {
      const auto h = static_cast<std::uint64_t>(*hash);
      // Haversin gives kilometres, hence the factor 1000; the multiplier is the number of metres
      // in the unit. A distance of 5 km becomes 5000, then 5 for "km" or about 3.107 for "mi". A
      // multiplier of 0 leaves metres.
      double distance = geo::Haversin(Lon, Lat, geo::MortonUnhashLon(h), geo::MortonUnhashLat(h)) * 1000;
      if (multiplier_ != 0) distance /= multiplier_;
      char buf[numeric::kMaxPrefixCodedLength];
      const std::size_t n = numeric::EncodePrefixCodedUnchecked(numeric::Float64ToInt64(distance), 0, buf);
      out.assign(buf, n);
      return;
    }
  }
  out.assign(GreatestDistance().bytes());
}

void SortGeoDistance::DecodeValue(std::string_view value, std::string& out) const {
  auto i = numeric::PrefixCodedInt64(value);
  if (!i) {
    // Unlike SortField, an undecodable value gives an empty text and not the raw bytes.
    out.clear();
    return;
  }
  FormatSortNumber(numeric::Int64ToFloat64(*i), out);
}

json SortGeoDistance::ToJSON() const {
  json out = json::object();
  out["by"] = "geo_distance";
  out["field"] = Field;
  // The location is written as an object even if the request gave a geohash or a "lat, lon" text.
  out["location"] = json{{"lon", Lon}, {"lat", Lat}};
  if (!Unit.empty()) out["unit"] = Unit;
  if (Desc) out["desc"] = true;
  return out;
}

// ---- parsing ----

std::unique_ptr<SearchSort> ParseSearchSortString(std::string_view input) {
  bool desc = false;
  // Only one sign is removed: "-price" is descending price, but "+-price" is an ascending field
  // named "-price". The special names are tested after that, so "-_id" works. Any other text, even
  // an empty one, becomes a field name.
  if (!input.empty() && input.front() == '-') {
    desc = true;
    input.remove_prefix(1);
  } else if (!input.empty() && input.front() == '+') {
    input.remove_prefix(1);
  }
  if (input == "_id") return std::make_unique<SortDocID>(desc);
  if (input == "_score") return std::make_unique<SortScore>(desc);
  return std::make_unique<SortField>(std::string(input), desc);
}

vesko::Result<std::unique_ptr<SearchSort>> ParseSearchSortObj(const json& object) {
  if (!object.is_object()) return vesko::Fail("search sort must specify by");
  bool desc = false;
  // An optional member of the wrong JSON type is ignored here and below: "desc": "yes" leaves the
  // order ascending. An unknown text in type, mode, missing or unit is an error.
  if (auto it = object.find("desc"); it != object.end() && it->is_boolean()) desc = it->get<bool>();

  auto by_it = object.find("by");
  if (by_it == object.end() || !by_it->is_string()) return vesko::Fail("search sort must specify by");
  const std::string& by = by_it->get_ref<const std::string&>();

  if (by == "id") return std::unique_ptr<SearchSort>(std::make_unique<SortDocID>(desc));
  if (by == "score") return std::unique_ptr<SearchSort>(std::make_unique<SortScore>(desc));

  if (by == "field") {
    auto field_it = object.find("field");
    if (field_it == object.end() || !field_it->is_string()) {
      return vesko::Fail("search sort mode field must specify field");
    }
    auto key = std::make_unique<SortField>(field_it->get<std::string>(), desc);
    if (auto it = object.find("type"); it != object.end() && it->is_string()) {
      const std::string& v = it->get_ref<const std::string&>();
      if (v == "auto") {
        key->Type = SortFieldType::kAuto;
      } else if (v == "string") {
        key->Type = SortFieldType::kString;
      } else if (v == "number") {
        key->Type = SortFieldType::kNumber;
      } else if (v == "date") {
        key->Type = SortFieldType::kDate;
      } else {
        return vesko::Fail(fmt::format("unknown sort field type: {}", v));
      }
    }
    if (auto it = object.find("mode"); it != object.end() && it->is_string()) {
      const std::string& v = it->get_ref<const std::string&>();
      if (v == "default") {
        key->Mode = SortFieldMode::kDefault;
      } else if (v == "min") {
        key->Mode = SortFieldMode::kMin;
      } else if (v == "max") {
        key->Mode = SortFieldMode::kMax;
      } else {
        return vesko::Fail(fmt::format("unknown sort field mode: {}", v));
      }
    }
    if (auto it = object.find("missing"); it != object.end() && it->is_string()) {
      const std::string& v = it->get_ref<const std::string&>();
      if (v == "last") {
        key->Missing = SortFieldMissing::kLast;
      } else if (v == "first") {
        key->Missing = SortFieldMissing::kFirst;
      } else {
        return vesko::Fail(fmt::format("unknown sort field missing: {}", v));
      }
    }
    return std::unique_ptr<SearchSort>(std::move(key));
  }

  if (by == "geo_distance") {
    auto field_it = object.find("field");
    if (field_it == object.end() || !field_it->is_string()) {
      return vesko::Fail("search sort mode geo_distance must specify field");
    }
    auto loc_it = object.find("location");
    std::optional<geo::Point> point;
    // An absent location and an unreadable one both leave `point` empty and share the error below.
    if (loc_it != object.end()) point = geo::ExtractGeoPoint(*loc_it);
    if (!point) return vesko::Fail("unable to parse geo_distance location");
    // Without a unit, distances are in metres. An unknown unit makes the whole key fail.
    double multiplier = 1;
    std::string unit;
    if (auto it = object.find("unit"); it != object.end() && it->is_string()) {
      unit = it->get<std::string>();
      VESKO_ASSIGN_OR_RETURN(multiplier, geo::ParseDistanceUnit(unit));
    }
    return std::unique_ptr<SearchSort>(std::make_unique<SortGeoDistance>(
        field_it->get<std::string>(), desc, point->Lon, point->Lat, std::move(unit), multiplier));
  }

  return vesko::Fail(fmt::format("unknown search sort by: {}", by));
}

namespace {

vesko::Result<std::unique_ptr<SearchSort>> ParseDecodedSort(const json& value) {
  if (value.is_string()) return ParseSearchSortString(value.get_ref<const std::string&>());
  if (value.is_object()) return ParseSearchSortObj(value);
  // Reached by numbers, booleans, null and arrays; the number 5 gives "cannot read a JSON number
  // as a search sort".
  return vesko::Fail(fmt::format("decode search sort: cannot read a JSON {} as a search sort", value.type_name()));
}

}  // namespace

vesko::Result<std::unique_ptr<SearchSort>> ParseSearchSortJSON(std::string_view input) {
  // The input must be JSON, so the short form needs its quotes: "-price" with them is a key,
  // without them a parse error.
  auto value = vesko::ParseJson(input);
  if (!value) return vesko::FailWrap("decode search sort", std::move(value).error());
  return ParseDecodedSort(*value);
}

SortOrder ParseSortOrderStrings(std::span<const std::string> inputs) {
  SortOrder order;
  // This cannot fail, as every text yields a key. The order of the inputs is the precedence of the
  // keys.
  for (const auto& s : inputs) order.Append(ParseSearchSortString(s));
  return order;
}

vesko::Result<SortOrder> ParseSortOrderJSON(std::span<const std::string> inputs) {
  SortOrder order;
  for (const auto& s : inputs) {
    // The first bad key ends the parse, and the keys read before it are dropped.
    VESKO_ASSIGN_OR_RETURN(auto key, ParseSearchSortJSON(s));
    order.Append(std::move(key));
  }
  return order;
}

vesko::Result<SortOrder> ParseSortOrderJSONArray(const json& array) {
  // An empty array passes and gives an order without keys, under which Compare goes by hit number
  // alone.
  if (!array.is_array()) return vesko::Fail("decode sort order: must be an array");
  SortOrder order;
  for (const auto& item : array) {
    VESKO_ASSIGN_OR_RETURN(auto key, ParseDecodedSort(item));
    order.Append(std::move(key));
  }
  return order;
}

// ---- SortOrder ----

void SortOrder::Value(DocumentMatch& hit) {
  for (const auto& key : keys_) {
    std::string& value = hit.Sort.emplace_back();
    key->Value(hit, value);
    // `value` refers into hit.Sort and stays valid here, because it is DecodedSort that grows.
    key->DecodeValue(value, hit.DecodedSort.emplace_back());
  }
}

void SortOrder::EncodedValue(DocumentMatch& hit) {
  // Appends without clearing, as Value does, so hit.Sort must be empty on entry for slot k to
  // match key k. Decode can add the readable texts later.
  for (const auto& key : keys_) key->Value(hit, hit.Sort.emplace_back());
}

void SortOrder::Decode(DocumentMatch& hit) const {
  // Cleared first, so decoding a hit twice does not double its texts. A hit with fewer values than
  // keys gets as many texts as it has values.
  hit.DecodedSort.clear();
  const std::size_t n = std::min(keys_.size(), hit.Sort.size());
  hit.DecodedSort.reserve(n);  // one allocation for a new hit, not one per growth
  for (std::size_t k = 0; k < n; ++k) keys_[k]->DecodeValue(hit.Sort[k], hit.DecodedSort.emplace_back());
}

void SortOrder::UpdateVisitor(std::string_view field, std::string_view term) {
  // Each key gathers for itself, so a min and a max key on one field can keep different terms of
  // the same hit.
  for (const auto& key : keys_) key->UpdateVisitor(field, term);
}

SortOrder SortOrder::Copy() const {
  SortOrder out;
  out.keys_.reserve(keys_.size());
  // Keys hold the state of the hit being visited, so collectors working side by side each need
  // their own copy.
  for (const auto& key : keys_) out.keys_.push_back(key->Copy());
  return out;
}

void SortOrder::Reverse() {
  // Flags taken earlier with CacheDescending do not follow this change and must be taken again.
  for (const auto& key : keys_) key->Reverse();
}

int SortOrder::Compare(const std::vector<bool>& cached_scoring, const std::vector<bool>& cached_desc,
                       const DocumentMatch& i, const DocumentMatch& j) const {
  // The cached flags, not keys_, set the number of keys compared, so they must come from this
  // order as it now stands. A missing sort value counts as empty.
  const std::size_t n = cached_scoring.size();
  for (std::size_t k = 0; k < n; ++k) {
    int c;
    if (cached_scoring[k]) {
      c = i.Score < j.Score ? -1 : (i.Score > j.Score ? 1 : 0);
    } else {
      const std::string_view a = k < i.Sort.size() ? std::string_view(i.Sort[k]) : std::string_view();
      const std::string_view b = k < j.Sort.size() ? std::string_view(j.Sort[k]) : std::string_view();
      c = CompareSortValues(a, b);
    }
    // Negative means that i comes first. With a descending score key, 2.0 against 1.0 gives 1,
    // negated to -1, so the higher score leads.
    if (c != 0) return k < cached_desc.size() && cached_desc[k] ? -c : c;
  }
  // Hits equal on all keys go by hit number, lower first, whatever the direction of the keys.
  if (i.HitNumber == j.HitNumber) return 0;
  return i.HitNumber < j.HitNumber ? -1 : 1;
}

bool SortOrder::RequiresScore() const {
  for (const auto& key : keys_) {
    if (key->RequiresScoring()) return true;
  }
  return false;
}

bool SortOrder::RequiresDocID() const {
  for (const auto& key : keys_) {
    if (key->RequiresDocID()) return true;
  }
  return false;
}

std::vector<std::string> SortOrder::RequiredFields() const {
  std::vector<std::string> out;
  for (const auto& key : keys_) {
    // A field named by two keys appears twice in the result.
    for (auto& f : key->RequiresFields()) out.push_back(std::move(f));
  }
  return out;
}

std::vector<bool> SortOrder::CacheIsScore() const {
  std::vector<bool> out;
  out.reserve(keys_.size());
  for (const auto& key : keys_) out.push_back(key->RequiresScoring());
  return out;
}

std::vector<bool> SortOrder::CacheDescending() const {
  std::vector<bool> out;
  out.reserve(keys_.size());
  for (const auto& key : keys_) out.push_back(key->Descending());
  return out;
}

json SortOrder::ToJSON() const {
  json out = json::array();
  // ParseSortOrderJSONArray reads this array back, since it takes both the text and the object
  // form of a key.
  for (const auto& key : keys_) out.push_back(key->ToJSON());
  return out;
}

int CompareScoreDescending(const DocumentMatch& i, const DocumentMatch& j) {
  // Gives the same order as Compare with a single descending score key, without going through
  // flags or sort values.
  if (i.Score < j.Score) return 1;
  if (i.Score > j.Score) return -1;
  if (i.HitNumber == j.HitNumber) return 0;
  return i.HitNumber < j.HitNumber ? -1 : 1;
}

}  // namespace korvi::search
