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

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "korvi/search/document_match.h"

namespace korvi::search {

// The value that sorts after every term: U+10FFFF three times (12 bytes).
inline constexpr std::string_view kHighTerm =
    "\xF4\x8F\xBF\xBF"
    "\xF4\x8F\xBF\xBF"
    "\xF4\x8F\xBF\xBF";
// The value that sorts before every term: one zero byte.
inline constexpr std::string_view kLowTerm{"\0", 1};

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
  void UpdateVisitor(std::string_view field, std::string_view term) override;
  void Value(const DocumentMatch& hit, std::string& out) override;
  void ForgetVisited() override;
  nlohmann::json ToJSON() const override;
  using SearchSort::DecodeValue;
  using SearchSort::Value;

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
  void UpdateVisitor(std::string_view field, std::string_view term) override;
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
