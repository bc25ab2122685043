// The engine's document and field model: an external id, typed fields, the
// composite fields that gather other fields' terms ("_all") and nested child
// documents. Each field kind knows its type code, its stored value form and
// how its value turns into terms.
#ifndef KORVI_DOCUMENT_DOCUMENT_H_
#define KORVI_DOCUMENT_DOCUMENT_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "korvi/analysis/analysis.h"
#include "korvi/analysis/datetime/datetime.h"
#include "korvi_index_api/document.h"

namespace korvi::document {

// Options of fields rebuilt from stored values.
inline constexpr std::uint32_t kStoredTextOptions = 9;   // indexed, doc values
inline constexpr std::uint32_t kStoredValueOptions = 11;  // indexed, stored, doc values

// The members and behaviour shared by the text, numeric, date-time, boolean
// and IP kinds.
class FieldBase : public ::korvi::Field {
 public:
  std::int64_t AnalyzedLength() const override { return length_; }
  TokenFrequencies* AnalyzedTokenFrequencies() override { return &frequencies_; }
  std::span<const std::uint64_t> ArrayPositions() const override { return array_positions_; }
  std::string_view Name() const override { return name_; }
  std::uint64_t NumPlainTextBytes() const override { return num_plain_text_bytes_; }
  FieldIndexingOptions Options() const override { return options_; }
  std::string_view Value() const override { return value_; }

 protected:
  FieldBase(std::string name, std::vector<std::uint64_t> array_positions, FieldIndexingOptions options,
            std::string value, std::uint64_t num_plain_text_bytes)
      : name_(std::move(name)),
        array_positions_(std::move(array_positions)),
        options_(options),
        value_(std::move(value)),
        num_plain_text_bytes_(num_plain_text_bytes) {}

  // Finishes an analysis: the token count and the frequency map.
  void SetAnalysis(const analysis::TokenStream& tokens);
  // Finishes the analysis of a value indexed as its prefix-coded precisions
  // (a number or a date's number): the value, then, when it decodes, the
  // same integer at shifts 4, 8, ..., 60, each a token over its whole term
  // at position 1.
  void SetPrefixCodedAnalysis(std::string_view value);
  // The shared part of Size, for a record of `fixed` bytes.
  std::size_t BaseSize(std::size_t fixed) const;
  // "Name:%s, Options: %s, Value: %s"
  std::string BaseString() const;

  std::string name_;
  std::vector<std::uint64_t> array_positions_;
  FieldIndexingOptions options_;
  std::string value_;
  std::uint64_t num_plain_text_bytes_ = 0;
  std::int64_t length_ = 0;
  TokenFrequencies frequencies_;
  bool analyzed_ = false;
};

class TextField final : public FieldBase, public ::korvi::TextField {
 public:
  // Made by the mapping: plain-text bytes are the text's length.
  TextField(std::string name, std::vector<std::uint64_t> array_positions, std::string text,
            FieldIndexingOptions options, std::shared_ptr<const analysis::Analyzer> analyzer);
  // Rebuilt from a stored value: options 9, no analyzer.
  static std::unique_ptr<TextField> FromStored(std::string name, std::vector<std::uint64_t> array_positions,
                                               std::string value);

  void Analyze() override;
  std::uint8_t EncodedFieldType() const override { return 't'; }
  std::size_t Size() const override;
  std::string_view Text() const override { return value_; }
  const std::shared_ptr<const analysis::Analyzer>& Analyzer() const { return analyzer_; }
  std::string String() const;

 private:
  std::shared_ptr<const analysis::Analyzer> analyzer_;
};

class NumericField final : public FieldBase, public ::korvi::NumericField {
 public:
  // NewNumericFieldWithIndexingOptions.
  NumericField(std::string name, std::vector<std::uint64_t> array_positions, FieldIndexingOptions options,
               double number);
  static std::unique_ptr<NumericField> FromStored(std::string name, std::vector<std::uint64_t> array_positions,
                                                  std::string value);

