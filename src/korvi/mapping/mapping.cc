/*
 * Works out which analyzer, field settings, synonym source and nesting apply to a dotted field
 * path by walking trees of document mappings, one for each type and a default one. The lookups by
 * path consult the typed trees before the default one. Components are found by name in a registry
 * cache held by the mapping, and custom ones have to be defined there before anything that refers
 * to them. Definitions made through the Add methods are also recorded for the JSON form, while
 * those read from JSON enter the cache through RegisterCustomAnalysis.
 */
#include "korvi/mapping/mapping.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "korvi/registry/registry.h"

namespace korvi::mapping {
namespace {

// Calls `visit` with each dot-separated element of `path` in order, until
// it returns false; returns whether every element was visited.
template <typename Visit>
bool ForEachPathElement(std::string_view path, Visit&& visit) {
  // For "a.b" the first dot is at 1, so "a" is visited, `start` becomes 2, and "b" is visited as
  // the rest. An empty path is visited once as an empty element, and "a..b" has an empty element
  // in the middle. The visitor's answer for the last element becomes the result.
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) return visit(path.substr(start));
    if (!visit(path.substr(start, dot - start))) return false;
    start = dot + 1;
  }
}

// The pointer leads into the map of `dm`, so it holds only as long as that entry is neither
// removed nor destroyed.
const DocumentMapping* Property(const DocumentMapping& dm, std::string_view name) {
  auto it = dm.Properties.find(name);
  return it == dm.Properties.end() ? nullptr : &it->second;
}

// The last non-empty value of `member` along the path.
std::string DefaultAlongPath(const DocumentMapping& dm, std::string_view path,
                             std::string DocumentMapping::*member) {
  // The root's own value is the starting point, and deeper values replace it. With "en" at the
  // root, nothing at "a" and "fr" at "a.b", the path "a.b.c" gives "fr" and "a.x" gives "en". An
  // unmapped element ends the walk but keeps what was found so far.
  std::string result = dm.*member;
  const DocumentMapping* current = &dm;
  ForEachPathElement(path, [&](std::string_view element) {
    current = Property(*current, element);
    if (!current) return false;
    if (!(current->*member).empty()) result = current->*member;
    return true;
  });
  return result;
}

// The comparison is exact, so "IP" is known and "ip" is not. An empty type is unknown as well,
// which makes Validate refuse a field whose type was never set.
bool KnownFieldType(std::string_view type) {
  for (std::string_view t : {"text", "number", "datetime", "boolean", "IP", "geopoint", "geoshape", "geoshape_v2"}) {
    if (t == type) return true;
  }
  return false;
}

// Checks sub-mappings before the fields of the mapping itself and stops at the first failure.
// Empty names are skipped because they mean that a default applies. Disabled mappings are checked
// like the others.
vesko::Status ValidateDocumentMapping(const DocumentMapping& dm, registry::Cache& cache) {
  if (!dm.DefaultAnalyzer.empty()) VESKO_RETURN_IF_ERROR(cache.AnalyzerNamed(dm.DefaultAnalyzer));
  if (!dm.DefaultSynonymSource.empty()) VESKO_RETURN_IF_ERROR(cache.SynonymSourceNamed(dm.DefaultSynonymSource));
  for (const auto& [name, sub] : dm.Properties) VESKO_RETURN_IF_ERROR(ValidateDocumentMapping(sub, cache));
  for (const FieldMapping& f : dm.Fields) {
    if (!f.Analyzer.empty()) VESKO_RETURN_IF_ERROR(cache.AnalyzerNamed(f.Analyzer));
    if (!f.DateFormat.empty()) VESKO_RETURN_IF_ERROR(cache.DateTimeParserNamed(f.DateFormat));
    if (!f.SynonymSource.empty()) VESKO_RETURN_IF_ERROR(cache.SynonymSourceNamed(f.SynonymSource));
    if (!KnownFieldType(f.Type)) {
      return vesko::Fail(fmt::format("field: '{}', unknown field type: '{}'", f.Name, f.Type));
    }
  }
  return vesko::Ok();
}

