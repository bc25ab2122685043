/*
 * Decides which differences between two index mappings can be honoured by ignoring stored data,
 * and reports them as flags by field name. Index-level settings are compared first, then the
 * updated tree is searched for additions, so the later steps meet removals and changed options
 * rather than new fields. Both trees are next flattened into tables keyed by dotted path, in which
 * the custom component check also fills in the analyser and parser names. That check must
 * therefore run before the field comparison, which reads those names. The first failing step ends
 * the run with its message.
 */
#include "korvi/deleted_fields.h"

#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace korvi {
namespace {

using mapping::DocumentMapping;
using mapping::FieldMapping;
using mapping::IndexMappingImpl;
using ComponentTable = std::map<std::string, registry::Config>;

struct PathInfo;

// One field mapping met at a property path.
struct FieldMapInfo {
  // Points into the mapping the table was built from, so that mapping must outlive the table.
  const FieldMapping* fieldMapping = nullptr;
  std::string analyzer;        // text fields only
  std::string datetimeParser;  // date-time fields only
  std::string rootName;        // the document type; empty for the default mapping
  // The record that holds this entry, not the enclosing property; NoteAnalysers takes the path for
  // its analyser lookup from here.
  PathInfo* parent = nullptr;
};

// One property path of a mapping, shared by every document type that has it.
struct PathInfo {
  std::vector<FieldMapInfo> fieldMapInfo;
  // True if a document type that has this path enabled is dynamic here and the index itself allows
  // dynamic indexing.
  bool dynamic = false;
  // Dotted from the root, such as "a.b"; the root level of a document type has the empty path.
  std::string path;
  // Resolved for the path itself, whether or not it holds text fields; AddFieldInfo compares it
  // when the updated path is dynamic.
  std::string analyser;
  // Empty for the root and also for top-level properties, whose parent is the root;
  // ValidateFieldInfo relies on that when it builds names.
  std::string parentPath;
};

// Sorted by path; the records stay in place while the table grows.
using PathTable = std::map<std::string, std::unique_ptr<PathInfo>>;

// Entries in name order while the check runs.
using Result = std::map<std::string, UpdateFieldInfo>;

bool AnyFlag(const UpdateFieldInfo& f) { return f.Deleted || f.Store || f.Index || f.DocValues; }

// Lets several mappings share one field name as long as they ask for exactly the same treatment.
bool SameFlags(const UpdateFieldInfo& a, const UpdateFieldInfo& b) {
  return a.Deleted == b.Deleted && a.Store == b.Store && a.Index == b.Index && a.DocValues == b.DocValues;
}

// The empty name counts as known, so a mapping that names no model can move to either named one
// and back.
bool KnownScoringModel(std::string_view m) {
  return m.empty() || m == mapping::kScoringTFIDF || m == mapping::kScoringBM25;
}

vesko::Status CompareMappings(const IndexMappingImpl& stored, const IndexMappingImpl& updated) {
  // One side having type mappings is enough to refuse; with none on either side a changed type
  // field passes.
  if (stored.TypeField != updated.TypeField && (!stored.TypeMapping.empty() || !updated.TypeMapping.empty())) {
    return vesko::Fail("type field cannot be changed when type mappings are present");
  }
  if (stored.DefaultType != updated.DefaultType) return vesko::Fail("default type cannot be changed");
  if (stored.IndexDynamic != updated.IndexDynamic) return vesko::Fail("index dynamic cannot be changed");
  if (stored.StoreDynamic != updated.StoreDynamic) return vesko::Fail("store dynamic cannot be changed");
  if (stored.DocValuesDynamic != updated.DocValuesDynamic) return vesko::Fail("docvalues dynamic cannot be changed");
  // Index dynamic is already known to be equal on both sides here, so testing the updated side is
  // enough.
  if (stored.DefaultAnalyzer != updated.DefaultAnalyzer && updated.IndexDynamic) {
    return vesko::Fail("default analyser cannot be changed if index dynamic is true");
  }
  // With index dynamic off a new default can still be refused later: a date-time field without its
  // own format resolves to the default parser, and AddFieldInfo then sees two different names.
  if (stored.DefaultDateTimeParser != updated.DefaultDateTimeParser && updated.IndexDynamic) {
    return vesko::Fail("default datetime parser cannot be changed if index dynamic is true");
  }
  // An unknown model passes as long as it is unchanged; a change needs a known name at both ends,
  // so "bm25" to "tf-idf" is accepted and "" to "custom" is not.
  if (stored.ScoringModel != updated.ScoringModel &&
      (!KnownScoringModel(stored.ScoringModel) || !KnownScoringModel(updated.ScoringModel))) {
    return vesko::Fail(fmt::format("scoring model can only be changed between \"\", \"{}\" and \"{}\"",
                                   mapping::kScoringTFIDF, mapping::kScoringBM25));
  }
  return vesko::Ok();
}

// Refuses anything the updated mapping adds. A stored level that was
// disabled never indexed anything, so enabling it counts as adding it.
vesko::Status CheckUpdatedMapping(const DocumentMapping* stored, const DocumentMapping* updated) {
  // A level that is gone or disabled adds nothing, so its children are not visited. AddPathInfo
  // skips disabled levels too, which makes their fields show up as deletions later.
  if (updated == nullptr || !updated->Enabled) return vesko::Ok();
  if (stored == nullptr || !stored->Enabled) return vesko::Fail("updated index mapping contains new properties");
  if (stored->Nested != updated->Nested) return vesko::Fail("nested property cannot be changed");
  // The walk follows the updated properties; a stored property without a counterpart is no
  // addition and is left to the path comparison.
  for (const auto& [name, sub] : updated->Properties) {
    auto it = stored->Properties.find(name);
    VESKO_RETURN_IF_ERROR(CheckUpdatedMapping(it == stored->Properties.end() ? nullptr : &it->second, &sub));
  }
  // Fields are matched by name alone, and an unnamed field matches an unnamed one. Changes in
  // their options are judged in CompareFieldMapping.
  for (const FieldMapping& f : updated->Fields) {
    bool found = false;
    for (const FieldMapping& s : stored->Fields) {
      if (s.Name == f.Name) {
        found = true;
        break;
      }
    }
    if (!found) return vesko::Fail("updated index mapping contains new fields");
  }
  return vesko::Ok();
}

// Adds one level and everything below it to the table. Calls for different document types meet in
// the same record when their paths agree, and their fields are then appended one after the other,
// told apart by rootName.
void AddPathInfo(PathTable& table, const std::string& path, const DocumentMapping& dm, const IndexMappingImpl& im,
                 const PathInfo* parent, const std::string& rootName) {
  if (!dm.Enabled) return;
  auto& slot = table[path];
  if (!slot) {
    slot = std::make_unique<PathInfo>();
    slot->dynamic = dm.Dynamic && im.IndexDynamic;
    slot->analyser = im.AnalyzerNameForPath(path);
  }
  // The record is owned through a pointer, so this address holds while the recursion below inserts
  // more paths; children and field entries keep using it.
  PathInfo* info = slot.get();
  // Dynamic is gathered over the document types: if the first has it off at this path and the
  // second has it on, the record ends up dynamic, provided index dynamic is on.
  info->dynamic = (info->dynamic || dm.Dynamic) && im.IndexDynamic;
  info->path = path;
  if (parent != nullptr) info->parentPath = parent->path;
  for (const auto& [name, sub] : dm.Properties) {
    AddPathInfo(table, path.empty() ? name : path + "." + name, sub, im, info, rootName);
  }
  for (const FieldMapping& f : dm.Fields) {
    info->fieldMapInfo.push_back(FieldMapInfo{&f, {}, {}, rootName, info});
  }
}

// The default mapping goes in under the empty root name, next to the named types, so a field of a
// type is never paired with one of the default mapping.
PathTable BuildPathTable(const IndexMappingImpl& im) {
  PathTable table;
  for (const auto& [type, dm] : im.TypeMapping) AddPathInfo(table, "", dm, im, nullptr, type);
  AddPathInfo(table, "", im.DefaultMapping, im, nullptr, "");
  return table;
}

// The member pointer picks which kind of component to return. A mapping without an analysis
// section yields a shared empty table, so callers can compare and search without a null check, and
// the reference stays valid.
const ComponentTable& Components(const IndexMappingImpl& im, ComponentTable mapping::CustomAnalysis::*set) {
  static const ComponentTable kEmpty;
  return im.Analysis ? (*im.Analysis).*set : kEmpty;
}

// Fills the analyser names of the text fields and returns the custom
// analysers they use.
std::set<std::string> NoteAnalysers(PathTable& table, const IndexMappingImpl& im) {
  std::set<std::string> used;
  const ComponentTable& custom = Components(im, &mapping::CustomAnalysis::Analyzers);
  for (auto& [path, info] : table) {
    for (FieldMapInfo& f : info->fieldMapInfo) {
      if (f.fieldMapping->Type != "text") continue;
      f.analyzer = im.AnalyzerNameForPath(f.parent->path);
      // Built-in names are left out of the result, which lets CompareUsed look up every name it
      // gets in the custom table.
      if (custom.contains(f.analyzer)) used.insert(f.analyzer);
    }
  }
  return used;
}

// Works like NoteAnalysers, for date-time fields. A field without its own date format gets the
// index default, so a custom parser counts as used even when it is reached only through that
// default.
std::set<std::string> NoteDateTimeParsers(PathTable& table, const IndexMappingImpl& im) {
  std::set<std::string> used;
  const ComponentTable& custom = Components(im, &mapping::CustomAnalysis::DateTimeParsers);
  for (auto& [path, info] : table) {
    for (FieldMapInfo& f : info->fieldMapInfo) {
      if (f.fieldMapping->Type != "datetime") continue;
      f.datetimeParser = f.fieldMapping->DateFormat.empty() ? im.DefaultDateTimeParser : f.fieldMapping->DateFormat;
      if (custom.contains(f.datetimeParser)) used.insert(f.datetimeParser);
    }
  }
  return used;
}

// Every component the updated mapping's fields use must be one the stored
// fields used, with a definition equal as a decoded value (key order and
// number forms do not count).
vesko::Status CompareUsed(const std::set<std::string>& stored_used, const std::set<std::string>& updated_used,
                          const ComponentTable& stored, const ComponentTable& updated, std::string_view added_format,
                          std::string_view changed_format) {
  for (const std::string& name : updated_used) {
    // The reverse is allowed: a component that stored fields used and updated ones no longer do is
    // not looked at.
    if (!stored_used.contains(name)) return vesko::Fail(fmt::format(fmt::runtime(added_format), name));
    // Neither lookup can throw, because a name gets into a used set only after it was found in the
    // table of the same mapping.
    if (stored.at(name) != updated.at(name)) return vesko::Fail(fmt::format(fmt::runtime(changed_format), name));
  }
  return vesko::Ok();
}

// The tables are taken as non-const because collecting the used names also writes the resolved
// analyser and parser into their field entries.
vesko::Status CompareCustomComponents(PathTable& stored_table, PathTable& updated_table,
                                      const IndexMappingImpl& stored, const IndexMappingImpl& updated) {
  using mapping::CustomAnalysis;
  VESKO_RETURN_IF_ERROR(CompareUsed(NoteAnalysers(stored_table, stored), NoteAnalysers(updated_table, updated),
                                    Components(stored, &CustomAnalysis::Analyzers),
                                    Components(updated, &CustomAnalysis::Analyzers),
                                    "analyser {} newly added to an existing field",
                                    "analyser {} changed while being used by fields"));
  VESKO_RETURN_IF_ERROR(CompareUsed(
      NoteDateTimeParsers(stored_table, stored), NoteDateTimeParsers(updated_table, updated),
      Components(stored, &CustomAnalysis::DateTimeParsers), Components(updated, &CustomAnalysis::DateTimeParsers),
      "datetime parser {} added to an existing field", "datetime parser {} changed while being used by fields"));
  if (Components(stored, &CustomAnalysis::SynonymSources) != Components(updated, &CustomAnalysis::SynonymSources)) {
    return vesko::Fail("synonym sources cannot be changed");
  }
  // These sets must be equal as a whole, even in entries that no field reaches, whereas analysers
  // and date-time parsers may change while unused.
  const std::pair<ComponentTable CustomAnalysis::*, const char*> whole[] = {
      {&CustomAnalysis::CharFilters, "char filters cannot be changed"},
      {&CustomAnalysis::TokenFilters, "token filters cannot be changed"},
      {&CustomAnalysis::TokenMaps, "token maps cannot be changed"},
      {&CustomAnalysis::Tokenizers, "tokenizers cannot be changed"},
  };
  for (const auto& [set, message] : whole) {
    if (Components(stored, set) != Components(updated, set)) return vesko::Fail(message);
  }
  return vesko::Ok();
}

bool IsVector(std::string_view type) { return type == "vector" || type == "vector_base64"; }

// Judges one stored field against its counterpart, null meaning that it was removed. Options that
// shape the stored data must be equal; store, index and doc values may go from on to off, which
// sets a flag, but not from off to on. No flag set means nothing has to be ignored.
vesko::Result<UpdateFieldInfo> CompareFieldMapping(const FieldMapping* stored, const FieldMapping* updated) {
  UpdateFieldInfo out;
  if (updated == nullptr && stored == nullptr) return vesko::Fail("both field mappings cannot be nil");
  if (updated == nullptr) {
    // A field that feeds "_all" cannot be dropped by its own name alone, and the same rule blocks
    // turning its options off below.
    if (stored->IncludeInAll) return vesko::Fail("deleted field present in '_all' field");
    out.Deleted = true;
    return out;
  }
  if (stored == nullptr) return vesko::Fail("matching field not found in original index mapping");
  if (stored->Type != updated->Type) return vesko::Fail("field type cannot be updated");
  if (stored->Type == "text" && stored->Analyzer != updated->Analyzer) {
    return vesko::Fail("analyzer cannot be updated for text fields");
  }
  if (stored->Type == "datetime" && stored->DateFormat != updated->DateFormat) {
    return vesko::Fail("dateFormat cannot be updated for datetime fields");
  }
  if (IsVector(stored->Type)) {
    if (stored->Dims != updated->Dims) {
      return vesko::Fail("dimensions cannot be updated for vector and vector_base64 fields");
    }
    if (stored->Similarity != updated->Similarity) {
      return vesko::Fail("similarity cannot be updated for vector and vector_base64 fields");
    }
    if (stored->VectorIndexOptimizedFor != updated->VectorIndexOptimizedFor) {
      return vesko::Fail("vectorIndexOptimizedFor cannot be updated for vector and vector_base64 fields");
    }
    if (stored->GPU != updated->GPU) return vesko::Fail("gpu cannot be updated for vector and vector_base64 fields");
  }
  if (stored->IncludeInAll != updated->IncludeInAll) return vesko::Fail("includeInAll cannot be changed");
  if (stored->IncludeTermVectors != updated->IncludeTermVectors) {
    return vesko::Fail("includeTermVectors cannot be changed");
  }
  if (stored->SkipFreqNorm != updated->SkipFreqNorm) return vesko::Fail("skipFreqNorm cannot be changed");
  // Both sides agree on this by now, so the stored value speaks for both.
  const bool in_all = stored->IncludeInAll;
  if (!stored->Store && updated->Store) return vesko::Fail("store cannot be changed from false to true");
  if (stored->Store && !updated->Store) {
    if (in_all) return vesko::Fail("store cannot be changed if field present in `_all' field");
    out.Store = true;
  }
  if (!stored->Index && updated->Index) return vesko::Fail("index cannot be changed from false to true");
  if (stored->Index && !updated->Index) {
    if (in_all) return vesko::Fail("index cannot be changed if field present in `_all' field");
    out.Index = true;
    // Dropping the index drops doc values with it, even if the updated mapping still asks for
    // them: "tags" with index off and doc values left on yields Index and DocValues.
    out.DocValues = true;
  }
  if (!stored->DocValues && updated->DocValues) return vesko::Fail("docvalues cannot be changed from false to true");
  if (stored->DocValues && !updated->DocValues) {
    if (in_all) return vesko::Fail("docvalues cannot be changed if field present in `_all' field");
    out.DocValues = true;
  }
  return out;
}

// Works out the name a field is reported under and records its flags, refusing a clash with an
// earlier mapping of that name.
vesko::Status ValidateFieldInfo(const UpdateFieldInfo& flags, Result& result, const PathInfo& path,
                                const FieldMapInfo& field) {
  std::string name;
  if (!field.fieldMapping->Name.empty()) {
    // The field name replaces the last part of the path: a field "x" of the property "a.b" becomes
    // "a.x", and a field "y" of the top-level "c" becomes "y".
    name = path.parentPath.empty() ? field.fieldMapping->Name : path.parentPath + "." + field.fieldMapping->Name;
  } else {
    name = path.path;
  }
  if (AnyFlag(flags) && path.dynamic) return vesko::Fail("updated field is under a dynamic property");
  // Entries without flags are recorded as well, since they are what exposes a conflict: if type t1
  // stops storing "p" while t2 leaves it alone, the second call finds flags that differ from its
  // own.
  auto [it, added] = result.try_emplace(std::move(name), flags);
  if (!added && !SameFlags(it->second, flags)) {
    return vesko::Fail("updated field impossible to verify because multiple mappings point to the same field name");
  }
  return vesko::Ok();
}

// Compares the fields of one stored path with those of the same updated path; a null updated path
// means that every field on it was removed.
vesko::Status AddFieldInfo(Result& result, const PathInfo& stored, const PathInfo* updated) {
  if (updated == nullptr) {
    for (const FieldMapInfo& f : stored.fieldMapInfo) {
      VESKO_ASSIGN_OR_RETURN(const UpdateFieldInfo flags, CompareFieldMapping(f.fieldMapping, nullptr));
      VESKO_RETURN_IF_ERROR(ValidateFieldInfo(flags, result, stored, f));
    }
    return vesko::Ok();
  }
  // Checked even if the path holds no fields, because dynamic mapping can still add text here
  // under the path's analyser.
  if (updated->dynamic && stored.analyser != updated->analyser) {
    return vesko::Fail("analyser has been changed for a dynamic mapping");
  }
  for (const FieldMapInfo& f : stored.fieldMapInfo) {
    const FieldMapInfo* counterpart = nullptr;
    std::string analyzer;
    std::string parser;
    for (const FieldMapInfo& u : updated->fieldMapInfo) {
      // The root name must agree too. A document type dropped from the updated mapping therefore
      // leaves its fields without a counterpart, and they count as deleted although another type
      // still has the path.
      if (u.rootName != f.rootName || u.fieldMapping->Name != f.fieldMapping->Name) continue;
      counterpart = &u;
      if (u.fieldMapping->Type == "text") analyzer = u.analyzer;
      if (u.fieldMapping->Type == "datetime") parser = u.datetimeParser;
    }
    // Compares resolved names, and does so before CompareFieldMapping compares the configured
    // ones; a changed text analyser is thus normally reported with this message. An empty name
    // means there is no text counterpart to check.
    if (!analyzer.empty() && analyzer != f.analyzer) return vesko::Fail("analyser has been changed for a text field");
    if (!parser.empty() && parser != f.datetimeParser) {
      return vesko::Fail("datetime parser has been changed for a date time field");
    }
    VESKO_ASSIGN_OR_RETURN(const UpdateFieldInfo flags,
                           CompareFieldMapping(f.fieldMapping, counterpart ? counterpart->fieldMapping : nullptr));
    VESKO_RETURN_IF_ERROR(ValidateFieldInfo(flags, result, stored, f));
  }
  return vesko::Ok();
}

}  // namespace

