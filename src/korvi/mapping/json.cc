// The stored JSON form of the index mapping.
#include <atomic>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "korvi/mapping/mapping.h"

namespace korvi::mapping {
namespace {

using nlohmann::json;
using ordered = nlohmann::ordered_json;

// Shared by the whole process, and atomic so that it may be switched while mappings are read on
// other threads. While it is false, unknown keys are ignored.
std::atomic<bool> strict_keys{false};

// Writes only the settings that are non-empty, true or non-zero. An omitted key reads back as
// whatever a default FieldMapping holds, so both directions agree only while those defaults are
// empty, false or zero. The ordered JSON type keeps insertion order, which makes the order of
// these calls the order of keys in the stored text.
ordered FieldToJSON(const FieldMapping& f) {
  ordered j = ordered::object();
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto flag = [&](const char* key, bool v) {
    if (v) j[key] = true;
  };
  text("name", f.Name);
  text("type", f.Type);
  text("analyzer", f.Analyzer);
  flag("store", f.Store);
  flag("index", f.Index);
  flag("include_term_vectors", f.IncludeTermVectors);
  flag("include_in_all", f.IncludeInAll);
  text("date_format", f.DateFormat);
  flag("docvalues", f.DocValues);
  flag("skip_freq_norm", f.SkipFreqNorm);
  if (f.Dims != 0) j["dims"] = f.Dims;
  text("similarity", f.Similarity);
  text("vector_index_optimized_for", f.VectorIndexOptimizedFor);
  text("synonym_source", f.SynonymSource);
  flag("gpu", f.GPU);
  return j;
}

ordered DocumentToJSON(const DocumentMapping& dm) {
  ordered j = ordered::object();
  // These two are written even when false, so a reader does not have to fall back on a default for
  // them.
  j["enabled"] = dm.Enabled;
  j["dynamic"] = dm.Dynamic;
  if (!dm.Properties.empty()) {
    ordered props = ordered::object();
    // Recurses once for each level of properties; a leaf has no "properties" key at all.
    for (const auto& [name, sub] : dm.Properties) props[name] = DocumentToJSON(sub);
    j["properties"] = std::move(props);
  }
  if (!dm.Fields.empty()) {
    ordered fields = ordered::array();
    // The order of the fields has to survive, because the analyzer and synonym source lookups by
    // path look at the first field of a mapping.
    for (const FieldMapping& f : dm.Fields) fields.push_back(FieldToJSON(f));
    j["fields"] = std::move(fields);
  }
  if (dm.Nested) j["nested"] = true;
  if (!dm.DefaultAnalyzer.empty()) j["default_analyzer"] = dm.DefaultAnalyzer;
  if (!dm.DefaultSynonymSource.empty()) j["default_synonym_source"] = dm.DefaultSynonymSource;
  if (!dm.StructTagKey.empty()) j["struct_tag_key"] = dm.StructTagKey;
  return j;
}

// Sets without entries leave no key, so an analysis with no custom parts becomes an empty object,
// which AnalysisFromJSON reads back as an empty CustomAnalysis.
ordered AnalysisToJSON(const CustomAnalysis& ca) {
  ordered j = ordered::object();
  // The configurations are held in the sorted JSON type, and going through their text converts
  // them into the ordered type used for the output.
  auto set = [&](const char* key, const std::map<std::string, registry::Config>& m) {
    if (m.empty()) return;
    ordered o = ordered::object();
    // Configurations are sorted maps, so their text is stable.
    for (const auto& [name, config] : m) o[name] = ordered::parse(config.dump());
    j[key] = std::move(o);
  };
  set("char_filters", ca.CharFilters);
  set("tokenizers", ca.Tokenizers);
  set("token_maps", ca.TokenMaps);
  set("token_filters", ca.TokenFilters);
  set("analyzers", ca.Analyzers);
  set("date_time_parsers", ca.DateTimeParsers);
  set("synonym_sources", ca.SynonymSources);
  return j;
}

// Decoding helpers: a value of the wrong kind fails the whole reading.
vesko::Status Decode(const json& v, bool& out, std::string_view key) {
  // Nothing is coerced: 1, "true" and null are all refused, and `out` keeps its value on failure.
  // The string and integer overloads work the same way.
  if (!v.is_boolean()) return vesko::Fail(fmt::format("cannot decode {} of type {} into a boolean", key, v.type_name()));
  out = v.get<bool>();
  return vesko::Ok();
}
vesko::Status Decode(const json& v, std::string& out, std::string_view key) {
  if (!v.is_string()) return vesko::Fail(fmt::format("cannot decode {} of type {} into a string", key, v.type_name()));
  out = v.get<std::string>();
  return vesko::Ok();
}
vesko::Status Decode(const json& v, std::int64_t& out, std::string_view key) {
  // A number written with a fraction is refused even when it is whole: 128 is accepted, 128.0 is
  // not.
  if (!v.is_number_integer()) {
    return vesko::Fail(fmt::format("cannot decode {} of type {} into an integer", key, v.type_name()));
  }
  out = v.get<std::int64_t>();
  return vesko::Ok();
}

// Null is not an object either, so callers that accept null as absent have to test for it first.
vesko::Status CheckObject(const json& v, std::string_view what) {
  if (!v.is_object()) return vesko::Fail(fmt::format("cannot decode {} of type {} into an object", what, v.type_name()));
  return vesko::Ok();
}

// Callers gather unknown keys over a whole object and pass them here once, so one error names them
// all, as in "field mapping contains invalid keys: [bar foo]". Outside strict mode the list is
// dropped and the reading goes on.
vesko::Status InvalidKeys(const std::vector<std::string>& keys, std::string_view what) {
  if (keys.empty() || !strict_keys.load()) return vesko::Ok();
  return vesko::Fail(fmt::format("{} contains invalid keys: [{}]", what, fmt::join(keys, " ")));
}

// Null gives a default field mapping. Known keys overwrite the defaults one by one, so keys that
// are missing keep them.
vesko::Result<FieldMapping> FieldFromJSON(const json& j) {
  FieldMapping f;
  if (j.is_null()) return f;
  VESKO_RETURN_IF_ERROR(CheckObject(j, "field mapping"));
  std::vector<std::string> invalid;
  for (const auto& [key, v] : j.items()) {
    vesko::Status s = vesko::Ok();
    if (key == "name") s = Decode(v, f.Name, key);
    else if (key == "type") s = Decode(v, f.Type, key);
    else if (key == "analyzer") s = Decode(v, f.Analyzer, key);
    else if (key == "store") s = Decode(v, f.Store, key);
    else if (key == "index") s = Decode(v, f.Index, key);
    else if (key == "include_term_vectors") s = Decode(v, f.IncludeTermVectors, key);
    else if (key == "include_in_all") s = Decode(v, f.IncludeInAll, key);
    else if (key == "date_format") s = Decode(v, f.DateFormat, key);
    else if (key == "docvalues") s = Decode(v, f.DocValues, key);
    else if (key == "skip_freq_norm") s = Decode(v, f.SkipFreqNorm, key);
    else if (key == "dims") s = Decode(v, f.Dims, key);
    else if (key == "similarity") s = Decode(v, f.Similarity, key);
    else if (key == "vector_index_optimized_for") s = Decode(v, f.VectorIndexOptimizedFor, key);
    else if (key == "synonym_source") s = Decode(v, f.SynonymSource, key);
    else if (key == "gpu") s = Decode(v, f.GPU, key);
    else invalid.push_back(key);
    // Checked inside the loop, so the first value of a wrong kind ends the reading. It therefore
    // takes precedence over unknown keys, which are reported after the loop.
    VESKO_RETURN_IF_ERROR(s);
  }
  VESKO_RETURN_IF_ERROR(InvalidKeys(invalid, "field mapping"));
  return f;
}

// Calls itself for each property. An error from a child is returned unchanged, so its message does
// not say where in the tree it arose.
vesko::Result<DocumentMapping> DocumentFromJSON(const json& j) {
  DocumentMapping dm;
  if (j.is_null()) return dm;
  VESKO_RETURN_IF_ERROR(CheckObject(j, "document mapping"));
  std::vector<std::string> invalid;
  for (const auto& [key, v] : j.items()) {
    vesko::Status s = vesko::Ok();
    if (key == "enabled") {
      s = Decode(v, dm.Enabled, key);
    } else if (key == "dynamic") {
      s = Decode(v, dm.Dynamic, key);
    } else if (key == "properties") {
      // For "properties" and "fields" null counts as absent, whereas null for a plain value such
      // as "enabled" is an error.
      if (!v.is_null()) {
        VESKO_RETURN_IF_ERROR(CheckObject(v, key));
        for (const auto& [name, sub] : v.items()) {
          VESKO_ASSIGN_OR_RETURN(DocumentMapping child, DocumentFromJSON(sub));
          dm.Properties.insert_or_assign(name, std::move(child));
        }
      }
    } else if (key == "fields") {
      if (!v.is_null()) {
        if (!v.is_array()) return vesko::Fail(fmt::format("cannot decode fields of type {} into a list", v.type_name()));
        for (const auto& fj : v) {
          VESKO_ASSIGN_OR_RETURN(FieldMapping f, FieldFromJSON(fj));
          dm.Fields.push_back(std::move(f));
        }
      }
    } else if (key == "nested") {
      s = Decode(v, dm.Nested, key);
    } else if (key == "default_analyzer") {
      s = Decode(v, dm.DefaultAnalyzer, key);
    } else if (key == "default_synonym_source") {
      s = Decode(v, dm.DefaultSynonymSource, key);
    } else if (key == "struct_tag_key") {
      s = Decode(v, dm.StructTagKey, key);
    } else {
      invalid.push_back(key);
    }
    VESKO_RETURN_IF_ERROR(s);
  }
  VESKO_RETURN_IF_ERROR(InvalidKeys(invalid, "document mapping"));
  return dm;
}

// Looks up the known set names instead of walking the keys that are present, so an unknown key is
// skipped here even in strict mode. The definitions are only stored; RegisterCustomAnalysis hands
// them to the cache later.
vesko::Result<CustomAnalysis> AnalysisFromJSON(const json& j) {
  CustomAnalysis ca;
  if (j.is_null()) return ca;
  VESKO_RETURN_IF_ERROR(CheckObject(j, "analysis"));
  // Pairs each key with the member it fills. The keys have to match those written by
  // AnalysisToJSON, or a set would be lost when a mapping is saved and read again.
  const std::pair<const char*, std::map<std::string, registry::Config> CustomAnalysis::*> sets[] = {
      {"char_filters", &CustomAnalysis::CharFilters},   {"tokenizers", &CustomAnalysis::Tokenizers},
      {"token_maps", &CustomAnalysis::TokenMaps},       {"token_filters", &CustomAnalysis::TokenFilters},
      {"analyzers", &CustomAnalysis::Analyzers},        {"date_time_parsers", &CustomAnalysis::DateTimeParsers},
      {"synonym_sources", &CustomAnalysis::SynonymSources},
  };
  for (const auto& [key, member] : sets) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    VESKO_RETURN_IF_ERROR(CheckObject(*it, key));
    for (const auto& [name, config] : it->items()) {
      VESKO_RETURN_IF_ERROR(CheckObject(config, name));
      (ca.*member)[name] = config;
    }
  }
  return ca;
}

}  // namespace