// Records the full path of each nested mapping with the number of nested levels down to it. Plain
// levels lengthen the path but not the depth: if "a.b" and "a.b.c.d" are nested and "a" and
// "a.b.c" are not, the table gets "a.b" = 1 and "a.b.c.d" = 2. The flag of the starting mapping
// itself is not looked at; Validate refuses it there.
void CollectNested(const DocumentMapping& dm, const std::string& path, int depth,
                   registry::NestedFieldCache::PrefixDepth& out) {
  for (const auto& [name, sub] : dm.Properties) {
    const std::string child = path.empty() ? name : path + "." + name;
    if (sub.Nested) {
      out[child] = depth + 1;
      CollectNested(sub, child, depth + 1, out);
    } else {
      CollectNested(sub, child, depth, out);
    }
  }
}

}  // namespace

// IncludeInAll has no bit here, so code that needs it must read the field mapping itself.
FieldIndexingOptions FieldMapping::Options() const {
  std::uint32_t bits = 0;
  if (Index) bits |= FieldIndexingOptions::kIndexField;
  if (Store) bits |= FieldIndexingOptions::kStoreField;
  if (IncludeTermVectors) bits |= FieldIndexingOptions::kIncludeTermVectors;
  if (DocValues) bits |= FieldIndexingOptions::kDocValues;
  if (SkipFreqNorm) bits |= FieldIndexingOptions::kSkipFreqNorm;
  if (GPU) bits |= FieldIndexingOptions::kUseGPU;
  return FieldIndexingOptions(bits);
}

// The analyzer stays empty, so the lookup by path falls back on the defaults of the enclosing
// mappings.
FieldMapping NewTextFieldMapping() {
  FieldMapping f;
  f.Type = "text";
  f.Store = f.Index = f.IncludeTermVectors = f.IncludeInAll = f.DocValues = true;
  return f;
}

// Differs from a text field in leaving term vectors at their default.
static FieldMapping NewValueFieldMapping(std::string type) {
  FieldMapping f;
  f.Type = std::move(type);
  f.Store = f.Index = f.IncludeInAll = f.DocValues = true;
  return f;
}
FieldMapping NewNumericFieldMapping() { return NewValueFieldMapping("number"); }
FieldMapping NewDateTimeFieldMapping() { return NewValueFieldMapping("datetime"); }
FieldMapping NewBooleanFieldMapping() { return NewValueFieldMapping("boolean"); }

// A mapping already present under this property is replaced as a whole, together with its fields.
void DocumentMapping::AddSubDocumentMapping(std::string property, DocumentMapping mapping) {
  Properties.insert_or_assign(std::move(property), std::move(mapping));
}

void DocumentMapping::AddFieldMapping(FieldMapping field) { Fields.push_back(std::move(field)); }

// Unlike AddSubDocumentMapping this keeps what the property already holds and appends to it,
// creating the property when it is missing.
void DocumentMapping::AddFieldMappingsAt(const std::string& property, std::vector<FieldMapping> fields) {
  DocumentMapping& sub = Properties[property];
  for (FieldMapping& f : fields) sub.Fields.push_back(std::move(f));
}

// Returns the mapping at exactly this path and the deepest one reached on the way. With only "a.b"
// mapped, "a.b" gives that mapping twice, "a.b.c" gives null and "a.b", and "x" gives null and
// this mapping.
std::pair<const DocumentMapping*, const DocumentMapping*> DocumentMapping::DocumentMappingForPath(
    std::string_view path) const {
  const DocumentMapping* current = this;
  const bool whole = ForEachPathElement(path, [&](std::string_view element) {
    // Kept apart from `current` so that a miss leaves the deepest mapping found in place for the
    // second result.
    const DocumentMapping* next = Property(*current, element);
    if (!next) return false;
    current = next;
    return true;
  });
  if (!whole) return {nullptr, current};
  return {current, current};
}

