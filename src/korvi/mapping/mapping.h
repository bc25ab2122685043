// The index mapping: how values handed to an index become fields. Built in
// code or read from JSON; its JSON form is stored with every index.
#ifndef KORVI_MAPPING_MAPPING_H_
#define KORVI_MAPPING_MAPPING_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/function_ref.h"
#include "korvi/analysis/analysis.h"
#include "korvi/document/document.h"
#include "korvi/registry/cache.h"
#include "korvi_index_api/options.h"

namespace korvi::mapping {

class Value;

// One way of indexing a property.
struct FieldMapping {
  std::string Name;
  std::string Type;
  std::string Analyzer;
  bool Store = false;
  bool Index = false;
  bool IncludeTermVectors = false;
  bool IncludeInAll = false;
  std::string DateFormat;
  bool DocValues = false;
  bool SkipFreqNorm = false;
  std::int64_t Dims = 0;
  std::string Similarity;
  std::string VectorIndexOptimizedFor;
  std::string SynonymSource;
  bool GPU = false;

  FieldIndexingOptions Options() const;
};

// New field mappings made in code.
FieldMapping NewTextFieldMapping();
FieldMapping NewNumericFieldMapping();
FieldMapping NewDateTimeFieldMapping();
FieldMapping NewBooleanFieldMapping();

// One object level of a mapping.
struct DocumentMapping {
  bool Enabled = true;
  bool Dynamic = true;
  // Ordered by name, and looked up by a view of one (std::less<>).
  std::map<std::string, DocumentMapping, std::less<>> Properties;
  std::vector<FieldMapping> Fields;
  bool Nested = false;
  std::string DefaultAnalyzer;
  std::string DefaultSynonymSource;
  std::string StructTagKey;

  void AddSubDocumentMapping(std::string property, DocumentMapping mapping);
  void AddFieldMapping(FieldMapping field);
  // Appends to the Fields of the property's sub-mapping, creating it.
  void AddFieldMappingsAt(const std::string& property, std::vector<FieldMapping> fields);

  // (exact mapping or none, closest mapping) of a dotted path.
  std::pair<const DocumentMapping*, const DocumentMapping*> DocumentMappingForPath(std::string_view path) const;
  // The field mapping a dotted path describes, or none.
  const FieldMapping* FieldDescribedByPath(std::string_view path) const;
  // The default analyzer (synonym source) along a path, or empty.
  std::string DefaultAnalyzerForPath(std::string_view path) const;
  std::string DefaultSynonymSourceForPath(std::string_view path) const;
};

inline DocumentMapping NewDocumentMapping() { return DocumentMapping{}; }

// The index's own analysis components, kept as their configurations so they
// are written with the mapping. Each map is sorted by name.
struct CustomAnalysis {
  std::map<std::string, registry::Config> CharFilters;
  std::map<std::string, registry::Config> Tokenizers;
  std::map<std::string, registry::Config> TokenMaps;
  std::map<std::string, registry::Config> TokenFilters;
  std::map<std::string, registry::Config> Analyzers;
  std::map<std::string, registry::Config> DateTimeParsers;
  std::map<std::string, registry::Config> SynonymSources;
};

// The synonym source component: a collection of synonym documents and the
// analyzer applied to them.
class SynonymSourceImpl final : public analysis::SynonymSource {
 public:
  SynonymSourceImpl(std::string collection, std::string analyzer)
      : collection_(std::move(collection)), analyzer_(std::move(analyzer)) {}
  std::string Collection() const override { return collection_; }
  std::string Analyzer() const override { return analyzer_; }
  void SetCollection(std::string c) { collection_ = std::move(c); }
  void SetAnalyzer(std::string a) { analyzer_ = std::move(a); }

 private:
  std::string collection_;
  std::string analyzer_;
};

// "synonym": "collection" and "analyzer" must be texts and the analyzer must
// be found.
vesko::Result<std::shared_ptr<const analysis::SynonymSource>> SynonymSourceConstructor(
    const registry::Config& config, registry::Cache& cache);

// Registers the "synonym" synonym source type. Safe to call more than once.
vesko::Status RegisterMappingComponents();

// The supported scoring models.
inline constexpr std::string_view kScoringBM25 = "bm25";
inline constexpr std::string_view kScoringTFIDF = "tf-idf";

// The deepest nesting of maps, lists and records that the mapping walk
// follows; deeper values add no fields.
inline constexpr int kMaxMappingDepth = 512;

class IndexMappingImpl {
 public:
  // NewIndexMapping: the defaults and a new cache.
  IndexMappingImpl();
  ~IndexMappingImpl();
  IndexMappingImpl(const IndexMappingImpl&) = delete;
  IndexMappingImpl& operator=(const IndexMappingImpl&) = delete;