// Applies to all readings in the process from now on, including one already under way, since the
// setting is loaded anew for each object that has unknown keys.
void SetMappingJSONStrict(bool strict) { strict_keys.store(strict); }

// Keys come in a fixed order and the maps are walked in their own order, so two equal mappings
// give the same text and can be compared as strings. The optional parts are left out when empty,
// while the remaining settings are written whatever their value.
std::string IndexMappingImpl::ToJSON() const {
  ordered j = ordered::object();
  if (!TypeMapping.empty()) {
    ordered types = ordered::object();
    for (const auto& [name, dm] : TypeMapping) types[name] = DocumentToJSON(dm);
    j["types"] = std::move(types);
  }
  j["default_mapping"] = DocumentToJSON(DefaultMapping);
  j["type_field"] = TypeField;
  j["default_type"] = DefaultType;
  j["default_analyzer"] = DefaultAnalyzer;
  j["default_datetime_parser"] = DefaultDateTimeParser;
  if (!DefaultSynonymSource.empty()) j["default_synonym_source"] = DefaultSynonymSource;
  if (!ScoringModel.empty()) j["scoring_model"] = ScoringModel;
  j["default_field"] = DefaultField;
  j["store_dynamic"] = StoreDynamic;
  j["index_dynamic"] = IndexDynamic;
  j["docvalues_dynamic"] = DocValuesDynamic;
  if (Analysis) j["analysis"] = AnalysisToJSON(*Analysis);
  return j.dump();
}