// Finds a field by the name it is indexed under, which may differ from its property. Fields
// attached directly to this mapping are not considered, only those of its properties.
const FieldMapping* DocumentMapping::FieldDescribedByPath(std::string_view path) const {
  const std::size_t dot = path.find('.');
  if (dot != std::string_view::npos) {
    // Once the first element is a property, the search below it is final. If it is not, the whole
    // path including its dots is compared with field names further down.
    if (const DocumentMapping* sub = Property(*this, path.substr(0, dot))) {
      return sub->FieldDescribedByPath(path.substr(dot + 1));
    }
  }
  if (const DocumentMapping* sub = Property(*this, path)) {
    for (const FieldMapping& f : sub->Fields) {
      // A field without a name of its own goes by the name of its property.
      if (f.Name.empty() || f.Name == path) return &f;
    }
  }
  // Looks for a field renamed under another property: with "title" holding a field named
  // "title_exact", the path "title_exact" is found here. The property of the same name was
  // searched above and is skipped.
  for (const auto& [name, sub] : Properties) {
    if (name == path) continue;
    for (const FieldMapping& f : sub.Fields) {
      if (f.Name == path) return &f;
    }
  }
  return nullptr;
}

std::string DocumentMapping::DefaultAnalyzerForPath(std::string_view path) const {
  return DefaultAlongPath(*this, path, &DocumentMapping::DefaultAnalyzer);
}

std::string DocumentMapping::DefaultSynonymSourceForPath(std::string_view path) const {
  return DefaultAlongPath(*this, path, &DocumentMapping::DefaultSynonymSource);
}

// --- synonym source component ---