  void Analyze() override;
  std::uint8_t EncodedFieldType() const override { return 'n'; }
  std::size_t Size() const override;
  vesko::Result<double> Number() const override;
  std::string String() const;

 private:
  struct StoredTag {};
  NumericField(StoredTag, std::string name, std::vector<std::uint64_t> array_positions, std::string value);
};

class DateTimeField final : public FieldBase, public ::korvi::DateTimeField {
 public:
  // NewDateTimeFieldWithIndexingOptions: "cannot represent %s in this type"
  // when the time lies outside the nanosecond range.
  static vesko::Result<std::unique_ptr<DateTimeField>> New(std::string name,
                                                          std::vector<std::uint64_t> array_positions,
                                                          analysis::datetime::Instant time,
                                                          FieldIndexingOptions options, std::string_view layout);
  static std::unique_ptr<DateTimeField> FromStored(std::string name, std::vector<std::uint64_t> array_positions,
                                                   std::string value);

  void Analyze() override;
  std::uint8_t EncodedFieldType() const override { return 'd'; }
  std::size_t Size() const override;
  vesko::Result<DateTimeValue> DateTime() const override;
  std::string String() const;

 private:
  DateTimeField(std::string name, std::vector<std::uint64_t> array_positions, FieldIndexingOptions options,
                std::string value, std::uint64_t plain)
      : FieldBase(std::move(name), std::move(array_positions), options, std::move(value), plain) {}
};

class BooleanField final : public FieldBase, public ::korvi::BooleanField {
 public:
  BooleanField(std::string name, std::vector<std::uint64_t> array_positions, bool value,
               FieldIndexingOptions options);
  static std::unique_ptr<BooleanField> FromStored(std::string name, std::vector<std::uint64_t> array_positions,
                                                  std::string value);

  void Analyze() override;
  std::uint8_t EncodedFieldType() const override { return 'b'; }
  std::size_t Size() const override;
  // "boolean field has %d bytes" unless the value is one byte.
  vesko::Result<bool> Boolean() const override;
  std::string String() const;

 private:
  struct StoredTag {};
  BooleanField(StoredTag, std::string name, std::vector<std::uint64_t> array_positions, std::string value);
};

class IPField final : public FieldBase, public ::korvi::IPField {
 public:
  // `address` is 4 or 16 bytes; a 4-byte address is kept in its IPv4-mapped
  // form, any other length gives an empty value.
  IPField(std::string name, std::vector<std::uint64_t> array_positions, std::string_view address,
          FieldIndexingOptions options);
  static std::unique_ptr<IPField> FromStored(std::string name, std::vector<std::uint64_t> array_positions,
                                             std::string value);

  void Analyze() override;
  std::uint8_t EncodedFieldType() const override { return 'i'; }
  std::size_t Size() const override;
  vesko::Result<std::string> IP() const override { return value_; }
  std::string String() const;

 private:
  struct StoredTag {};
  IPField(StoredTag, std::string name, std::vector<std::uint64_t> array_positions, std::string value);
};

// The 16-byte form of an address of 4 or 16 bytes; empty for other lengths.
std::string IPBytes16(std::string_view address);

class CompositeField final : public ::korvi::CompositeField {
 public:
  CompositeField(std::string name, bool default_include, const std::vector<std::string>& included,
                 const std::vector<std::string>& excluded, FieldIndexingOptions options);

  void Analyze() override {}
  std::int64_t AnalyzedLength() const override { return total_length_; }
  TokenFrequencies* AnalyzedTokenFrequencies() override { return &composite_frequencies_; }
  std::span<const std::uint64_t> ArrayPositions() const override { return {}; }
  std::uint8_t EncodedFieldType() const override { return 'c'; }
  std::string_view Name() const override { return name_; }
  std::uint64_t NumPlainTextBytes() const override { return 0; }
  FieldIndexingOptions Options() const override { return options_; }
  std::size_t Size() const override;
  std::string_view Value() const override { return {}; }

