// The engine document and its fields as the index types see them. The
// document and field kinds themselves are the engine's document model; index
// types only use these interfaces.
#ifndef KORVI_INDEX_API_DOCUMENT_H_
#define KORVI_INDEX_API_DOCUMENT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/function_ref.h"
#include "base/rfc3339.h"
#include "korvi_index_api/geo.h"
#include "korvi_index_api/options.h"
#include "korvi_index_api/token_frequencies.h"

namespace korvi {

// One analysable field.
class Field {
 public:
  virtual ~Field() = default;
  // Runs the field's analysis once; afterwards AnalyzedLength and
  // AnalyzedTokenFrequencies answer.
  virtual void Analyze() = 0;
  // Number of tokens of the last analysis.
  virtual std::int64_t AnalyzedLength() const = 0;
  // The frequencies of the last analysis, or null for kinds that have none.
  // Mutable: folding a field into a composite relabels its locations.
  virtual TokenFrequencies* AnalyzedTokenFrequencies() = 0;
  virtual std::span<const std::uint64_t> ArrayPositions() const = 0;
  // The one-letter kind code ('t', 'n', 'd', 'b', 'i', 'c', 'y', 'g', 's').
  virtual std::uint8_t EncodedFieldType() const = 0;
  virtual std::string_view Name() const = 0;
  virtual std::uint64_t NumPlainTextBytes() const = 0;
  virtual FieldIndexingOptions Options() const = 0;
  virtual std::size_t Size() const = 0;
  // The stored form of the value.
  virtual std::string_view Value() const = 0;
};

// A field that gathers the terms of other fields (the "_all" field).
class CompositeField : public Field {
 public:
  // Folds one analysed source field into this one, through MergeAll.
  virtual void Compose(std::string_view field, std::int64_t length, TokenFrequencies& frequencies) = 0;
};

class SynonymField : public Field {
 public:
  virtual void IterateSynonyms(
      vesko::FunctionRef<void(std::string_view term, std::span<const std::string> synonyms)> visitor) const = 0;
};

// Typed value access; each is a capability a field kind may offer, found by
// asking the field (dynamic_cast). The field kinds themselves belong to the
// engine's document model.
class TextField {
 public:
  virtual ~TextField() = default;
  virtual std::string_view Text() const = 0;
};
class NumericField {
 public:
  virtual ~NumericField() = default;
  virtual vesko::Result<double> Number() const = 0;
};
// A time and the name of the layout it was parsed with.
struct DateTimeValue {
  vesko::TimePoint time;
  std::string layout;
};
class DateTimeField {
 public:
  virtual ~DateTimeField() = default;
  virtual vesko::Result<DateTimeValue> DateTime() const = 0;
};
class BooleanField {
 public:
  virtual ~BooleanField() = default;
  virtual vesko::Result<bool> Boolean() const = 0;
};
class IPField {
 public:
  virtual ~IPField() = default;
  // The 16 address bytes.
  virtual vesko::Result<std::string> IP() const = 0;
};
class GeoPointField {
 public:
  virtual ~GeoPointField() = default;
  virtual vesko::Result<double> Lat() const = 0;
  virtual vesko::Result<double> Lon() const = 0;
};
class GeoShapeField {
 public:
  virtual ~GeoShapeField() = default;
  virtual std::string_view EncodedShape() const = 0;
  virtual vesko::Result<std::shared_ptr<const GeoJSON>> GeoShape() const = 0;
};
class GeoShapeV2Field {
 public:
  virtual ~GeoShapeV2Field() = default;
  virtual std::span<const std::uint64_t> CrossCells() const = 0;
  virtual std::span<const std::uint64_t> InnerCells() const = 0;
  virtual std::string_view EncodedBoundingBox() const = 0;
  virtual std::string_view EncodedShape() const = 0;
  virtual std::pair<std::uint64_t, std::uint64_t> Scores() const = 0;
};
class TokenizableSpatialField {
 public:
  virtual ~TokenizableSpatialField() = default;
  virtual void SetSpatialAnalyzerPlugin(std::shared_ptr<const SpatialAnalyzerPlugin> plugin) = 0;
};

using FieldVisitor = vesko::FunctionRef<void(Field&)>;
using CompositeFieldVisitor = vesko::FunctionRef<void(CompositeField&)>;
using SynonymFieldVisitor = vesko::FunctionRef<void(SynonymField&)>;

class Document {
 public:
  virtual ~Document() = default;
  // Adds the reserved text field "_id" holding the id, indexed and stored.
  virtual void AddIDField() = 0;
  virtual bool HasComposite() const = 0;
  virtual std::string_view ID() const = 0;
  virtual bool Indexed() const = 0;
  // Plain-text bytes of all fields, composite and nested ones included.
  virtual std::uint64_t NumPlainTextBytes() const = 0;
  virtual std::size_t Size() const = 0;
  virtual std::uint64_t StoredFieldsBytes() const = 0;
  virtual void VisitComposite(CompositeFieldVisitor visitor) = 0;
  virtual void VisitFields(FieldVisitor visitor) = 0;
};

// Capabilities of a document.
class SynonymDocument {
 public:
  virtual ~SynonymDocument() = default;
  virtual void VisitSynonymFields(SynonymFieldVisitor visitor) = 0;
};
class NestedDocument {
 public:
  virtual ~NestedDocument() = default;
  virtual void VisitNestedDocuments(vesko::FunctionRef<void(Document&)> visitor) = 0;
};

}  // namespace korvi

#endif  // KORVI_INDEX_API_DOCUMENT_H_