vesko::Result<std::shared_ptr<const analysis::SynonymSource>> SynonymSourceConstructor(
    const registry::Config& config, registry::Cache& cache) {
  // A missing key, a value that is not a string and a configuration that is not an object all give
  // null, so they lead to the same "must specify" error. The pointer leads into `config` and is
  // not to be kept beyond it.
  auto text = [&](const char* key) -> const std::string* {
    if (!config.is_object()) return nullptr;
    auto it = config.find(key);
    if (it == config.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
  };
  const std::string* collection = text("collection");
  if (!collection) return vesko::Fail("must specify collection");
  const std::string* analyzer = text("analyzer");
  if (!analyzer) return vesko::Fail("must specify analyzer");
  // The analyzer has to be known to the cache by now, which is why RegisterCustomAnalysis defines
  // synonym sources last.
  if (!cache.AnalyzerNamed(*analyzer)) return vesko::Fail(fmt::format("analyzer named '{}' not found", *analyzer));
  return std::make_shared<const SynonymSourceImpl>(*collection, *analyzer);
}

vesko::Status RegisterMappingComponents() {
  // Makes repeated calls harmless: a second one finds the name registered and returns without an
  // error.
  if (registry::SynonymSources().Contains("synonym")) return vesko::Ok();
  return registry::RegisterSynonymSource("synonym", SynonymSourceConstructor);
}

// --- IndexMappingImpl ---

IndexMappingImpl::IndexMappingImpl() : Analysis(CustomAnalysis{}), cache_(std::make_shared<registry::Cache>()) {}

IndexMappingImpl::~IndexMappingImpl() = default;

std::unique_ptr<IndexMappingImpl> NewIndexMapping() { return std::make_unique<IndexMappingImpl>(); }

void IndexMappingImpl::AddDocumentMapping(std::string type, DocumentMapping mapping) {
  TypeMapping.insert_or_assign(std::move(type), std::move(mapping));
}

// Copies a definition into the chosen set so that ToJSON writes it, replacing one of the same
// name. Analysis may be unset, in which case an empty one is created first.
registry::Config& IndexMappingImpl::Record(std::map<std::string, registry::Config> CustomAnalysis::*set,
                                           const std::string& name, const registry::Config& config) {
  if (!Analysis) Analysis.emplace();
  return ((*Analysis).*set)[name] = config;
}

vesko::Status IndexMappingImpl::AddCustomCharFilter(const std::string& name, const registry::Config& config) {
  // The cache is asked first here and in the other Add methods, so a definition it refuses is not
  // recorded and cannot end up in the stored mapping.
  VESKO_RETURN_IF_ERROR(cache_->DefineCharFilter(name, config));
  Record(&CustomAnalysis::CharFilters, name, config);
  return vesko::Ok();
}
vesko::Status IndexMappingImpl::AddCustomTokenizer(const std::string& name, const registry::Config& config) {
  VESKO_RETURN_IF_ERROR(cache_->DefineTokenizer(name, config));
  Record(&CustomAnalysis::Tokenizers, name, config);
  return vesko::Ok();
}
vesko::Status IndexMappingImpl::AddCustomTokenMap(const std::string& name, const registry::Config& config) {
  VESKO_RETURN_IF_ERROR(cache_->DefineTokenMap(name, config));
  Record(&CustomAnalysis::TokenMaps, name, config);
  return vesko::Ok();
}
vesko::Status IndexMappingImpl::AddCustomTokenFilter(const std::string& name, const registry::Config& config) {
  VESKO_RETURN_IF_ERROR(cache_->DefineTokenFilter(name, config));
  Record(&CustomAnalysis::TokenFilters, name, config);
  return vesko::Ok();
}
vesko::Status IndexMappingImpl::AddCustomAnalyzer(const std::string& name, const registry::Config& config) {
  VESKO_RETURN_IF_ERROR(cache_->DefineAnalyzer(name, config));
  Record(&CustomAnalysis::Analyzers, name, config);
  return vesko::Ok();
}
vesko::Status IndexMappingImpl::AddCustomDateTimeParser(const std::string& name, const registry::Config& config) {
  VESKO_RETURN_IF_ERROR(cache_->DefineDateTimeParser(name, config));
  Record(&CustomAnalysis::DateTimeParsers, name, config);
  return vesko::Ok();
}
vesko::Status IndexMappingImpl::AddSynonymSource(const std::string& name, const registry::Config& config) {
  VESKO_RETURN_IF_ERROR(cache_->DefineSynonymSource(name, config));
  Record(&CustomAnalysis::SynonymSources, name, config);
  return vesko::Ok();
}

// Lookup failures are written to the mapping's diagnostic log, which
// discards everything; the caller only sees an absent component.
std::shared_ptr<const analysis::Analyzer> IndexMappingImpl::AnalyzerNamed(std::string_view name) const {
  auto r = cache_->AnalyzerNamed(name);
  return r ? *r : nullptr;
}

std::shared_ptr<const analysis::DateTimeParser> IndexMappingImpl::DateTimeParserNamed(std::string_view name) const {
  // An empty name stands for the mapping's default parser. The lookups of analyzers and synonym
  // sources have no such fallback.
  auto r = cache_->DateTimeParserNamed(name.empty() ? std::string_view(DefaultDateTimeParser) : name);
  return r ? *r : nullptr;
}

std::shared_ptr<const analysis::SynonymSource> IndexMappingImpl::SynonymSourceNamed(std::string_view name) const {
  auto r = cache_->SynonymSourceNamed(name);
  return r ? *r : nullptr;
}

vesko::Result<analysis::TokenStream> IndexMappingImpl::AnalyzeText(std::string_view analyzer,
                                                                   std::string_view text) const {
  // Asks the cache directly and not through AnalyzerNamed, so the caller gets the reason for a
  // failure and not just a null.
  VESKO_ASSIGN_OR_RETURN(auto a, cache_->AnalyzerNamed(analyzer));
  return a->Analyze(text);
}

// Goes from the most specific setting to the most general: the field itself, then the defaults
// along the path, then the mapping's own default. At each of the first two stages the typed
// mappings come before the default one.
std::string IndexMappingImpl::AnalyzerNameForPath(std::string_view path) const {
  // Fields of a disabled type still count in this loop, whereas the loop over path defaults
  // further down skips such types.
  for (const auto& [type, dm] : TypeMapping) {
    if (const FieldMapping* f = dm.FieldDescribedByPath(path); f && !f->Analyzer.empty()) return f->Analyzer;
  }
  auto [exact, closest] = DefaultMapping.DocumentMappingForPath(path);
  // Needs a complete match of the path and looks at the first field only, so a renamed field in
  // the default mapping is not found by its new name here, unlike in the typed mappings.
  if (exact && !exact->Fields.empty() && !exact->Fields[0].Analyzer.empty()) return exact->Fields[0].Analyzer;
  for (const auto& [type, dm] : TypeMapping) {
    if (!dm.Enabled) continue;
    if (std::string a = dm.DefaultAnalyzerForPath(path); !a.empty()) return a;
  }
  // A disabled default mapping no longer offers its path defaults, though an analyzer set on its
  // field has already been honoured above.
  if (!DefaultMapping.Enabled) return DefaultAnalyzer;
  if (std::string a = DefaultMapping.DefaultAnalyzerForPath(path); !a.empty()) return a;
  return DefaultAnalyzer;
}

// Follows the same precedence as AnalyzerNameForPath. The result may be empty, which means that no
// synonym source applies.
std::string IndexMappingImpl::SynonymSourceForPath(std::string_view path) const {
  for (const auto& [type, dm] : TypeMapping) {
    if (const FieldMapping* f = dm.FieldDescribedByPath(path); f && !f->SynonymSource.empty()) {
      return f->SynonymSource;
    }
  }
  auto [exact, closest] = DefaultMapping.DocumentMappingForPath(path);
  if (exact && !exact->Fields.empty() && !exact->Fields[0].SynonymSource.empty()) {
    return exact->Fields[0].SynonymSource;
  }
  for (const auto& [type, dm] : TypeMapping) {
    if (!dm.Enabled) continue;
    if (std::string s = dm.DefaultSynonymSourceForPath(path); !s.empty()) return s;
  }
  if (!DefaultMapping.Enabled) return DefaultSynonymSource;
  if (std::string s = DefaultMapping.DefaultSynonymSourceForPath(path); !s.empty()) return s;
  return DefaultSynonymSource;
}

// Returns a copy. An unmapped path gives a default field mapping and no error, so callers cannot
// rely on a failure to notice it.
FieldMapping IndexMappingImpl::FieldMappingForPath(std::string_view path) const {
  for (const auto& [type, dm] : TypeMapping) {
    if (const FieldMapping* f = dm.FieldDescribedByPath(path)) return *f;
  }
  if (const FieldMapping* f = DefaultMapping.FieldDescribedByPath(path)) return *f;
  return FieldMapping{};
}

vesko::Status IndexMappingImpl::SynonymSourceVisitor(
    vesko::FunctionRef<vesko::Status(std::string_view, const std::shared_ptr<const analysis::SynonymSource>&)> visitor)
    const {
  return cache_->VisitSynonymSources(visitor);
}

namespace {
// The three nested queries below call this before they ask the cache, so that the table is there.
// One table covers the default mapping and all enabled types; where two trees nest the same path,
// the type visited last sets the depth.
void FillNested(const IndexMappingImpl& im) {
  im.cache().NestedPrefixes.InitOnce([&] {
    registry::NestedFieldCache::PrefixDepth table;
    if (im.DefaultMapping.Enabled) CollectNested(im.DefaultMapping, "", 0, table);
    for (const auto& [type, dm] : im.TypeMapping) {
      if (dm.Enabled) CollectNested(dm, "", 0, table);
    }
    return table;
  });
}
}  // namespace

std::pair<int, int> IndexMappingImpl::NestedDepth(const std::vector<std::string>& fields) const {
  FillNested(*this);
  return cache_->NestedPrefixes.NestedDepth(fields);
}

int IndexMappingImpl::CountNested() const {
  FillNested(*this);
  return cache_->NestedPrefixes.CountNested();
}

bool IndexMappingImpl::IntersectsPrefix(const std::vector<std::string>& fields) const {
  FillNested(*this);
  return cache_->NestedPrefixes.IntersectsPrefix(fields);
}

vesko::Status IndexMappingImpl::Validate() const {
  // The default analyzer and date parser must resolve even if each field names its own, while an
  // empty default synonym source is allowed.
  VESKO_RETURN_IF_ERROR(cache_->AnalyzerNamed(DefaultAnalyzer));
  VESKO_RETURN_IF_ERROR(cache_->DateTimeParserNamed(DefaultDateTimeParser));
  if (!DefaultSynonymSource.empty()) VESKO_RETURN_IF_ERROR(cache_->SynonymSourceNamed(DefaultSynonymSource));
  // Nesting is recorded for properties only, so a nested flag on a top-level mapping would have no
  // effect on the table.
  if (DefaultMapping.Nested) return vesko::Fail("default mapping cannot be nested");
  VESKO_RETURN_IF_ERROR(ValidateDocumentMapping(DefaultMapping, *cache_));
  for (const auto& [type, dm] : TypeMapping) {
    if (dm.Nested) return vesko::Fail(fmt::format("type mapping named: {} cannot be nested", type));
    VESKO_RETURN_IF_ERROR(ValidateDocumentMapping(dm, *cache_));
  }
  // An empty model passes; any other value has to equal one of the two constants exactly.
  if (!ScoringModel.empty() && ScoringModel != kScoringBM25 && ScoringModel != kScoringTFIDF) {
    return vesko::Fail(fmt::format("unsupported scoring model: {}", ScoringModel));
  }
  return vesko::Ok();
}

// Goes from the basic parts to those that refer to them: filters come before analyzers, and
// analyzers before synonym sources. A failure ends the work at once, and what was defined before
// it stays in the cache.
vesko::Status IndexMappingImpl::RegisterCustomAnalysis() {
  if (!Analysis) return vesko::Ok();
  const CustomAnalysis& ca = *Analysis;
  for (const auto& [name, config] : ca.CharFilters) VESKO_RETURN_IF_ERROR(cache_->DefineCharFilter(name, config));
  // Tokenizers may be built from one another: define in passes until a pass
  // makes no progress.
  std::vector<const std::string*> pending;
  // Points at the keys of the map, which is not changed during the passes, so the pointers stay
  // valid.
  for (const auto& [name, config] : ca.Tokenizers) pending.push_back(&name);
  // If "a" is built from "b", the first pass fails on "a" and defines "b", and the second defines
  // "a". Each further pass has fewer names left, so the loop ends.
  while (!pending.empty()) {
    std::vector<const std::string*> failed;
    std::optional<vesko::Error> first_error;
    for (const std::string* name : pending) {
      auto r = cache_->DefineTokenizer(*name, ca.Tokenizers.at(*name));
      if (!r) {
        failed.push_back(name);
        if (!first_error) first_error = r.error();
      }
    }
    // Nothing was defined in this pass, so another would fail in the same way, as with two
    // tokenizers that need each other or one with a bad configuration. The error reported is the
    // first of this pass.
    if (failed.size() == pending.size()) return vesko::Fail(*first_error);
    pending = std::move(failed);
  }
  for (const auto& [name, config] : ca.TokenMaps) VESKO_RETURN_IF_ERROR(cache_->DefineTokenMap(name, config));
  for (const auto& [name, config] : ca.TokenFilters) VESKO_RETURN_IF_ERROR(cache_->DefineTokenFilter(name, config));
  for (const auto& [name, config] : ca.Analyzers) VESKO_RETURN_IF_ERROR(cache_->DefineAnalyzer(name, config));
  for (const auto& [name, config] : ca.DateTimeParsers) {
    VESKO_RETURN_IF_ERROR(cache_->DefineDateTimeParser(name, config));
  }
  for (const auto& [name, config] : ca.SynonymSources) {
    VESKO_RETURN_IF_ERROR(cache_->DefineSynonymSource(name, config));
  }
  return vesko::Ok();
}

}  // namespace korvi::mapping