  std::map<std::string, DocumentMapping> TypeMapping;
  DocumentMapping DefaultMapping;
  std::string TypeField = "_type";
  std::string DefaultType = "_default";
  std::string DefaultAnalyzer = "standard";
  std::string DefaultDateTimeParser = "dateTimeOptional";
  std::string DefaultSynonymSource;
  std::string ScoringModel;
  std::string DefaultField = "_all";
  bool StoreDynamic = true;
  bool IndexDynamic = true;
  bool DocValuesDynamic = true;
  std::optional<CustomAnalysis> Analysis;

  void AddDocumentMapping(std::string type, DocumentMapping mapping);
  vesko::Status AddCustomCharFilter(const std::string& name, const registry::Config& config);
  vesko::Status AddCustomTokenizer(const std::string& name, const registry::Config& config);
  vesko::Status AddCustomTokenMap(const std::string& name, const registry::Config& config);
  vesko::Status AddCustomTokenFilter(const std::string& name, const registry::Config& config);
  vesko::Status AddCustomAnalyzer(const std::string& name, const registry::Config& config);
  vesko::Status AddCustomDateTimeParser(const std::string& name, const registry::Config& config);
  vesko::Status AddSynonymSource(const std::string& name, const registry::Config& config);

  // Lookups through the cache; a failure gives none.
  std::shared_ptr<const analysis::Analyzer> AnalyzerNamed(std::string_view name) const;
  // The empty name means DefaultDateTimeParser.
  std::shared_ptr<const analysis::DateTimeParser> DateTimeParserNamed(std::string_view name) const;
  std::shared_ptr<const analysis::SynonymSource> SynonymSourceNamed(std::string_view name) const;
  vesko::Result<analysis::TokenStream> AnalyzeText(std::string_view analyzer, std::string_view text) const;

  std::string AnalyzerNameForPath(std::string_view path) const;
  std::string FieldAnalyzer(std::string_view field) const { return AnalyzerNameForPath(field); }
  std::string SynonymSourceForPath(std::string_view path) const;
  FieldMapping FieldMappingForPath(std::string_view path) const;
  const std::string& DefaultSearchField() const { return DefaultField; }
  std::size_t SynonymCount() const { return Analysis ? Analysis->SynonymSources.size() : 0; }
  vesko::Status SynonymSourceVisitor(
      vesko::FunctionRef<vesko::Status(std::string_view, const std::shared_ptr<const analysis::SynonymSource>&)> visitor)
      const;

  // Nested-document questions, answered from the cache's prefix table.
  std::pair<int, int> NestedDepth(const std::vector<std::string>& fields) const;
  int CountNested() const;
  bool IntersectsPrefix(const std::vector<std::string>& fields) const;

  vesko::Status Validate() const;

  // Fills `doc` from `value`; problems with single values leave fields out,
  // and so do values nested more than kMaxMappingDepth maps, lists and
  // records deep (the walk recurses once per level).
  vesko::Status MapDocument(document::Document& doc, const Value& value) const;
  // Adds a synonym field per synonym source of `collection`.
  vesko::Status MapSynonymDocument(document::Document& doc, std::string_view collection,
                                   const std::vector<std::string>& input,
                                   const std::vector<std::string>& synonyms) const;

  // The stored JSON form, written in a fixed member order.
  std::string ToJSON() const;
  // Reads the JSON form into a new mapping with a new cache and registers
  // its custom analysis components there.
  static vesko::Result<std::unique_ptr<IndexMappingImpl>> FromJSON(std::string_view json);

  registry::Cache& cache() const { return *cache_; }

 private:
  vesko::Status RegisterCustomAnalysis();
  registry::Config& Record(std::map<std::string, registry::Config> CustomAnalysis::*set, const std::string& name,
                           const registry::Config& config);

  std::shared_ptr<registry::Cache> cache_;
};

std::unique_ptr<IndexMappingImpl> NewIndexMapping();

// The switch that makes JSON reading refuse unknown keys (off by default).
void SetMappingJSONStrict(bool strict);

}  // namespace korvi::mapping

#endif  // KORVI_MAPPING_MAPPING_H_
