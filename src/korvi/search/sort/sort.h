// The sort order of a search: sort keys on the score, the document id, the
// doc values of a field or the distance of a geo field from a point; their
// string and JSON forms; the per-hit sort values and the comparison of two
// hits.
//
// Keys hold per-hit scratch state (the doc-value terms visited for the
// current hit), so one order is used by one collector at a time; searches
// over several indexes work on copies.
#ifndef KORVI_SEARCH_SORT_SORT_H_
#define KORVI_SEARCH_SORT_SORT_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "korvi/numeric/prefix_coded.h"
#include "korvi/search/document_match.h"

namespace korvi::search {

// The value that sorts after every term: U+10FFFF three times (12 bytes).
inline constexpr std::string_view kHighTerm =
    "\xF4\x8F\xBF\xBF"
    "\xF4\x8F\xBF\xBF"
    "\xF4\x8F\xBF\xBF";
// The value that sorts before every term: one zero byte.
inline constexpr std::string_view kLowTerm{"\0", 1};

// -1, 0 or 1: `a` against `b` byte-wise (bytes unsigned, a prefix first),
// as std::string_view::compare orders them. Sort values are short (a number
// is 11 bytes, an id a few dozen) and compared for every hit that ties on
// the keys before: eight bytes at a time, inline, instead of a library call.
inline int CompareSortValues(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  const auto* p = reinterpret_cast<const unsigned char*>(a.data());
  const auto* q = reinterpret_cast<const unsigned char*>(b.data());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, p + i, 8);
    std::memcpy(&y, q + i, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        x = __builtin_bswap64(x);
        y = __builtin_bswap64(y);
      }
      return x < y ? -1 : 1;
    }
  }
  for (; i < n; ++i) {
    if (p[i] != q[i]) return p[i] < q[i] ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// One sort key.
class SearchSort {
 public:
  virtual ~SearchSort() = default;
  // An independent key with the same settings and empty scratch state.
  virtual std::unique_ptr<SearchSort> Copy() const = 0;
  // Writes the readable form of an encoded sort value to `out`.
  virtual void DecodeValue(std::string_view value, std::string& out) const = 0;
  virtual bool Descending() const = 0;
  // The key needs the hit's external id before Value.
  virtual bool RequiresDocID() const = 0;
  // The fields whose doc values UpdateVisitor must see.
  virtual std::vector<std::string> RequiresFields() const = 0;
  // The key compares scores.
  virtual bool RequiresScoring() const = 0;
  // Turns the key around.
  virtual void Reverse() = 0;
  // One doc-value term of the current hit.
  virtual void UpdateVisitor(std::string_view field, std::string_view term) = 0;
  // Writes the hit's encoded sort value to `out` (its storage reused) and
  // forgets what UpdateVisitor collected.
  virtual void Value(const DocumentMatch& hit, std::string& out) = 0;
  // Forgets what UpdateVisitor collected without making a value (for a hit
  // dropped before this key was needed).
  virtual void ForgetVisited() {}
  // The key's JSON form.
  virtual nlohmann::json ToJSON() const = 0;

  // Conveniences over the writing forms.
  std::string Value(const DocumentMatch& hit) {
    std::string out;
    Value(hit, out);
    return out;
  }
  std::string DecodeValue(std::string_view value) const {
    std::string out;
    DecodeValue(value, out);
    return out;
  }
};

class SortScore final : public SearchSort {
 public:
  explicit SortScore(bool desc = false) : Desc(desc) {}
  std::unique_ptr<SearchSort> Copy() const override { return std::make_unique<SortScore>(Desc); }
  void DecodeValue(std::string_view value, std::string& out) const override { out.assign(value); }
  bool Descending() const override { return Desc; }
  bool RequiresDocID() const override { return false; }
  std::vector<std::string> RequiresFields() const override { return {}; }
  bool RequiresScoring() const override { return true; }
  void Reverse() override { Desc = !Desc; }
  void UpdateVisitor(std::string_view, std::string_view) override {}
  void Value(const DocumentMatch& hit, std::string& out) override;
  nlohmann::json ToJSON() const override;
  using SearchSort::DecodeValue;
  using SearchSort::Value;

  bool Desc = false;
};

class SortDocID final : public SearchSort {
 public:
  explicit SortDocID(bool desc = false) : Desc(desc) {}
  std::unique_ptr<SearchSort> Copy() const override { return std::make_unique<SortDocID>(Desc); }
  void DecodeValue(std::string_view value, std::string& out) const override { out.assign(value); }
  bool Descending() const override { return Desc; }
  bool RequiresDocID() const override { return true; }
  std::vector<std::string> RequiresFields() const override { return {}; }
  bool RequiresScoring() const override { return false; }
  void Reverse() override { Desc = !Desc; }
  void UpdateVisitor(std::string_view, std::string_view) override {}
  void Value(const DocumentMatch& hit, std::string& out) override { out.assign(hit.ID); }
  nlohmann::json ToJSON() const override;
  using SearchSort::DecodeValue;
  using SearchSort::Value;

  bool Desc = false;
};

enum class SortFieldType : std::uint8_t { kAuto = 0, kString = 1, kNumber = 2, kDate = 3 };
enum class SortFieldMode : std::uint8_t { kDefault = 0, kMin = 1, kMax = 2 };
enum class SortFieldMissing : std::uint8_t { kLast = 0, kFirst = 1 };

// A key on the doc-value terms of one field.
class SortField final : public SearchSort {
 public:
  SortField() = default;
  explicit SortField(std::string field, bool desc = false, SortFieldType type = SortFieldType::kAuto,
                     SortFieldMode mode = SortFieldMode::kDefault, SortFieldMissing missing = SortFieldMissing::kLast)
      : Field(std::move(field)), Desc(desc), Type(type), Mode(mode), Missing(missing) {}

  std::unique_ptr<SearchSort> Copy() const override;
  // Numbers and dates decoded by Type; anything that does not decode, and
  // the auto and string types, unchanged.
  void DecodeValue(std::string_view value, std::string& out) const override;
  bool Descending() const override { return Desc; }
  bool RequiresDocID() const override { return false; }
  std::vector<std::string> RequiresFields() const override { return {Field}; }
  bool RequiresScoring() const override { return false; }
  // Flips the direction and the missing side, so that hits without a value
  // keep their place relative to the others when the order is read
  // backwards.
  void Reverse() override;
  void UpdateVisitor(std::string_view field, std::string_view term) override {
    if (field == Field) UpdateOwnTerm(term);
  }
  // One doc-value term of the current hit from a reader of the key's field
  // alone: as UpdateVisitor, without looking at the field's name. Runs for
  // every doc-value term of every hit sorted (a date has sixteen): kept
  // inline, and the chosen values are touched only when they change.
  void UpdateOwnTerm(std::string_view term) {
    // Numbers and dates use the full-precision terms alone; the automatic
    // type does too when every term is a number and one has full
    // precision, else it uses all the terms.
    if (Type == SortFieldType::kString) {
      if (!has_any_ || Mode != SortFieldMode::kDefault) Choose(any_, has_any_, term);
      return;
    }
    // A well-formed prefix-coded number: a first byte naming a shift and
    // the length of that shift.
    constexpr unsigned kStart = numeric::kShiftStartInt64;
    const unsigned first = term.empty() ? 0 : static_cast<unsigned char>(term[0]);
    const bool valid =
        first >= kStart && first <= kStart + 63 && term.size() == numeric::PrefixCodedLength(first - kStart);
    if (valid && first == kStart && (!has_zero_ || Mode != SortFieldMode::kDefault)) Choose(zero_, has_zero_, term);
    if (Type == SortFieldType::kAuto) {
      all_numeric_ = all_numeric_ && valid;
      if (!has_any_ || Mode != SortFieldMode::kDefault) Choose(any_, has_any_, term);
    }
  }
  void Value(const DocumentMatch& hit, std::string& out) override;
  void ForgetVisited() override;
  nlohmann::json ToJSON() const override;
  using SearchSort::DecodeValue;
  using SearchSort::Value;
  // Value in two halves: the term chosen from those visited (false when
  // none was), forgetting them; and the value of a hit without one.
  bool TakeChosen(std::string& out);
  void MissingValue(std::string& out) const;
  // Names how the terms are chosen: two keys with the same name choose
  // alike (a value column of one serves the other).
  std::string ChooserKey() const;

  std::string Field;
  bool Desc = false;
  SortFieldType Type = SortFieldType::kAuto;
  SortFieldMode Mode = SortFieldMode::kDefault;
  SortFieldMissing Missing = SortFieldMissing::kLast;

 private:
  // Only the value the mode would pick is kept while the terms of a hit are
  // visited, in buffers reused from hit to hit: the one among all terms and
  // the one among the full-precision (shift 0) numeric terms.
  void Choose(std::string& chosen, bool& has, std::string_view term) const;
  std::string any_;
  std::string zero_;
  bool has_any_ = false;
  bool has_zero_ = false;
  // Every term visited so far is a valid prefix-coded number.
  bool all_numeric_ = true;
};

// A key on the distance of a geo-point field from a point.
class SortGeoDistance final : public SearchSort {
 public:
  SortGeoDistance() = default;
  SortGeoDistance(std::string field, bool desc, double lon, double lat, std::string unit, double unit_multiplier)
      : Field(std::move(field)), Desc(desc), Unit(std::move(unit)), Lon(lon), Lat(lat), multiplier_(unit_multiplier) {}

  std::unique_ptr<SearchSort> Copy() const override;
  // The distance as a decimal number; empty for a value that does not decode.
  void DecodeValue(std::string_view value, std::string& out) const override;
  bool Descending() const override { return Desc; }
  bool RequiresDocID() const override { return false; }
  std::vector<std::string> RequiresFields() const override { return {Field}; }
  bool RequiresScoring() const override { return false; }
  void Reverse() override { Desc = !Desc; }
  void UpdateVisitor(std::string_view field, std::string_view term) override {
    if (field == Field) UpdateOwnTerm(term);
  }
  // As UpdateVisitor, for a term known to be of the key's field.
  void UpdateOwnTerm(std::string_view term);
  // The prefix-coded distance in the key's unit (metres without one); the
  // greatest distance when the hit has no readable point.
  void Value(const DocumentMatch& hit, std::string& out) override;
  void ForgetVisited() override { found_ = false; }
  nlohmann::json ToJSON() const override;
  using SearchSort::DecodeValue;
  using SearchSort::Value;

  double UnitMultiplier() const { return multiplier_; }

  std::string Field;
  bool Desc = false;
  std::string Unit;
  double Lon = 0;
  double Lat = 0;

 private:
  double multiplier_ = 1;
  // The hit's first full-precision (shift 0) term.
  std::string point_;
  bool found_ = false;
};

// The short string form: a leading "-" makes the key descending (a leading
// "+" is dropped); "_id", "_score", or any other text (the empty one too)
// as a field name.
std::unique_ptr<SearchSort> ParseSearchSortString(std::string_view input);
// The object form, decoded from JSON.
vesko::Result<std::unique_ptr<SearchSort>> ParseSearchSortObj(const nlohmann::json& object);
// A JSON string (the string form) or object (the object form).
vesko::Result<std::unique_ptr<SearchSort>> ParseSearchSortJSON(std::string_view json);

// The readable form of a prefix-coded number: the shortest plain decimal
// that reads back as the same float, never with an exponent.
void FormatSortNumber(double value, std::string& out);

// An ordered list of keys; the first key decides first.
class SortOrder {
 public:
  SortOrder() = default;
  explicit SortOrder(std::vector<std::unique_ptr<SearchSort>> keys) : keys_(std::move(keys)) {}
  SortOrder(SortOrder&&) = default;
  SortOrder& operator=(SortOrder&&) = default;

  std::size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  SearchSort& operator[](std::size_t i) { return *keys_[i]; }
  const SearchSort& operator[](std::size_t i) const { return *keys_[i]; }
  void Append(std::unique_ptr<SearchSort> key) { keys_.push_back(std::move(key)); }

  // Appends every key's value to the hit's Sort and its readable form to the
  // hit's DecodedSort.
  void Value(DocumentMatch& hit);
  // The two halves of Value, for a caller that only needs the readable
  // forms of the hits it keeps: the encoded values alone, and the readable
  // forms made from the hit's Sort (replacing its DecodedSort).
  void EncodedValue(DocumentMatch& hit);
  void Decode(DocumentMatch& hit) const;
  void UpdateVisitor(std::string_view field, std::string_view term);
  SortOrder Copy() const;
  void Reverse();

  // -1, 0 or 1. Keys that compare scores compare i's and j's Score (a NaN
  // compares equal), the others the encoded values byte-wise; a descending
  // key turns its result around. All keys equal: the smaller HitNumber
  // first, whatever the directions.
  int Compare(const std::vector<bool>& cached_scoring, const std::vector<bool>& cached_desc,
              const DocumentMatch& i, const DocumentMatch& j) const;

  bool RequiresScore() const;
  bool RequiresDocID() const;
  // Every key's fields in key order; a field named twice is listed twice.
  std::vector<std::string> RequiredFields() const;
  std::vector<bool> CacheIsScore() const;
  std::vector<bool> CacheDescending() const;

  // The JSON array of the keys.
  nlohmann::json ToJSON() const;

 private:
  std::vector<std::unique_ptr<SearchSort>> keys_;
};

// Never fails.
SortOrder ParseSortOrderStrings(std::span<const std::string> inputs);
// Each entry is one raw JSON value; stops at the first error.
vesko::Result<SortOrder> ParseSortOrderJSON(std::span<const std::string> inputs);
// The same from an already decoded JSON array.
vesko::Result<SortOrder> ParseSortOrderJSONArray(const nlohmann::json& array);

// The single-key order "-_score" without flag lists: the higher score first,
// equal scores by HitNumber.
int CompareScoreDescending(const DocumentMatch& i, const DocumentMatch& j);

}  // namespace korvi::search

#endif  // KORVI_SEARCH_SORT_SORT_H_