vesko::Result<FieldUpdates> DeletedFields(const IndexMappingImpl& stored, const IndexMappingImpl& updated) {
  VESKO_RETURN_IF_ERROR(CompareMappings(stored, updated));
  // A null stored mapping stands for a new type, which is refused if enabled and accepted if
  // disabled. Types missing from the updated mapping surface later as deleted fields.
  for (const auto& [type, dm] : updated.TypeMapping) {
    auto it = stored.TypeMapping.find(type);
    VESKO_RETURN_IF_ERROR(CheckUpdatedMapping(it == stored.TypeMapping.end() ? nullptr : &it->second, &dm));
  }
  VESKO_RETURN_IF_ERROR(CheckUpdatedMapping(&stored.DefaultMapping, &updated.DefaultMapping));

  PathTable stored_table = BuildPathTable(stored);
  PathTable updated_table = BuildPathTable(updated);
  VESKO_RETURN_IF_ERROR(CompareCustomComponents(stored_table, updated_table, stored, updated));

  Result result;
  // Walking the stored paths is sufficient, since the checks above have already refused enabled
  // additions.
  for (const auto& [path, info] : stored_table) {
    auto it = updated_table.find(path);
    VESKO_RETURN_IF_ERROR(AddFieldInfo(result, *info, it == updated_table.end() ? nullptr : it->second.get()));
  }

  FieldUpdates out;
  for (const auto& [name, flags] : result) {
    // Unflagged entries were needed only for the conflict check and are not handed out.
    if (!AnyFlag(flags)) continue;
    if (flags.Deleted) {
      // Index dynamic can be on while the property itself is not dynamic, which ValidateFieldInfo
      // lets through; a removal is still refused here, whereas turning off an option alone is not.
      if (updated.IndexDynamic) return vesko::Fail("mapping cannot be removed when index dynamic is true");
      if (updated.StoreDynamic) return vesko::Fail("mapping cannot be removed when store dynamic is true");
      if (updated.DocValuesDynamic) return vesko::Fail("mapping cannot be removed when docvalues dynamic is true");
    }
    out.emplace(name, std::make_shared<UpdateFieldInfo>(flags));
  }
  return out;
}

}  // namespace korvi
