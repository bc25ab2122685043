// The static tables of what a search can do: the query fields of the query
// language, the facets, the sort orders and the named value sets. The query
// language, the search and the facets read them; clients receive them,
// without the internal columns, as the capabilities document.
#ifndef VESKO_SERVER_INDEXER_SEARCHSCHEMA_SEARCHSCHEMA_H_
#define VESKO_SERVER_INDEXER_SEARCHSCHEMA_SEARCHSCHEMA_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesko::server::indexer::searchschema {

// The kind of a query field.
using FieldKind = std::string_view;
inline constexpr FieldKind kKindKeyword = "keyword";
inline constexpr FieldKind kKindSite = "site";
inline constexpr FieldKind kKindExists = "exists";
inline constexpr FieldKind kKindText = "text";
inline constexpr FieldKind kKindRegexp = "regexp";
inline constexpr FieldKind kKindEnum = "enum";
inline constexpr FieldKind kKindNumericRange = "numeric_range";
inline constexpr FieldKind kKindTime = "time";
inline constexpr FieldKind kKindInteger = "integer";

using FacetKind = std::string_view;
inline constexpr FacetKind kFacetTerms = "terms";
inline constexpr FacetKind kFacetNumericRanges = "numeric_ranges";
inline constexpr FacetKind kFacetDateRanges = "date_ranges";

// One query field. Only the first six members are part of the capabilities
// document.
struct FieldDefinition {
  std::string Name;
  std::string Label;
  std::string Description;
  std::string Kind;
  std::string Facet;     // filled only in the capabilities document
  std::string ValueSet;  // name of the value set of the field's values
  std::string IndexField;
  std::vector<std::string> Aliases;
  double Weight = 0;
  bool Visible = false;
  bool Phrase = false;             // a quoted value is a phrase query
  bool NormalizeFilePath = false;  // values are addresses; file paths become file URLs
  bool DefaultSearch = false;      // searched by words without a field
  bool DefaultWildcard = false;    // searched as a substring by words without a field

  // Whether `name` is the field's name or one of its aliases.
  bool Named(std::string_view name) const;
};

struct FacetDefinition {
  std::string Name;
  std::string Label;
  std::string QueryField;
  std::string Kind;
  std::string Icon;
  int DefaultSize = 0;
  std::string ValueSet;  // empty in the table; filled in the capabilities document
};

struct SortDefinition {
  std::string Value;
  std::string Label;
  bool Visible = false;
  bool Default = false;
  std::vector<std::string> Fields;  // engine sort strings
  bool ByScore = false;
};

struct RelativeBounds {
  std::optional<std::int64_t> Min;  // Unix seconds
  std::optional<std::int64_t> Max;
};

struct ValueDefinition {
  std::string Value;
  std::string Label;
  std::string FacetBucket;
  std::vector<std::string> Aliases;
  std::optional<double> Min;  // inclusive
  std::optional<double> Max;  // exclusive
  std::chrono::seconds Age{0};

  // The facet bucket when set, else the value.
  const std::string& BucketName() const;
  // The bound `Age` before `now`: a minimum for "<" values, a maximum for
  // ">" values; none for entries without an age.
  std::optional<RelativeBounds> RelativeTimeBounds(std::chrono::system_clock::time_point now) const;
};

struct SortCapabilities {
  std::string Field;
  std::string Label;
  std::string Description;
  std::vector<SortDefinition> Options;
};

struct Capabilities {
  int Version = 0;
  std::vector<FieldDefinition> Fields;
  std::vector<FacetDefinition> Facets;
  SortCapabilities Sort;
  std::map<std::string, std::vector<ValueDefinition>> ValueSets;

  // The capabilities document.
  std::string MarshalJSON() const;
};

inline constexpr int kCapabilitiesVersion = 3;

// The tables, in order.
std::span<const FieldDefinition> FieldTable();
std::span<const FacetDefinition> FacetTable();
std::span<const SortDefinition> SortTable();
// The first field row, in table order, whose name or an alias is `name`.
const FieldDefinition* FieldByName(std::string_view name);

// The field a has: value tests: a "metadata." key as given, or the index
// field of a row of a filterable kind.
std::optional<std::string> PresenceField(std::string_view name);
// A copy of the named value set; empty for an unknown name.
std::vector<ValueDefinition> Values(std::string_view set);
// The entry of `set` whose value or alias is `value`; the document types
// also know "file" (local and remote files).
std::optional<ValueDefinition> Value(std::string_view set, std::string_view value);
// The entry of the facet's value set whose bucket name is `bucket`.
std::optional<ValueDefinition> FacetValue(std::string_view facet, std::string_view bucket);
// The sort row of `value`; the relevance row for an empty or unknown value.
SortDefinition Sort(std::string_view value);
Capabilities CapabilitiesDefinition();

}  // namespace vesko::server::indexer::searchschema

#endif  // VESKO_SERVER_INDEXER_SEARCHSCHEMA_SEARCHSCHEMA_H_
