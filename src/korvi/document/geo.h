// The geo fields: a point indexed by its Morton hash (or by the index's
// spatial plugin), a shape indexed by the "s2" plugin's cell terms, and a
// version-2 shape kept as inner and boundary cells for the segment's cell
// index instead of terms.
#ifndef KORVI_DOCUMENT_GEO_H_
#define KORVI_DOCUMENT_GEO_H_

#include <memory>
#include <string>
#include <vector>

#include "korvi/document/document.h"
#include "korvi/geo/shape.h"

namespace korvi::document {

// Doc values, no doc-value compression, no chunking: always on for geo
// fields, whose doc values the geo searchers read back whole.
inline constexpr std::uint32_t kGeoDocValueOptions = 0x08 | 0x20 | 0x40;

class GeoPointField final : public FieldBase, public ::korvi::GeoPointField, public ::korvi::TokenizableSpatialField {
 public:
  // NewGeoPointFieldWithIndexingOptions; the coordinates are not checked.
  GeoPointField(std::string name, std::vector<std::uint64_t> array_positions, FieldIndexingOptions options,
                double lon, double lat);
  // Rebuilt from the stored 11-byte hash: indexed, stored, doc values.
  static std::unique_ptr<GeoPointField> FromStored(std::string name, std::vector<std::uint64_t> array_positions,
                                                   std::string value);

  void Analyze() override;
  std::uint8_t EncodedFieldType() const override { return 'g'; }
  std::size_t Size() const override;
  vesko::Result<double> Lat() const override;
  vesko::Result<double> Lon() const override;
  void SetSpatialAnalyzerPlugin(std::shared_ptr<const SpatialAnalyzerPlugin> plugin) override {
    plugin_ = std::move(plugin);
  }
  std::string String() const;

 private:
  struct StoredTag {};
  GeoPointField(StoredTag, std::string name, std::vector<std::uint64_t> array_positions, std::string value);
  std::shared_ptr<const SpatialAnalyzerPlugin> plugin_;
};

class GeoShapeField final : public FieldBase, public ::korvi::GeoShapeField {
 public:
  // NewGeoShapeFieldFromShapeWithIndexingOptions and the collection
  // variant: null when the shape cannot be built.
  static std::unique_ptr<GeoShapeField> New(std::string name, std::vector<std::uint64_t> array_positions,
                                            const geo::ShapeRecord& record, FieldIndexingOptions options);
  static std::unique_ptr<GeoShapeField> NewCollection(std::string name, std::vector<std::uint64_t> array_positions,
                                                      const std::vector<geo::ShapeRecord>& records,
                                                      FieldIndexingOptions options);
  // Rebuilt from the stored GeoJSON text: indexed, doc values; the shape is
  // parsed only when asked for.
  static std::unique_ptr<GeoShapeField> FromStored(std::string name, std::vector<std::uint64_t> array_positions,
                                                   std::string value);

  void Analyze() override;
  std::uint8_t EncodedFieldType() const override { return 's'; }
  std::size_t Size() const override;
  // "##", the shape's encoding, "##".
  std::string_view EncodedShape() const override { return encoded_; }
  vesko::Result<std::shared_ptr<const GeoJSON>> GeoShape() const override;
  std::string String() const;

 private:
  GeoShapeField(std::string name, std::vector<std::uint64_t> array_positions, FieldIndexingOptions options,
                std::string value, std::shared_ptr<const geo::Shape> shape, std::string encoded);
  static std::unique_ptr<GeoShapeField> Make(std::string name, std::vector<std::uint64_t> array_positions,
                                             vesko::Result<std::shared_ptr<const geo::Shape>> shape,
                                             FieldIndexingOptions options);
  std::shared_ptr<const geo::Shape> shape_;
  std::string encoded_;
};

class GeoShapeV2Field final : public ::korvi::Field, public ::korvi::GeoShapeV2Field {
 public:
  static std::unique_ptr<GeoShapeV2Field> New(std::string name, const geo::ShapeRecord& record,
                                              FieldIndexingOptions options);
  static std::unique_ptr<GeoShapeV2Field> NewCollection(std::string name,
                                                        const std::vector<geo::ShapeRecord>& records,
                                                        FieldIndexingOptions options);

  void Analyze() override;
  std::int64_t AnalyzedLength() const override { return 0; }
  TokenFrequencies* AnalyzedTokenFrequencies() override { return nullptr; }
  std::span<const std::uint64_t> ArrayPositions() const override { return {}; }
  std::uint8_t EncodedFieldType() const override { return 'o'; }
  std::string_view Name() const override { return name_; }
  std::uint64_t NumPlainTextBytes() const override { return 0; }
  FieldIndexingOptions Options() const override { return options_; }
  std::size_t Size() const override;
  std::string_view Value() const override { return {}; }

  std::span<const std::uint64_t> CrossCells() const override { return cross_; }
  std::span<const std::uint64_t> InnerCells() const override { return inner_; }
  std::string_view EncodedBoundingBox() const override { return bbox_; }
  std::string_view EncodedShape() const override { return shape_bytes_; }
  std::pair<std::uint64_t, std::uint64_t> Scores() const override { return {score_inner_, score_cross_}; }

 private:
  GeoShapeV2Field(std::string name, std::shared_ptr<const geo::Shape> shape, FieldIndexingOptions options);
  static std::unique_ptr<GeoShapeV2Field> Make(std::string name,
                                               vesko::Result<std::shared_ptr<const geo::Shape>> shape,
                                               FieldIndexingOptions options);
  std::string name_;
  std::shared_ptr<const geo::Shape> shape_;
  FieldIndexingOptions options_;
  std::vector<std::uint64_t> inner_, cross_;
  std::uint64_t score_inner_ = 0, score_cross_ = 0;
  std::string bbox_;
  std::string shape_bytes_;
};

}  // namespace korvi::document

#endif  // KORVI_DOCUMENT_GEO_H_
