// Documents with version-2 geo-shape fields for tests: cells, scores, box
// and shape bytes are given directly.
#ifndef DRUX_V17_GEO_TEST_DOCS_H_
#define DRUX_V17_GEO_TEST_DOCS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "drux/v17/test_docs.h"
#include "korvi_index_api/document.h"

namespace drux::v17::testing {

// Supplies in-memory documents whose geo-shape data is handed back exactly as given, with nothing
// derived or checked. Geo and Text each append an owned field to the document and return it, so
// calls can be chained. VisitFields then shows the ID field and the stored fields to the code that
// builds an index, which reads cells, scores and encoded bytes through the field's accessors.
struct GeoValue {
  std::vector<std::uint64_t> inner;
  std::vector<std::uint64_t> cross;
  std::string box;
  std::string shape;
  std::uint64_t score_inner = 0;
  std::uint64_t score_cross = 0;
};

class GeoTestField final : public korvi::Field, public korvi::GeoShapeV2Field {
 public:
  GeoTestField(std::string name, GeoValue v, std::uint32_t options)
      : name_(std::move(name)), v_(std::move(v)), options_(options) {}
  void Analyze() override {}
  std::int64_t AnalyzedLength() const override { return 0; }
  // Not null, though nothing here fills the table: the inverted section still records a visit for
  // the field, while the length of 0 adds nothing to the norm.
  korvi::TokenFrequencies* AnalyzedTokenFrequencies() override { return &tfs_; }
  std::span<const std::uint64_t> ArrayPositions() const override { return {}; }
  std::uint8_t EncodedFieldType() const override { return 's'; }
  std::string_view Name() const override { return name_; }
  std::uint64_t NumPlainTextBytes() const override { return 0; }
  korvi::FieldIndexingOptions Options() const override { return options_; }
  std::size_t Size() const override { return 0; }
  std::string_view Value() const override { return v_.shape; }

  // This view and those below point into v_, so they last no longer than the field.
  std::span<const std::uint64_t> CrossCells() const override { return v_.cross; }
  std::span<const std::uint64_t> InnerCells() const override { return v_.inner; }
  std::string_view EncodedBoundingBox() const override { return v_.box; }
  std::string_view EncodedShape() const override { return v_.shape; }
  std::pair<std::uint64_t, std::uint64_t> Scores() const override { return {v_.score_inner, v_.score_cross}; }
  const GeoValue& value() const { return v_; }

 private:
  std::string name_;
  GeoValue v_;
  std::uint32_t options_;
  korvi::TokenFrequencies tfs_;
};

class GeoTestDoc final : public korvi::Document {
 public:
  // The parameter has been moved from by the time the ID field is built, so its value and single
  // token come from id_.
  explicit GeoTestDoc(std::string id) : id_(std::move(id)), id_field_("_id", id_, kIS, {id_}) {}
  GeoTestDoc& Geo(std::string field, GeoValue v, std::uint32_t options = korvi::FieldIndexingOptions::kIndexField) {
    geo_.push_back(std::make_unique<GeoTestField>(std::move(field), std::move(v), options));
    return *this;
  }
  GeoTestDoc& Text(std::string field, std::vector<std::string> tokens) {
    text_.push_back(std::make_unique<TestField>(std::move(field), "", kIS, std::move(tokens)));
    return *this;
  }
  void AddIDField() override {}
  bool HasComposite() const override { return false; }
  std::string_view ID() const override { return id_; }
  bool Indexed() const override { return true; }
  std::uint64_t NumPlainTextBytes() const override { return 0; }
  std::size_t Size() const override { return 0; }
  std::uint64_t StoredFieldsBytes() const override { return 0; }
  void VisitComposite(korvi::CompositeFieldVisitor) override {}
  // Text fields come before geo fields whatever the order of the calls: Geo("g", v) then Text("t",
  // tokens) visits _id, t, g. The inverted section walks the fields more than once and matches by
  // order, so repeated visits must agree.
  void VisitFields(korvi::FieldVisitor visitor) override {
    visitor(id_field_);
    for (auto& f : text_) visitor(*f);
    for (auto& f : geo_) visitor(*f);
  }
  const std::vector<std::unique_ptr<GeoTestField>>& geo() const { return geo_; }

 private:
  // Must stay declared above id_field_, whose initializer reads it.
  std::string id_;
  TestField id_field_;
  std::vector<std::unique_ptr<TestField>> text_;
  // Held by pointer, so a field keeps its address when the vector grows.
  std::vector<std::unique_ptr<GeoTestField>> geo_;
};

}  // namespace drux::v17::testing

#endif  // DRUX_V17_GEO_TEST_DOCS_H_