  // Exclusion wins over inclusion.
  bool IncludesField(std::string_view field) const;
  void Compose(std::string_view field, std::int64_t length, TokenFrequencies& frequencies) override;

 private:
  std::string name_;
  std::unordered_set<std::string> included_;
  std::unordered_set<std::string> excluded_;
  bool default_include_;
  FieldIndexingOptions options_;
  std::int64_t total_length_ = 0;
  TokenFrequencies composite_frequencies_;
};

class SynonymField final : public ::korvi::SynonymField {
 public:
  SynonymField(std::string name, std::shared_ptr<const analysis::Analyzer> analyzer, FieldIndexingOptions options,
               std::vector<std::string> input, std::vector<std::string> synonyms);

  void Analyze() override;
  std::int64_t AnalyzedLength() const override { return 0; }
  TokenFrequencies* AnalyzedTokenFrequencies() override { return nullptr; }
  std::span<const std::uint64_t> ArrayPositions() const override { return {}; }
  std::uint8_t EncodedFieldType() const override { return 'y'; }
  std::string_view Name() const override { return name_; }
  std::uint64_t NumPlainTextBytes() const override { return 0; }
  FieldIndexingOptions Options() const override { return options_; }
  std::size_t Size() const override;
  std::string_view Value() const override { return {}; }
  void IterateSynonyms(
      vesko::FunctionRef<void(std::string_view term, std::span<const std::string> synonyms)> visitor) const override;

 private:
  std::string name_;
  std::shared_ptr<const analysis::Analyzer> analyzer_;
  FieldIndexingOptions options_;
  std::vector<std::string> input_;
  std::vector<std::string> synonyms_;
  std::unordered_map<std::string, std::shared_ptr<const std::vector<std::string>>> synonym_map_;
};

class Document final : public ::korvi::Document, public SynonymDocument, public NestedDocument {
 public:
  explicit Document(std::string id) : id_(std::move(id)) {}

  std::string_view ID() const override { return id_; }
  void SetID(std::string id) { id_ = std::move(id); }

  // A composite field goes to the composite list, any other kind to Fields.
  Document& AddField(std::unique_ptr<::korvi::Field> field);
  void AddIDField() override;
  void AddNestedDocument(std::unique_ptr<Document> child) { nested_.push_back(std::move(child)); }

  void VisitFields(FieldVisitor visitor) override;
  void VisitComposite(CompositeFieldVisitor visitor) override;
  bool HasComposite() const override { return !composite_.empty(); }
  void VisitSynonymFields(SynonymFieldVisitor visitor) override;
  void VisitNestedDocuments(vesko::FunctionRef<void(::korvi::Document&)> visitor) override;

  void SetIndexed() { indexed_ = true; }
  bool Indexed() const override { return indexed_; }
  std::uint64_t StoredFieldsBytes() const override { return stored_fields_size_; }
  void AddStoredFieldsBytes(std::uint64_t n) { stored_fields_size_ += n; }
  std::uint64_t NumPlainTextBytes() const override;
  std::size_t Size() const override;
  std::string String() const;

  const std::vector<std::unique_ptr<::korvi::Field>>& Fields() const { return fields_; }
  const std::vector<std::unique_ptr<::korvi::CompositeField>>& CompositeFields() const { return composite_; }
  const std::vector<std::unique_ptr<Document>>& NestedDocuments() const { return nested_; }

 private:
  std::string id_;
  std::vector<std::unique_ptr<::korvi::Field>> fields_;
  std::vector<std::unique_ptr<Document>> nested_;
  std::vector<std::unique_ptr<::korvi::CompositeField>> composite_;
  std::uint64_t stored_fields_size_ = 0;
  bool indexed_ = false;
};

}  // namespace korvi::document

#endif  // KORVI_DOCUMENT_DOCUMENT_H_