vesko::Result<std::unique_ptr<IndexMappingImpl>> IndexMappingImpl::FromJSON(std::string_view text) {
  auto parsed = vesko::ParseJson(text);
  // The parser's own error is replaced by this fixed text.
  if (!parsed) return vesko::Fail("index mapping is not valid JSON");
  const json j = *std::move(parsed);
  // Null is refused at the top level, although the nested mappings accept it as a default.
  VESKO_RETURN_IF_ERROR(CheckObject(j, "index mapping"));
  // Starts from a newly constructed mapping, so keys missing from the text keep the constructor's
  // values.
  auto im = std::make_unique<IndexMappingImpl>();
  std::vector<std::string> invalid;
  for (const auto& [key, v] : j.items()) {
    vesko::Status s = vesko::Ok();
    if (key == "types") {
      if (!v.is_null()) {
        VESKO_RETURN_IF_ERROR(CheckObject(v, key));
        for (const auto& [name, dj] : v.items()) {
          VESKO_ASSIGN_OR_RETURN(DocumentMapping dm, DocumentFromJSON(dj));
          im->TypeMapping.insert_or_assign(name, std::move(dm));
        }
      }
    } else if (key == "default_mapping") {
      VESKO_ASSIGN_OR_RETURN(im->DefaultMapping, DocumentFromJSON(v));
    } else if (key == "type_field") {
      s = Decode(v, im->TypeField, key);
    } else if (key == "default_type") {
      s = Decode(v, im->DefaultType, key);
    } else if (key == "default_analyzer") {
      s = Decode(v, im->DefaultAnalyzer, key);
    } else if (key == "default_datetime_parser") {
      s = Decode(v, im->DefaultDateTimeParser, key);
    } else if (key == "default_synonym_source") {
      s = Decode(v, im->DefaultSynonymSource, key);
    } else if (key == "scoring_model") {
      s = Decode(v, im->ScoringModel, key);
    } else if (key == "default_field") {
      s = Decode(v, im->DefaultField, key);
    } else if (key == "store_dynamic") {
      s = Decode(v, im->StoreDynamic, key);
    } else if (key == "index_dynamic") {
      s = Decode(v, im->IndexDynamic, key);
    } else if (key == "docvalues_dynamic") {
      s = Decode(v, im->DocValuesDynamic, key);
    } else if (key == "analysis") {
      // A null here gives an empty analysis and not an unset one.
      VESKO_ASSIGN_OR_RETURN(im->Analysis, AnalysisFromJSON(v));
    } else {
      invalid.push_back(key);
    }
    VESKO_RETURN_IF_ERROR(s);
  }
  VESKO_RETURN_IF_ERROR(InvalidKeys(invalid, "index mapping"));
  // Has to wait until the loop has filled the analysis. On failure the half-built mapping is
  // discarded. Analyzer names used by fields are not looked up here; that is left to Validate.
  VESKO_RETURN_IF_ERROR(im->RegisterCustomAnalysis());
  return im;
}

}  // namespace korvi::mapping
