/*
 * Holds the search schema as constant tables of fields, facets, sort options and value sets, and
 * answers lookups on them. The tables refer to each other by string: a facet names a field row,
 * and a field row names a value set, so renaming an entry means updating the strings that point at
 * it. Lookups walk the tables directly, while CapabilitiesDefinition copies them, fills in the
 * cross-links and hands the result to MarshalJSON. Tables are function-local statics, built on
 * first use and not changed afterwards.
 */
#include "server/indexer/searchschema/searchschema.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

namespace vesko::server::indexer::searchschema {
namespace {

using ojson = nlohmann::ordered_json;
using std::chrono::hours;

constexpr std::string_view kMetadataPrefix = "metadata.";

// The strict size test rejects the bare prefix: "metadata.author" passes, while "metadata." has no
// key after the dot and is then treated as an ordinary field name.
bool IsMetadataKey(std::string_view name) {
  return name.size() > kMetadataPrefix.size() && name.starts_with(kMetadataPrefix);
}

// Each letter in flags switches on one boolean, in whatever order the letters come: "VNW" sets
// Visible, NormalizeFilePath and DefaultWildcard. An unlisted letter is ignored without an error.
// Facet isn't set here; CapabilitiesDefinition fills it in on its copies.
FieldDefinition Row(std::string name, std::string label, std::string description, FieldKind kind,
                    std::string value_set, std::string index_field, std::vector<std::string> aliases, double weight,
                    std::string_view flags) {
  FieldDefinition f;
  f.Name = std::move(name);
  f.Label = std::move(label);
  f.Description = std::move(description);
  f.Kind = std::string(kind);
  f.ValueSet = std::move(value_set);
  f.IndexField = std::move(index_field);
  f.Aliases = std::move(aliases);
  f.Weight = weight;
  f.Visible = flags.find('V') != std::string_view::npos;
  f.Phrase = flags.find('P') != std::string_view::npos;
  f.NormalizeFilePath = flags.find('N') != std::string_view::npos;
  f.DefaultSearch = flags.find('S') != std::string_view::npos;
  f.DefaultWildcard = flags.find('W') != std::string_view::npos;
  return f;
}

// Name is what queries use and IndexField is what the index stores, and they can differ: "visits"
// reads add_count. Several rows may share an index field, as domain and site do. Row order
// matters, because FieldByName returns the first match and the capabilities list keeps this order.
const std::vector<FieldDefinition>& Fields() {
  static const std::vector<FieldDefinition> rows = {
      Row("domain", "Domain", "Limit results to one domain", kKindKeyword, "", "domain", {}, 8, "VW"),
      Row("site", "Site", "Match a domain and its subdomains", kKindSite, "", "domain", {}, 0, "V"),
      Row("has", "Has value", "Find documents with a nonempty field or metadata value", kKindExists,
          "presence_fields", "", {}, 0, "V"),
      Row("title", "Title", "Search only page titles", kKindText, "", "title", {}, 12, "VPS"),
      Row("url", "URL", "Search only page addresses", kKindKeyword, "", "url", {}, 4, "VNW"),
      Row("url_re", "URL regexp", "Match page addresses with a regular expression", kKindRegexp, "", "url", {}, 4,
          "V"),
      Row("text", "Text", "Search only document content", kKindText, "", "text", {}, 1, "VPS"),
      Row("type", "Type", "Filter web, local, or remote file documents", kKindEnum, "document_types", "type", {}, 0,
          "V"),
      Row("language", "Language",
          "Filter by language tag, including more specific tags: en includes en-US; no aliases nb", kKindText, "",
          "language", {}, 1, "V"),
      Row("label", "Label", "Search assigned labels", kKindText, "", "label", {}, 1, "V"),
      Row("visits", "Visits", "Filter by visit count", kKindNumericRange, "visit_counts", "add_count", {"add_count"},
          0, "V"),
      Row("updated", "Updated", "Filter by last update time", kKindTime, "time_ranges", "updated", {}, 0, "V"),
      Row("added", "Added", "Filter by indexed time", kKindTime, "time_ranges", "added", {}, 0, "V"),
      Row("user_id", "User", "Filter by document owner", kKindInteger, "", "user_id", {}, 0, ""),
  };
  return rows;
}

// The third column must match a name or alias in Fields(), not an index field. FacetValue and
// CapabilitiesDefinition reach the value set through that row.
const std::vector<FacetDefinition>& Facets() {
  static const std::vector<FacetDefinition> rows = {
      {"domains", "Domains", "domain", std::string(kFacetTerms), "globe", 10, ""},
      {"languages", "Languages", "language", std::string(kFacetTerms), "globe", 10, ""},
      {"types", "Type", "type", std::string(kFacetNumericRanges), "tag", 3, ""},
      {"visits", "Visits", "visits", std::string(kFacetNumericRanges), "eye", 4, ""},
      {"updated", "Updated", "updated", std::string(kFacetDateRanges), "calendar", 5, ""},
  };
  return rows;
}

// A leading "-" in an option's value reverses that option, whereas in the sort keys it marks
// descending order. The two can therefore be opposite: "date" sorts by "-updated" and "-date" by
// "updated". Each key list ends in _id so that ties come out in a stable order.
const std::vector<SortDefinition>& Sorts() {
  static const std::vector<SortDefinition> rows = {
      {"relevance", "Relevance", true, true, {"-_score", "-updated", "_id"}, true},
      {"-relevance", "Least relevant", false, false, {"_score", "updated", "_id"}, true},
      {"visits", "Most visited", true, false, {"-add_count", "-updated", "_id"}, false},
      {"-visits", "Least visited", true, false, {"add_count", "updated", "_id"}, false},
      {"date", "Date (newest first)", true, false, {"-updated", "_id"}, false},
      {"-date", "Date (oldest first)", true, false, {"updated", "_id"}, false},
      {"domain", "Domain (A to Z)", true, false, {"domain", "_id"}, false},
      {"-domain", "Domain (Z to A)", true, false, {"-domain", "_id"}, false},
  };
  return rows;
}

// min is included and max is not, so "2..4" is stored as 2 and 5, and the next range starts at 5
// with no gap or overlap. A max of nullopt leaves the range open upwards.
ValueDefinition Range(std::string value, std::string label, std::vector<std::string> aliases, double min,
                      std::optional<double> max) {
  ValueDefinition v;
  v.Value = std::move(value);
  v.Label = std::move(label);
  v.Aliases = std::move(aliases);
  v.Min = min;
  v.Max = max;
  return v;
}

// Stores only the length of time. Its direction comes from the first character of value, which is
// how "<365d" and ">365d" can share one age.
ValueDefinition Age(std::string value, std::string label, std::string bucket, std::chrono::seconds age) {
  ValueDefinition v;
  v.Value = std::move(value);
  v.Label = std::move(label);
  v.FacetBucket = std::move(bucket);
  v.Age = age;
  return v;
}

ValueDefinition Plain(std::string value, std::string label) {
  ValueDefinition v;
  v.Value = std::move(value);
  v.Label = std::move(label);
  return v;
}

// std::less<> lets find take a string_view without building a std::string. The map iterates in key
// order, not in the order written here.
const std::map<std::string, std::vector<ValueDefinition>, std::less<>>& Sets() {
  static const std::map<std::string, std::vector<ValueDefinition>, std::less<>> sets = {
      {"document_types",
       {Range("web", "", {}, 0, 1), Range("local", "", {}, 1, 2), Range("remote", "", {"remote_file"}, 2, 3)}},
      {"visit_counts",
       {Range("1", "1 visit", {}, 1, 2), Range("2..4", "2 to 4", {}, 2, 5), Range("5..9", "5 to 9", {}, 5, 10),
        Range("10..", "10 or more", {}, 10, std::nullopt)}},
      {"time_ranges",
       {Age("<24h", "Last 24 hours", "last_24h", hours(24)), Age("<7d", "Last 7 days", "last_7d", hours(24 * 7)),
        Age("<30d", "Last 30 days", "last_30d", hours(24 * 30)),
        Age("<365d", "Last year", "last_year", hours(24 * 365)), Age(">365d", "Older", "older", hours(24 * 365))}},
      {"presence_fields", {Plain("metadata.author", "Metadata author"), Plain("metadata.source", "Metadata source")}},
  };
  return sets;
}

// ordered_json keeps insertion order, so the order of these assignments is the key order in the
// output. Empty links are left out rather than written as empty strings.
ojson FieldJSON(const FieldDefinition& f) {
  ojson j = ojson::object();
  j["name"] = f.Name;
  j["label"] = f.Label;
  j["description"] = f.Description;
  j["kind"] = f.Kind;
  if (!f.Facet.empty()) j["facet"] = f.Facet;
  if (!f.ValueSet.empty()) j["valueSet"] = f.ValueSet;
  return j;
}

ojson FacetJSON(const FacetDefinition& f) {
  ojson j = ojson::object();
  j["name"] = f.Name;
  j["label"] = f.Label;
  j["queryField"] = f.QueryField;
  j["kind"] = f.Kind;
  if (!f.Icon.empty()) j["icon"] = f.Icon;
  j["defaultSize"] = f.DefaultSize;
  if (!f.ValueSet.empty()) j["valueSet"] = f.ValueSet;
  return j;
}

// "default" appears only when true, so readers must take its absence as false. The sort keys stay
// on the server side.
ojson SortJSON(const SortDefinition& s) {
  ojson j = ojson::object();
  j["value"] = s.Value;
  j["label"] = s.Label;
  j["visible"] = s.Visible;
  if (s.Default) j["default"] = true;
  return j;
}

// Numeric bounds and ages aren't written out; a client sees only the value, its label and its
// bucket name.
ojson ValueJSON(const ValueDefinition& v) {
  ojson j = ojson::object();
  j["value"] = v.Value;
  if (!v.Label.empty()) j["label"] = v.Label;
  if (!v.FacetBucket.empty()) j["facetBucket"] = v.FacetBucket;
  return j;
}

}  // namespace

bool FieldDefinition::Named(std::string_view name) const {
  if (Name == name) return true;
  return std::find(Aliases.begin(), Aliases.end(), name) != Aliases.end();
}

const std::string& ValueDefinition::BucketName() const { return FacetBucket.empty() ? Value : FacetBucket; }

// Turns an age into an absolute bound in Unix seconds. "Younger than" means a later timestamp, so
// "<" gives a lower bound and ">" an upper one. With now at 1,000,000, "<24h" yields Min =
// 1,000,000 - 86,400 = 913,600 and leaves Max unset.
std::optional<RelativeBounds> ValueDefinition::RelativeTimeBounds(std::chrono::system_clock::time_point now) const {
  // The empty check must come before front(), which is undefined on an empty string. Values
  // without a positive age have no relative bounds.
  if (Age.count() <= 0 || Value.empty()) return std::nullopt;
  const std::int64_t bound =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() - Age.count();
  RelativeBounds b;
  if (Value.front() == '<') {
    b.Min = bound;
  } else if (Value.front() == '>') {
    b.Max = bound;
  } else {
    return std::nullopt;
  }
  return b;
}

std::span<const FieldDefinition> FieldTable() { return Fields(); }
std::span<const FacetDefinition> FacetTable() { return Facets(); }
std::span<const SortDefinition> SortTable() { return Sorts(); }

// Matches names and aliases exactly, case included, so "add_count" finds the visits row. The
// pointer refers to the static table: callers don't own it, and null means no such field.
const FieldDefinition* FieldByName(std::string_view name) {
  for (const FieldDefinition& f : Fields()) {
    if (f.Named(name)) return &f;
  }
  return nullptr;
}

// Maps a query name to the index field whose presence can be tested: "visits" gives "add_count".
// Metadata keys pass through unchanged without a table lookup. Kinds outside the list, such as
// site, regexp and exists, give nullopt.
std::optional<std::string> PresenceField(std::string_view name) {
  if (IsMetadataKey(name)) return std::string(name);
  const FieldDefinition* f = FieldByName(name);
  if (f == nullptr) return std::nullopt;
  const std::string_view k = f->Kind;
  if (k == kKindEnum || k == kKindText || k == kKindTime || k == kKindInteger || k == kKindKeyword ||
      k == kKindNumericRange) {
    return f->IndexField;
  }
  return std::nullopt;
}

// The presence set is partly computed: visible fields that PresenceField accepts come first, then
// the stored metadata entries. A new field row of a supported kind thus joins the list by itself.
// An unknown set gives an empty vector.
std::vector<ValueDefinition> Values(std::string_view set) {
  if (set == "presence_fields") {
    std::vector<ValueDefinition> out;
    for (const FieldDefinition& f : Fields()) {
      if (f.Visible && PresenceField(f.Name)) out.push_back(Plain(f.Name, f.Label));
    }
    // The result of find is dereferenced unchecked, so the "presence_fields" key has to stay in
    // Sets().
    const auto& stored = Sets().find(set)->second;
    out.insert(out.end(), stored.begin(), stored.end());
    return out;
  }
  auto it = Sets().find(set);
  if (it == Sets().end()) return {};
  return it->second;
}

std::optional<ValueDefinition> Value(std::string_view set, std::string_view value) {
  // "file" covers local and remote together, as the range from 1 up to but excluding 3. It is
  // accepted here but isn't in the stored set, so Values doesn't list it.
  if (set == "document_types" && value == "file") return Range("file", "", {}, 1, 3);
  auto it = Sets().find(set);
  if (it == Sets().end()) return std::nullopt;
  for (const ValueDefinition& v : it->second) {
    if (v.Value == value || std::find(v.Aliases.begin(), v.Aliases.end(), value) != v.Aliases.end()) return v;
  }
  return std::nullopt;
}

// Follows facet to field row to value set, then compares bucket names: "updated" with "last_7d"
// ends at the "<7d" value. A break anywhere in that chain gives nullopt.
std::optional<ValueDefinition> FacetValue(std::string_view facet, std::string_view bucket) {
  for (const FacetDefinition& f : Facets()) {
    if (f.Name != facet) continue;
    const FieldDefinition* row = FieldByName(f.QueryField);
    if (row == nullptr) return std::nullopt;
    auto it = Sets().find(row->ValueSet);
    if (it == Sets().end()) return std::nullopt;
    for (const ValueDefinition& v : it->second) {
      if (v.BucketName() == bucket) return v;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// An empty value selects the option marked default. An unknown one falls through to the second
// loop, which also ends at the default, so callers get a usable sort and no sign that the name
// wasn't recognised.
SortDefinition Sort(std::string_view value) {
  for (const SortDefinition& s : Sorts()) {
    if (value.empty() ? s.Default : s.Value == value) return s;
  }
  for (const SortDefinition& s : Sorts()) {
    if (s.Value.empty() || s.Default) return s;
  }
  return Sorts().front();
}

Capabilities CapabilitiesDefinition() {
  Capabilities c;
  c.Version = kCapabilitiesVersion;
  // Taken by value on purpose of the edit below: the value set is written into the copy, which is
  // then moved out, leaving the shared table intact.
  for (FacetDefinition f : Facets()) {
    if (const FieldDefinition* row = FieldByName(f.QueryField)) f.ValueSet = row->ValueSet;
    c.Facets.push_back(std::move(f));
  }
  for (const FieldDefinition& row : Fields()) {
    if (!row.Visible) continue;
    FieldDefinition f = row;
    for (const FacetDefinition& facet : Facets()) {
      // Compares with the row's name only, not its aliases, and the first facet that matches wins.
      if (facet.QueryField == row.Name) {
        f.Facet = facet.Name;
        break;
      }
    }
    c.Fields.push_back(std::move(f));
  }
  // Goes through Values rather than copying the stored lists, so the presence set is published
  // with its computed field entries.
  for (const auto& [name, _] : Sets()) c.ValueSets.emplace(name, Values(name));
  c.Sort = SortCapabilities{"sort", "Sort", "Change result ordering", Sorts()};
  return c;
}

std::string Capabilities::MarshalJSON() const {
  ojson j = ojson::object();
  j["version"] = Version;
  j["fields"] = ojson::array();
  for (const FieldDefinition& f : Fields) j["fields"].push_back(FieldJSON(f));
  j["facets"] = ojson::array();
  for (const FacetDefinition& f : Facets) j["facets"].push_back(FacetJSON(f));
  ojson sort = ojson::object();
  sort["field"] = Sort.Field;
  sort["label"] = Sort.Label;
  sort["description"] = Sort.Description;
  sort["options"] = ojson::array();
  for (const SortDefinition& s : Sort.Options) sort["options"].push_back(SortJSON(s));
  j["sort"] = std::move(sort);
  ojson sets = ojson::object();
  for (const auto& [name, values] : ValueSets) {
    ojson list = ojson::array();
    for (const ValueDefinition& v : values) list.push_back(ValueJSON(v));
    sets[name] = std::move(list);
  }
  j["valueSets"] = std::move(sets);
  // dump throws by default if a string isn't valid UTF-8, which matters when a Capabilities object
  // is filled from anything but these tables.
  return j.dump();
}

}  // namespace vesko::server::indexer::searchschema
